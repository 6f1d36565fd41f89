/*
 * Formats each message and appends it to one process-wide list under a mutex, so threads may log
 * at the same time. The queries work on a copy taken by Lines(), which keeps the lock short. The
 * list outlives a single test, so a test that counts lines has to call Clear() first.
 */
#include "log_capture.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "common/util/logger.h"

namespace {
std::mutex g_mutex;
std::vector<LogLine> g_lines;
}  // namespace

void Logger::Write(int level, const char* file, const char* function, int line, const char* format, ...) {
    // Longer messages are cut to 4095 characters.
    char buffer[4096];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    if (std::getenv("ZORVEX_TEST_LOG") != nullptr) std::fprintf(stderr, "[%d] %s: %s\n", level, function, buffer);
    std::lock_guard<std::mutex> lock(g_mutex);
    // A null function becomes an empty string, since std::string cannot be built from null.
    g_lines.push_back({level, function ? function : "", buffer});
}

namespace testlog {

void Clear() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_lines.clear();
}

std::vector<LogLine> Lines() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_lines;
}

// A negative level matches lines of every level.
int Count(const std::string& message, int level) {
    int n = 0;
    for (const LogLine& l : Lines()) {
        if (l.message == message && (level < 0 || l.level == level)) ++n;
    }
    return n;
}

std::vector<std::string> Messages() {
    std::vector<std::string> out;
    for (const LogLine& l : Lines()) out.push_back(std::to_string(l.level) + " " + l.message);
    return out;
}

std::set<std::string> FunctionsOf(const std::string& messageStart) {
    std::set<std::string> functions;
    for (const LogLine& l : Lines()) {
        if (l.message.compare(0, messageStart.size(), messageStart) == 0) functions.insert(l.function);
    }
    return functions;
}

}  // namespace testlog
