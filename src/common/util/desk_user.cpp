#include "common/util/desk_user.h"

#include <grp.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace {

// What `su` reads for a login: the search paths of login.defs, then the
// variables of the environment files its session sets up.
const char* const kLoginDefs = "/etc/login.defs";
const char* const kEnvironmentFiles[] = {"/etc/environment", "/etc/default/locale"};
const char* const kUserPath = "/usr/local/bin:/usr/bin:/bin:/usr/local/games:/usr/games";
const char* const kRootPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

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

// The environment `su` gives the account in its login mode.
std::map<std::string, std::string> LoginEnvironment(const Account& account) {
    std::map<std::string, std::string> env;
    if (const char* term = std::getenv("TERM")) env["TERM"] = term;
    env["HOME"] = account.home;
    env["SHELL"] = account.shell;
    env["USER"] = account.name;
    env["LOGNAME"] = account.name;
    env["PATH"] = account.uid == 0 ? LoginDefsPath("ENV_SUPATH", kRootPath) : LoginDefsPath("ENV_PATH", kUserPath);
    for (const char* path : kEnvironmentFiles) ReadEnvironmentFile(path, env);
    env["XDG_RUNTIME_DIR"] = "/run/user/" + std::to_string(account.uid);
    if (const char* display = std::getenv("DISPLAY")) env["DISPLAY"] = display;
    return env;
}

}  // namespace

ChildSpec DeskUserChild(const DeskCommand& command) {
    if (command.argv.empty() || command.argv[0].empty()) throw std::invalid_argument("no program for the desk user");
    ChildSpec spec;
    // Set before the login, as a hard limit: nothing the login runs can raise it.
    if (command.fileSizeLimit > 0) spec.argv = {"prlimit", "--fsize=" + std::to_string(command.fileSizeLimit)};
    if (command.login == DeskLogin::Shell) {
        const std::string& name = command.user.name;
        if (name.empty() || name[0] == '-') throw std::invalid_argument("no desk user for su: " + name);
        // The login shell only execs the words that follow "--", the program
        // as $0; none of them is read as shell text.
        spec.argv.insert(spec.argv.end(), {"su", "-l", "-c", "exec \"$0\" \"$@\"", name, "--"});
        spec.searchPath = DaemonSearchPath();
    } else {
        Account account = command.user;
        if (account.home.empty()) account.home = "/";
        if (account.shell.empty()) account.shell = "/bin/sh";
        std::map<std::string, std::string> env = LoginEnvironment(account);
        for (const auto& entry : command.environment) env[entry.first] = entry.second;
        spec.searchPath = env["PATH"];
        spec.ownEnvironment = true;
        for (const auto& entry : env) spec.environment.push_back(entry.first + "=" + entry.second);
        spec.folder = account.home;
        spec.folderOrRoot = true;
        spec.switchUser = true;
        spec.uid = account.uid;
        spec.gid = account.gid;
        spec.groups = Groups(account.name, account.gid);
    }
    spec.argv.insert(spec.argv.end(), command.argv.begin(), command.argv.end());
    spec.input = command.input;
    spec.captureOutput = command.captureOutput;
    spec.outputLimit = command.limits.output;
    spec.timeLimit = command.limits.time;
    return spec;
}
