#include "common/util/timer.h"

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <cstring>

#include "common/util/logger.h"

namespace {
uintmax_t IdOf(timer_t id) { return reinterpret_cast<uintmax_t>(id); }

// Each signal's handler, called in the extended form that sigaction is given.
std::atomic<void (*)(int)> g_handlers[NSIG];

void CallHandler(int signal, siginfo_t*, void*) {
    void (*handler)(int) = g_handlers[signal].load();
    if (handler != nullptr) handler(signal);
}
}  // namespace

Timer::Timer(void (*handler)(int), int signal) : m_handled(handler != nullptr), m_signal(signal) {
    if (m_handled) {
        LOG(8, "Establishing handler for signal %d", m_signal);
        struct sigaction sa;
        std::memset(&sa, 0, sizeof sa);
        sa.sa_flags = SA_RESTART | SA_SIGINFO;
        // The handler only looks at the signal number, its first argument.
        if (m_signal > 0 && m_signal < NSIG) g_handlers[m_signal] = handler;
        sa.sa_sigaction = CallHandler;
        sigemptyset(&sa.sa_mask);
        if (sigaction(m_signal, &sa, nullptr) == -1) LOG(4, "Error in Timer sigaction");

        LOG(8, "Blocking signal %d", m_signal);
        sigset_t mask;
        sigemptyset(&mask);
        sigaddset(&mask, m_signal);
        if (pthread_sigmask(SIG_SETMASK, &mask, nullptr) != 0) LOG(4, "Error in Timer sigprocmask");
    }

    struct sigevent sev;
    std::memset(&sev, 0, sizeof sev);
    sev.sigev_notify = SIGEV_SIGNAL;
    sev.sigev_signo = m_signal;
    sev.sigev_value.sival_ptr = this;
    if (timer_create(CLOCK_REALTIME, &sev, &m_timerId) == -1) {
        LOG(4, "Error in Timer create");
        return;
    }
    m_created = true;
    LOG(7, "timer ID is %#jx", IdOf(m_timerId));
}

Timer::~Timer() {
    if (!m_created) return;  // id 0 would be another timer's
    timer_delete(m_timerId);
    LOG(8, "Timer Deleted %#jx", IdOf(m_timerId));
}

void Timer::SetTime(long seconds) {
    struct itimerspec its;
    std::memset(&its, 0, sizeof its);
    its.it_value.tv_sec = seconds;
    its.it_interval.tv_sec = seconds;
    if (!m_created || timer_settime(m_timerId, 0, &its, nullptr) == -1) {
        LOG(4, "Error starting timer");
    } else {
        LOG(8, "Timer set %#jx", IdOf(m_timerId));
    }
    if (!m_handled) return;
    LOG(8, "Unblocking signal %d", m_signal);
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, m_signal);
    if (pthread_sigmask(SIG_UNBLOCK, &mask, nullptr) != 0) LOG(8, "Unblocking failed %#jx", IdOf(m_timerId));
}
