#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/util/file_write.h"
#include "common/util/logger.h"
#include "common/util/string_util.h"
#include "common/util/work_files.h"
#include "handlers/command_handler/command_handler_internal.h"
#include "handlers/ddc_command_handler/ddc_command_handler.h"

namespace {

constexpr uint16_t kPinMask = 0x5A3C;
constexpr size_t kStateFileSize = 6;
constexpr int kTDIntervalSeconds = 120;

}  // namespace

// The state file's name in the working folder: "/" becomes "_"; "", "." and
// "..", and the names of the daemon's own files there, have none.
std::string TDStateFileName(const char* serial) {
    std::string name = FieldText(serial, sizeof(Edid::serial));
    if (name.empty() || name == "." || name == "..") return {};
    for (char& c : name)
        if (c == '/') c = '_';
    if (IsDaemonWorkFile(name)) return {};
    return name;
}

void CommandHub::StartTDTimer() {
    std::lock_guard<std::recursive_mutex> lock(m_mutexTimers);
    m_TDTimer.reset();
    m_TDTimer = MakeRepeatingTimer("THFT", kTDIntervalSeconds * 1000, [] {
        LOG(8, "TD Timer timeout");
        SendMessage(TRIGGER_FEATURE_TD, nullptr, 0, false);
    });
    m_TDTimer->StartTimer();
    LOG(7, "TD Timer started for %d seconds", kTDIntervalSeconds);
}

void CommandHub::StopTDTimer() {
    std::lock_guard<std::recursive_mutex> lock(m_mutexTimers);
    LOG(7, "TD Timer stopped ");
    m_TDTimer.reset();
}

void CommandHub::TDPinPeriodicWrite() {
    for (const DisplayPtr& display : m_displayList) {
        unsigned long key = display->monitorKey;
        LOG(8, "key=0x%016lx  status=%d active=%d", key, static_cast<int>(display->tdEnabled),
            static_cast<int>(display->deviceActive));
        if (!display->tdEnabled || !display->deviceActive || key == kNoMonitorKey) continue;
        LOG(7, "Sending Pin Write msg to ddc %lu ", key);
        if (!display->ddcCommandHandler) continue;
        display->ddcCommandHandler->SendMessage(TRIGGER_FEATURE_TD, 0, false, 0, CMD_ID_TD_PIN_LOW, CMD_TYPE_SET,
                                                display->tdPinLow);
        display->ddcCommandHandler->SendMessage(TRIGGER_FEATURE_TD, 0, false, 0, CMD_ID_TD_PIN_HIGH, CMD_TYPE_SET,
                                                display->tdPinHigh);
    }
}

void CommandHub::ProcessTDPacket(const TheftDeterrenceRecord_t& record) {
    DisplayDetails_t* display = FindByKey(record.monitorKey);
    if (display == nullptr || !display->ddcCommandHandler) {
        LOG(8, "Monitor key not matching with monitor list %lu", static_cast<unsigned long>(record.monitorKey));
        SendGenericCMDResponse(record.cmdKey, record.monitorKey, CMD_STATUS_FAILURE);
        return;
    }
    // A lock whose state cannot be kept is not set: the monitor is left alone.
    if (TDStateFileName(display->edid.serial).empty()) {
        LOG(4, "Theft deterrence refused for %lu: its serial \"%s\" can name no state file",
            static_cast<unsigned long>(record.monitorKey), FieldText(display->edid.serial).c_str());
        SendGenericCMDResponse(record.cmdKey, record.monitorKey, CMD_STATUS_FAILURE);
        return;
    }
    // Accepted before the monitor's thread gets it: a flow that needs no bus traffic
    // would otherwise answer ahead of its acceptance.
    SendGenericCMDResponse(record.cmdKey, record.monitorKey, CMD_STATUS_SUCCESS);
    display->ddcCommandHandler->SendTDMessage(TRIGGER_SERVER_MSG, record.cmdKey, record.td);
    LOG(8, "TD action=%u timeout=%u", static_cast<unsigned>(record.td.tdAction),
        static_cast<unsigned>(record.td.timeout));
    LOG(8, "key=%lu cId timeout=%u lCId=%u hCId=%u eCId=%u", static_cast<unsigned long>(record.monitorKey),
        static_cast<unsigned>(record.td.timeoutCId), static_cast<unsigned>(record.td.lCId),
        static_cast<unsigned>(record.td.hCId), static_cast<unsigned>(record.td.eCId));
}

