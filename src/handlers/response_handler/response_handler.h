#pragma once

#include <atomic>

#include "common/util/message_queue.h"

// Sends every packet for the listener, one at a time, in posting order.
class ResponseHandler {
public:
    static bool Initialize();
    static void ThreadFunction();
    static void SendMessage(TriggerType_e trigger, unsigned char* data, unsigned size);
    static void StopThread();
    static void DeInitialize();

    static HandlerQueue m_queue;
    // Set by StopThread: nobody reads the queue any more, so a full one drops
    // what is posted instead of holding the sender (a monitor thread answering
    // its last commands while the daemon stops).
    static std::atomic<bool> m_stopping;
};
