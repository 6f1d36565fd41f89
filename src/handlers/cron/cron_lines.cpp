// Crontab lines of the schedules and the text of the whole new crontab.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "common/util/logger.h"
#include "handlers/cron/cron_util.h"
#include "handlers/scheduler_handler/schedule_format.h"

namespace {

const char* const kLineTemplate = "%MIN% %HR% %DAY% %MON% %WEEK% %COMMAND% ;#SCHEDULE_NAME=%SCHEDULE_NAME%";
const char* const kDaemonMarker = ";#SCHEDULE_NAME=";
const char* const kRefreshMarker = ";#Quorvel_DEFAULT";

bool IsSafeWord(const std::string& text) {
    if (text.empty()) return false;
    for (unsigned char c : text) {
        bool letterOrDigit = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!letterOrDigit && c != '.' && c != '_' && c != '-') return false;
    }
    return true;
}

bool IsDigits(const std::string& text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

bool IsWeekList(const std::string& text) {
    if (text == "*") return true;
    std::stringstream parts(text);
    std::string part;
    size_t count = 0;
    while (std::getline(parts, part, ',')) {
        bool known = false;
        for (const char* name : schedule_format::kWeekdayNames) known = known || part == name;
        if (!known) return false;
        ++count;
    }
    return count > 0 && text.back() != ',';
}

bool IsSpaceOnly(const std::string& text) { return text.find_first_not_of(" \t\n\v\f\r") == std::string::npos; }

// "^(\s+)?#": white space at most, then "#".
bool IsCommentLine(const std::string& line) {
    size_t first = line.find_first_not_of(" \t\n\v\f\r");
    return first != std::string::npos && line[first] == '#';
}

// "(.*);#SCHEDULE_NAME=(.*)" or "(.*);#Quorvel_DEFAULT([^\S]+)?$" as a whole.
bool IsDaemonLine(const std::string& line) {
    if (line.find(kDaemonMarker) != std::string::npos) return true;
    size_t at = line.rfind(kRefreshMarker);
    return at != std::string::npos && IsSpaceOnly(line.substr(at + std::strlen(kRefreshMarker)));
}

// A date of the store at noon, which no clock change comes near;
// mktime finds the date's own offset.
bool ParseDate(const std::string& date, struct tm& out) {
    out = {};
    if (strptime(date.c_str(), schedule_format::DATE_FORMAT, &out) == nullptr) return false;
    out.tm_hour = 12;
    out.tm_isdst = -1;
    return true;
}

bool WeekdayListed(const std::string& weekDays, const struct tm& day) {
    return day.tm_wday >= 0 && day.tm_wday < 7 &&
           weekDays.find(schedule_format::kWeekdayNames[day.tm_wday]) != std::string::npos;
}

// The local day d days after the given one, stepped in calendar days from
// noon whatever time of day and season the given one holds.
struct tm DayAfter(const struct tm& from, int days) {
    struct tm day = {};
    day.tm_year = from.tm_year;
    day.tm_mon = from.tm_mon;
    day.tm_mday = from.tm_mday + days;
    day.tm_hour = 12;
    day.tm_isdst = -1;
    mktime(&day);
    return day;
}

std::string Fill(const std::string& line, const std::string& day, const std::string& month,
                 const std::string& week) {
    std::string filled = line;
    CronUtil::FindnReplaceWith(filled, "%DAY%", day);
    CronUtil::FindnReplaceWith(filled, "%MON%", month);
    CronUtil::FindnReplaceWith(filled, "%WEEK%", week);
    return filled;
}

std::string Range(int from, int to) { return std::to_string(from) + "-" + std::to_string(to); }

void Append(std::string& text, const std::string& line) {
    if (line.empty()) return;
    if (!text.empty()) text += '\n';
    text += line;
}

enum class Span { WITHIN_YEAR, OVER_NEW_YEAR, SINGLE_MONTH };

struct Bounds {
    int sd, sm, sy, ed, em, ey;
    Span span;
};

Bounds BoundsOf(const struct tm& start, const struct tm& end) {
    Bounds b{start.tm_mday, start.tm_mon + 1, start.tm_year + 1900, end.tm_mday, end.tm_mon + 1,
             end.tm_year + 1900, Span::SINGLE_MONTH};
    if (b.sm < b.em) {
        b.span = Span::WITHIN_YEAR;
    } else if (b.em < b.sm || b.sy != b.ey) {
        b.span = Span::OVER_NEW_YEAR;
    }
    LOG(8, "startMonth = %d", b.sm);
    LOG(8, "endMonth   = %d", b.em);
    LOG(8, "startYear  = %d", b.sy);
    LOG(8, "endYear    = %d", b.ey);
    LOG(8, "startDate  = %d", b.sd);
    return b;
}

// The whole months between the first and the last, as (day, month) pairs.
void MiddleMonths(const Bounds& b, const std::string& line, const std::string& week, std::string& text) {
    if (b.span == Span::WITHIN_YEAR) {
        if (b.sm + 1 < b.em) Append(text, Fill(line, "*", Range(b.sm + 1, b.em - 1), week));
        return;
    }
    if (b.sm < 12) Append(text, Fill(line, "*", Range(b.sm + 1, 12), week));
    if (b.em > 1) Append(text, Fill(line, "*", Range(1, b.em - 1), week));
}

}  // namespace

