#pragma once

// How long the library's websocket clients live. Three behaviours of the
// library decide it, and everything here follows from them:
// - a client's destructor waits for the close handshake, so a client is never
//   destroyed on a thread that must not block (the server thread, the stop);
// - destroying a client from one of its own handlers crashes, so the last
//   reference is never dropped on the library's threads;
// - a close requested while the connect is still pending does nothing, so a
//   replaced client is asked to close again until its close completes.
// Every library task is observed on the library's side, so no failure goes
// unobserved, and waited for with poll, so a stop can abandon the wait.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <pplx/pplxtasks.h>

#include "common/util/event_util.h"
#include "handlers/server_handler/websocket_client.h"

// The outcome of one library task.
struct TaskOutcome {
    EventUtil done;
    std::atomic<bool> finished{false};
    bool ok = false;
    std::string error;
};

std::shared_ptr<TaskOutcome> Observe(const pplx::task<void>& task);
// An outcome that failed before any task was started.
std::shared_ptr<TaskOutcome> Failed(const std::string& error);
// Waits until the task has finished; gives up when the terminate event is set
// or giveUp says so. True only for a task that succeeded.
bool WaitFor(const std::shared_ptr<TaskOutcome>& outcome, const std::shared_ptr<EventUtil>& terminate,
             const std::function<bool()>& giveUp, std::string& error);

// Replaced clients are closed and destroyed here, on a thread of their own.
// A client is destroyed only once its close has finished and nobody else
// holds it. What has not closed when the stop's bound runs out is kept,
// reachable, until the process ends.
class RetiredClients {
public:
    using Client = WebsocketClient;

    void Start();
    // connectStarted: the client may hold a connection, so it must be closed first.
    void Add(std::shared_ptr<Client> client, bool connectStarted);
    // Waits a bounded time for every retired client to close, then ends the thread.
    void Finish();

private:
    struct Entry {
        std::shared_ptr<Client> client;
        bool connectStarted;
        std::shared_ptr<TaskOutcome> closing;
        std::chrono::steady_clock::time_point asked;
    };

    void Run();
    std::vector<std::shared_ptr<Client>> TakeClosed();
    static void AskToClose(Entry& entry, std::chrono::steady_clock::time_point now);

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_drained;
    std::deque<Entry> m_entries;
    bool m_finishing = false;
    bool m_abandon = false;
    std::thread m_thread;
};

// Set whenever the current link stops being up, so that the server thread
// sleeps while the link is up instead of waking on its retry clock. Never
// destroyed: the library's threads may report a close until the process ends.
EventUtil& LinkDownEvent();
