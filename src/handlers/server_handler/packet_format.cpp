/*
 * Turns records into packets and received bytes back into records. Each builder appends its fields
 * to a Writer, whose Finish stamps size, type and count over the ten bytes reserved at the front.
 * On the way in, DecodeHeader admits the packet, then ReadRecords or ReadSingleRecord places a
 * Reader just behind the header and runs the lambda of that type. The Reader's read methods do not
 * check the length themselves: Fits must be asked before them. DecodeIncomingPacket chooses the
 * decoder by payload type. No state is kept between calls.
 */
#include "handlers/server_handler/packet_format.h"

#include <algorithm>
#include <cstring>

namespace {

// Appends little-endian fields to a zero-filled packet whose header is written last.
class Writer {
public:
    // Ten zero bytes hold the header's place, because the total size is known only once the
    // payload is complete.
    Writer() : m_buf(packet::kHeaderSize, 0) {}

    void U8(uint8_t v) { m_buf.push_back(v); }
    void U16(uint16_t v) { Le(v, 2); }
    void U32(uint32_t v) { Le(v, 4); }
    void U64(uint64_t v) { Le(v, 8); }
    // n must not exceed s.size(); the callers clamp it first.
    void Bytes(const std::string& s, size_t n) { m_buf.insert(m_buf.end(), s.begin(), s.begin() + n); }

    // A fixed-width text: cut to the width less one, NUL-filled to the end.
    void Text(const std::string& s, size_t width) {
        // width must be at least 1, or the subtraction wraps. With width 64, a 70-byte text gives
        // 63 bytes and one NUL, a 5-byte text gives 5 bytes and 59 NULs.
        size_t n = std::min(s.size(), width - 1);
        Bytes(s, n);
        m_buf.insert(m_buf.end(), width - n, 0);
    }

    // The total counts the header too: a monitor state packet is 10 + 8 + 1 = 19 bytes, so byte 0
    // becomes 19 and bytes 1 to 7 stay 0. The buffer is moved out, so a Writer makes one packet
    // only.
    std::vector<uint8_t> Finish(PayloadType_e type, uint8_t count) {
        uint64_t total = m_buf.size();
        for (int i = 0; i < 8; ++i) m_buf[i] = static_cast<uint8_t>(total >> (8 * i));
        m_buf[8] = type;
        m_buf[9] = count;
        return std::move(m_buf);
    }

private:
    // Shifting puts the lowest byte first whatever the host's byte order: 0x1234 with width 2 is
    // appended as 0x34, 0x12.
    void Le(uint64_t v, int width) {
        for (int i = 0; i < width; ++i) m_buf.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }

    std::vector<uint8_t> m_buf;
};

// Reads little-endian fields; every read is bounded by the received length.
class Reader {
public:
    Reader(const uint8_t* data, size_t size, size_t pos) : m_data(data), m_size(size), m_pos(pos) {}

    // Compares by subtraction, after testing m_pos, so that a large n cannot overflow a sum. With
    // 30 bytes received and the position at 10, up to 20 fit.
    bool Fits(size_t n) const { return m_pos <= m_size && n <= m_size - m_pos; }
    size_t Pos() const { return m_pos; }

    uint8_t U8() { return static_cast<uint8_t>(Le(1)); }
    uint16_t U16() { return static_cast<uint16_t>(Le(2)); }
    uint64_t U64() { return Le(8); }

    // A fixed-width text: up to its first NUL, or whole.
    std::string Text(size_t width) {
        const char* p = reinterpret_cast<const char*>(m_data + m_pos);
        // The search stops at the field's width, so a field filled to the end without a NUL does
        // not run into the next one.
        const void* nul = std::memchr(p, 0, width);
        size_t n = nul ? static_cast<size_t>(static_cast<const char*>(nul) - p) : width;
        // Moves on by the whole width, not by the text's length, since the next field starts at a
        // fixed distance.
        m_pos += width;
        return std::string(p, n);
    }

