#include "application/settings.h"

#include <sys/stat.h>

#include <string>
#include <vector>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace {

const char* const kFile = "ZorvexDisplayService.xml";
const std::string kDefaultAddress = ZORVEX_DEFAULT_SERVER_ADDRESS;

std::string ConfigXml(const std::string& serverAttr, const std::string& server,
                      const std::string& rest = "") {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Config Version=\"1\">"
           "<Server" + serverAttr + ">" + server + "</Server>" + rest + "</Config>\n";
}

class SettingsTest : public ::testing::Test {
protected:
    bool LoadText(const std::string& xml) {
        dir.write(kFile, xml);
        return Settings::Initialize(kFile);
    }
    TempDir dir;
};

TEST_F(SettingsTest, MissingFileIsWrittenWithDefaultsAndReadBack) {
    ASSERT_TRUE(Settings::Initialize(kFile));

    std::string text = ReadFile(dir.file(kFile));
    EXPECT_EQ(0u, text.find("<?xml version=\"1.0\" encoding=\"utf-8\"?>")) << text;
    EXPECT_NE(std::string::npos, text.find("\n    <Server Secure=\"1\">\n        <Address>")) << text;

    boost::property_tree::ptree tree;
    boost::property_tree::read_xml(dir.file(kFile), tree);
    ASSERT_EQ(1u, tree.size());
    EXPECT_EQ("Config", tree.front().first);
    const auto& config = tree.get_child("Config");
    EXPECT_EQ("1", config.get<std::string>("<xmlattr>.Version"));
    std::vector<std::string> children;
    for (const auto& child : config)
        if (child.first != "<xmlattr>") children.push_back(child.first);
    EXPECT_EQ((std::vector<std::string>{"Server", "Monitor", "Scheduler"}), children);
    const auto& server = config.get_child("Server");
    std::vector<std::string> serverChildren;
    for (const auto& child : server)
        if (child.first != "<xmlattr>") serverChildren.push_back(child.first);
    EXPECT_EQ((std::vector<std::string>{"Address", "RetryInterval"}), serverChildren);
    EXPECT_EQ("1", server.get<std::string>("<xmlattr>.Secure"));
    EXPECT_EQ(kDefaultAddress, server.get<std::string>("Address"));
    EXPECT_EQ("5", server.get<std::string>("RetryInterval"));
    EXPECT_EQ("20", config.get<std::string>("Monitor.PollInterval"));
    EXPECT_EQ("300", config.get<std::string>("Scheduler.NotificationInterval"));

    EXPECT_EQ(1u, Settings::GetConfigVersion());
    EXPECT_EQ("wss://" + kDefaultAddress, Settings::GetServerFullAddress());
    EXPECT_EQ(5u, Settings::GetServerRetryInterval());
    EXPECT_EQ(20u, Settings::GetMonitorPollInterval());
    EXPECT_EQ(300u, Settings::GetSchedulerNotifyInterval());
    EXPECT_EQ("", Settings::GetServerCAFile());

    // The written file is used as it is on the next start.
    std::string before = ReadFile(dir.file(kFile));
    ASSERT_TRUE(Settings::Initialize(kFile));
    EXPECT_EQ(before, ReadFile(dir.file(kFile)));
    EXPECT_EQ(20u, Settings::GetMonitorPollInterval());
}

TEST_F(SettingsTest, DefaultAddressHasPathButNoSchemeOrPort) {
    EXPECT_EQ(std::string::npos, kDefaultAddress.find("://"));
    auto slash = kDefaultAddress.find('/');
    ASSERT_NE(std::string::npos, slash);
    EXPECT_EQ("/ZorvexMorvaneHostListener", kDefaultAddress.substr(slash));
    EXPECT_EQ(std::string::npos, kDefaultAddress.substr(0, slash).find(':'));
}

struct NumberCase {
    const char* element;  // text of PollInterval, or null for none
    unsigned expected;
};

