// Children of the daemon side by side and their signal state, with the
// daemon's own signal set-up: SIGCHLD and SIGHUP ignored, the stop signals
// blocked in every thread. Runs in a private mount namespace (desk_stand_in.h).

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/util/child_process.h"
#include "common/util/notify.h"
#include "common/util/user_info.h"
#include "../support/log_capture.h"
#include "desk_stand_in.h"
#include "../support/temp_dir.h"

namespace {

// An empty signal mask as /proc/self/status prints it: 16 hex digits, one bit for each of 64
// signals.
const char* const kNoSignals = "0000000000000000";

// The daemon's signal state in the calling thread (and the threads it starts).
class DaemonSignals {
public:
    // The old dispositions are read before they are replaced, so that the destructor can put them
    // back.
    DaemonSignals() {
        sigaction(SIGCHLD, nullptr, &m_chld);
        sigaction(SIGHUP, nullptr, &m_hup);
        // While SIGCHLD is ignored the kernel discards ended children by itself and waitpid fails
        // with ECHILD, which makes exit codes hard to get. The tests run the children under
        // exactly this condition.
        signal(SIGCHLD, SIG_IGN);
        signal(SIGHUP, SIG_IGN);
        sigset_t stops;
        sigemptyset(&stops);
        for (int sig : {SIGINT, SIGQUIT, SIGUSR1, SIGTERM, SIGTSTP, SIGRTMIN}) sigaddset(&stops, sig);
        // A thread inherits the mask of the thread that creates it, so this object has to exist
        // before a test starts its threads.
        pthread_sigmask(SIG_BLOCK, &stops, &m_mask);
    }
    ~DaemonSignals() {
        pthread_sigmask(SIG_SETMASK, &m_mask, nullptr);
        sigaction(SIGCHLD, &m_chld, nullptr);
        sigaction(SIGHUP, &m_hup, nullptr);
    }

private:
    struct sigaction m_chld;
    struct sigaction m_hup;
    sigset_t m_mask;
};

struct Disposition {
    void (*handler)(int);
    int flags;
    bool operator==(const Disposition& o) const { return handler == o.handler && flags == o.flags; }
};

Disposition ChildDisposition() {
    struct sigaction sa;
    sigaction(SIGCHLD, nullptr, &sa);
    return {sa.sa_handler, sa.sa_flags};
}

// Processes whose parent is this one, zombies included, as /proc lists them.
std::vector<std::string> ChildrenInProc() {
    std::vector<std::string> found;
    DIR* proc = opendir("/proc");
    while (struct dirent* entry = readdir(proc)) {
        std::string pid = entry->d_name;
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        // A process may end between the listing and this read. The line then stays empty, no
        // bracket is found and the entry is skipped.
        std::ifstream stat("/proc/" + pid + "/stat");
        std::string line;
        std::getline(stat, line);
        // The program name in brackets may itself hold spaces and brackets, so the last one
        // counts: "12 (a) b) S 7" leaves "S 7", state S and parent 7.
        size_t close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        std::string state;
        long ppid = 0;
        rest >> state >> ppid;
        if (ppid == getpid()) found.push_back(pid + " " + state + " " + line.substr(0, close + 1));
    }
    closedir(proc);
    return found;
}

struct Outcome {
    int code;
    std::string out;
    std::string err;
    bool operator==(const Outcome& o) const { return code == o.code && out == o.out && err == o.err; }
};

struct RunCase {
    const char* name;
    std::function<Outcome()> run;
    Outcome expected;
};

Outcome Args(const std::vector<std::string>& argv) {
    Outcome r{};
    r.code = runProcess(argv, "", r.out, r.err);
    return r;
}

// Far more than a pipe holds by default (64 KiB), so the output arrives whole only if it is read
// while the child is still writing. The zero bytes also show that it is not handled as a C string.
const std::string kMegabytes(2500000, '\0');
const std::string kTable = "0 22 * * 1-5 /usr/bin/true # Écran 睡眠 🌙\n";

// Built on the first call, which C++ makes safe among threads, and constant afterwards, so the
// runners share it without a lock. Exit 3 is expected as 3, and death by signal 9 as the plain
// signal number 9.
const std::vector<RunCase>& Cases() {
    static const std::vector<RunCase> cases = {
        {"exit 0", [] { return Args({"true"}); }, {0, "", ""}},
        {"exit 3", [] { return Args({"sh", "-c", "echo three; echo err >&2; exit 3"}); }, {3, "three\n", "err\n"}},
        {"killed by 9", [] { return Args({"sh", "-c", "kill -9 $$"}); }, {9, "", ""}},
        {"megabytes", [] { return Args({"head", "-c", "2500000", "/dev/zero"}); }, {0, kMegabytes, ""}},
        {"command line", [] {
             // Once unescaped, the script is printf '[%s]' "$0"; exit 4 and the next argument, a
             // b, becomes its $0. The output [a b] shows that the quoted argument stayed in one
             // piece and that $0 was left for the inner shell.
             Outcome r{};
             r.code = runProcess("sh -c \"printf '[%s]' \\\"$0\\\"; exit 4\" \"a b\"", "", r.out, r.err);
             return r;
         }, {4, "[a b]", ""}},
        {"standard input", [] {
             Outcome r{};
             // cat ends only at the end of its input, so this returns only if the writing end is
             // closed after the text.
             r.code = runProcessInput({"cat"}, kTable, r.out, r.err);
             return r;
         }, {0, kTable, ""}},
    };
    return cases;
}

class ChildrenTest : public ::testing::Test {
protected:
    void SetUp() override { testlog::Clear(); }
    deskstandin::Desk desk;
};

TEST_F(ChildrenTest, ConcurrentRunsAndNoticesEachGetTheirOwnResult) {
    DaemonSignals daemonSignals;
    // Taken after DaemonSignals has set SIGCHLD to ignored; the comparison at the end shows that
    // no run left the process-wide disposition changed.
    const Disposition before = ChildDisposition();
    const int kRunners = 8, kRounds = 6, kNoticeThreads = 2, kNotices = 6;
    std::atomic<int> wrong{0};
    std::vector<std::string> failures;
    std::mutex failuresLock;
    auto fail = [&](const std::string& what) {
        ++wrong;
        std::lock_guard<std::mutex> lock(failuresLock);
        // Keeps the printed list short; wrong still counts every failure.
        if (failures.size() < 10) failures.push_back(what);
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kRunners; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                for (size_t i = 0; i < Cases().size(); ++i) {
                    // Each runner starts at another case, thread 0 at case 0 and thread 1 at case
                    // 1, so different kinds of children overlap. In all there are 8 * 6 * 6 = 288
                    // runs.
                    const RunCase& c = Cases()[(i + t) % Cases().size()];
                    try {
                        Outcome got = c.run();
                        if (!(got == c.expected)) fail(std::string(c.name) + ": code " + std::to_string(got.code));
                    } catch (const std::exception& e) {
                        fail(std::string(c.name) + ": " + e.what());
                    }
                }
            }
        });
    }
    // Two threads with six notices each make 12 different titles. They are compared as sets
    // because the order of arrival is open.
    std::set<std::string> titles;
    for (int t = 0; t < kNoticeThreads; ++t) {
        for (int n = 0; n < kNotices; ++n) titles.insert("Écran " + std::to_string(t) + "." + std::to_string(n) + " 🌙");
        threads.emplace_back([t] {
            for (int n = 0; n < kNotices; ++n) notifySend("Écran " + std::to_string(t) + "." + std::to_string(n) + " 🌙", "body");
        });
    }
    for (auto& thread : threads) thread.join();

    EXPECT_EQ(0, wrong.load()) << ::testing::PrintToString(failures);
    std::set<std::string> shown;
    for (const auto& record : desk.Records()) {
        ASSERT_EQ(4u, record.args.size());
        // The arguments are -a, the application name, the title and the body, so index 2 is the
        // title.
        shown.insert(record.args[2]);
    }
    EXPECT_EQ(titles, shown);
    for (const LogLine& line : testlog::Lines()) {
        EXPECT_EQ(std::string::npos, line.message.find("Notify command")) << line.message;
    }
    // The list includes zombies, so an empty one means that every child has ended and been reaped.
    EXPECT_EQ(std::vector<std::string>{}, ChildrenInProc());
    EXPECT_EQ(before, ChildDisposition());
}

