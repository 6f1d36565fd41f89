#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "common/util/child_start.h"
#include "../support/log_capture.h"
#include "fw_fixture.h"
#include "handlers/fw_update/package_path.h"
#include "handlers/fw_update/smb_gio.h"
#include "handlers/fw_update_handler/fw_update_handler.h"

namespace fs = boost::filesystem;
using fwtest::PackageSpec;
using fwtest::Shelf;

namespace {

class FetchTest : public ::testing::Test {
protected:
    // Built once, on the first test's set-up, so that a failure fails that test.
    static void Stock() {
        Shelf& shelf = Shelf::Get();
        if (!shelf.FirstUse()) return;
        PackageSpec good = shelf.Marked();
        shelf.Add("good.zip", good);
        fs::copy_file(shelf.root + "/good.zip", shelf.root + "/get.py");
        fs::copy_file(shelf.root + "/good.zip", shelf.root + "/goodzip");
        fs::create_directories(shelf.root + "/dir");
        fs::copy_file(shelf.root + "/good.zip", shelf.root + "/dir/a\\good.zip");
        PackageSpec top = good;
        top.subFolder = "";
        top.arguments = "";
        shelf.Add("top.zip", top);
        PackageSpec failing = good;
        failing.toolStatus = 3;
        shelf.Add("fails.zip", failing);
        PackageSpec unsigned_ = good;
        unsigned_.signer = "other";
        shelf.Add("other-signer.zip", unsigned_);
        PackageSpec norecipe = good;
        norecipe.withRecipe = false;
        shelf.Add("norecipe.zip", norecipe);
        const std::pair<const char*, const char*> recipes[] = {
            {"noexe.zip", "<Recipe><Module><Folder>bin</Folder></Module></Recipe>"},
            {"missingtool.zip", "<Recipe><Module><Folder>bin</Folder><Executable>gone.sh</Executable></Module></Recipe>"},
            {"upward.zip", "<Recipe><Module><Folder>../bin</Folder><Executable>update.sh</Executable></Module></Recipe>"},
            {"absolute.zip", "<Recipe><Module><Folder>bin</Folder><Executable>/bin/true</Executable></Module></Recipe>"},
            {"blank.zip", "<Recipe><Module><Folder>bin</Folder><Executable>update.sh -x</Executable></Module></Recipe>"},
            {"inner-up.zip", "<Recipe><Module><Folder>bin/../bin</Folder><Executable>update.sh</Executable></Module></Recipe>"},
        };
        PackageSpec deep = good;
        deep.subFolder = "a/b";
        shelf.Add("deep.zip", deep);
        PackageSpec uncovered = good;
        uncovered.listRecipe = false;
        shelf.Add("uncovered.zip", uncovered);
        // New arguments point the signed tool at a file the list does not name.
        PackageSpec changed = good;
        changed.recipeAfterSigning = "<Recipe><Module><Folder>bin</Folder><Executable>update.sh</Executable>"
                                     "<Arguments>--flash /tmp/other.bin</Arguments></Module></Recipe>";
        shelf.Add("recipe-changed.zip", changed);
        for (const auto& [name, recipe] : recipes) {
            PackageSpec spec = good;
            spec.recipeOverride = recipe;
            shelf.Add(name, spec);
        }
    }

    void SetUp() override {
        ASSERT_NO_THROW(Stock());
        fwtest::TrustSigner(m_settings, fwtest::Signers::Get().trusted);
        m_work = m_dir.file("work");
        fs::create_directories(m_work);
        testlog::Clear();
        std::ofstream(Shelf::Get().marks, std::ios::trunc).close();
    }

    // The fetch's failure lines (levels 4 and 5) with the work folder shown as W.
    std::vector<std::string> Failures() const {
        std::vector<std::string> out;
        for (const LogLine& l : testlog::Lines()) {
            if (l.level != 4 && l.level != 5) continue;
            std::string m = l.message;
            for (size_t at; (at = m.find(m_work)) != std::string::npos;) m.replace(at, m_work.size(), "W");
            out.push_back(m);
        }
        return out;
    }

