/*
 * Tests the scheduler's command pipe from the text parser up to the running thread. Parser and
 * handler are called directly with strings, and the zone watcher runs alone on its own thread. The
 * remaining tests call Initialize, which makes the pipe, then run ThreadFunction, write lines as
 * cron would and follow progress through log entries. A started thread is ended by StopThread and
 * joined before DeInitialize takes the pipe away.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "handlers/scheduler_handler/scheduler_handler.h"
#include "schedule_fixture.h"

namespace {

// The machine-wide clock lock (tests/harness/clock_lock.py), held exclusively
// while the clock is set: no test that waits for a daemon's timers runs then.
class ClockLock {
public:
    // Close-on-exec keeps the "date" child from inheriting the descriptor, which would share the
    // lock. If opening or locking fails, held() stays false, so the caller has to check it.
    ClockLock() : m_fd(open("/var/tmp/zorvex-test-clock.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
        m_held = m_fd >= 0 && flock(m_fd, LOCK_EX) == 0;
    }
    ~ClockLock() {
        // Closing the descriptor releases the lock.
        if (m_fd >= 0) close(m_fd);
    }
    // A copy would close the same descriptor a second time.
    ClockLock(const ClockLock&) = delete;
    ClockLock& operator=(const ClockLock&) = delete;
    bool held() const { return m_held; }

private:
    int m_fd;
    bool m_held = false;
};

class PipeTest : public ScheduleTest {};

// Turns an event into a short text so that whole lists can be compared. Only an ACTION shows its
// serial and numbers.
std::string Describe(const PipeEvent_t& e) {
    switch (e.kind) {
    case PipeEvent_t::REFRESH: return "refresh";
    case PipeEvent_t::LESS_ARGUMENT: return "less";
    case PipeEvent_t::BAD_NUMBER: return "bad";
    case PipeEvent_t::ACTION: return e.serial + " " + std::to_string(e.action) + " " + std::to_string(e.value);
    }
    return "";
}

std::vector<std::string> Parse(const std::string& text) {
    std::vector<std::string> out;
    for (const PipeEvent_t& e : SchedulerHandler::ParsePipeText(text)) out.push_back(Describe(e));
    return out;
}

TEST_F(PipeTest, LinesAreReadInOrder) {
    // Numbers are narrowed after parsing: action 257 keeps its low 8 bits and becomes 1, and value
    // 70000 becomes 70000 - 65536 = 4464. A number too large to parse at all is reported as bad. A
    // leading plus sign and letters after the digits are accepted, extra fields are ignored, and
    // REFRESH counts only as the first word. Leading blanks are skipped here, and a last line
    // without a line feed is still read.
    struct Case {
        std::string text;
        std::vector<std::string> events;
    } cases[] = {
        {"REFRESH\n", {"refresh"}},
        {"REFRESH more fields\n", {"refresh"}},
        {"CN12345 REFRESH 1\n", {"bad"}},
        {"CN12345 1\nCN12345 3 7\n", {"less", "CN12345 3 7"}},
        {"CN12345 x 5\nCN12345 1 5\n", {"bad", "CN12345 1 5"}},
        {"CN12345 2 5\n", {"CN12345 2 5"}},
        {"CN12345 257 5\n", {"CN12345 1 5"}},
        {"CN12345 1 70000\n", {"CN12345 1 4464"}},
        {"CN12345 1 99999999999999999999\n", {"bad"}},
        {"CN12345\t 3\t\t1 extra\n\n\n", {"CN12345 3 1"}},
        {"CN12345 +3 1x\n", {"CN12345 3 1"}},
        {"partial 3", {"less"}},
        {" \t 52C57 70000\n  CN1 1 2\n", {"less", "CN1 1 2"}},
        {"", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(Parse(c.text), c.events) << c.text;
}

TEST_F(PipeTest, HandlingLogsAndSkips) {
    // One line for each outcome: A is too short, B has a bad number, C has an action that parses
    // but is not acted on, D sleeps and E powers off. A faulty line does not stop those after it.
    SchedulerHandler::HandlePipeEvents(SchedulerHandler::ParsePipeText("A 1\nB x 1\nC 2 1\nD 1 1\nE 3 1\n"));
    EXPECT_EQ(log.Count("Less argument"), 1u);
    EXPECT_EQ(log.Count("SET_SLEEP event (D)"), 1u);
    EXPECT_EQ(log.Count("SET_POWER_OFF event (E)"), 1u);
    EXPECT_EQ(log.Count("SET_SLEEP event (C)") + log.Count("SET_POWER_OFF event (C)"), 0u);
    // No monitor is listed: the command handler says so for each action.
    EXPECT_EQ(log.Count("No matching monitor with provided MontorSerialNumber"), 2u);
}

// A zone whose daylight-saving time begins in a few seconds: the offset
// changes at a real instant without the clock moving.
TEST_F(PipeTest, DaylightSavingSwitchCountsAsZoneChange) {
    // Six seconds leave time for the watcher to start before the switch.
    time_t at = time(nullptr) + 6;
    struct tm u;
    gmtime_r(&at, &u);
    char zone[80];
    // Standard time equals UTC here, so the UTC fields of the chosen instant are also its local
    // time. The rule counts days from zero, as tm_yday does, and the modulo keeps the end date
    // within the year when the test runs in its last days.
    std::snprintf(zone, sizeof zone, "STD0DST-1,%d/%02d:%02d:%02d,%d/0", u.tm_yday, u.tm_hour, u.tm_min, u.tm_sec,
                  (u.tm_yday + 2) % 365);
    setenv("TZ", zone, 1);
    tzset();
    auto changed = std::make_shared<EventUtil>();
    auto terminate = std::make_shared<EventUtil>();
    std::thread watcher(&SchedulerHandler::TimeZoneChangeMonitor, changed, terminate);
    struct pollfd fd = {changed->get_fd(), POLLIN, 0};
    // Not fatal on failure, because the watcher still has to be told to end and be joined.
    EXPECT_EQ(poll(&fd, 1, 15000), 1);
    terminate->SetEvent();
    watcher.join();
    EXPECT_EQ(log.Count("TimeZone change detected"), 1u);
    EXPECT_EQ(log.Count("Terminating TimeZoneChangeMonitor"), 1u);
}

// The scheduler thread as the daemon runs it, with its real pipe below a
// private working folder.
class SchedulerThreadTest : public ScheduleTest {
protected:
    void SetUp() override {
        ScheduleTest::SetUp();
        // The empty tmpfs covers the real folder, so the pipe is made in a place that vanishes
        // with the mount.
        ASSERT_EQ(std::system("mount -t tmpfs tmpfs /etc/opt && mkdir /etc/opt/ZorvexDisplayService"), 0);
    }
    void TearDown() override {
        // The lazy unmount succeeds even if something below the folder is still open.
        std::system("umount -l /etc/opt");
        ScheduleTest::TearDown();
    }
};

TEST_F(SchedulerThreadTest, PipeIsOwnerOnlyAndReplacesAPlainFile) {
    Put(STR_CRON_PIPENAME, "left by a writer\n");
    mode_t old = umask(0);
    ASSERT_TRUE(SchedulerHandler::Initialize());
    umask(old);
    struct stat st;
    // lstat does not follow a symbolic link, so only a real pipe at the path passes.
    ASSERT_EQ(lstat(STR_CRON_PIPENAME, &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(Mode(SCHEDULER_SETTINGS_FILE), 0600u);
    SchedulerHandler::DeInitialize();
    EXPECT_EQ(lstat(STR_CRON_PIPENAME, &st), -1);
}

TEST_F(SchedulerThreadTest, ThreadReadsThePipeAndEndsOnTerminate) {
    ASSERT_TRUE(SchedulerHandler::Initialize());
    std::thread thread(&SchedulerHandler::ThreadFunction);
    // A non-blocking open for writing fails when no reader has the pipe open. It works here
    // whether or not the new thread has run yet, because Initialize already holds the reading end.
    int fd = open(STR_CRON_PIPENAME, O_WRONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    std::string lines = "CN1 1\nREFRESH\nCN2 3 9\n";
    ASSERT_EQ(write(fd, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
    // The last of the three lines: once it is logged, the two before it have been handled and
    // their counts are final.
    EXPECT_TRUE(log.WaitFor("SET_POWER_OFF event (CN2)"));
    EXPECT_EQ(log.Count("Less argument"), 1u);
    EXPECT_EQ(log.Count("Crontab updated"), 1u);
    close(fd);
    SchedulerHandler::StopThread();
    thread.join();
    EXPECT_EQ(log.Count("Scheduler Handler Thread exit triggered"), 1u);
    EXPECT_EQ(log.Count("Terminating TimeChangeMonitor"), 1u);
    EXPECT_EQ(log.Count("Terminating TimeZoneChangeMonitor"), 1u);
    SchedulerHandler::DeInitialize();
}

TEST_F(SchedulerThreadTest, TerminateWinsOverPendingPipeData) {
    ASSERT_TRUE(SchedulerHandler::Initialize());
    int fd = open(STR_CRON_PIPENAME, O_WRONLY | O_NONBLOCK);
    ASSERT_EQ(write(fd, "CN1 1 1\n", 8), 8);
    // The stop is set before the thread function runs, and that function is called on this thread.
    // It has to return by itself with the line still unread in the pipe.
    SchedulerHandler::StopThread();
    SchedulerHandler::ThreadFunction();
    EXPECT_EQ(log.Count("Crontab trigger event"), 0u);
    close(fd);
    SchedulerHandler::DeInitialize();
}

// Returns 0 when nothing is at the path or when it is not a pipe, so the tests can use 0 for "no
// pipe".
ino_t PipeInode() {
    struct stat st;
    return lstat(STR_CRON_PIPENAME, &st) == 0 && S_ISFIFO(st.st_mode) ? st.st_ino : 0;
}

// Another process's pipe at the path (made after ours was taken away) outlives our stop.
TEST_F(SchedulerThreadTest, StopRemovesOnlyThePipeItOpened) {
    ASSERT_TRUE(SchedulerHandler::Initialize());
    ASSERT_EQ(unlink(STR_CRON_PIPENAME), 0);
    ASSERT_EQ(mkfifo(STR_CRON_PIPENAME, 0600), 0);
    ino_t foreign = PipeInode();
    SchedulerHandler::DeInitialize();
    // The path is the same, so only the inode tells the two pipes apart.
    EXPECT_EQ(PipeInode(), foreign);
}

// Taken away between the start and the thread's watch: made again as the thread begins.
TEST_F(SchedulerThreadTest, PipeRemovedBeforeTheThreadRunsIsMadeAgain) {
    ASSERT_TRUE(SchedulerHandler::Initialize());
    ASSERT_EQ(unlink(STR_CRON_PIPENAME), 0);
    std::thread thread(&SchedulerHandler::ThreadFunction);
    // By this entry the thread has made the missing pipe again.
    ASSERT_TRUE(log.WaitFor("Wait for event ..."));
    EXPECT_NE(PipeInode(), 0u);
    int fd = open(STR_CRON_PIPENAME, O_WRONLY | O_NONBLOCK);
    EXPECT_GE(fd, 0) << "a reader holds the pipe";
    EXPECT_EQ(write(fd, "REFRESH\n", 8), 8);
    close(fd);
    EXPECT_TRUE(log.WaitFor("Crontab updated"));
    SchedulerHandler::StopThread();
    thread.join();
    SchedulerHandler::DeInitialize();
    EXPECT_EQ(PipeInode(), 0u);
}

// A pipe removed under the running thread is made again, and cron's lines reach the thread through it.
TEST_F(SchedulerThreadTest, RemovedPipeIsMadeAgain) {
    ASSERT_TRUE(SchedulerHandler::Initialize());
    std::thread thread(&SchedulerHandler::ThreadFunction);
    ASSERT_TRUE(log.WaitFor("Wait for event ..."));
    for (const char* how : {"removed", "renamed away"}) {
        SCOPED_TRACE(how);
        ino_t before = PipeInode();
        EXPECT_NE(before, 0u);
        if (std::string(how) == "removed") {
            ASSERT_EQ(unlink(STR_CRON_PIPENAME), 0);
        } else {
            // The old pipe lives on under another name in the same folder, so the thread has to
            // notice that the path is empty, not that its pipe is gone.
            ASSERT_EQ(rename(STR_CRON_PIPENAME, "/etc/opt/ZorvexDisplayService/old-pipe"), 0);
        }
        bool back = false;
        // Waits up to 200 times 25 ms, about five seconds, for a pipe with a new inode.
        for (int i = 0; i < 200 && !back; ++i) {
            back = PipeInode() != 0 && PipeInode() != before;
            if (!back) std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        EXPECT_TRUE(back);
        if (!back) break;  // the thread is still to be stopped
        // Counted before the write, so the wait below can only be met by this round's REFRESH and
        // not by an earlier one.
        size_t handled = log.Count("Crontab updated");
        int fd = open(STR_CRON_PIPENAME, O_WRONLY | O_NONBLOCK);
        EXPECT_EQ(write(fd, "REFRESH\n", 8), 8);
        close(fd);
        EXPECT_TRUE(log.WaitFor("Crontab updated", handled + 1));
    }
    SchedulerHandler::StopThread();
    thread.join();
    SchedulerHandler::DeInitialize();
    EXPECT_EQ(PipeInode(), 0u);
}

TEST_F(SchedulerThreadTest, ClockSetToItselfRebuilds) {
    ASSERT_TRUE(SchedulerHandler::Initialize());
    std::thread thread(&SchedulerHandler::ThreadFunction);
    // The watcher must have armed its timer before the clock is set.
    ASSERT_TRUE(log.WaitFor("Wait for event ..."));
    bool seen = false;
    {
        // The inner block frees the lock as soon as the clock has been set, before the slower
        // waits on the log.
        ClockLock lock;
        ASSERT_TRUE(lock.held());
        // Sets the clock to its own current time until the watcher reports it, at most 50 times
        // with a wait of 200 ms each.
        for (int i = 0; i < 50 && !seen; ++i) {
            ASSERT_EQ(std::system("date -s \"@$(date +%s.%N)\" >/dev/null"), 0);
            seen = log.WaitFor("Time changed / next year triggered", 1, std::chrono::milliseconds(200));
        }
    }
    EXPECT_TRUE(seen);
    EXPECT_TRUE(log.WaitFor("Sudden time change detected"));
    EXPECT_TRUE(log.WaitFor("UpdateCron Exit", 2));
    SchedulerHandler::StopThread();
    thread.join();
    SchedulerHandler::DeInitialize();
}

}  // namespace
