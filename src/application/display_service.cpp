#include "application/display_service.h"

#include <pthread.h>
#include <syslog.h>

#include <csignal>
#include <condition_variable>
#include <future>
#include <mutex>

#include "application/settings.h"
#include "common/util/logger.h"
#include "common/util/signal_relay.h"
#include "common/util/work_files.h"
#include "handlers/cmd_handler_watchdog/cmd_handler_watchdog.h"
#include "handlers/command_handler/command_handler.h"
#include "handlers/fw_update_handler/fw_update_handler.h"
#include "handlers/response_handler/response_handler.h"
#include "handlers/scheduler_handler/scheduler_handler.h"
#include "handlers/scheduler_notifier/scheduler_notify_handler.h"
#include "handlers/server_handler/server_handler.h"

std::unique_ptr<std::thread> DisplayService::mResponseThreadHandle;
std::unique_ptr<std::thread> DisplayService::mCommandThreadHandle;
std::unique_ptr<std::thread> DisplayService::mServerThreadHandle;
std::unique_ptr<std::thread> DisplayService::mSchedulerThreadHandle;
std::unique_ptr<std::thread> DisplayService::mSchNotifierThreadHandle;
std::unique_ptr<std::thread> DisplayService::mFWUPThreadHandle;
std::unique_ptr<std::thread> DisplayService::mCmdWDThreadHandle;
std::unique_ptr<Timer> DisplayService::m_hotplugTimer;

namespace {

constexpr long kHotplugWindowSeconds = 3;
const int kStopSignals[] = {SIGTERM, SIGQUIT, SIGINT, SIGTSTP};

// Takes the daemon's signals and runs their reactions on the signal thread.
SignalRelay g_signals;
// Set once every handler is initialised: a stop that arrived earlier waits for it,
// so no handler starts after its stop was posted.
std::promise<void> g_handlersReady;

// Set when a thread's function has returned.
class Ended {
public:
    void Reset() {
        std::lock_guard<std::mutex> lock(m_lock);
        m_ended = false;
    }
    void Set() {
        std::lock_guard<std::mutex> lock(m_lock);
        m_ended = true;
        m_changed.notify_all();
    }
    void Wait() {
        std::unique_lock<std::mutex> lock(m_lock);
        m_changed.wait(lock, [this] { return m_ended; });
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_ended = true;
};

Ended g_responseEnded;
Ended g_fwupEnded;

sigset_t HandledSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : kStopSignals) sigaddset(&set, s);
    sigaddset(&set, SIGUSR1);
    sigaddset(&set, SIGRTMIN);
    return set;
}

// The handlers, in their order: of start-up, of the joins, of the release
// and of the stop.
struct Handler {
    std::unique_ptr<std::thread>* handle;
    const char* name;  // of the join's log line
    void (*initialize)();
    void (*run)();
    void (*stop)();
    void (*deInitialize)();
    // Set when the thread's function has returned; nullptr when nobody waits for it.
    Ended* ended;
    // The way out of the listener's answers: during a flash it stops only once
    // the firmware thread has answered for its jobs and ended.
    bool link;
};

const Handler kHandlers[] = {
    {&DisplayService::mResponseThreadHandle, "ResponseThreadHandle", [] { ResponseHandler::Initialize(); },
     &ResponseHandler::ThreadFunction, &ResponseHandler::StopThread, &ResponseHandler::DeInitialize,
     &g_responseEnded, true},
    {&DisplayService::mCommandThreadHandle, "CommandThreadHandle",
     [] { CommandHandler::Initialize(Settings::GetMonitorPollInterval()); }, &CommandHandler::ThreadFunction,
     &CommandHandler::StopThread, &CommandHandler::DeInitialize, nullptr, false},
    {&DisplayService::mServerThreadHandle, "ServerThreadHandle", [] { ServerHandler::Initialize(); },
     &ServerHandler::ThreadFunction, &ServerHandler::StopThread, &ServerHandler::DeInitialize, nullptr, true},
    {&DisplayService::mSchedulerThreadHandle, "SchedulerThreadHandle", [] { SchedulerHandler::Initialize(); },
     &SchedulerHandler::ThreadFunction, &SchedulerHandler::StopThread, &SchedulerHandler::DeInitialize, nullptr,
     false},
    {&DisplayService::mSchNotifierThreadHandle, "SchNotifierThreadHandle",
     [] { SchedulerNotifyHandler::Initialize(); }, &SchedulerNotifyHandler::ThreadFunction,
     &SchedulerNotifyHandler::StopThread, &SchedulerNotifyHandler::DeInitialize, nullptr, false},
    {&DisplayService::mFWUPThreadHandle, "FWUPThreadHandle", [] { FWUPHandler::Initialize(); },
     &FWUPHandler::ThreadFunction, &FWUPHandler::StopThread, [] { FWUPHandler::DeInitialize(); }, &g_fwupEnded,
     false},
    {&DisplayService::mCmdWDThreadHandle, "CmdWDThreadHandle", [] { CmdWDHandler::Initialize(); },
     &CmdWDHandler::ThreadFunction, &CmdWDHandler::StopThread, &CmdWDHandler::DeInitialize, nullptr, false},
};

}  // namespace

