#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/statvfs.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "common/util/unique_fd.h"
#include "../support/log_capture.h"
#include "fw_fixture.h"
#include "handlers/fw_update/location_secret.h"
#include "handlers/fw_update/room_ledger.h"
#include "handlers/fw_update/staging_tree.h"
#include "../support/temp_dir.h"

namespace fs = boost::filesystem;
using fwtest::Quote;
using fwtest::Sh;

namespace {

constexpr uid_t kDesk = 4301;

// Where the login part ends decides both what a log shows and whether a share
// location counts as one with a password (refused).
TEST(LocationSecret, PasswordsAreMaskedInEveryKindOfLocation) {
    const struct {
        const char* location;
        const char* shown;
        const char* password;  // as a share login: null when it has none
    } cases[] = {
        {"ftp://admin:s3cret@10.0.0.1/fw.zip", "ftp://admin:***@10.0.0.1/fw.zip", "s3cret"},
        {"ftp://user:pw@host:2121/fw.zip", "ftp://user:***@host:2121/fw.zip", "pw"},
        // A user alone, with a port: the ":" is the port's.
        {"ftp://user@host:2121/fw.zip", "ftp://user@host:2121/fw.zip", nullptr},
        {"smb://deskfw@h:445/s/a.zip", "smb://deskfw@h:445/s/a.zip", nullptr},
        {"http://user@host/a.zip", "http://user@host/a.zip", nullptr},
        {"http://host:8080/a.zip", "http://host:8080/a.zip", nullptr},
        {"\\\\deskfw@127.0.0.1\\secure\\pkg.zip", "\\\\deskfw@127.0.0.1\\secure\\pkg.zip", nullptr},
        // "@", ":", "/", "\" in the password: the login ends at the last "@".
        {"http://u:p@ss@host:8080/a.zip", "http://u:***@host:8080/a.zip", "p@ss"},
        {"http://u:a:b@host/a.zip", "http://u:***@host/a.zip", "a:b"},
        {"https://fwuser:Pw/Zz-secret@host/pkg.zip", "https://fwuser:***@host/pkg.zip", "Pw/Zz-secret"},
        {"https://fwuser:Pw\\Zz-secret@host:8443/pkg.zip", "https://fwuser:***@host:8443/pkg.zip", "Pw\\Zz-secret"},
        {"ftp://u:pa#ss?x@host/x.zip", "ftp://u:***@host/x.zip", "pa#ss?x"},
        {"https://u:secret@host", "https://u:***@host", "secret"},
        {"\\\\deskfw:Secret-42@127.0.0.1\\secure\\pkg.zip", "\\\\deskfw:***@127.0.0.1\\secure\\pkg.zip", "Secret-42"},
        {"\\\\deskfw:Pw\\Zz-secret@127.0.0.1\\secure\\good.zip", "\\\\deskfw:***@127.0.0.1\\secure\\good.zip",
         "Pw\\Zz-secret"},
        {"\\\\deskfw:Pw/Zz-secret@127.0.0.1\\secure\\good.zip", "\\\\deskfw:***@127.0.0.1\\secure\\good.zip",
         "Pw/Zz-secret"},
        {"smb://deskfw:Pw/Zz-secret@127.0.0.1/secure/good.zip", "smb://deskfw:***@127.0.0.1/secure/good.zip",
         "Pw/Zz-secret"},
        // A ":" and "@" of a path or a query are no login; a URL's query and fragment are masked.
        {"\\\\127.0.0.1\\guest\\a:b@c.zip", "\\\\127.0.0.1\\guest\\a:b@c.zip", nullptr},
        {"\\\\127.0.0.1\\guest\\fw#2.zip", "\\\\127.0.0.1\\guest\\fw#2.zip", nullptr},
        {"https://host/get?u=a:b@c.zip", "https://host/get?***", nullptr},
        {"https://host/pkg.zip?X-Amz-Signature=SECRET&X-Amz-Credential=AKID", "https://host/pkg.zip?***", nullptr},
        {"https://host/pkg.zip#token=SECRET", "https://host/pkg.zip#***", nullptr},
        {"https://u:secret@host:443/x.zip?sig=S#f", "https://u:***@host:443/x.zip?***#***", "secret"},
        {"", "", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.location);
        EXPECT_EQ(c.shown, MaskedLocation(c.location));
        ShareLogin login = SplitShareLogin(c.location);
        EXPECT_EQ(c.password != nullptr, login.hasPassword);
        EXPECT_EQ(c.password != nullptr ? c.password : "", login.password);
    }
}

TEST(LocationSecret, ShareLoginsKeepThePasswordOffTheUrl) {
    const struct {
        const char* url;
        const char* bare;
        const char* password;
        bool hasPassword, hasUser, hasDomain;
    } cases[] = {
        {"smb://deskfw:Secret-42@127.0.0.1/secure/pkg.zip", "smb://deskfw@127.0.0.1/secure/pkg.zip", "Secret-42", true,
         true, false},
        {"smb://WG;deskfw:p%40ss%20x@h/s", "smb://WG;deskfw@h/s", "p@ss x", true, true, true},
        {"smb://:pw@h/s/a.zip", "smb://h/s/a.zip", "pw", true, false, false},
        {"smb://deskfw@h/s", "smb://deskfw@h/s", "", false, false, false},
        {"smb://h/s/it's;$x.zip", "smb://h/s/it's;$x.zip", "", false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        ShareLogin login = SplitShareLogin(c.url);
        EXPECT_EQ(c.bare, login.url);
        EXPECT_EQ(c.password, login.password);
        EXPECT_EQ(c.hasPassword, login.hasPassword);
        if (!c.hasPassword) continue;
        EXPECT_EQ(c.hasUser, login.hasUser);
        EXPECT_EQ(c.hasDomain, login.hasDomain);
    }
}

// A staging folder of the desk user with a package-like tree, a root folder
// outside it that nothing may touch, and root's target folder.
class StagingTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_staging = m_dir.file("staging");
        m_target = m_dir.file("target");
        m_victim = m_dir.file("victim");
        Sh("rm -rf " + Quote(m_staging) + " " + Quote(m_target));
        Sh("mkdir -p " + Quote(m_staging + "/bin/deep") + " " + Quote(m_target) + " " + Quote(m_victim + "/keep"));
        m_dir.write("staging/recipe.xml", "<Recipe/>\n");
        m_dir.write("staging/bin/deep/fw.bin", std::string(5000, 'x'));
        m_dir.write("victim/keep/file", "root's\n");
        Sh("chown -R " + std::to_string(kDesk) + " " + Quote(m_staging));
        Sh("chmod 0700 " + Quote(m_target));
        testlog::Clear();
    }
    StagingCopy Copy(uint64_t budget = 1 << 20) {
        UniqueFd staging(open(m_staging.c_str(), O_RDONLY | O_DIRECTORY));
        UniqueFd target(open(m_target.c_str(), O_RDONLY | O_DIRECTORY));
        return CopyStagingTree(staging.get(), kDesk, target.get(), budget);
    }
    // The victim folder and its content, with owners and modes.
    std::string Victim() const {
        return fwtest::ShOut("cd " + Quote(m_victim) + " && find . -printf '%p %u %m %s\\n' | sort");
    }
    bool Remove() const {
        UniqueFd parent(open(m_dir.path().c_str(), O_RDONLY | O_DIRECTORY));
        return RemoveTreeAt(parent.get(), "staging");
    }

