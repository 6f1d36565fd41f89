#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/util/event_util.h"

// Turns the started process into the background daemon and runs the user-session monitor.
class Daemonize {
public:
    static void Initialize();
    static void StartDaemonization();
    static bool WriteDaemonPID();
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
};
