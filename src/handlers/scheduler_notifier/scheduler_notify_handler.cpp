#include "handlers/scheduler_notifier/scheduler_notify_handler.h"

#include <sys/ipc.h>
#include <sys/msg.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/util/logger.h"
#include "handlers/command_handler/handler_message.h"

int SchedulerNotifyHandler::m_msgQueId = -1;
std::mutex SchedulerNotifyHandler::m_mutex;

bool SchedulerNotifyHandler::Initialize() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_msgQueId = CreatePrivateQueue();
    return m_msgQueId != -1;
}

void SchedulerNotifyHandler::SendMessage(SchNotifyTrigger_e trigger, const void* data, unsigned size) {
    SchNotifyMessage_t message;
    std::memset(&message, 0, sizeof message);
    message.mtype = 1;
    message.text.trigger = trigger;
    if (data != nullptr && size != 0) {
        void* copy = std::calloc(size, 1);
        if (copy != nullptr) {
            std::memcpy(copy, data, size);
            message.text.data = copy;
            message.text.size = size;
        }
    }
    PublishQueuedData(message.text.data);
    int rc;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        rc = msgsnd(m_msgQueId, &message, sizeof message.text, 0);
    }
    if (rc == -1) {
        LOG(4, "SchedulerNotifyHandler msgsnd failed");
        std::free(message.text.data);
    }
}

void SchedulerNotifyHandler::ThreadFunction() {
    try {
        for (;;) {
            SchNotifyMessage_t message;
            std::memset(&message, 0, sizeof message);
            if (msgrcv(m_msgQueId, &message, sizeof message.text, 1, MSG_NOERROR) == -1) {
                LOG(4, "SchedulerNotifyHandler msgrcv failed %d", errno);
                continue;
            }
            std::free(message.text.data);
            if (message.text.trigger == TRIGGER_SHUTDOWN) break;
        }
    } catch (...) {
        LOG(3, "SchedulerNotify Thread crashed");
    }
    LOG(7, "SchedulerNotify Thread exiting");
}

void SchedulerNotifyHandler::StopThread() {
    LOG(8, "SchedulerNotify Thread stop message sent");
    SendMessage(TRIGGER_SHUTDOWN, nullptr, 0);
}

void SchedulerNotifyHandler::DeInitialize() {
    RemoveQueue(m_msgQueId);
    m_msgQueId = -1;
}
