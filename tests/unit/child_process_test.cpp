#include "common/util/child_process.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <ostream>
#include <string>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/util/child_start.h"
#include "common/util/desk_user.h"
#include "../support/temp_dir.h"

namespace {

struct Result {
    int code;
    std::string out;
    std::string err;
};

bool operator==(const Result& a, const Result& b) {
    return a.code == b.code && a.out == b.out && a.err == b.err;
}

void PrintTo(const Result& r, std::ostream* os) {
    *os << "{code " << r.code << ", out \"" << r.out << "\", err \"" << r.err << "\"}";
}

Result Execute(const std::string& command, const std::string& folder = "") {
    Result r{};
    r.code = runProcess(command, folder, r.out, r.err);
    return r;
}

// True when this process has no child left, not even one waiting to be reaped.
bool NoChildLeft() {
    int status;
    return waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD;
}

void (*ChildDisposition())(int) {
    struct sigaction sa;
    sigaction(SIGCHLD, nullptr, &sa);
    return sa.sa_handler;
}

// Sets SIGCHLD's disposition for one test and puts the old one back after it,
// so that no later test runs with it.
class ChildDispositionFor {
public:
    explicit ChildDispositionFor(void (*handler)(int)) {
        struct sigaction sa {};
        sa.sa_handler = handler;
        sigemptyset(&sa.sa_mask);
        set_ = sigaction(SIGCHLD, &sa, &saved_) == 0;
    }
    ~ChildDispositionFor() {
        if (set_) sigaction(SIGCHLD, &saved_, nullptr);
    }
    ChildDispositionFor(const ChildDispositionFor&) = delete;
    ChildDispositionFor& operator=(const ChildDispositionFor&) = delete;
    bool set() const { return set_; }

private:
    struct sigaction saved_ {};
    bool set_ = false;
};

// Returns to the process's working folder when the test ends.
class KeepWorkingFolder {
public:
    KeepWorkingFolder() : fd_(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
    ~KeepWorkingFolder() {
        if (fd_ >= 0) {
            if (fchdir(fd_) != 0) ADD_FAILURE() << "cannot return to the working folder";
            close(fd_);
        }
    }
    KeepWorkingFolder(const KeepWorkingFolder&) = delete;
    KeepWorkingFolder& operator=(const KeepWorkingFolder&) = delete;

private:
    int fd_;
};

TEST(RunProcessTest, QuotedWordIsOneArgumentWithoutQuotes) {
    EXPECT_EQ((Result{0, "[two words]\n[plain]\n[say \"hi\"]\n", ""}),
              Execute("printf \"[%s]\\n\" \"two words\" plain \"say \\\"hi\\\"\""));
}

TEST(RunProcessTest, NoShellSeesTheLine) {
    TempDir dir;
    EXPECT_EQ((Result{0, "a;b | c $HOME `id` * > redirected\n", ""}),
              Execute("echo a;b | c $HOME `id` * > redirected", dir.path()));
    EXPECT_FALSE(boost::filesystem::exists(dir.file("redirected")));
}

TEST(RunProcessTest, ExitCodeAndSignalNumber) {
    EXPECT_EQ(3, Execute("sh -c \"exit 3\"").code);
    EXPECT_EQ(0, Execute("true").code);
    EXPECT_EQ(255, Execute("sh -c \"exit 255\"").code);
    EXPECT_EQ(9, Execute("sh -c \"kill -9 $$\"").code);
    EXPECT_EQ(15, Execute("sh -c \"kill -TERM $$\"").code);
}

TEST(RunProcessTest, StandardErrorOnly) {
    EXPECT_EQ((Result{1, "", "oops\n"}), Execute("sh -c \"echo oops >&2; exit 1\""));
}

TEST(RunProcessTest, OutputsAreReplacedNotAppended) {
    Result r{};
    r.out = "old out";
    r.err = "old err";
    r.code = runProcess("true", "", r.out, r.err);
    EXPECT_EQ("", r.out);
    EXPECT_EQ("", r.err);
}

TEST(RunProcessTest, MegabytesOnBothStreamsRunToTheEnd) {
    Result r = Execute("sh -c \"head -c 6000000 /dev/zero; head -c 5000000 /dev/zero >&2; echo done\"");
    EXPECT_EQ(0, r.code);
    EXPECT_EQ(6000005u, r.out.size());
    EXPECT_EQ("done\n", r.out.substr(6000000));
    EXPECT_EQ(5000000u, r.err.size());
}

TEST(RunProcessTest, StandardInputIsDevNull) {
    // cat on an inherited terminal or pipe would wait for input
    Result r = Execute("cat");
    EXPECT_EQ(0, r.code);
    EXPECT_EQ("", r.out);
}

TEST(RunProcessTest, WorkingFolder) {
    KeepWorkingFolder back;
    TempDir current;
    TempDir other;
    ASSERT_EQ(0, chdir(current.path().c_str()));
    EXPECT_EQ(current.path() + "\n", Execute("pwd").out);
    EXPECT_EQ(other.path() + "\n", Execute("pwd", other.path()).out);
}

// The program never runs in another folder than the one asked for.
TEST(RunProcessTest, WorkingFolderThatCannotBeEnteredThrows) {
    TempDir dir;
    dir.write("file", "");
    EXPECT_THROW(Execute("touch ran-here", dir.file("missing")), std::system_error);
    EXPECT_THROW(Execute("touch ran-here", dir.file("file")), std::system_error);
    EXPECT_FALSE(boost::filesystem::exists(dir.file("ran-here")));
    EXPECT_TRUE(NoChildLeft());
}

TEST(RunProcessTest, UnknownCurrentFolderGivesMinusOne) {
    KeepWorkingFolder back;
    TempDir dir;
    const std::string gone = dir.file("gone");
    ASSERT_EQ(0, mkdir(gone.c_str(), 0700));
    ASSERT_EQ(0, chdir(gone.c_str()));
    ASSERT_EQ(0, rmdir(gone.c_str()));
    EXPECT_EQ(-1, runProcess("touch should-not-run"));
    EXPECT_EQ(0, Execute("true", dir.path()).code);
}

TEST(RunProcessTest, MissingProgramThrows) {
    EXPECT_THROW(Execute("/nonexistent/zorvex-no-program"), std::system_error);
    EXPECT_THROW(Execute("zorvex-no-such-program-on-path --flag"), std::system_error);
    EXPECT_TRUE(NoChildLeft());
}

TEST(RunProcessTest, CommandLineWithoutProgramOrWithALoneQuoteThrows) {
    EXPECT_THROW(Execute(""), std::system_error);
    EXPECT_THROW(Execute("   "), std::system_error);
    EXPECT_THROW(Execute("echo \""), std::system_error);
    EXPECT_THROW(Execute("echo \"a\" \""), std::system_error);
    EXPECT_EQ("[]\n[x]\n", Execute("printf [%s]\\n \"\" x").out);  // an empty quoted word is an argument
}

TEST(RunProcessTest, ShortFormsKeepWhatTheyTake) {
    std::string out = "x";
    EXPECT_EQ(2, runProcess("sh -c \"echo visible; echo hidden >&2; exit 2\"", "", out));
    EXPECT_EQ("visible\n", out);
    EXPECT_EQ(4, runProcess("sh -c \"exit 4\"", ""));
    EXPECT_EQ(5, runProcess("sh -c \"exit 5\""));
}

// The daemon ignores SIGCHLD; the runner still gets each exit status and
// leaves the disposition as it found it.
TEST(RunProcessTest, WorksWhileSigchldIsIgnored) {
    ChildDispositionFor ignored(SIG_IGN);
    ASSERT_TRUE(ignored.set());
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(i % 4, Execute("sh -c \"exit " + std::to_string(i % 4) + "\"").code) << i;
        ASSERT_EQ(SIG_IGN, ChildDisposition()) << "after run " << i;
    }
    EXPECT_EQ(0, Execute("true").code);
    EXPECT_EQ(9, Execute("sh -c \"kill -9 $$\"").code);
    EXPECT_EQ(SIG_IGN, ChildDisposition());
}

TEST(RunProcessTest, ConcurrentCallersWhileSigchldIsIgnored) {
    ChildDispositionFor ignored(SIG_IGN);
    ASSERT_TRUE(ignored.set());
    std::atomic<int> wrong{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < 6; ++t) {
        workers.emplace_back([t, &wrong] {
            for (int i = 0; i < 15; ++i) {
                try {
                    Result r = Execute("sh -c \"echo " + std::to_string(t) + "; exit " +
                                   std::to_string(t + 1) + "\"");
                    if (r.code != t + 1 || r.out != std::to_string(t) + "\n") ++wrong;
                } catch (const std::exception&) {
                    ++wrong;
                }
            }
        });
    }
    for (auto& w : workers) w.join();
    EXPECT_EQ(0, wrong.load());
    EXPECT_EQ(SIG_IGN, ChildDisposition());
}

TEST(RunProcessTest, DefaultDispositionIsKeptToo) {
    ChildDispositionFor standard(SIG_DFL);
    ASSERT_TRUE(standard.set());
    EXPECT_EQ(3, Execute("sh -c \"exit 3\"").code);
    EXPECT_EQ(SIG_DFL, ChildDisposition());
}

}  // namespace

