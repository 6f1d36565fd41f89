#include "application/settings.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

#include <boost/property_tree/xml_parser.hpp>

#include "application/settings_internal.h"
#include "common/util/logger.h"

namespace ptree = boost::property_tree;
using namespace settings_detail;

std::string Settings::m_strSettingsFile;
ptree::ptree Settings::m_xmlTree;
_QuorvelConfig Settings::m_QuorvelConfig{};
const char* const Settings::XML_PARENT = "Config";

namespace {

bool FileExists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// An absent or unusable number gives the rule's default (or the given one).
unsigned GetNumber(const NumberRule& rule, unsigned fallback) {
    auto node = Settings::m_xmlTree.get_optional<std::string>(rule.path);
    unsigned value;
    if (node && CheckNumber(*node, rule, value) == nullptr) return value;
    return fallback;
}

unsigned GetNumber(const NumberRule& rule) { return GetNumber(rule, rule.fallback); }

ptree::xml_writer_settings<std::string> WriterSettings() {
    return ptree::xml_writer_make_settings<std::string>(' ', 4, "utf-8");
}

// Writes the tree to the settings file; false, logged with the reason, when that failed.
bool WriteFile(const ptree::ptree& tree) {
    const std::string& file = Settings::m_strSettingsFile;
    errno = 0;
    try {
        ptree::write_xml(file, tree, std::locale(), WriterSettings());
        return true;
    } catch (const std::exception& e) {
        LOG(3, "Settings file %s not written: %s", file.c_str(), errno != 0 ? std::strerror(errno) : e.what());
    }
    return false;
}

}  // namespace

std::vector<std::string> Settings::m_warnings;

bool Settings::Initialize(std::string fileName) {
    m_strSettingsFile = std::move(fileName);
    m_xmlTree.clear();
    m_warnings.clear();
    bool loaded = Load();
    if (loaded) CheckTree(m_strSettingsFile.c_str());
    return loaded;
}

const std::vector<std::string>& Settings::GetWarnings() { return m_warnings; }

bool Settings::Load() {
    const char* file = m_strSettingsFile.c_str();
    if (!FileExists(m_strSettingsFile)) {
        LOG(4, "Settings file(%s) not exists", file);
        LOG(8, "Creating basic settings file");
        CreateDefaultSettings();
    }
    if (!FileExists(m_strSettingsFile)) {
        LOG(4, "Unable to Load app settings file");
        Warn("%s: missing and cannot be created; using the defaults for every setting", file);
        return false;
    }
    try {
        m_xmlTree.clear();
        ptree::read_xml(m_strSettingsFile, m_xmlTree);
    } catch (const ptree::xml_parser_error& e) {
        LOG(4, "Failed to load xml");
        // The reader names no line when the file itself cannot be read.
        if (e.line() > 0)
            Warn("%s: line %lu: malformed XML (%s); using the defaults for every setting, the file is left as it is",
                 file, e.line(), e.message().c_str());
        else
            Warn("%s: cannot be read (%s); using the defaults for every setting", file, e.message().c_str());
        return false;
    } catch (const std::exception& e) {
        LOG(4, "Failed to load xml");
        Warn("%s: cannot be read (%s); using the defaults for every setting", file, e.what());
        return false;
    }
    return true;
}

bool Settings::Save() {
    if (m_xmlTree.empty()) {
        LOG(5, "Empty xml tree");
        return false;
    }
    return WriteFile(m_xmlTree);
}

void Settings::CreateDefaultSettings() {
    if (FileExists(m_strSettingsFile)) {
        // Present but perhaps unreadable: never replaced by defaults.
        LOG(8, "Settings already exists");
        return;
    }
    m_xmlTree.clear();
    m_xmlTree.put(std::string(XML_PARENT) + ".<xmlattr>.Version", "1");
    m_QuorvelConfig = {true, kRetryRule.fallback, ZORVEX_DEFAULT_SERVER_ADDRESS, kPollRule.fallback,
                       kNotificationRule.fallback};

    ptree::ptree server;
    server.put("<xmlattr>.Secure", m_QuorvelConfig.secure ? 1 : 0);
    server.put("Address", m_QuorvelConfig.serverAddress);
    server.put("RetryInterval", m_QuorvelConfig.retryInterval);
    ptree::ptree monitor;
    monitor.put("PollInterval", m_QuorvelConfig.pollInterval);
    ptree::ptree scheduler;
    scheduler.put("NotificationInterval", m_QuorvelConfig.notifyInterval);

    ptree::ptree& config = m_xmlTree.get_child(XML_PARENT);
    config.add_child("Server", server);
    config.add_child("Monitor", monitor);
    config.add_child("Scheduler", scheduler);
    LOG(8, "Writing default settings file");
    // Unwritten (logged), Load finds the file missing or unreadable and says so.
    static_cast<void>(Save());
}

