#include "application/daemonize.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/util/work_files.h"

namespace {
const char* const LOG_NAME = "ZorvexDisplayService";
const char* const kWorkingFolder = ZORVEX_WORK_FOLDER;
const char* const kPidFile = "/var/run/ZorvexDisplayService.pid";
// The instance lock: root's alone, so no other user can hold it and keep the
// daemon from starting (the PID file is readable by all).
const char* const kLockFile = "/var/run/ZorvexDisplayService.lock";
const char* const kReady = "ready";
}  // namespace

std::once_flag Daemonize::m_DaemonOnceFlag;
std::shared_ptr<EventUtil> Daemonize::m_psharedForceStopThreadsEvent;
std::shared_ptr<std::thread> Daemonize::m_UserLogoffThreadHandle;
std::function<void()> Daemonize::m_LogoffCallback;
std::function<void(const char*)> Daemonize::m_UserChangeCallback;
std::mutex Daemonize::m_mutexCallbacks;
int Daemonize::m_startChannel = -1;
int Daemonize::m_lockFd = -1;
pid_t Daemonize::m_runningPid = 0;

namespace {
// Blocked in the calling thread for good and inherited by the monitor thread:
// the service's signal thread takes these, so one that comes before the
// service has started waits for it instead of ending the daemon.
void BlockServiceSignals() {
    sigset_t handled;
    sigemptyset(&handled);
    for (int s : {SIGTERM, SIGQUIT, SIGINT, SIGTSTP, SIGUSR1}) sigaddset(&handled, s);
    sigaddset(&handled, SIGRTMIN);
    pthread_sigmask(SIG_BLOCK, &handled, nullptr);
}

void ClearCallbacks() {
    std::lock_guard<std::mutex> lock(Daemonize::m_mutexCallbacks);
    Daemonize::m_LogoffCallback = nullptr;
    Daemonize::m_UserChangeCallback = nullptr;
}
}  // namespace

void Daemonize::Initialize() {
    ClearCallbacks();
    std::call_once(m_DaemonOnceFlag, [] {
        StartDaemonization();
        StartUserMonitor();
    });
}

void Daemonize::StartDaemonization() {
    syslog(LOG_NOTICE, "Starting Valdry daemonization... ");
    // The started process waits on this channel until the daemon is ready or
    // has failed, so the service manager sees the start's true outcome.
    int channel[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0) exit(1);
    pid_t pid = fork();
    if (pid < 0) exit(1);
    if (pid > 0) {
        close(channel[1]);
        exit(AwaitStartOutcome(channel[0]));
    }
    close(channel[0]);
    m_startChannel = channel[1];
    if (setsid() < 0) FailStart(nullptr);
    signal(SIGHUP, SIG_IGN);
    // A write to a peer that has gone fails with EPIPE instead of ending the daemon.
    signal(SIGPIPE, SIG_IGN);
    pid_t middle = getpid();
    pid = fork();
    if (pid < 0) FailStart(nullptr);
    if (pid > 0) _exit(0);
    // The service manager adopts this process once the middle one has gone;
    // only then may the PID file name it.
    while (getppid() == middle) usleep(1000);
    // Ignored only from here: were the session leader still ignoring SIGCHLD when
    // this process fails below, the kernel would reap it there and the service
    // manager would never see its exit status. Stray children of the daemon are
    // reaped by the kernel; runProcess and the notices collect their own.
    signal(SIGCHLD, SIG_IGN);

    if (!WriteDaemonPID()) {
        if (m_runningPid > 0) {
            char reason[96];
            std::snprintf(reason, sizeof reason, "already running (pid %d)", static_cast<int>(m_runningPid));
            syslog(LOG_ERR, "%s", reason);
            FailStart(reason);
        }
        syslog(LOG_ERR, "Unable to create pid file");
        FailStart("Unable to create pid file");
    }
    umask(022);
    if (chdir(kWorkingFolder) != 0) {
        syslog(LOG_ERR,
               "Config directory doesnot exists.                          "
               "Install the app again to resolve this error.\n");
        FailStart("Config directory doesnot exists. Install the app again to resolve this error.");
    }
    ReportStartOutcome(nullptr);
    long maxFd = sysconf(_SC_OPEN_MAX);
    // The lock file stays open: its lock marks the running instance.
    for (long fd = maxFd; fd >= 0; --fd)
        if (fd != m_lockFd) close(static_cast<int>(fd));
    // Bind 0 to 2 to /dev/null so later descriptors never stand in for standard streams.
    int devNull = open("/dev/null", O_RDWR);
    if (devNull == 0) {
        dup2(0, 1);
        dup2(0, 2);
    }
    syslog(LOG_NOTICE, "Valdry daemonization completed. \n");
    openlog(LOG_NAME, LOG_PID, LOG_DAEMON);
}

int Daemonize::AwaitStartOutcome(int channel) {
    std::string message;
    char chunk[256];
    for (;;) {
        ssize_t n = read(channel, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        message.append(chunk, static_cast<size_t>(n));
    }
    if (message == kReady) {
        close(channel);
        return 0;
    }
    // A failure comes as "PID reason"; the failed process waits for the channel
    // to close, so its pid is still its own when it is opened here.
    int ended = -1;
    char* end = nullptr;
    long failed = std::strtol(message.c_str(), &end, 10);
    if (failed > 0 && end != message.c_str() && *end == ' ') {
        ended = static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(failed), 0));
        message.erase(0, static_cast<size_t>(end + 1 - message.c_str()));
    }
    close(channel);
    if (message.empty()) message = "the daemon ended during start-up";
    std::fprintf(stderr, "%s: %s\n", LOG_NAME, message.c_str());
    // Leave only once the failed process is gone: the service manager kills
    // whatever of a failed start it still finds.
    if (ended >= 0) {
        struct pollfd watch = {ended, POLLIN, 0};
        while (poll(&watch, 1, -1) < 0 && errno == EINTR) {
        }
        close(ended);
    }
    return 1;
}

