#include "common/util/child_start.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "common/util/unique_fd.h"

// The raw system calls below follow the x86_64 and aarch64 kernels: the
// layout of the kernel's struct sigaction and clone's argument order (flags,
// stack, parent tid, then child tid and tls, swapped on aarch64 but all null
// here). Another architecture needs both checked first.
#if !defined(__x86_64__) && !defined(__aarch64__)
#error "child_start.cpp supports x86_64 and aarch64 only: check KernelSigaction and the clone calls for this architecture"
#endif

extern char** environ;

namespace {

// Program paths to try, in order: the name itself when it holds a slash,
// otherwise the name in each folder of the search path.
std::vector<std::string> Candidates(const std::string& program, const std::string& searchPath) {
    if (program.find('/') != std::string::npos) return {program};
    std::vector<std::string> paths;
    size_t begin = 0;
    while (true) {
        size_t end = searchPath.find(':', begin);
        std::string dir = searchPath.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
        paths.push_back((dir.empty() ? std::string(".") : dir) + "/" + program);
        if (end == std::string::npos) break;
        begin = end + 1;
    }
    return paths;
}

std::vector<char*> Pointers(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (auto& text : texts) pointers.push_back(&text[0]);
    pointers.push_back(nullptr);
    return pointers;
}

// Descriptors owned by the parent side of one run.
using Fd = UniqueFd;

void MakePipe(Fd& readEnd, Fd& writeEnd) {
    int fds[2];
    // Close-on-exec: a child started at the same time by another thread must
    // not keep this run's pipes open.
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::system_category(), "pipe failed");
    readEnd.reset(fds[0]);
    writeEnd.reset(fds[1]);
}

enum ChildStep : int {
    kStepStart = 1, kStepSignals, kStepGroup, kStepStreams, kStepUser, kStepFolder, kStepExec, kStepReaper
};

const char* StepText(int step) {
    switch (step) {
        case kStepStart: return "fork failed";
        case kStepSignals: return "signal reset failed";
        case kStepGroup: return "process group failed";
        case kStepStreams: return "stream redirection failed";
        case kStepUser: return "user switch failed";
        case kStepFolder: return "chdir failed";
        case kStepReaper: return "subreaper failed";
        default: return "exec failed";
    }
}

struct ChildReport {
    int step;
    int error;
};

// Everything the child needs, prepared before the clone: between the clone and
// exec the child only makes system calls.
struct ChildPlan {
    int streams[3];
    int report;      // the child's failed step, closed by a successful exec
    int waitStatus;  // the program's pid, then its wait status, from the supervisor
    const char* folder;
    bool folderOrRoot;
    char* const* candidates;
    char* const* argv;
    char* const* envp;
    bool switchUser;
    uid_t uid;
    gid_t gid;
    const gid_t* groups;
    size_t groupCount;
    bool endLeftovers;
    long parent;  // the daemon's pid: the supervisor's parent while the daemon lives
};

// Kernel's form of struct sigaction (handler, flags, restorer, mask on both
// architectures); all zero is SIG_DFL with no flags and an empty mask.
struct KernelSigaction {
    unsigned long words[4];
};

#define ZORVEX_CHILD_CODE __attribute__((noinline, no_sanitize("address", "thread", "undefined")))

[[noreturn]] ZORVEX_CHILD_CODE void Fail(const ChildPlan& plan, int step, int error) {
    ChildReport report{step, error};
    syscall(SYS_write, plan.report, &report, sizeof report);
    syscall(SYS_exit_group, error == ENOENT ? 127 : 126);
    __builtin_unreachable();
}

// Closes every descriptor from `from` on, except `keep`.
ZORVEX_CHILD_CODE void CloseFrom(int from, int keep) {
    const unsigned int last = ~0U;
    bool done = keep < from ? syscall(SYS_close_range, from, last, 0L) == 0
                            : (keep == from || syscall(SYS_close_range, from, keep - 1, 0L) == 0) &&
                                  syscall(SYS_close_range, keep + 1, last, 0L) == 0;
    if (done) return;
    for (int fd = from; fd < 65536; ++fd) {
        if (fd != keep) syscall(SYS_close, fd);
    }
}

