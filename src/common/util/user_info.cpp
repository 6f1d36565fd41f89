#include "common/util/user_info.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/util/dl_library/systemd_dl.h"

namespace {

// Login name of a uid through the reentrant lookup; empty when there is no entry.
std::string LoginName(uid_t uid) {
    long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 16384);
    struct passwd entry;
    struct passwd* found = nullptr;
    if (getpwuid_r(uid, &entry, buf.data(), buf.size(), &found) != 0 || found == nullptr) return {};
    return found->pw_name ? found->pw_name : "";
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
