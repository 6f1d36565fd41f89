#pragma once

#include <memory>

#include "common/util/event_util.h"

// Power and sleep schedules: the named pipe, crontab and clock watchers.
class SchedulerHandler {
public:
    static bool Initialize();
    static void ThreadFunction();
    static void StopThread();
    static void DeInitialize();

    static std::shared_ptr<EventUtil> m_ThreadTerminateEvent;
};