bool Settings::WriteStringXml(std::string xml) {
    ptree::ptree tree;
    try {
        std::istringstream in(xml);
        ptree::read_xml(in, tree);
    } catch (const std::exception&) {
        return false;
    }
    return WriteFile(tree);
}

unsigned Settings::GetConfigVersion() {
    try {
        return GetNumber(kVersionRule);
    } catch (const std::exception&) {
        LOG(4, "Failed to get config version");
        return kVersionRule.fallback;
    }
}

std::string Settings::GetServerFullAddress() {
    std::string scheme = "wss://";
    try {
        unsigned secure;
        auto node = m_xmlTree.get_optional<std::string>(kSecureRule.path);
        if (node && CheckNumber(*node, kSecureRule, secure) == nullptr && secure != 1) scheme = "ws://";
    } catch (const std::exception&) {
        LOG(4, "Failed to get server secure flag");
        return "wss://" + std::string(ZORVEX_DEFAULT_SERVER_ADDRESS);
    }
    try {
        auto address = m_xmlTree.get_optional<std::string>("Config.Server.Address");
        if (!address || AllBlank(*address)) return scheme + ZORVEX_DEFAULT_SERVER_ADDRESS;
        std::string bare = StripScheme(*address);
        return scheme + (bare.empty() ? *address : bare);
    } catch (const std::exception&) {
        LOG(4, "Failed to get server address");
        return scheme + ZORVEX_DEFAULT_SERVER_ADDRESS;
    }
}

unsigned Settings::GetServerRetryInterval() {
    try {
        return GetNumber(kRetryRule);
    } catch (const std::exception&) {
        LOG(4, "Failed to get server retry interval");
        return kRetryRule.fallback;
    }
}

unsigned Settings::GetMonitorPollInterval() {
    try {
        return GetNumber(kPollRule);
    } catch (const std::exception&) {
        LOG(4, "Failed to get Monitor poll interval");
        return kPollRule.fallback;
    }
}

unsigned Settings::GetSchedulerNotifyInterval() {
    try {
        // The default file carries NotificationInterval; NotifyInterval wins when both stand.
        return GetNumber(kNotifyRule, GetNumber(kNotificationRule));
    } catch (const std::exception&) {
        LOG(4, "Failed to get scheduler notify interval");
        return kNotificationRule.fallback;
    }
}

std::string Settings::GetServerCAFile() {
    try {
        return m_xmlTree.get<std::string>("Config.Server.CAFile", "");
    } catch (const std::exception&) {
        return {};
    }
}

std::vector<std::string> Settings::GetFirmwareSignerFingerprints() {
    std::vector<std::string> list;
    try {
        auto firmware = m_xmlTree.get_child_optional("Config.Firmware");
        if (!firmware) return list;
        for (const auto& child : *firmware) {
            if (child.first != "TrustedSigner") continue;
            std::string digits;
            if (ParseFingerprint(child.second.data(), digits))
                list.push_back(digits);
            else
                LOG(4, "Ignoring malformed firmware signer fingerprint (%s)", child.second.data().c_str());
        }
    } catch (const std::exception&) {
        LOG(4, "Failed to get firmware signer fingerprints");
    }
    return list;
}

Settings::RecipeSignature Settings::GetFirmwareRecipeSignature() {
    try {
        auto node = m_xmlTree.get_optional<std::string>(kRecipeRule.path);
        unsigned value;
        if (node && CheckNumber(*node, kRecipeRule, value) == nullptr)
            return value == 1 ? RecipeSignature::kRequired : RecipeSignature::kNotRequired;
    } catch (const std::exception&) {
        LOG(4, "Failed to get firmware recipe signing rule");
    }
    return RecipeSignature::kRequiredOverPlainTransports;
}