[[noreturn]] ZORVEX_CHILD_CODE void RunProgram(const ChildPlan& plan) {
    unsigned long emptyMask = 0;
    if (syscall(SYS_rt_sigprocmask, SIG_SETMASK, &emptyMask, nullptr, 8L) != 0) Fail(plan, kStepSignals, errno);
    // A group of its own, so that a time limit ends what the program started too.
    if (syscall(SYS_setpgid, 0L, 0L) != 0) Fail(plan, kStepGroup, errno);
    for (int target = 0; target < 3; ++target) {
        if (syscall(SYS_dup3, plan.streams[target], target, 0L) < 0) Fail(plan, kStepStreams, errno);
    }
    // The program gets its three streams and the report pipe, closed on exec;
    // nothing else the daemon holds open.
    CloseFrom(3, plan.report);
    if (plan.switchUser) {
        if (syscall(SYS_setgroups, plan.groupCount, plan.groups) != 0 ||
            syscall(SYS_setresgid, plan.gid, plan.gid, plan.gid) != 0 ||
            syscall(SYS_setresuid, plan.uid, plan.uid, plan.uid) != 0) {
            Fail(plan, kStepUser, errno);
        }
    }
    if (plan.folder != nullptr && syscall(SYS_chdir, plan.folder) != 0) {
        if (!plan.folderOrRoot || syscall(SYS_chdir, "/") != 0) Fail(plan, kStepFolder, errno);
    }
    int error = ENOENT;
    for (char* const* path = plan.candidates; *path != nullptr; ++path) {
        syscall(SYS_execve, *path, plan.argv, plan.envp);
        if (errno == EACCES) error = EACCES;
        else if (errno != ENOENT && errno != ENOTDIR) error = errno;
    }
    Fail(plan, kStepExec, error);
}

// The supervisor's signals while it ends the leftovers: a child's end, and
// the daemon's end (its death signal).
constexpr unsigned long kWatched = (1UL << (SIGCHLD - 1)) | (1UL << (SIGHUP - 1));

