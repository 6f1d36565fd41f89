#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/property_tree/ptree.hpp>

struct _QuorvelConfig {
    bool secure;
    uint32_t retryInterval;
    std::string serverAddress;
    uint32_t pollInterval;
    uint32_t notifyInterval;
};

// The XML settings file in the working folder; read once at start, then only read.
class Settings {
public:
    static bool Initialize(std::string fileName);
    static bool Load();
    static bool Save();
    static void CreateDefaultSettings();
    static bool WriteStringXml(std::string xml);

    static unsigned GetConfigVersion();
    static std::string GetServerFullAddress();
    static unsigned GetServerRetryInterval();
    static unsigned GetMonitorPollInterval();
    static unsigned GetSchedulerNotifyInterval();
    static std::string GetServerCAFile();
    // Every Config/Firmware/TrustedSigner: 40 hexadecimal digits (blanks between
    // groups allowed), upper case; malformed entries are left out. Empty: no
    // firmware package is trusted.
    static std::vector<std::string> GetFirmwareSignerFingerprints();
    // Whether a package whose signed list does not cover its recipe is refused:
    // Config/Firmware/RequireSignedRecipe 1 always, 0 never; absent or unusable,
    // when it came over a transport that does not authenticate the server.
    enum class RecipeSignature { kRequired, kRequiredOverPlainTransports, kNotRequired };
    static RecipeSignature GetFirmwareRecipeSignature();
    // What Initialize found wrong in the file, one line each (file, key, value and
    // what is used instead); each was also logged at level 5.
    static const std::vector<std::string>& GetWarnings();

    static std::string m_strSettingsFile;
    static boost::property_tree::ptree m_xmlTree;
    static _QuorvelConfig m_QuorvelConfig;
    static const char* const XML_PARENT;
    static std::vector<std::string> m_warnings;
};
