#pragma once

#include <initializer_list>
#include <string>
#include <vector>

// Runs a command line without a shell; stdin from /dev/null, stdout and stderr captured.
// Returns the exit code, the signal number for a killed child, -1 when the current folder
// is unknown; throws std::system_error when the program cannot be started.
int runProcess(const std::string& command, const std::string& folder, std::string& out, std::string& err);
int runProcess(const std::string& command, const std::string& folder, std::string& out);
int runProcess(const std::string& command, const std::string& folder);
int runProcess(const std::string& command);

// argv[0] is the program (looked up on PATH); no shell sees any argument.
int runProcess(const std::vector<std::string>& argv, const std::string& folder, std::string& out, std::string& err);
int runProcess(const std::vector<std::string>& argv, const std::string& folder = {});
// runProcess({"crontab", "-l"}, ...) takes the argument form, never the command line.
inline int runProcess(std::initializer_list<std::string> argv, const std::string& folder, std::string& out,
                      std::string& err) {
    return runProcess(std::vector<std::string>(argv), folder, out, err);
}
inline int runProcess(std::initializer_list<std::string> argv, const std::string& folder = {}) {
    return runProcess(std::vector<std::string>(argv), folder);
}

// As above in the current folder, with input as the child's standard input.
int runProcessInput(const std::vector<std::string>& argv, const std::string& input, std::string& out,
                    std::string& err);
