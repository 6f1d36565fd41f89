/*
 * Uses an eventfd counter as a wake-up: a set adds one, which makes the descriptor readable for
 * poll, and a reset reads the counter back to zero, so several sets before one reset count as a
 * single event.
 */
#include "common/util/event_util.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdint>

EventUtil::EventUtil() : m_fd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    if (m_fd < 0) {
        m_fd = -1;
        syslog(LOG_ERR, "Unable to create an event object. \n");
    }
}

// Takes ownership: the destructor closes this descriptor.
EventUtil::EventUtil(int fd) : m_fd(fd) {}

EventUtil::~EventUtil() {
    if (m_fd != -1) close(m_fd);
}

int EventUtil::CreateEvent() {
    m_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_fd < 0) m_fd = -1;
    return m_fd;
}

int EventUtil::get_fd() const { return m_fd; }

int EventUtil::get_events() const { return POLLIN; }

int EventUtil::SetEvent() {
    if (m_fd == -1) return -1;
    uint64_t one = 1;
    return write(m_fd, &one, sizeof one) == static_cast<ssize_t>(sizeof one) ? 0 : -1;
}

int EventUtil::ResetEvent() {
    if (m_fd == -1) return -1;
    uint64_t value = 0;
    bool wasSet = false;
    while (read(m_fd, &value, sizeof value) == static_cast<ssize_t>(sizeof value)) wasSet = true;
    // Also -1 when the event was not set.
    return wasSet ? 0 : -1;
}
