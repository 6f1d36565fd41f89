#include "common/util/notify.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <system_error>
#include <vector>

#include "common/util/child_start.h"
#include "common/util/dl_library/systemd_dl.h"
#include "common/util/logger.h"
#include "common/util/user_info.h"

namespace {

const char* const STR_APPNAME = "Zorvex Display Service";
const char* const QUOTES = "'";
const char* const kProgram = "notify-send";

// What `su` reads for a login: the search paths of login.defs, then the
// variables of the environment files its session sets up.
const char* const kLoginDefs = "/etc/login.defs";
const char* const kEnvironmentFiles[] = {"/etc/environment", "/etc/default/locale"};
const char* const kUserPath = "/usr/local/bin:/usr/bin:/bin:/usr/local/games:/usr/games";
const char* const kRootPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

struct DeskAccount : Account {
    std::vector<gid_t> groups;
};

std::vector<gid_t> Groups(const std::string& name, gid_t gid) {
    std::vector<gid_t> groups(32);
    int count = static_cast<int>(groups.size());
    while (getgrouplist(name.c_str(), gid, groups.data(), &count) < 0) {
        if (count <= static_cast<int>(groups.size())) count = static_cast<int>(groups.size()) * 2;
        groups.resize(static_cast<size_t>(count));
    }
    groups.resize(static_cast<size_t>(count));
    return groups;
}

bool LookUp(uid_t uid, DeskAccount& account) {
    if (!FindAccount(uid, account)) return false;
    if (account.home.empty()) account.home = "/";
    if (account.shell.empty()) account.shell = "/bin/sh";
    account.groups = Groups(account.name, account.gid);
    return true;
}

std::string Trimmed(const std::string& text) {
    size_t begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos) return {};
    return text.substr(begin, text.find_last_not_of(" \t\r") - begin + 1);
}

bool IsName(const std::string& name) {
    if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0]))) return false;
    for (char c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
    }
    return true;
}

// NAME=value lines; "export " before the name and quotes around the value are dropped.
void ReadEnvironmentFile(const char* path, std::map<std::string, std::string>& env) {
    std::ifstream file(path);
    std::string line;
    while (std::getline(file, line)) {
        line = Trimmed(line);
        if (line.empty() || line[0] == '#') continue;
        if (line.compare(0, 7, "export ") == 0) line = Trimmed(line.substr(7));
        size_t equals = line.find('=');
        if (equals == std::string::npos || !IsName(line.substr(0, equals))) continue;
        std::string value = line.substr(equals + 1);
        if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'') && value.back() == value[0]) {
            value = value.substr(1, value.size() - 2);
        }
        env[line.substr(0, equals)] = value;
    }
}

// The value of a login.defs key such as ENV_PATH ("PATH=..." or a bare path).
std::string LoginDefsPath(const char* key, const char* fallback) {
    std::ifstream file(kLoginDefs);
    std::string line;
    while (std::getline(file, line)) {
        line = Trimmed(line);
        size_t blank = line.find_first_of(" \t");
        if (blank == std::string::npos || line.compare(0, blank, key) != 0) continue;
        std::string value = Trimmed(line.substr(blank));
        if (value.compare(0, 5, "PATH=") == 0) value = value.substr(5);
        if (!value.empty()) return value;
    }
    return fallback;
}

// The environment `su` gives the account in its login mode, plus the session bus.
std::map<std::string, std::string> LoginEnvironment(const DeskAccount& account, const std::string& busPath) {
    std::map<std::string, std::string> env;
    if (const char* term = std::getenv("TERM")) env["TERM"] = term;
    env["HOME"] = account.home;
    env["SHELL"] = account.shell;
    env["USER"] = account.name;
    env["LOGNAME"] = account.name;
    env["PATH"] = account.uid == 0 ? LoginDefsPath("ENV_SUPATH", kRootPath) : LoginDefsPath("ENV_PATH", kUserPath);
    for (const char* path : kEnvironmentFiles) ReadEnvironmentFile(path, env);
    env["XDG_RUNTIME_DIR"] = "/run/user/" + std::to_string(account.uid);
    env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + busPath;
    if (const char* display = std::getenv("DISPLAY")) env["DISPLAY"] = display;
    return env;
}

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

void NotifyUser(const DeskAccount& account, const std::vector<std::string>& args, const std::string& line) {
    std::string busPath = "/run/user/" + std::to_string(account.uid) + "/bus";
    struct stat st;
    if (stat(busPath.c_str(), &st) != 0) {
        LOG(5, "DBUS (%s) does not exists!", busPath.c_str());
        return;
    }
    LOG(7, "Running (%s)", line.c_str());

    ChildSpec spec;
    spec.argv = {kProgram};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    std::map<std::string, std::string> env = LoginEnvironment(account, busPath);
    spec.searchPath = env["PATH"];
    spec.ownEnvironment = true;
    for (const auto& entry : env) spec.environment.push_back(entry.first + "=" + entry.second);
    spec.folder = account.home;
    spec.folderOrRoot = true;
    spec.captureOutput = false;
    spec.switchUser = true;
    spec.uid = account.uid;
    spec.gid = account.gid;
    spec.groups = account.groups;
    try {
        // A program that cannot be started ends its child with 127 (126 when
        // not executable), as a login shell would report it.
        int status = runChild(spec).status;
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
        DeskAccount account;
        if (!LookUp(uids[i], account)) {
            LOG(7, "Unable to get user id for user(%d)", static_cast<int>(uids[i]));
            continue;
        }
        NotifyUser(account, args, line);
    }
    std::free(uids);
    if (handle != nullptr) sd.ReleaseDlHandle(handle);
}
