#pragma once

#include <cstdint>

#include "common/util/message_queue.h"

// Resets the server link when the init packet stays unanswered: each tick
// reads the type of the last packet the command handler sent or received.
class CmdWDHandler {
public:
    static bool Initialize();
    static void ThreadFunction();
    static void SendMessage(TriggerType_e trigger, const unsigned char* data, unsigned size);
    static void StopThread();
    static void DeInitialize();

    // One tick's decision: true when the link is to be reset. lastSeen is the
    // thread's remembered value, updated here.
    static bool OnTick(uint8_t current, uint8_t& lastSeen);

    static HandlerQueue m_queue;
    static uint32_t m_tickIntervalMs;  // 60 s
};
