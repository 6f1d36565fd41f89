#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "../support/log_capture.h"
#include "fw_fixture.h"
#include "handlers/fw_update/smb_gio.h"
#include "handlers/fw_update_handler/fw_update_handler.h"

namespace fs = boost::filesystem;
using fwtest::PackageSpec;
using fwtest::Quote;
using fwtest::Sh;

namespace {

const std::string kScript = std::string(ZORVEX_SOURCE_DIR) + "/tests/fw_update/share_env.sh";
const std::string kOdd = "it's;$(touch ${TMPDIR:-/tmp}/zorvex-pwned)`touch /tmp/zorvex-pwned`.zip";
const std::string kQuoted = "it's;$HOME.zip";

// smbd with a guest and a password share, the desktop user and its D-Bus
// session, in this program's private namespaces; packages on both shares.
class Shares {
public:
    static Shares& Get() {
        static Shares shares;
        return shares;
    }
    ~Shares() {
        std::system(("sh " + Quote(kScript) + " down " + Quote(state)).c_str());
        boost::system::error_code ec;
        fs::remove_all(state, ec);
    }
    std::string state, marks;

private:
    Shares() : state(fwtest::MakeTempFolder("fw-shares")) {
        std::string parent = "/proc/" + std::to_string(getppid()) + "/ns/net";
        if (fs::read_symlink("/proc/self/ns/net") == fs::read_symlink(parent))
            throw std::runtime_error("run through ctest: needs private namespaces");
        Sh("sh " + Quote(kScript) + " up " + Quote(state));
        marks = state + "/marks";
        PackageSpec good;
        good.markFile = marks;
        Make(good, "guest/pkg.zip");
        Make(good, "guest/fw files/pkg.zip");
        Make(good, "guest/" + kOdd);
        Make(good, "guest/" + kQuoted);
        Make(good, "secure/pkg.zip");
        Sh("head -c 1500000 /dev/urandom > " + Quote(state + "/guest/big.zip"));
        PackageSpec uncovered = good;
        uncovered.listRecipe = false;
        Make(uncovered, "guest/uncovered.zip");
        PackageSpec other = good;
        other.signer = "other";
        Make(other, "guest/bad.zip");
        PackageSpec deep = good;
        deep.signedExtras["extra/deeper/note.txt"] = "deep\n";
        fwtest::BuildPackage(state + "/guest/folderpkg", deep);
        // The same with a file that the signed list leaves out.
        fwtest::BuildPackage(state + "/guest/folderpkg-added", deep);
        std::ofstream(state + "/guest/folderpkg-added/extra/deeper/added.txt") << "unsigned\n";
        Sh("chmod -R a+rX " + Quote(state + "/guest") + " " + Quote(state + "/secure"));
    }
    void Make(const PackageSpec& spec, const std::string& name) {
        std::string src = state + "/src-" + std::to_string(m_n++);
        fwtest::BuildPackage(src, spec);
        fs::create_directories(fs::path(state + "/" + name).parent_path());
        fwtest::ZipFolder(src, state + "/" + name);
    }
    int m_n = 0;
};

// gio as the desk user, from the test itself.
int DeskGio(const std::string& words) {
    return std::system(("su -l -c 'exec gio \"$@\"' deskfw -- gio " + words + " >/dev/null 2>&1 </dev/null").c_str());
}

class ShareTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NO_THROW(Shares::Get());
        fwtest::TrustSigner(m_settings, fwtest::Signers::Get().trusted);
        m_work = m_dir.file("work");
        chmod(m_dir.path().c_str(), 0711);  // as /tmp is passable for the job folders below it
        ASSERT_EQ(0, mkdir(m_work.c_str(), 0700));
        std::ofstream(Shares::Get().marks, std::ios::trunc).close();
        testlog::Clear();
    }
    void Fresh() {
        fs::remove_all(m_work);
        ASSERT_EQ(0, mkdir(m_work.c_str(), 0700));
        std::ofstream(Shares::Get().marks, std::ios::trunc).close();
        testlog::Clear();
    }
    std::vector<std::string> Failures() const {
        std::vector<std::string> out;
        for (const LogLine& l : testlog::Lines())
            if (l.level == 4 || l.level == 5) out.push_back(l.message);
        return out;
    }
    // Everything in the work folder belongs to root and only root may write it.
    void ExpectRootOnly() const {
        struct stat st;
        ASSERT_EQ(0, stat(m_work.c_str(), &st));
        EXPECT_EQ(0700u, st.st_mode & 07777);
        for (fs::recursive_directory_iterator it(m_work), end; it != end; ++it) {
            ASSERT_EQ(0, lstat(it->path().c_str(), &st));
            EXPECT_EQ(0u, st.st_uid) << it->path();
            EXPECT_EQ(0u, st.st_mode & 022) << it->path();
            EXPECT_FALSE(S_ISLNK(st.st_mode)) << it->path();
        }
        EXPECT_FALSE(fs::exists(m_work + "/.share-copy"));
    }

    TempDir m_settings;
    TempDir m_dir;
    std::string m_work;
};

