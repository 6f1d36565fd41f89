#pragma once

#include <string>

// Who sits at the machine and which machine it is, read at each call.
class UserInfo {
public:
    static std::string GetUserName();
    static std::string GetHostName();
    static std::string GetIPAddress();
};
