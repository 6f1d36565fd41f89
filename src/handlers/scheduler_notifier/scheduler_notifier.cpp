#include "handlers/scheduler_notifier/scheduler_notifier.h"

#include <algorithm>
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

// The local calendar day of a moment.
struct tm LocalDay(const pt::ptime& utc) {
    time_t t = pt::to_time_t(utc);
    struct tm local = {};
    localtime_r(&t, &local);
    return local;
}

// The local wall-clock time of a moment, counted in seconds as if it were UTC.
time_t WallSeconds(time_t t) {
    struct tm local = {};
    if (localtime_r(&t, &local) == nullptr) return t;
    return t + local.tm_gmtoff;
}

// The moment a local wall-clock time names. A time the day has twice (the
// repeated autumn hour) is its first instance; a time the day skips is the
// first instant after the change, when cron runs such a job too.
time_t ResolveWallTime(time_t wall) {
    const time_t kSpan = 86400;
    time_t offsets[3];
    int n = 0;
    for (time_t probe : {wall - kSpan, wall, wall + kSpan}) offsets[n++] = WallSeconds(probe) - probe;
    bool found = false;
    time_t moment = 0;
    time_t lowest = offsets[0], highest = offsets[0];
    for (time_t offset : offsets) {
        lowest = std::min(lowest, offset);
        highest = std::max(highest, offset);
        time_t t = wall - offset;
        if (WallSeconds(t) == wall && (!found || t < moment)) {
            moment = t;
            found = true;
        }
    }
    if (found) return moment;
    // Skipped: the clock jumps past wall between these two moments.
    time_t before = wall - highest, after = wall - lowest;
    if (WallSeconds(before) >= wall || WallSeconds(after) <= wall) return static_cast<time_t>(-1);
    while (after - before > 1) {
        time_t middle = before + (after - before) / 2;
        if (WallSeconds(middle) > wall) {
            after = middle;
        } else {
            before = middle;
        }
    }
    return after;
}

// The local date days after date at the clock time of clock, as wall seconds.
time_t WallTime(const struct tm& date, int days, const struct tm& clock) {
    struct tm when = {};
    when.tm_year = date.tm_year;
    when.tm_mon = date.tm_mon;
    when.tm_mday = date.tm_mday + days;
    when.tm_hour = clock.tm_hour;
    when.tm_min = clock.tm_min;
    when.tm_sec = clock.tm_sec;
    return timegm(&when);
}

// The clock time of clock on the local day days after date, with the offset
// of that moment.
pt::ptime LocalInstant(const struct tm& date, int days, const struct tm& clock) {
    time_t seconds = ResolveWallTime(WallTime(date, days, clock));
    if (seconds == static_cast<time_t>(-1)) return pt::ptime(pt::not_a_date_time);
    return pt::from_time_t(seconds);
}

// The weekday name of the local date days after date.
std::string Weekday(const struct tm& date, int days) {
    struct tm noon = {};
    noon.tm_hour = 12;
    time_t wall = WallTime(date, days, noon);
    struct tm day = {};
    if (gmtime_r(&wall, &day) == nullptr) return "";
    return schedule_format::kWeekdayNames[day.tm_wday % 7];
}

// Days between two local dates.
long DaysBetween(const struct tm& from, const struct tm& to) {
    struct tm midnight = {};
    return static_cast<long>((WallTime(to, 0, midnight) - WallTime(from, 0, midnight)) / 86400);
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
    // The date's own season decides the offset, not today's, and a time
    // missing or repeated that day resolves as the occurrences do.
    return LocalInstant(local, 0, local);
}

pt::ptime SchedulerNotifier::NextOccurrence(const OPSchSettings_t& entry, bool first, const pt::ptime& present,
                                           const pt::ptime& reminded) {
    const pt::ptime none(pt::not_a_date_time);
    pt::ptime start = GetBoostUTCTime(entry.time, entry.startDate, false);
    pt::ptime end = GetBoostUTCTime(entry.time, entry.endDate, true);
    if (start.is_not_a_date_time()) return none;
    struct tm clock = {};
    strptime(entry.time.c_str(), TIME_FORMAT, &clock);
    // Candidates are counted in local days at the schedule's time of day, so
    // that one in the other season keeps its clock time, and the one after a
    // reminder lies on the next local day however long this day is. No start
    // date: the schedule runs from today on.
    struct tm day = LocalDay(first || reminded.is_not_a_date_time() ? present : reminded);
    int offset = first ? 0 : 1;
    if (start != BD_MINDATE) {
        struct tm startDay = LocalDay(start);
        if (DaysBetween(day, startDay) > offset) {
            day = startDay;
            offset = 0;
        }
    }
    start = LocalInstant(day, offset, clock);
    if (!start.is_not_a_date_time() && start <= present) {
        day = LocalDay(present);
        offset = 0;
        start = LocalInstant(day, offset, clock);
        if (!start.is_not_a_date_time() && start <= present) {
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
        std::string weekday = Weekday(day, offset + i);
        if (entry.weekDays == "*" || (!weekday.empty() && entry.weekDays.find(weekday) != std::string::npos)) {
            return candidate;
        }
    }
    return none;
}

void SchedulerNotifier::StartNotifier(const OPSchSettings_t& entry, bool first, const pt::ptime& reminded) {
    pt::ptime occurrence = NextOccurrence(entry, first, NowSeconds(), reminded);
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
    m_occurrences[entry.serial] = occurrence;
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
    // The next one after a reminder follows the occurrence it announced. A
    // message from a reminder replaced since, whose successor has not fired
    // yet, keeps that successor's occurrence.
    pt::ptime reminded(pt::not_a_date_time);
    auto armed = m_occurrences.find(serial);
    if (!first && armed != m_occurrences.end()) {
        long lead = static_cast<long>(Settings::GetSchedulerNotifyInterval());
        if (armed->second - pt::seconds(lead) <= NowSeconds()) {
            reminded = armed->second;
        } else {
            first = true;
        }
    }
    // A reminder of an entry that is gone, or gives no occurrence any more,
    // must not fire.
    StopnClearMonitor(serial);
    bool matched = false;
    for (const OPSchSettings_t& entry : GetSchedulerSettings()) {
        if (entry.serial != serial) continue;
        matched = true;
        StartNotifier(entry, first, reminded);
    }
    return matched;
}

bool SchedulerNotifier::StartforMonitor(const std::string& serial) { return StartForEntries(serial, true); }

bool SchedulerNotifier::RestartforMonitor(const std::string& serial) { return StartForEntries(serial, false); }

bool SchedulerNotifier::StopnClearMonitor(const std::string& serial) {
    auto found = m_timers.find(serial);
    m_occurrences.erase(serial);
    if (found == m_timers.end()) return false;
    m_timers.erase(found);
    return true;
}

void SchedulerNotifier::Clear() {
    m_timers.clear();
    m_occurrences.clear();
}
