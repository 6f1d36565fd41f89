#include "handlers/command_handler/handler_message.h"

#include <sys/ipc.h>
#include <sys/msg.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {
constexpr std::chrono::milliseconds kFullQueueRetry{1};
}  // namespace

PostResult PostHandlerMessage(int queueId, std::mutex& sendLock, TriggerType_e trigger,
                              const unsigned char* data, unsigned size, const std::atomic<bool>* giveUp) {
    HandlerMessage_t message;
    std::memset(&message, 0, sizeof message);
    message.mtype = 1;
    message.text.trigger = trigger;
    PostResult result = PostResult::Sent;
    if (data != nullptr && size != 0) {
        auto* copy = static_cast<unsigned char*>(std::calloc(size, 1));
        if (copy != nullptr) {
            std::memcpy(copy, data, size);
            message.text.data = copy;
            message.text.size = size;
        } else {
            result = PostResult::SentWithoutData;
        }
    }
    int rc;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(sendLock);
            rc = msgsnd(queueId, &message, sizeof message.text, giveUp != nullptr ? IPC_NOWAIT : 0);
        }
        if (rc == 0 || giveUp == nullptr || errno != EAGAIN || giveUp->load()) break;
        std::this_thread::sleep_for(kFullQueueRetry);
    }
    if (rc == -1) {
        std::free(message.text.data);
        return PostResult::Failed;
    }
    return result;
}

bool ReceiveHandlerMessage(int queueId, HandlerMessage_t& message) {
    std::memset(&message, 0, sizeof message);
    return msgrcv(queueId, &message, sizeof message.text, 1, MSG_NOERROR) != -1;
}

int CreatePrivateQueue() { return msgget(IPC_PRIVATE, IPC_CREAT | 0660); }

bool RemoveQueue(int queueId) { return msgctl(queueId, IPC_RMID, nullptr) == 0; }
