#pragma once

#include <ctime>
#include <string>
#include <vector>

#include "handlers/scheduler_handler/schedule_format.h"

// One store line as ten text fields in column order.
struct SchSettings_t : schedule_format::ScheduleColumns {
    std::string scheduleType;
    std::string value;
    std::string legacy;
    std::string cmdKey;
};

// Turns the schedule store into root's crontab lines (legacy schedules) and
// the daily programming of monitors with schedules of their own.
class CronUtil {
public:
    // False when root's crontab could not be brought in line with the store.
    static bool UpdateCron();
    static std::vector<SchSettings_t> ParseSettingsfile(const std::string& path);
    static std::vector<SchSettings_t> NormalizeSettingswithCurrentTime(const std::vector<SchSettings_t>& entries,
                                                                      unsigned window);
    // As above, with now as the present.
    static std::vector<SchSettings_t> NormalizeSettingswithCurrentTime(const std::vector<SchSettings_t>& entries,
                                                                      unsigned window, time_t now);
    static time_t GetTimeFromStartDate(const std::string& date, const std::string& format);
    static time_t GetTimeFromEndDate(const std::string& date, const std::string& format);
    // False when the crontab was left as it was: unreadable, or the new one not
    // written or not installed.
    static bool WriteCrontabSettings(const std::vector<SchSettings_t>& entries);
    static std::string NormalizedSettingstoCron(const SchSettings_t& entry);
    static std::string GenerateCronFromDateandWeek(const std::string& line, const SchSettings_t& entry);
    static std::string GenerateCronFromDate(const std::string& line, const struct tm& start, const struct tm& end);
    static std::string GenerateCronFromWeek(const std::string& line, const struct tm& start, const struct tm& end,
                                            const std::string& weekDays);
    static void FindnReplaceWith(std::string& text, const std::string& what, const std::string& with);
    static std::string GetCrontabContents();
    static void ClearNotifier();
    static void ScheduleNonLegacyMonitor(const std::vector<SchSettings_t>& entries);

    // The new crontab text: the lines of the current one that are not the
    // daemon's, the lines of the entries, the refresh line, empty runs squeezed.
    static std::string BuildCrontabText(const std::string& current, const std::vector<SchSettings_t>& entries);
    // The current crontab; false when "crontab -l" failed for another reason
    // than a missing crontab, so that nothing of it is known.
    static bool ReadCrontab(std::string& text);
    // True when the entry may be put into a crontab line: the names, numbers
    // and weekday list hold nothing that cron or its shell would read.
    static bool IsCronSafe(const SchSettings_t& entry);
};
