// Feeds arbitrary bytes, as one read of the scheduler's named pipe, through
// the line handler, and checks what it makes of them.
#include <algorithm>
#include <cstdlib>
#include <string>

#include "handlers/scheduler_handler/scheduler_handler.h"

namespace {
void Check(bool ok) {
    if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<PipeEvent_t> events = SchedulerHandler::ParsePipeText(text);
    Check(events.size() <= static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
    for (const PipeEvent_t& e : events) {
        if (e.kind != PipeEvent_t::ACTION) continue;
        Check(!e.serial.empty());
        Check(e.serial.find_first_of(" \t\n") == std::string::npos);
        Check(e.serial != "REFRESH");
    }
    return 0;
}