void DisplayService::Start() {
    // Held back from here on, in this thread and every thread it starts: a signal
    // that comes before the signal thread waits for it instead of ending the daemon.
    sigset_t handled = HandledSignals();
    pthread_sigmask(SIG_BLOCK, &handled, nullptr);
    Logger::Initialize();
    LOG(7, "Initializing handlers ");
    Settings::Initialize(WORK_SETTINGS_FILE);
    // The file log may be off or below warnings: the journal shows them too.
    for (const std::string& warning : Settings::GetWarnings()) syslog(LOG_WARNING, "%s", warning.c_str());

    StartSignalThread();

    // Every queue exists before any thread runs: the listener's first commands
    // may reach the scheduler or the firmware handler while start-up goes on.
    for (const Handler& h : kHandlers) h.initialize();
    for (const Handler& h : kHandlers)
        if (h.ended != nullptr) h.ended->Reset();
    for (const Handler& h : kHandlers) {
        *h.handle = std::make_unique<std::thread>([&h] {
            h.run();
            if (h.ended != nullptr) h.ended->Set();
        });
    }
    g_handlersReady.set_value();
}

void DisplayService::WaitForExecComplete() {
    LOG(7, "Waiting for thread execute complete");
    for (const Handler& h : kHandlers) {
        if (*h.handle && (*h.handle)->joinable()) {
            (*h.handle)->join();
            LOG(7, "%s completed", h.name);
        }
    }
    LOG(7, "Execution completed");
}

int DisplayService::Stop() {
    LOG(7, "Deinitializing threads ");
    for (const Handler& h : kHandlers) h.handle->reset();
    // A stop signal that comes from here on must not reach a StopThread while
    // its handler is being released: the signal thread ends first.
    StopSignalThread();
    LOG(7, "Deinitializing handlers ");
    for (const Handler& h : kHandlers) h.deInitialize();
    m_hotplugTimer.reset();
    LOG(7, "Application Exiting ");
    return Logger::DeInitialize();
}

void DisplayService::ExecComplete() {
    LOG(7, "Stopping Threads ");
    // A flash in progress keeps its way out: the response thread and the link
    // stop once the firmware thread has answered for its jobs and ended.
    bool flashing = FWUPHandler::JobsRunning();
    for (const Handler& h : kHandlers)
        if (!flashing || !h.link) h.stop();
    if (!flashing) return;
    LOG(7, "Stopping the link once the firmware jobs have answered");
    g_fwupEnded.Wait();
    // The response thread sends what the jobs answered before the link goes.
    for (const Handler& h : kHandlers) {
        if (!h.link) continue;
        h.stop();
        if (h.ended != nullptr) h.ended->Wait();
    }
}

void DisplayService::SignalHandler(int signal) {
    LOG(1, "Received POSIX Signals %d", signal);
    ExecComplete();
}

void DisplayService::UserSignalHandler(int signal) {
    LOG(8, "Received User Signal %d", signal);
    if (m_hotplugTimer) {
        LOG(7, "Waiting for timeout, No handling for user signal %d", signal);
        return;
    }
    // No handler: its expiry comes to the signal thread like the other signals.
    m_hotplugTimer = std::make_unique<Timer>(nullptr, SIGRTMIN);
    m_hotplugTimer->SetTime(kHotplugWindowSeconds);
}

void DisplayService::HotPlugTimerhandler(int signal) {
    m_hotplugTimer.reset();
    LOG(7, "HOTPLUG timer expired %d", signal);
    CommandHandler::PostHotPlug();  // never waits on the command queue
}

void DisplayService::StartSignalThread() {
    // Every thread blocks these (the block in Start, and the one before the
    // user monitor's thread), so only the signal thread reacts to them and no
    // blocking call elsewhere is interrupted.
    if (!g_signals.Start(HandledSignals(), &DisplayService::ReactToSignal))
        LOG(3, "Unable to start the signal thread");
}

void DisplayService::ReactToSignal(int signal) {
    static std::shared_future<void> ready = g_handlersReady.get_future().share();
    ready.wait();
    try {
        if (signal == SIGUSR1) {
            UserSignalHandler(signal);
        } else if (signal == SIGRTMIN) {
            if (m_hotplugTimer) HotPlugTimerhandler(signal);
        } else {
            SignalHandler(signal);
        }
    } catch (...) {
        LOG(3, "Signal reaction failed for signal %d", signal);
    }
}

void DisplayService::StopSignalThread() {
    // Signals that come from here on stay pending in the blocked mask.
    g_signals.Stop();
}