TEST_F(SettingsTest, PollIntervalReadsLikeUnsignedExtractionWithinTheTimersRange) {
    const NumberCase cases[] = {
        {"30", 30},     {" 30 ", 30},   {"\n\t30\n  ", 30}, {"30s", 20}, {"s30", 20},
        {"3 0", 20},    {"", 20},       {"abc", 20},        {"99999999999", 20},         {nullptr, 20},
        // Below a second, or more milliseconds than the poll timer holds: the default.
        {"0", 20},      {"0.5", 20},    {"1", 1},           {"4294967", 4294967},
        {"4294968", 20}, {"536870912", 20}, {"4294967295", 20},
    };
    for (const auto& c : cases) {
        std::string monitor = c.element ? std::string("<Monitor><PollInterval>") + c.element +
                                              "</PollInterval></Monitor>"
                                        : "<Monitor/>";
        LoadText(ConfigXml("", "", monitor));
        EXPECT_EQ(c.expected, Settings::GetMonitorPollInterval())
            << "PollInterval '" << (c.element ? c.element : "(absent)") << "'";
    }
}

TEST_F(SettingsTest, OtherNumberGettersFallBackOnTheirOwnDefaults) {
    LoadText("<Config Version=\"x\"><Server><RetryInterval>5 s</RetryInterval></Server>"
             "<Scheduler><NotifyInterval>-</NotifyInterval></Scheduler></Config>");
    EXPECT_EQ(1u, Settings::GetConfigVersion());
    EXPECT_EQ(5u, Settings::GetServerRetryInterval());
    EXPECT_EQ(300u, Settings::GetSchedulerNotifyInterval());

    LoadText("<Config Version=\" 2 \"><Server><RetryInterval> 7</RetryInterval></Server></Config>");
    EXPECT_EQ(2u, Settings::GetConfigVersion());
    EXPECT_EQ(7u, Settings::GetServerRetryInterval());
}

TEST_F(SettingsTest, SecureAttributeChoosesTheScheme) {
    const struct {
        const char* attr;
        const char* scheme;
    } cases[] = {
        {" Secure=\"1\"", "wss://"}, {" Secure=\"0\"", "ws://"},    {" Secure=\"2\"", "ws://"},
        {"", "wss://"},              {" Secure=\"true\"", "wss://"}, {" Secure=\" 0 \"", "ws://"},
        {" Secure=\"\"", "wss://"},
    };
    for (const auto& c : cases) {
        LoadText(ConfigXml(c.attr, "<Address>host/ZorvexMorvaneHostListener</Address>"));
        EXPECT_EQ(std::string(c.scheme) + "host/ZorvexMorvaneHostListener",
                  Settings::GetServerFullAddress())
            << "attribute '" << c.attr << "'";
    }
}

TEST_F(SettingsTest, AddressIsPassedOnUnchanged) {
    LoadText(ConfigXml(" Secure=\"0\"", "<Address>listener.example:8443/ZorvexMorvaneHostListener</Address>"));
    EXPECT_EQ("ws://listener.example:8443/ZorvexMorvaneHostListener", Settings::GetServerFullAddress());

    LoadText(ConfigXml("", "<Address> 10.1.2.3/ZorvexMorvaneHostListener </Address>"));
    EXPECT_EQ("wss:// 10.1.2.3/ZorvexMorvaneHostListener ", Settings::GetServerFullAddress());

    LoadText(ConfigXml(" Secure=\"0\"", ""));
    EXPECT_EQ("ws://" + kDefaultAddress, Settings::GetServerFullAddress());
}

