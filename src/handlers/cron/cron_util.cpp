#include "handlers/cron/cron_util.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>

#include "common/util/child_process.h"
#include "common/util/logger.h"
#include "common/util/work_files.h"
#include "handlers/command_handler/command_handler.h"
#include "handlers/scheduler_handler/owner_only_file.h"
#include "handlers/scheduler_handler/schedule_format.h"
#include "handlers/scheduler_handler/scheduler_handler.h"

namespace {

const char* const kCronTemp = WORK_CRON_TEMP;
constexpr unsigned kLegacyWindow = 31449600;  // 364 days: a crontab line carries no year
constexpr unsigned kNonLegacyWindow = 86400;

bool TimeMatches(const std::string& t) {
    auto digit = [&t](size_t i) { return t[i] >= '0' && t[i] <= '9'; };
    return t.size() == 8 && digit(0) && digit(1) && t[2] == ':' && digit(3) && digit(4) && t[5] == ':' &&
           digit(6) && digit(7);
}

int RunCrontab(const std::vector<std::string>& argv, std::string& out, std::string& err) {
    // Root's crontab is read whole: it is written back with the schedule lines.
    RunLimits whole;
    whole.output = std::numeric_limits<size_t>::max();
    try {
        return runProcess(argv, std::string(), out, err, whole);
    } catch (const std::system_error& e) {
        err = e.what();
        return -1;
    }
}

std::vector<SchSettings_t> WithLegacy(const std::vector<SchSettings_t>& entries, const char* legacy) {
    std::vector<SchSettings_t> chosen;
    for (const SchSettings_t& entry : entries) {
        if (entry.legacy == legacy) chosen.push_back(entry);
    }
    return chosen;
}

}  // namespace

bool CronUtil::UpdateCron() {
    std::lock_guard<std::mutex> lock(SchedulerHandler::m_mutexSettings);
    LOG(8, "UpdateCron Entry");
    std::vector<SchSettings_t> entries = ParseSettingsfile(SCHEDULER_SETTINGS_FILE);

    std::vector<SchSettings_t> legacy = NormalizeSettingswithCurrentTime(WithLegacy(entries, "true"), kLegacyWindow);
    for (const SchSettings_t& entry : legacy) {
        LOG(8, "Legacy start Date = %s", entry.startDate.c_str());
        LOG(8, "Legacy End Date   = %s", entry.endDate.c_str());
    }
    bool installed = WriteCrontabSettings(legacy);

    std::vector<SchSettings_t> own =
        NormalizeSettingswithCurrentTime(WithLegacy(entries, "false"), kNonLegacyWindow);
    for (const SchSettings_t& entry : own) {
        LOG(8, "Non Legacy start Date = %s", entry.startDate.c_str());
        LOG(8, "Non Legacy End Date   = %s", entry.endDate.c_str());
    }
    ScheduleNonLegacyMonitor(own);
    LOG(8, "UpdateCron Exit");
    return installed;
}

std::vector<SchSettings_t> CronUtil::ParseSettingsfile(const std::string& path) {
    using namespace schedule_format;
    std::vector<SchSettings_t> entries;
    // Only complete lines: every column goes into a crontab line or the
    // monitor programming. Further fields are ignored.
    StoreRead read = ReadStore(path, [&entries](const std::string&, const std::vector<std::string>& f) {
        if (f.size() < kStoreColumns) return;
        entries.push_back({LeadingColumns(f), f[kActionColumn], f[kValueColumn], f[kLegacyColumn], f[kCmdKeyColumn]});
    });
    if (read == StoreRead::kNotOpened) LOG(4, "Unable to open file: %s", path.c_str());
    return entries;
}

std::vector<SchSettings_t> CronUtil::NormalizeSettingswithCurrentTime(const std::vector<SchSettings_t>& entries,
                                                                      unsigned window) {
    return NormalizeSettingswithCurrentTime(entries, window, time(nullptr));
}

std::vector<SchSettings_t> CronUtil::NormalizeSettingswithCurrentTime(const std::vector<SchSettings_t>& entries,
                                                                      unsigned window, time_t now) {
    std::vector<SchSettings_t> result;
    time_t limit = now + static_cast<time_t>(window);
    for (const SchSettings_t& entry : entries) {
        if (entry.weekDays == "None" || !TimeMatches(entry.time)) continue;
        time_t start = GetTimeFromStartDate(entry.startDate, schedule_format::DATE_FORMAT);
        time_t end = GetTimeFromEndDate(entry.endDate, schedule_format::DATE_FORMAT);
        SchSettings_t copy = entry;
        copy.startDate = schedule_format::LocalDate(start);
        copy.endDate = schedule_format::LocalDate(end);
        if (end < start || end < now || start > limit) continue;
        if (start < now) copy.startDate = schedule_format::LocalDate(now);
        if (end > limit) copy.endDate = schedule_format::LocalDate(limit);
        result.push_back(copy);
    }
    return result;
}

