#include "handlers/fw_update/location_secret.h"

#include <cctype>

namespace {

struct Userinfo {
    size_t start = std::string::npos;  // first character of the user name
    size_t colon = std::string::npos;  // the ":" before the password
    size_t at = std::string::npos;     // the "@" after it
};

// The user name and password part, when the location has a password. The
// authority ends at the first "/" (or "\" of a UNC path): a "?" or "#" inside a
// password still counts as password here, so that nothing of it is shown.
Userinfo FindUserinfo(const std::string& location) {
    Userinfo found;
    size_t start, end;
    if (location.compare(0, 2, "\\\\") == 0) {
        start = 2;
        end = location.find_first_of("\\/", start);
    } else {
        size_t scheme = location.find("://");
        if (scheme == std::string::npos) return found;
        start = scheme + 3;
        end = location.find('/', start);
    }
    if (end == std::string::npos) end = location.size();
    size_t at = location.rfind('@', end - 1);
    if (end == start || at == std::string::npos || at < start) return found;
    size_t colon = location.find(':', start);
    if (colon == std::string::npos || colon > at) return found;
    found.start = start;
    found.colon = colon;
    found.at = at;
    return found;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

std::string PercentDecoded(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        int high, low;
        if (text[i] == '%' && i + 2 < text.size() && (high = HexValue(text[i + 1])) >= 0 &&
            (low = HexValue(text[i + 2])) >= 0) {
            out += static_cast<char>(high * 16 + low);
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace

std::string MaskedLocation(const std::string& location) {
    Userinfo info = FindUserinfo(location);
    if (info.at == std::string::npos) return location;
    return location.substr(0, info.colon + 1) + "***" + location.substr(info.at);
}

ShareLogin SplitShareLogin(const std::string& shareUrl) {
    ShareLogin login;
    Userinfo info = FindUserinfo(shareUrl);
    if (info.at == std::string::npos) {
        login.url = shareUrl;
        return login;
    }
    std::string user = shareUrl.substr(info.start, info.colon - info.start);
    login.hasPassword = true;
    login.password = PercentDecoded(shareUrl.substr(info.colon + 1, info.at - info.colon - 1));
    login.hasDomain = user.find(';') != std::string::npos;
    login.hasUser = user.size() > (login.hasDomain ? user.find(';') + 1 : 0);
    login.url = shareUrl.substr(0, info.start) + (user.empty() ? "" : user + "@") + shareUrl.substr(info.at + 1);
    return login;
}
