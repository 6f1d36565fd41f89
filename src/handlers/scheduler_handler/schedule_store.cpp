#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "common/util/logger.h"
#include "handlers/cron/cron_util.h"
#include "handlers/scheduler_handler/owner_only_file.h"
#include "handlers/scheduler_handler/scheduler_handler.h"
#include "handlers/scheduler_notifier/scheduler_notify_handler.h"

using schedule_format::kNameColumn;
using schedule_format::kSerialColumn;
using schedule_format::ReadStore;
using schedule_format::StoreRead;
using Fields = std::vector<std::string>;

std::mutex SchedulerHandler::m_mutexSettings;

namespace {

constexpr time_t kOneDay = 86400;

bool StoreExists() {
    struct stat st;
    return lstat(SCHEDULER_SETTINGS_FILE, &st) == 0;
}

void CreateStoreIfMissing() {
    if (!StoreExists()) SchedulerHandler::CreateDummySettings();
}

// The store's lines without the empty ones and those the filter drops, each
// with its line end. False when a store that is there could not be read to
// its end: rewriting it then would lose schedules.
template <class Drop>
bool KeptLines(std::string& kept, Drop drop) {
    // Unlike the other readers the store keeps short lines: a line it cannot
    // match by name or serial is not its to drop.
    StoreRead read = ReadStore(SCHEDULER_SETTINGS_FILE, [&](const std::string& line, const Fields& fields) {
        if (drop(fields)) return;
        kept += line;
        kept += '\n';
    });
    if (read == StoreRead::kNotOpened) return !StoreExists();
    return read == StoreRead::kWhole;
}

std::string LocalDate(time_t when) {
    std::string date = schedule_format::LocalDate(when);
    return date.empty() ? "None" : date;
}

std::string DateOrNone(const std::string& date) { return date.empty() ? "None" : date; }

std::string WeekList(uint8_t mask) {
    std::string list;
    for (int day = 0; day < 7; ++day) {
        if ((mask & (1u << day)) == 0) continue;
        if (!list.empty()) list += ',';
        list += schedule_format::kWeekdayNames[day];
    }
    return list.empty() ? "None" : list;
}

// A line end inside a value would split the store line in two.
std::string OneLine(std::string text) {
    std::replace_if(text.begin(), text.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
    return text;
}

bool HoldsBlank(const std::string& text) { return text.find_first_of(" \t\n\v\f\r") != std::string::npos; }

void PostNotifier(SchNotifyTrigger_e trigger, const std::string& serial) {
    SchedulerNotifyHandler::SendMessage(trigger, serial.c_str(), static_cast<unsigned>(serial.size() + 1));
}

}  // namespace

void SchedulerHandler::CreateDummySettings() {
    LOG(8, "SchedulerHandler::CreateDummySettings Entry");
    // Unmade, the store reads as empty and the next change tries again.
    if (!CreateOwnerOnlyFile(SCHEDULER_SETTINGS_FILE))
        LOG(3, "Unable to create %s: %s", SCHEDULER_SETTINGS_FILE, std::strerror(errno));
    LOG(8, "SchedulerHandler::CreateDummySettings Exit");
}

std::string SchedulerHandler::StringifySettings(const SchedulerSettings_t& settings) {
    std::string start, end, week;
    switch (settings.occurrenceType) {
    case 0:
    case 1: {
        std::string date = LocalDate(time(nullptr) + (settings.occurrenceType == 1 ? kOneDay : 0));
        start = end = date;
        week = "*";
        break;
    }
    default:
        start = DateOrNone(settings.startDate);
        end = DateOrNone(settings.endDate);
        if (settings.occurrenceType == 3) {
            week = "MON,TUE,WED,THU,FRI";
        } else if (settings.occurrenceType == 4) {
            week = "SAT,SUN";
        } else if (settings.occurrenceType == 5) {
            week = WeekList(settings.weekMask);
        } else {
            week = "*";
        }
        break;
    }
    char line[schedule_format::kLineBufferSize];
    std::snprintf(line, sizeof line, "%-*s %-*s %-*s %-*s %-*s %-5s %-5u %-5u %-5s %" PRIu64, 33,
                  OneLine(settings.name).c_str(), 9, OneLine(settings.time).c_str(), 11, OneLine(start).c_str(),
                  11, OneLine(end).c_str(), 27, week.c_str(), OneLine(settings.serial).c_str(),
                  static_cast<unsigned>(settings.scheduleType), static_cast<unsigned>(settings.value),
                  settings.legacy ? "true" : "false", settings.cmdKey);
    return line;
}

const char* SchedulerHandler::UnstorableField(const SchedulerSettings_t& settings) {
    // Columns are split at blanks: a blank inside a value, or an empty value
    // where the line has no "None" for it, moves every later column.
    std::string serial = schedule_format::Trim(settings.serial);
    if (HoldsBlank(settings.name)) return "name";
    if (settings.time.empty() || HoldsBlank(settings.time)) return "time";
    if (serial.empty() || HoldsBlank(serial)) return "serial";
    if (settings.occurrenceType > 1 && (HoldsBlank(settings.startDate) || HoldsBlank(settings.endDate))) {
        return "date";
    }
    return nullptr;
}

bool SchedulerHandler::AddScheduler(const SchedulerSettings_t& settings) {
    LOG(8, "SchedulerHandler::AddScheduler Entry");
    if (const char* field = UnstorableField(settings)) {
        LOG(4, "Schedule not stored: the store cannot hold its %s", field);
        return false;
    }
    std::string serial = schedule_format::Trim(settings.serial);
    std::vector<std::string> displaced;  // monitors whose schedule this one takes the name of
    bool stored;
    {
        std::lock_guard<std::mutex> lock(m_mutexSettings);
        CreateStoreIfMissing();
        std::string text;
        bool read = KeptLines(text, [&](const Fields& fields) {
            bool sameMonitor = fields.size() > kSerialColumn && fields[kSerialColumn] == serial;
            if (fields[kNameColumn] != settings.name) return sameMonitor;
            if (!sameMonitor && fields.size() > kSerialColumn) displaced.push_back(fields[kSerialColumn]);
            return true;
        });
        LOG(7, "Name = %s, date=%s-%s, Week Flag = 0x%02x, occurance type = 0x%x", settings.name.c_str(),
            settings.startDate.c_str(), settings.endDate.c_str(), settings.weekMask, settings.occurrenceType);
        text += StringifySettings(settings);
        text += '\n';
        stored = read && ReplaceOwnerOnlyFile(SCHEDULER_SETTINGS_FILE, text);
        if (!stored)
            LOG(3, "Scheduler Update failed(reason: File %s error) %s: %s", read ? "write" : "read",
                SCHEDULER_SETTINGS_FILE, std::strerror(errno));
    }
    // Unstored, every monitor keeps its schedule and its reminder.
    if (stored) {
        for (const std::string& other : displaced) PostNotifier(TRIGGER_REMOVE_NOTIFIER, other);
        PostNotifier(TRIGGER_ADD_NOTIFIER, serial);
    }
    bool cron = CronUtil::UpdateCron();
    LOG(8, "SchedulerHandler::AddScheduler Exit");
    return stored && cron;
}

bool SchedulerHandler::RemoveScheduler(const std::string& name) {
    LOG(8, "SchedulerHandler::RemoveScheduler Entry");
    std::string serial;
    bool found = false;
    bool removed;
    {
        std::lock_guard<std::mutex> lock(m_mutexSettings);
        CreateStoreIfMissing();
        LOG(8, "SchedulerHandler Name (%s)", name.c_str());
        std::string text;
        bool read = KeptLines(text, [&](const Fields& fields) {
            if (fields[kNameColumn] != name) return false;
            serial = fields.size() > kSerialColumn ? fields[kSerialColumn] : std::string();
            found = true;
            return true;
        });
        // Not rewritten, the old store stays whole, the schedule still in it.
        bool written = read && ReplaceOwnerOnlyFile(SCHEDULER_SETTINGS_FILE, text);
        if (!written)
            LOG(3, "Scheduler Remove failed(reason: File %s error) %s: %s", read ? "write" : "read",
                SCHEDULER_SETTINGS_FILE, std::strerror(errno));
        // A name that was not there is removed even when the store could not be rewritten.
        removed = written || (read && !found);
    }
    // Still stored, the schedule keeps its reminder.
    if (removed) PostNotifier(TRIGGER_REMOVE_NOTIFIER, serial);
    bool cron = CronUtil::UpdateCron();
    LOG(8, "SchedulerHandler::RemoveScheduler Exit");
    return removed && cron;
}
