#pragma once

#include <sys/types.h>

#include <string>

// An entry of the account database, copied out of the lookup's buffer.
struct Account {
    uid_t uid = 0;
    gid_t gid = 0;
    std::string name;
    std::string home;
    std::string shell;
};

// The reentrant lookups, with a buffer grown until the entry fits; false when
// there is no entry (or it cannot be read).
[[nodiscard]] bool FindAccount(uid_t uid, Account& account);
[[nodiscard]] bool FindAccount(const std::string& name, Account& account);

// Who sits at the machine and which machine it is, read at each call.
class UserInfo {
public:
    static std::string GetUserName();
    static std::string GetHostName();
    static std::string GetIPAddress();
};