// SIGKILL to every child of the calling process; -1 when they cannot be listed.
ZORVEX_CHILD_CODE long KillChildren() {
    long fd = syscall(SYS_openat, static_cast<long>(AT_FDCWD), "/proc/thread-self/children",
                      static_cast<long>(O_RDONLY | O_CLOEXEC));
    if (fd < 0) return -1;
    char buf[512];
    long pid = 0, killed = 0;
    bool digits = false;
    for (;;) {
        long n = syscall(SYS_read, fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (long i = 0; i < n; ++i) {  // a number may go on in the next read
            if (buf[i] >= '0' && buf[i] <= '9') {
                pid = pid * 10 + (buf[i] - '0');
                digits = true;
                continue;
            }
            if (digits && syscall(SYS_kill, pid, static_cast<long>(SIGKILL)) == 0) ++killed;
            pid = 0;
            digits = false;
        }
    }
    if (digits && syscall(SYS_kill, pid, static_cast<long>(SIGKILL)) == 0) ++killed;
    syscall(SYS_close, fd);
    return killed;
}

// Waits for the program as its subreaper, reaping what it leaves as it ends;
// then (or at once when the daemon is gone) kills and reaps every process
// left. Orphans of any depth come here as their parents die, so the loop ends
// when none is left. The program's wait status, 0 when it was killed here.
ZORVEX_CHILD_CODE int EndWithLeftovers(const ChildPlan& plan, long program) {
    int status = 0;
    bool ended = false;
    // The daemon may have ended before the death signal was set.
    bool orphaned = syscall(SYS_getppid) != plan.parent;
    while (!ended && !orphaned) {
        int gotStatus = 0;
        long got = syscall(SYS_wait4, -1L, &gotStatus, static_cast<long>(WNOHANG | __WALL), nullptr);
        if (got == program) {
            status = gotStatus;
            ended = true;
        } else if (got > 0 || (got < 0 && errno == EINTR)) {
            continue;
        } else if (got < 0) {
            break;
        } else if (syscall(SYS_rt_sigtimedwait, &kWatched, nullptr, nullptr, 8L) == SIGHUP &&
                   syscall(SYS_getppid) != plan.parent) {
            orphaned = true;
        }
    }
    if (!ended) {
        syscall(SYS_kill, -program, static_cast<long>(SIGKILL));
        syscall(SYS_kill, program, static_cast<long>(SIGKILL));
    }
    for (;;) {
        int gotStatus = 0;
        long got = syscall(SYS_wait4, -1L, &gotStatus, static_cast<long>(WNOHANG | __WALL), nullptr);
        if (got > 0 || (got < 0 && errno == EINTR)) continue;
        if (got < 0) break;                 // none left
        if (KillChildren() < 0) break;      // cannot list them: what is left goes to init
        struct timespec pause = {0, 2000000};
        syscall(SYS_nanosleep, &pause, nullptr);
    }
    return status;
}

// A private parent for the program: it starts the program with default
// dispositions, waits for it and hands its wait status on, so the program's
// status is collected whatever SIGCHLD's disposition in the daemon is.
[[noreturn]] ZORVEX_CHILD_CODE void Supervise(const ChildPlan& plan) {
    syscall(SYS_prctl, PR_SET_NAME, "zorvex-runner", 0L, 0L, 0L);  // not a second daemon in ps
    KernelSigaction byDefault = {};
    for (long sig = 1; sig < 65; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        if (syscall(SYS_rt_sigaction, sig, &byDefault, nullptr, 8L) != 0) Fail(plan, kStepSignals, errno);
    }
    // Before the program starts, so that nothing it starts can get away first.
    if (plan.endLeftovers &&
        (syscall(SYS_rt_sigprocmask, SIG_BLOCK, &kWatched, nullptr, 8L) != 0 ||
         syscall(SYS_prctl, PR_SET_CHILD_SUBREAPER, 1L, 0L, 0L, 0L) != 0 ||
         syscall(SYS_prctl, PR_SET_PDEATHSIG, static_cast<long>(SIGHUP), 0L, 0L, 0L) != 0)) {
        Fail(plan, kStepReaper, errno);
    }
    long pid = syscall(SYS_clone, static_cast<long>(SIGCHLD), nullptr, nullptr, nullptr, nullptr);
    if (pid == 0) RunProgram(plan);
    if (pid < 0) Fail(plan, kStepStart, errno);
    // Also set here, so the group exists before the runner learns the pid.
    syscall(SYS_setpgid, pid, pid);
    pid_t program = static_cast<pid_t>(pid);
    syscall(SYS_write, plan.waitStatus, &program, sizeof program);
    // Holding nothing open but the status pipe, the supervisor cannot keep
    // another run's pipes from reaching their end.
    CloseFrom(0, plan.waitStatus);
    int status = 0;
    if (plan.endLeftovers) {
        status = EndWithLeftovers(plan, pid);
    } else {
        while (syscall(SYS_wait4, pid, &status, 0L, nullptr) < 0 && errno == EINTR) {
        }
    }
    syscall(SYS_write, plan.waitStatus, &status, sizeof status);
    syscall(SYS_exit_group, 0L);
    __builtin_unreachable();
}

// The supervisor is a fork that sends no SIGCHLD: the kernel never reaps it on
// its own, so only its runner's wait collects it. (It does not exec, which
// would make it send SIGCHLD again.)
ZORVEX_CHILD_CODE pid_t StartChild(const ChildPlan& plan) {
    long pid = syscall(SYS_clone, 0L, nullptr, nullptr, nullptr, nullptr);
    if (pid == 0) Supervise(plan);
    return static_cast<pid_t>(pid);
}

int WaitFor(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, __WALL) < 0) {
        if (errno != EINTR) return -1;
    }
    return status;
}

// Writes to a pipe whose reader is gone fail with EPIPE instead of raising SIGPIPE.
class NoPipeSignal {
public:
    NoPipeSignal() {
        sigemptyset(&m_pipe);
        sigaddset(&m_pipe, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        m_wasPending = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &m_pipe, &m_saved);
    }
    ~NoPipeSignal() {
        if (m_raised && !m_wasPending) {
            struct timespec now = {0, 0};
            while (sigtimedwait(&m_pipe, nullptr, &now) < 0 && errno == EINTR) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &m_saved, nullptr);
    }
    void raised() { m_raised = true; }

private:
    sigset_t m_pipe;
    sigset_t m_saved;
    bool m_wasPending = false;
    bool m_raised = false;
};

using Clock = std::chrono::steady_clock;
const Clock::time_point kNever = Clock::time_point::max();