    // Unlike Text, keeps NUL bytes that lie within the n bytes.
    std::string Bytes(size_t n) {
        std::string s(reinterpret_cast<const char*>(m_data + m_pos), n);
        m_pos += n;
        return s;
    }

private:
    uint64_t Le(int width) {
        uint64_t v = 0;
        // Widened before the shift: a plain uint8_t would be promoted to int, too narrow for the
        // upper bytes of a 64-bit field.
        for (int i = 0; i < width; ++i) v |= static_cast<uint64_t>(m_data[m_pos + i]) << (8 * i);
        m_pos += width;
        return v;
    }

    const uint8_t* m_data;
    size_t m_size;
    // Counted from the start of the packet, header included.
    size_t m_pos;
};

// Takes up to count records from offset 10; read returns false for the
// first record that does not lie wholly inside the packet, which ends it.
template <typename Record, typename ReadRecord>
std::vector<Record> ReadRecords(const uint8_t* data, size_t size, ReadRecord read) {
    std::vector<Record> records;
    PacketHeader_t header;
    // A refused header gives an empty list, just as a count of 0 does.
    if (!DecodeHeader(data, size, header)) return records;
    Reader in(data, size, packet::kHeaderSize);
    for (unsigned i = 0; i < header.count; ++i) {
        // A new record each round: a read that fails may have filled some fields already, and that
        // record is discarded with the break.
        Record record;
        if (!read(in, record)) break;
        records.push_back(std::move(record));
    }
    return records;
}

// One Fits check covers the whole record, so the read lambda needs none. recordSize must equal the
// bytes the lambda consumes, or every later record would be read from the wrong offset.
template <typename Record, typename ReadRecord>
std::vector<Record> ReadFixedRecords(const uint8_t* data, size_t size, size_t recordSize, ReadRecord read) {
    return ReadRecords<Record>(data, size, [&](Reader& in, Record& record) {
        if (!in.Fits(recordSize)) return false;
        read(in, record);
        return true;
    });
}

// On false the record may be partly filled, as when a firmware location does not fit after its
// keys were read, so callers must not use it.
template <typename Record, typename ReadRecord>
bool ReadSingleRecord(const uint8_t* data, size_t size, Record& record, ReadRecord read) {
    PacketHeader_t header;
    if (!DecodeHeader(data, size, header)) return false;
    Reader in(data, size, packet::kHeaderSize);
    return read(in, record);
}

// Takes 16 bytes, the command key before the monitor key, as the records that carry both begin.
void ReadKeys(Reader& in, uint64_t& cmdKey, uint64_t& monitorKey) {
    cmdKey = in.U64();
    monitorKey = in.U64();
}

}  // namespace

// ---- builders ----

std::vector<uint8_t> BuildInitPacket(const InitInfo_t& info, const std::vector<InitMonitorEntry_t>& monitors) {
    // Clamped so that the one-byte count cannot wrap: 256 monitors would otherwise be announced as
    // 0.
    size_t n = std::min(monitors.size(), packet::kInitMaxEntries);
    Writer out;
    // The 32-bit version takes eight bytes in the packet. With the header, the fields before the
    // monitor list come to 564 bytes and each monitor adds 138, so two monitors make 840.
    out.U64(info.configVersion);
    out.U8(1);
    out.Text(info.hostName, 256);
    out.Text(info.ipAddress, 16);
    out.Text(info.userName, 256);
    out.Text(packet::kAgentVersion, 16);
    out.U8(static_cast<uint8_t>(n));
    for (size_t i = 0; i < n; ++i) {
        const InitMonitorEntry_t& m = monitors[i];
        out.Text(m.serial, 64);
        out.Text(m.manufacturer, 8);
        out.U16(m.year);
        out.Text(m.model, 64);
    }
    // The header counts one init record; the number of monitors is the byte written just before
    // the list.
    return out.Finish(PAYLOAD_TYPE_INIT, 1);
}