void Daemonize::ReportStartOutcome(const char* failure) {
    if (m_startChannel < 0) return;
    std::string text = failure ? std::to_string(getpid()) + " " + failure : kReady;
    // MSG_NOSIGNAL: a waiting process that is gone must not end the daemon.
    ssize_t ignored = send(m_startChannel, text.data(), text.size(), MSG_NOSIGNAL);
    (void)ignored;
    if (failure) {
        // Until the started process has closed its end, it may watch for this one's end.
        shutdown(m_startChannel, SHUT_WR);
        char byte;
        while (read(m_startChannel, &byte, 1) < 0 && errno == EINTR) {
        }
    }
    close(m_startChannel);
    m_startChannel = -1;
}

void Daemonize::FailStart(const char* reason) {
    ReportStartOutcome(reason ? reason : "start-up failed");
    // At once: exit-time destructors would outlast the started process's report.
    _exit(1);
}

bool Daemonize::WriteDaemonPID() {
    syslog(LOG_NOTICE, "PID Path is %s \n", kPidFile);
    std::string folder = "/var/run";
    struct stat st;
    if (stat(folder.c_str(), &st) != 0 && mkdir(folder.c_str(), 0777) != 0) {
        syslog(LOG_ERR, "Unable to create the Drasmin folder.\n");
        return false;
    }
    if (!LockInstance()) return false;
    // Written only under the lock: the file names the running instance.
    int fd = open(kPidFile, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        syslog(LOG_ERR, "Unable to create pid file.\n");
        return false;
    }
    char text[32];
    int n = std::snprintf(text, sizeof text, "%d\n", static_cast<int>(getpid()));
    if (ftruncate(fd, 0) != 0 || pwrite(fd, text, n, 0) != n) syslog(LOG_ERR, "Unable to write pid in pid file.\n");
    close(fd);
    return true;
}

bool Daemonize::LockInstance() {
    int fd = open(kLockFile, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        syslog(LOG_ERR, "Unable to create pid file.\n");
        return false;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        m_runningPid = errno == EWOULDBLOCK ? ReadPid() : 0;
        if (m_runningPid <= 0) syslog(LOG_ERR, "Unable to create pid file.\n");
        close(fd);
        return false;
    }
    // Kept open for the daemon's life: the lock goes with the last descriptor.
    m_lockFd = fd;
    return true;
}

pid_t Daemonize::ReadPid() {
    int fd = open(kPidFile, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    char text[32] = {};
    ssize_t n = pread(fd, text, sizeof text - 1, 0);
    close(fd);
    if (n <= 0) return -1;
    char* end = nullptr;
    long value = std::strtol(text, &end, 10);
    // An instance between its lock and its write leaves the file empty.
    return value > 0 && end != text ? static_cast<pid_t>(value) : -1;
}

void Daemonize::Cleanup() {
    syslog(LOG_NOTICE, "Daemon Cleanup started ...\n");
    if (m_psharedForceStopThreadsEvent) {
        syslog(LOG_NOTICE, "Force stopping Threads ...\n");
        m_psharedForceStopThreadsEvent->SetEvent();
        if (m_UserLogoffThreadHandle && m_UserLogoffThreadHandle->joinable()) m_UserLogoffThreadHandle->join();
        m_UserLogoffThreadHandle.reset();
    }
    m_psharedForceStopThreadsEvent.reset();
    ClearCallbacks();
    syslog(LOG_NOTICE, "Daemon Exited.\n");
    closelog();
}

std::string Daemonize::GetProcessName() {
    char buf[256];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n < 0) return {};
    buf[n] = '\0';
    const char* slash = std::strrchr(buf, '/');
    return slash ? slash + 1 : buf;
}

int Daemonize::TimeoutConvert(uint64_t& deadlineUs) {
    if (deadlineUs == UINT64_MAX) return -1;
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    uint64_t now = static_cast<uint64_t>(ts.tv_sec) * 1000000ULL + static_cast<uint64_t>(ts.tv_nsec) / 1000ULL;
    if (deadlineUs <= now) return 0;
    return static_cast<int>((deadlineUs - now + 999) / 1000);
}

void Daemonize::StartUserMonitor() {
    syslog(LOG_NOTICE, "%s Entry", "StartUserMonitor");
    if (!m_psharedForceStopThreadsEvent) m_psharedForceStopThreadsEvent = std::make_shared<EventUtil>();
    std::shared_ptr<EventUtil> stop = m_psharedForceStopThreadsEvent;
    BlockServiceSignals();
    m_UserLogoffThreadHandle = std::make_shared<std::thread>(&Daemonize::UserMonitor, stop);
    syslog(LOG_NOTICE, "%s Exit", "StartUserMonitor");
}

void Daemonize::RegisterUserLogoffCallback(std::function<void()> callback) {
    std::lock_guard<std::mutex> lock(m_mutexCallbacks);
    m_LogoffCallback = std::move(callback);
}

void Daemonize::RegisterUserChangeCallback(std::function<void(const char*)> callback) {
    std::lock_guard<std::mutex> lock(m_mutexCallbacks);
    m_UserChangeCallback = std::move(callback);
}
