#pragma once

#include <csignal>
#include <ctime>

// A POSIX interval timer that delivers a chosen signal to a handler.
class Timer {
public:
    // handler nullptr: none is installed and no signal mask changes; the
    // signal, blocked in every thread, goes to the one that waits for it.
    Timer(void (*handler)(int), int signal);
    ~Timer();
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    void SetTime(long seconds);

private:
    timer_t m_timerId{};
    bool m_created = false;
    bool m_handled = false;  // a handler was installed and the mask is ours
    int m_signal;
};
