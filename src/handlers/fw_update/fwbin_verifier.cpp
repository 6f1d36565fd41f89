#include "handlers/fw_update/fwbin_verifier.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <regex>
#include <sstream>
#include <vector>

#include <boost/filesystem.hpp>

#include "application/settings.h"
#include "common/util/child_process.h"
#include "common/util/logger.h"
#include "handlers/fw_update_handler/fw_update_handler.h"

const std::string SHA256_FILE = "256files";
const std::string SHA256_SIGFILE = "256files.gpg";
const std::string KEYRING_FILE = "zorvexkeys.gpg";

namespace {

std::string Upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

bool IsTrusted(const std::string& fingerprint) {
    std::vector<std::string> trusted = Settings::GetFirmwareSignerFingerprints();
    return std::find(trusted.begin(), trusted.end(), Upper(fingerprint)) != trusted.end();
}

std::vector<std::string> Split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, separator)) parts.push_back(part);
    if (!text.empty() && text.back() == separator) parts.emplace_back();
    return parts;
}

// A check's program: bounded in time, ended by a stop, and nothing it starts
// (an agent of gpg) outlives it.
RunLimits CheckLimits(unsigned seconds) {
    RunLimits limits{std::chrono::seconds(seconds)};
    limits.endLeftovers = true;
    limits.stop = &FWUPHandler::m_stopping;
    return limits;
}

// gpg with the package's key ring as its only ring and a home of its own, so
// that neither root's rings nor its trust database take part.
class Gpg {
public:
    // Below the temporary folder that TMPDIR names, like the work folders.
    Gpg() {
        boost::system::error_code ec;
        std::string pattern = (boost::filesystem::temp_directory_path(ec) / "zorvex-gpg-XXXXXX").string();
        if (ec) return;
        if (mkdtemp(&pattern[0]) == nullptr) return;
        m_home = pattern;
        if (::chmod(m_home.c_str(), 0700) != 0) {
            ::rmdir(m_home.c_str());
            m_home.clear();
        }
    }
    ~Gpg() {
        boost::system::error_code ec;
        if (!m_home.empty()) boost::filesystem::remove_all(m_home, ec);
    }
    Gpg(const Gpg&) = delete;
    Gpg& operator=(const Gpg&) = delete;

    int Run(const std::string& folder, std::vector<std::string> words, std::string& out, std::string& err) {
        if (m_home.empty()) return -1;
        std::vector<std::string> argv = {"gpg",     "--batch",   "--no-options",       "--homedir", m_home,
                                         "--no-default-keyring", "--keyring", "./" + KEYRING_FILE};
        argv.insert(argv.end(), words.begin(), words.end());
        return runProcess(argv, folder, out, err, CheckLimits(FWUPHandler::m_gpgTimeLimit));
    }

private:
    std::string m_home;
};

// Names of the checksum list in order, as they stand; lines without a digest are passed over.
std::vector<std::string> ListedPaths(const std::string& folder) {
    std::vector<std::string> names;
    std::ifstream list(folder + "/" + SHA256_FILE, std::ios::binary);
    static const std::regex line("[a-fA-F0-9]+\\s+(.*)");
    std::string text;
    while (std::getline(list, text)) {
        std::smatch match;
        if (!std::regex_search(text, match, line)) continue;
        std::string name = match[1].str();
        size_t cr = name.find('\r');
        if (cr != std::string::npos) name.erase(cr);
        names.push_back(name);
    }
    return names;
}

// The same with a leading "./" (any character and "/") taken off.
std::vector<std::string> ListedNames(const std::string& folder) {
    static const std::regex dotSlash("^./");
    std::vector<std::string> names = ListedPaths(folder);
    for (std::string& name : names) name = std::regex_replace(name, dotSlash, "", std::regex_constants::format_first_only);
    return names;
}

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

}  // namespace

