// Usage: zorvex_probe_user [notify TITLE BODY]
#include <cstdio>
#include <cstring>

#include "common/util/logger.h"
#include "common/util/notify.h"
#include "common/util/user_info.h"

int main(int argc, char** argv) {
    Logger::Initialize();  // "logger.conf" of the current folder decides
    std::printf("user=%s\nhost=%s\naddress=%s\n", UserInfo::GetUserName().c_str(),
                UserInfo::GetHostName().c_str(), UserInfo::GetIPAddress().c_str());
    if (argc == 4 && std::strcmp(argv[1], "notify") == 0) notifySend(argv[2], argv[3]);
    return 0;
}
