#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/util/message_queue.h"

class SchedulerNotifier;

enum SchNotifyTrigger_e : uint32_t {
    TRIGGER_CLR_NOTIFIER = 0,
    TRIGGER_ADD_NOTIFIER = 1,
    TRIGGER_REMOVE_NOTIFIER = 2,
    TRIGGER_UPDATE_EXISTING_NOTIFIER = 3,
    TRIGGER_SHUTDOWN = 4,
};

#pragma pack(push, 1)
struct SchNotifyMessageText_t {
    uint32_t trigger;
    void* data;
    uint32_t size;
};
#pragma pack(pop)
static_assert(sizeof(SchNotifyMessageText_t) == 16, "notifier message text is 16 bytes");

using SchNotifyQueue = MessageQueue<SchNotifyMessageText_t>;
using SchNotifyMessage_t = SchNotifyQueue::Message;

// Owns the schedule reminders of all monitors: whoever learns that a
// monitor's reminder must start, stop or move on posts its serial here, and
// the notifier thread alone carries it out.
class SchedulerNotifyHandler {
public:
    static bool Initialize();
    static void ThreadFunction();
    static void SendMessage(SchNotifyTrigger_e trigger, const void* data, unsigned size);
    static void StopThread();
    static void DeInitialize();

    // Carries out one message on m_Notifier; false after TRIGGER_SHUTDOWN.
    static bool HandleMessage(uint32_t trigger, const void* data, unsigned size);
    // The serial a message names: its text up to the NUL, bounded by the
    // size, without white space at both ends.
    static std::string MessageSerial(const void* data, unsigned size);

    static SchNotifyQueue m_queue;
    static std::unique_ptr<SchedulerNotifier> m_Notifier;
};