// What a child sees of signals is its own: nothing blocked, nothing ignored.
TEST_F(ChildrenTest, ChildrenStartWithAnEmptyMaskAndDefaultDispositions) {
    DaemonSignals daemonSignals;
    // Ignored signals and the blocked mask survive exec, so a child shows them unless they are
    // reset before its program starts. SIGHUP (1), SIGPIPE (13) and SIGCHLD (17) on their own
    // would give a SigIgn of 0000000000011001.
    signal(SIGPIPE, SIG_IGN);
    std::string out, err;
    ASSERT_EQ(0, runProcess({"grep", "-E", "^Sig(Blk|Ign):", "/proc/self/status"}, "", out, err));
    EXPECT_EQ(std::string("SigBlk:\t") + kNoSignals + "\nSigIgn:\t" + kNoSignals + "\n", out);
    notifySend("mask", "");
    // The disposition belongs to the whole process, so it goes back to the default for the tests
    // that follow.
    signal(SIGPIPE, SIG_DFL);
    auto records = desk.Records();
    ASSERT_EQ(1u, records.size());
    EXPECT_EQ(kNoSignals, records[0].fields["SigBlk"]);
    EXPECT_EQ(kNoSignals, records[0].fields["SigIgn"]);
}

// An update tool started while the daemon blocks the stop signals still stops on them.
TEST_F(ChildrenTest, UpdateToolStopsOnStopSignals) {
    DaemonSignals daemonSignals;
    TempDir dir;
    for (int sig : {SIGTERM, SIGINT}) {
        const std::string pidFile = dir.file("tool." + std::to_string(sig));
        auto result = std::async(std::launch::async, [&] {
            // The rename makes the pid file appear only once it is complete. exec keeps the
            // shell's pid, so the signal sent to that pid hits sleep itself.
            return runProcess({"sh", "-c", "echo $$ > " + pidFile + ".tmp; mv " + pidFile + ".tmp " + pidFile +
                                               "; exec sleep 120"});
        });
        std::string pid;
        while (pid.empty()) {
            std::ifstream(pidFile) >> pid;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_EQ(0, kill(std::stoi(pid), sig));
        // Had the child inherited the blocked mask, sleep would go on for its 120 seconds, well
        // beyond this wait of 60.
        ASSERT_EQ(std::future_status::ready, result.wait_for(std::chrono::seconds(60))) << "signal " << sig;
        EXPECT_EQ(sig, result.get());
    }
}

// The notice runs as the user with the environment a login gives, the text
// as plain arguments.
TEST_F(ChildrenTest, NoticeRunsInTheUsersLoginEnvironment) {
    // A value in the daemon's own environment that must not reach the notice; the login's value is
    // expected below.
    setenv("ZORVEX_LOGIN_FILE", "from the daemon", 1);
    std::string daemonPath = std::getenv("PATH");
    setenv("PATH", "/usr/bin:/bin", 1);  // the recorder is on the user's search path only
    // Quotes, a variable, command substitutions and a pipe: the title arrives unchanged only if no
    // shell interprets it on the way.
    const std::string title = "It's \"$HOME\"; `id` | $(reboot) & done — Ünïcödé 中文 🎉";
    notifySend(title, "body; rm -rf / 'x'");
    setenv("PATH", daemonPath.c_str(), 1);
    unsetenv("ZORVEX_LOGIN_FILE");

    auto records = desk.Records();
    ASSERT_EQ(1u, records.size());
    auto& f = records[0].fields;
    EXPECT_EQ(std::to_string(desk.uid), f["uid"]);
    EXPECT_EQ(desk.home, f["env.HOME"]);
    EXPECT_EQ("nobody", f["env.USER"]);
    EXPECT_EQ("nobody", f["env.LOGNAME"]);
    EXPECT_EQ(desk.shell, f["env.SHELL"]);
    EXPECT_EQ("/usr/local/bin:/usr/bin:/bin:/zorvex-login-path", f["env.PATH"]);
    EXPECT_EQ("C.UTF-8", f["env.LANG"]);
    EXPECT_EQ("C.UTF-8", f["env.LC_MESSAGES"]);
    EXPECT_EQ("from environment", f["env.ZORVEX_LOGIN_FILE"]);
    EXPECT_EQ("unix:path=/run/user/" + std::to_string(desk.uid) + "/bus", f["env.DBUS_SESSION_BUS_ADDRESS"]);
    // Without an existing home folder the notice is expected to run in the root folder.
    EXPECT_EQ(access(desk.home.c_str(), F_OK) == 0 ? desk.home : "/", f["folder"]);
    EXPECT_EQ((std::vector<std::string>{"-a", "Zorvex Display Service", title, "body; rm -rf / 'x'"}),
              records[0].args);
}

// A failing program gives its raw wait status; one that cannot be found gives
// the status a login shell reports for it.
TEST_F(ChildrenTest, NoticeProgramThatFailsOrIsMissing) {
    deskstandin::WriteFile(std::string(deskstandin::kRecords) + "/fail", "");
    notifySend("t", "b");
    // A raw wait status holds the exit code in its second byte, so exit code 1 reads as 1 * 256 =
    // 256.
    EXPECT_EQ(1, testlog::Count("Notify command exit with value: 256", 7));
    ASSERT_EQ(0, unlink("/usr/local/bin/notify-send"));
    // Narrows the login search path to the folder the recorder was just removed from, so that a
    // notify-send installed elsewhere is not found. The shell's code 127 then gives 127 * 256 =
    // 32512.
    deskstandin::Overlay("/etc/login.defs", "ENV_PATH\tPATH=/usr/local/bin\n");
    notifySend("t", "b");
    EXPECT_EQ(1, testlog::Count("Notify command exit with value: 32512", 7)) << ::testing::PrintToString(testlog::Messages());
    for (const LogLine& line : testlog::Lines()) EXPECT_EQ(std::string::npos, line.message.find("Notify command failed"));
}

// An account whose passwd line is longer than the lookup's first buffer is
// still found: its user gets notices and is the desk user for share copies.
TEST_F(ChildrenTest, AccountWithALongPasswdEntry) {
    const std::string gecos(6000, 'g');
    std::ifstream real("/etc/passwd");
    std::ostringstream passwd;
    bool replaced = false;
    for (std::string line; std::getline(real, line);) {
        // The seven characters include the colon, so an account whose name merely begins with
        // nobody does not match.
        if (line.compare(0, 7, "nobody:") == 0) {
            std::vector<std::string> fields;
            std::istringstream in(line);
            for (std::string field; std::getline(in, field, ':');) fields.push_back(field);
            // getline yields no field after a final colon, so an entry with an empty shell has six
            // fields and stops the test here.
            ASSERT_EQ(7u, fields.size()) << line;
            // Field 4, counted from 0, is the free comment text; making it long leaves name, ids,
            // home and shell as they were.
            fields[4] = gecos;
            line = fields[0];
            for (size_t i = 1; i < fields.size(); ++i) line += ":" + fields[i];
            replaced = true;
        }
        passwd << line << "\n";
    }
    // Without a nobody entry the overlay would change nothing and the checks below would prove
    // nothing about long entries.
    ASSERT_TRUE(replaced);
    deskstandin::Overlay("/etc/passwd", passwd.str());

    Account byUid, byName;
    // Looked up by uid and by name, as both ways have to cope with the long entry and agree on the
    // ids.
    ASSERT_TRUE(FindAccount(desk.uid, byUid));
    EXPECT_EQ("nobody", byUid.name);
    EXPECT_EQ(desk.home, byUid.home);
    EXPECT_EQ(desk.shell, byUid.shell);
    ASSERT_TRUE(FindAccount("nobody", byName));
    EXPECT_EQ(desk.uid, byName.uid);
    EXPECT_EQ(byUid.gid, byName.gid);
    EXPECT_FALSE(FindAccount("zorvex-no-such-account", byName));

    EXPECT_EQ("nobody", UserInfo::GetUserName());
    notifySend("long", "entry");
    auto records = desk.Records();
    ASSERT_EQ(1u, records.size()) << ::testing::PrintToString(testlog::Messages());
    EXPECT_EQ(std::to_string(desk.uid), records[0].fields["uid"]);
}

}  // namespace
