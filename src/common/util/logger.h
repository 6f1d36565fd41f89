#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include <boost/log/trivial.hpp>

// A level's rank on the severity scale (trace 0, debug 1 up to fatal 5); trace
// for a level outside 1 to 8, which no threshold passes.
constexpr int SeverityRank(int level) {
    switch (level) {
        case 1: case 2: case 3: return 5;  // fatal
        case 4: return 4;                  // error
        case 5: return 3;                  // warning
        case 6: case 7: return 2;          // info
        case 8: return 1;                  // debug
        default: return 0;                 // trace
    }
}

// The daemon's single log facility: one line per call into the daily log file.
class Logger {
public:
    static bool Initialize();
    static void Write(int level, const char* file, const char* function, int line,
                      const char* format, ...) __attribute__((format(printf, 5, 6)));
    static unsigned GetPriorityLevel();
    // Set by Initialize when "logger.conf" holds no level where one was meant
    // (sent to syslog then); empty otherwise.
    static const std::string& GetLevelWarning();
    static int DeInitialize();
    // Whether a record of this level is written; LOG asks before it formats anything.
    static bool Enabled(int level) { return SeverityRank(level) >= m_minimumRank.load(std::memory_order_relaxed); }

    static std::mutex m_mutexWrite;
    // The lowest rank written: debug until Initialize reads "logger.conf"; above
    // fatal while the log is off.
    inline static std::atomic<int> m_minimumRank{1};
};

boost::log::trivial::severity_level GetSeverityfromPriority(int level);

// Log with the caller's file, function and line. Below the level nothing is
// formatted and the arguments are not evaluated: a call with an effect never
// goes into them.
#define LOG(level, ...) \
    (Logger::Enabled(level) ? Logger::Write((level), __FILE__, __func__, __LINE__, __VA_ARGS__) : (void)0)
// Log under another function's name: a helper's lines belong to the function that
// administrators know them by.
#define LOG_AS(function, level, ...) \
    (Logger::Enabled(level) ? Logger::Write((level), __FILE__, (function), __LINE__, __VA_ARGS__) : (void)0)
