/*
 * Holds the parts of the message queue that do not depend on the text type: thin wrappers over the
 * System V calls, which leave errno to the caller, and the bounded wait for the send lock.
 */
#include "common/util/message_queue.h"

#include <sys/ipc.h>
#include <sys/msg.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "common/util/logger.h"

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

void PublishQueuedData(const void* data) {
#if defined(__SANITIZE_THREAD__)
    // Pairs with the acquire on the same address in ReceiveQueuedData; the checker does not see
    // the order that the kernel queue gives the two threads.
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

namespace message_queue {

namespace {

// How long a send that must not wait tries for the send lock.
constexpr std::chrono::milliseconds kNoWaitLockBound{100};

}  // namespace

int Create(const char* owner) {
    int id = msgget(IPC_PRIVATE, IPC_CREAT | 0660);
    if (id == -1) LOG(3, "Unable to create the %s queue: %s", owner, std::strerror(errno));
    return id;
}

bool Remove(int id) { return msgctl(id, IPC_RMID, nullptr) == 0; }

bool SendRaw(int id, const void* message, size_t textSize, bool wait) {
    return msgsnd(id, message, textSize, wait ? 0 : IPC_NOWAIT) == 0;
}

bool ReceiveRaw(int id, void* message, size_t textSize, bool wait) {
    // Takes type 1, the type Send gives each message; with MSG_NOERROR a longer text is cut to
    // textSize instead of failing the receive.
    return msgrcv(id, message, textSize, 1, MSG_NOERROR | (wait ? 0 : IPC_NOWAIT)) != -1;
}

bool LockSend(std::unique_lock<std::mutex>& lock, bool wait) {
    if (wait) {
        lock.lock();
        return true;
    }
    // std::mutex has no timed lock, so this polls every millisecond until the bound has passed.
    auto deadline = std::chrono::steady_clock::now() + kNoWaitLockBound;
    while (!lock.try_lock()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

void RetryPause() { std::this_thread::sleep_for(std::chrono::milliseconds(2)); }

}  // namespace message_queue
