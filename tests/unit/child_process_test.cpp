#include "common/util/child_process.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <ostream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "unit/temp_dir.h"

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
    ASSERT_NE(SIG_ERR, signal(SIGCHLD, SIG_IGN));
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(i % 4, Execute("sh -c \"exit " + std::to_string(i % 4) + "\"").code) << i;
        ASSERT_EQ(SIG_IGN, ChildDisposition()) << "after run " << i;
    }
    EXPECT_EQ(0, Execute("true").code);
    EXPECT_EQ(9, Execute("sh -c \"kill -9 $$\"").code);
    EXPECT_EQ(SIG_IGN, ChildDisposition());
}

TEST(RunProcessTest, ConcurrentCallersWhileSigchldIsIgnored) {
    ASSERT_NE(SIG_ERR, signal(SIGCHLD, SIG_IGN));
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
    ASSERT_NE(SIG_ERR, signal(SIGCHLD, SIG_DFL));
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
