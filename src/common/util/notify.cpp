#include "common/util/notify.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/process.hpp>
#include <boost/process/extend.hpp>

#include "common/util/dl_library/systemd_dl.h"
#include "common/util/logger.h"

namespace bp = boost::process;

namespace {

const char* const STR_APPNAME = "Zorvex Display Service";
const char* const QUOTES = "'";
const char* const kProgram = "notify-send";

struct Account {
    uid_t uid;
    gid_t gid;
    std::string name;
    std::string home;
    std::string shell;
};

bool LookUp(uid_t uid, Account& account) {
    long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 16384);
    struct passwd entry;
    struct passwd* found = nullptr;
    if (getpwuid_r(uid, &entry, buf.data(), buf.size(), &found) != 0 || found == nullptr) return false;
    account = {found->pw_uid, found->pw_gid, found->pw_name, found->pw_dir ? found->pw_dir : "/",
               found->pw_shell && *found->pw_shell ? found->pw_shell : "/bin/sh"};
    return true;
}

// Drops the child to the account's identity before exec, as a login switch would.
struct AsUser : bp::extend::handler {
    const Account& account;
    explicit AsUser(const Account& a) : account(a) {}
    template <class Executor>
    void on_exec_setup(Executor&) const {
        if (initgroups(account.name.c_str(), account.gid) != 0 || setgid(account.gid) != 0 ||
            setuid(account.uid) != 0) {
            _exit(126);
        }
        if (chdir(account.home.c_str()) != 0) {
            int ignored = chdir("/");
            (void)ignored;
        }
    }
};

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

// The login environment of the account plus its session bus.
bp::environment LoginEnvironment(const Account& account, const std::string& busPath) {
    bp::environment env;
    env["HOME"] = account.home;
    env["USER"] = account.name;
    env["LOGNAME"] = account.name;
    env["SHELL"] = account.shell;
    env["PATH"] = "/usr/local/bin:/usr/bin:/bin:/usr/games";
    env["XDG_RUNTIME_DIR"] = "/run/user/" + std::to_string(account.uid);
    env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + busPath;
    if (const char* display = std::getenv("DISPLAY")) env["DISPLAY"] = display;
    return env;
}

void NotifyUser(const Account& account, const std::vector<std::string>& args, const std::string& line) {
    std::string busPath = "/run/user/" + std::to_string(account.uid) + "/bus";
    struct stat st;
    if (stat(busPath.c_str(), &st) != 0) {
        LOG(5, "DBUS (%s) does not exists!", busPath.c_str());
        return;
    }
    LOG(7, "Running (%s)", line.c_str());
    try {
        boost::asio::io_context io;
        // The daemon ignores SIGCHLD; a handler of our own keeps the child's status.
        boost::asio::signal_set sigchld(io, SIGCHLD);
        bp::child child(bp::search_path(kProgram), bp::args(args), LoginEnvironment(account, busPath),
                        bp::std_in < bp::null, bp::std_out > bp::null, bp::std_err > bp::null,
                        AsUser(account));
        child.wait();
        int status = child.native_exit_code();
        if (status != 0) LOG(7, "Notify command exit with value: %d", status);
    } catch (const std::exception& e) {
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
        if (!LookUp(uids[i], account)) {
            LOG(7, "Unable to get user id for user(%d)", static_cast<int>(uids[i]));
            continue;
        }
        NotifyUser(account, args, line);
    }
    std::free(uids);
    if (handle != nullptr) sd.ReleaseDlHandle(handle);
}