    TempDir m_dir;
    std::string m_staging, m_target, m_victim;
};

TEST_F(StagingTest, CopiesFoldersAndFilesAsFreshFilesOfRoot) {
    ASSERT_EQ(StagingCopy::Copied, Copy());
    EXPECT_EQ(std::string(5000, 'x'), ReadFile(m_target + "/bin/deep/fw.bin"));
    EXPECT_EQ("<Recipe/>\n", ReadFile(m_target + "/recipe.xml"));
    for (const char* path : {"/bin", "/bin/deep", "/recipe.xml", "/bin/deep/fw.bin"}) {
        struct stat st;
        ASSERT_EQ(0, lstat((m_target + path).c_str(), &st)) << path;
        EXPECT_EQ(0u, st.st_uid) << path;
        EXPECT_EQ(S_ISDIR(st.st_mode) ? 0755u : 0644u, st.st_mode & 07777) << path;
    }
    // Every folder of the staging copy is root's before it is listed.
    for (const char* path : {"", "/bin", "/bin/deep"}) {
        struct stat st;
        ASSERT_EQ(0, stat((m_staging + path).c_str(), &st));
        EXPECT_EQ(0u, st.st_uid) << path;
        EXPECT_EQ(0700u, st.st_mode & 07777) << path;
    }
    EXPECT_TRUE(Remove());
    EXPECT_FALSE(fs::exists(m_staging));
}