time_t CronUtil::GetTimeFromStartDate(const std::string& date, const std::string& format) {
    if (date == "None") return 0;
    time_t now = time(nullptr);
    struct tm when;
    localtime_r(&now, &when);
    if (strptime(date.c_str(), format.c_str(), &when) == nullptr) return 0;
    when.tm_hour = 0;
    when.tm_min = 0;
    when.tm_sec = 0;
    when.tm_isdst = -1;  // the date's own season, not today's
    return mktime(&when);
}

time_t CronUtil::GetTimeFromEndDate(const std::string& date, const std::string& format) {
    time_t now = time(nullptr);
    struct tm when;
    localtime_r(&now, &when);
    when.tm_year = 3000 - 1900;
    if (date != "None") {
        struct tm parsed = when;
        if (strptime(date.c_str(), format.c_str(), &parsed) != nullptr) when = parsed;
    }
    when.tm_hour = 23;
    when.tm_min = 59;
    when.tm_sec = 59;
    when.tm_isdst = -1;
    return mktime(&when);
}

bool CronUtil::ReadCrontab(std::string& text) {
    std::string out, err;
    int status = RunCrontab({"crontab", "-l"}, out, err);
    if (status == 0) {
        text = out;
        return true;
    }
    text.clear();
    return err.find("no crontab for") != std::string::npos;
}

std::string CronUtil::GetCrontabContents() {
    std::string text;
    ReadCrontab(text);
    return text;
}

bool CronUtil::WriteCrontabSettings(const std::vector<SchSettings_t>& entries) {
    std::string current;
    if (!ReadCrontab(current)) {
        // Rewriting now would drop every line the administrator has there.
        LOG(4, "Unable to read the current crontab, left unchanged");
        return false;
    }
    std::string text = BuildCrontabText(current, entries);
    if (!WriteOwnerOnlyFile(kCronTemp, text)) {
        LOG(3, "Unable to write temporary cron file %s: %s", kCronTemp, std::strerror(errno));
        unlink(kCronTemp);
        return false;
    }
    // Installing a file replaces the crontab as a whole; a failed install
    // leaves the old one in place.
    std::string out, err;
    int status = RunCrontab({"crontab", kCronTemp}, out, err);
    if (status != 0) {
        // Cron goes on with the old lines: the schedules stop without a word otherwise.
        size_t end = err.find_last_not_of(" \t\r\n");
        LOG(3, "crontab install failed (status %d): %s", status,
            end == std::string::npos ? "no message" : err.substr(0, end + 1).c_str());
        LOG(8, "Last crontab settings is: \n%s\n", text.c_str());
    }
    if (unlink(kCronTemp) != 0) LOG(3, "Failed to remove temporary cron file %s: %s", kCronTemp, std::strerror(errno));
    return status == 0;
}

void CronUtil::ClearNotifier() {}

void CronUtil::ScheduleNonLegacyMonitor(const std::vector<SchSettings_t>& entries) {
    CommandHandler::ResetNonLegacyMonitorPower();
    time_t now = time(nullptr);
    struct tm today;
    localtime_r(&now, &today);
    const char* todayName = schedule_format::kWeekdayNames[today.tm_wday % 7];
    for (const SchSettings_t& entry : entries) {
        if (entry.weekDays != "*") {
            LOG(8, "NonLegacy Today's Week = %s", todayName);
            if (entry.weekDays.find(todayName) == std::string::npos) continue;
        }
        unsigned long long value, action, cmdKey;
        if (!schedule_format::ParseUnsigned(entry.value, value) ||
            !schedule_format::ParseUnsigned(entry.scheduleType, action) ||
            !schedule_format::ParseUnsigned(entry.cmdKey, cmdKey)) {
            continue;
        }
        CommandHandler::SendScheduleMsgFromSchedulerToDDC(static_cast<unsigned long>(cmdKey), entry.serial,
                                                          entry.time, static_cast<unsigned char>(action),
                                                          static_cast<unsigned short>(value));
    }
}
