#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/util/child_process.h"
#include "common/util/child_start.h"
#include "common/util/user_info.h"

// The one way the daemon runs a program as a desk user. No word of argv is
// ever read as shell text, whichever login is taken.
enum class DeskLogin {
    // Through `su -l`: the user's login shell reads the user's own profile
    // before it execs the program, so the program is the one that user's login
    // PATH finds, with that user's mounts and stored credentials (share copies).
    // Needs an account whose shell takes logins.
    Shell,
    // The identity dropped in the child itself, with the environment `su -l`
    // gives built here (login.defs PATH, /etc/environment, the locale): no shell
    // of the user runs, so an account whose shell refuses logins still gets its
    // notices.
    Environment,
};

struct DeskCommand {
    Account user;  // Shell reads only the name: su looks the rest up
    DeskLogin login = DeskLogin::Shell;
    std::vector<std::string> argv;             // argv[0] looked up on the login's PATH
    std::map<std::string, std::string> environment;  // over the login's; Environment only
    const std::string* input = nullptr;        // standard input; null: /dev/null
    uint64_t fileSizeLimit = 0;                // bytes a file may grow to, a hard limit (0: none)
    bool captureOutput = true;                 // false: outputs to /dev/null
    RunLimits limits;
};

// The child that runs command: run it with runChild (raw wait status) or with
// runProcess (exit value, output logged). Throws std::invalid_argument for an
// empty argv, or a Shell login without a user name su can take.
ChildSpec DeskUserChild(const DeskCommand& command);
