#pragma once

#include <string>
#include <vector>

// Runs a command line without a shell; stdin from /dev/null, stdout and stderr captured.
// Returns the exit code, the signal number for a killed child, -1 when the current folder
// is unknown; throws std::system_error when the program cannot be started.
int runProcess(const std::string& command, const std::string& folder, std::string& out, std::string& err);
int runProcess(const std::string& command, const std::string& folder, std::string& out);
int runProcess(const std::string& command, const std::string& folder);
int runProcess(const std::string& command);
// The same with the program and its arguments given one by one (never split).
int runProcess(const std::vector<std::string>& argv, const std::string& folder, std::string& out, std::string& err);
