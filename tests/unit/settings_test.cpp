/*
 * Writes small XML texts to a temporary folder, loads them through Settings and checks the values
 * from its getters, the warnings it keeps and logs, and what is left on disk. LoadText replaces
 * the settings file and calls Settings::Initialize; the getters then answer from static state
 * until the next load, so each case has to load before it asks. The later tests run tables of
 * cases and compare the whole warning list through ExpectWarnings. That function also counts lines
 * in the captured log, so testlog::Clear has to run before the load it checks.
 */
#include "application/settings.h"

#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <gtest/gtest.h>

#include "../support/log_capture.h"
#include "../support/temp_dir.h"

namespace {

const char* const kFile = "ZorvexDisplayService.xml";
const std::string kDefaultAddress = ZORVEX_DEFAULT_SERVER_ADDRESS;

// Builds a Config with one Server element. serverAttr is pasted straight behind "<Server", so it
// needs its own leading blank: " Secure=\"0\"" gives <Server Secure="0">. rest follows Server as
// further sections. Nothing is escaped or checked, which lets a test pass in an unclosed element
// on purpose.
std::string ConfigXml(const std::string& serverAttr, const std::string& server,
                      const std::string& rest = "") {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Config Version=\"1\">"
           "<Server" + serverAttr + ">" + server + "</Server>" + rest + "</Config>\n";
}

class SettingsTest : public ::testing::Test {
protected:
    // Returns what Initialize returns: false for XML that cannot be parsed, but true for an empty
    // file or for values that had to be replaced by defaults. Initialize gets the bare name while
    // the text is written through dir, so both must lead to the same folder.
    bool LoadText(const std::string& xml) {
        dir.write(kFile, xml);
        return Settings::Initialize(kFile);
    }
    TempDir dir;
};

// With no file present, Initialize writes one and loads it. The text is checked first for
// declaration and indentation, then the parsed tree for names, order and values, and last the
// getters.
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
    // The property tree keeps attributes in a child named <xmlattr>, which is not an element and
    // is skipped.
    for (const auto& child : config)
        if (child.first != "<xmlattr>") children.push_back(child.first);
    EXPECT_EQ((std::vector<std::string>{"Server", "Monitor", "Scheduler"}), children);
    const auto& server = config.get_child("Server");
    std::vector<std::string> serverChildren;
    for (const auto& child : server)
        if (child.first != "<xmlattr>") serverChildren.push_back(child.first);
    // CAFile is not written by default, and its getter then returns an empty string.
    EXPECT_EQ((std::vector<std::string>{"Address", "RetryInterval"}), serverChildren);
    EXPECT_EQ("1", server.get<std::string>("<xmlattr>.Secure"));
    EXPECT_EQ(kDefaultAddress, server.get<std::string>("Address"));
    EXPECT_EQ("5", server.get<std::string>("RetryInterval"));
    EXPECT_EQ("20", config.get<std::string>("Monitor.PollInterval"));
    // The default file uses the name NotificationInterval, although the getter also accepts
    // NotifyInterval and prefers it.
    EXPECT_EQ("300", config.get<std::string>("Scheduler.NotificationInterval"));

    EXPECT_EQ(1u, Settings::GetConfigVersion());
    EXPECT_EQ("wss://" + kDefaultAddress, Settings::GetServerFullAddress());
    EXPECT_EQ(5u, Settings::GetServerRetryInterval());
    EXPECT_EQ(20u, Settings::GetMonitorPollInterval());
    EXPECT_EQ(300u, Settings::GetSchedulerNotifyInterval());
    EXPECT_EQ("", Settings::GetServerCAFile());

    // The written file is used as it is on the next start.
    std::string before = ReadFile(dir.file(kFile));
    // A second start must leave the file unchanged byte for byte, or edits made by hand could be
    // lost.
    ASSERT_TRUE(Settings::Initialize(kFile));
    EXPECT_EQ(before, ReadFile(dir.file(kFile)));
    EXPECT_EQ(20u, Settings::GetMonitorPollInterval());
}

