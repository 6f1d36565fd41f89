// Arbitrary bytes as gpg's status lines of one signature check, with one
// trusted signer configured: an accepted text carries the trusted fingerprint
// in a VALIDSIG line and a GOODSIG line; any refusing line added to it, or no
// signer configured, refuses it.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "application/settings.h"
#include "handlers/fw_update/fwbin_verifier.h"

namespace {

const std::string kTrusted = "0123456789ABCDEF0123456789ABCDEF01234567";
const std::string kOther = "FEDCBA9876543210FEDCBA9876543210FEDCBA98";

void Check(bool ok) {
    if (!ok) std::abort();
}

std::string Upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

void Trust(const std::string& fingerprint) {
    Settings::m_xmlTree.clear();
    if (!fingerprint.empty()) Settings::m_xmlTree.put("Config.Firmware.TrustedSigner", fingerprint);
}

// Some line of the text is a status line of that keyword holding the word.
bool StatusLineWith(const std::string& text, const std::string& keyword, const std::string& word) {
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream in(line);
        std::string tag, name;
        if (!(in >> tag >> name) || tag != "[GNUPG:]" || name != keyword) continue;
        if (Upper(line).find(word) != std::string::npos) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string status(reinterpret_cast<const char*>(data), size);
    Trust(kTrusted);
    if (!TrustedSignatureStatus(status)) return 0;
    Check(StatusLineWith(status, "VALIDSIG", kTrusted));
    Check(StatusLineWith(status, "GOODSIG", ""));
    for (const char* refusing : {"REVKEYSIG", "EXPKEYSIG", "EXPSIG", "BADSIG", "ERRSIG"}) {
        std::string line = std::string("[GNUPG:] ") + refusing + " 0123456789ABCDEF -";
        Check(!TrustedSignatureStatus(status + "\n" + line + "\n"));
        Check(!TrustedSignatureStatus(line + "\n" + status));
    }
    Trust("");
    Check(!TrustedSignatureStatus(status));
    Trust(kOther);
    Check(!TrustedSignatureStatus(status) || StatusLineWith(status, "VALIDSIG", kOther));
    return 0;
}
