#pragma once

// The websocket library runs each step of a send (reading the body, handing the
// frame to its socket thread, completing the send) as a task of its pool: a
// hop to another thread per step. Tasks that a thread schedules while it holds
// a SendInPlace run at once on that thread instead; every other task keeps the
// pool.

#include <memory>

#include <pplx/pplx.h>

class InPlaceScheduler final : public pplx::scheduler_interface {
public:
    explicit InPlaceScheduler(std::shared_ptr<pplx::scheduler_interface> pool) : m_pool(std::move(pool)) {}
    void schedule(pplx::TaskProc_t proc, void* param) override;

private:
    std::shared_ptr<pplx::scheduler_interface> m_pool;
};

// Makes an InPlaceScheduler over the library's pool its scheduler, once per
// process; it must come before the library's first task. False when it came too late.
bool InstallInPlaceScheduler();

// While one lives, the library's tasks scheduled by this thread run here.
class SendInPlace {
public:
    SendInPlace();
    ~SendInPlace();
    SendInPlace(const SendInPlace&) = delete;
    SendInPlace& operator=(const SendInPlace&) = delete;

private:
    bool m_outer;
};
