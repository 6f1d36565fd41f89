#pragma once

// The logger's reading of its level file, for the logger and its fuzzer: not
// for use outside common/util.

#include <string>

namespace logger_detail {

// The level file at path as Logger::Initialize reads it: the threshold digit
// (0: the file log is off), and in warning why the file turns the log off where
// a level was meant (empty when it does not).
unsigned ReadLevel(const char* path, std::string& warning);

}  // namespace logger_detail
