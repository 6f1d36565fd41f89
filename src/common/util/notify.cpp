#include "common/util/notify.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

#include "common/util/desk_user.h"
#include "common/util/dl_library/systemd_dl.h"
#include "common/util/logger.h"
#include "common/util/user_info.h"

namespace {

const char* const STR_APPNAME = "Zorvex Display Service";
const char* const QUOTES = "'";
const char* const kProgram = "notify-send";

std::vector<std::string> Arguments(const std::string& title, const std::string& body) {
    std::vector<std::string> args = {"-a", STR_APPNAME};
    if (!title.empty()) args.push_back(title);
    if (!body.empty()) args.push_back(body);
    return args;
}

std::string CommandLine(const std::vector<std::string>& args) {
    std::string line = kProgram;
    line += " " + args[0];
    for (size_t i = 1; i < args.size(); ++i) line += std::string(" ") + QUOTES + args[i] + QUOTES;
    return line;
}

void NotifyUser(const Account& account, const std::vector<std::string>& args, const std::string& line) {
    std::string busPath = "/run/user/" + std::to_string(account.uid) + "/bus";
    struct stat st;
    if (stat(busPath.c_str(), &st) != 0) {
        LOG(5, "DBUS (%s) does not exists!", busPath.c_str());
        return;
    }
    LOG(7, "Running (%s)", line.c_str());

    DeskCommand command;
    command.user = account;
    // No shell of the user's: accounts whose shell refuses logins get notices too.
    command.login = DeskLogin::Environment;
    command.argv = {kProgram};
    command.argv.insert(command.argv.end(), args.begin(), args.end());
    command.environment["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + busPath;
    command.captureOutput = false;
    try {
        // A program that cannot be started ends its child with 127 (126 when
        // not executable), as a login shell would report it.
        int status = runChild(DeskUserChild(command)).status;
        if (status != 0) LOG(7, "Notify command exit with value: %d", status);
    } catch (const std::system_error& e) {
        LOG(7, "Notify command failed: %s", e.what());
    }
}

}  // namespace

void notifySend(const std::string& title, const std::string& body) {
    std::vector<std::string> args = Arguments(title, body);
    std::string line = CommandLine(args);
    LOG(8, "%s", line.c_str());

    SD sd;
    void* handle = sd.GetDlHandle("libsystemd.so.0");
    unsigned int* uids = nullptr;
    int count = sd.get_uids(&uids);
    for (int i = 0; i < count && uids != nullptr; ++i) {
        char* state = nullptr;
        if (sd.uid_get_state(uids[i], &state) < 0 || state == nullptr) continue;
        bool active = std::strcmp(state, "active") == 0;
        std::free(state);
        if (!active) continue;
        Account account;
        if (!FindAccount(uids[i], account)) {
            LOG(7, "Unable to get user id for user(%d)", static_cast<int>(uids[i]));
            continue;
        }
        NotifyUser(account, args, line);
    }
    std::free(uids);
    if (handle != nullptr) sd.ReleaseDlHandle(handle);
}
