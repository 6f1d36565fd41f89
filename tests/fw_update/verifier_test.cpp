#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "fw_update/fw_fixture.h"
#include "handlers/fw_update/fwbin_verifier.h"
#include "handlers/fw_update_handler/fw_update_handler.h"

namespace fs = boost::filesystem;
using fwtest::PackageSpec;

namespace {

// The level-4 lines of the verification, in order.
std::vector<std::string> Failures() {
    std::vector<std::string> out;
    for (const LogLine& l : testlog::Lines())
        if (l.level == 4) out.push_back(l.message);
    return out;
}

class VerifierTest : public ::testing::Test {
protected:
    void SetUp() override {
        fwtest::Signers::Get();
        fwtest::TrustSigner(m_dir, fwtest::Signers::Get().trusted);
        testlog::Clear();
    }
    std::string Build(const PackageSpec& spec, const std::string& name = "pkg") {
        fwtest::BuildPackage(m_dir.file(name), spec);
        return m_dir.file(name) + "/" + spec.subFolder + "/" + spec.executable;
    }
    TempDir m_dir;
};

TEST_F(VerifierTest, SoundPackagePasses) {
    EXPECT_TRUE(FWUPHandler::VerifyFWSignature(Build(PackageSpec())));
    EXPECT_EQ(std::vector<std::string>{}, Failures());
    EXPECT_EQ(1, testlog::Count("Sha256 verification success", 7));
}

struct SpoiltCase {
    const char* label;
    void (*spoil)(PackageSpec&);
    std::vector<std::string> lines;
};

TEST_F(VerifierTest, EachCheckFailsAlone) {
    const std::vector<SpoiltCase> cases = {
        {"ring without the trusted key", [](PackageSpec& s) { s.ringKeys = {"other"}; s.signer = "other"; },
         {"Untrusted keyring file", "Keyring verification failed"}},
        {"key whose user id holds the trusted digits",
         [](PackageSpec& s) { s.ringKeys = {"lookalike"}; s.signer = "lookalike"; },
         {"Untrusted keyring file", "Keyring verification failed"}},
        {"signed by another key of the ring", [](PackageSpec& s) { s.signer = "other"; },
         {"shafile signature verification failed"}},
        {"signed by the look-alike in a ring with the trusted key",
         [](PackageSpec& s) { s.signer = "lookalike"; s.ringKeys = {"trusted", "lookalike"}; },
         {"shafile signature verification failed"}},
        {"digest mismatch", [](PackageSpec& s) { s.spoilDigest = true; },
         {"Checksum verification failed", "sha256 files verification failed"}},
        {"listed file missing", [](PackageSpec& s) { s.dropListedFile = true; },
         {"Checksum verification failed", "sha256 files verification failed"}},
        {"tool not listed", [](PackageSpec& s) { s.listTool = false; },
         {"fwBinary is not listed in checksum file"}},
        {"tool's line malformed", [](PackageSpec& s) { s.breakToolLine = true; },
         {"Checksum verification failed", "sha256 files verification failed"}},
    };
    for (const SpoiltCase& c : cases) {
        SCOPED_TRACE(c.label);
        PackageSpec spec;
        c.spoil(spec);
        std::string tool = Build(spec, "pkg-" + std::to_string(&c - &cases[0]));
        testlog::Clear();
        bool ok = FWUPHandler::VerifyFWSignature(tool);
        EXPECT_FALSE(ok);
        EXPECT_EQ(c.lines, Failures());
    }
}

TEST_F(VerifierTest, NoSignerConfiguredRefusesEverything) {
    std::string tool = Build(PackageSpec());
    for (const char* setting : {"", "not a fingerprint", "0123456789ABCDEF0123456789ABCDEF0123456"}) {
        fwtest::TrustSigner(m_dir, setting);
        testlog::Clear();
        EXPECT_FALSE(FWUPHandler::VerifyFWSignature(tool)) << setting;
        EXPECT_EQ(1, testlog::Count("No trusted firmware signer configured", 4)) << setting;
    }
}

TEST_F(VerifierTest, FingerprintSettingForms) {
    std::string fpr = fwtest::Signers::Get().trusted;
    std::string grouped, lower;
    for (size_t i = 0; i < fpr.size(); i += 4) grouped += (i ? " " : "") + fpr.substr(i, 4);
    for (char c : fpr) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string tool = Build(PackageSpec());
    for (const std::string& form : {grouped, lower, "\n  " + fpr + "\n"}) {
        fwtest::TrustSigner(m_dir, form);
        EXPECT_EQ(std::vector<std::string>{fpr}, Settings::GetFirmwareSignerFingerprints()) << form;
        EXPECT_TRUE(FWUPHandler::VerifyFWSignature(tool)) << form;
    }
}

TEST_F(VerifierTest, NoGpgOnThePath) {
    std::string tool = Build(PackageSpec());
    fs::create_directories(m_dir.file("bin"));
    fs::create_symlink("/usr/bin/sha256sum", m_dir.file("bin/sha256sum"));
    std::string saved = std::getenv("PATH");
    setenv("PATH", m_dir.file("bin").c_str(), 1);
    testlog::Clear();
    bool ok = FWUPHandler::VerifyFWSignature(tool);
    setenv("PATH", saved.c_str(), 1);
    EXPECT_FALSE(ok);
    std::vector<std::string> lines = Failures();
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ(0u, lines[0].find("sha256 verification crashed ("));
}

TEST_F(VerifierTest, ListingCheckReadsNames) {
    const std::string digest(64, 'a');
    const struct {
        const char* label;
        std::string list;
        bool listed;
    } cases[] = {
        {"fifth line", "x\n" + digest + "  a\n" + digest + "  b\n" + digest + "  c\n" + digest + "  tool\n", true},
        {"dot slash", digest + "  ./tool\n", true},
        {"binary marker", digest + " *tool\n", false},
        {"carriage returns", digest + "  other\r\n" + digest + "  tool\r\n", true},
        {"other case", digest + "  Tool\n", false},
        {"longer name", digest + "  tool.bak\n", false},
        {"no digest", "  tool\n", false},
        {"no list", "", false},
    };
    for (const auto& c : cases) {
        TempDir dir;
        if (!c.list.empty()) dir.write("256files", c.list);
        EXPECT_EQ(c.listed, bHavefwBinchecksum(dir.path(), "tool")) << c.label;
    }
}

TEST_F(VerifierTest, RecipeCheckReadsTheListFromTheToolsFolder) {
    const std::string digest(64, 'a');
    const struct {
        const char* folder;
        std::string list;
        bool covered;
    } cases[] = {
        {"bin", digest + "  ../recipe.xml\n", true},
        {"bin", digest + "  ./../recipe.xml\n", true},
        {"./bin/", digest + "  ../recipe.xml\n", true},
        {"", digest + "  recipe.xml\n", true},
        {"", digest + "  ./recipe.xml\n", true},
        {"a/b", digest + "  tool\n" + digest + "  ../../recipe.xml\r\n", true},
        {"a/b", digest + "  ../recipe.xml\n", false},
        {"bin", digest + "  recipe.xml\n", false},
        {"", digest + "  x/recipe.xml\n", false},
        {"bin", digest + " *../recipe.xml\n", false},
        {"bin", "", false},
    };
    for (const auto& c : cases) {
        TempDir dir;
        if (!c.list.empty()) dir.write("256files", c.list);
        EXPECT_EQ(c.covered, bHaveRecipeChecksum(dir.path(), c.folder)) << c.folder << " | " << c.list;
    }
}

TEST_F(VerifierTest, GpgHomesLieBelowTmpdirForTheOwnerAlone) {
    std::string tool = Build(PackageSpec());
    fs::create_directories(m_dir.file("bin"));
    fs::create_directories(m_dir.file("tmp"));
    // Notes the mode and path of every home it is given, then runs the real gpg.
    m_dir.write("bin/gpg", "#!/bin/sh\nprev=\nfor a; do [ \"$prev\" = --homedir ] && stat -c '%a %n' \"$a\" >> " +
                               fwtest::Quote(m_dir.file("homes")) + "; prev=$a; done\nexec /usr/bin/gpg \"$@\"\n");
    fs::permissions(m_dir.file("bin/gpg"), fs::owner_all);
    std::string savedPath = std::getenv("PATH");
    const char* savedTmp = std::getenv("TMPDIR");
    std::string tmpBefore = savedTmp ? savedTmp : "";
    setenv("PATH", (m_dir.file("bin") + ":" + savedPath).c_str(), 1);
    setenv("TMPDIR", m_dir.file("tmp").c_str(), 1);
    bool ok = FWUPHandler::VerifyFWSignature(tool);
    setenv("PATH", savedPath.c_str(), 1);
    if (savedTmp) setenv("TMPDIR", tmpBefore.c_str(), 1); else unsetenv("TMPDIR");
    EXPECT_TRUE(ok);
    std::istringstream homes(ReadFile(m_dir.file("homes")));
    int count = 0;
    for (std::string line; std::getline(homes, line); ++count)
        EXPECT_EQ(0u, line.find("700 " + m_dir.file("tmp") + "/zorvex-gpg-")) << line;
    EXPECT_EQ(2, count);  // the key-ring check and the signature check
    EXPECT_TRUE(fs::is_empty(m_dir.file("tmp")));
}

// Running processes whose environment holds the marker.
int MarkedProcesses(const std::string& marker) {
    int count = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator("/proc")) {
        std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string environ = ReadFile(entry.path().string() + "/environ");
        std::string stat = ReadFile(entry.path().string() + "/stat");
        size_t close = stat.rfind(')');
        bool zombie = close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
        if (environ.find(marker) != std::string::npos && !zombie) ++count;
    }
    return count;
}

