/*
 * Passes outgoing packets from other threads to one thread that sends them to the server.
 * SendMessage posts to the queue, ThreadFunction takes messages off it and calls
 * ServerHandler::SendBytes, and StopThread ends that loop with a message of its own, so packets
 * queued ahead of it still go out. Initialize has to come first, and DeInitialize last, once the
 * loop has ended.
 */
#include "handlers/response_handler/response_handler.h"

#include <cstdlib>
#include <memory>

#include "common/util/logger.h"
#include "handlers/server_handler/server_handler.h"

HandlerQueue ResponseHandler::m_queue;
std::atomic<bool> ResponseHandler::m_stopping{false};

namespace {

// A failed receive is logged; a queue that is gone ends the loop.
bool ReceiveFailed(int error) {
    LOG_AS("ThreadFunction", 4, "ERROR: msgrcv failed ResponseHandler %d", error);
    return message_queue::Gone(error);
}

}  // namespace

bool ResponseHandler::Initialize() {
    bool created = m_queue.Create("ResponseHandler");
    // Cleared for a start that follows an earlier StopThread; otherwise posts would still not wait
    // for room.
    m_stopping = false;
    return created;
}

void ResponseHandler::SendMessage(TriggerType_e trigger, unsigned char* data, unsigned size) {
    LOG(8, "ResponseHandler::SendMessage size=%d", size);
    // Read once, so that the wait mode and the log level below agree even if StopThread runs in
    // between. While stopping, a failed post is expected and logged at 8 instead of 4.
    bool stopping = m_stopping;
    PostResult result = m_queue.Post(trigger, data, size, !stopping);
    if (result == PostResult::SentWithoutData) LOG(4, "ResponseHandler MSG Buffer alloc failed");
    if (result == PostResult::Failed) LOG(stopping ? 8 : 4, "msgsnd failed ResponseHandler");
    LOG(8, "ResponseHandler::SendMessage Exit");
}

void ResponseHandler::ThreadFunction() {
    try {
        m_queue.ReceiveLoop(
            [] {
                LOG_AS("ThreadFunction", 8, "ResponseHandler thread waiting ");
                return true;
            },
            [](const HandlerMessageText_t& text) {
                // Freed on every path, also when sending throws.
                std::unique_ptr<unsigned char, decltype(&std::free)> data(text.data, &std::free);
                LOG_AS("ThreadFunction", 8, "Message received ResponseHandler size=%u", text.size);
                TriggerType_e trigger = static_cast<TriggerType_e>(text.trigger);
                // A packet whose copy could not be allocated arrives with null data; it matches
                // neither branch and the loop goes on.
                if ((trigger == TRIGGER_INIT_SEQ || trigger == TRIGGER_SERVER_MSG) && data) {
                    LOG_AS("ThreadFunction", 8, "Response Thread sending message to webserver ");
                    ServerHandler::SendBytes(data.get(), text.size);
                } else if (trigger == TRIGGER_STOP_THREAD) {
                    LOG_AS("ThreadFunction", 8, "Response Thread stop message received ");
                    return false;
                }
                return true;
            },
            ReceiveFailed);
    } catch (...) {
        LOG(3, "Response Thread crashed");
    }
    LOG(7, "ResponseHandler thread exiting ");
}

void ResponseHandler::StopThread() {
    LOG(8, "ResponseHandler::StopThread Entry");
    // Set before the post, so that senders already stop waiting for room while the stop message is
    // on its way.
    m_stopping = true;
    if (m_queue.Post(TRIGGER_STOP_THREAD, nullptr, 0) == PostResult::Failed)
        LOG(4, "msgsnd failed ResponseHandler");
    LOG(8, "ResponseHandler::StopThread Exit");
}

void ResponseHandler::DeInitialize() {
    // Packets posted after the stop are dropped with the queue; their copies are ours.
    m_queue.Drain();
    m_queue.Retire();
}