TEST_F(ShareTest, PackagesFromAShareRunTheirTool) {
    const std::string archive = "\\\\127.0.0.1\\guest\\pkg.zip";
    const std::string spaced = "\\\\127.0.0.1\\guest\\fw files\\pkg.zip";
    const std::string folder = "\\\\127.0.0.1\\guest\\folderpkg";
    for (const std::string& location : {archive, spaced, folder}) {
        SCOPED_TRACE(location);
        Fresh();
        std::string line = FWUPHandler::DownloadFile(location, m_work);
        ASSERT_EQ(m_work + "/bin/update.sh --flash fw.bin", line);
        ExpectRootOnly();
        EXPECT_TRUE(FWUPHandler::UpdateFW(line));
        EXPECT_EQ(m_work + "/bin|--flash fw.bin\n", ReadFile(Shares::Get().marks));
        EXPECT_EQ(std::vector<std::string>{}, Failures());
    }
    EXPECT_TRUE(fs::exists(m_work + "/extra/deeper/note.txt"));  // the folder tree came whole
    EXPECT_EQ(1, testlog::Count("Copy (smb://127.0.0.1/guest/folderpkg) -> (" + m_work + "/.share-copy) sucess", 7));
}

// Only a transfer that authenticates no server needs the recipe signed by default.
TEST_F(ShareTest, ARecipeOutsideTheSignatureStillInstallsFromAShare) {
    EXPECT_EQ(m_work + "/bin/update.sh --flash fw.bin",
              FWUPHandler::DownloadFile("\\\\127.0.0.1\\guest\\uncovered.zip", m_work));
    EXPECT_EQ(std::vector<std::string>{"Recipe is not covered by the signature"}, Failures());
    EXPECT_EQ(1, testlog::Count("Recipe is not covered by the signature", 5));
}

TEST_F(ShareTest, MountIsUndoneOnlyWhenItWasOurs) {
    Fresh();
    ASSERT_NE("", FWUPHandler::DownloadFile("\\\\127.0.0.1\\guest\\pkg.zip", m_work));
    EXPECT_EQ(1, testlog::Count("(smb://127.0.0.1/guest/pkg.zip) anonymous connect success", 7));
    EXPECT_EQ(1, testlog::Count("(smb://127.0.0.1/guest/pkg.zip) umount connect success", 7));

    ASSERT_EQ(0, DeskGio("mount -a smb://127.0.0.1/guest"));
    Fresh();
    ASSERT_NE("", FWUPHandler::DownloadFile("\\\\127.0.0.1\\guest\\folderpkg", m_work));
    EXPECT_EQ(1, testlog::Count("Share path already mounted", 7));
    EXPECT_EQ(0, testlog::Count("(smb://127.0.0.1/guest/folderpkg) umount connect success", 7));
    EXPECT_EQ(0, DeskGio("list smb://127.0.0.1/guest"));  // still the user's mount
    DeskGio("mount -u smb://127.0.0.1/guest");
}

TEST_F(ShareTest, FailingShareFetches) {
    const struct {
        std::string location;
        std::string line;
    } cases[] = {
        {"\\\\127.0.0.1\\secure\\pkg.zip", "Failed to downlaod (\\\\127.0.0.1\\secure\\pkg.zip)"},
        {"\\\\127.0.0.1\\guest\\missing.zip", "Failed to downlaod (\\\\127.0.0.1\\guest\\missing.zip)"},
        {"\\\\127.0.0.1\\nosuchshare\\pkg.zip", "Failed to downlaod (\\\\127.0.0.1\\nosuchshare\\pkg.zip)"},
        {"\\\\127.0.0.1\\guest\\bad.zip", "Unable to verify fw"},
        {"\\\\127.0.0.1\\guest\\folderpkg-added", "Package entry (extra/deeper/added.txt) is not in the signed list"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.location);
        Fresh();
        EXPECT_EQ("", FWUPHandler::DownloadFile(c.location, m_work));
        std::vector<std::string> lines = Failures();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(c.line, lines.back());
        EXPECT_FALSE(fs::exists(m_work + "/.share-copy"));
        EXPECT_EQ("", ReadFile(Shares::Get().marks));
    }
}

