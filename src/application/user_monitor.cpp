#include <poll.h>
#include <syslog.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "application/daemonize.h"
#include "common/util/deadline_timer.h"
#include "common/util/dl_library/systemd_dl.h"
#include "common/util/user_info.h"

namespace {

void Report(const std::string& name) {
    std::function<void()> logoff;
    std::function<void(const char*)> change;
    {
        std::lock_guard<std::mutex> lock(Daemonize::m_mutexCallbacks);
        logoff = Daemonize::m_LogoffCallback;
        change = Daemonize::m_UserChangeCallback;
    }
    if (name.empty()) {
        syslog(LOG_NOTICE, "Users not active\n");
        if (logoff) logoff();
        return;
    }
    if (change) change(name.c_str());
}

std::unique_ptr<DeadlineTimer> StartDebounce(const std::string& name) {
    return MakeOneShotTimer("USRM", 1000, [name] { Report(name); });
}

}  // namespace

void Daemonize::UserMonitor(std::shared_ptr<EventUtil> stop) {
    std::string current = UserInfo::GetUserName();
    syslog(LOG_NOTICE, "%s: Entry\n", "UserMonitor");
    if (!stop) {
        syslog(LOG_ERR, "Exit events not registered\n");
        return;
    }
    SD sd;
    void* handle = sd.GetDlHandle("libsystemd.so.0");
    sd_login_monitor* monitor = nullptr;
    if (sd.login_monitor_new("uid", &monitor) != 0 || monitor == nullptr) {
        syslog(LOG_ERR, "Unable to monitor user logoff\n");
        if (handle != nullptr) sd.ReleaseDlHandle(handle);
        return;
    }
    struct pollfd fds[2] = {
        {sd.login_monitor_get_fd(monitor), static_cast<short>(sd.login_monitor_get_events(monitor)), 0},
        {stop->get_fd(), static_cast<short>(stop->get_events()), 0},
    };
    uint64_t deadline = UINT64_MAX;
    sd.login_monitor_get_timeout(monitor, &deadline);
    int timeout = TimeoutConvert(deadline);

    std::unique_ptr<DeadlineTimer> debounce;
    for (;;) {
        int n = poll(fds, 2, timeout);
        bool flushed = false;
        if (n > 0) {
            if (fds[0].revents & fds[0].events) {
                // Flush before reading: a change made while the name is read wakes the next poll.
                sd.login_monitor_flush(monitor);
                flushed = true;
                std::string name = UserInfo::GetUserName();
                if (name != current) {
                    current = name;
                    auto next = StartDebounce(current);
                    debounce.reset();  // a report not yet begun never runs
                    debounce = std::move(next);
                    debounce->StartTimer();
                }
            }
            if (fds[1].revents & POLLIN) break;
        } else if (n < 0) {
            syslog(LOG_ERR, "Error in polling\n");
        } else {
            syslog(LOG_NOTICE, "Logoff poll timeout\n");
        }
        if (!flushed) sd.login_monitor_flush(monitor);
    }
    syslog(LOG_NOTICE, "User Login Monitor exit event triggered\n");
    sd.login_monitor_unref(monitor);
    debounce.reset();
    syslog(LOG_NOTICE, "%s Exit\n", "UserMonitor");
    if (handle != nullptr) sd.ReleaseDlHandle(handle);
}
