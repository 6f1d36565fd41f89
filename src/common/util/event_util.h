#pragma once

// An event over a non-blocking eventfd: set from one thread, waited for with poll in another.
class EventUtil {
public:
    EventUtil();
    explicit EventUtil(int fd);
    ~EventUtil();
    EventUtil(const EventUtil&) = delete;
    EventUtil& operator=(const EventUtil&) = delete;

    int CreateEvent();
    int get_fd() const;
    int get_events() const;
    int SetEvent();
    int ResetEvent();

private:
    int m_fd = -1;
};
