#pragma once

// The packets exchanged with the management listener: a 10-byte header and a
// payload whose layout depends on the payload type. All integers are
// little-endian; records are packed. Builders return the whole packet;
// decoders read only within the received length and stop at the first record
// that does not fit.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

enum PayloadType_e : uint8_t {
    PAYLOAD_TYPE_ERROR = 0,
    PAYLOAD_TYPE_INIT = 1,
    PAYLOAD_TYPE_CAPABILITY = 2,
    PAYLOAD_TYPE_CONFIG = 3,
    PAYLOAD_TYPE_MONITOR_KEY = 4,
    PAYLOAD_TYPE_RESTART_AGENT = 5,
    PAYLOAD_TYPE_MONITOR_VCP = 6,
    PAYLOAD_TYPE_MONITOR_STATE = 7,
    PAYLOAD_TYPE_COMMAND = 8,
    PAYLOAD_TYPE_COMMAND_RESPONSE = 9,
    PAYLOAD_TYPE_RAW_COMMAND = 10,
    PAYLOAD_TYPE_MESSAGE = 11,
    PAYLOAD_TYPE_THEFT_DETERRENCE = 12,
    PAYLOAD_TYPE_SET_SCHEDULE = 13,
    PAYLOAD_TYPE_REMOVE_SCHEDULE = 14,
    PAYLOAD_TYPE_GENERIC_RESPONSE = 15,
    PAYLOAD_TYPE_FW_UPDATE_1 = 16,
    PAYLOAD_TYPE_FW_UPDATE_2 = 17,
};

namespace packet {
constexpr size_t kHeaderSize = 10;
constexpr size_t kInitFixedSize = 564;
constexpr size_t kInitEntrySize = 138;
constexpr size_t kInitMaxEntries = 255;  // N is one byte
constexpr size_t kCapabilityMaxLength = 4096;
constexpr size_t kCommandResponseSize = 34;
constexpr size_t kCommandResponseMaxString = 2013;
constexpr size_t kGenericResponseSize = 27;
constexpr size_t kMonitorStateSize = 19;
constexpr size_t kMonitorKeyRecordSize = 72;
constexpr size_t kMonitorVcpFixedSize = 12;
constexpr size_t kVcpCodeEntrySize = 5;
constexpr size_t kCommandFixedSize = 17;
constexpr size_t kCommandEntrySize = 5;
constexpr size_t kRawCommandRecordSize = 20;
constexpr size_t kMessageRecordSize = 1280;
constexpr size_t kTheftDeterrenceRecordSize = 38;
constexpr size_t kScheduleRecordSize = 97;
constexpr size_t kRemoveScheduleRecordSize = 48;
constexpr size_t kFwUpdate1FixedSize = 18;
constexpr size_t kFwUpdate2RecordSize = 28;
// The build's version: the log prints the same.
const char* const kAgentVersion = ZORVEX_AGENT_VERSION;
}  // namespace packet

struct PacketHeader_t {
    uint64_t totalSize = 0;
    uint8_t payloadType = 0;
    uint8_t count = 0;
};

// ---- outgoing ----

struct InitInfo_t {
    uint32_t configVersion = 1;
    std::string hostName;
    std::string ipAddress;
    std::string userName;
};

struct InitMonitorEntry_t {
    std::string serial;
    std::string manufacturer;
    uint16_t year = 0;
    std::string model;
};

struct CapabilityEntry_t {
    uint64_t monitorKey = 0;
    std::string capability;
};

struct CommandResponse_t {
    uint64_t cmdKey = 0;
    uint64_t monitorKey = 0;
    uint16_t cmdId = 0;
    uint8_t cmdType = 0;
    uint8_t status = 0;
    uint32_t value = 0;
};

// Monitors beyond 255 (N is one byte) are left out; the packet grows with the list.
std::vector<uint8_t> BuildInitPacket(const InitInfo_t& info, const std::vector<InitMonitorEntry_t>& monitors);
// Strings longer than 4096 bytes are cut to 4096.
std::vector<uint8_t> BuildCapabilityPacket(const std::vector<CapabilityEntry_t>& entries);
std::vector<uint8_t> BuildMonitorStatePacket(uint64_t monitorKey, uint8_t state);
std::vector<uint8_t> BuildCommandResponsePacket(const CommandResponse_t& response);
// String answer: the text (cut to 2013 bytes) and its NUL follow; the value field holds its length + 1.
std::vector<uint8_t> BuildCommandResponsePacket(const CommandResponse_t& response, const std::string& text);
std::vector<uint8_t> BuildGenericResponsePacket(uint64_t cmdKey, uint64_t monitorKey, uint8_t status);

// ---- incoming ----

struct MonitorKeyRecord_t {
    std::string serial;  // up to the first NUL, at most 64 bytes
    uint64_t monitorKey = 0;
};

struct VcpCodeEntry_t {
    uint16_t cmdId = 0;
    uint8_t vcpCode = 0;
    uint8_t subCode = 0;
    uint8_t flags = 0;  // bits 0-3 code type, bit 5 poll, bit 6 sub-code used, bit 7 string
    uint8_t CodeType() const { return flags & 0x0F; }
    bool Poll() const { return flags & 0x20; }
    bool SubCodeUsed() const { return flags & 0x40; }
    bool IsString() const { return flags & 0x80; }
};

