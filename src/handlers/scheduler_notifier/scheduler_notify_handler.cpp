#include "handlers/scheduler_notifier/scheduler_notify_handler.h"

#include <sys/ipc.h>
#include <sys/msg.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "common/util/logger.h"
#include "handlers/command_handler/handler_message.h"
#include "handlers/scheduler_handler/schedule_format.h"
#include "handlers/scheduler_notifier/scheduler_notifier.h"

int SchedulerNotifyHandler::m_msgQueId = -1;
std::mutex SchedulerNotifyHandler::m_mutex;
std::unique_ptr<SchedulerNotifier> SchedulerNotifyHandler::m_Notifier;

bool SchedulerNotifyHandler::Initialize() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_msgQueId = CreatePrivateQueue();
    m_Notifier = std::make_unique<SchedulerNotifier>();
    return m_msgQueId != -1;
}

void SchedulerNotifyHandler::SendMessage(SchNotifyTrigger_e trigger, const void* data, unsigned size) {
    LOG(8, "SchedulerNotifyHandler::SendMessage size=%d", static_cast<int>(size));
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
        } else {
            LOG(4, "SchedulerNotifyHandler MSG Buffer alloc failed");
        }
    }
    PublishQueuedData(message.text.data);
    int rc;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        rc = msgsnd(m_msgQueId, &message, sizeof message.text, 0);
    }
    if (rc == -1) {
        LOG(4, "msgsnd failed SchedulerNotifyHandler");
        std::free(message.text.data);
    }
}

std::string SchedulerNotifyHandler::MessageSerial(const void* data, unsigned size) {
    if (data == nullptr || size == 0) return std::string();
    const char* text = static_cast<const char*>(data);
    const void* nul = std::memchr(text, '\0', size);
    size_t length = nul != nullptr ? static_cast<size_t>(static_cast<const char*>(nul) - text) : size;
    return schedule_format::Trim(std::string(text, length));
}

bool SchedulerNotifyHandler::HandleMessage(uint32_t trigger, const void* data, unsigned size) {
    if (trigger > TRIGGER_SHUTDOWN) return true;
    bool named = trigger >= TRIGGER_ADD_NOTIFIER && trigger <= TRIGGER_UPDATE_EXISTING_NOTIFIER;
    if (named && (data == nullptr || size == 0)) return true;
    std::string serial = named ? MessageSerial(data, size) : std::string();
    switch (trigger) {
    case TRIGGER_CLR_NOTIFIER:
        LOG(8, "TRIGGER_CLR_NOTIFIER");
        m_Notifier->Clear();
        break;
    case TRIGGER_ADD_NOTIFIER:
        LOG(8, "TRIGGER_ADD_NOTIFIER(%s)", serial.c_str());
        m_Notifier->StartforMonitor(serial);
        break;
    case TRIGGER_REMOVE_NOTIFIER:
        LOG(8, "TRIGGER_REMOVE_NOTIFIER");
        m_Notifier->StopnClearMonitor(serial);
        break;
    case TRIGGER_UPDATE_EXISTING_NOTIFIER:
        LOG(8, "TRIGGER_UPDATE_EXISTING_NOTIFIER");
        m_Notifier->RestartforMonitor(serial);
        break;
    case TRIGGER_SHUTDOWN:
        LOG(8, "TRIGGER_SHUTDOWN");
        m_Notifier->Clear();
        return false;
    }
    return true;
}

void SchedulerNotifyHandler::ThreadFunction() {
    try {
        for (;;) {
            LOG(8, "SchedulerNotifyHandler thread waiting ");
            SchNotifyMessage_t message;
            std::memset(&message, 0, sizeof message);
            if (msgrcv(m_msgQueId, &message, sizeof message.text, 1, MSG_NOERROR) == -1) {
                LOG(4, "ERROR: msgrcv failed SchedulerNotify %d", errno);
                if (errno == EIDRM || errno == EINVAL) break;  // the queue is gone
                continue;
            }
            ReceiveQueuedData(message.text.data);
            bool goOn;
            try {
                goOn = HandleMessage(message.text.trigger, message.text.data, message.text.size);
            } catch (...) {
                std::free(message.text.data);
                throw;
            }
            std::free(message.text.data);
            if (!goOn) break;
        }
    } catch (const std::exception& e) {
        LOG(3, "SchedulerNotify Thread crashed: %s", e.what());
        return;
    } catch (...) {
        LOG(3, "SchedulerNotify Thread crashed");
        return;
    }
    LOG(7, "SchedulerNotifyHandler thread exiting ");
}

void SchedulerNotifyHandler::StopThread() {
    LOG(8, "SchedulerNotify Thread stop message sent");
    SendMessage(TRIGGER_SHUTDOWN, nullptr, 0);
}

void SchedulerNotifyHandler::DeInitialize() {
    RetireQueue(m_msgQueId, m_mutex);
    m_Notifier.reset();
}
