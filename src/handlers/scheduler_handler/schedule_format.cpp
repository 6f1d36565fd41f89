/*
 * Holds the parsing and date helpers shared by the schedule store and the cron pipe. ReadStore
 * feeds lines through SplitFields to a callback, which can use LeadingColumns to get the first
 * columns by name; the other functions convert single values.
 */
#include "handlers/scheduler_handler/schedule_format.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace schedule_format {

const char* const kWeekdayNames[7] = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};

namespace {
bool IsBlank(char c) { return c == ' ' || c == '\t'; }
}  // namespace

// " a  b " gives "", "a" and "b": blanks at the front add one empty field, those at the end add
// none, and an empty line gives no fields.
std::vector<std::string> SplitFields(const std::string& line) {
    std::vector<std::string> fields;
    size_t i = 0;
    if (!line.empty() && IsBlank(line[0])) fields.emplace_back();
    while (i < line.size()) {
        while (i < line.size() && IsBlank(line[i])) ++i;
        if (i == line.size()) break;
        size_t start = i;
        while (i < line.size() && !IsBlank(line[i])) ++i;
        fields.emplace_back(line, start, i - start);
    }
    return fields;
}

ScheduleColumns LeadingColumns(const std::vector<std::string>& fields) {
    return {fields[kNameColumn],    fields[kTimeColumn],     fields[kStartDateColumn],
            fields[kEndDateColumn], fields[kWeekDaysColumn], fields[kSerialColumn]};
}

StoreRead ReadStore(const std::string& path,
                    const std::function<void(const std::string& line, const std::vector<std::string>& fields)>& each) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return StoreRead::kNotOpened;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty()) each(line, SplitFields(line));
    }
    // getline also stops on a read error, so reaching the end is checked separately. A last line
    // without a line feed has been handed on by then.
    return in.eof() && !in.bad() ? StoreRead::kWhole : StoreRead::kCutShort;
}

std::string Trim(const std::string& text) {
    static const char* const kWhite = " \t\n\v\f\r";
    size_t first = text.find_first_not_of(kWhite);
    if (first == std::string::npos) return std::string();
    size_t last = text.find_last_not_of(kWhite);
    return text.substr(first, last - first + 1);
}

std::string LocalDate(time_t when) {
    struct tm local;
    // Room for ten characters, as in 12/31/2025, and the terminator; a five-digit year does not
    // fit, and strftime then returns 0.
    char buf[11];
    if (localtime_r(&when, &local) == nullptr || strftime(buf, sizeof buf, DATE_FORMAT, &local) == 0) return "";
    return buf;
}

bool ParseUnsigned(const std::string& text, unsigned long long& value) {
    const char* begin = text.c_str();
    char* end = nullptr;
    // strtoull does not clear errno on success, so an old ERANGE would look like an overflow.
    errno = 0;
    unsigned long long parsed = std::strtoull(begin, &end, 10);
    if (end == begin || errno == ERANGE) return false;
    value = parsed;
    return true;
}

}  // namespace schedule_format
