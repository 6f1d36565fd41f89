#include "common/util/signal_relay.h"

#include <poll.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/util/logger.h"

SignalRelay::~SignalRelay() { Stop(); }

bool SignalRelay::Start(const sigset_t& signals, Reaction reaction) {
    Stop();
    // Blocked before the threads exist, so that they inherit it.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    m_stop = std::make_unique<EventUtil>();
    if (m_stop->get_fd() < 0) return false;  // its syslog line said why
    m_signalFd = signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC);
    if (m_signalFd < 0) {
        LOG(3, "Unable to create the signal descriptor: %s", std::strerror(errno));
        return false;
    }
    m_reaction = std::move(reaction);
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_taken.clear();
        m_ending = false;
    }
    m_reactor = std::thread(&SignalRelay::React, this);
    m_taker = std::thread(&SignalRelay::Take, this);
    return true;
}

void SignalRelay::Stop() {
    if (m_taker.joinable()) {
        m_stop->SetEvent();
        m_taker.join();
    }
    if (m_reactor.joinable()) m_reactor.join();
    if (m_signalFd >= 0) {
        close(m_signalFd);
        m_signalFd = -1;
    }
    m_stop.reset();
}

void SignalRelay::Take() {
    for (;;) {
        struct pollfd fds[2] = {{m_signalFd, POLLIN, 0},
                                {m_stop->get_fd(), static_cast<short>(m_stop->get_events()), 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            LOG(3, "Waiting for signals failed: %s", std::strerror(errno));
            break;
        }
        if (fds[1].revents != 0) break;
        struct signalfd_siginfo info;
        ssize_t n = read(m_signalFd, &info, sizeof info);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n != static_cast<ssize_t>(sizeof info)) {
            LOG(3, "Reading a signal failed: %s", n < 0 ? std::strerror(errno) : "short read");
            break;
        }
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_taken.size() < kMaxWaiting) m_taken.push_back(static_cast<int>(info.ssi_signo));
        m_changed.notify_one();
    }
    std::lock_guard<std::mutex> lock(m_lock);
    m_ending = true;
    m_changed.notify_one();
}

void SignalRelay::React() {
    std::unique_lock<std::mutex> lock(m_lock);
    for (;;) {
        m_changed.wait(lock, [this] { return !m_taken.empty() || m_ending; });
        if (m_taken.empty()) return;
        int signal = m_taken.front();
        m_taken.pop_front();
        lock.unlock();
        m_reaction(signal);
        lock.lock();
    }
}