    TempDir m_settings;
    TempDir m_dir;
    std::string m_work;
};

TEST_F(FetchTest, FailuresInStepOrder) {
    Shelf& shelf = Shelf::Get();
    const std::string closed = "http://127.0.0.1:1/good.zip";
    const struct {
        std::string location;
        std::vector<std::string> lines;
    } cases[] = {
        {"", {"This url is not supported"}},
        {"HTTP://127.0.0.1/good.zip", {"This url is not supported"}},
        {"file:///tmp/good.zip", {"This url is not supported"}},
        {shelf.Url("http", "good.ZIP"), {"http/ftp only support zip file url path"}},
        {shelf.Url("http", "good.zip?x=1"), {"http/ftp only support zip file url path"}},
        {closed, {"curl_easy_perform() failed: Couldn't connect to server", "Failed to downlaod (" + closed + ")"}},
        {shelf.Url("badtls", "good.zip"),
         {"curl_easy_perform() failed: SSL peer certificate or SSH remote key was not OK",
          "Failed to downlaod (" + shelf.Url("badtls", "good.zip") + ")"}},
        {shelf.Url("http", "missing.zip"), {"Unzip failed (W/missing.zip)", "Failed to extract (W/missing.zip)"}},
        {shelf.Url("http", "dir/a\\good.zip"),
         {"Unable to find the zip file(W/good.zip)", "Failed to extract (W/good.zip)"}},
        {shelf.Url("http", "norecipe.zip"), {"Unable to access the file (W/recipe.xml)"}},
        {shelf.Url("http", "noexe.zip"), {"Failed to get executable", "Executable file is missing in xml file"}},
        {shelf.Url("http", "missingtool.zip"), {"Unable to access the file (W/bin/gone.sh)"}},
        {shelf.Url("http", "upward.zip"),
         {"Tool path leaves the package or cannot be run (W/../bin/update.sh)"}},
        {shelf.Url("http", "inner-up.zip"),
         {"Tool path leaves the package or cannot be run (W/bin/../bin/update.sh)"}},
        {shelf.Url("http", "absolute.zip"),
         {"Tool path leaves the package or cannot be run (W/bin/bin/true)"}},
        {shelf.Url("http", "blank.zip"),
         {"Tool path leaves the package or cannot be run (W/bin/update.sh -x)"}},
        {shelf.Url("http", "other-signer.zip"), {"shafile signature verification failed", "Unable to verify fw"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.location);
        fs::remove_all(m_work);
        fs::create_directories(m_work);
        testlog::Clear();
        EXPECT_EQ("", FWUPHandler::DownloadFile(c.location, m_work));
        std::vector<std::string> lines = Failures();
        EXPECT_EQ(c.lines, lines);
    }
    EXPECT_EQ("", fwtest::ReadMarks());

    // The local file cannot be made: a work folder that is gone.
    testlog::Clear();
    EXPECT_EQ("", FWUPHandler::DownloadFile(shelf.Url("ftp", "good.zip"), m_work + "/gone"));
    EXPECT_EQ((std::vector<std::string>{"Unable to create file (W/gone/good.zip)", "Failed to downlaod (" +
                                                                                      shelf.Url("ftp", "good.zip") + ")"}),
              Failures());
    EXPECT_EQ(1, testlog::Count("FWUPHandler::ftpDownload Exit", 8));
}

TEST_F(FetchTest, EverySchemeGivesTheToolCommandLine) {
    Shelf& shelf = Shelf::Get();
    const struct {
        std::string location;
        std::string local;
    } cases[] = {
        {shelf.Url("http", "good.zip"), "good.zip"},
        {shelf.Url("https", "good.zip"), "good.zip"},
        {"https://localhost:" + shelf.Url("https", "").substr(std::string("https://127.0.0.1:").size()) + "good.zip",
         "good.zip"},
        {shelf.Url("ftp", "good.zip"), "good.zip"},
        {shelf.Url("http", "get.py?name=pkg.zip"), "package.zip"},  // only a name ending in zip is kept
        {shelf.Url("http", "goodzip"), "goodzip"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.location);
        fs::remove_all(m_work);
        fs::create_directories(m_work);
        testlog::Clear();
        EXPECT_EQ(m_work + "/bin/update.sh --flash fw.bin", FWUPHandler::DownloadFile(c.location, m_work));
        EXPECT_TRUE(fs::exists(m_work + "/" + c.local));  // the archive stays
        EXPECT_EQ(std::vector<std::string>{}, Failures());
    }
    EXPECT_EQ("", fwtest::ReadMarks());  // nothing ran yet
}

// The local file and the archive are named by the location's path alone: a
// login, a host or a query never becomes part of a path that is logged.
TEST_F(FetchTest, PackageNamesComeFromThePathAlone) {
    const struct {
        std::string location;
        std::string local, archive;
    } cases[] = {
        {"http://127.0.0.1:8080/dir/good.zip", "good.zip", "good.zip"},
        {"http://fwuser:Pw-Leak-9@127.0.0.1:8080?good.zip", "package.zip", "package.zip"},
        {"http://fwuser:Pw-Leak-9@127.0.0.1:8080/?good.zip", "package.zip", "package.zip"},
        {"ftp://u:Pw-Leak-3@files.zip", "package.zip", "package.zip"},
        {"https://u:p%2Fx@host/a/?b.zip", "package.zip", "package.zip"},
        {"http://host/get.py?name=pkg.zip", "package.zip", "package.zip"},
        {"http://host/libx.so?p.zip", "package.zip", "package.zip"},
        {"http://host/dir/zip", "package.zip", "package.zip"},
        {"http://host/a/b.zip#frag.zip", "b.zip", "b.zip"},
        {"http://host/dir/a\\good.zip", "a\\good.zip", "good.zip"},
        {"http://host/a/%2e%2e%2fx.zip", "%2e%2e%2fx.zip", "%2e%2e%2fx.zip"},
        {"http://host/a/../..", "package.zip", "package.zip"},
        {"http://host/fw files/p.zip", "package.zip", "package.zip"},  // no URL: the transfer refuses it
        {"\\\\srv\\share\\fw\\pkg.zip", "pkg.zip", "pkg.zip"},
        {"\\\\user:Secret-1@srv.zip", "package.zip", "package.zip"},
        {"\\\\user:Secret-1@srv/share/pkg.zip", "pkg.zip", "pkg.zip"},
    };
    for (const auto& c : cases) {
        PackageNames names = PackageFileNames(c.location);
        EXPECT_EQ(c.local, names.local) << c.location;
        EXPECT_EQ(c.archive, names.archive) << c.location;
    }
}

// Nothing after the host: the listing of "/" is fetched as package.zip, and
// the login is in no line. (The same over FTP needs a name lookup: the process
// test, in its own network namespace, has it.)
TEST_F(FetchTest, ALoginBeforeAQueryIsInNoLogLine) {
    std::string hostPort = Shelf::Get().Url("http", "").substr(std::string("http://").size());
    hostPort.pop_back();
    const std::string location = "http://fwuser:Pw-Leak-9@" + hostPort + "?good.zip";
    EXPECT_EQ("", FWUPHandler::DownloadFile(location, m_work));
    EXPECT_EQ((std::vector<std::string>{"Unzip failed (W/package.zip)", "Failed to extract (W/package.zip)"}),
              Failures());
    ASSERT_FALSE(testlog::Lines().empty());
    for (const LogLine& l : testlog::Lines()) EXPECT_EQ(std::string::npos, l.message.find("Pw-Leak-")) << l.message;
}

TEST_F(FetchTest, ToolRunsInItsFolderAndItsStatusDecides) {
    Shelf& shelf = Shelf::Get();
    std::string line = FWUPHandler::DownloadFile(shelf.Url("http", "good.zip"), m_work);
    EXPECT_TRUE(FWUPHandler::UpdateFW(line));
    EXPECT_EQ(m_work + "/bin|--flash fw.bin\n", fwtest::ReadMarks());
    EXPECT_EQ(1, testlog::Count("FW Update exit with status (0)", 7));

    fs::remove_all(m_work);
    fs::create_directories(m_work);
    line = FWUPHandler::DownloadFile(shelf.Url("http", "top.zip"), m_work);
    EXPECT_EQ(m_work + "/update.sh", line);  // no blank for empty arguments
    EXPECT_TRUE(FWUPHandler::UpdateFW(line));

    fs::remove_all(m_work);
    fs::create_directories(m_work);
    testlog::Clear();
    EXPECT_FALSE(FWUPHandler::UpdateFW(FWUPHandler::DownloadFile(shelf.Url("http", "fails.zip"), m_work)));
    EXPECT_EQ(1, testlog::Count("FW Update exit with status (3)", 7));

    testlog::Clear();
    EXPECT_FALSE(FWUPHandler::UpdateFW(""));
    EXPECT_EQ(1, testlog::Count("Invalid fw update command", 4));
}

TEST_F(FetchTest, TimeLimitsEndStuckTransfersAndTools) {
    Shelf& shelf = Shelf::Get();
    unsigned savedStall = FWUPHandler::m_stallTimeLimit, savedTool = FWUPHandler::m_toolTimeLimit;
    FWUPHandler::m_stallTimeLimit = 1;
    EXPECT_EQ("", FWUPHandler::DownloadFile(shelf.Url("http", "stall/x.zip"), m_work));
    EXPECT_EQ(1, testlog::Count("curl_easy_perform() failed: Timeout was reached", 4));
    FWUPHandler::m_stallTimeLimit = savedStall;

    m_dir.write("sleeper.sh", "#!/bin/sh\nsleep 30\n");
    fs::permissions(m_dir.file("sleeper.sh"), fs::owner_all);
    FWUPHandler::m_toolTimeLimit = 1;
    testlog::Clear();
    EXPECT_FALSE(FWUPHandler::UpdateFW(m_dir.file("sleeper.sh")));
    EXPECT_EQ(1, testlog::Count("FW Update exit with status (124)", 7));
    FWUPHandler::m_toolTimeLimit = savedTool;
}

TEST_F(FetchTest, DownloadsStopAtTheRoomOfTheWorkFolder) {
    Shelf& shelf = Shelf::Get();
    fs::remove_all(m_work);
    fwtest::SmallFileSystem tmp(m_work, "16m");
    uint64_t used = tmp.used();
    const struct {
        std::string path, curlLine;
    } cases[] = {
        {"endless/x.zip", "curl_easy_perform() failed: Failed writing received data to disk/application"},
        {"huge/x.zip", "curl_easy_perform() failed: Maximum file size exceeded"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        testlog::Clear();
        EXPECT_EQ("", FWUPHandler::DownloadFile(shelf.Url("http", c.path), m_work));
        std::vector<std::string> lines = Failures();
        ASSERT_EQ(3u, lines.size());
        EXPECT_EQ(0u, lines[0].find("Download grows past the ")) << lines[0];
        EXPECT_EQ(c.curlLine, lines[1]);
        EXPECT_EQ("Failed to downlaod (" + shelf.Url("http", c.path) + ")", lines[2]);
        EXPECT_TRUE(fs::is_empty(m_work));
        EXPECT_EQ(used, tmp.used());
    }
    // A package that fits still comes.
    EXPECT_EQ(m_work + "/bin/update.sh --flash fw.bin", FWUPHandler::DownloadFile(shelf.Url("http", "good.zip"), m_work));
}

// A recipe outside the signature is anyone's to write on the way of a transfer
// that does not authenticate the server: refused there unless turned off as such.
TEST_F(FetchTest, RecipeCoveredBySignature) {
    Shelf& shelf = Shelf::Get();
    auto plain = [](const char* scheme) {
        return std::string("Recipe is not covered by the signature and came over ") + scheme +
               "://, which does not authenticate the server: refused (Firmware/RequireSignedRecipe 0 allows it)";
    };
    const struct {
        const char* scheme;
        const char* name;
        std::string require;  // RequireSignedRecipe
        std::string line;     // the command line, empty: refused
        std::vector<std::string> lines;
    } cases[] = {
        {"http", "good.zip", "1", m_work + "/bin/update.sh --flash fw.bin", {}},
        {"http", "top.zip", "1", m_work + "/update.sh", {}},
        {"http", "deep.zip", "1", m_work + "/a/b/update.sh --flash fw.bin", {}},
        {"ftp", "deep.zip", "", m_work + "/a/b/update.sh --flash fw.bin", {}},
        {"http", "uncovered.zip", "", "", {plain("http"), "Unable to verify fw"}},
        {"ftp", "uncovered.zip", "", "", {plain("ftp"), "Unable to verify fw"}},
        {"http", "uncovered.zip", "yes", "", {plain("http"), "Unable to verify fw"}},
        {"https", "uncovered.zip", "", m_work + "/bin/update.sh --flash fw.bin",
         {"Recipe is not covered by the signature"}},
        {"http", "uncovered.zip", "0", m_work + "/bin/update.sh --flash fw.bin",
         {"Recipe is not covered by the signature"}},
        {"ftp", "uncovered.zip", "0", m_work + "/bin/update.sh --flash fw.bin",
         {"Recipe is not covered by the signature"}},
        {"https", "uncovered.zip", "1", "", {"Recipe is not covered by the signature", "Unable to verify fw"}},
        {"http", "recipe-changed.zip", "", "",
         {"Checksum verification failed", "sha256 files verification failed", "Unable to verify fw"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.scheme) + " " + c.name + " RequireSignedRecipe=" + c.require);
        std::string firmware = c.require.empty() ? "" : "<RequireSignedRecipe>" + c.require + "</RequireSignedRecipe>";
        m_settings.write("fw-settings.xml", "<Config Version=\"1\"><Firmware><TrustedSigner>" +
                                                fwtest::Signers::Get().trusted + "</TrustedSigner>" + firmware +
                                                "</Firmware></Config>");
        Settings::Initialize(m_settings.file("fw-settings.xml"));
        fs::remove_all(m_work);
        fs::create_directories(m_work);
        testlog::Clear();
        EXPECT_EQ(c.line, FWUPHandler::DownloadFile(shelf.Url(c.scheme, c.name), m_work));
        EXPECT_EQ(c.lines, Failures());
        if (c.lines.size() == 1) {
            EXPECT_EQ(1, testlog::Count(c.lines[0], 5));
        }
    }
}

TEST_F(FetchTest, StopGivesUpTransfers) {
    FWUPHandler::m_stopping = true;
    EXPECT_EQ("", FWUPHandler::DownloadFile(Shelf::Get().Url("http", "stall/x.zip"), m_work));
    FWUPHandler::m_stopping = false;
    EXPECT_EQ(1, testlog::Count("curl_easy_perform() failed: Operation was aborted by an application callback", 4));
}

// A stop waits only for tools already running: none starts after it.
TEST_F(FetchTest, NoToolStartsAfterAStop) {
    std::string line = FWUPHandler::DownloadFile(Shelf::Get().Url("http", "good.zip"), m_work);
    ASSERT_NE("", line);
    FWUPHandler::m_stopping = true;
    EXPECT_FALSE(FWUPHandler::UpdateFW(line));
    std::string err, out;
    EXPECT_EQ(-1, SMBgio("smb://127.0.0.1/guest/good.zip", m_work).runUserProcess({"list", "smb://127.0.0.1/guest"},
                                                                                    err, out));
    FWUPHandler::m_stopping = false;
    EXPECT_EQ("", fwtest::ReadMarks());
    EXPECT_EQ(0, testlog::Count("Executed command (" + line + ")", 7));
    EXPECT_EQ(1, testlog::Count("Stopping: the update tool is not started", 5));
    EXPECT_EQ(1, testlog::Count("Stopping: gio is not started", 5));
}

// systemd waits longer for a stop than the stop waits for a running tool.
TEST(ServiceUnitTest, StopTimeoutCoversARunningTool) {
    std::ifstream unit(std::string(ZORVEX_SOURCE_DIR) + "/packaging/ZorvexDisplayService.service");
    std::string line;
    long stopTimeout = 0;
    while (std::getline(unit, line)) {
        if (line.compare(0, 15, "TimeoutStopSec=") == 0) stopTimeout = std::stol(line.substr(15));
    }
    ChildSpec defaults;
    auto toolAtMost = std::chrono::seconds(FWUPHandler::m_toolTimeLimit) + defaults.killGrace + defaults.exitGrace;
    EXPECT_GT(std::chrono::seconds(stopTimeout), toolAtMost);
}

TEST(PackagePathTest, ToolPathRules) {
    TempDir dir;
    fs::create_directories(dir.file("w/bin"));
    fs::create_directories(dir.file("outside"));
    fs::create_symlink(dir.file("outside"), dir.file("w/link"));
    fs::create_symlink("/bin/sh", dir.file("w/bin/sh"));
    const struct {
        const char *folder, *exe;
        bool ok;
    } cases[] = {
        {"bin", "tool", true},  {"", "tool", true},       {"bin/sub", "tool", true}, {"./bin", "tool", true},
        {"..", "tool", false},  {"bin/..", "tool", false}, {"/bin", "sh", false},    {"bin", "/bin/sh", false},
        {"bin", "../x", false}, {"link", "tool", false},  {"bin", "sh", false},      {"a b", "tool", false},
        {"bin", "t\"x", false}, {"bin", "t\tx", false},   {"bin", "a\\b", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.ok, ToolPathInPackage(dir.file("w"), c.folder, c.exe)) << c.folder << " | " << c.exe;
}

}  // namespace
