#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "application/settings.h"
#include "application/settings_internal.h"
#include "common/util/logger.h"

namespace ptree = boost::property_tree;

namespace settings_detail {

const char* ParseUnsigned(const std::string& text, unsigned& value) {
    size_t i = 0, n = text.size();
    auto blank = [&](size_t k) { return std::isspace(static_cast<unsigned char>(text[k])) != 0; };
    while (i < n && blank(i)) ++i;
    if (i == n) return "is empty";
    bool negative = text[i] == '-';
    if (negative || text[i] == '+') ++i;
    size_t digits = i;
    uint64_t number = 0;
    bool large = false;
    for (; i < n && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        number = number * 10 + static_cast<unsigned>(text[i] - '0');
        if (number > std::numeric_limits<unsigned>::max()) {
            large = true;
            number = std::numeric_limits<unsigned>::max();
        }
    }
    bool any = i > digits;
    while (i < n && blank(i)) ++i;
    if (!any || i != n) return "is not a valid number";
    if (negative) return "is negative";
    if (large) return "is too large";
    value = static_cast<unsigned>(number);
    return nullptr;
}

const char* CheckNumber(const std::string& text, const NumberRule& rule, unsigned& value) {
    const char* fault = ParseUnsigned(text, value);
    if (fault == nullptr && (value < rule.least || value > rule.most)) fault = "is out of range";
    return fault;
}

bool ParseFingerprint(const std::string& text, std::string& digits) {
    digits.clear();
    bool usable = true;
    for (char c : text) {
        if (std::isspace(static_cast<unsigned char>(c))) continue;
        if (!std::isxdigit(static_cast<unsigned char>(c))) usable = false;
        digits += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return usable && digits.size() == 40;
}

const char* const kSchemes[] = {"wss://", "ws://"};

std::string StripScheme(const std::string& address) {
    size_t start = 0;
    while (start < address.size() && std::isspace(static_cast<unsigned char>(address[start]))) ++start;
    for (const char* scheme : kSchemes) {
        size_t n = std::strlen(scheme);
        if (address.size() - start < n) continue;
        bool same = true;
        for (size_t k = 0; k < n && same; ++k)
            same = std::tolower(static_cast<unsigned char>(address[start + k])) == scheme[k];
        if (same) return address.substr(start + n);
    }
    return {};
}

bool HasScheme(const std::string& address) {
    size_t colon = address.find("://");
    if (colon == std::string::npos || colon == 0) return false;
    for (size_t k = 0; k < colon; ++k)
        if (!std::isalpha(static_cast<unsigned char>(address[k]))) return false;
    return true;
}

bool AllBlank(const std::string& text) {
    for (char c : text)
        if (!std::isspace(static_cast<unsigned char>(c))) return false;
    return true;
}

void Warn(const char* format, ...) {
    char buffer[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    Settings::m_warnings.emplace_back(buffer);
    LOG_AS("Initialize", 5, "%s", buffer);
}

namespace {

// A value or name from the file as the warning shows it: control characters
// escaped, long texts cut.
std::string Shown(const std::string& text) {
    constexpr size_t kMost = 80;
    std::string out;
    for (size_t i = 0; i < text.size() && i < kMost; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\n') out += "\\n";
        else if (c == '\t') out += "\\t";
        else if (c == '"' || c == '\\') { out += '\\'; out += static_cast<char>(c); }
        else if (c < 0x20 || c == 0x7f) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else out += static_cast<char>(c);
    }
    if (text.size() > kMost) out += "...";
    return out;
}

enum class Kind { kNumber, kAddress, kCAFile, kSigner };

// Every setting the daemon reads. Attributes are named with a leading '@'.
struct Key {
    const char* section;
    const char* name;
    Kind kind;
    const NumberRule* rule;
    std::string (*used)();  // the value the daemon runs with, as a warning names it
};

std::string Number(unsigned value) { return std::to_string(value); }

const Key kKeys[] = {
    {"Config", "@Version", Kind::kNumber, &kVersionRule, [] { return Number(Settings::GetConfigVersion()); }},
    {"Server", "@Secure", Kind::kNumber, &kSecureRule, [] { return std::string("1 (wss://)"); }},
    {"Server", "Address", Kind::kAddress, nullptr, nullptr},
    {"Server", "RetryInterval", Kind::kNumber, &kRetryRule, [] { return Number(Settings::GetServerRetryInterval()); }},
    {"Server", "CAFile", Kind::kCAFile, nullptr, nullptr},
    {"Monitor", "PollInterval", Kind::kNumber, &kPollRule, [] { return Number(Settings::GetMonitorPollInterval()); }},
    {"Scheduler", "NotificationInterval", Kind::kNumber, &kNotificationRule,
     [] { return Number(Settings::GetSchedulerNotifyInterval()); }},
    {"Scheduler", "NotifyInterval", Kind::kNumber, &kNotifyRule,
     [] { return Number(Settings::GetSchedulerNotifyInterval()); }},
    {"Firmware", "TrustedSigner", Kind::kSigner, nullptr, nullptr},
    {"Firmware", "RequireSignedRecipe", Kind::kNumber, &kRecipeRule,
     [] { return std::string("the default (a recipe outside the signature is refused over http:// and ftp://)"); }},
};

const char* const kSections[] = {"Server", "Monitor", "Scheduler", "Firmware"};

bool IsMarkup(const std::string& name) { return name.rfind("<xml", 0) == 0; }

const Key* FindKey(const std::string& section, const std::string& name) {
    for (const Key& key : kKeys)
        if (section == key.section && name == key.name) return &key;
    return nullptr;
}

std::string KnownKeys(const std::string& section) {
    std::string list;
    for (const Key& key : kKeys) {
        if (section != key.section) continue;
        if (!list.empty()) list += ", ";
        list += key.name;
    }
    return list;
}

std::string KnownSections() {
    std::string list;
    for (const char* section : kSections) list += std::string(list.empty() ? "" : ", ") + section;
    return list;
}

// Why a CA file cannot serve (empty: it can); the link would find out only at each connect.
std::string CAFileFault(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? "does not exist" : std::string("cannot be read (") + std::strerror(errno) + ")";
    struct stat st;
    std::string fault;
    if (::fstat(fd, &st) != 0)
        fault = std::string("cannot be read (") + std::strerror(errno) + ")";
    else if (S_ISDIR(st.st_mode))
        fault = "is a folder";
    else if (!S_ISREG(st.st_mode))
        fault = "is not a regular file";
    else if (st.st_size == 0)
        fault = "is empty";
    ::close(fd);
    return fault;
}

void CheckValue(const char* file, const Key& key, const std::string& label, const std::string& value,
                size_t& signers, size_t& usableSigners) {
    switch (key.kind) {
        case Kind::kNumber: {
            unsigned number;
            const char* fault = CheckNumber(value, *key.rule, number);
            if (fault == nullptr) return;
            std::string range;
            if (std::strcmp(fault, "is out of range") == 0)
                range = " (" + std::to_string(key.rule->least) + " to " + std::to_string(key.rule->most) + ")";
            Warn("%s: %s \"%s\" %s%s; using %s", file, label.c_str(), Shown(value).c_str(), fault,
                 range.c_str(), key.used().c_str());
            return;
        }
        case Kind::kAddress: {
            std::string used = Shown(Settings::GetServerFullAddress());  // it holds the file's address
            if (AllBlank(value)) {
                Warn("%s: %s \"%s\" is empty; using the default %s", file, label.c_str(), Shown(value).c_str(),
                     used.c_str());
            } else if (!StripScheme(value).empty()) {
                Warn("%s: %s \"%s\" carries a scheme, which Server/@Secure chooses; using %s", file,
                     label.c_str(), Shown(value).c_str(), used.c_str());
            } else if (HasScheme(value)) {
                Warn("%s: %s \"%s\" carries a scheme; it takes the host, an optional :port and the path only; "
                     "using %s as it stands",
                     file, label.c_str(), Shown(value).c_str(), used.c_str());
            } else if (value.find_first_of(" \t\r\n") != std::string::npos) {
                Warn("%s: %s \"%s\" holds blanks; using %s as it stands", file, label.c_str(),
                     Shown(value).c_str(), used.c_str());
            }
            return;
        }
        case Kind::kCAFile: {
            if (value.empty()) return;  // the system's trust store
            std::string fault = CAFileFault(value);
            if (!fault.empty())
                Warn("%s: %s \"%s\" %s; no wss:// listener can be trusted", file, label.c_str(),
                     Shown(value).c_str(), fault.c_str());
            return;
        }
        case Kind::kSigner: {
            ++signers;
            std::string digits;
            if (ParseFingerprint(value, digits)) {
                ++usableSigners;
                return;
            }
            Warn("%s: %s \"%s\" is not a fingerprint of 40 hexadecimal digits; left out", file, label.c_str(),
                 Shown(value).c_str());
            return;
        }
    }
}

// A section's attributes and elements against the known keys; repeated keys are
// read once (the first), TrustedSigner excepted.
void CheckSection(const char* file, const std::string& section, const ptree::ptree& node, size_t& signers,
                  size_t& usableSigners) {
    std::vector<std::string> seen;
    auto check = [&](const std::string& name, const std::string& value) {
        std::string label = section + "/" + name;
        const Key* key = FindKey(section, name);
        if (key == nullptr) {
            // The value stays out of the log: an unknown element may hold anything.
            Warn("%s: unknown setting %s; ignored (known in %s: %s)", file, Shown(label).c_str(), section.c_str(),
                 KnownKeys(section).c_str());
            return;
        }
        if (key->kind != Kind::kSigner) {
            if (std::find(seen.begin(), seen.end(), name) != seen.end()) {
                Warn("%s: %s \"%s\" is given again; only the first is read", file, label.c_str(),
                     Shown(value).c_str());
                return;
            }
            seen.push_back(name);
        }
        CheckValue(file, *key, label, value, signers, usableSigners);
    };
    for (const auto& child : node) {
        if (child.first == "<xmlattr>") {
            for (const auto& attr : child.second) check("@" + attr.first, attr.second.data());
        } else if (!IsMarkup(child.first)) {
            check(child.first, child.second.data());
        }
    }
}

}  // namespace

void CheckTree(const char* file) {
    const ptree::ptree* config = nullptr;
    for (const auto& top : Settings::m_xmlTree) {
        if (IsMarkup(top.first)) continue;
        if (top.first == Settings::XML_PARENT && config == nullptr)
            config = &top.second;
        else
            Warn("%s: element <%s> where only <%s> belongs; ignored", file, Shown(top.first).c_str(),
                 Settings::XML_PARENT);
    }
    if (config == nullptr) {
        Warn("%s: no <%s> element; using the defaults for every setting", file, Settings::XML_PARENT);
        return;
    }
    size_t signers = 0, usableSigners = 0;
    std::vector<std::string> seen;
    for (const auto& child : *config) {
        if (child.first == "<xmlattr>") {
            ptree::ptree attrs;
            attrs.add_child("<xmlattr>", child.second);
            CheckSection(file, "Config", attrs, signers, usableSigners);
            continue;
        }
        if (IsMarkup(child.first)) continue;
        bool known = false;
        for (const char* section : kSections) known = known || child.first == section;
        if (!known) {
            Warn("%s: unknown section %s; ignored with everything in it (known: %s)", file,
                 Shown(child.first).c_str(), KnownSections().c_str());
            continue;
        }
        if (std::find(seen.begin(), seen.end(), child.first) != seen.end()) {
            Warn("%s: section %s is given again; only the first is read", file, child.first.c_str());
            continue;
        }
        seen.push_back(child.first);
        CheckSection(file, child.first, child.second, signers, usableSigners);
    }
    if (signers > 0 && usableSigners == 0)
        Warn("%s: no usable Firmware/TrustedSigner; every firmware package is refused", file);
}

}  // namespace settings_detail
