/*
 * Runs the scheduler's event loop: it turns lines that cron writes into a named pipe into
 * commands, and rebuilds the crontab, reminders and timers when the clock or the time zone
 * changes. ThreadFunction polls the pipe, a watch on its folder and two events set by the watcher
 * threads TimeChangeMonitor and TimeZoneChangeMonitor; pipe text goes through ParsePipeText to
 * HandlePipeEvents. Initialize must come before the thread, because it creates the terminate event
 * and opens the pipe. StopThread sets that event, which ends the loop and both watchers, and
 * DeInitialize follows once the thread has returned.
 */
#include "handlers/scheduler_handler/scheduler_handler.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <string>
#include <system_error>
#include <thread>

#include "common/util/child_process.h"
#include "common/util/logger.h"
#include "handlers/command_handler/command_handler.h"
#include "handlers/cron/cron_util.h"

// Read and replaced through atomic_load and atomic_store, since StopThread may run beside
// DeInitialize; whoever holds a copy keeps the event alive.
std::shared_ptr<EventUtil> SchedulerHandler::m_ThreadTerminateEvent;
int SchedulerHandler::m_pipeFD = -1;

namespace {

constexpr size_t kPipeChunk = 1024;
constexpr mode_t kOwnerOnly = S_IRUSR | S_IWUSR;
// The pipe this daemon opened, by device and inode: only that one is
// removed at the end, and a pipe gone from its path is made again.
dev_t g_pipeDev = 0;
ino_t g_pipeIno = 0;

// The pipe's path as a named pipe: one left from an earlier run is kept, a
// plain file or link there (left by a writer that created it) is replaced.
bool PreparePipe() {
    struct stat st;
    // lstat looks at a link itself and not at its target, so a link to a pipe is replaced too.
    if (lstat(STR_CRON_PIPENAME, &st) == 0 && !S_ISFIFO(st.st_mode)) {
        if (S_ISDIR(st.st_mode) || unlink(STR_CRON_PIPENAME) != 0) return false;
    }
    if (mkfifo(STR_CRON_PIPENAME, kOwnerOnly) != 0 && errno != EEXIST) return false;
    return true;
}

int OpenPipe() {
    if (!PreparePipe()) return -1;
    // Open for writing too: the descriptor then never reports end of file
    // while no writer is attached.
    int fd = open(STR_CRON_PIPENAME, O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    // The path may have changed since PreparePipe, so the opened object itself is checked. fchmod
    // then sets 0600 on a pipe that was kept with another mode.
    if (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode) || fchmod(fd, kOwnerOnly) != 0) {
        close(fd);
        return -1;
    }
    g_pipeDev = st.st_dev;
    g_pipeIno = st.st_ino;
    return fd;
}

// True while the pipe's path still names the pipe that fd is open on.
bool PipeIsOurs(int fd) {
    struct stat st;
    return fd >= 0 && lstat(STR_CRON_PIPENAME, &st) == 0 && S_ISFIFO(st.st_mode) && st.st_dev == g_pipeDev &&
           st.st_ino == g_pipeIno;
}

// Watches the working folder for the pipe's removal or replacement.
int WatchPipeFolder() {
    int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return -1;
    std::string path = STR_CRON_PIPENAME;
    std::string folder = path.substr(0, path.rfind('/'));
    // The folder is watched because a watch on the pipe itself would not show a new file taking
    // its path. Changes to other files wake the loop as well; keepPipe then finds the pipe in
    // place and does nothing.
    if (inotify_add_watch(fd, folder.c_str(), IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// What the events say does not matter, as PipeIsOurs looks at the path afresh. The descriptor does
// not block, so read fails once the queue is empty and the loop ends.
void DrainWatch(int fd) {
    char events[4096];
    while (read(fd, events, sizeof events) > 0) {
    }
}

bool Readable(const struct pollfd& fd) { return (fd.revents & POLLIN) != 0; }

void Rebuild() {
    CronUtil::UpdateCron();
    CommandHandler::RestartAllSchedulerNotifier();
    CommandHandler::RestartTimers();
}

void RestartCron() {
    int status;
    // An exception that left this function would end the whole scheduler thread through its catch
    // block.
    try {
        status = runProcess({"service", "cron", "restart"});
    } catch (const std::system_error& e) {
        LOG(7, "Cron restart failed: %s", e.what());
        return;
    }
    // runProcess gives the exit code, not the raw wait status.
    if (status != 0) LOG(7, "Cron restart exit with value: %d", status);
}

long LocalOffset() {
    // tzset rereads the zone file (a new /etc/localtime included); the
    // thread-safe conversions alone would keep the old rules.
    tzset();
    time_t now = time(nullptr);
    struct tm local;
    // Seconds east of UTC, so 3600 for UTC+1. Summer time there gives 7200, which the zone watcher
    // reports just like a move to another zone.
    return localtime_r(&now, &local) != nullptr ? local.tm_gmtoff : 0;
}

}  // namespace

// The result tells whether the terminate event has a descriptor. A pipe that failed to open is
// logged but does not fail the start, as the loop tries again when something changes in the
// folder.
bool SchedulerHandler::Initialize() {
    LOG(8, "SchedulerHandler::Initialize Entry");
    std::atomic_store(&m_ThreadTerminateEvent, std::make_shared<EventUtil>());
    {
        // Keeps this check and the creation apart from AddScheduler and RemoveScheduler; the lock
        // is released before UpdateCron, as it is there.
        std::lock_guard<std::mutex> lock(m_mutexSettings);
        struct stat st;
        if (lstat(SCHEDULER_SETTINGS_FILE, &st) != 0) CreateDummySettings();
    }
    CronUtil::UpdateCron();
    if (m_pipeFD >= 0) close(m_pipeFD);
    m_pipeFD = OpenPipe();
    if (m_pipeFD < 0) LOG(4, "Filed to create pipe: %s", STR_CRON_PIPENAME);
    LOG(8, "SchedulerHandler::Initialize Exit");
    return std::atomic_load(&m_ThreadTerminateEvent)->get_fd() != -1;
}

void SchedulerHandler::ThreadFunction() {
    LOG(8, "SchedulerHandler::ThreadFunction Entry");
    std::shared_ptr<EventUtil> terminate = std::atomic_load(&m_ThreadTerminateEvent);
    std::thread clockWatcher, zoneWatcher;
    int folderWatch = -1;
    try {
        if (!terminate) throw std::runtime_error("no terminate event");
        auto clockChanged = std::make_shared<EventUtil>();
        auto zoneChanged = std::make_shared<EventUtil>();
        clockWatcher = std::thread(&SchedulerHandler::TimeChangeMonitor, clockChanged, terminate);
        zoneWatcher = std::thread(&SchedulerHandler::TimeZoneChangeMonitor, zoneChanged, terminate);
        folderWatch = WatchPipeFolder();
        // Cron's script writes only into a pipe that exists: make ours again
        // when it is gone, also when it went before the watch began.
        auto keepPipe = [] {
            if (PipeIsOurs(m_pipeFD)) return;
            if (m_pipeFD >= 0) close(m_pipeFD);
            m_pipeFD = OpenPipe();
            if (m_pipeFD < 0) LOG(4, "Filed to create pipe: %s", STR_CRON_PIPENAME);
        };
        if (m_pipeFD >= 0) keepPipe();  // a failed open was logged already
        // poll skips entries with a negative descriptor, so a missing pipe or folder watch leaves
        // the others working. The order here fixes the indexes used below.
        struct pollfd fds[5] = {{terminate->get_fd(), static_cast<short>(terminate->get_events()), 0},
                                {m_pipeFD, POLLIN, 0},
                                {clockChanged->get_fd(), POLLIN, 0},
                                {zoneChanged->get_fd(), POLLIN, 0},
                                {folderWatch, POLLIN, 0}};
        for (;;) {
            LOG(7, "Wait for event ...");
            int rc = poll(fds, 5, -1);
            LOG(7, "Poll val (%d)", rc);
            if (rc < 1) continue;
            LOG(7, "revents (0x%04x, 0x%04x, 0x%04x, 0x%04x)", fds[0].revents, fds[1].revents, fds[2].revents,
                fds[3].revents);
            if ((fds[0].revents & fds[0].events) == fds[0].events) break;
            if (Readable(fds[1])) {
                LOG(7, "Crontab trigger event");
                HandleCrontabTriggerEvent();
            }
            if (Readable(fds[2])) {
                // Reset before the rebuild: a clock change that comes during it sets the event
                // again and gets a rebuild of its own.
                clockChanged->ResetEvent();
                LOG(7, "Time changed / next year triggered");
                Rebuild();
            }
            if (Readable(fds[3])) {
                LOG(7, "Timezone changed");
                zoneChanged->ResetEvent();
                RestartCron();
                LOG(7, "Time zone changed");
                Rebuild();
            }
            if (Readable(fds[4])) {
                // Drained before the check, so a change that comes later wakes poll again. The
                // pipe's entry is then refreshed, because keepPipe may have closed the old
                // descriptor and opened another.
                DrainWatch(folderWatch);
                keepPipe();
                fds[1].fd = m_pipeFD;
            }
        }
        LOG(7, "Scheduler Handler Thread exit triggered");
    } catch (const std::exception&) {
        LOG(3, "SchedulerHandler Thread crashed");
        // The watchers wait for the terminate event only.
        if (terminate) terminate->SetEvent();
    }
    // Destroying a joinable std::thread ends the process, so both are joined after an exception as
    // well; one that was not started is not joinable.
    if (clockWatcher.joinable()) clockWatcher.join();
    if (zoneWatcher.joinable()) zoneWatcher.join();
    if (folderWatch >= 0) close(folderWatch);
    LOG(8, "SchedulerHandler::ThreadFunction Exit");
}

// Reads until the non-blocking pipe is empty, which read reports as an error, so one wake-up may
// handle several lines.
void SchedulerHandler::HandleCrontabTriggerEvent() {
    std::string text;
    char chunk[kPipeChunk];
    for (;;) {
        ssize_t n = read(m_pipeFD, chunk, sizeof chunk);
        if (n <= 0) break;
        text.append(chunk, static_cast<size_t>(n));
    }
    if (text.empty()) return;
    LOG(7, "Data from cron is available (%s)", text.c_str());
    HandlePipeEvents(ParsePipeText(text));
}

// The lines "SN1 3 0", "REFRESH", "SN1" and "SN1 x 0" give ACTION with serial SN1, action 3 and
// value 0, then REFRESH, LESS_ARGUMENT and BAD_NUMBER. Empty lines give no event, and the order is
// kept.
std::vector<PipeEvent_t> SchedulerHandler::ParsePipeText(const std::string& text) {
    std::vector<PipeEvent_t> events;
    size_t begin = 0;
    while (begin < text.size()) {
        size_t end = text.find('\n', begin);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(begin, end - begin);
        begin = end + 1;
        if (line.empty()) continue;
        std::vector<std::string> fields = schedule_format::SplitFields(line);
        // Blanks before the first field separate nothing here: no empty serial.
        if (!fields.empty() && fields[0].empty()) fields.erase(fields.begin());
        PipeEvent_t event;
        if (!fields.empty() && fields[0] == "REFRESH") {
            event.kind = PipeEvent_t::REFRESH;
        } else if (fields.size() < 3) {
            event.kind = PipeEvent_t::LESS_ARGUMENT;
        } else {
            unsigned long long action, value;
            if (schedule_format::ParseUnsigned(fields[1], action) && schedule_format::ParseUnsigned(fields[2], value)) {
                event.kind = PipeEvent_t::ACTION;
                event.serial = fields[0];
                event.action = static_cast<uint8_t>(action);
                event.value = static_cast<uint16_t>(value);
            } else {
                event.kind = PipeEvent_t::BAD_NUMBER;
            }
        }
        events.push_back(event);
    }
    return events;
}

void SchedulerHandler::HandlePipeEvents(const std::vector<PipeEvent_t>& events) {
    for (const PipeEvent_t& event : events) {
        switch (event.kind) {
        case PipeEvent_t::REFRESH:
            LOG(7, "Updating crontab ...");
            CronUtil::UpdateCron();
            LOG(7, "Crontab updated");
            break;
        case PipeEvent_t::LESS_ARGUMENT:
            LOG(7, "Less argument");
            break;
        case PipeEvent_t::BAD_NUMBER:
            break;
        case PipeEvent_t::ACTION:
            if (event.action == 1) {
                LOG(6, "SET_SLEEP event (%s)", event.serial.c_str());
            } else if (event.action == 3) {
                LOG(6, "SET_POWER_OFF event (%s)", event.serial.c_str());
            } else {
                // Leaves the switch, so other action numbers send nothing and the loop goes on to
                // the next event.
                break;
            }
            CommandHandler::SendScheduleMsgFromSchedulerToDDC(event.serial, event.value);
            break;
        }
    }
}

// Sets changed when the real-time clock is set. If the timer cannot be created or armed, the
// watcher logs that and returns, and the scheduler runs on without this detection.
void SchedulerHandler::TimeChangeMonitor(std::shared_ptr<EventUtil> changed, std::shared_ptr<EventUtil> terminate) {
    int fd = timerfd_create(CLOCK_REALTIME, TFD_NONBLOCK | TFD_CLOEXEC);
    if (fd < 0) {
        LOG(5, "Unable to create timer fd");
        return;
    }
    for (;;) {
        // Never expires; a discontinuous set of the real-time clock cancels it.
        struct itimerspec never = {};
        never.it_value.tv_sec = INT64_MAX;
        if (timerfd_settime(fd, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &never, nullptr) != 0) {
            LOG(5, "Unable to create timer for next year");
            break;
        }
        struct pollfd fds[2] = {{terminate->get_fd(), POLLIN, 0}, {fd, POLLIN, 0}};
        if (poll(fds, 2, -1) <= 0) {
            LOG(5, "Error in polling");
            break;
        }
        if (Readable(fds[0])) {
            LOG(8, "Terminating TimeChangeMonitor");
            break;
        }
        if (Readable(fds[1])) {
            LOG(8, "Sudden time change detected");
            uint64_t expirations;
            // After a cancel, read fails with ECANCELED, which clears the readable state and ends
            // this loop; the next round arms the timer again.
            while (read(fd, &expirations, sizeof expirations) == static_cast<ssize_t>(sizeof expirations)) {
            }
            changed->SetEvent();
        }
    }
    close(fd);
}

void SchedulerHandler::TimeZoneChangeMonitor(std::shared_ptr<EventUtil> changed,
                                             std::shared_ptr<EventUtil> terminate) {
    long offset = LocalOffset();
    for (;;) {
        struct pollfd fd = {terminate->get_fd(), POLLIN, 0};
        // The timeout of 1000 ms sets the pace: while no terminate event comes, the offset is
        // compared about once a second.
        int rc = poll(&fd, 1, 1000);
        if (rc > 0 && Readable(fd)) {
            LOG(8, "Terminating TimeZoneChangeMonitor");
            return;
        }
        if (rc < 0) {
            LOG(5, "Error in polling");
            return;
        }
        long now = LocalOffset();
        if (now != offset) {
            LOG(5, "TimeZone change detected");
            changed->SetEvent();
            offset = now;
        }
    }
}

void SchedulerHandler::StopThread() {
    LOG(8, "SchedulerHandler::StopThread Entry");
    // A stop signal may come again while DeInitialize drops the event.
    std::shared_ptr<EventUtil> terminate = std::atomic_load(&m_ThreadTerminateEvent);
    // Nothing here resets this event, so it stays set for the loop and both watchers.
    if (terminate) terminate->SetEvent();
    LOG(8, "SchedulerHandler::StopThread Exit");
}

// m_pipeFD is a plain int that the loop also reads and replaces, so this must not run beside
// ThreadFunction.
void SchedulerHandler::DeInitialize() {
    LOG(8, "SchedulerHandler::DeInitialize Entry");
    if (m_pipeFD >= 0) {
        // Another process's pipe at the path stays.
        if (PipeIsOurs(m_pipeFD)) unlink(STR_CRON_PIPENAME);
        close(m_pipeFD);
        m_pipeFD = -1;
    }
    std::atomic_store(&m_ThreadTerminateEvent, std::shared_ptr<EventUtil>());
    CronUtil::ClearNotifier();
    LOG(8, "SchedulerHandler::DeInitialize Exit");
}