void CronUtil::FindnReplaceWith(std::string& text, const std::string& what, const std::string& with) {
    size_t at = text.find(what);
    if (at != std::string::npos) text.replace(at, what.size(), with);
}

// Hours 00 to 23 and minutes 00 to 59: cron refuses a whole crontab that
// holds one line outside them.
bool IsClockTime(const std::string& time) {
    if (time.size() < 5 || !IsDigits(time.substr(0, 2)) || time[2] != ':' || !IsDigits(time.substr(3, 2))) {
        return false;
    }
    return std::stoi(time.substr(0, 2)) < 24 && std::stoi(time.substr(3, 2)) < 60;
}

bool CronUtil::IsCronSafe(const SchSettings_t& entry) {
    return IsSafeWord(entry.name) && IsSafeWord(entry.serial) && IsDigits(entry.scheduleType) &&
           IsDigits(entry.value) && IsWeekList(entry.weekDays) && IsClockTime(entry.time);
}

std::string CronUtil::NormalizedSettingstoCron(const SchSettings_t& entry) {
    if (!IsCronSafe(entry)) return std::string();
    std::string line = kLineTemplate;
    const std::string& t = entry.time;
    bool timed = t.size() >= 8 && std::isdigit(static_cast<unsigned char>(t[0])) &&
                 std::isdigit(static_cast<unsigned char>(t[1])) && t[2] == ':' &&
                 std::isdigit(static_cast<unsigned char>(t[3])) && std::isdigit(static_cast<unsigned char>(t[4])) &&
                 t[5] == ':' && std::isdigit(static_cast<unsigned char>(t[6])) &&
                 std::isdigit(static_cast<unsigned char>(t[7]));
    FindnReplaceWith(line, "%HR%", timed ? t.substr(0, 2) : "0");
    FindnReplaceWith(line, "%MIN%", timed ? t.substr(3, 2) : "0");
    char command[1024];
    std::snprintf(command, sizeof command, "%s %s %s %s", STR_CRON_NOTIFY_SCRIPT, entry.serial.c_str(),
                  entry.scheduleType.c_str(), entry.value.c_str());
    FindnReplaceWith(line, "%COMMAND%", command);
    FindnReplaceWith(line, "%SCHEDULE_NAME%", entry.name);
    return GenerateCronFromDateandWeek(line, entry);
}

