#pragma once

#include <mutex>

#include "handlers/command_handler/handler_message.h"

// Resets the server link when the init packet stays unanswered.
class CmdWDHandler {
public:
    static bool Initialize();
    static void ThreadFunction();
    static void SendMessage(TriggerType_e trigger, const unsigned char* data, unsigned size);
    static void StopThread();
    static void DeInitialize();

    static int m_msgQueId;
    static std::mutex m_mutexMsgSend;
};