// Milliseconds from now until `at` for poll, rounded up; -1 for never.
int PollTimeout(Clock::time_point at) {
    if (at == kNever) return -1;
    long long left = std::chrono::duration_cast<std::chrono::milliseconds>(at - Clock::now()).count() + 1;
    return static_cast<int>(std::min<long long>(std::max<long long>(left, 0), 3600000));
}

// The parent's side of one run.
struct RunEnds {
    Fd in, out, err;
    Fd status;              // the program's wait status, from the supervisor
    pid_t group = 0;        // the program's process group; 0 when it never started
    bool ended = false;     // the status came, or the supervisor is gone
    bool haveStatus = false;
    int waitStatus = 0;
};

// Appends what fits below the limit; the rest is counted as dropped.
void Keep(std::string& text, const char* data, size_t size, size_t limit, size_t& dropped) {
    size_t room = text.size() < limit ? limit - text.size() : 0;
    size_t kept = std::min(size, room);
    text.append(data, kept);
    dropped += size - kept;
}

// Feeds the input and reads both outputs, so a child writing much never
// blocks, until they reach their end or exitGrace after the program's end.
// At the time limit the program's group gets SIGTERM, killGrace later SIGKILL.
void Exchange(RunEnds& run, const ChildSpec& spec, ChildResult& result) {
    NoPipeSignal noPipeSignal;
    const std::string* input = spec.input;
    size_t written = 0;
    if (run.in.get() >= 0 && (input == nullptr || input->empty())) run.in.reset();
    if (run.in.get() >= 0) fcntl(run.in.get(), F_SETFL, fcntl(run.in.get(), F_GETFL) | O_NONBLOCK);
    bool limited = spec.timeLimit.count() > 0 && run.group > 0;
    Clock::time_point terminateAt = limited ? Clock::now() + spec.timeLimit : kNever;
    Clock::time_point killAt = kNever, giveUpAt = kNever;
    // A stop flag is looked at this often.
    const auto stopCheck = std::chrono::milliseconds(100);
    bool watchStop = spec.stop != nullptr && run.group > 0;
    std::vector<char> buf(65536);
    while (!run.ended || run.in.get() >= 0 || run.out.get() >= 0 || run.err.get() >= 0) {
        struct pollfd fds[4] = {{run.in.get(), POLLOUT, 0},
                                {run.out.get(), POLLIN, 0},
                                {run.err.get(), POLLIN, 0},
                                {run.ended ? -1 : run.status.get(), POLLIN, 0}};
        Clock::time_point wake = std::min({terminateAt, killAt, giveUpAt});
        if (watchStop && !run.ended) wake = std::min(wake, Clock::now() + stopCheck);
        if (poll(fds, 4, PollTimeout(wake)) < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::system_category(), "poll failed");
        }
        if (fds[0].revents != 0) {
            ssize_t n = write(run.in.get(), input->data() + written, input->size() - written);
            if (n > 0) written += static_cast<size_t>(n);
            if (n < 0 && errno == EPIPE) noPipeSignal.raised();
            if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == input->size()) run.in.reset();
        }
        Fd* streams[2] = {&run.out, &run.err};
        std::string* texts[2] = {&result.out, &result.err};
        for (int i = 0; i < 2; ++i) {
            if (fds[i + 1].revents == 0) continue;
            ssize_t n = read(streams[i]->get(), buf.data(), buf.size());
            if (n > 0) Keep(*texts[i], buf.data(), static_cast<size_t>(n), spec.outputLimit, result.dropped);
            else if (n == 0 || errno != EINTR) streams[i]->reset();
        }
        if (fds[3].revents != 0) {
            ssize_t got = read(run.status.get(), &run.waitStatus, sizeof run.waitStatus);
            if (got >= 0 || errno != EINTR) {
                run.haveStatus = got == static_cast<ssize_t>(sizeof run.waitStatus);
                run.ended = true;
                giveUpAt = Clock::now() + spec.exitGrace;
                terminateAt = killAt = kNever;
            }
        }
        Clock::time_point now = Clock::now();
        if (now >= giveUpAt) {
            run.in.reset();
            run.out.reset();
            run.err.reset();
        }
        if (watchStop && !run.ended && spec.stop->load()) {
            watchStop = false;
            result.stopped = true;
            if (killAt == kNever) terminateAt = now;  // else SIGTERM went out already
        }
        if (now >= terminateAt) {
            kill(-run.group, SIGTERM);
            if (!result.stopped) result.timedOut = true;
            terminateAt = kNever;
            killAt = now + spec.killGrace;
        }
        if (now >= killAt) {
            kill(-run.group, SIGKILL);
            killAt = kNever;
        }
    }
}

}  // namespace

