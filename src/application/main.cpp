#include <cstdio>
#include <cstring>

#include "application/daemonize.h"
#include "application/display_service.h"

namespace {
const char* const kUsage = "Usage: ZorvexDisplayService [-h | --help | -V | --version]\n";

enum class CommandLine { Start, Answered, Refused };

bool Is(const char* argument, const char* shortForm, const char* longForm) {
    return std::strcmp(argument, shortForm) == 0 || std::strcmp(argument, longForm) == 0;
}

// No argument starts the daemon; the two options answer and end; anything else,
// a typo included, is refused before anything starts.
CommandLine ReadCommandLine(int argc, char** argv) {
    if (argc < 2) return CommandLine::Start;
    if (argc == 2 && Is(argv[1], "-V", "--version")) {
        std::printf("ZorvexDisplayService %s\n", ZORVEX_AGENT_VERSION);
        return CommandLine::Answered;
    }
    if (argc == 2 && Is(argv[1], "-h", "--help")) {
        std::printf(
            "%s"
            "Monitor management daemon; run it as the ZorvexDisplayService systemd service.\n"
            "Without an option it starts in the background and returns when it is ready.\n"
            "Settings: /etc/opt/ZorvexDisplayService/ZorvexDisplayService.xml\n"
            "  -h, --help     print this text and exit\n"
            "  -V, --version  print the version and exit\n"
            "Any other argument is refused.\n",
            kUsage);
        return CommandLine::Answered;
    }
    // One option at most: after a known one, the next argument is the refused one.
    bool known = Is(argv[1], "-V", "--version") || Is(argv[1], "-h", "--help");
    std::fprintf(stderr, "ZorvexDisplayService: refused argument '%s'\n%s", argv[known ? 2 : 1], kUsage);
    return CommandLine::Refused;
}
}  // namespace

int main(int argc, char** argv) {
    switch (ReadCommandLine(argc, argv)) {
        case CommandLine::Answered:
            return 0;
        case CommandLine::Refused:
            return 2;
        case CommandLine::Start:
            break;
    }
    Daemonize::Initialize();
    DisplayService::Start();
    DisplayService::WaitForExecComplete();
    DisplayService::Stop();
    Daemonize::Cleanup();
    return 0;
}