namespace {

Result ExecuteArgs(const std::vector<std::string>& argv, const std::string& folder = "") {
    Result r{};
    r.code = runProcess(argv, folder, r.out, r.err);
    return r;
}

TEST(RunProcessArgvTest, EveryArgumentReachesTheProgramAsIs) {
    EXPECT_EQ((Result{0, "[two words]\n[\"q\"]\n['s']\n[$HOME;`id`|*]\n[]\n", ""}),
              ExecuteArgs({"printf", "[%s]\\n", "two words", "\"q\"", "'s'", "$HOME;`id`|*", ""}));
}

TEST(RunProcessArgvTest, ResultsAndFolders) {
    TempDir dir;
    EXPECT_EQ(3, ExecuteArgs({"sh", "-c", "exit 3"}).code);
    EXPECT_EQ(9, ExecuteArgs({"sh", "-c", "kill -9 $$"}).code);
    EXPECT_EQ(dir.path() + "\n", ExecuteArgs({"pwd"}, dir.path()).out);
    EXPECT_EQ(0, runProcess({"true"}));
    EXPECT_EQ(4, runProcess({"sh", "-c", "exit 4"}, dir.path()));
    EXPECT_THROW(ExecuteArgs({"zorvex-no-such-program-on-path"}), std::system_error);
    EXPECT_THROW(ExecuteArgs({"true"}, dir.file("missing")), std::system_error);
    EXPECT_THROW(ExecuteArgs({}), std::system_error);
    EXPECT_TRUE(NoChildLeft());
}

TEST(RunProcessInputTest, InputReachesStandardInput) {
    Result r{};
    std::string table = "0 3 * * * /bin/true # ünïcode\n";
    r.code = runProcessInput({"cat"}, table, r.out, r.err);
    EXPECT_EQ((Result{0, table, ""}), r);
    std::string big(3000000, 'x');
    r.code = runProcessInput({"wc", "-c"}, big, r.out, r.err);
    EXPECT_EQ((Result{0, "3000000\n", ""}), r);
    r.code = runProcessInput({"cat"}, "", r.out, r.err);
    EXPECT_EQ((Result{0, "", ""}), r);
}

// A child that stops reading early leaves the caller with its status, not SIGPIPE.
TEST(RunProcessInputTest, ChildThatIgnoresItsInput) {
    Result r{};
    r.code = runProcessInput({"sh", "-c", "exit 2"}, std::string(4000000, 'y'), r.out, r.err);
    EXPECT_EQ((Result{2, "", ""}), r);
    r.code = runProcessInput({"head", "-c", "3"}, std::string(4000000, 'z'), r.out, r.err);
    EXPECT_EQ((Result{0, "zzz", ""}), r);
}

}  // namespace