// The listener's password would reach the desk user's login and gio: such a
// location is refused before any of them runs, right password or not.
TEST_F(ShareTest, ALocationWithAPasswordIsRefusedAndShownNowhere) {
    const struct {
        std::string location;
        std::string shown;
    } cases[] = {
        {"\\\\deskfw:Secret-42@127.0.0.1\\secure\\pkg.zip", "\\\\deskfw:***@127.0.0.1\\secure\\pkg.zip"},
        {"\\\\WORKGROUP;deskfw:Secret-42@127.0.0.1\\secure\\pkg.zip",
         "\\\\WORKGROUP;deskfw:***@127.0.0.1\\secure\\pkg.zip"},
        {"\\\\:Secret-42@127.0.0.1\\secure\\pkg.zip", "\\\\:***@127.0.0.1\\secure\\pkg.zip"},
        {"\\\\deskfw:Secret-41@127.0.0.1\\guest\\pkg.zip", "\\\\deskfw:***@127.0.0.1\\guest\\pkg.zip"},
        // A separator in the password: the login still ends at the last "@".
        {"\\\\deskfw:Pw\\Secret-43@127.0.0.1\\secure\\pkg.zip", "\\\\deskfw:***@127.0.0.1\\secure\\pkg.zip"},
        {"\\\\deskfw:Pw/Secret-44@127.0.0.1\\secure\\pkg.zip", "\\\\deskfw:***@127.0.0.1\\secure\\pkg.zip"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.location);
        Fresh();
        EXPECT_EQ("", FWUPHandler::DownloadFile(c.location, m_work));
        EXPECT_EQ(1, testlog::Count("Share location with a password refused (" + c.shown +
                                        "): the desk user's stored credentials are used",
                                    4));
        EXPECT_EQ(0, testlog::Count("SMBgio::mount Entry", 8));
        for (const LogLine& l : testlog::Lines()) {
            EXPECT_EQ(std::string::npos, l.message.find("Secret-4")) << l.message;
        }
        EXPECT_TRUE(fs::is_empty(m_work));
        EXPECT_EQ("", ReadFile(Shares::Get().marks));
    }
}

TEST_F(ShareTest, AShareCopyPastTheFreeSpaceStopsAndLeavesNothing) {
    // A work folder on a small file system of its own: the file is larger than
    // half of its free space.
    const std::string small = m_dir.file("small");
    Sh("mkdir " + Quote(small) + " && mount -t tmpfs -o size=2m tmpfs " + Quote(small) + " && chmod 0711 " +
       Quote(small));
    const std::string work = small + "/work";
    ASSERT_EQ(0, mkdir(work.c_str(), 0700));
    testlog::Clear();
    EXPECT_EQ("", FWUPHandler::DownloadFile("\\\\127.0.0.1\\guest\\big.zip", work));
    EXPECT_EQ(1, testlog::Count("Share copy passes the free space of (" + work + "/.share-copy)", 4));
    EXPECT_EQ(1, testlog::Count("Failed to downlaod (\\\\127.0.0.1\\guest\\big.zip)", 4));
    EXPECT_TRUE(fs::is_empty(work));
    EXPECT_EQ("0\n", fwtest::ShOut("df --output=used -B1 " + Quote(small) + " | tail -n 1 | tr -d ' '"));
    Sh("umount " + Quote(small));
}

TEST_F(ShareTest, ShellCharactersReachGioAsOneArgument) {
    // gio itself refuses to mount this one; what counts is that nothing in it ran.
    Fresh();
    FWUPHandler::DownloadFile("\\\\127.0.0.1\\guest\\" + kOdd, m_work);
    EXPECT_FALSE(fs::exists("/tmp/zorvex-pwned"));
    EXPECT_FALSE(fs::exists(Shares::Get().state + "/home/zorvex-pwned"));
    std::string url = "smb://127.0.0.1/guest/it's;$(touch%20${TMPDIR:-/tmp}/zorvex-pwned)`touch%20/tmp/zorvex-pwned`.zip";
    EXPECT_EQ(1, testlog::Count("Trying to mount (" + url + ")", 7));

    Fresh();
    EXPECT_EQ(m_work + "/bin/update.sh --flash fw.bin",
              FWUPHandler::DownloadFile("\\\\127.0.0.1\\guest\\" + kQuoted, m_work));
    EXPECT_TRUE(fs::exists(m_work + "/" + kQuoted));
}

TEST_F(ShareTest, NoDesktopUserRunsNothing) {
    Sh("mv /run/systemd/sessions/c9 /run/systemd/c9.away && mv /run/systemd/users/4300 /run/systemd/u.away");
    Fresh();
    std::string line = FWUPHandler::DownloadFile("\\\\127.0.0.1\\guest\\pkg.zip", m_work);
    Sh("mv /run/systemd/c9.away /run/systemd/sessions/c9 && mv /run/systemd/u.away /run/systemd/users/4300");
    EXPECT_EQ("", line);
    EXPECT_LE(1, testlog::Count("Unable to get active username", 5));
    EXPECT_EQ(0, testlog::Count("SMBgio::mount crashed", 4));
}

TEST(SMBgioTest, RefusesWhatIsNoShare) {
    SMBgio share("http://127.0.0.1/x", "/tmp");
    testlog::Clear();
    EXPECT_FALSE(share.mount());
    EXPECT_FALSE(share.unMount());
    EXPECT_EQ(2, testlog::Count("invalid smb path(http://127.0.0.1/x)", 4));
    std::string err, out;
    EXPECT_EQ(-1, share.runUserProcess({}, err, out));
    EXPECT_EQ(1, testlog::Count("no command is passed", 5));
    EXPECT_FALSE(share.copyFile("", "/tmp"));
    EXPECT_EQ("'it'\\''s'", ShellQuote("it's"));
}

}  // namespace
