#include "application/settings.h"

#include <sys/stat.h>

#include <cctype>
#include <fstream>
#include <limits>
#include <sstream>

#include <boost/property_tree/xml_parser.hpp>

#include "common/util/logger.h"

namespace ptree = boost::property_tree;

std::string Settings::m_strSettingsFile;
ptree::ptree Settings::m_xmlTree;
_QuorvelConfig Settings::m_QuorvelConfig{};
const char* const Settings::XML_PARENT = "Config";

namespace {

bool FileExists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Reads an unsigned number as stream extraction does: blanks around it allowed, nothing else.
bool ParseUnsigned(const std::string& text, unsigned& value) {
    std::istringstream in(text);
    unsigned number;
    if (!(in >> number)) return false;
    in >> std::ws;
    if (!in.eof()) return false;
    value = number;
    return true;
}

// A number outside [least, most] is as unusable as one that does not parse.
unsigned GetNumber(const char* path, unsigned fallback, unsigned least = 0,
                   unsigned most = std::numeric_limits<unsigned>::max()) {
    auto node = Settings::m_xmlTree.get_optional<std::string>(path);
    unsigned value;
    if (node && ParseUnsigned(*node, value) && value >= least && value <= most) return value;
    return fallback;
}

ptree::xml_writer_settings<std::string> WriterSettings() {
    return ptree::xml_writer_make_settings<std::string>(' ', 4, "utf-8");
}

}  // namespace

bool Settings::Initialize(std::string fileName) {
    m_strSettingsFile = std::move(fileName);
    m_xmlTree.clear();
    return Load();
}

bool Settings::Load() {
    if (!FileExists(m_strSettingsFile)) {
        LOG(4, "Settings file(%s) not exists", m_strSettingsFile.c_str());
        LOG(8, "Creating basic settings file");
        CreateDefaultSettings();
    }
    if (!FileExists(m_strSettingsFile)) {
        LOG(4, "Unable to Load app settings file");
        return false;
    }
    try {
        m_xmlTree.clear();
        ptree::read_xml(m_strSettingsFile, m_xmlTree);
    } catch (const std::exception&) {
        LOG(4, "Failed to load xml");
        return false;
    }
    return true;
}

bool Settings::Save() {
    if (m_xmlTree.empty()) {
        LOG(5, "Empty xml tree");
        return false;
    }
    try {
        ptree::write_xml(m_strSettingsFile, m_xmlTree, std::locale(), WriterSettings());
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

void Settings::CreateDefaultSettings() {
    if (FileExists(m_strSettingsFile)) {
        // Present but perhaps unreadable: never replaced by defaults.
        LOG(8, "Settings already exists");
        return;
    }
    m_xmlTree.clear();
    m_xmlTree.put(std::string(XML_PARENT) + ".<xmlattr>.Version", "1");
    m_QuorvelConfig = {true, 5, ZORVEX_DEFAULT_SERVER_ADDRESS, 20, 300};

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
    Save();
}

bool Settings::WriteStringXml(std::string xml) {
    try {
        std::istringstream in(xml);
        ptree::ptree tree;
        ptree::read_xml(in, tree);
        ptree::write_xml(m_strSettingsFile, tree, std::locale(), WriterSettings());
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

unsigned Settings::GetConfigVersion() {
    try {
        return GetNumber("Config.<xmlattr>.Version", 1);
    } catch (const std::exception&) {
        LOG(4, "Failed to get config version");
        return 1;
    }
}

std::string Settings::GetServerFullAddress() {
    std::string scheme = "wss://";
    try {
        unsigned secure;
        auto node = m_xmlTree.get_optional<std::string>("Config.Server.<xmlattr>.Secure");
        if (node && ParseUnsigned(*node, secure) && secure != 1) scheme = "ws://";
    } catch (const std::exception&) {
        LOG(4, "Failed to get server secure flag");
        return "wss://" + std::string(ZORVEX_DEFAULT_SERVER_ADDRESS);
    }
    try {
        auto address = m_xmlTree.get_optional<std::string>("Config.Server.Address");
        return scheme + (address ? *address : std::string(ZORVEX_DEFAULT_SERVER_ADDRESS));
    } catch (const std::exception&) {
        LOG(4, "Failed to get server address");
        return scheme + ZORVEX_DEFAULT_SERVER_ADDRESS;
    }
}

unsigned Settings::GetServerRetryInterval() {
    try {
        return GetNumber("Config.Server.RetryInterval", 5);
    } catch (const std::exception&) {
        LOG(4, "Failed to get server retry interval");
        return 5;
    }
}

unsigned Settings::GetMonitorPollInterval() {
    try {
        // At least a second, and no more than the poll timer's milliseconds can hold.
        return GetNumber("Config.Monitor.PollInterval", 20, 1, std::numeric_limits<uint32_t>::max() / 1000);
    } catch (const std::exception&) {
        LOG(4, "Failed to get Monitor poll interval");
        return 20;
    }
}

unsigned Settings::GetSchedulerNotifyInterval() {
    try {
        // The default file carries NotificationInterval; NotifyInterval wins when both stand.
        return GetNumber("Config.Scheduler.NotifyInterval",
                         GetNumber("Config.Scheduler.NotificationInterval", 300));
    } catch (const std::exception&) {
        LOG(4, "Failed to get scheduler notify interval");
        return 300;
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
            bool usable = true;
            for (char c : child.second.data()) {
                if (std::isspace(static_cast<unsigned char>(c))) continue;
                if (!std::isxdigit(static_cast<unsigned char>(c))) usable = false;
                digits += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            }
            if (usable && digits.size() == 40)
                list.push_back(digits);
            else
                LOG(4, "Ignoring malformed firmware signer fingerprint (%s)", child.second.data().c_str());
        }
    } catch (const std::exception&) {
        LOG(4, "Failed to get firmware signer fingerprints");
    }
    return list;
}

bool Settings::GetFirmwareRequireSignedRecipe() {
    try {
        return GetNumber("Config.Firmware.RequireSignedRecipe", 0) == 1;
    } catch (const std::exception&) {
        LOG(4, "Failed to get firmware recipe signing rule");
        return false;
    }
}
