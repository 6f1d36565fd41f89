#include "handlers/server_handler/send_in_place.h"

#include <exception>

namespace {
thread_local bool t_inPlace = false;
}

void InPlaceScheduler::schedule(pplx::TaskProc_t proc, void* param) {
    if (t_inPlace) {
        proc(param);
    } else {
        m_pool->schedule(proc, param);
    }
}

bool InstallInPlaceScheduler() {
    static bool installed = [] {
        try {
            // The library's own scheduler posts to its shared pool; it has no state.
            auto pool = std::make_shared<pplx::default_scheduler_t>();
            pplx::set_ambient_scheduler(std::make_shared<InPlaceScheduler>(pool));
            return true;
        } catch (const std::exception&) {
            return false;  // a task came first and fixed the scheduler
        }
    }();
    return installed;
}

SendInPlace::SendInPlace() : m_outer(!t_inPlace) { t_inPlace = true; }

SendInPlace::~SendInPlace() {
    if (m_outer) t_inPlace = false;
}
