#include "handlers/scheduler_handler/scheduler_handler.h"

#include <poll.h>

#include "common/util/logger.h"

std::shared_ptr<EventUtil> SchedulerHandler::m_ThreadTerminateEvent;

bool SchedulerHandler::Initialize() {
    m_ThreadTerminateEvent = std::make_shared<EventUtil>();
    return m_ThreadTerminateEvent->get_fd() != -1;
}

void SchedulerHandler::ThreadFunction() {
    LOG(8, "SchedulerHandler::ThreadFunction Entry");
    std::shared_ptr<EventUtil> terminate = m_ThreadTerminateEvent;
    if (terminate) {
        struct pollfd fd = {terminate->get_fd(), static_cast<short>(terminate->get_events()), 0};
        while (poll(&fd, 1, -1) <= 0) {
        }
    }
    LOG(8, "SchedulerHandler::ThreadFunction Exit");
}

void SchedulerHandler::StopThread() {
    LOG(8, "SchedulerHandler::StopThread Entry");
    if (m_ThreadTerminateEvent) m_ThreadTerminateEvent->SetEvent();
    LOG(8, "SchedulerHandler::StopThread Exit");
}

void SchedulerHandler::DeInitialize() { m_ThreadTerminateEvent.reset(); }
