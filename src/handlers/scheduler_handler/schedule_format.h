#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "common/util/work_files.h"

// The schedule store "Scheduler.settings": one schedule a line, ten columns
// separated by blanks (name, time, start date, end date, weekday list,
// serial, action, value, legacy, command key). Every reader splits a line at
// runs of spaces and tabs; a line that begins with blanks has an empty name.

#define SCHEDULER_SETTINGS_FILE WORK_SCHEDULE_STORE
#define STR_CRON_PIPENAME ZORVEX_WORK_FOLDER "/" WORK_PIPE
#define STR_CRON_NOTIFY_SCRIPT "/opt/ZorvexDisplayService/Scripts/notify_scheduler.sh"

namespace schedule_format {

constexpr size_t kLineBufferSize = 1024;  // a store line is at most 1023 characters

// Column numbers of a store line, counted from 0.
constexpr size_t kNameColumn = 0;
constexpr size_t kTimeColumn = 1;
constexpr size_t kStartDateColumn = 2;
constexpr size_t kEndDateColumn = 3;
constexpr size_t kWeekDaysColumn = 4;
constexpr size_t kSerialColumn = 5;
constexpr size_t kActionColumn = 6;
constexpr size_t kValueColumn = 7;
constexpr size_t kLegacyColumn = 8;
constexpr size_t kCmdKeyColumn = 9;
constexpr size_t kStoreColumns = 10;

// The dates of the store, and of every conversion of them.
constexpr char DATE_FORMAT[] = "%m/%d/%Y";

// Columns 1 to 6, which every reader of a schedule knows by these names.
struct ScheduleColumns {
    std::string name;
    std::string time;
    std::string startDate;
    std::string endDate;
    std::string weekDays;
    std::string serial;
};

// Fields of one store line by the shared reading rule.
std::vector<std::string> SplitFields(const std::string& line);

// The first six columns of a line that has at least six fields.
ScheduleColumns LeadingColumns(const std::vector<std::string>& fields);

enum class StoreRead {
    kWhole,      // read to its end
    kNotOpened,  // missing or not readable: nothing was handed on
    kCutShort,   // a read failed: the lines after it were not handed on
};

// The one reader of the store: hands each line of the file at path to each,
// in order, as it stands and split into fields. Empty lines hold no schedule
// and are passed over, so fields is never empty. What a caller makes of short
// or odd lines is its own choice.
StoreRead ReadStore(const std::string& path,
                    const std::function<void(const std::string& line, const std::vector<std::string>& fields)>& each);

// Text without space, tab, line feed, vertical tab, form feed or carriage
// return at either end.
std::string Trim(const std::string& text);

// An unsigned decimal number as strtoull reads it (leading blanks and a sign
// allowed, characters after the digits ignored); false without digits or
// beyond 64 bits.
[[nodiscard]] bool ParseUnsigned(const std::string& text, unsigned long long& value);

// The local date of a moment in DATE_FORMAT; "" when it cannot be formatted.
std::string LocalDate(time_t when);

// "SUN" to "SAT" for tm_wday 0 to 6.
extern const char* const kWeekdayNames[7];

}  // namespace schedule_format
