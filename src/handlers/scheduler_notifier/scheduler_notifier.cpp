#include "handlers/scheduler_notifier/scheduler_notifier.h"

#include <ctime>

#include <boost/date_time/c_local_time_adjustor.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>

#include "application/settings.h"
#include "common/util/logger.h"
#include "common/util/notify.h"
#include "handlers/command_handler/command_handler.h"
#include "handlers/scheduler_handler/scheduler_handler.h"
#include "handlers/scheduler_notifier/scheduler_notify_handler.h"

namespace pt = boost::posix_time;
namespace gr = boost::gregorian;

namespace {

const char* const TIME_FORMAT = "%H:%M:%S";
using schedule_format::DATE_FORMAT;
const pt::ptime BD_MINDATE(gr::date(1400, 1, 1), pt::time_duration(0, 0, 0));
const pt::ptime BD_MAXDATE(gr::date(9999, 12, 31), pt::time_duration(23, 59, 59) + pt::microseconds(999999));
const pt::time_duration kDay = pt::hours(24);

std::string ActionText(const std::string& column) {
    unsigned long long type;
    if (!schedule_format::ParseUnsigned(column, type)) return "";
    if (type == 1) return "sleep";
    if (type == 3) return "power off";
    return "";
}

bool IsUnsignedNumber(const std::string& text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

pt::ptime NowSeconds() { return pt::second_clock::universal_time(); }

std::string LocalWeekday(const pt::ptime& utc) {
    time_t t = pt::to_time_t(utc);
    struct tm local;
    if (localtime_r(&t, &local) == nullptr) return "";
    return schedule_format::kWeekdayNames[local.tm_wday % 7];
}

// The local calendar day of a moment.
struct tm LocalDay(const pt::ptime& utc) {
    time_t t = pt::to_time_t(utc);
    struct tm local = {};
    localtime_r(&t, &local);
    return local;
}

// The clock time of clock on the local day days after date; mktime finds the
// offset of that day.
pt::ptime LocalInstant(const struct tm& date, int days, const struct tm& clock) {
    struct tm when = {};
    when.tm_year = date.tm_year;
    when.tm_mon = date.tm_mon;
    when.tm_mday = date.tm_mday + days;
    when.tm_hour = clock.tm_hour;
    when.tm_min = clock.tm_min;
    when.tm_sec = clock.tm_sec;
    when.tm_isdst = -1;
    time_t seconds = mktime(&when);
    if (seconds == static_cast<time_t>(-1)) return pt::ptime(pt::not_a_date_time);
    return pt::from_time_t(seconds);
}

}  // namespace

SchedulerNotifier::~SchedulerNotifier() { Clear(); }

std::vector<OPSchSettings_t> SchedulerNotifier::GetSchedulerSettings() {
    using namespace schedule_format;
    std::vector<OPSchSettings_t> entries;
    std::lock_guard<std::mutex> lock(SchedulerHandler::m_mutexSettings);
    // A reminder needs the columns up to the action only, so a line cut after
    // it still gives one; a missing store gives none, without a log line.
    ReadStore(SCHEDULER_SETTINGS_FILE, [&entries](const std::string&, const std::vector<std::string>& f) {
        if (f.size() <= kActionColumn || !IsUnsignedNumber(f[kActionColumn])) return;
        entries.push_back({LeadingColumns(f), ActionText(f[kActionColumn])});
    });
    return entries;
}

pt::ptime SchedulerNotifier::GetBoostUTCTime(const std::string& time, const std::string& date, bool wantMax) {
    time_t now = ::time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    const char* rest = strptime(time.c_str(), TIME_FORMAT, &local);
    if (rest == nullptr) return pt::ptime(pt::not_a_date_time);
    if (date == "*" || date == "None") return wantMax ? BD_MAXDATE : BD_MINDATE;
    if (strptime(date.c_str(), DATE_FORMAT, &local) == nullptr) return pt::ptime(pt::not_a_date_time);
    // The date's own season decides the offset, not today's.
    local.tm_isdst = -1;
    time_t seconds = mktime(&local);
    if (seconds == static_cast<time_t>(-1)) return pt::ptime(pt::not_a_date_time);
    return pt::from_time_t(seconds);
}

pt::ptime SchedulerNotifier::NextOccurrence(const OPSchSettings_t& entry, bool first, const pt::ptime& present) {
    const pt::ptime none(pt::not_a_date_time);
    pt::ptime start = GetBoostUTCTime(entry.time, entry.startDate, false);
    pt::ptime end = GetBoostUTCTime(entry.time, entry.endDate, true);
    if (start.is_not_a_date_time()) return none;
    struct tm clock = {};
    strptime(entry.time.c_str(), TIME_FORMAT, &clock);
    // Candidates are counted in local days at the schedule's time of day, so
    // that one in the other season keeps its clock time. No start date: the
    // schedule runs from today on.
    struct tm day = LocalDay(start == BD_MINDATE ? present : start);
    int offset = 0;
    start = LocalInstant(day, 0, clock);
    pt::ptime now = first ? present : present + kDay;
    if (!start.is_not_a_date_time() && start <= now) {
        day = LocalDay(now);
        start = LocalInstant(day, 0, clock);
        if (!start.is_not_a_date_time() && start <= now) {
            offset = 1;
            start = LocalInstant(day, offset, clock);
        }
    }
    if (start.is_not_a_date_time()) return none;
    LOG(8, "Start = %s, End = %s", pt::to_simple_string(start).c_str(), pt::to_simple_string(end).c_str());
    if (!end.is_not_a_date_time() && start > end) return none;
    for (int i = 0; i <= 7; ++i) {
        pt::ptime candidate = LocalInstant(day, offset + i, clock);
        if (candidate.is_not_a_date_time() || (!end.is_not_a_date_time() && candidate > end)) break;
        std::string weekday = LocalWeekday(candidate);
        if (entry.weekDays == "*" || (!weekday.empty() && entry.weekDays.find(weekday) != std::string::npos)) {
            return candidate;
        }
    }
    return none;
}

void SchedulerNotifier::StartNotifier(const OPSchSettings_t& entry, bool first) {
    pt::ptime occurrence = NextOccurrence(entry, first, NowSeconds());
    if (!occurrence.is_not_a_date_time()) AddMonitorNotifierTimer(entry, occurrence);
    LOG(8, "SettingstoNotifier Exit");
}

void SchedulerNotifier::AddMonitorNotifierTimer(const OPSchSettings_t& entry, const pt::ptime& occurrence) {
    long lead = static_cast<long>(Settings::GetSchedulerNotifyInterval());
    pt::ptime fire = occurrence - pt::seconds(lead);
    pt::ptime fireLocal = boost::date_time::c_local_adjustor<pt::ptime>::utc_to_local(fire);
    LOG(8, "added @ %s", pt::to_simple_string(fireLocal).c_str());

    OPSchSettings_t copy = entry;
    pt::ptime at = occurrence;
    std::shared_ptr<DeadlineTimer> timer =
            MakeTimerAt("SCNF", pt::to_simple_string(fire), [copy, at] { Remind(copy, at); });
    timer->StartTimer();
    m_timers[entry.serial] = timer;
}

std::string SchedulerNotifier::RemainingText(long seconds) {
    if (seconds >= 3600) {
        long h = seconds / 3600;
        return std::to_string(h) + (h == 1 ? " hour " : " hours ");
    }
    if (seconds >= 60) {
        long m = seconds / 60;
        return std::to_string(m) + (m == 1 ? " minute " : " minutes ");
    }
    if (seconds <= 0) return "";
    return std::to_string(seconds) + (seconds == 1 ? " second " : " seconds ");
}

void SchedulerNotifier::Remind(const OPSchSettings_t& entry, const pt::ptime& occurrence) {
    long remaining = (occurrence - NowSeconds()).total_seconds();
    if (remaining < 0) {
        LOG(5, "Scheduler time expired");
        return;
    }
    std::string model = CommandHandler::GetModelNamefromSlNo(entry.serial);
    if (model.empty()) return;
    notifySend("Monitor Scheduler", model + " monitor will " + entry.action + " in " + RemainingText(remaining));
    SchedulerNotifyHandler::SendMessage(TRIGGER_UPDATE_EXISTING_NOTIFIER, entry.serial.c_str(),
                                        static_cast<unsigned>(entry.serial.size() + 1));
}

bool SchedulerNotifier::StartForEntries(const std::string& serial, bool first) {
    // A reminder of an entry that is gone, or gives no occurrence any more,
    // must not fire.
    StopnClearMonitor(serial);
    bool matched = false;
    for (const OPSchSettings_t& entry : GetSchedulerSettings()) {
        if (entry.serial != serial) continue;
        matched = true;
        StartNotifier(entry, first);
    }
    return matched;
}

bool SchedulerNotifier::StartforMonitor(const std::string& serial) { return StartForEntries(serial, true); }

bool SchedulerNotifier::RestartforMonitor(const std::string& serial) { return StartForEntries(serial, false); }

bool SchedulerNotifier::StopnClearMonitor(const std::string& serial) {
    auto found = m_timers.find(serial);
    if (found == m_timers.end()) return false;
    m_timers.erase(found);
    return true;
}

void SchedulerNotifier::Clear() { m_timers.clear(); }
