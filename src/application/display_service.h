#pragma once

#include <memory>
#include <thread>

#include "common/util/timer.h"

// The daemon's spine: starts, joins and stops the seven handler threads.
class DisplayService {
public:
    static void Start();
    static void WaitForExecComplete();
    static int Stop();
    static void ExecComplete();
    static void SignalHandler(int signal);
    static void UserSignalHandler(int signal);
    static void HotPlugTimerhandler(int signal);

    static std::unique_ptr<std::thread> mResponseThreadHandle;
    static std::unique_ptr<std::thread> mCommandThreadHandle;
    static std::unique_ptr<std::thread> mServerThreadHandle;
    static std::unique_ptr<std::thread> mSchedulerThreadHandle;
    static std::unique_ptr<std::thread> mSchNotifierThreadHandle;
    static std::unique_ptr<std::thread> mFWUPThreadHandle;
    static std::unique_ptr<std::thread> mCmdWDThreadHandle;
    static std::unique_ptr<Timer> m_hotplugTimer;

private:
    static void StartSignalThread();
    static void StopSignalThread();
    static void ReactToSignal(int signal);
};
