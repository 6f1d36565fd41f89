#include <cstdio>

#include "common/util/logger.h"
#include "ddc/capability.h"
#include "ddc/vcp.h"
#include "handlers/command_handler/command_handler_internal.h"
#include "handlers/ddc_command_handler/ddc_command_handler.h"

std::unique_ptr<DeadlineTimer> CommandHub::m_PollTimer;
std::unique_ptr<DeadlineTimer> CommandHub::m_TDTimer;
std::recursive_mutex CommandHub::m_mutexTimers;

namespace {
constexpr CommandId_e kFirstPollIds[] = {CMD_ID_FIRST_POLL_A, CMD_ID_FIRST_POLL_B, CMD_ID_FIRST_POLL_C};
}  // namespace

void CommandHub::StartPollTimer() {
    std::lock_guard<std::recursive_mutex> lock(m_mutexTimers);
    m_PollTimer.reset();
    m_PollTimer = MakeRepeatingTimer("POLL", m_nPollInterval * 1000, [] {
        LOG(8, "Poll Timer timeout");
        SendMessage(TRIGGER_FEATURE_POLL, nullptr, 0, false);  // a lost tick: the next one comes
    });
    m_PollTimer->StartTimer();
    LOG(7, "Poll Timer started for %d seconds", static_cast<int>(m_nPollInterval));
}

void CommandHub::StopPollTimer() {
    std::lock_guard<std::recursive_mutex> lock(m_mutexTimers);
    LOG(7, "Poll Timer stopped");
    m_PollTimer.reset();
}

void CommandHub::StartTimers() {
    std::lock_guard<std::recursive_mutex> lock(m_mutexTimers);
    StartPollTimer();
    StartTDTimer();
}

void CommandHub::StopTimers() {
    std::lock_guard<std::recursive_mutex> lock(m_mutexTimers);
    StopPollTimer();
    StopTDTimer();
}

void CommandHub::RestartTimers() {
    std::lock_guard<std::recursive_mutex> lock(m_mutexTimers);
    StopPollTimer();
    StopTDTimer();
    StartPollTimer();
    StartTDTimer();
}

void CommandHub::PollCycle() {
    for (const DisplayPtr& display : m_displayList) {
        // The code list's only writer is this thread: reading it needs no lock,
        // so a tick never waits behind a monitor's bus traffic.
        unsigned long count = display->ddcCodePackets.size();
        LOG(8, "monitor %lu ddcCodePacketCount %lu", static_cast<unsigned long>(display->monitorKey), count);
        if (display->deviceActive)
            PollMonitor(display.get());
        else if (!display->ddcThread)
            ProbeInactive(display.get());
    }
}

// A monitor that stopped answering, or whose capability string failed to read.
void CommandHub::ProbeInactive(DisplayDetails_t* display) {
    LOG(8, "checking device at bus=%d", display->bus);
    bool back = false;
    {
        std::lock_guard<std::mutex> lock(display->i2cLock);
        unsigned short version = 0;
        if (ReadIntWithCode(display->bus, 0xDF, &version) == 0 &&
            ReadCapabString(display->bus, display->capabilityString) == 0) {
            display->deviceActive = 1;
            back = true;
        }
    }
    if (back) SendHotPlugInitPacket(display->bus);
}

void CommandHub::PollMonitor(DisplayDetails_t* display) {
    if (display == nullptr) return;
    DDCCommandHandler* handler = display->ddcCommandHandler.get();
    unsigned long key = display->monitorKey;
    if (handler == nullptr) {
        LOG(8, "ddcCommandHandler NULL %lu", key);
        return;
    }
    // A monitor slower than the interval keeps one cycle queued, never more:
    // a command waits behind at most one cycle's reads.
    if (handler->PollQueued()) {
        LOG(8, "monitor %lu previous poll still queued", key);
        return;
    }
    // Written only by this thread (see PollCycle).
    const std::vector<DDCCodePacket_t>& codes = display->ddcCodePackets;
    // Not before the code list arrives: a tick between MONITOR_KEY and MONITOR_VCP
    // would otherwise use up the first poll with nothing to read.
    if (!display->initialPollSent && !codes.empty()) {
        for (CommandId_e id : kFirstPollIds) {
            bool listed = false;
            for (const DDCCodePacket_t& code : codes) listed = listed || code.cId == id;
            if (listed) handler->SendMessage(TRIGGER_FEATURE_POLL, 0, false, 0, id, CMD_TYPE_GET, 0);
        }
        display->initialPollSent = 1;
    }
    for (size_t i = 0; i < codes.size(); ++i) {
        const DDCCodePacket_t& code = codes[i];
        if (!code.pollFlag) continue;
        LOG(8, "monitor %lu polling vcpCode=0x%x", key, static_cast<unsigned>(code.vcpCode));
        LOG(8, "Sending msg to DDC HANDLER %lu CodeIndex=%u cmdId=%u", key, static_cast<unsigned>(i),
            static_cast<unsigned>(code.cId));
        auto type = static_cast<CommandType_e>(code.stringflag ? (CMD_TYPE_GET | CMD_TYPE_STRING) : CMD_TYPE_GET);
        handler->SendMessage(TRIGGER_FEATURE_POLL, 0, false, 0, static_cast<CommandId_e>(code.cId), type, 0);
    }
}
