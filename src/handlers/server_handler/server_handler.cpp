#include "handlers/server_handler/server_handler.h"

#include <poll.h>

#include "common/util/logger.h"

std::shared_ptr<EventUtil> ServerHandler::m_ThreadTerminateEvent;
std::mutex ServerHandler::m_mutexSend;

bool ServerHandler::Initialize() {
    m_ThreadTerminateEvent = std::make_shared<EventUtil>();
    return m_ThreadTerminateEvent->get_fd() != -1;
}

void ServerHandler::ThreadFunction() {
    LOG(8, "Server ThreadFunction Entry");
    std::shared_ptr<EventUtil> terminate = m_ThreadTerminateEvent;
    if (terminate) {
        struct pollfd fd = {terminate->get_fd(), static_cast<short>(terminate->get_events()), 0};
        while (poll(&fd, 1, -1) <= 0) {
        }
    }
    LOG(7, "Server Handler Thread exit triggered");
    LOG(8, "Server ThreadFunction Exit");
}

void ServerHandler::StopThread() {
    LOG(8, "ServerHandler stop thread initiated");
    if (m_ThreadTerminateEvent) m_ThreadTerminateEvent->SetEvent();
}

void ServerHandler::DeInitialize() { m_ThreadTerminateEvent.reset(); }

bool ServerHandler::SendBytes(const unsigned char* data, unsigned size) {
    std::lock_guard<std::mutex> lock(m_mutexSend);
    LOG(4, "Websocket not ready for sending bytes");
    return false;
}
