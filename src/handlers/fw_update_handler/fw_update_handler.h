#pragma once

#include <mutex>

#include "handlers/command_handler/handler_message.h"

// The firmware-update thread: one worker per job.
class FWUPHandler {
public:
    static bool Initialize();
    static void ThreadFunction();
    static void SendMessage(TriggerType_e trigger, const unsigned char* data, unsigned size);
    static void StopThread();
    static void DeInitialize();

    static int m_msgQueId;
    static std::mutex m_mutexMsgSend;
};