namespace {

TEST(RunProcessArgvTest, BracedListsTakeTheArgumentForm) {
    std::string out, err;
    EXPECT_EQ(0, runProcess({"printf", "a b"}, "", out, err));
    EXPECT_EQ("a b", out);
    EXPECT_EQ(7, runProcess({"sh", "-c", "exit 7"}));
    EXPECT_EQ(0, runProcess({"true"}));
    EXPECT_EQ(1, runProcess({"false"}, ""));
}

}  // namespace

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Far longer than any case here needs, far shorter than the 600 s of the
// processes the cases leave behind.
const seconds kInTime(60);

// A background process that a case's program leaves behind; the program
// writes its pid to a file, and the case ends it.
class LeftBehind {
public:
    explicit LeftBehind(const TempDir& dir) : m_file(dir.file("left-behind")) {}
    ~LeftBehind() { End(); }
    const std::string& file() const { return m_file; }
    pid_t pid() const {
        pid_t pid = 0;
        std::ifstream(m_file) >> pid;
        return pid;
    }
    void End() const {
        if (pid() > 0) kill(pid(), SIGKILL);
    }

private:
    std::string m_file;
};

// Alive, not a zombie waiting to be reaped.
bool Running(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

bool EndsWithin(pid_t pid, seconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (Running(pid) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(milliseconds(20));
    return !Running(pid);
}

ChildSpec Shell(const std::string& script) {
    ChildSpec spec;
    spec.argv = {"sh", "-c", script};
    spec.searchPath = "/usr/bin:/bin";
    return spec;
}

struct Timed {
    ChildResult result;
    bool inTime;
};

// A case that fails still ends: the process it left behind is ended after kInTime.
Timed RunChildInTime(const ChildSpec& spec, const LeftBehind& left) {
    auto run = std::async(std::launch::async, [&spec] { return runChild(spec); });
    bool inTime = run.wait_for(kInTime) == std::future_status::ready;
    left.End();
    return {run.get(), inTime};
}

// The program ends while something it started still holds its outputs: the
// run ends a short while later with the program's own status and output.
TEST(ChildLimitsTest, ProcessLeftHoldingTheOutputsDoesNotHoldTheRun) {
    const struct {
        const char* name;
        const char* holder;
        int code;
    } cases[] = {
        {"own session", "setsid sleep 600", 0},
        {"program's group", "sleep 600", 0},
        {"standard error only", "setsid sleep 600 >/dev/null", 3},
        {"standard output only", "setsid sleep 600 2>/dev/null", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        LeftBehind left(dir);
        Timed t = RunChildInTime(Shell(std::string(c.holder) + " & echo $! > " + left.file() + "; echo done; exit " +
                                       std::to_string(c.code)),
                                 left);
        EXPECT_TRUE(t.inTime);
        EXPECT_TRUE(WIFEXITED(t.result.status));
        EXPECT_EQ(c.code, WEXITSTATUS(t.result.status));
        EXPECT_EQ("done\n", t.result.out);
        EXPECT_FALSE(t.result.timedOut);
    }
    EXPECT_TRUE(NoChildLeft());
}

TEST(ChildLimitsTest, TimeLimitEndsTheProgramsWholeGroup) {
    const struct {
        const char* name;
        const char* script;
        int signal;  // that ended the program
    } cases[] = {
        {"ends on SIGTERM", "sleep 600 & echo $! > F; wait", SIGTERM},
        {"ignores SIGTERM", "trap '' TERM; sleep 600 & echo $! > F; wait", SIGKILL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        LeftBehind left(dir);
        std::string script = c.script;
        script.replace(script.find(" F;"), 3, " " + left.file() + ";");
        ChildSpec spec = Shell(script);
        spec.timeLimit = milliseconds(500);
        spec.killGrace = milliseconds(500);
        Timed t = RunChildInTime(spec, left);
        EXPECT_TRUE(t.inTime);
        EXPECT_TRUE(t.result.timedOut);
        EXPECT_TRUE(WIFSIGNALED(t.result.status));
        EXPECT_EQ(c.signal, WTERMSIG(t.result.status));
        ASSERT_GT(left.pid(), 0);
        EXPECT_TRUE(EndsWithin(left.pid(), seconds(10))) << "the background process of the group";
    }
}

// A process that left the group keeps running, but holds the run no longer
// than the program's end and the grace after it.
TEST(ChildLimitsTest, TimeLimitWithAProcessOutsideTheGroupHoldingTheOutputs) {
    TempDir dir;
    LeftBehind left(dir);
    ChildSpec spec = Shell("setsid sleep 600 & echo $! > " + left.file() + "; exec sleep 600");
    spec.timeLimit = milliseconds(500);
    Timed t = RunChildInTime(spec, left);
    EXPECT_TRUE(t.inTime);
    EXPECT_TRUE(t.result.timedOut);
    EXPECT_EQ(SIGTERM, WTERMSIG(t.result.status));
}

// The limit ends the run at its length: not before it, and well before twice
// it, through each road that sets it.
TEST(ChildLimitsTest, TimeLimitEndsTheRunAtItsLengthNotLater) {
    constexpr seconds kLimit(3);
    ChildSpec own = Shell("exec sleep 600");
    own.timeLimit = kLimit;
    DeskCommand desk;
    desk.user.name = "root";
    desk.argv = {"sleep", "600"};
    desk.limits.time = kLimit;
    const struct {
        const char* name;
        std::function<bool()> run;  // true: ended by its limit
        seconds after;              // the run's own time after SIGTERM
    } cases[] = {
        {"child spec", [&own] { return runChild(own).timedOut; }, seconds(0)},
        {"run limits", [] {
             std::string out, err;
             return runProcess({"sleep", "600"}, "", out, err, RunLimits{kLimit}) == kTimedOut;
         }, seconds(0)},
        // su passes SIGTERM on and waits 2 s before it ends
        {"desk user", [&desk] {
             std::string out, err;
             return runProcess(DeskUserChild(desk), out, err) == kTimedOut;
         }, seconds(2)},
    };
    // Side by side: the test takes one limit, not three.
    std::vector<std::future<std::pair<bool, std::chrono::steady_clock::duration>>> runs;
    for (const auto& c : cases) {
        runs.push_back(std::async(std::launch::async, [&c] {
            auto start = std::chrono::steady_clock::now();
            bool ended = c.run();
            return std::make_pair(ended, std::chrono::steady_clock::now() - start);
        }));
    }
    for (size_t i = 0; i < runs.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        auto [ended, took] = runs[i].get();
        EXPECT_TRUE(ended);
        EXPECT_GE(took, kLimit);
        EXPECT_LT(took, kLimit + cases[i].after + seconds(2))
            << "twice the limit ends at " << (2 * kLimit + cases[i].after).count() << " s";
    }
    EXPECT_TRUE(NoChildLeft());
}

// However the program reacts to SIGTERM, a run its limit ended is a failure.
TEST(ChildLimitsTest, RunEndedByItsLimitGivesTimedOut) {
    RunLimits limits{seconds(1)};
    std::string out, err;
    EXPECT_EQ(kTimedOut, runProcess({"sh", "-c", "trap 'exit 0' TERM; echo started; sleep 600 & wait"}, "", out, err,
                                    limits));
    EXPECT_EQ("started\n", out);
    EXPECT_EQ(kTimedOut, runProcess("sleep 600", "", limits));
    EXPECT_EQ(0, runProcess({"true"}, "", out, err, limits));
    EXPECT_TRUE(NoChildLeft());
}

TEST(ChildLimitsTest, OutputIsBoundedWhileTheChildRunsToItsEnd) {
    ChildSpec spec = Shell("head -c 30000000 /dev/zero; head -c 20000000 /dev/zero >&2; echo end >&2; exit 7");
    spec.outputLimit = 100000;
    ChildResult r = runChild(spec);
    EXPECT_TRUE(WIFEXITED(r.status));
    EXPECT_EQ(7, WEXITSTATUS(r.status));
    EXPECT_EQ(std::string(100000, '\0'), r.out);
    EXPECT_EQ(std::string(100000, '\0'), r.err);
    EXPECT_EQ(30000000u + 20000004u - 200000u, r.dropped);

    std::string out, err;
    EXPECT_EQ(0, runProcess({"head", "-c", "20000000", "/dev/zero"}, "", out, err));
    EXPECT_EQ(kChildOutputLimit, out.size());
    RunLimits limits;
    limits.output = 10;
    EXPECT_EQ(0, runProcess({"sh", "-c", "echo hello world; echo oops >&2"}, "", out, err, limits));
    EXPECT_EQ("hello worl", out);
    EXPECT_EQ("oops\n", err);
}

// Pids of the processes whose environment holds this marker.
std::vector<pid_t> Marked(const std::string& marker) {
    std::vector<pid_t> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream environ(entry.path() / "environ", std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(environ)), std::istreambuf_iterator<char>());
        if (text.find(marker) != std::string::npos && Running(std::stoi(name))) found.push_back(std::stoi(name));
    }
    return found;
}

// A run that ends its leftovers: each program leaves sleepers that carry the
// case's marker in their environment, in its group, in a session of their own
// and below a parent of their own that outlives the program.
ChildSpec Leaving(const std::string& marker, const std::string& then) {
    ChildSpec spec = Shell("export LEFT_MARK=" + marker +
                           "; sleep 600 & setsid sleep 600 & setsid sh -c 'sleep 600 & sleep 600' & "
                           "setsid sh -c '(setsid sleep 600 &) ; exec sleep 600' & echo started; " +
                           then);
    spec.endLeftovers = true;
    return spec;
}

void KillMarked(const std::string& marker) {
    for (pid_t pid : Marked(marker)) kill(pid, SIGKILL);
}

TEST(ChildLeftoversTest, NothingTheProgramStartedOutlivesTheRun) {
    const struct {
        const char* name;
        const char* then;
        std::chrono::milliseconds timeLimit;
        int code;  // exit code, or -signal
    } cases[] = {
        {"program ends", "sleep 0.5; exit 3", milliseconds(0), 3},
        {"program ends at once", "exit 0", milliseconds(0), 0},
        {"time limit", "exec sleep 600", milliseconds(500), -SIGTERM},
        {"time limit, SIGTERM ignored", "trap '' TERM; while :; do sleep 1; done", milliseconds(500), -SIGKILL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string marker = "zorvex-left-" + std::to_string(getpid()) + "-" + std::to_string(&c - cases);
        ChildSpec spec = Leaving(marker, c.then);
        spec.timeLimit = c.timeLimit;
        spec.killGrace = milliseconds(500);
        auto run = std::async(std::launch::async, [&spec] { return runChild(spec); });
        bool inTime = run.wait_for(kInTime) == std::future_status::ready;
        std::vector<pid_t> left = Marked(marker);
        KillMarked(marker);
        ASSERT_TRUE(inTime);
        ChildResult r = run.get();
        EXPECT_EQ("started\n", r.out);
        if (c.code >= 0) {
            EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == c.code) << r.status;
        } else {
            EXPECT_TRUE(WIFSIGNALED(r.status) && WTERMSIG(r.status) == -c.code) << r.status;
        }
        EXPECT_EQ(std::vector<pid_t>{}, left);
    }
    EXPECT_TRUE(NoChildLeft());
}

// The stop flag ends a run as its time limit would, leftovers and all; a run
// without the flag set, or without leftovers to end, is as before.
TEST(ChildLeftoversTest, StopFlagEndsTheRun) {
    const std::string marker = "zorvex-stop-" + std::to_string(getpid());
    std::atomic<bool> stop{false};
    RunLimits limits;
    limits.endLeftovers = true;
    limits.stop = &stop;
    std::string out, err;
    EXPECT_EQ(0, runProcess({"sh", "-c", "echo ran"}, "", out, err, limits));
    EXPECT_EQ("ran\n", out);

    auto run = std::async(std::launch::async, [&] {
        std::string o, e;
        return runProcess({"sh", "-c", "LEFT_MARK=" + marker + " setsid sleep 600 & exec sleep 600"}, "", o, e,
                          limits);
    });
    EXPECT_EQ(std::future_status::timeout, run.wait_for(milliseconds(300)));
    stop = true;
    bool inTime = run.wait_for(kInTime) == std::future_status::ready;
    std::vector<pid_t> left = Marked(marker);
    KillMarked(marker);
    ASSERT_TRUE(inTime);
    EXPECT_EQ(kStopped, run.get());
    EXPECT_EQ(std::vector<pid_t>{}, left);

    // Already set: the program is ended as soon as it runs.
    EXPECT_EQ(kStopped, runProcess({"sleep", "600"}, "", out, err, limits));
    EXPECT_TRUE(NoChildLeft());
}

// A run's end touches only what its own program started: a run beside it
// without the bound and a child of the process itself go on.
TEST(ChildLeftoversTest, OtherChildrenOfTheProcessAreLeftAlone) {
    const std::string marker = "zorvex-beside-" + std::to_string(getpid());
    pid_t own = fork();
    ASSERT_GE(own, 0);
    if (own == 0) {
        execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
        _exit(127);
    }
    auto beside = std::async(std::launch::async, [] { return runChild(Shell("sleep 2; echo alive")); });
    std::this_thread::sleep_for(milliseconds(200));
    ChildResult bounded = runChild(Leaving(marker, "exit 0"));
    EXPECT_TRUE(WIFEXITED(bounded.status) && WEXITSTATUS(bounded.status) == 0);
    EXPECT_EQ(std::vector<pid_t>{}, Marked(marker));
    EXPECT_TRUE(Running(own));
    ASSERT_EQ(std::future_status::ready, beside.wait_for(kInTime));
    ChildResult other = beside.get();
    EXPECT_TRUE(WIFEXITED(other.status) && WEXITSTATUS(other.status) == 0);
    EXPECT_EQ("alive\n", other.out);
    kill(own, SIGKILL);
    int status = 0;
    EXPECT_EQ(own, waitpid(own, &status, 0));
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    KillMarked(marker);
}

// The daemon killed while a run goes on: its supervisor ends the program and
// all it left instead of leaving them to init.
TEST(ChildLeftoversTest, TheDaemonsEndEndsTheRun) {
    const std::string marker = "zorvex-orphan-" + std::to_string(getpid());
    pid_t daemon = fork();
    ASSERT_GE(daemon, 0);
    if (daemon == 0) {
        runChild(Leaving(marker, "exec sleep 600"));
        _exit(0);
    }
    // The program and its sleepers, at least six of them, all running.
    auto until = std::chrono::steady_clock::now() + kInTime;
    while (Marked(marker).size() < 6 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(milliseconds(20));
    ASSERT_LE(6u, Marked(marker).size());
    kill(daemon, SIGKILL);
    int status = 0;
    ASSERT_EQ(daemon, waitpid(daemon, &status, 0));
    until = std::chrono::steady_clock::now() + kInTime;
    while (!Marked(marker).empty() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(milliseconds(20));
    std::vector<pid_t> left = Marked(marker);
    KillMarked(marker);
    EXPECT_EQ(std::vector<pid_t>{}, left);
}

// A desk user's program through su's login: every word reaches it as it is,
// and the file-size limit set before su holds for what it writes.
TEST(DeskUserTest, ShellLoginPassesWordsAsTheyAreAndKeepsTheLimit) {
    DeskCommand command;
    command.user.name = "root";
    command.argv = {"printf", "%s|", "$(id)", "it's", "a  b", "`x`;", "\"$0\""};
    std::string out, err;
    ASSERT_EQ(0, runProcess(DeskUserChild(command), out, err)) << err;
    EXPECT_EQ("$(id)|it's|a  b|`x`;|\"$0\"|", out);

    TempDir dir;
    const std::string file = dir.file("big");
    command.argv = {"sh", "-c", "head -c 5000 /dev/zero > \"$1\"", "sh", file};
    command.fileSizeLimit = 1000;
    EXPECT_EQ(128 + SIGXFSZ, runProcess(DeskUserChild(command), out, err)) << err;
    EXPECT_EQ(1000u, std::filesystem::file_size(file));
}

TEST(DeskUserTest, NoChildWithoutAProgramOrForANameSuWouldTakeForAnOption) {
    DeskCommand command;
    command.argv = {"true"};
    for (const char* name : {"", "-", "-c", "--login"}) {
        command.user.name = name;
        EXPECT_THROW(DeskUserChild(command), std::invalid_argument) << name;
    }
    command.user.name = "root";
    command.argv.clear();
    EXPECT_THROW(DeskUserChild(command), std::invalid_argument);
    command.login = DeskLogin::Environment;
    EXPECT_THROW(DeskUserChild(command), std::invalid_argument);
}

}  // namespace

namespace {

#if defined(__x86_64__)
constexpr unsigned kAuditArch = AUDIT_ARCH_X86_64;
#else
constexpr unsigned kAuditArch = AUDIT_ARCH_AARCH64;
#endif

// From here on, resetting SIGURG's disposition fails with EINVAL; every other
// system call, and every other signal's reset, goes through.
bool RefuseSigurgReset() {
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_rt_sigaction, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[0])),  // low half, little-endian
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SIGURG, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EINVAL),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    return prctl(PR_SET_NO_NEW_PRIVS, 1L, 0L, 0L, 0L) == 0 &&
           syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0L, &program) == 0;
}

// A disposition the child cannot reset keeps the program from running: the
// run reports the step and its error, and the child ends with 126.
TEST(ChildStartTest, FailedDispositionResetIsReported) {
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(fds[0]);
        std::string report = "no filter";
        try {
            if (RefuseSigurgReset()) {
                TempDir dir;
                ChildResult r = runChild(Shell("touch " + dir.file("ran")));
                report = r.failedStep + ", errno " + std::to_string(r.startError) + ", exit " +
                         std::to_string(WIFEXITED(r.status) ? WEXITSTATUS(r.status) : -1) +
                         (access(dir.file("ran").c_str(), F_OK) == 0 ? ", ran" : "");
            }
        } catch (const std::exception& e) {
            report = e.what();
        }
        ssize_t written = write(fds[1], report.data(), report.size());
        _exit(written == static_cast<ssize_t>(report.size()) ? 0 : 1);
    }
    close(fds[1]);
    std::string report;
    char buf[256];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) report.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ("signal reset failed, errno " + std::to_string(EINVAL) + ", exit 126", report);
}

}  // namespace
