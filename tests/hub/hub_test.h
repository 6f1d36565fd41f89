#pragma once

// The command hub against simulated monitors linked into the test program.
// The test thread plays the command thread; what the hub sends to the
// listener is read from the response queue, the notifier's messages from
// theirs, and the log is kept in memory (log_capture).

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "handlers/command_handler/command_handler_internal.h"
#include "../support/log_capture.h"
#include "simmon.h"

// Little-endian packet bytes as the listener sends them.
class PacketWriter {
public:
    PacketWriter& U8(uint8_t v);
    PacketWriter& U16(uint16_t v);
    PacketWriter& U64(uint64_t v);
    PacketWriter& Text(const std::string& s, size_t width);
    // Header (size = all bytes unless given) in front of the payload.
    std::vector<uint8_t> Packet(uint8_t type, uint8_t count, int64_t sizeField = -1) const;

private:
    std::vector<uint8_t> m_payload;
};

// One entry of a MONITOR_VCP code list; flags: 0x20 polled, 0x40 sub-code, 0x80 text.
struct CodeEntry {
    uint16_t cmdId;
    uint8_t vcp;
    uint8_t flags = 0;
    uint8_t sub = 0;
};

struct Sent {
    uint8_t trigger = 0;
    std::vector<uint8_t> bytes;
    uint8_t Type() const { return bytes.size() > 8 ? bytes[8] : 0xFF; }
};

struct Answer {
    uint64_t cmdKey = 0, monitorKey = 0;
    uint16_t cmdId = 0;
    uint8_t cmdType = 0, status = 0;
    uint32_t value = 0;
    std::string text;
};
Answer ParseAnswer(const Sent& sent);
uint64_t ReadU64(const std::vector<uint8_t>& bytes, size_t offset);

// Two monitors: bus 3 "ZX1001" answers everything; bus 5 "ZX1002" fails its capability read.
extern const char* const kTwoMonitors;

class HubTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    static void Use(const std::string& fixture) { simmon::Configure(simmon::FixtureFromText(fixture)); }
    // Builds the list from the buses and reads the capability strings, as the init sequence does.
    static void BuildList(const std::vector<int>& buses);
    static void Dispatch(const std::vector<uint8_t>& packet);
    // Keys a monitor by serial and gives it a code list: (cmdId, vcp, flags).
    static void KeyAndMap(const std::string& serial, uint64_t key,
                          const std::vector<CodeEntry>& codes);
    static std::vector<uint8_t> CommandPacket(uint64_t cmdKey, uint64_t monitorKey,
                                              const std::vector<std::tuple<uint16_t, uint8_t, uint16_t>>& commands);

    // The next packet posted to the response queue, or none within the limit.
    static bool NextSent(Sent* sent, int timeoutMs = 5000);
    // The next n packets, or fewer when the limit passes first.
    static std::vector<Sent> Collect(size_t n, int timeoutMs = 10000);
    // Packets posted until nothing more comes for quietMs.
    static std::vector<Sent> Drain(int quietMs = 400);
    // Notifier messages posted so far: (trigger, text).
    static std::vector<std::pair<uint32_t, std::string>> NotifierMessages();
    // Command-queue messages posted so far (triggers only; their data is freed).
    static std::vector<uint8_t> CommandQueueTriggers();
    static bool CommandQueueIsEmpty();

    static size_t WritesOf(int bus, uint8_t code);
    static size_t ReadsOf(int bus, uint8_t code);
};
