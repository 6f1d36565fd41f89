#pragma once

#include <string>

// The password a package location may carry ("scheme://user:secret@host/..." or
// "\\user:secret@server\share\..."): logs show it masked, and a share location
// with a password is refused, so that the desk user's login never sees it.

// The location as logs show it: its password written as "***", and the query and
// fragment of a URL as "?***" and "#***" (a signed address's signature, a token).
std::string MaskedLocation(const std::string& location);

// A share URL split into what gio may see on its argument list and the password.
struct ShareLogin {
    std::string url;       // without the password (and without "@" when no user is left)
    std::string password;  // percent-decoded, as gio would have read it from the URL
    bool hasPassword = false;
    bool hasUser = false;    // a user name before the password
    bool hasDomain = false;  // "domain;user"
};
ShareLogin SplitShareLogin(const std::string& shareUrl);