// A check's program that never ends, and leaves a sleeper in a session of its
// own: the check fails at its limit or at a stop, and neither outlives it.
TEST_F(VerifierTest, AHangingCheckEndsAtItsLimitOrAtAStop) {
    const struct {
        const char* program;
        bool stop;  // else its time limit
        const char* line;
    } cases[] = {
        {"sha256sum", false, "sha256 files verification failed"},
        {"sha256sum", true, "sha256 files verification failed"},
        {"gpg", false, "Keyring verification failed"},
        {"gpg", true, "Keyring verification failed"},
    };
    std::string tool = Build(PackageSpec());
    unsigned savedGpg = FWUPHandler::m_gpgTimeLimit, savedSum = FWUPHandler::m_sha256TimeLimit;
    std::string savedPath = std::getenv("PATH");
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.program) + (c.stop ? " at a stop" : " at its limit"));
        TempDir bin;
        const std::string marker = "ZORVEX_HANGING_CHECK=" + std::to_string(getpid()) + "-" + std::to_string(&c - cases);
        bin.write(c.program, "#!/bin/sh\nexport " + marker + "\nsetsid sleep 600 &\nexec sleep 600\n");
        fs::permissions(bin.file(c.program), fs::owner_all);
        FWUPHandler::m_gpgTimeLimit = FWUPHandler::m_sha256TimeLimit = c.stop ? 600 : 1;
        setenv("PATH", (bin.path() + ":" + savedPath).c_str(), 1);
        testlog::Clear();
        std::thread stopper([&c] {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            if (c.stop) FWUPHandler::m_stopping = true;
        });
        bool ok = FWUPHandler::VerifyFWSignature(tool);
        stopper.join();
        FWUPHandler::m_stopping = false;
        setenv("PATH", savedPath.c_str(), 1);
        EXPECT_FALSE(ok);
        std::vector<std::string> lines = Failures();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(c.line, lines.back());
        EXPECT_EQ(c.stop ? 0 : 1, testlog::Count("(" + std::string(c.program) + ") ran past its time limit of 1 s and was ended", 4));
        EXPECT_EQ(0, MarkedProcesses(marker));
    }
    FWUPHandler::m_gpgTimeLimit = savedGpg;
    FWUPHandler::m_sha256TimeLimit = savedSum;
}

TEST_F(VerifierTest, PresenceCheck) {
    TempDir dir;
    const std::string digest(64, 'a');
    dir.write("256files", digest + "  a\n" + digest + "  ./sub/b\n");
    dir.write("a", "");
    EXPECT_FALSE(VerifyFilesTamper(dir.path()));
    fs::create_directories(dir.file("sub"));
    dir.write("sub/b", "");
    EXPECT_TRUE(VerifyFilesTamper(dir.path()));
}

}  // namespace
