#include "handlers/command_handler/handler_message.h"

#include <sys/ipc.h>
#include <sys/msg.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

void PublishQueuedData(const void* data) {
#if defined(__SANITIZE_THREAD__)
    if (data != nullptr) __tsan_release(const_cast<void*>(data));
#else
    (void)data;
#endif
}

void ReceiveQueuedData(const void* data) {
#if defined(__SANITIZE_THREAD__)
    if (data != nullptr) __tsan_acquire(const_cast<void*>(data));
#else
    (void)data;
#endif
}

namespace {

// A sender that waits on a full queue holds the send lock meanwhile; a post
// that must not wait gives up on the lock after this long.
constexpr std::chrono::milliseconds kNoWaitLockBound{100};

void LockWithin(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds bound) {
    auto deadline = std::chrono::steady_clock::now() + bound;
    while (!lock.try_lock()) {
        if (std::chrono::steady_clock::now() >= deadline) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace

namespace {

// A zero-filled message with a heap copy of data (when given and memory allows).
HandlerMessage_t Prepare(TriggerType_e trigger, const unsigned char* data, unsigned size, PostResult* result) {
    HandlerMessage_t message;
    std::memset(&message, 0, sizeof message);
    message.mtype = 1;
    message.text.trigger = trigger;
    *result = PostResult::Sent;
    if (data != nullptr && size != 0) {
        auto* copy = static_cast<unsigned char*>(std::calloc(size, 1));
        if (copy != nullptr) {
            std::memcpy(copy, data, size);
            message.text.data = copy;
            message.text.size = size;
        } else {
            *result = PostResult::SentWithoutData;
        }
    }
    PublishQueuedData(message.text.data);
    return message;
}

// One send under the send lock; false with errno set when it did not go through
// (EAGAIN also when a no-wait send could not take the lock in time).
bool SendOnce(const int& queueId, std::mutex& sendLock, HandlerMessage_t& message, bool wait) {
    std::unique_lock<std::mutex> lock(sendLock, std::defer_lock);
    if (wait)
        lock.lock();
    else
        LockWithin(lock, kNoWaitLockBound);
    if (!lock.owns_lock()) {
        errno = EAGAIN;
        return false;
    }
    return msgsnd(queueId, &message, sizeof message.text, wait ? 0 : IPC_NOWAIT) == 0;
}

}  // namespace

PostResult PostHandlerMessage(const int& queueId, std::mutex& sendLock, TriggerType_e trigger,
                              const unsigned char* data, unsigned size, bool wait) {
    PostResult result;
    HandlerMessage_t message = Prepare(trigger, data, size, &result);
    if (!SendOnce(queueId, sendLock, message, wait)) {
        std::free(message.text.data);
        return PostResult::Failed;
    }
    return result;
}

PostResult PostHandlerMessageUntil(const int& queueId, std::mutex& sendLock, TriggerType_e trigger,
                                   const unsigned char* data, unsigned size, const std::function<bool()>& giveUp) {
    constexpr std::chrono::milliseconds kRetryPause{2};
    PostResult result;
    HandlerMessage_t message = Prepare(trigger, data, size, &result);
    for (;;) {
        if (SendOnce(queueId, sendLock, message, false)) return result;
        if (errno != EAGAIN || giveUp()) break;
        std::this_thread::sleep_for(kRetryPause);
    }
    std::free(message.text.data);
    return PostResult::Failed;
}

bool ReceiveHandlerMessage(int queueId, HandlerMessage_t& message, bool wait) {
    std::memset(&message, 0, sizeof message);
    if (msgrcv(queueId, &message, sizeof message.text, 1, MSG_NOERROR | (wait ? 0 : IPC_NOWAIT)) == -1) return false;
    ReceiveQueuedData(message.text.data);
    return true;
}

int CreatePrivateQueue() { return msgget(IPC_PRIVATE, IPC_CREAT | 0660); }

bool RemoveQueue(int queueId) { return msgctl(queueId, IPC_RMID, nullptr) == 0; }

bool RetireQueue(int& queueId, std::mutex& sendLock) {
    std::lock_guard<std::mutex> lock(sendLock);
    bool removed = RemoveQueue(queueId);
    queueId = -1;
    return removed;
}
