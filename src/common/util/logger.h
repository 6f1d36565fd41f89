#pragma once

#include <mutex>
#include <string>

#include <boost/log/trivial.hpp>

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

    static std::mutex m_mutexWrite;
};

boost::log::trivial::severity_level GetSeverityfromPriority(int level);

// Log with the caller's file, function and line.
#define LOG(level, ...) Logger::Write((level), __FILE__, __func__, __LINE__, __VA_ARGS__)
// Log under another function's name: a helper's lines belong to the function that
// administrators know them by.
#define LOG_AS(function, level, ...) Logger::Write((level), __FILE__, (function), __LINE__, __VA_ARGS__)
