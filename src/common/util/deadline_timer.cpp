#include "common/util/deadline_timer.h"

#include <cstdio>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "common/util/logger.h"

namespace pt = boost::posix_time;

namespace {
pt::ptime Now() { return pt::microsec_clock::universal_time(); }

DeadlineTimerConfig Config(const char* name, std::function<void()> callback) {
    DeadlineTimerConfig config;
    std::snprintf(config.name, sizeof config.name, "%s", name);
    config.callback = std::move(callback);
    return config;
}

std::unique_ptr<DeadlineTimer> Relative(const char* name, uint32_t intervalMs, bool repeat,
                                        std::function<void()> callback) {
    DeadlineTimerConfig config = Config(name, std::move(callback));
    config.isRelative = true;
    config.intervalMs = intervalMs;
    config.repeat = repeat;
    return std::make_unique<DeadlineTimer>(config);
}
}  // namespace

std::unique_ptr<DeadlineTimer> MakeRepeatingTimer(const char* name, uint32_t intervalMs,
                                                  std::function<void()> callback) {
    return Relative(name, intervalMs, true, std::move(callback));
}

std::unique_ptr<DeadlineTimer> MakeOneShotTimer(const char* name, uint32_t intervalMs,
                                                std::function<void()> callback) {
    return Relative(name, intervalMs, false, std::move(callback));
}

std::unique_ptr<DeadlineTimer> MakeTimerAt(const char* name, const std::string& utcTime,
                                           std::function<void()> callback) {
    DeadlineTimerConfig config = Config(name, std::move(callback));
    config.isRelative = false;
    std::snprintf(config.absoluteTime, sizeof config.absoluteTime, "%s", utcTime.c_str());
    return std::make_unique<DeadlineTimer>(config);
}

DeadlineTimer::DeadlineTimer() : m_timer(std::make_unique<boost::asio::deadline_timer>(m_io)) {}

DeadlineTimer::DeadlineTimer(const DeadlineTimerConfig& config)
    : m_timer(std::make_unique<boost::asio::deadline_timer>(m_io)), m_config(config) {
    m_config.absoluteTime[sizeof m_config.absoluteTime - 1] = '\0';
    m_config.name[sizeof m_config.name - 1] = '\0';
    m_timer->expires_at(FirstExpiry());
}

pt::ptime DeadlineTimer::FirstExpiry() const {
    if (m_config.isRelative) return Now() + pt::milliseconds(m_config.intervalMs);
    // time_from_string throws on a malformed text, which fails the construction.
    return pt::time_from_string(m_config.absoluteTime);
}

void DeadlineTimer::Wait() {
    m_timer->async_wait([this](const boost::system::error_code&) {
        checkExpiryandExecute(this, &m_config);
    });
}

bool DeadlineTimer::StartTimer() {
    std::call_once(m_startOnce, [this] {
        {
            std::lock_guard<std::mutex> lock(m_timerLock);
            m_timer->expires_at(FirstExpiry());
            Wait();
        }
        m_thread = std::thread([this] { m_io.run(); });
        LOG_AS("StartTimer", 8, "(%s) Timer Started", m_config.name);
    });
    return true;
}

void DeadlineTimer::checkExpiryandExecute(DeadlineTimer* timer, const DeadlineTimerConfig* config) {
    if (timer == nullptr || config == nullptr) return;
    {
        std::lock_guard<std::mutex> lock(timer->m_timerLock);
        if (timer->m_stopping) return;
        if (Now() < timer->m_timer->expires_at()) return;  // cancelled or superseded
    }
    if (config->callback) config->callback();
    if (config->isRelative && config->repeat) {
        std::lock_guard<std::mutex> lock(timer->m_timerLock);
        if (timer->m_stopping) return;
        timer->m_timer->expires_at(Now() + pt::milliseconds(config->intervalMs));
        timer->Wait();
    }
}

bool DeadlineTimer::RestartTimer() {
    if (!m_config.isRelative || m_config.repeat) return false;
    std::lock_guard<std::mutex> lock(m_timerLock);
    if (m_stopping || m_io.stopped()) return false;
    m_timer->expires_at(Now() + pt::milliseconds(m_config.intervalMs));
    Wait();
    return true;
}

bool DeadlineTimer::StopTimer() {
    {
        std::lock_guard<std::mutex> lock(m_timerLock);
        m_stopping = true;
        boost::system::error_code ec;
        m_timer->cancel(ec);
    }
    m_io.stop();
    return true;
}

DeadlineTimer::~DeadlineTimer() {
    {
        std::lock_guard<std::mutex> lock(m_timerLock);
        m_stopping = true;
        boost::system::error_code ec;
        m_timer->cancel(ec);
    }
    m_io.stop();
    if (m_thread.joinable()) m_thread.join();
    LOG(8, "(%s) Timer stopped", m_config.name);
}