std::vector<uint8_t> BuildCapabilityPacket(const std::vector<CapabilityEntry_t>& entries) {
    // The header's count is one byte, so entries after the 255th are left out.
    size_t n = std::min<size_t>(entries.size(), 255);
    Writer out;
    for (size_t i = 0; i < n; ++i) {
        // Cut before the length is written, so that the length field and the bytes after it agree.
        // No NUL is added: a 5-byte string makes a record of 8 + 2 + 5 = 15 bytes.
        size_t length = std::min(entries[i].capability.size(), packet::kCapabilityMaxLength);
        out.U64(entries[i].monitorKey);
        out.U16(static_cast<uint16_t>(length));
        out.Bytes(entries[i].capability, length);
    }
    return out.Finish(PAYLOAD_TYPE_CAPABILITY, static_cast<uint8_t>(n));
}

std::vector<uint8_t> BuildMonitorStatePacket(uint64_t monitorKey, uint8_t state) {
    Writer out;
    out.U64(monitorKey);
    out.U8(state);
    return out.Finish(PAYLOAD_TYPE_MONITOR_STATE, 1);
}

namespace {
// The value is passed apart from r because the text answer puts a length there. These 24 bytes and
// the header make the 34 of a plain response.
void WriteCommandResponse(Writer& out, const CommandResponse_t& r, uint32_t value) {
    out.U64(r.cmdKey);
    out.U64(r.monitorKey);
    out.U16(r.cmdId);
    out.U8(r.cmdType);
    out.U8(r.status);
    out.U32(value);
}
}  // namespace

std::vector<uint8_t> BuildCommandResponsePacket(const CommandResponse_t& response) {
    Writer out;
    WriteCommandResponse(out, response, response.value);
    return out.Finish(PAYLOAD_TYPE_COMMAND_RESPONSE, 1);
}

// response.value is not sent in this form. The text "OK" has length 2, so the value field holds 3
// and the packet is 34 + 3 = 37 bytes; the longest text gives 34 + 2014 = 2048.
std::vector<uint8_t> BuildCommandResponsePacket(const CommandResponse_t& response, const std::string& text) {
    size_t length = std::min(text.size(), packet::kCommandResponseMaxString);
    Writer out;
    WriteCommandResponse(out, response, static_cast<uint32_t>(length + 1));
    // A width of length + 1 makes Text write the cut text whole, followed by exactly one NUL.
    out.Text(text.substr(0, length), length + 1);
    return out.Finish(PAYLOAD_TYPE_COMMAND_RESPONSE, 1);
}

std::vector<uint8_t> BuildGenericResponsePacket(uint64_t cmdKey, uint64_t monitorKey, uint8_t status) {
    Writer out;
    out.U64(cmdKey);
    out.U64(monitorKey);
    out.U8(status);
    return out.Finish(PAYLOAD_TYPE_GENERIC_RESPONSE, 1);
}

// ---- decoders ----

bool DecodeHeader(const uint8_t* data, size_t size, PacketHeader_t& header) {
    // The size test covers all three reads below, 8 + 1 + 1 bytes.
    if (data == nullptr || size < packet::kHeaderSize) return false;
    Reader in(data, size, 0);
    header.totalSize = in.U64();
    header.payloadType = in.U8();
    header.count = in.U8();
    // The fields are filled even when this returns false. The total is only compared with 0; the
    // decoders take their bounds from the received size.
    return header.totalSize != 0;
}

std::vector<MonitorKeyRecord_t> DecodeMonitorKeyPacket(const uint8_t* data, size_t size) {
    return ReadFixedRecords<MonitorKeyRecord_t>(data, size, packet::kMonitorKeyRecordSize,
                                                [](Reader& in, MonitorKeyRecord_t& r) {
                                                    r.serial = in.Text(64);
                                                    r.monitorKey = in.U64();
                                                });
}

