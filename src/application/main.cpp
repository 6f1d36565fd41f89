#include <cstdio>
#include <cstring>

#include "application/daemonize.h"
#include "application/display_service.h"

namespace {
// Only these two words mean anything; every other command line is ignored.
bool AnswerCommandLine(int argc, char** argv) {
    if (argc < 2) return false;
    if (std::strcmp(argv[1], "--version") == 0) {
        std::printf("ZorvexDisplayService %s\n", ZORVEX_AGENT_VERSION);
        return true;
    }
    if (std::strcmp(argv[1], "--help") == 0) {
        std::printf(
            "Usage: ZorvexDisplayService [--help | --version]\n"
            "Monitor management daemon; run it as the ZorvexDisplayService systemd service.\n"
            "Without an option it starts in the background and returns when it is ready.\n"
            "Settings: /etc/opt/ZorvexDisplayService/ZorvexDisplayService.xml\n"
            "  --help     print this text and exit\n"
            "  --version  print the version and exit\n"
            "Any other argument is ignored.\n");
        return true;
    }
    return false;
}
}  // namespace

int main(int argc, char** argv) {
    if (AnswerCommandLine(argc, argv)) return 0;
    Daemonize::Initialize();
    DisplayService::Start();
    DisplayService::WaitForExecComplete();
    DisplayService::Stop();
    Daemonize::Cleanup();
    return 0;
}
