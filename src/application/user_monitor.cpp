#include <poll.h>
#include <pthread.h>
#include <syslog.h>

#include <csignal>

#include "application/daemonize.h"

// Waits for the stop event. Following the desktop user's logins comes with the
// run-time libsystemd wrappers.
void Daemonize::UserMonitor(std::shared_ptr<EventUtil> stop) {
    sigset_t handled;
    sigemptyset(&handled);
    for (int s : {SIGTERM, SIGQUIT, SIGINT, SIGTSTP, SIGUSR1}) sigaddset(&handled, s);
    sigaddset(&handled, SIGRTMIN);
    pthread_sigmask(SIG_BLOCK, &handled, nullptr);

    syslog(LOG_NOTICE, "%s: Entry\n", "UserMonitor");
    if (!stop) {
        syslog(LOG_ERR, "Exit events not registered\n");
        return;
    }
    struct pollfd fd = {stop->get_fd(), static_cast<short>(stop->get_events()), 0};
    while (poll(&fd, 1, -1) <= 0) {
    }
    syslog(LOG_NOTICE, "User Login Monitor exit event triggered\n");
    syslog(LOG_NOTICE, "%s Exit\n", "UserMonitor");
}