// The scheme is added when the full address is built, so one inside the default would appear
// twice.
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

// Blanks and line breaks around a number are accepted, anything else next to it makes the whole
// value unusable: " 30 " gives 30, while "30s" and "3 0" give the default 20.
TEST_F(SettingsTest, PollIntervalReadsLikeUnsignedExtractionWithinTheTimersRange) {
    // The upper limit comes from seconds times 1000 in 32 bits: 4294967 gives 4294967000, which
    // fits below 4294967296, and 4294968 gives 4294968000, which does not. 536870912 is the
    // sharpest case, since its product is an exact multiple of 2^32 and would wrap to 0.
    const NumberCase cases[] = {
        {"30", 30},     {" 30 ", 30},   {"\n\t30\n  ", 30}, {"30s", 20}, {"s30", 20},
        {"3 0", 20},    {"", 20},       {"abc", 20},        {"99999999999", 20},         {nullptr, 20},
        // Below a second, or more milliseconds than the poll timer holds: the default.
        {"0", 20},      {"0.5", 20},    {"1", 1},           {"4294967", 4294967},
        {"4294968", 20}, {"536870912", 20}, {"4294967295", 20},
    };
    for (const auto& c : cases) {
        // Null means a Monitor without PollInterval, which differs from "", an element that is
        // there but empty. Null must be tested first because std::string cannot be built from it.
        std::string monitor = c.element ? std::string("<Monitor><PollInterval>") + c.element +
                                              "</PollInterval></Monitor>"
                                        : "<Monitor/>";
        LoadText(ConfigXml("", "", monitor));
        EXPECT_EQ(c.expected, Settings::GetMonitorPollInterval())
            << "PollInterval '" << (c.element ? c.element : "(absent)") << "'";
    }
}

