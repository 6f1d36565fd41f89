#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "handlers/command_handler/handler_message.h"

// The hub of the daemon: owns the command queue and the display list.
class CommandHandler {
public:
    static bool Initialize(unsigned pollIntervalSeconds);
    static void ThreadFunction();
    static void SendMessage(TriggerType_e trigger, const unsigned char* data, unsigned size);
    static void StopThread();
    static void DeInitialize();

    static void SendGenericCMDResponse(unsigned long cmdKey, unsigned long monitorKey, CommandStatus_e status);
    static uint8_t GetLastSendPayload();

    static int m_msgQueId;
    static std::mutex m_mutexMsgSend;
    static unsigned m_nPollInterval;
    static std::atomic<uint8_t> m_lastPayload;
    static std::atomic<bool> m_stopTriggered;
};
