#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <type_traits>

// The bus between the daemon's threads: each thread that takes messages owns
// one private System V queue; any thread posts to it.

// Data handed from one thread to another through a queue: the send publishes
// it, the receipt takes it over. Only the thread checker needs to be told.
void PublishQueuedData(const void* data);
void ReceiveQueuedData(const void* data);

namespace message_queue {

// A private queue (IPC_PRIVATE, 0660); -1 on failure, logged at level 3 with
// the reason under the owner's name.
int Create(const char* owner);
bool Remove(int id);
// One msgsnd or msgrcv (type 1) of a message whose text is textSize bytes;
// false with errno set.
bool SendRaw(int id, const void* message, size_t textSize, bool wait);
bool ReceiveRaw(int id, void* message, size_t textSize, bool wait);
// Takes the send lock: a sender that waits on a full queue holds it meanwhile,
// so a send that must not wait gives up on it after a bound.
bool LockSend(std::unique_lock<std::mutex>& lock, bool wait);
// The pause between two tries of a post that waits for room without the lock.
void RetryPause();
// A receive failed because the queue is gone (or never was): it can never
// bring the stop.
inline bool Gone(int error) { return error == EIDRM || error == EINVAL; }

template <typename Text, typename = void>
struct CarriesData : std::false_type {};
template <typename Text>
struct CarriesData<Text, std::void_t<decltype(std::declval<Text&>().data)>> : std::true_type {};

template <typename Text>
const void* DataOf(const Text& text) {
    if constexpr (CarriesData<Text>::value)
        return text.data;
    else
        return nullptr;
}

}  // namespace message_queue

enum class PostResult { Sent, SentWithoutData, Failed };

// One queue of messages whose text is Text (sent as it stands; a text with a
// data pointer hands that heap block to the receiver). The queue owns its id
// and its send lock: the id is written and read by senders under the lock, so
// that a late sender (a second stop signal) cannot post to a retired, perhaps
// reused, id.
template <typename Text>
class MessageQueue {
public:
    struct Message {
        long mtype;
        Text text;
    };

    // The owner names the queue in the log line of a failure. Without its queue
    // the receiving thread must leave (its failed receive says the queue is
    // gone), never receive again at once.
    bool Create(const std::string& owner = "message") {
        std::lock_guard<std::mutex> lock(m_sendLock);
        m_id = message_queue::Create(owner.c_str());
        return m_id != -1;
    }

    // Removes the queue and forgets its id under the send lock. The copies of
    // messages nobody took (posted after the thread took its stop) are freed
    // first: no post can come in between, and nobody else ever will.
    bool Retire() {
        std::lock_guard<std::mutex> lock(m_sendLock);
        if constexpr (message_queue::CarriesData<Text>::value) Drain();
        bool removed = message_queue::Remove(m_id);
        m_id = -1;
        return removed;
    }

    // Read by the receiving thread, which runs only between Create and Retire.
    int Id() const { return m_id; }

    // One send under the send lock; false with errno set when it did not go
    // through (EAGAIN also when a no-wait send could not take the lock in time).
    // Without wait a full queue fails the send instead of blocking the sender.
    bool Send(const Text& text, bool wait) {
        Message message;
        std::memset(static_cast<void*>(&message), 0, sizeof message);  // padding too: the bytes go to the kernel
        message.mtype = 1;
        message.text = text;
        PublishQueuedData(message_queue::DataOf(text));
        std::unique_lock<std::mutex> lock(m_sendLock, std::defer_lock);
        if (!message_queue::LockSend(lock, wait)) {
            errno = EAGAIN;
            return false;
        }
        return message_queue::SendRaw(m_id, &message, sizeof message.text, wait);
    }

    // Waits for room without holding the send lock: retries a no-wait send
    // until it goes through, fails for another reason than a full queue, or
    // giveUp() is true.
    bool SendUntil(const Text& text, const std::function<bool()>& giveUp) {
        for (;;) {
            if (Send(text, false)) return true;
            if (errno != EAGAIN || giveUp()) return false;
            message_queue::RetryPause();
        }
    }

    // Blocks for the next message (or, without wait, takes one if there is
    // one); false (errno kept) when msgrcv fails.
    bool Receive(Text& text, bool wait = true) {
        Message message;
        std::memset(static_cast<void*>(&message), 0, sizeof message);
        if (!message_queue::ReceiveRaw(m_id, &message, sizeof message.text, wait)) return false;
        ReceiveQueuedData(message_queue::DataOf(message.text));
        text = message.text;
        return true;
    }

    // The receiving thread's loop: waiting() runs before each receive (false
    // leaves), handle(text) takes each message (false leaves), and
    // failed(errno) is the handler's policy for a failed receive: it logs and
    // says whether to leave or wait again.
    template <typename Waiting, typename Handle, typename Failed>
    void ReceiveLoop(Waiting&& waiting, Handle&& handle, Failed&& failed) {
        while (waiting()) {
            Text text;
            if (!Receive(text)) {
                int error = errno;
                if (failed(error)) return;
                continue;
            }
            if (!handle(text)) return;
        }
    }

    // For texts that carry data. A zero-filled text with a heap copy of data
    // (when given and memory allows; *copied false when it did not).
    static Text WithCopy(decltype(Text::trigger) trigger, const void* data, unsigned size, bool* copied) {
        Text text;
        std::memset(&text, 0, sizeof text);
        text.trigger = trigger;
        *copied = true;
        if (data != nullptr && size != 0) {
            void* copy = std::calloc(size, 1);
            if (copy != nullptr) {
                std::memcpy(copy, data, size);
                text.data = static_cast<decltype(text.data)>(copy);
                text.size = size;
            } else {
                *copied = false;
            }
        }
        return text;
    }

    // Sends a text whose data is the receiver's once sent: freed here when the
    // send fails.
    bool SendOwned(const Text& text, bool wait) {
        if (Send(text, wait)) return true;
        std::free(text.data);
        return false;
    }

    // Posts a heap copy of data (when given); the caller logs.
    PostResult Post(decltype(Text::trigger) trigger, const void* data, unsigned size, bool wait = true) {
        bool copied;
        Text text = WithCopy(trigger, data, size, &copied);
        if (!SendOwned(text, wait)) return PostResult::Failed;
        return copied ? PostResult::Sent : PostResult::SentWithoutData;
    }

    // Post, waiting for room as SendUntil does.
    PostResult PostUntil(decltype(Text::trigger) trigger, const void* data, unsigned size,
                         const std::function<bool()>& giveUp) {
        bool copied;
        Text text = WithCopy(trigger, data, size, &copied);
        if (!SendUntil(text, giveUp)) {
            std::free(text.data);
            return PostResult::Failed;
        }
        return copied ? PostResult::Sent : PostResult::SentWithoutData;
    }

    // Takes what is left unread, freeing the copies.
    void Drain() {
        Text text;
        while (m_id != -1 && Receive(text, false)) std::free(text.data);
    }

private:
    int m_id = -1;
    std::mutex m_sendLock;
};

// The handlers' messages: the response, command, firmware and watchdog queues.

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

using HandlerQueue = MessageQueue<HandlerMessageText_t>;
using HandlerMessage_t = HandlerQueue::Message;
