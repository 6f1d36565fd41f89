#include "handlers/scheduler_notifier/scheduler_notify_handler.h"

#include <cstdlib>
#include <cstring>
#include <exception>

#include "common/util/logger.h"
#include "handlers/scheduler_handler/schedule_format.h"
#include "handlers/scheduler_notifier/scheduler_notifier.h"

SchNotifyQueue SchedulerNotifyHandler::m_queue;
std::unique_ptr<SchedulerNotifier> SchedulerNotifyHandler::m_Notifier;

namespace {

// A failed receive is logged; a queue that is gone ends the loop.
bool ReceiveFailed(int error) {
    LOG_AS("ThreadFunction", 4, "ERROR: msgrcv failed SchedulerNotify %d", error);
    return message_queue::Gone(error);
}

}  // namespace

bool SchedulerNotifyHandler::Initialize() {
    bool created = m_queue.Create("SchedulerNotifyHandler");
    m_Notifier = std::make_unique<SchedulerNotifier>();
    return created;
}

void SchedulerNotifyHandler::SendMessage(SchNotifyTrigger_e trigger, const void* data, unsigned size) {
    LOG(8, "SchedulerNotifyHandler::SendMessage size=%d", static_cast<int>(size));
    bool copied;
    SchNotifyMessageText_t text = SchNotifyQueue::WithCopy(trigger, data, size, &copied);
    if (!copied) LOG(4, "SchedulerNotifyHandler MSG Buffer alloc failed");
    if (!m_queue.SendOwned(text, true)) LOG(4, "msgsnd failed SchedulerNotifyHandler");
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
        m_queue.ReceiveLoop(
            [] {
                LOG_AS("ThreadFunction", 8, "SchedulerNotifyHandler thread waiting ");
                return true;
            },
            [](const SchNotifyMessageText_t& text) {
                bool goOn;
                try {
                    goOn = HandleMessage(text.trigger, text.data, text.size);
                } catch (...) {
                    std::free(text.data);
                    throw;
                }
                std::free(text.data);
                return goOn;
            },
            ReceiveFailed);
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
    m_queue.Retire();
    m_Notifier.reset();
}
