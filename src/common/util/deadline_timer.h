#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/io_context.hpp>

struct DeadlineTimerConfig {
    uint32_t intervalMs = 0;
    bool repeat = false;
    char absoluteTime[48] = {};
    bool isRelative = true;
    std::function<void()> callback;
    char name[5] = {};
};

// Runs a callback once at a moment, or repeatedly at an interval, on a thread of its own.
class DeadlineTimer {
public:
    DeadlineTimer();
    explicit DeadlineTimer(const DeadlineTimerConfig& config);
    ~DeadlineTimer();
    DeadlineTimer(const DeadlineTimer&) = delete;
    DeadlineTimer& operator=(const DeadlineTimer&) = delete;

    bool StartTimer();
    bool RestartTimer();
    bool StopTimer();

    static void checkExpiryandExecute(DeadlineTimer* timer, const DeadlineTimerConfig* config);

private:
    boost::posix_time::ptime FirstExpiry() const;
    void Wait();

    std::once_flag m_startOnce;
    boost::asio::io_context m_io;
    std::unique_ptr<boost::asio::deadline_timer> m_timer;
    DeadlineTimerConfig m_config;
    std::thread m_thread;
    // Guards the deadline timer object, which the owner's thread and the
    // timer's thread both touch, and the stopping flag.
    std::mutex m_timerLock;
    // Set by StopTimer and the destructor: an expiry not yet begun never runs.
    bool m_stopping = false;
};

// Timers built from their name (four letters, for the log) and callback; each
// is returned unstarted.
std::unique_ptr<DeadlineTimer> MakeRepeatingTimer(const char* name, uint32_t intervalMs,
                                                  std::function<void()> callback);
std::unique_ptr<DeadlineTimer> MakeOneShotTimer(const char* name, uint32_t intervalMs,
                                                std::function<void()> callback);
// Fires once at a UTC moment in boost's simple text form ("2027-Jul-15 21:55:00").
std::unique_ptr<DeadlineTimer> MakeTimerAt(const char* name, const std::string& utcTime,
                                           std::function<void()> callback);