TEST_F(SettingsTest, NotifyIntervalWinsOverNotificationInterval) {
    const struct {
        const char* scheduler;
        unsigned expected;
    } cases[] = {
        {"<NotificationInterval>120</NotificationInterval>", 120},
        {"<NotifyInterval>60</NotifyInterval>", 60},
        {"<NotificationInterval>120</NotificationInterval><NotifyInterval>60</NotifyInterval>", 60},
        {"<NotifyInterval>x</NotifyInterval><NotificationInterval>120</NotificationInterval>", 120},
        {"<NotificationInterval>2m</NotificationInterval>", 300},
        {"", 300},
    };
    for (const auto& c : cases) {
        LoadText(ConfigXml("", "", std::string("<Scheduler>") + c.scheduler + "</Scheduler>"));
        EXPECT_EQ(c.expected, Settings::GetSchedulerNotifyInterval()) << c.scheduler;
    }
}

TEST_F(SettingsTest, CAFileIsReadWhenPresent) {
    LoadText(ConfigXml("", "<CAFile>/etc/ssl/listener-ca.pem</CAFile>"));
    EXPECT_EQ("/etc/ssl/listener-ca.pem", Settings::GetServerCAFile());
}

TEST_F(SettingsTest, UnreadableSettingsPathIsNeverOverwritten) {
    // A folder in place of the file: present, but cannot be read as a file (also as root).
    ASSERT_EQ(0, mkdir(dir.file(kFile).c_str(), 0700));
    EXPECT_FALSE(Settings::Initialize(kFile));
    struct stat st;
    ASSERT_EQ(0, stat(dir.file(kFile).c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(20u, Settings::GetMonitorPollInterval());
    EXPECT_EQ("wss://" + kDefaultAddress, Settings::GetServerFullAddress());

    Settings::CreateDefaultSettings();
    ASSERT_EQ(0, stat(dir.file(kFile).c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST_F(SettingsTest, MalformedFileIsKeptAndDefaultsApply) {
    const std::string broken = ConfigXml(" Secure=\"0\"", "<Address>h/p</Address>",
                                         "<Monitor><PollInterval>30</PollInterval>");
    EXPECT_FALSE(LoadText(broken));
    EXPECT_EQ(broken, ReadFile(dir.file(kFile)));
    EXPECT_EQ(20u, Settings::GetMonitorPollInterval());
    EXPECT_EQ(5u, Settings::GetServerRetryInterval());
    EXPECT_EQ("wss://" + kDefaultAddress, Settings::GetServerFullAddress());

    LoadText("");
    EXPECT_EQ("", ReadFile(dir.file(kFile)));
    EXPECT_EQ(300u, Settings::GetSchedulerNotifyInterval());
}

TEST_F(SettingsTest, FileThatCannotBeCreatedLeavesDefaults) {
    EXPECT_FALSE(Settings::Initialize("no-such-folder/ZorvexDisplayService.xml"));
    EXPECT_EQ(1u, Settings::GetConfigVersion());
    EXPECT_EQ(20u, Settings::GetMonitorPollInterval());
}

TEST_F(SettingsTest, SaveAndWriteStringXml) {
    Settings::Initialize(kFile);
    Settings::m_xmlTree.clear();
    EXPECT_FALSE(Settings::Save());

    ASSERT_TRUE(Settings::Initialize(kFile));
    EXPECT_TRUE(Settings::WriteStringXml("<Config><Monitor><PollInterval>45</PollInterval></Monitor></Config>"));
    // The file changed, the tree in memory did not.
    EXPECT_EQ(20u, Settings::GetMonitorPollInterval());
    std::string text = ReadFile(dir.file(kFile));
    EXPECT_NE(std::string::npos, text.find("encoding=\"utf-8\"")) << text;
    EXPECT_NE(std::string::npos, text.find("\n        <PollInterval>45</PollInterval>")) << text;
    ASSERT_TRUE(Settings::Initialize(kFile));
    EXPECT_EQ(45u, Settings::GetMonitorPollInterval());

    EXPECT_FALSE(Settings::WriteStringXml("<Config><Monitor>"));
    EXPECT_NE(std::string::npos, ReadFile(dir.file(kFile)).find("45"));
}

}  // namespace