std::vector<MonitorVcpRecord_t> DecodeMonitorVcpPacket(const uint8_t* data, size_t size) {
    return ReadRecords<MonitorVcpRecord_t>(data, size, [](Reader& in, MonitorVcpRecord_t& r) {
        if (!in.Fits(packet::kMonitorVcpFixedSize)) return false;
        // The copy reads ahead while in stays at the record's start, so the second Fits measures
        // the whole record from there: three codes need 12 + 3 * 5 = 27 bytes.
        Reader probe = in;
        r.monitorKey = probe.U64();
        size_t n = probe.U16();
        if (!in.Fits(packet::kMonitorVcpFixedSize + n * packet::kVcpCodeEntrySize)) return false;
        in = probe;
        // These two bytes belong to the 12 fixed ones already checked; the codes follow them.
        r.sleepSche = in.U8();
        r.powerSche = in.U8();
        // Sized only after the check, so the allocation is limited by the bytes received and not
        // by the announced number alone.
        r.codes.resize(n);
        for (VcpCodeEntry_t& c : r.codes) {
            c.cmdId = in.U16();
            c.vcpCode = in.U8();
            c.subCode = in.U8();
            c.flags = in.U8();
        }
        return true;
    });
}

std::vector<CommandRecord_t> DecodeCommandPacket(const uint8_t* data, size_t size) {
    return ReadRecords<CommandRecord_t>(data, size, [](Reader& in, CommandRecord_t& r) {
        if (!in.Fits(packet::kCommandFixedSize)) return false;
        // The same read-ahead as for the monitor codes: 17 fixed bytes hold the keys and the
        // number of entries, so two commands need 17 + 2 * 5 = 27 bytes.
        Reader probe = in;
        ReadKeys(probe, r.cmdKey, r.monitorKey);
        size_t n = probe.U8();
        if (!in.Fits(packet::kCommandFixedSize + n * packet::kCommandEntrySize)) return false;
        in = probe;
        r.commands.resize(n);
        for (CommandEntry_t& c : r.commands) {
            c.cmdId = in.U16();
            c.cmdType = in.U8();
            c.value = in.U16();
        }
        return true;
    });
}

std::vector<RawCommandRecord_t> DecodeRawCommandPacket(const uint8_t* data, size_t size) {
    return ReadFixedRecords<RawCommandRecord_t>(data, size, packet::kRawCommandRecordSize,
                                                [](Reader& in, RawCommandRecord_t& r) {
                                                    ReadKeys(in, r.cmdKey, r.monitorKey);
                                                    r.cmdType = in.U8();
                                                    r.vcpCode = in.U8();
                                                    r.value = in.U16();
                                                });
}

std::vector<MessageRecord_t> DecodeMessagePacket(const uint8_t* data, size_t size) {
    return ReadFixedRecords<MessageRecord_t>(data, size, packet::kMessageRecordSize,
                                             [](Reader& in, MessageRecord_t& r) {
                                                 r.title = in.Text(256);
                                                 r.body = in.Text(1024);
                                             });
}

std::vector<SchedulerPacket_t> DecodeSchedulePacket(const uint8_t* data, size_t size) {
    // The reads below add up to the record size: 16 for the keys, 66 for the four texts, 15 for
    // the numbers, 97 in all. A field added here must change the constant too.
    return ReadFixedRecords<SchedulerPacket_t>(data, size, packet::kScheduleRecordSize,
                                               [](Reader& in, SchedulerPacket_t& r) {
                                                   ReadKeys(in, r.cmdKey, r.monitorKey);
                                                   r.name = in.Text(32);
                                                   r.startDate = in.Text(12);
                                                   r.time = in.Text(10);
                                                   r.endDate = in.Text(12);
                                                   r.occurrenceType = in.U8();
                                                   r.weekMask = in.U8();
                                                   r.scheduleType = in.U8();
                                                   r.value = in.U16();
                                                   r.daysOff = in.U8();
                                                   r.daysOn = in.U8();
                                                   r.cmdIdA = in.U16();
                                                   r.valueA = in.U16();
                                                   r.cmdIdB = in.U16();
                                                   r.valueB = in.U16();
                                               });
}

std::vector<RemoveScheduleRecord_t> DecodeRemoveSchedulePacket(const uint8_t* data, size_t size) {
    return ReadFixedRecords<RemoveScheduleRecord_t>(data, size, packet::kRemoveScheduleRecordSize,
                                                    [](Reader& in, RemoveScheduleRecord_t& r) {
                                                        ReadKeys(in, r.cmdKey, r.monitorKey);
                                                        r.name = in.Text(32);
                                                    });
}

