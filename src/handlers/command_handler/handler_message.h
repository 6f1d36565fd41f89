#pragma once

#include <cstdint>
#include <functional>
#include <mutex>

enum TriggerType_e : uint8_t {
    TRIGGER_INIT_SEQ = 0,
    TRIGGER_SEND_INIT_PCKT = 1,
    TRIGGER_SERVER_MSG = 2,
    TRIGGER_FEATURE_POLL = 3,
    TRIGGER_FEATURE_TD = 4,
    TRIGGER_UPDATE_TD_STATUS = 5,
    TRIGGER_DEVICE_HOTPLUG = 6,
    TRIGGER_DEVICE_INACTIVE = 7,
    TRIGGER_USER_INACTIVE = 8,
    TRIGGER_INTERNAL_CMD = 9,
    // Command queue only: a monitor's thread left a report in its pending slot.
    TRIGGER_REPORT_PENDING = 10,
    TRIGGER_FW_UPDATE_START = 11,
    TRIGGER_STOP_THREAD = 12,
    TRIGGER_CHECK_NEW_DEVICE = 13,
    TRIGGER_CMD_WATCHDOG = 14,
};

enum CommandStatus_e : uint8_t {
    CMD_STATUS_SUCCESS = 0,
    CMD_STATUS_FAILURE = 1,
};

#pragma pack(push, 1)
struct HandlerMessageText_t {
    uint8_t trigger;
    unsigned char* data;
    uint32_t size;
};
#pragma pack(pop)
static_assert(sizeof(HandlerMessageText_t) == 13, "handler message text is 13 bytes");

// One System V message of the response, command, firmware and watchdog queues.
struct HandlerMessage_t {
    long mtype;
    HandlerMessageText_t text;
};

enum class PostResult { Sent, SentWithoutData, Failed };

// Posts a zero-filled heap copy of data (when given) to a private queue under the
// queue's send lock; on a failed msgsnd the copy is freed. The caller logs.
// Without wait a full queue fails the post instead of blocking the sender, and
// so does a send lock held for long by a sender that waits on the full queue.
// The queue id is read under the send lock, under which the owner retires it.
PostResult PostHandlerMessage(const int& queueId, std::mutex& sendLock, TriggerType_e trigger,
                              const unsigned char* data, unsigned size, bool wait = true);

// Waits for room without holding the send lock: retries a no-wait send until it
// goes through, fails for another reason than a full queue, or giveUp() is true.
PostResult PostHandlerMessageUntil(const int& queueId, std::mutex& sendLock, TriggerType_e trigger,
                                   const unsigned char* data, unsigned size, const std::function<bool()>& giveUp);

// Blocks for the next message (or, without wait, takes one if there is one);
// false (errno kept) when msgrcv fails.
bool ReceiveHandlerMessage(int queueId, HandlerMessage_t& message, bool wait = true);

// Data handed from one thread to another through a queue: the send publishes
// it, the receipt takes it over. Only the thread checker needs to be told.
void PublishQueuedData(const void* data);
void ReceiveQueuedData(const void* data);

// Creates a private queue (IPC_PRIVATE, 0660); -1 on failure.
int CreatePrivateQueue();
bool RemoveQueue(int queueId);
// Removes the queue and sets its id to -1 under its send lock, so that a late
// sender (a second stop signal) cannot post to a removed, perhaps reused, id.
bool RetireQueue(int& queueId, std::mutex& sendLock);
