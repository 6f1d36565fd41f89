#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>

#include "common/util/event_util.h"

// Turns the started process into the background daemon and runs the user-session monitor.
class Daemonize {
public:
    static void Initialize();
    static void StartDaemonization();
    // Takes the instance lock, held for the daemon's life, then writes the PID
    // file; false when either cannot be made or another daemon holds the lock
    // (m_runningPid > 0 then).
    [[nodiscard]] static bool WriteDaemonPID();
    static void Cleanup();
    static std::string GetProcessName();
    static int TimeoutConvert(uint64_t& deadlineUs);

    static void StartUserMonitor();
    static void UserMonitor(std::shared_ptr<EventUtil> stop);
    static void RegisterUserLogoffCallback(std::function<void()> callback);
    static void RegisterUserChangeCallback(std::function<void(const char*)> callback);

    static std::once_flag m_DaemonOnceFlag;
    static std::shared_ptr<EventUtil> m_psharedForceStopThreadsEvent;
    static std::shared_ptr<std::thread> m_UserLogoffThreadHandle;
    static std::function<void()> m_LogoffCallback;
    static std::function<void(const char*)> m_UserChangeCallback;
    // Guards the two callback slots, written on the main thread and read by the report.
    static std::mutex m_mutexCallbacks;

private:
    // The started process's wait: 0 when the daemon reported ready, else 1
    // with the reason on standard error, once the failed process has ended.
    static int AwaitStartOutcome(int channel);
    static void ReportStartOutcome(const char* failure);
    [[noreturn]] static void FailStart(const char* reason);
    static bool LockInstance();
    static pid_t ReadPid();

    static int m_startChannel;   // to the started process, until ready or failed
    static int m_lockFd;         // the locked instance file
    static pid_t m_runningPid;   // the instance that holds the lock, when one does
};
