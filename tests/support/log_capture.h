#pragma once

// The unit tests of the DDC layer link this in place of the daemon's logger:
// every LOG line is kept in memory (and printed when ZORVEX_TEST_LOG is set).

#include <set>
#include <string>
#include <vector>

struct LogLine {
    int level;
    std::string function;
    std::string message;
};

namespace testlog {
void Clear();
std::vector<LogLine> Lines();
// Number of lines with exactly this message (and this level, when given).
int Count(const std::string& message, int level = -1);
// The messages in order, as "level message".
std::vector<std::string> Messages();
// The function column of every line whose message starts with this text, once each.
std::set<std::string> FunctionsOf(const std::string& messageStart);
}  // namespace testlog