bool DecodeTheftDeterrencePacket(const uint8_t* data, size_t size, TheftDeterrenceRecord_t& record) {
    return ReadSingleRecord(data, size, record, [](Reader& in, TheftDeterrenceRecord_t& r) {
        if (!in.Fits(packet::kTheftDeterrenceRecordSize)) return false;
        ReadKeys(in, r.cmdKey, r.monitorKey);
        // Filled field by field, not copied as a block, so the values are right on a host of
        // either byte order. The 22 bytes here and 16 of keys make the 38 checked above.
        TDData_t& td = r.td;
        td.tdAction = in.U8();
        td.pH = in.U16();
        td.pL = in.U16();
        td.oH = in.U16();
        td.oL = in.U16();
        td.timeout = in.U8();
        td.timeoutCId = in.U16();
        td.lCId = in.U16();
        td.hCId = in.U16();
        td.eCId = in.U16();
        td.enableValue = in.U16();
        td.disableValue = in.U16();
        return true;
    });
}

bool DecodeFwUpdate1Packet(const uint8_t* data, size_t size, FwUpdate1Record_t& record) {
    return ReadSingleRecord(data, size, record, [](Reader& in, FwUpdate1Record_t& r) {
        if (!in.Fits(packet::kFwUpdate1FixedSize)) return false;
        Reader probe = in;
        ReadKeys(probe, r.cmdKey, r.monitorKey);
        size_t length = probe.U16();
        // Measured from in, still at the record's start, so the 18 fixed bytes are counted again.
        // The position is not carried back, since no second record follows.
        if (!in.Fits(packet::kFwUpdate1FixedSize + length)) return false;
        r.location = probe.Bytes(length);
        return true;
    });
}

bool DecodeFwUpdate2Packet(const uint8_t* data, size_t size, FwUpdate2Record_t& record) {
    return ReadSingleRecord(data, size, record, [](Reader& in, FwUpdate2Record_t& r) {
        if (!in.Fits(packet::kFwUpdate2RecordSize)) return false;
        ReadKeys(in, r.cmdKey, r.monitorKey);
        r.totalSize = in.U64();
        r.chunkSize = in.U16();
        r.sequence = in.U16();
        return true;
    });
}

bool DecodeIncomingPacket(const uint8_t* data, size_t size, IncomingPacket_t& p) {
    // Clears what an earlier packet left, so that a reused object does not show old records.
    p = IncomingPacket_t();
    if (!DecodeHeader(data, size, p.header)) return false;
    switch (p.header.payloadType) {
        case PAYLOAD_TYPE_MONITOR_KEY: p.monitorKeys = DecodeMonitorKeyPacket(data, size); break;
        case PAYLOAD_TYPE_MONITOR_VCP: p.monitorVcps = DecodeMonitorVcpPacket(data, size); break;
        case PAYLOAD_TYPE_COMMAND: p.commands = DecodeCommandPacket(data, size); break;
        case PAYLOAD_TYPE_RAW_COMMAND: p.rawCommands = DecodeRawCommandPacket(data, size); break;
        case PAYLOAD_TYPE_MESSAGE: p.messages = DecodeMessagePacket(data, size); break;
        case PAYLOAD_TYPE_SET_SCHEDULE: p.schedules = DecodeSchedulePacket(data, size); break;
        case PAYLOAD_TYPE_REMOVE_SCHEDULE: p.removeSchedules = DecodeRemoveSchedulePacket(data, size); break;
        case PAYLOAD_TYPE_THEFT_DETERRENCE:
            // A record that does not fit leaves hasSingleRecord false while the function still
            // returns true, so callers must test the flag before they use the record.
            p.hasSingleRecord = DecodeTheftDeterrencePacket(data, size, p.theftDeterrence);
            break;
        case PAYLOAD_TYPE_FW_UPDATE_1: p.hasSingleRecord = DecodeFwUpdate1Packet(data, size, p.fwUpdate1); break;
        case PAYLOAD_TYPE_FW_UPDATE_2: p.hasSingleRecord = DecodeFwUpdate2Packet(data, size, p.fwUpdate2); break;
        // Still a success: the caller acts on the header's type alone.
        default: break;
    }
    return true;
}
