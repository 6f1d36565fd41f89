#include <unistd.h>

#include "common/util/logger.h"
#include "ddc/vcp.h"
#include "handlers/command_handler/command_handler.h"
#include "handlers/ddc_command_handler/ddc_command_handler.h"

namespace {
constexpr useconds_t kTDPauseMicros = 165000;
}  // namespace

void DDCCommandHandler::ProcessTDCmd(const DDCPacket_t& packet, TriggerType_e trigger) {
    unsigned long key = Key();
    LOG(8, "TD Packet received %lu", key);
    const TDData_t& td = packet.tdData;
    int rc = 0;
    switch (td.tdAction) {
        case 0:
            rc = ProcessTDEnable(packet);
            if (rc == 0) rc = ReportTDState(true, td.pL, td.pH);
            break;
        case 1:
            rc = ProcessTDDisable(packet, td.pL, td.pH);
            if (rc == 0) rc = ReportTDState(false, 0, 0);
            break;
        case 2:
            rc = ProcessTDDisable(packet, td.oL, td.oH);
            if (rc != 0) break;
            rc = ProcessTDEnable(packet);
            if (rc == 0)
                rc = ReportTDState(true, td.pL, td.pH);
            else
                static_cast<void>(ReportTDState(false, 0, 0));  // the answer is a failure already
            break;
        default:
            break;
    }
    LOG(8, "TD cmd reply to RESP handler %lu retVal=%d", key, rc);
    PrepareAndSendResponse(packet, trigger, rc, 0, nullptr);
}

int DDCCommandHandler::MapTDCode(uint16_t cmdId, bool* withSubCode, unsigned char* vcpCode, unsigned char* subCode) {
    if (GetVCPCode(static_cast<CommandId_e>(cmdId), withSubCode, vcpCode, subCode) == 0) return 0;
    LOG(4, "Unable to map cmdId to vcp code DDCCommandHandler %lu  cmdId=%u", static_cast<unsigned long>(Key()),
        static_cast<unsigned>(cmdId));
    return -1;
}

// One write of a theft-deterrence step, then the monitor's pause.
int DDCCommandHandler::TDWrite(uint16_t cmdId, uint16_t value, bool secret) {
    bool withSubCode = false;
    unsigned char vcpCode = 0, subCode = 0;
    if (MapTDCode(cmdId, &withSubCode, &vcpCode, &subCode) != 0) return -1;
    int rc;
    {
        std::lock_guard<std::mutex> lock(display->i2cLock);
        rc = WriteIntData(display->bus, withSubCode, vcpCode, subCode, value, secret);
    }
    usleep(kTDPauseMicros);
    return rc;
}

// Reads the lock switch back. A read that fails is a failure whatever the
// probe finds; a failed probe also reports the monitor inactive.
int DDCCommandHandler::TDReadSwitch(uint16_t cmdId, unsigned short expected) {
    bool withSubCode = false;
    unsigned char vcpCode = 0, subCode = 0;
    if (MapTDCode(cmdId, &withSubCode, &vcpCode, &subCode) != 0) return -1;
    unsigned short value = 0;
    unsigned char text[kVcpTextBufferSize] = {};
    int rc;
    {
        std::lock_guard<std::mutex> lock(display->i2cLock);
        rc = ReadData(display->bus, withSubCode, false, vcpCode, subCode, &value, text);
    }
    if (rc != 0) {
        ProbeAfterFailure();
        return -1;
    }
    if (value != expected) return -1;
    usleep(kTDPauseMicros);
    return 0;
}

int DDCCommandHandler::ProcessTDEnable(const DDCPacket_t& packet) {
    const TDData_t& td = packet.tdData;
    LOG(8, "Enabling TD %lu", static_cast<unsigned long>(Key()));
    int rc = TDWrite(td.timeoutCId, td.timeout, false);
    if (rc == 0) rc = TDWrite(td.lCId, td.pL, true);
    if (rc == 0) rc = TDWrite(td.hCId, td.pH, true);
    if (rc == 0) rc = TDWrite(td.eCId, td.enableValue, false);
    if (rc == 0) rc = TDReadSwitch(td.eCId, 1);
    return rc;
}

int DDCCommandHandler::ProcessTDDisable(const DDCPacket_t& packet, unsigned short pinLow, unsigned short pinHigh) {
    const TDData_t& td = packet.tdData;
    LOG(8, "Disable TD %lu", static_cast<unsigned long>(Key()));
    int rc = TDWrite(td.lCId, pinLow, true);
    if (rc == 0) rc = TDWrite(td.hCId, pinHigh, true);
    if (rc == 0) rc = TDWrite(td.eCId, td.disableValue, false);
    if (rc == 0) rc = TDReadSwitch(td.eCId, 0);
    return rc;
}

// What the monitor now holds: to the command thread's record, and into the
// state file, so that the answer says whether it outlives a restart. The
// record follows the monitor also when the file could not be written.
int DDCCommandHandler::ReportTDState(bool enabled, unsigned short pinLow, unsigned short pinHigh) {
    UpdateTDStatusToCommandHandler(enabled, pinLow, pinHigh);
    if (!CommandHandler::StoreTDState(display->edid.serial, enabled, pinLow, pinHigh)) return -1;
    if (!enabled) LOG(8, "TD File removed %lu", static_cast<unsigned long>(Key()));
    return 0;
}

void DDCCommandHandler::UpdateTDStatusToCommandHandler(bool enabled, unsigned short pinLow, unsigned short pinHigh) {
    TDStatusMessage_t status{};
    status.monitorKey = Key();
    status.enabled = enabled ? 1 : 0;
    status.pinLow = pinLow;
    status.pinHigh = pinHigh;
    bool wasEmpty;
    {
        // The latest state replaces one not yet taken: it is what the monitor holds.
        std::lock_guard<std::mutex> lock(m_pendingLock);
        wasEmpty = !m_pending.inactive && !m_pending.hasStatus;
        m_pending.hasStatus = true;
        m_pending.status = status;
    }
    if (wasEmpty) CommandHandler::WakeForPendingReport();
    LOG(8, "TD status of %lu sent, enabled=%d", static_cast<unsigned long>(status.monitorKey), enabled ? 1 : 0);
}
