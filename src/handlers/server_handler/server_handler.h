#pragma once

#include <memory>
#include <mutex>

#include "common/util/event_util.h"

// The websocket link to the management listener.
class ServerHandler {
public:
    static bool Initialize();
    static void ThreadFunction();
    static void StopThread();
    static void DeInitialize();
    // Sends one binary message; false while the link is down.
    static bool SendBytes(const unsigned char* data, unsigned size);

    static std::shared_ptr<EventUtil> m_ThreadTerminateEvent;
    static std::mutex m_mutexSend;
};