TEST_F(StagingTest, EntriesThatCouldReachOutsideAreRefusedAndRemovedWithoutFollowing) {
    const std::string before = Victim();
    const struct {
        const char* what;
        std::string plant;
    } cases[] = {
        {"link to a root folder", "ln -s " + Quote(m_victim) + " " + Quote(m_staging + "/bin/x")},
        {"link to a root file", "ln -s " + Quote(m_victim + "/keep/file") + " " + Quote(m_staging + "/bin/f")},
        {"link in place of a folder",
         "mv " + Quote(m_staging + "/bin/deep") + " " + Quote(m_staging + "/moved") + " && ln -s " +
             Quote(m_victim + "/keep") + " " + Quote(m_staging + "/bin/deep")},
        {"named pipe", "mkfifo " + Quote(m_staging + "/bin/pipe")},
        {"file of another owner", "ln " + Quote(m_victim + "/keep/file") + " " + Quote(m_staging + "/bin/hard")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        Sh(c.plant);
        if (std::string(c.what) != "file of another owner")
            Sh("chown -h " + std::to_string(kDesk) + " " + Quote(m_staging) + "/*/* " + Quote(m_staging) + "/*");
        EXPECT_EQ(StagingCopy::Refused, Copy());
        EXPECT_TRUE(Remove());
        EXPECT_FALSE(fs::exists(m_staging));
        EXPECT_EQ(before, Victim());
    }
}

TEST_F(StagingTest, CopyStopsAtItsBudget) {
    EXPECT_EQ(StagingCopy::TooLarge, Copy(4000));
    // A sparse file shows its whole size and is refused before anything is written.
    SetUp();
    Sh("truncate -s 1T " + Quote(m_staging + "/bin/deep/fw.bin"));
    EXPECT_EQ(StagingCopy::TooLarge, Copy());
    struct stat st;
    EXPECT_NE(0, stat((m_target + "/bin/deep/fw.bin").c_str(), &st));
    EXPECT_TRUE(Remove());
}

TEST_F(StagingTest, RemoveTreeTakesAPathOfRoot) {
    Sh("ln -s " + Quote(m_victim) + " " + Quote(m_staging + "/bin/x"));
    const std::string before = Victim();
    EXPECT_TRUE(RemoveTree(m_staging));
    EXPECT_FALSE(fs::exists(m_staging));
    EXPECT_EQ(before, Victim());
    EXPECT_TRUE(RemoveTree(m_staging));  // nothing there is nothing to do
}

// Reservations of one file system share its room, whoever holds them; another
// file system's room is its own; what is released is room again.
TEST(RoomReservationTest, ReservationsShareTheRoomOfTheirFileSystem) {
    TempDir dir;
    fwtest::SmallFileSystem small(dir.file("a"), "8m,nr_inodes=1000");
    fwtest::SmallFileSystem other(dir.file("b"), "8m");
    PackageRoom room;
    ASSERT_TRUE(RoomBelow(dir.file("a"), room));
    const uint64_t most = room.bytes * 3 / 5;

    auto first = std::make_unique<RoomReservation>(dir.file("a"));
    RoomReservation second(dir.file("a/not/made/yet"));  // the nearest folder counts
    RoomReservation elsewhere(dir.file("b"));
    EXPECT_TRUE(first->reserve(most, 600));
    EXPECT_FALSE(second.reserve(most));
    EXPECT_FALSE(second.reserve(1, 400));
    EXPECT_EQ(0u, second.bytes());
    EXPECT_TRUE(elsewhere.reserve(most, 600));
    PackageRoom left;
    ASSERT_TRUE(second.available(left));
    EXPECT_EQ(room.bytes - most, left.bytes);
    EXPECT_EQ(room.files - 600, left.files);
    EXPECT_EQ(room.bytes - most, second.reserveUpTo(UINT64_MAX));
    EXPECT_EQ(0u, RoomReservation(dir.file("a")).reserveUpTo(1));
    second.release(1000);
    EXPECT_EQ(1000u, RoomReservation(dir.file("a")).reserveUpTo(UINT64_MAX));  // released at its end
    first.reset();
    EXPECT_TRUE(second.reserve(most - 1000, 600));
    second.releaseAll();
    ASSERT_TRUE(second.available(left));
    EXPECT_EQ(room.bytes, left.bytes);
}

// Writers that reserve each piece before writing it and release it after: the
// file system never fills, whatever their number, and all stop at the room.
TEST(RoomReservationTest, ParallelWritersNeverFillTheFileSystem) {
    TempDir dir;
    fwtest::SmallFileSystem small(dir.file("fs"), "8m");
    const std::string folder = dir.file("fs");
    std::atomic<bool> full{false};
    std::atomic<int> refusedWriters{0};
    std::vector<std::thread> writers;
    for (int n = 0; n < 6; ++n) {
        writers.emplace_back([&, n] {
            RoomReservation reservation(folder);
            UniqueFd file(open((folder + "/w" + std::to_string(n)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
            const std::string piece(64 << 10, 'x');
            while (reservation.reserve(piece.size())) {
                if (write(file.get(), piece.data(), piece.size()) != static_cast<ssize_t>(piece.size())) full = true;
                reservation.release(piece.size());
            }
            ++refusedWriters;
        });
    }
    for (std::thread& writer : writers) writer.join();
    EXPECT_FALSE(full);
    EXPECT_EQ(6, refusedWriters);
    struct statvfs st;
    ASSERT_EQ(0, statvfs(folder.c_str(), &st));
    EXPECT_GT(st.f_bavail, 0u);
    PackageRoom room;
    ASSERT_TRUE(RoomBelow(folder, room));
    EXPECT_LT(room.bytes, 64u << 10);  // the writers used the room up to the last piece
}

}  // namespace
