#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

// Bytes of each output kept by default; the rest is read and dropped.
constexpr size_t kChildOutputLimit = size_t{8} << 20;

// The one way the daemon starts and reaps a child. Every child starts with an
// empty signal mask and default dispositions, in a process group of its own,
// and is waited for by its own caller only, whatever SIGCHLD's disposition is.
struct ChildSpec {
    std::vector<std::string> argv;    // argv[0] without a slash is looked up on searchPath
    std::string searchPath;           // colon-separated folders
    std::string folder;               // entered before exec; empty: stay
    bool folderOrRoot = false;        // a folder that cannot be entered gives "/" instead of a failure
    const std::string* input = nullptr;  // standard input; null: /dev/null
    bool captureOutput = true;        // false: standard output and error to /dev/null
    bool ownEnvironment = false;      // false: the daemon's environment
    std::vector<std::string> environment;  // NAME=value, when ownEnvironment
    bool switchUser = false;          // run as uid/gid with the groups below
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
    size_t outputLimit = kChildOutputLimit;     // bytes kept of each output
    std::chrono::milliseconds timeLimit{0};     // 0: none; then SIGTERM to the group
    std::chrono::milliseconds killGrace{10000};  // from SIGTERM to SIGKILL
    // Once the program has ended, its outputs are read this long at most: a
    // process it left behind holding them does not hold the caller.
    std::chrono::milliseconds exitGrace{2000};
    // Nothing the program starts outlives the run: its private parent is the
    // subreaper of all it leaves (whatever group or session), and kills every
    // one of them once the program has ended, also when the daemon is gone.
    bool endLeftovers = false;
    // Set from another thread (a stop of the daemon): the run ends as at its time limit.
    const std::atomic<bool>* stop = nullptr;
};

struct ChildResult {
    int status = 0;              // raw wait status
    int startError = 0;          // errno of the step that kept the program from running
    std::string failedStep;      // that step's text, e.g. "chdir failed"
    std::string out;
    std::string err;
    size_t dropped = 0;          // output bytes read past outputLimit
    bool timedOut = false;       // the time limit ended the program's group
    bool stopped = false;        // the stop flag ended it
};

// Throws std::system_error only when no child could be created (pipes, clone);
// a child that fails before exec ends with 126 or 127 and reports its step.
ChildResult runChild(const ChildSpec& spec);
