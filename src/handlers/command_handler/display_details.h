#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "ddc/capability.h"
#include "ddc/edid.h"

class DDCCommandHandler;

// One entry of a monitor's command-id-to-VCP-code list (from MONITOR_VCP).
struct DDCCodePacket_t {
    uint16_t cId = 0;
    uint8_t vcpCode = 0;
    uint8_t subCode = 0;
    uint8_t vcpCodeType = 0;
    uint8_t subCodeFlag = 0;
    uint8_t pollFlag = 0;
    uint8_t stringflag = 0;
    uint16_t reserved = 0;
};

// One connected monitor. The command thread owns the record; its DDC thread
// reads deviceActive, bus, monitorKey and (under i2cLock) ddcCodePackets, and
// writes properties; the command thread writes ddcCodePackets under i2cLock
// and reads it without; the scheduler's functions read it under the shared
// display-list lock. Fields other threads read are atomic.
struct DisplayDetails_t {
    std::atomic<uint8_t> deviceActive{0};
    int32_t bus = 0;
    Edid edid{};
    char capabilityString[kCapabilityBufferSize] = {};
    std::atomic<uint64_t> monitorKey{~0ULL};
    std::unique_ptr<DDCCommandHandler> ddcCommandHandler;
    std::unique_ptr<std::thread> ddcThread;
    std::vector<DDCCodePacket_t> ddcCodePackets;
    std::atomic<uint8_t> sleepSche{1};
    std::atomic<uint8_t> powerSche{1};
    std::mutex i2cLock;
    uint8_t tdEnabled = 0;
    uint16_t tdPinLow = 0;
    uint16_t tdPinHigh = 0;
    std::map<uint16_t, uint16_t> properties;
    std::atomic<uint8_t> initialPollSent{0};

    DisplayDetails_t();
    ~DisplayDetails_t();
    DisplayDetails_t(const DisplayDetails_t&) = delete;
    DisplayDetails_t& operator=(const DisplayDetails_t&) = delete;
};

constexpr uint64_t kNoMonitorKey = ~0ULL;
