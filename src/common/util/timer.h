#pragma once

#include <csignal>
#include <ctime>

// A POSIX interval timer that delivers a chosen signal to a handler.
class Timer {
public:
    Timer(void (*handler)(int), int signal);
    ~Timer();
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    void SetTime(long seconds);

private:
    timer_t m_timerId{};
    bool m_created = false;
    int m_signal;
};