std::string CronUtil::GenerateCronFromDateandWeek(const std::string& line, const SchSettings_t& entry) {
    struct tm start, end;
    if (!ParseDate(entry.startDate, start) || !ParseDate(entry.endDate, end)) {
        return Fill(line, "*", "*", entry.weekDays);
    }
    if (start.tm_mon == end.tm_mon && start.tm_year == end.tm_year && end.tm_mday < start.tm_mday) {
        return std::string();
    }
    if (entry.weekDays == "*") {
        std::string weekLine = line;
        FindnReplaceWith(weekLine, "%WEEK%", "*");
        return GenerateCronFromDate(weekLine, start, end);
    }
    return GenerateCronFromWeek(line, start, end, entry.weekDays);
}

std::string CronUtil::GenerateCronFromDate(const std::string& line, const struct tm& start, const struct tm& end) {
    Bounds b = BoundsOf(start, end);
    std::string text;
    if (b.span == Span::SINGLE_MONTH) {
        LOG(8, "start Date = %d", b.sd);
        LOG(8, "start Date = %d", b.sd);
        Append(text, Fill(line, Range(b.sd, b.ed), std::to_string(b.sm), "*"));
        return text;
    }
    Append(text, Fill(line, Range(b.sd, 31), std::to_string(b.sm), "*"));
    MiddleMonths(b, line, "*", text);
    Append(text, Fill(line, Range(1, b.ed), std::to_string(b.em), "*"));
    return text;
}

std::string CronUtil::GenerateCronFromWeek(const std::string& line, const struct tm& start, const struct tm& end,
                                           const std::string& weekDays) {
    Bounds b = BoundsOf(start, end);
    std::string text;
    std::string days;
    auto addDay = [&days](const std::string& piece) {
        if (!days.empty()) days += ',';
        days += piece;
    };
    if (b.span == Span::SINGLE_MONTH) {
        LOG(8, "start Date = %d", b.sd);
        LOG(8, "start Date = %d", b.sd);
        for (int i = 0; i < 7; ++i) {
            struct tm day = DayAfter(start, i);
            if (day.tm_mon + 1 != b.sm || day.tm_mday > b.ed) break;
            if (WeekdayListed(weekDays, day)) addDay(std::to_string(day.tm_mday) + "-" + std::to_string(b.ed) + "/7");
        }
        if (!days.empty()) Append(text, Fill(line, days, std::to_string(b.sm), "*"));
        return text;
    }
    for (int i = 0; i < 7; ++i) {
        struct tm day = DayAfter(start, i);
        if (day.tm_mon + 1 != b.sm) break;
        if (WeekdayListed(weekDays, day)) addDay(std::to_string(day.tm_mday) + "-31/7");
    }
    if (!days.empty()) Append(text, Fill(line, days, std::to_string(b.sm), "*"));
    MiddleMonths(b, line, weekDays, text);
    // The first day of the last month with each listed weekday, from a week
    // that lies inside that month.
    days.clear();
    int offset = b.ed > 21 ? -7 : 0;
    for (int i = 0; i < 7; ++i) {
        struct tm day = DayAfter(end, offset + i);
        if (!WeekdayListed(weekDays, day)) continue;
        int first = day.tm_mday % 7 == 0 ? 7 : day.tm_mday % 7;
        if (b.ed >= first) addDay(std::to_string(first) + "-" + std::to_string(b.ed) + "/7");
    }
    if (!days.empty()) Append(text, Fill(line, days, std::to_string(b.em), "*"));
    return text;
}

std::string CronUtil::BuildCrontabText(const std::string& current, const std::vector<SchSettings_t>& entries) {
    std::string text;
    std::stringstream lines(current);
    std::string line;
    while (std::getline(lines, line)) {
        if (!IsCommentLine(line) && IsDaemonLine(line)) continue;
        text += line + "\n";
    }
    for (const SchSettings_t& entry : entries) text += NormalizedSettingstoCron(entry) + "\n";
    text += std::string("@daily ") + STR_CRON_NOTIFY_SCRIPT + " REFRESH " + kRefreshMarker + "\n";

    std::string squeezed;
    std::stringstream all(text);
    bool previousEmpty = false;
    while (std::getline(all, line)) {
        bool empty = line.empty();
        if (empty && previousEmpty) continue;
        previousEmpty = empty;
        squeezed += line + "\n";
    }
    return squeezed;
}
