#include "handlers/server_handler/socket_options.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdlib>
#include <vector>

#include <cpprest/base_uri.h>

int ListenerPort(const std::string& uri) {
    try {
        web::uri parsed{uri};
        if (parsed.port() > 0) return parsed.port();
        return parsed.scheme() == "wss" ? 443 : 80;
    } catch (const std::exception&) {
        return -1;
    }
}

namespace {

int PeerPort(int fd) {
    int type = 0;
    socklen_t length = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM) return -1;
    sockaddr_storage peer{};
    length = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return -1;
    if (peer.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&peer)->sin_port);
    if (peer.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&peer)->sin6_port);
    return -1;
}

std::vector<int> OpenDescriptors() {
    std::vector<int> fds;
    DIR* folder = opendir("/proc/self/fd");
    if (folder == nullptr) return fds;
    int own = dirfd(folder);
    while (dirent* entry = readdir(folder)) {
        char* end = nullptr;
        long fd = std::strtol(entry->d_name, &end, 10);
        if (end != entry->d_name && *end == '\0' && fd != own) fds.push_back(static_cast<int>(fd));
    }
    closedir(folder);
    return fds;
}

}  // namespace

int DisableNagleTowards(int port) {
    if (port <= 0) return 0;
    int changed = 0;
    for (int fd : OpenDescriptors()) {
        if (PeerPort(fd) != port) continue;
        int on = 1;
        if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0) ++changed;
    }
    return changed;
}