void CommandHub::UpdateTDStatus(const unsigned char* data, unsigned size) {
    if (data == nullptr || size < sizeof(TDStatusMessage_t)) return;
    TDStatusMessage_t status;
    std::memcpy(&status, data, sizeof status);
    DisplayDetails_t* display = FindByKey(status.monitorKey);
    if (display == nullptr) return;
    // The state file is the monitor thread's to write, before it answers.
    display->tdEnabled = status.enabled ? 1 : 0;
    display->tdPinLow = status.pinLow;
    display->tdPinHigh = status.pinHigh;
}

bool CommandHub::StoreTDState(const char* serial, bool enabled, unsigned short pinLow, unsigned short pinHigh) {
    if (enabled) return TDFileWrite(serial, true, pinLow, pinHigh);
    return TDFileRemove(serial);
}

bool CommandHub::TDFileWrite(const char* serial, bool enabled, unsigned short pinLow, unsigned short pinHigh) {
    if (serial == nullptr) {
        LOG(4, "Input Argument NULL");
        return false;
    }
    std::string name = TDStateFileName(serial);
    if (name.empty()) return false;
    uint16_t low = pinLow ^ kPinMask;
    uint16_t high = pinHigh ^ kPinMask;
    unsigned char bytes[kStateFileSize] = {static_cast<unsigned char>(enabled ? 1 : 0), 0,
                                           static_cast<unsigned char>(low & 0xFF), static_cast<unsigned char>(low >> 8),
                                           static_cast<unsigned char>(high & 0xFF),
                                           static_cast<unsigned char>(high >> 8)};
    // Written whole or not at all: a temporary file of our own, renamed over the old one.
    FileReplace outcome = ReplaceFile(name, bytes, sizeof bytes, WORK_TD_STATE_TEMP);
    if (outcome == FileReplace::NotWritten)
        LOG(3, "fwrite TD pin size error %lu: %s: %s", static_cast<unsigned long>(kStateFileSize), name.c_str(),
            std::strerror(errno));
    else if (outcome != FileReplace::Replaced)
        LOG(3, "TD state file %s not written: %s", name.c_str(), std::strerror(errno));
    if (outcome != FileReplace::Replaced) return false;
    LOG(8, "TD state of %s written, enabled=%d", name.c_str(), enabled ? 1 : 0);
    return true;
}

bool CommandHub::TDFileRemove(const char* serial) {
    std::string name = TDStateFileName(serial == nullptr ? "" : serial);
    if (name.empty() || unlink(name.c_str()) == 0 || errno == ENOENT) return true;
    LOG(3, "TD state file %s not removed: %s", name.c_str(), std::strerror(errno));
    return false;
}

void CommandHub::TDFileRead(const char* serial, bool* enabled, unsigned short* pinLow, unsigned short* pinHigh) {
    if (serial == nullptr || enabled == nullptr || pinLow == nullptr || pinHigh == nullptr) {
        LOG(4, "Input Argument NULL");
        return;
    }
    *enabled = false;
    *pinLow = 0;
    *pinHigh = 0;
    std::string name = TDStateFileName(serial);
    if (name.empty()) return;
    int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return;
    unsigned char bytes[kStateFileSize] = {};
    ssize_t n = read(fd, bytes, sizeof bytes);
    close(fd);
    if (n < static_cast<ssize_t>(sizeof bytes)) {
        LOG(4, "fread TD pin size error %lu", static_cast<unsigned long>(n < 0 ? 0 : n));
        return;
    }
    *enabled = bytes[0] != 0;
    *pinLow = static_cast<unsigned short>((bytes[2] | (bytes[3] << 8)) ^ kPinMask);
    *pinHigh = static_cast<unsigned short>((bytes[4] | (bytes[5] << 8)) ^ kPinMask);
    LOG(8, "TD state of %s read, enabled=%d", name.c_str(), *enabled ? 1 : 0);
}