struct MonitorVcpRecord_t {
    uint64_t monitorKey = 0;
    uint8_t sleepSche = 0;
    uint8_t powerSche = 0;
    std::vector<VcpCodeEntry_t> codes;
};

struct CommandEntry_t {
    uint16_t cmdId = 0;
    uint8_t cmdType = 0;
    uint16_t value = 0;
};

struct CommandRecord_t {
    uint64_t cmdKey = 0;
    uint64_t monitorKey = 0;
    std::vector<CommandEntry_t> commands;
};

struct RawCommandRecord_t {
    uint64_t cmdKey = 0;
    uint64_t monitorKey = 0;
    uint8_t cmdType = 0;
    uint8_t vcpCode = 0;
    uint16_t value = 0;
};

struct MessageRecord_t {
    std::string title;
    std::string body;
};

// Bytes 16 to 37 of the theft-deterrence record, carried unchanged in the
// per-monitor command.
#pragma pack(push, 1)
struct TDData_t {
    uint8_t tdAction = 0;
    uint16_t pH = 0;
    uint16_t pL = 0;
    uint16_t oH = 0;
    uint16_t oL = 0;
    uint8_t timeout = 0;
    uint16_t timeoutCId = 0;
    uint16_t lCId = 0;
    uint16_t hCId = 0;
    uint16_t eCId = 0;
    uint16_t enableValue = 0;
    uint16_t disableValue = 0;
};
#pragma pack(pop)
static_assert(sizeof(TDData_t) == 22, "theft-deterrence data is 22 bytes");

struct TheftDeterrenceRecord_t {
    uint64_t cmdKey = 0;
    uint64_t monitorKey = 0;
    TDData_t td;
};

struct SchedulerPacket_t {
    uint64_t cmdKey = 0;
    uint64_t monitorKey = 0;
    std::string name;
    std::string startDate;
    std::string time;
    std::string endDate;
    uint8_t occurrenceType = 0;
    uint8_t weekMask = 0;
    uint8_t scheduleType = 0;
    uint16_t value = 0;
    uint8_t daysOff = 0;
    uint8_t daysOn = 0;
    uint16_t cmdIdA = 0;
    uint16_t valueA = 0;
    uint16_t cmdIdB = 0;
    uint16_t valueB = 0;
};

struct RemoveScheduleRecord_t {
    uint64_t cmdKey = 0;
    uint64_t monitorKey = 0;
    std::string name;
};

struct FwUpdate1Record_t {
    uint64_t cmdKey = 0;
    uint64_t monitorKey = 0;
    std::string location;  // exactly the L bytes sent
};

struct FwUpdate2Record_t {
    uint64_t cmdKey = 0;
    uint64_t monitorKey = 0;
    uint64_t totalSize = 0;
    uint16_t chunkSize = 0;
    uint16_t sequence = 0;
};

// False for fewer than 10 bytes or a total size of 0: the packet is dropped.
[[nodiscard]] bool DecodeHeader(const uint8_t* data, size_t size, PacketHeader_t& header);

// Each takes the whole received packet (header included) and its length, and
// returns the records, up to the header's count, that lie wholly inside it.
std::vector<MonitorKeyRecord_t> DecodeMonitorKeyPacket(const uint8_t* data, size_t size);
std::vector<MonitorVcpRecord_t> DecodeMonitorVcpPacket(const uint8_t* data, size_t size);
std::vector<CommandRecord_t> DecodeCommandPacket(const uint8_t* data, size_t size);
std::vector<RawCommandRecord_t> DecodeRawCommandPacket(const uint8_t* data, size_t size);
std::vector<MessageRecord_t> DecodeMessagePacket(const uint8_t* data, size_t size);
std::vector<SchedulerPacket_t> DecodeSchedulePacket(const uint8_t* data, size_t size);
std::vector<RemoveScheduleRecord_t> DecodeRemoveSchedulePacket(const uint8_t* data, size_t size);

// The single-record types: false (packet dropped) when the record does not fit.
// Their count is not read.
[[nodiscard]] bool DecodeTheftDeterrencePacket(const uint8_t* data, size_t size, TheftDeterrenceRecord_t& record);
bool DecodeFwUpdate1Packet(const uint8_t* data, size_t size, FwUpdate1Record_t& record);
bool DecodeFwUpdate2Packet(const uint8_t* data, size_t size, FwUpdate2Record_t& record);

// One received packet, decoded by its payload type. Types without a payload
// the daemon reads (ERROR, CONFIG, RESTART_AGENT), outgoing and undefined
// types carry only the header.
struct IncomingPacket_t {
    PacketHeader_t header;
    std::vector<MonitorKeyRecord_t> monitorKeys;
    std::vector<MonitorVcpRecord_t> monitorVcps;
    std::vector<CommandRecord_t> commands;
    std::vector<RawCommandRecord_t> rawCommands;
    std::vector<MessageRecord_t> messages;
    std::vector<SchedulerPacket_t> schedules;
    std::vector<RemoveScheduleRecord_t> removeSchedules;
    bool hasSingleRecord = false;  // the single-record types: the record fits
    TheftDeterrenceRecord_t theftDeterrence;
    FwUpdate1Record_t fwUpdate1;
    FwUpdate2Record_t fwUpdate2;
};

// False when the header drops the packet.
[[nodiscard]] bool DecodeIncomingPacket(const uint8_t* data, size_t size, IncomingPacket_t& packet);
