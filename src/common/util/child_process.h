#pragma once

#include <string>

// Runs a command line without a shell; stdin from /dev/null, stdout and stderr captured.
// Returns the exit code, the signal number for a killed child, -1 when the current folder
// is unknown; throws std::system_error when the program cannot be started.
int runProcess(const std::string& command, const std::string& folder, std::string& out, std::string& err);
int runProcess(const std::string& command, const std::string& folder, std::string& out);
int runProcess(const std::string& command, const std::string& folder);
int runProcess(const std::string& command);
