#include "handlers/fw_update/location_secret.h"

#include <cctype>

namespace {

struct Userinfo {
    size_t start = std::string::npos;  // first character of the user name
    size_t colon = std::string::npos;  // the ":" before the password
    size_t at = std::string::npos;     // the "@" after it
};

// Where the authority begins: after "scheme://", or after the "\\" of a UNC path.
size_t AuthorityStart(const std::string& location) {
    if (location.compare(0, 2, "\\\\") == 0) return 2;
    size_t scheme = location.find("://");
    return scheme == std::string::npos ? std::string::npos : scheme + 3;
}

// The user name and password part, when the location has a password. A host
// never holds "@", so the password runs to the last "@" of the location: a
// "/", "\", "?", "#" or "@" inside it still counts as password, so that nothing
// of it is shown. A user name holds no "/" or "\": a ":" after one of them (in
// a path or a query) starts no password, nor does one after the last "@" (a
// port).
Userinfo FindUserinfo(const std::string& location) {
    Userinfo found;
    size_t start = AuthorityStart(location);
    if (start == std::string::npos || start >= location.size()) return found;
    size_t at = location.rfind('@');
    size_t colon = location.find_first_of(":/\\", start);
    if (at == std::string::npos || at < start || colon == std::string::npos || location[colon] != ':' ||
        colon > at)
        return found;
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
    std::string shown = location;
    size_t host = AuthorityStart(location);
    if (info.at != std::string::npos) {
        shown = location.substr(0, info.colon + 1) + "***" + location.substr(info.at);
        host = info.colon + 4 + 1;  // past "***@"
    }
    // A query or fragment may carry a signature or a token. A UNC path has
    // neither: "#" is a file name's character there.
    if (host == std::string::npos || location.compare(0, 2, "\\\\") == 0) return shown;
    size_t query = shown.find_first_of("?#", host);
    if (query == std::string::npos) return shown;
    size_t fragment = shown[query] == '#' ? query : shown.find('#', query);
    std::string masked = shown.substr(0, query);
    if (query != fragment) masked += "?***";
    if (fragment != std::string::npos) masked += "#***";
    return masked;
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
