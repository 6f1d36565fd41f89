#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

// The schedule store "Scheduler.settings": one schedule a line, ten columns
// separated by blanks (name, time, start date, end date, weekday list,
// serial, action, value, legacy, command key). Every reader splits a line at
// runs of spaces and tabs; a line that begins with blanks has an empty name.

#define SCHEDULER_SETTINGS_FILE "Scheduler.settings"
#define STR_CRON_PIPENAME "/etc/opt/ZorvexDisplayService/PipeZorvexDisplayService"
#define STR_CRON_NOTIFY_SCRIPT "/opt/ZorvexDisplayService/Scripts/notify_scheduler.sh"

namespace schedule_format {

constexpr size_t kLineBufferSize = 1024;  // a store line is at most 1023 characters
constexpr size_t kStoreColumns = 10;
constexpr size_t kNameColumn = 0;
constexpr size_t kSerialColumn = 5;
constexpr size_t kActionColumn = 6;

// Fields of one store line by the shared reading rule.
std::vector<std::string> SplitFields(const std::string& line);

// Text without space, tab, line feed, vertical tab, form feed or carriage
// return at either end.
std::string Trim(const std::string& text);

// An unsigned decimal number as strtoull reads it (leading blanks and a sign
// allowed, characters after the digits ignored); false without digits or
// beyond 64 bits.
bool ParseUnsigned(const std::string& text, unsigned long long& value);

// The local date of a moment as "%m/%d/%Y"; "" when it cannot be formatted.
std::string LocalDate(time_t when);

// "SUN" to "SAT" for tm_wday 0 to 6.
extern const char* const kWeekdayNames[7];

}  // namespace schedule_format