// One file spoils three numbers at once, and each falls back to its own default without affecting
// the others.
TEST_F(SettingsTest, OtherNumberGettersFallBackOnTheirOwnDefaults) {
    LoadText("<Config Version=\"x\"><Server><RetryInterval>5 s</RetryInterval></Server>"
             "<Scheduler><NotifyInterval>-</NotifyInterval></Scheduler></Config>");
    EXPECT_EQ(1u, Settings::GetConfigVersion());
    EXPECT_EQ(5u, Settings::GetServerRetryInterval());
    EXPECT_EQ(300u, Settings::GetSchedulerNotifyInterval());

    // The values 2 and 7 differ from the defaults 1 and 5, which proves that they were read
    // despite the blanks.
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

// The order of the two elements in the file doesn't matter. With 120 and 60 both given,
// NotifyInterval's 60 wins; if NotifyInterval is "x", the other name is tried and gives 120; if
// neither can be read, 300 applies.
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

// The getter returns the configured path whether or not such a file exists; a missing one only
// adds a warning.
TEST_F(SettingsTest, CAFileIsReadWhenPresent) {
    LoadText(ConfigXml("", "<CAFile>/etc/ssl/listener-ca.pem</CAFile>"));
    EXPECT_EQ("/etc/ssl/listener-ca.pem", Settings::GetServerCAFile());
}

TEST_F(SettingsTest, UnreadableSettingsPathIsNeverOverwritten) {
    // A folder in place of the file: present, but cannot be read as a file (also as root).
    ASSERT_EQ(0, mkdir(dir.file(kFile).c_str(), 0700));
    // A path that exists but cannot be read must not be treated like a missing file, because that
    // would lead to writing the defaults over it.
    EXPECT_FALSE(Settings::Initialize(kFile));
    struct stat st;
    ASSERT_EQ(0, stat(dir.file(kFile).c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(20u, Settings::GetMonitorPollInterval());
    EXPECT_EQ("wss://" + kDefaultAddress, Settings::GetServerFullAddress());

    // The direct call has to leave the folder alone too, not just the route through Initialize.
    Settings::CreateDefaultSettings();
    ASSERT_EQ(0, stat(dir.file(kFile).c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST_F(SettingsTest, MalformedFileIsKeptAndDefaultsApply) {
    // Monitor is never closed. Secure="0" and the address stand before the error and could have
    // been picked up by a partial read, so the checks below show that nothing from a broken file
    // is used.
    const std::string broken = ConfigXml(" Secure=\"0\"", "<Address>h/p</Address>",
                                         "<Monitor><PollInterval>30</PollInterval>");
    EXPECT_FALSE(LoadText(broken));
    EXPECT_EQ(broken, ReadFile(dir.file(kFile)));
    EXPECT_EQ(20u, Settings::GetMonitorPollInterval());
    EXPECT_EQ(5u, Settings::GetServerRetryInterval());
    EXPECT_EQ("wss://" + kDefaultAddress, Settings::GetServerFullAddress());

    // An empty file counts as present: it stays empty and is not filled with the defaults.
    LoadText("");
    EXPECT_EQ("", ReadFile(dir.file(kFile)));
    EXPECT_EQ(300u, Settings::GetSchedulerNotifyInterval());
}

// Here the parent folder is missing, so the defaults cannot be written. Initialize reports false
// and logs the reason once at level 3, yet the getters must still answer with defaults.
TEST_F(SettingsTest, FileThatCannotBeCreatedLeavesDefaults) {
    EXPECT_FALSE(Settings::Initialize("no-such-folder/ZorvexDisplayService.xml"));
    EXPECT_EQ(1, testlog::Count(
                     "Settings file no-such-folder/ZorvexDisplayService.xml not written: No such file or directory", 3));
    EXPECT_EQ(1u, Settings::GetConfigVersion());
    EXPECT_EQ(20u, Settings::GetMonitorPollInterval());
}

TEST_F(SettingsTest, SaveAndWriteStringXml) {
    Settings::Initialize(kFile);
    // Save refuses an empty tree, which would otherwise replace the settings file with nothing
    // useful.
    Settings::m_xmlTree.clear();
    EXPECT_FALSE(Settings::Save());

    ASSERT_TRUE(Settings::Initialize(kFile));
    // WriteStringXml parses the text and writes it out formatted, but doesn't touch the loaded
    // tree. The new 45 is therefore visible only after the next Initialize.
    EXPECT_TRUE(Settings::WriteStringXml("<Config><Monitor><PollInterval>45</PollInterval></Monitor></Config>"));
    // The file changed, the tree in memory did not.
    EXPECT_EQ(20u, Settings::GetMonitorPollInterval());
    std::string text = ReadFile(dir.file(kFile));
    EXPECT_NE(std::string::npos, text.find("encoding=\"utf-8\"")) << text;
    EXPECT_NE(std::string::npos, text.find("\n        <PollInterval>45</PollInterval>")) << text;
    ASSERT_TRUE(Settings::Initialize(kFile));
    EXPECT_EQ(45u, Settings::GetMonitorPollInterval());

    // Text that cannot be parsed must be refused before the file is opened for writing, so the
    // earlier 45 is still there.
    EXPECT_FALSE(Settings::WriteStringXml("<Config><Monitor>"));
    EXPECT_NE(std::string::npos, ReadFile(dir.file(kFile)).find("45"));
}

// What the daemon runs with and what it says about it.
struct WarningCase {
    std::string config;   // the inside of <Config Version="1">
    // A function rather than a value, because it has to be asked after the case's own file is
    // loaded.
    std::function<std::string()> used;
    std::string expectedUsed;
    std::vector<std::string> warnings;  // each after "ZorvexDisplayService.xml: "
    // Kept last and given a default so that cases can leave it out; only those about Config's own
    // attributes set it.
    std::string configAttributes = " Version=\"1\"";
};

// These small functions turn getters of different types into one signature returning text, so a
// single table and a single comparison serve them all.
std::string Retry() { return std::to_string(Settings::GetServerRetryInterval()); }
std::string Poll() { return std::to_string(Settings::GetMonitorPollInterval()); }
std::string Lead() { return std::to_string(Settings::GetSchedulerNotifyInterval()); }
std::string Version() { return std::to_string(Settings::GetConfigVersion()); }
std::string Address() { return Settings::GetServerFullAddress(); }
// Each entry ends in a semicolon, so an empty list gives "" and one signer gives its digits plus
// ";".
std::string Signers() {
    std::string list;
    for (const auto& s : Settings::GetFirmwareSignerFingerprints()) list += s + ";";
    return list;
}
// The setting has three states, not two: the last one applies when the file gives no usable answer
// and leaves the decision to the transport.
std::string RecipeRule() {
    switch (Settings::GetFirmwareRecipeSignature()) {
        case Settings::RecipeSignature::kRequired: return "required";
        case Settings::RecipeSignature::kNotRequired: return "not required";
        case Settings::RecipeSignature::kRequiredOverPlainTransports: break;
    }
    return "required over plain transports";
}

std::string Server(const std::string& inner) { return "<Server>" + inner + "</Server>"; }
// The value is pasted in raw, so blanks, line breaks and control characters reach the parser as
// the case spells them.
std::string RetryXml(const std::string& v) { return Server("<RetryInterval>" + v + "</RetryInterval>"); }
std::string PollXml(const std::string& v) { return "<Monitor><PollInterval>" + v + "</PollInterval></Monitor>"; }

// Exactly 40 digits (16 + 16 + 8). A case appends one more to get 41, which is refused.
const std::string kFpr = "0123456789ABCDEF0123456789ABCDEF01234567";

// Compares number, order and text of the warnings after putting the file name in front of each
// expected one. The xml and what arguments only label a failure. With an empty expected list the
// log is not looked at.
void ExpectWarnings(const std::string& xml, const std::vector<std::string>& expected, const std::string& what) {
    std::vector<std::string> want;
    for (const auto& w : expected) want.push_back(std::string(kFile) + ": " + w);
    EXPECT_EQ(want, Settings::GetWarnings()) << what << "\n" << xml;
    // Each warning is also in the log, at level 5, once.
    for (const auto& w : want) EXPECT_EQ(1, testlog::Count(w, 5)) << w;
}

// Each case gives one faulty setting, the value that must be in force afterwards and the full
// warning. The value named after "using" has to match the one really used: NotifyInterval "x"
// beside NotificationInterval 120 reports 120, not the default 300.
TEST_F(SettingsTest, EachUnusableValueIsNamedOnceWithWhatIsUsedInstead) {
    // Ending shared by the warnings about unknown names inside Server; it has to change when
    // Server gains a setting.
    const std::string known = " (known in Server: @Secure, Address, RetryInterval, CAFile)";
    const WarningCase cases[] = {
        // Negatives are refused, not wrapped round.
        {RetryXml("-1"), Retry, "5", {"Server/RetryInterval \"-1\" is negative; using 5"}},
        {PollXml("-4294967290"), Poll, "20", {"Monitor/PollInterval \"-4294967290\" is negative; using 20"}},
        {RetryXml(""), Retry, "5", {"Server/RetryInterval \"\" is empty; using 5"}},
        {RetryXml("abc"), Retry, "5", {"Server/RetryInterval \"abc\" is not a valid number; using 5"}},
        {PollXml("5s"), Poll, "20", {"Monitor/PollInterval \"5s\" is not a valid number; using 20"}},
        {PollXml("0x10"), Poll, "20", {"Monitor/PollInterval \"0x10\" is not a valid number; using 20"}},
        {RetryXml("2.5"), Retry, "5", {"Server/RetryInterval \"2.5\" is not a valid number; using 5"}},
        {RetryXml("\n 5 s\t"), Retry, "5", {"Server/RetryInterval \"\\n 5 s\\t\" is not a valid number; using 5"}},
        {"<Scheduler><NotificationInterval>99999999999</NotificationInterval></Scheduler>", Lead, "300",
         {"Scheduler/NotificationInterval \"99999999999\" is too large; using 300"}},
        {PollXml("0"), Poll, "20", {"Monitor/PollInterval \"0\" is out of range (1 to 4294967); using 20"}},
        {RetryXml("86401"), Retry, "5", {"Server/RetryInterval \"86401\" is out of range (1 to 86400); using 5"}},
        {RetryXml("0"), Retry, "5", {"Server/RetryInterval \"0\" is out of range (1 to 86400); using 5"}},
        {"<Scheduler><NotifyInterval>x</NotifyInterval><NotificationInterval>120</NotificationInterval></Scheduler>",
         Lead, "120", {"Scheduler/NotifyInterval \"x\" is not a valid number; using 120"}},
        // Only a 0 given as such lets a recipe outside the signature in over every transport.
        {"<Firmware><RequireSignedRecipe>yes</RequireSignedRecipe></Firmware>", RecipeRule,
         "required over plain transports",
         {"Firmware/RequireSignedRecipe \"yes\" is not a valid number; using the default (a recipe outside the "
          "signature is refused over http:// and ftp://)"}},
        {"<Firmware><RequireSignedRecipe>2</RequireSignedRecipe></Firmware>", RecipeRule,
         "required over plain transports",
         {"Firmware/RequireSignedRecipe \"2\" is out of range (0 to 1); using the default (a recipe outside the "
          "signature is refused over http:// and ftp://)"}},
        {"<Firmware><RequireSignedRecipe></RequireSignedRecipe></Firmware>", RecipeRule,
         "required over plain transports",
         {"Firmware/RequireSignedRecipe \"\" is empty; using the default (a recipe outside the signature is "
          "refused over http:// and ftp://)"}},
        // A minus sign never turns the link plain.
        {"<Server Secure=\"-1\"><Address>h/p</Address></Server>", Address, "wss://h/p",
         {"Server/@Secure \"-1\" is negative; using 1 (wss://)"}},
        {"<Server Secure=\"true\"><Address>h/p</Address></Server>", Address, "wss://h/p",
         {"Server/@Secure \"true\" is not a valid number; using 1 (wss://)"}},
        // A scheme in the address is dropped: Secure alone chooses, and never plain by the address.
        {"<Server Secure=\"0\"><Address>ws://h:8443/p</Address></Server>", Address, "ws://h:8443/p",
         {"Server/Address \"ws://h:8443/p\" carries a scheme, which Server/@Secure chooses; using ws://h:8443/p"}},
        {Server("<Address>WSS://h/p</Address>"), Address, "wss://h/p",
         {"Server/Address \"WSS://h/p\" carries a scheme, which Server/@Secure chooses; using wss://h/p"}},
        {Server("<Address>ws://h/p</Address>"), Address, "wss://h/p",
         {"Server/Address \"ws://h/p\" carries a scheme, which Server/@Secure chooses; using wss://h/p"}},
        {Server("<Address>https://h/p</Address>"), Address, "wss://https://h/p",
         {"Server/Address \"https://h/p\" carries a scheme; it takes the host, an optional :port and the path "
          "only; using wss://https://h/p as it stands"}},
        {Server("<Address> </Address>"), Address, "wss://" + kDefaultAddress,
         {"Server/Address \" \" is empty; using the default wss://" + kDefaultAddress}},
        {Server("<Address> 10.1.2.3/p </Address>"), Address, "wss:// 10.1.2.3/p ",
         {"Server/Address \" 10.1.2.3/p \" holds blanks; using wss:// 10.1.2.3/p  as it stands"}},
        {Server("<Address>h/p\nx</Address>"), Address, "wss://h/p\nx",
         {"Server/Address \"h/p\\nx\" holds blanks; using wss://h/p\\nx as it stands"}},
        {"<Firmware><TrustedSigner>ABC</TrustedSigner></Firmware>", Signers, "",
         {"Firmware/TrustedSigner \"ABC\" is not a fingerprint of 40 hexadecimal digits; left out",
          "no usable Firmware/TrustedSigner; every firmware package is refused"}},
        {"<Firmware><TrustedSigner>" + kFpr + "0</TrustedSigner><TrustedSigner>" + kFpr +
             "</TrustedSigner></Firmware>",
         Signers, kFpr + ";",
         {"Firmware/TrustedSigner \"" + kFpr + "0\" is not a fingerprint of 40 hexadecimal digits; left out"}},
        // Unknown and repeated names; an unknown element's value stays out of the log.
        {Server("<RetryIntervall>7</RetryIntervall>"), Retry, "5",
         {"unknown setting Server/RetryIntervall; ignored" + known}},
        {"<Server Secur=\"0\"><Address>h/p</Address></Server>", Address, "wss://h/p",
         {"unknown setting Server/@Secur; ignored" + known}},
        {"<Sever><RetryInterval>7</RetryInterval></Sever>", Retry, "5",
         {"unknown section Sever; ignored with everything in it (known: Server, Monitor, Scheduler, Firmware)"}},
        {RetryXml("7") + RetryXml("9"), Retry, "7", {"section Server is given again; only the first is read"}},
        {Server("<RetryInterval>7</RetryInterval><RetryInterval>9</RetryInterval>"), Retry, "7",
         {"Server/RetryInterval \"9\" is given again; only the first is read"}},
        {"<Monitor><PollInterval>30</PollInterval><Password>secret</Password></Monitor>", Poll, "30",
         {"unknown setting Monitor/Password; ignored (known in Monitor: PollInterval)"}},
        // Names from the file are shown as values are: no control character reaches syslog.
        {Server("<Retry\x01Interval>7</Retry\x01Interval>"), Retry, "5",
         {"unknown setting Server/Retry\\x01Interval; ignored" + known}},
        {"<Mon\x1bitor><PollInterval>7</PollInterval></Mon\x1bitor>", Poll, "20",
         {"unknown section Mon\\x1bitor; ignored with everything in it (known: Server, Monitor, Scheduler, "
          "Firmware)"}},
        {"", Version, "1", {"Config/@Version \"-2\" is negative; using 1"}, " Version=\"-2\""},
        {"", Version, "1", {"unknown setting Config/@Versoin; ignored (known in Config: @Version)"},
         " Versoin=\"3\""},
    };
    for (const auto& c : cases) {
        testlog::Clear();
        // Put together here because ConfigXml fixes Config's attributes and adds a Server element
        // of its own, which would count as a repeated section.
        const std::string xml = "<Config" + c.configAttributes + ">" + c.config + "</Config>";
        // Bad values don't make the load fail; false is for files that cannot be read or parsed.
        EXPECT_TRUE(LoadText(xml)) << xml;
        EXPECT_EQ(c.expectedUsed, c.used()) << xml;
        ExpectWarnings(xml, c.warnings, "bad value");
        // The value of an unknown element may be confidential, so a warning gives its name but not
        // its content.
        for (const auto& w : Settings::GetWarnings()) EXPECT_EQ(std::string::npos, w.find("secret")) << w;
    }
}

// A CA file that cannot serve fails every wss:// connect: said once, at start.
TEST_F(SettingsTest, CAFileThatCannotServeIsNamedAtStart) {
    dir.write("empty.pem", "");
    // The header line alone is enough to pass, since the check at start looks at the kind, size
    // and readability of the file and not at the certificate inside.
    dir.write("ca.pem", "-----BEGIN CERTIFICATE-----\n");
    ASSERT_EQ(0, mkdir(dir.file("certs").c_str(), 0700));
    // An empty value means that no CA file is configured and is no fault. "ca.pem/x" fails with a
    // different system error than a missing file, because ca.pem is not a folder, so the system's
    // own text is shown. " ca.pem" keeps its blank and thus names a file that isn't there.
    const struct {
        std::string value;
        std::string fault;  // empty: no warning
    } cases[] = {
        {"", ""},
        {"ca.pem", ""},
        {dir.file("ca.pem"), ""},
        {"gone.pem", "does not exist"},
        {dir.file("gone/ca.pem"), "does not exist"},
        {"empty.pem", "is empty"},
        {"certs", "is a folder"},
        {"ca.pem/x", "cannot be read (Not a directory)"},
        {"/dev/null", "is not a regular file"},
        {" ca.pem", "does not exist"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        testlog::Clear();
        ASSERT_TRUE(LoadText(ConfigXml("", "<CAFile>" + c.value + "</CAFile>")));
        // The path is kept even when it is unusable; the warning doesn't clear or replace it.
        EXPECT_EQ(c.value, Settings::GetServerCAFile());
        std::vector<std::string> warnings;
        if (!c.fault.empty())
            warnings.push_back("Server/CAFile \"" + c.value + "\" " + c.fault + "; no wss:// listener can be trusted");
        ExpectWarnings(c.value, warnings, "CA file");
    }
}

// Leaving the setting out is normal and gives no warning, in contrast to an empty or unreadable
// value. Firmware without any TrustedSigner is silent here too.
TEST_F(SettingsTest, RecipeSignatureIsLeftToTheTransportUnlessGiven) {
    const struct {
        std::string firmware;
        std::string rule;
    } cases[] = {
        {"", "required over plain transports"},
        {"<Firmware/>", "required over plain transports"},
        {"<Firmware><RequireSignedRecipe>0</RequireSignedRecipe></Firmware>", "not required"},
        {"<Firmware><RequireSignedRecipe> 1 </RequireSignedRecipe></Firmware>", "required"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(LoadText("<Config Version=\"1\">" + c.firmware + "</Config>"));
        EXPECT_EQ(c.rule, RecipeRule()) << c.firmware;
        EXPECT_TRUE(Settings::GetWarnings().empty()) << c.firmware;
    }
}

TEST_F(SettingsTest, UsableFilesGiveNoWarning) {
    // The empty entry must come first, while the folder has no settings file yet; any later
    // position would load the text of the case before it. The second entry collects unusual but
    // valid spellings: blanks around numbers, a plus sign, an empty CAFile, XML comments and a
    // fingerprint in groups of four. The third shows that Secure="2" is accepted without a
    // warning.
    const std::string files[] = {
        "",  // none: the default file is written
        ConfigXml(" Secure=\"0\"",
                  "<!-- the test listener --><Address>listener.example:8443/ZorvexMorvaneHostListener</Address>"
                  "<RetryInterval> 7 </RetryInterval><CAFile></CAFile>",
                  "<Monitor><PollInterval>\n  30\n</PollInterval></Monitor>"
                  "<Scheduler><NotificationInterval>0</NotificationInterval><NotifyInterval>+60</NotifyInterval>"
                  "</Scheduler><Firmware><TrustedSigner>0123 4567 89ab cdef 0123  4567 89AB CDEF 0123 4567"
                  "</TrustedSigner><TrustedSigner>" + kFpr + "</TrustedSigner>"
                  "<RequireSignedRecipe>1</RequireSignedRecipe></Firmware>"),
        "<?xml version=\"1.0\"?>\n<!-- edited -->\n<Config Version=\"2\"><Server Secure=\"2\"/></Config>\n",
    };
    for (const auto& xml : files) {
        testlog::Clear();
        if (xml.empty())
            ASSERT_TRUE(Settings::Initialize(kFile));
        else
            ASSERT_TRUE(LoadText(xml));
        // front() stands in the failure message, which is evaluated only when the check fails, so
        // it is not called on an empty list.
        EXPECT_TRUE(Settings::GetWarnings().empty()) << xml << "\n" << Settings::GetWarnings().front();
        // Looks at the whole log, so a level 5 line that GetWarnings doesn't contain would be
        // found as well.
        for (const auto& line : testlog::Lines()) EXPECT_NE(5, line.level) << line.message;
    }
    // The comma operator loads the second file again before Address is called, since the loop
    // ended on the third. The two checks below rely on this load as well.
    EXPECT_EQ("ws://listener.example:8443/ZorvexMorvaneHostListener", (LoadText(files[1]), Address()));
    EXPECT_EQ("60", Lead());
    // Both entries spell the same 40 digits, one in groups with some lower case, and the list
    // keeps both: duplicates are not merged.
    EXPECT_EQ(2u, Settings::GetFirmwareSignerFingerprints().size());
}

// A file that parses but lacks Config loads with true and a warning, whereas broken XML gives
// false. Settings under another root are ignored, so the 7 inside <Settings> doesn't replace the
// default 5.
TEST_F(SettingsTest, FileWithoutConfigOrUnparsableNamesFileAndLine) {
    testlog::Clear();
    EXPECT_TRUE(LoadText(""));
    ExpectWarnings("", {"no <Config> element; using the defaults for every setting"}, "empty file");

    testlog::Clear();
    EXPECT_TRUE(LoadText("<Settings><Server><RetryInterval>7</RetryInterval></Server></Settings>"));
    EXPECT_EQ("5", Retry());
    ExpectWarnings("<Settings>",
                   {"element <Settings> where only <Config> belongs; ignored",
                    "no <Config> element; using the defaults for every setting"},
                   "other root");

    testlog::Clear();
    // The hex escape ends before "r", which is no hex digit; a following letter from a to f would
    // become part of it.
    EXPECT_TRUE(LoadText("<Config/><Ext\x7fra/>"));
    ExpectWarnings("<Ext\\x7fra/>", {"element <Ext\\x7fra> where only <Config> belongs; ignored"}, "second root");

    testlog::Clear();
    // The unquoted Secure=0 is on the fourth line, counting the XML declaration as the first, and
    // the warning has to name that line.
    const std::string broken = "<?xml version=\"1.0\"?>\n<Config Version=\"1\">\n  <Server>\n"
                               "    <Address Secure=0>h/p</Address>\n  </Server>\n</Config>\n";
    EXPECT_FALSE(LoadText(broken));
    EXPECT_EQ("wss://" + kDefaultAddress, Address());
    ASSERT_EQ(1u, Settings::GetWarnings().size());
    const std::string& w = Settings::GetWarnings().front();
    // Only the start and end of the warning are fixed. The reason between them comes from the XML
    // parser, so its wording is left open.
    const std::string head = std::string(kFile) + ": line 4: malformed XML (";
    const std::string tail = "); using the defaults for every setting, the file is left as it is";
    EXPECT_EQ(0u, w.find(head)) << w;
    ASSERT_GT(w.size(), head.size() + tail.size()) << w;  // a reason stands between them
    EXPECT_EQ(w.size() - tail.size(), w.rfind(tail)) << w;
    EXPECT_EQ(1, testlog::Count(w, 5));
    // Besides the detailed warning at level 5, a failed parse logs this short line at level 4.
    EXPECT_EQ(1, testlog::Count("Failed to load xml", 4));

    // A folder in place of the file: no line to name, only why.
    testlog::Clear();
    ASSERT_EQ(0, mkdir(dir.file("folder.xml").c_str(), 0700));
    EXPECT_FALSE(Settings::Initialize("folder.xml"));
    ASSERT_EQ(1u, Settings::GetWarnings().size());
    EXPECT_EQ(0u, Settings::GetWarnings().front().find("folder.xml: cannot be read (")) << Settings::GetWarnings().front();

    // Each start reports afresh.
    ASSERT_TRUE(LoadText(ConfigXml("", "")));
    EXPECT_TRUE(Settings::GetWarnings().empty());
}

}  // namespace
