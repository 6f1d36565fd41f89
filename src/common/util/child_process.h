#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <vector>

#include "common/util/child_start.h"

// Bounds of one run: a time limit (0: none), after which the program's process
// group is ended and the run gives kTimedOut, and the bytes kept of each output.
struct RunLimits {
    std::chrono::seconds time{0};
    size_t output = kChildOutputLimit;
    bool endLeftovers = false;               // ChildSpec::endLeftovers
    const std::atomic<bool>* stop = nullptr;  // ChildSpec::stop; a stopped run gives kStopped
};

// The result of a run that its time limit ended, as timeout(1) reports it.
constexpr int kTimedOut = 124;
// The result of a run that its stop flag ended, as a shell reports SIGTERM.
constexpr int kStopped = 143;

// Runs a command line without a shell; stdin from /dev/null, stdout and stderr captured.
// Returns the exit code, the signal number for a killed child, -1 when the current folder
// is unknown; throws std::system_error when the program cannot be started.
int runProcess(const std::string& command, const std::string& folder, std::string& out, std::string& err,
               const RunLimits& limits = {});
int runProcess(const std::string& command, const std::string& folder, std::string& out);
int runProcess(const std::string& command, const std::string& folder, const RunLimits& limits = {});
int runProcess(const std::string& command);

// argv[0] is the program (looked up on PATH); no shell sees any argument.
int runProcess(const std::vector<std::string>& argv, const std::string& folder, std::string& out, std::string& err,
               const RunLimits& limits = {});
int runProcess(const std::vector<std::string>& argv, const std::string& folder = {});
// runProcess({"crontab", "-l"}, ...) takes the argument form, never the command line.
inline int runProcess(std::initializer_list<std::string> argv, const std::string& folder, std::string& out,
                      std::string& err, const RunLimits& limits = {}) {
    return runProcess(std::vector<std::string>(argv), folder, out, err, limits);
}
inline int runProcess(std::initializer_list<std::string> argv, const std::string& folder = {}) {
    return runProcess(std::vector<std::string>(argv), folder);
}

// As above in the current folder, with input as the child's standard input.
int runProcessInput(const std::vector<std::string>& argv, const std::string& input, std::string& out,
                    std::string& err, const RunLimits& limits = {});

// The daemon's own PATH, where its programs are looked up.
std::string DaemonSearchPath();

// As above for a child described in full (a desk user's program, desk_user.h):
// its limits are the ChildSpec's own, its folder is entered as given (empty: stay).
int runProcess(const ChildSpec& spec, std::string& out, std::string& err);
