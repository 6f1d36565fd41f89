// Feeds arbitrary bytes, as one received listener packet, to the command
// handler's dispatcher with simulated monitors behind it: a keyed monitor
// whose thread answers, and an active one without a key or thread. Desktop
// notices and schedule packets are left out (they run programs and write
// files; their own readers have fuzzers of their own).
#include <sys/ipc.h>
#include <sys/msg.h>

#include <cstdlib>
#include <cstring>

#include "handlers/command_handler/command_handler_internal.h"
#include "handlers/ddc_command_handler/ddc_command_handler.h"
#include "handlers/fw_update_handler/fw_update_handler.h"
#include "handlers/response_handler/response_handler.h"
#include "handlers/scheduler_notifier/scheduler_notify_handler.h"
#include "simmon.h"

namespace {

constexpr uint64_t kKey = 0x0102030405060708ULL;

const char* const kMonitors = R"(
bus 3
edid-serial ZX1001
capabilities (vcp(10))
vcp 0x10 60 100
bus 5
edid-serial ZX1002
capabilities (vcp(10))
vcp 0x10 40 100
)";

void Drain(HandlerQueue& queue) { queue.Drain(); }

void DrainNotifier() {
    SchNotifyMessage_t message;
    while (msgrcv(SchedulerNotifyHandler::m_queue.Id(), &message, sizeof message.text, 1, MSG_NOERROR | IPC_NOWAIT) != -1)
        std::free(message.text.data);
}

void Setup() {
    simmon::Configure(simmon::FixtureFromText(kMonitors));
    ResponseHandler::Initialize();
    SchedulerNotifyHandler::Initialize();
    FWUPHandler::Initialize();
    CommandHub::m_queue.Create();
    CommandHub::ValidateAndAddToDisplayList(3);
    CommandHub::ValidateAndAddToDisplayList(5);
    CommandHub::ReadCapabilityStrings();
}

// Puts the list back as Setup left it, with nothing left in any queue. Both
// monitors' threads are ended and joined first: every answer to what the input
// queued is then in the response queue before it is drained (one posted after
// the drain would stay there and show as a leak at the end). The keyed
// monitor's thread starts afresh, inactive, so that it answers without bus
// traffic.
void Reset() {
    DisplayDetails_t* keyed = CommandHub::m_displayList.at(0).get();
    DisplayDetails_t* spare = CommandHub::m_displayList.at(1).get();
    CommandHub::StopDDCThread(spare);
    CommandHub::StopDDCThread(keyed);
    keyed->deviceActive = 0;
    CommandHub::StartDDCThread(keyed);
    keyed->monitorKey = kKey;
    spare->monitorKey = kNoMonitorKey;
    spare->deviceActive = 1;
    for (DisplayDetails_t* d : {keyed, spare}) {
        std::lock_guard<std::mutex> lock(d->i2cLock);
        d->ddcCodePackets.clear();
        d->ddcCodePackets.shrink_to_fit();
    }
    Drain(ResponseHandler::m_queue);
    Drain(CommandHub::m_queue);
    Drain(FWUPHandler::m_queue);
    DrainNotifier();
}

void Teardown() {
    CommandHub::StopDDCThreads();
    CommandHub::DeInitializeDisplayList();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = (Setup(), Reset(), std::atexit(Teardown), true);
    (void)ready;
    if (size > 8 && (data[8] == PAYLOAD_TYPE_MESSAGE || data[8] == PAYLOAD_TYPE_SET_SCHEDULE ||
                     data[8] == PAYLOAD_TYPE_REMOVE_SCHEDULE))
        return 0;
    // A copy of exactly the received length, so that a read past it is caught.
    auto* copy = static_cast<unsigned char*>(std::malloc(size ? size : 1));
    std::memcpy(copy, data, size);
    CommandHub::DispatchPacket(copy, static_cast<unsigned>(size));
    std::free(copy);
    Reset();
    return 0;
}
