#pragma once

#include <cstdint>

#include "common/util/message_queue.h"
#include "handlers/server_handler/packet_format.h"

// The listener's command ids; MONITOR_VCP maps them to VCP codes per monitor.
// Only the ids the daemon sends itself are named.
enum CommandId_e : uint16_t {
    CMD_ID_NONE = 0,
    CMD_ID_FIRST_POLL_C = 113,
    CMD_ID_SCHEDULE_EVENT = 181,
    CMD_ID_AFTER_0X62 = 240,
    CMD_ID_FIRST_POLL_B = 255,
    CMD_ID_FIRST_POLL_A = 256,
    CMD_ID_TD_PIN_LOW = 302,
    CMD_ID_TD_PIN_HIGH = 303,
    CMD_ID_SLEEP_VALUE = 1117,
    CMD_ID_POWEROFF_VALUE = 1118,
    CMD_ID_SLEEP_NOW_HH = 1285,
    CMD_ID_SLEEP_NOW_MM = 1286,
    CMD_ID_SLEEP_HH = 1287,
    CMD_ID_SLEEP_MM = 1288,
    CMD_ID_SLEEP_RESET_A = 1289,
    CMD_ID_SLEEP_RESET_B = 1290,
    CMD_ID_POWEROFF_NOW_HH = 1291,
    CMD_ID_POWEROFF_NOW_MM = 1292,
    CMD_ID_POWEROFF_HH = 1293,
    CMD_ID_POWEROFF_MM = 1294,
    CMD_ID_SUNDAY = 1295,
    CMD_ID_SATURDAY = 1301,
};

// Low four bits: GET or SET; bit 7: the value is a string.
enum CommandType_e : uint8_t {
    CMD_TYPE_GET = 0,
    CMD_TYPE_SET = 1,
    CMD_TYPE_STRING = 0x80,
};

#pragma pack(push, 1)
// One command on a per-monitor queue, little-endian.
struct DDCPacket_t {
    uint64_t cmdKey;
    uint8_t raw;
    uint8_t rawVcpCode;
    uint16_t cmdId;
    uint8_t cmdType;
    uint16_t value;
    uint8_t isTD;
    TDData_t tdData;
};

struct DDCCmdMessageText_t {
    uint8_t trigger;
    DDCPacket_t packet;
    uint8_t reserved[2];
};
static_assert(sizeof(DDCPacket_t) == 38, "per-monitor command is 38 bytes");
static_assert(sizeof(DDCCmdMessageText_t) == 41, "per-monitor message text is 41 bytes");

// A monitor's theft-deterrence state, from its thread to the command thread (host order).
struct TDStatusMessage_t {
    uint64_t monitorKey;
    uint8_t enabled;
    uint8_t unused1;
    uint16_t pinLow;
    uint16_t pinHigh;
    uint16_t unused2;
};
#pragma pack(pop)
static_assert(sizeof(TDStatusMessage_t) == 16, "theft-deterrence status is 16 bytes");

// A monitor's queue: bounded by the overflow and backlog of its handler.
using DDCQueue = MessageQueue<DDCCmdMessageText_t>;
using DDCCmdMessage_t = DDCQueue::Message;
