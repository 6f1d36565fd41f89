#include "common/util/user_info.h"

#include <arpa/inet.h>
#include <errno.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/util/dl_library/systemd_dl.h"

namespace {

// Past this an entry is taken for unreadable, not grown for.
constexpr size_t kMaxEntrySize = size_t{1} << 20;

template <typename Lookup>
bool Find(Lookup lookup, Account& account) {
    long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 16384);
    struct passwd entry;
    struct passwd* found = nullptr;
    int rc;
    while ((rc = lookup(&entry, buf.data(), buf.size(), &found)) == ERANGE && buf.size() < kMaxEntrySize) {
        buf.resize(buf.size() * 2);
    }
    if (rc != 0 || found == nullptr) return false;
    account.uid = found->pw_uid;
    account.gid = found->pw_gid;
    account.name = found->pw_name ? found->pw_name : "";
    account.home = found->pw_dir ? found->pw_dir : "";
    account.shell = found->pw_shell ? found->pw_shell : "";
    return true;
}

// Login name of a uid; empty when there is no entry.
std::string LoginName(uid_t uid) {
    Account account;
    return FindAccount(uid, account) ? account.name : std::string();
}

std::string FromActiveSession(SD& sd) {
    char** sessions = nullptr;
    int count = sd.get_sessions(&sessions);
    std::string name;
    for (int i = 0; i < count && sessions != nullptr; ++i) {
        if (name.empty() && sd.session_is_active(sessions[i]) > 0) {
            unsigned int uid = 0;
            if (sd.session_get_uid(sessions[i], &uid) >= 0) name = LoginName(uid);
        }
        std::free(sessions[i]);
    }
    std::free(sessions);
    return name;
}

std::string FromActiveUser(SD& sd) {
    unsigned int* uids = nullptr;
    int count = sd.get_uids(&uids);
    std::string name;
    for (int i = 0; i < count && uids != nullptr && name.empty(); ++i) {
        char* state = nullptr;
        if (sd.uid_get_state(uids[i], &state) < 0 || state == nullptr) continue;
        bool active = std::strcmp(state, "active") == 0;
        std::free(state);
        if (active) name = LoginName(uids[i]);
    }
    std::free(uids);
    return name;
}

}  // namespace

bool FindAccount(uid_t uid, Account& account) {
    return Find([uid](struct passwd* entry, char* buf, size_t size, struct passwd** found) {
        return getpwuid_r(uid, entry, buf, size, found);
    }, account);
}

bool FindAccount(const std::string& name, Account& account) {
    return Find([&name](struct passwd* entry, char* buf, size_t size, struct passwd** found) {
        return getpwnam_r(name.c_str(), entry, buf, size, found);
    }, account);
}

std::string UserInfo::GetUserName() {
    SD sd;
    void* handle = sd.GetDlHandle("libsystemd.so.0");
    std::string name = FromActiveSession(sd);
    if (name.empty()) name = FromActiveUser(sd);
    if (handle != nullptr) sd.ReleaseDlHandle(handle);
    return name;
}

std::string UserInfo::GetHostName() {
    char buf[256] = {};
    if (gethostname(buf, sizeof buf - 1) != 0) return {};
    return buf;
}

std::string UserInfo::GetIPAddress() {
    struct ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return {};
    std::string result;
    for (struct ifaddrs* it = list; it != nullptr && result.empty(); it = it->ifa_next) {
        if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
        char text[INET_ADDRSTRLEN] = {};
        auto* address = reinterpret_cast<struct sockaddr_in*>(it->ifa_addr);
        if (inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) == nullptr) continue;
        if (std::strcmp(text, "127.0.0.1") != 0) result = text;
    }
    freeifaddrs(list);
    return result;
}