ChildResult runChild(const ChildSpec& spec) {
    std::vector<std::string> argv = spec.argv;
    std::vector<std::string> candidates = Candidates(argv.at(0), spec.searchPath);
    std::vector<std::string> environment;
    std::vector<char*> envp;
    if (spec.ownEnvironment) {
        environment = spec.environment;
        envp = Pointers(environment);
    }
    std::vector<char*> argvPointers = Pointers(argv);
    std::vector<char*> candidatePointers = Pointers(candidates);

    RunEnds run;
    Fd inRead, outWrite, errWrite, reportRead, reportWrite, statusWrite;
    Fd devNull;
    if (spec.input != nullptr) {
        MakePipe(inRead, run.in);
    } else {
        inRead.reset(open("/dev/null", O_RDONLY | O_CLOEXEC));
        if (inRead.get() < 0) throw std::system_error(errno, std::system_category(), "cannot open /dev/null");
    }
    if (spec.captureOutput) {
        MakePipe(run.out, outWrite);
        MakePipe(run.err, errWrite);
    } else {
        devNull.reset(open("/dev/null", O_WRONLY | O_CLOEXEC));
        if (devNull.get() < 0) throw std::system_error(errno, std::system_category(), "cannot open /dev/null");
    }
    MakePipe(reportRead, reportWrite);
    MakePipe(run.status, statusWrite);

    ChildPlan plan{};
    plan.streams[0] = inRead.get();
    plan.streams[1] = spec.captureOutput ? outWrite.get() : devNull.get();
    plan.streams[2] = spec.captureOutput ? errWrite.get() : devNull.get();
    plan.report = reportWrite.get();
    plan.waitStatus = statusWrite.get();
    plan.folder = spec.folder.empty() ? nullptr : spec.folder.c_str();
    plan.folderOrRoot = spec.folderOrRoot;
    plan.candidates = candidatePointers.data();
    plan.argv = argvPointers.data();
    plan.envp = spec.ownEnvironment ? envp.data() : environ;
    plan.switchUser = spec.switchUser;
    plan.uid = spec.uid;
    plan.gid = spec.gid;
    plan.groups = spec.groups.data();
    plan.groupCount = spec.groups.size();
    plan.endLeftovers = spec.endLeftovers;
    plan.parent = getpid();

    // No signal handler of the daemon may run in the child before its
    // dispositions are reset.
    sigset_t all, saved;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &saved);
    pid_t pid = StartChild(plan);
    int cloneError = errno;
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    if (pid < 0) throw std::system_error(cloneError, std::system_category(), "clone failed");

    inRead.reset();
    outWrite.reset();
    errWrite.reset();
    reportWrite.reset();
    statusWrite.reset();
    devNull.reset();

    ChildResult result;
    ChildReport report{0, 0};
    ssize_t got;
    while ((got = read(reportRead.get(), &report, sizeof report)) < 0 && errno == EINTR) {
    }
    if (got == static_cast<ssize_t>(sizeof report)) {
        result.startError = report.error;
        result.failedStep = StepText(report.step);
        run.in.reset();
        run.out.reset();
        run.err.reset();
    }
    // The supervisor sends the program's pid (its group) at once, or ends without it.
    pid_t program = 0;
    while ((got = read(run.status.get(), &program, sizeof program)) < 0 && errno == EINTR) {
    }
    if (got == static_cast<ssize_t>(sizeof program)) run.group = program;
    else run.ended = true;
    try {
        Exchange(run, spec, result);
    } catch (...) {
        run.in.reset();
        run.out.reset();
        run.err.reset();
        if (!run.ended && run.group > 0) kill(-run.group, SIGKILL);
        WaitFor(pid);
        throw;
    }
    int supervisor = WaitFor(pid);
    result.status = run.haveStatus ? run.waitStatus : supervisor;
    return result;
}