std::vector<std::string> SignedListNames(const std::string& folder) {
    // sha256sum's reading of its list: blanks before the digest, "\" before it
    // for an escaped name, 64 digits, a blank, then " " or "*" and the name; a
    // list whose first line has neither reads every name from just after the
    // blank (a "*" then belongs to the name). Escaped names count for nothing.
    enum class Form { Unknown, Marked, Reversed } form = Form::Unknown;
    std::vector<std::string> names;
    std::ifstream list(folder + "/" + SHA256_FILE, std::ios::binary);
    std::string line;
    while (std::getline(list, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        size_t at = line.find_first_not_of(" \t");
        if (at == std::string::npos) continue;
        bool escaped = line[at] == '\\';
        if (escaped) ++at;
        size_t digits = 0;
        while (at + digits < line.size() && IsHex(line[at + digits])) ++digits;
        size_t blank = at + digits;
        if (digits != 64 || blank + 1 >= line.size() || (line[blank] != ' ' && line[blank] != '\t')) continue;
        char marker = line[blank + 1];
        std::string name;
        if (form != Form::Reversed && (marker == ' ' || marker == '*')) {
            form = Form::Marked;
            name = line.substr(blank + 2);
        } else if (form == Form::Marked) {
            continue;
        } else {
            form = Form::Reversed;
            name = line.substr(blank + 1);
        }
        if (!escaped && !name.empty()) names.push_back(name);
    }
    return names;
}

bool VerifyKeyring(const std::string& folder) {
    Gpg gpg;
    std::string out, err;
    if (gpg.Run(folder, {"--with-colons", "--fingerprint", "--list-keys"}, out, err) != 0) {
        LOG(4, "Unable to check key of keyring");
        return false;
    }
    for (const std::string& record : Split(out, '\n')) {
        std::vector<std::string> fields = Split(record, ':');
        if (fields.size() > 9 && fields[0] == "fpr" && IsTrusted(fields[9])) return true;
    }
    LOG(4, "Untrusted keyring file");
    return false;
}

bool VerifySha256Signature(const std::string& folder) {
    Gpg gpg;
    std::string out, err;
    if (gpg.Run(folder, {"--status-fd", "1", "--verify", SHA256_SIGFILE, SHA256_FILE}, out, err) != 0) {
        LOG(4, "Signature verification failed");
        return false;
    }
    return TrustedSignatureStatus(out);
}

bool TrustedSignatureStatus(const std::string& status) {
    // A package's own ring may carry a revocation or an expiry: gpg still
    // reports the signature valid (and exits 0) beside such a line.
    static const std::vector<std::string> refusing = {"REVKEYSIG", "EXPKEYSIG", "EXPSIG", "BADSIG", "ERRSIG"};
    std::vector<std::string> goodKeys;
    std::vector<std::vector<std::string>> valid;
    for (const std::string& record : Split(status, '\n')) {
        std::istringstream in(record);
        std::vector<std::string> words;
        for (std::string word; in >> word;) words.push_back(word);
        if (words.size() < 2 || words[0] != "[GNUPG:]") continue;
        if (std::find(refusing.begin(), refusing.end(), words[1]) != refusing.end()) return false;
        if (words[1] == "GOODSIG" && words.size() >= 3) goodKeys.push_back(Upper(words[2]));
        if (words[1] == "VALIDSIG" && words.size() >= 3) valid.push_back(words);
    }
    // GOODSIG names the signing (sub)key by its long key id, the tail of the
    // signing key's fingerprint in VALIDSIG; either that key or its primary
    // key must be trusted.
    for (const std::vector<std::string>& words : valid) {
        std::string signing = Upper(words[2]);
        if (!IsTrusted(signing) && !IsTrusted(words.back())) continue;
        for (const std::string& id : goodKeys) {
            if (id.size() == 16 && signing.size() == 40 && signing.compare(24, 16, id) == 0) return true;
        }
    }
    return false;
}

bool VerifySha256checksum(const std::string& folder) {
    std::string out, err;
    // --strict: a line that is no checksum line fails the check instead of being passed over.
    if (runProcess(std::vector<std::string>{"sha256sum", "--strict", "-c", SHA256_FILE}, folder, out, err,
                   CheckLimits(FWUPHandler::m_sha256TimeLimit)) == 0)
        return true;
    LOG(4, "Checksum verification failed");
    return false;
}

bool bHavefwBinchecksum(const std::string& folder, const std::string& toolName) {
    std::string path = folder + "/" + SHA256_FILE;
    LOG(7, "sha256fileFullPath file is %s", path.c_str());
    for (const std::string& name : ListedNames(folder)) {
        if (name == toolName) return true;
    }
    return false;
}

bool bHaveRecipeChecksum(const std::string& folder, const std::string& subFolder) {
    // The recipe lies at the package's top: one ".." from the tool's folder for each part of Folder.
    std::string recipe = "recipe.xml";
    for (const boost::filesystem::path& part : boost::filesystem::path(subFolder).lexically_normal()) {
        if (part != "." && !part.empty()) recipe = "../" + recipe;
    }
    for (const std::string& name : ListedPaths(folder)) {
        if (name == recipe || name == "./" + recipe) return true;
    }
    return false;
}

bool VerifyFilesTamper(const std::string& folder) {
    boost::system::error_code ec;
    for (const std::string& name : ListedNames(folder)) {
        if (!boost::filesystem::exists(folder + "/" + name, ec)) return false;
    }
    return true;
}
