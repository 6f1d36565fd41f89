#include "handlers/server_handler/client_lifetime.h"

#include <poll.h>

#include <cpprest/ws_client.h>

#include "common/util/logger.h"


namespace {

constexpr int kWaitSliceMs = 100;
// How long the stop waits for replaced clients to finish closing.
constexpr auto kCloseBound = std::chrono::seconds(2);
// How often a replaced client that has not closed yet is asked again.
constexpr auto kCloseRetry = std::chrono::seconds(1);

}  // namespace

std::shared_ptr<TaskOutcome> Observe(const pplx::task<void>& task) {
    auto outcome = std::make_shared<TaskOutcome>();
    task.then([outcome](pplx::task<void> t) {
        try {
            t.get();
            outcome->ok = true;
        } catch (const std::exception& e) {
            outcome->error = e.what();
        } catch (...) {
            outcome->error = "unknown error";
        }
        outcome->finished = true;
        outcome->done.SetEvent();
    });
    return outcome;
}

std::shared_ptr<TaskOutcome> Failed(const std::string& error) {
    auto outcome = std::make_shared<TaskOutcome>();
    outcome->error = error;
    outcome->finished = true;
    return outcome;
}

bool WaitFor(const std::shared_ptr<TaskOutcome>& outcome, const std::shared_ptr<EventUtil>& terminate,
             const std::function<bool()>& giveUp, std::string& error) {
    while (!outcome->finished) {
        struct pollfd fds[2] = {{outcome->done.get_fd(), POLLIN, 0}, {-1, POLLIN, 0}};
        if (terminate) fds[1].fd = terminate->get_fd();
        int n = poll(fds, 2, kWaitSliceMs);
        if (outcome->finished) break;
        if ((n > 0 && (fds[1].revents & POLLIN)) || (giveUp && giveUp())) {
            error = "abandoned";
            return false;
        }
    }
    if (!outcome->ok) error = outcome->error;
    return outcome->ok;
}

void RetiredClients::Start() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_thread.joinable()) return;
    m_finishing = false;
    m_abandon = false;
    m_thread = std::thread([this] { Run(); });
}

void RetiredClients::Add(std::shared_ptr<Client> client, bool connectStarted) {
    if (!client) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_entries.push_back({std::move(client), connectStarted, nullptr, {}});
    m_wake.notify_all();
}

void RetiredClients::Finish() {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_thread.joinable()) return;
    m_finishing = true;
    m_wake.notify_all();
    if (!m_drained.wait_for(lock, kCloseBound, [this] { return m_entries.empty(); })) {
        LOG(5, "Websocket close not completed; %zu connection(s) left open", m_entries.size());
        m_abandon = true;
        m_wake.notify_all();
    }
    lock.unlock();
    m_thread.join();
}

void RetiredClients::Run() {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        if (m_abandon) {
            // Kept for the life of the process: destroying them would wait for their close.
            static auto* abandoned = new std::deque<Entry>();
            static std::mutex abandonedMutex;
            {
                std::lock_guard<std::mutex> keep(abandonedMutex);
                for (Entry& entry : m_entries) abandoned->push_back(std::move(entry));
            }
            m_entries.clear();
            m_drained.notify_all();
            return;
        }
        std::vector<std::shared_ptr<Client>> done = TakeClosed();
        lock.unlock();
        done.clear();  // destructors run here, outside the lock
        lock.lock();
        if (m_entries.empty()) {
            m_drained.notify_all();
            if (m_finishing) return;
        }
        // Nothing retired: sleep until a client arrives or the stop comes.
        if (m_entries.empty())
            m_wake.wait(lock, [this] { return !m_entries.empty() || m_finishing || m_abandon; });
        else
            m_wake.wait_for(lock, std::chrono::milliseconds(kWaitSliceMs));
    }
}

std::vector<std::shared_ptr<RetiredClients::Client>> RetiredClients::TakeClosed() {
    std::vector<std::shared_ptr<Client>> done;
    auto now = std::chrono::steady_clock::now();
    for (auto it = m_entries.begin(); it != m_entries.end();) {
        if (it->connectStarted && !(it->closing && it->closing->finished)) AskToClose(*it, now);
        bool closed = !it->connectStarted || (it->closing && it->closing->finished);
        if (closed && it->client.use_count() == 1) {
            done.push_back(std::move(it->client));
            it = m_entries.erase(it);
        } else {
            ++it;
        }
    }
    return done;
}

void RetiredClients::AskToClose(Entry& entry, std::chrono::steady_clock::time_point now) {
    if (entry.closing && now - entry.asked < kCloseRetry) return;
    entry.asked = now;
    try {
        entry.closing = Observe(entry.client->close());
    } catch (const std::exception& e) {
        entry.closing = Failed(e.what());
    }
}

EventUtil& LinkDownEvent() {
    static EventUtil* event = new EventUtil();
    return *event;
}
