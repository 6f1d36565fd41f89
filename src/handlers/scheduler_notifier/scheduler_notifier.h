#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "common/util/deadline_timer.h"
#include "handlers/scheduler_handler/schedule_format.h"

// One store line as the reminders use it; action is "sleep", "power off" or "".
struct OPSchSettings_t : schedule_format::ScheduleColumns {
    std::string action;
};

// One reminder timer per monitor, armed the notification lead time before the
// next occurrence of its schedule. Used by the notifier thread only.
class SchedulerNotifier {
public:
    ~SchedulerNotifier();

    bool StartforMonitor(const std::string& serial);
    bool RestartforMonitor(const std::string& serial);
    bool StopnClearMonitor(const std::string& serial);
    void Clear();

    std::vector<OPSchSettings_t> GetSchedulerSettings();
    static boost::posix_time::ptime GetBoostUTCTime(const std::string& time, const std::string& date, bool wantMax);
    // The first occurrence after the present within a week of the start
    // candidate; when first is false, on a local day after that of reminded
    // (the occurrence just announced; the present when not a date).
    // Not-a-date-time for none.
    static boost::posix_time::ptime NextOccurrence(
            const OPSchSettings_t& entry, bool first, const boost::posix_time::ptime& present,
            const boost::posix_time::ptime& reminded = boost::posix_time::ptime(boost::posix_time::not_a_date_time));
    void StartNotifier(const OPSchSettings_t& entry, bool first,
                       const boost::posix_time::ptime& reminded = boost::posix_time::ptime(
                               boost::posix_time::not_a_date_time));
    void AddMonitorNotifierTimer(const OPSchSettings_t& entry, const boost::posix_time::ptime& occurrence);

    // The time text of a notice: "5 minutes ", "1 hour ", "" under a second.
    static std::string RemainingText(long seconds);
    // The reminder's work when its timer fires.
    static void Remind(const OPSchSettings_t& entry, const boost::posix_time::ptime& occurrence);

    bool HasReminder(const std::string& serial) const { return m_timers.count(serial) != 0; }

private:
    bool StartForEntries(const std::string& serial, bool first);

    std::map<std::string, std::shared_ptr<DeadlineTimer>> m_timers;
    // The occurrence each reminder was armed for.
    std::map<std::string, boost::posix_time::ptime> m_occurrences;
};
