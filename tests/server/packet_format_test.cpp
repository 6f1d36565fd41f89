/*
 * Pins the byte layout of the server packets in both directions: builder output is read back at
 * fixed offsets, and packets encoded by hand go through the decoders. Packets share a 10-byte
 * header of total size (8 bytes), type and count, so payloads begin at offset 10. Enc writes
 * single fields, Packet puts the header in front, and U64At, U32At and TextAt read without help
 * from the code under test. The table from Rows sends seven record types through the same count
 * and length checks, and the later tests look at field values, partial records and dispatch by
 * type.
 */
#include "handlers/server_handler/packet_format.h"

#include <array>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<uint8_t>;

// Little-endian test-side encoder for packets the listener sends.
struct Enc {
    Bytes b;
    Enc& U8(uint8_t v) { b.push_back(v); return *this; }
    Enc& U16(uint16_t v) { return Le(v, 2); }
    Enc& U64(uint64_t v) { return Le(v, 8); }
    // Copies at most width bytes and fills the rest with zeros. A text as long as the field
    // therefore has no NUL, which the decoder tests use on purpose.
    Enc& Text(const std::string& s, size_t width) {
        Bytes field(width, 0);
        std::memcpy(field.data(), s.data(), std::min(s.size(), width));
        b.insert(b.end(), field.begin(), field.end());
        return *this;
    }
    Enc& Raw(const std::string& s) { b.insert(b.end(), s.begin(), s.end()); return *this; }
    // Appends the lowest byte first: Le(0x0102, 2) adds 02 and then 01.
    Enc& Le(uint64_t v, int n) {
        for (int i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
        return *this;
    }
};

// The header's size field is the packet's length unless given.
Bytes Packet(uint8_t type, uint8_t count, const Bytes& payload, std::optional<uint64_t> size = {}) {
    Enc e;
    // A given size goes into the header unchecked, so a test can state a length that differs from
    // the real one. Without it, a payload of 72 bytes gives 82.
    e.U64(size ? *size : 10 + payload.size()).U8(type).U8(count);
    e.b.insert(e.b.end(), payload.begin(), payload.end());
    return e.b;
}

uint64_t U64At(const Bytes& p, size_t off) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(p[off + i]) << (8 * i);
    return v;
}
uint32_t U32At(const Bytes& p, size_t off) {
    // The bytes are promoted to int. The top one is cast first because shifting a value of 0x80 or
    // more by 24 would run into the sign bit.
    return p[off] | p[off + 1] << 8 | p[off + 2] << 16 | static_cast<uint32_t>(p[off + 3]) << 24;
}
std::string TextAt(const Bytes& p, size_t off, size_t width) {
    const char* s = reinterpret_cast<const char*>(p.data() + off);
    // Stops at the first NUL or at width, so a field filled to its last byte can be read without
    // running into the next one.
    return std::string(s, strnlen(s, width));
}

// ---- builders ----

TEST(PacketBuilders, InitPacketSizesAndFields) {
    InitInfo_t info{7, "host-a", "10.1.2.3", "alice"};
    Bytes empty = BuildInitPacket(info, {});
    // The sum is 10 for the header, 8 for the key, 1 for the byte at 18, texts of 256, 16, 256 and
    // 16, and 1 for the monitor count at 563: 564 in all.
    ASSERT_EQ(564u, empty.size());
    EXPECT_EQ(564u, U64At(empty, 0));
    EXPECT_EQ(PAYLOAD_TYPE_INIT, empty[8]);
    EXPECT_EQ(1, empty[9]);
    EXPECT_EQ(7u, U64At(empty, 10));
    EXPECT_EQ(1, empty[18]);
    EXPECT_EQ("host-a", TextAt(empty, 19, 256));
    EXPECT_EQ("10.1.2.3", TextAt(empty, 275, 16));
    EXPECT_EQ("alice", TextAt(empty, 291, 256));
    // The literal and the macro are both compared with the packet, so a new value of
    // ZORVEX_AGENT_VERSION needs this literal changed too.
    EXPECT_EQ("1.0.11", TextAt(empty, 547, 16));
    EXPECT_EQ(ZORVEX_AGENT_VERSION, TextAt(empty, 547, 16));
    EXPECT_EQ(0, empty[563]);

    Bytes one = BuildInitPacket(info, {{"SN123", "ZVX", 2021, "Model X"}});
    // A monitor entry takes 64 + 8 + 2 + 64 = 138 bytes, and 564 + 138 = 702.
    ASSERT_EQ(702u, one.size());
    EXPECT_EQ(702u, U64At(one, 0));
    EXPECT_EQ(1, one[563]);
    EXPECT_EQ("SN123", TextAt(one, 564, 64));
    EXPECT_EQ("ZVX", TextAt(one, 628, 8));
    // The year is stored low byte first: 2021 is 0x07E5, so E5 comes before 07.
    EXPECT_EQ(2021 & 0xff, one[636]);
    EXPECT_EQ(2021 >> 8, one[637]);
    EXPECT_EQ("Model X", TextAt(one, 638, 64));
}

TEST(PacketBuilders, InitTextsAreCutToTheFieldLessOneAndEndInNul) {
    // The inputs are longer than their fields or exactly as long. A text of exactly the field's
    // width still loses its last character to the NUL: 256 letters become 255, and LONGNAME in 8
    // bytes becomes LONGNAM.
    InitInfo_t info{1, std::string(300, 'h'), "255.255.255.255xx", std::string(256, 'u')};
    Bytes p = BuildInitPacket(info, {{std::string(80, 's'), "LONGNAME", 1, std::string(64, 'm')}});
    EXPECT_EQ(std::string(255, 'h'), TextAt(p, 19, 256));
    EXPECT_EQ(0, p[19 + 255]);
    EXPECT_EQ("255.255.255.255", TextAt(p, 275, 16));
    EXPECT_EQ(std::string(255, 'u'), TextAt(p, 291, 256));
    EXPECT_EQ(std::string(63, 's'), TextAt(p, 564, 64));
    EXPECT_EQ("LONGNAM", TextAt(p, 628, 8));
    EXPECT_EQ(std::string(63, 'm'), TextAt(p, 638, 64));
}

TEST(PacketBuilders, InitBufferGrowsPastTwentyFiveMonitorsUpToTheOneByteCount) {
    std::vector<InitMonitorEntry_t> many(300, {"S", "ZVX", 2020, "M"});
    Bytes p = BuildInitPacket({}, std::vector<InitMonitorEntry_t>(many.begin(), many.begin() + 26));
    // 564 + 26 * 138 makes 4152 bytes.
    EXPECT_EQ(564u + 26 * 138, p.size());
    EXPECT_EQ(26, p[563]);
    // The count is a single byte, in which 300 would wrap to 44. The builder stops at 255 entries
    // instead, and the packet's length and its size field follow the capped number.
    Bytes capped = BuildInitPacket({}, many);
    EXPECT_EQ(564u + 255 * 138, capped.size());
    EXPECT_EQ(255, capped[563]);
    EXPECT_EQ(capped.size(), U64At(capped, 0));
}

TEST(PacketBuilders, CapabilityPacket) {
    Bytes p = BuildCapabilityPacket({{0x1122334455667788ull, std::string(300, 'a')}, {2, std::string(500, 'b')}});
    // An entry is a key of 8 bytes, a length of 2 and the text without a NUL: 10 + (10 + 300) +
    // (10 + 500) = 830. The second entry follows the first directly, at offset 320.
    ASSERT_EQ(830u, p.size());
    EXPECT_EQ(830u, U64At(p, 0));
    EXPECT_EQ(PAYLOAD_TYPE_CAPABILITY, p[8]);
    EXPECT_EQ(2, p[9]);
    EXPECT_EQ(0x1122334455667788ull, U64At(p, 10));
    EXPECT_EQ(300, p[18] | p[19] << 8);
    EXPECT_EQ('a', p[20]);
    EXPECT_EQ('a', p[319]);
    EXPECT_EQ(2u, U64At(p, 320));
    EXPECT_EQ(500, p[328] | p[329] << 8);
    EXPECT_EQ('b', p[829]);

    // An empty list still gives a packet, which is the bare header with count 0.
    Bytes none = BuildCapabilityPacket({});
    EXPECT_EQ(10u, none.size());
    EXPECT_EQ(0, none[9]);

    // A text of 5000 bytes is cut to 4096, and the length field gives the cut length. A reader
    // that steps by that field stays aligned with the next entry.
    Bytes cut = BuildCapabilityPacket({{1, std::string(5000, 'c')}});
    EXPECT_EQ(10u + 10 + 4096, cut.size());
    EXPECT_EQ(4096, cut[18] | cut[19] << 8);
}

TEST(PacketBuilders, MonitorStateAndGenericResponse) {
    Bytes s = BuildMonitorStatePacket(0xA1A2A3A4A5A6A7A8ull, 1);
    // The header is followed by the 8-byte key and one state byte: 10 + 8 + 1 = 19.
    ASSERT_EQ(19u, s.size());
    EXPECT_EQ(19u, U64At(s, 0));
    EXPECT_EQ(PAYLOAD_TYPE_MONITOR_STATE, s[8]);
    EXPECT_EQ(1, s[9]);
    EXPECT_EQ(0xA8, s[10]);  // little-endian
    EXPECT_EQ(0xA1, s[17]);
    EXPECT_EQ(1, s[18]);

    Bytes g = BuildGenericResponsePacket(5, 0xffffffffffffffffull, 1);
    // Two 8-byte keys and one result byte follow the header: 10 + 16 + 1 = 27.
    ASSERT_EQ(27u, g.size());
    EXPECT_EQ(27u, U64At(g, 0));
    EXPECT_EQ(PAYLOAD_TYPE_GENERIC_RESPONSE, g[8]);
    EXPECT_EQ(1, g[9]);
    EXPECT_EQ(5u, U64At(g, 10));
    EXPECT_EQ(0xffffffffffffffffull, U64At(g, 18));
    EXPECT_EQ(1, g[26]);
}

TEST(PacketBuilders, CommandResponseWithAndWithoutString) {
    CommandResponse_t r{11, 22, 0x0102, 0x80, 0, 0x0A0B0C0D};
    Bytes plain = BuildCommandResponsePacket(r);
    // The fixed part is 10 + 8 + 8 + 2 + 1 + 1 + 4 = 34 bytes, the last four holding the value.
    ASSERT_EQ(34u, plain.size());
    EXPECT_EQ(34u, U64At(plain, 0));
    EXPECT_EQ(PAYLOAD_TYPE_COMMAND_RESPONSE, plain[8]);
    EXPECT_EQ(11u, U64At(plain, 10));
    EXPECT_EQ(22u, U64At(plain, 18));
    EXPECT_EQ(0x02, plain[26]);
    EXPECT_EQ(0x01, plain[27]);
    EXPECT_EQ(0x80, plain[28]);
    EXPECT_EQ(0, plain[29]);
    EXPECT_EQ(0x0A0B0C0Du, U32At(plain, 30));

    // With a text, the four bytes at offset 30 carry its length including the NUL instead of the
    // value in r. For "hello" that is 6, and the packet has 34 + 6 = 40 bytes.
    Bytes text = BuildCommandResponsePacket(r, "hello");
    ASSERT_EQ(40u, text.size());
    EXPECT_EQ(40u, U64At(text, 0));
    EXPECT_EQ(6u, U32At(text, 30));
    EXPECT_EQ("hello", TextAt(text, 34, 6));
    EXPECT_EQ(0, text[39]);

    // The text is cut to 2013 characters plus a NUL, which makes the longest packet 34 + 2014 =
    // 2048 bytes.
    Bytes longest = BuildCommandResponsePacket(r, std::string(3000, 'x'));
    EXPECT_EQ(35u + 2013, longest.size());
    EXPECT_EQ(2014u, U32At(longest, 30));
    EXPECT_EQ(0, longest.back());
}

// ---- decoders ----

Bytes MonitorKeyRecord(const std::string& serial, uint64_t key) { return Enc().Text(serial, 64).U64(key).b; }
// Writes a 12-byte head and five bytes per code. The count is taken from codes, so a test that
// needs a wrong count has to patch byte 8 afterwards. Rows of four values leave the fifth byte,
// the flags, at zero.
Bytes VcpRecord(uint64_t key, std::vector<std::array<uint8_t, 5>> codes, uint8_t sleep = 1, uint8_t power = 0) {
    Enc e;
    e.U64(key).U16(static_cast<uint16_t>(codes.size())).U8(sleep).U8(power);
    for (auto& c : codes) e.b.insert(e.b.end(), c.begin(), c.end());
    return e.b;
}
// Takes 17 + 5 * n bytes. Ids run from 100 and values in steps of 7, so that entries can be told
// apart: the third has id 102 and value 14.
Bytes CommandRecord(uint64_t cmdKey, uint64_t key, size_t n) {
    Enc e;
    e.U64(cmdKey).U64(key).U8(static_cast<uint8_t>(n));
    for (size_t i = 0; i < n; ++i) e.U16(static_cast<uint16_t>(100 + i)).U8(1).U16(static_cast<uint16_t>(7 * i));
    return e.b;
}
Bytes RawRecord(uint64_t cmdKey) { return Enc().U64(cmdKey).U64(9).U8(1).U8(0x10).U16(0x3344).b; }
Bytes MessageRecord(const std::string& title) { return Enc().Text(title, 256).Text("body " + title, 1024).b; }
// The fields add up to 97 bytes, which the test of the schedule fields checks before it decodes.
// The three texts after the name are shorter than their fields or leave room for padding, so
// reading them also shows that the zeros are dropped.
Bytes ScheduleRecord(uint64_t cmdKey) {
    return Enc().U64(cmdKey).U64(2).Text("night", 32).Text("12/31/2026", 12).Text("22:30:00", 10)
        .Text("01/31/2027", 12).U8(5).U8(0x41).U8(3).U16(600).U8(0).U8(1).U16(1117).U16(4).U16(1118).U16(5).b;
}
Bytes RemoveRecord(uint64_t cmdKey) { return Enc().U64(cmdKey).U64(3).Text("night", 32).b; }

// Joins records without any separator, since a decoder finds the next one only from the size of
// the one before.
Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Each row: a packet type, two well-formed records and how many records a
// decoder returns for a packet.
struct DecoderRow {
    const char* name;
    uint8_t type;
    Bytes first;
    Bytes second;
    std::function<size_t(const Bytes&)> decode;
};

// Builds the table anew on every call. The lambdas bring decoders with different result types down
// to one number, so a single loop can check them all.
std::vector<DecoderRow> Rows() {
    return {
        {"MONITOR_KEY", PAYLOAD_TYPE_MONITOR_KEY, MonitorKeyRecord("AB", 1), MonitorKeyRecord("CD", 2),
         [](const Bytes& p) { return DecodeMonitorKeyPacket(p.data(), p.size()).size(); }},
        {"MONITOR_VCP", PAYLOAD_TYPE_MONITOR_VCP, VcpRecord(1, {{{16, 0, 0, 0}}, {{18, 0x12, 0, 0}}}),
         VcpRecord(2, {{{20, 0x14, 1, 0x61}}}),
         [](const Bytes& p) { return DecodeMonitorVcpPacket(p.data(), p.size()).size(); }},
        {"COMMAND", PAYLOAD_TYPE_COMMAND, CommandRecord(1, 1, 2), CommandRecord(2, 1, 3),
         [](const Bytes& p) { return DecodeCommandPacket(p.data(), p.size()).size(); }},
        {"RAW_COMMAND", PAYLOAD_TYPE_RAW_COMMAND, RawRecord(1), RawRecord(2),
         [](const Bytes& p) { return DecodeRawCommandPacket(p.data(), p.size()).size(); }},
        {"MESSAGE", PAYLOAD_TYPE_MESSAGE, MessageRecord("one"), MessageRecord("two"),
         [](const Bytes& p) { return DecodeMessagePacket(p.data(), p.size()).size(); }},
        {"SET_SCHEDULE", PAYLOAD_TYPE_SET_SCHEDULE, ScheduleRecord(1), ScheduleRecord(2),
         [](const Bytes& p) { return DecodeSchedulePacket(p.data(), p.size()).size(); }},
        {"REMOVE_SCHEDULE", PAYLOAD_TYPE_REMOVE_SCHEDULE, RemoveRecord(1), RemoveRecord(2),
         [](const Bytes& p) { return DecodeRemoveSchedulePacket(p.data(), p.size()).size(); }},
    };
}

TEST(PacketDecoders, RecordTypesAgainstWellFormedTruncatedOversizedAndZeroSizePackets) {
    for (const DecoderRow& row : Rows()) {
        SCOPED_TRACE(row.name);
        // Both records are well formed, so a lower result below comes from the count, the length
        // or the header size and not from the content.
        Bytes both = Concat({row.first, row.second});
        EXPECT_EQ(2u, row.decode(Packet(row.type, 2, both)));
        EXPECT_EQ(1u, row.decode(Packet(row.type, 1, both))) << "count bounds the records";
        EXPECT_EQ(0u, row.decode(Packet(row.type, 0, both)));
        // Oversized count: only the records that are there.
        EXPECT_EQ(2u, row.decode(Packet(row.type, 255, both)));
        // Truncated: the second record lacks its last byte and ends the packet.
        Bytes cut = Packet(row.type, 2, both);
        // The header keeps the full length while the buffer is one byte shorter. Only the second
        // record is lost; the first is still returned.
        cut.pop_back();
        EXPECT_EQ(1u, row.decode(cut));
        // The received length bounds reads, not the header's size field.
        EXPECT_EQ(1u, row.decode(Packet(row.type, 2, row.first, 10 + both.size())));
        // A size of 11 is far below the real length, yet both records are decoded.
        EXPECT_EQ(2u, row.decode(Packet(row.type, 2, both, 11)));
        // Zero size and short packets are dropped.
        EXPECT_EQ(0u, row.decode(Packet(row.type, 2, both, 0)));
        // A count of 2 with nothing behind the header gives no records. The next two inputs are
        // shorter than the header itself, one of nine bytes and one empty.
        Bytes header = Packet(row.type, 2, {});
        EXPECT_EQ(0u, row.decode(header));
        EXPECT_EQ(0u, row.decode(Bytes(header.begin(), header.begin() + 9)));
        EXPECT_EQ(0u, row.decode(Bytes()));
    }
}

TEST(PacketDecoders, FieldsOfEachRecordType) {
    // A null buffer gives an empty result even though the stated length is 100.
    auto keys = DecodeMonitorKeyPacket(nullptr, 100);
    EXPECT_TRUE(keys.empty());

    Bytes mk = Packet(PAYLOAD_TYPE_MONITOR_KEY, 2,
                      Concat({MonitorKeyRecord(std::string(64, 'Z'), 0x0102030405060708ull), MonitorKeyRecord("", 9)}));
    keys = DecodeMonitorKeyPacket(mk.data(), mk.size());
    ASSERT_EQ(2u, keys.size());
    EXPECT_EQ(std::string(64, 'Z'), keys[0].serial) << "a full field without NUL is read whole";
    EXPECT_EQ(0x0102030405060708ull, keys[0].monitorKey);
    EXPECT_EQ("", keys[1].serial);

    Bytes vcp = Packet(PAYLOAD_TYPE_MONITOR_VCP, 1, VcpRecord(77, {{{0x10, 0x01, 0x12, 0xE3}}}, 0, 1));
    auto vcps = DecodeMonitorVcpPacket(vcp.data(), vcp.size());
    ASSERT_EQ(1u, vcps.size());
    EXPECT_EQ(77u, vcps[0].monitorKey);
    EXPECT_EQ(0, vcps[0].sleepSche);
    EXPECT_EQ(1, vcps[0].powerSche);
    ASSERT_EQ(1u, vcps[0].codes.size());
    const VcpCodeEntry_t& c = vcps[0].codes[0];
    // The first two bytes of the code, 10 and 01, are read low byte first and make 0x0110.
    EXPECT_EQ(0x0110, c.cmdId);
    EXPECT_EQ(0x12, c.vcpCode);
    EXPECT_EQ(0xE3, c.subCode);
    EXPECT_EQ(0, c.flags);

    // 0xE5 is 1110 0101 in binary: the low bits read as code type 5, and the three bits set at the
    // top turn on all three flags.
    Bytes flags = Packet(PAYLOAD_TYPE_MONITOR_VCP, 1, VcpRecord(1, {{{1, 0, 2, 3, 0xE5}}}));
    const VcpCodeEntry_t f = DecodeMonitorVcpPacket(flags.data(), flags.size())[0].codes[0];
    EXPECT_EQ(5, f.CodeType());
    EXPECT_TRUE(f.Poll());
    EXPECT_TRUE(f.SubCodeUsed());
    EXPECT_TRUE(f.IsString());

    Bytes cmd = Packet(PAYLOAD_TYPE_COMMAND, 1, CommandRecord(0xCAFE, 0xBEEF, 3));
    auto cmds = DecodeCommandPacket(cmd.data(), cmd.size());
    ASSERT_EQ(1u, cmds.size());
    EXPECT_EQ(0xCAFEu, cmds[0].cmdKey);
    EXPECT_EQ(0xBEEFu, cmds[0].monitorKey);
    ASSERT_EQ(3u, cmds[0].commands.size());
    EXPECT_EQ(102, cmds[0].commands[2].cmdId);
    EXPECT_EQ(1, cmds[0].commands[2].cmdType);
    // The third command has index 2, and CommandRecord gives it 7 * 2 = 14.
    EXPECT_EQ(14, cmds[0].commands[2].value);

    Bytes raw = Packet(PAYLOAD_TYPE_RAW_COMMAND, 1, RawRecord(4));
    auto raws = DecodeRawCommandPacket(raw.data(), raw.size());
    ASSERT_EQ(1u, raws.size());
    EXPECT_EQ(4u, raws[0].cmdKey);
    EXPECT_EQ(9u, raws[0].monitorKey);
    EXPECT_EQ(1, raws[0].cmdType);
    EXPECT_EQ(0x10, raws[0].vcpCode);
    EXPECT_EQ(0x3344, raws[0].value);

    Bytes msg = Packet(PAYLOAD_TYPE_MESSAGE, 1, Enc().Text("T", 256).Text(std::string(1024, 'b'), 1024).b);
    auto msgs = DecodeMessagePacket(msg.data(), msg.size());
    ASSERT_EQ(1u, msgs.size());
    EXPECT_EQ("T", msgs[0].title);
    // The body fills its 1024 bytes with no NUL, so the decoder has to stop at the width of the
    // field.
    EXPECT_EQ(std::string(1024, 'b'), msgs[0].body);

    Bytes sch = Packet(PAYLOAD_TYPE_SET_SCHEDULE, 1, ScheduleRecord(8));
    ASSERT_EQ(10u + 97, sch.size());
    auto schs = DecodeSchedulePacket(sch.data(), sch.size());
    ASSERT_EQ(1u, schs.size());
    const SchedulerPacket_t& s = schs[0];
    EXPECT_EQ(8u, s.cmdKey);
    EXPECT_EQ("night", s.name);
    EXPECT_EQ("12/31/2026", s.startDate);
    EXPECT_EQ("22:30:00", s.time);
    EXPECT_EQ("01/31/2027", s.endDate);
    EXPECT_EQ(5, s.occurrenceType);
    EXPECT_EQ(0x41, s.weekMask);
    EXPECT_EQ(3, s.scheduleType);
    EXPECT_EQ(600, s.value);
    EXPECT_EQ(0, s.daysOff);
    EXPECT_EQ(1, s.daysOn);
    EXPECT_EQ(1117, s.cmdIdA);
    EXPECT_EQ(4, s.valueA);
    EXPECT_EQ(1118, s.cmdIdB);
    EXPECT_EQ(5, s.valueB);

    Bytes rm = Packet(PAYLOAD_TYPE_REMOVE_SCHEDULE, 1, Enc().U64(1).U64(2).Text(std::string(32, 'n'), 32).b);
    auto rms = DecodeRemoveSchedulePacket(rm.data(), rm.size());
    ASSERT_EQ(1u, rms.size());
    // The same holds for a name of 32 characters, which comes back whole.
    EXPECT_EQ(std::string(32, 'n'), rms[0].name);
}

TEST(PacketDecoders, RecordWithEntriesMustFitWhole) {
    // The second VCP record claims 4 entries but the packet ends after 3.
    Bytes short_second = VcpRecord(2, {{{1, 1, 0, 0}}, {{2, 2, 0, 0}}, {{3, 3, 0, 0}}});
    // Byte 8 is the low byte of the count, right after the key. With 4 the record would need 12 +
    // 20 = 32 bytes, but only 27 are there.
    short_second[8] = 4;
    Bytes vcp = Packet(PAYLOAD_TYPE_MONITOR_VCP, 3, Concat({VcpRecord(1, {}), short_second}));
    auto vcps = DecodeMonitorVcpPacket(vcp.data(), vcp.size());
    // The record that does not fit is dropped whole, not returned with its three readable entries.
    // The one before it, with no codes at all, counts as a valid record.
    ASSERT_EQ(1u, vcps.size());
    EXPECT_TRUE(vcps[0].codes.empty());

    // A command record with n = 255 and no commands behind it.
    Bytes cmd = Packet(PAYLOAD_TYPE_COMMAND, 2, Concat({CommandRecord(1, 1, 0), Enc().U64(2).U64(2).U8(255).b}));
    // The second record would need 255 * 5 = 1275 bytes after its head and is dropped; the first,
    // with n = 0, is complete in 17 bytes.
    EXPECT_EQ(1u, DecodeCommandPacket(cmd.data(), cmd.size()).size());

    // Count 3, two whole records: both decoded, the rest ignored.
    Bytes three = Packet(PAYLOAD_TYPE_COMMAND, 3, Concat({CommandRecord(1, 1, 1), CommandRecord(2, 1, 2)}));
    EXPECT_EQ(2u, DecodeCommandPacket(three.data(), three.size()).size());
}

TEST(PacketDecoders, SingleRecordTypes) {
    Enc td;
    td.U64(1).U64(2).U8(2).U16(0x1111).U16(0x2222).U16(0x3333).U16(0x4444).U8(30)
        .U16(5).U16(6).U16(7).U16(8).U16(9).U16(10);
    Bytes tdp = Packet(PAYLOAD_TYPE_THEFT_DETERRENCE, 0, td.b);  // the count is not read
    // The record has 8 + 8 + 1 + 4 * 2 + 1 + 6 * 2 = 38 bytes behind the header.
    ASSERT_EQ(48u, tdp.size());
    TheftDeterrenceRecord_t t;
    ASSERT_TRUE(DecodeTheftDeterrencePacket(tdp.data(), tdp.size(), t));
    EXPECT_EQ(1u, t.cmdKey);
    EXPECT_EQ(2u, t.monitorKey);
    // The unary plus makes a promoted temporary, so EXPECT_EQ binds its reference to that and not
    // to the field itself.
    EXPECT_EQ(2, +t.td.tdAction);
    EXPECT_EQ(0x1111, +t.td.pH);
    EXPECT_EQ(0x2222, +t.td.pL);
    EXPECT_EQ(0x3333, +t.td.oH);
    EXPECT_EQ(0x4444, +t.td.oL);
    EXPECT_EQ(30, +t.td.timeout);
    EXPECT_EQ(5, +t.td.timeoutCId);
    EXPECT_EQ(6, +t.td.lCId);
    EXPECT_EQ(7, +t.td.hCId);
    EXPECT_EQ(8, +t.td.eCId);
    EXPECT_EQ(9, +t.td.enableValue);
    EXPECT_EQ(10, +t.td.disableValue);
    // With 47 of the 48 bytes the record no longer fits, and the decoder reports failure.
    tdp.pop_back();
    EXPECT_FALSE(DecodeTheftDeterrencePacket(tdp.data(), tdp.size(), t));

    // The text has 15 characters but the length says 14, so the last one must be left out.
    Bytes fw1 = Packet(PAYLOAD_TYPE_FW_UPDATE_1, 1, Enc().U64(3).U64(4).U16(14).Raw("https://x/y.zip").b);
    FwUpdate1Record_t f1;
    ASSERT_TRUE(DecodeFwUpdate1Packet(fw1.data(), fw1.size(), f1));
    EXPECT_EQ(3u, f1.cmdKey);
    EXPECT_EQ(4u, f1.monitorKey);
    EXPECT_EQ("https://x/y.zi", f1.location) << "exactly L bytes";
    // A length of 16 is one more than the packet holds. The location is refused, not shortened.
    Bytes fw1Long = Packet(PAYLOAD_TYPE_FW_UPDATE_1, 1, Enc().U64(3).U64(4).U16(16).Raw("https://x/y.zip").b);
    EXPECT_FALSE(DecodeFwUpdate1Packet(fw1Long.data(), fw1Long.size(), f1)) << "L beyond the packet";
    Bytes fw1Empty = Packet(PAYLOAD_TYPE_FW_UPDATE_1, 1, Enc().U64(3).U64(4).U16(0).b);
    ASSERT_TRUE(DecodeFwUpdate1Packet(fw1Empty.data(), fw1Empty.size(), f1));
    EXPECT_EQ("", f1.location);
    // Only one of the two length bytes is present, so the fixed part is already incomplete.
    Bytes fw1Short = Packet(PAYLOAD_TYPE_FW_UPDATE_1, 1, Enc().U64(3).U64(4).U8(0).b);
    EXPECT_FALSE(DecodeFwUpdate1Packet(fw1Short.data(), fw1Short.size(), f1));

    // A total size of 2 to the power 40 does not fit in 32 bits, so a narrower read would show.
    Bytes fw2 = Packet(PAYLOAD_TYPE_FW_UPDATE_2, 1, Enc().U64(5).U64(6).U64(1ull << 40).U16(512).U16(3).b);
    FwUpdate2Record_t f2;
    ASSERT_TRUE(DecodeFwUpdate2Packet(fw2.data(), fw2.size(), f2));
    EXPECT_EQ(5u, f2.cmdKey);
    EXPECT_EQ(1ull << 40, f2.totalSize);
    EXPECT_EQ(512, f2.chunkSize);
    EXPECT_EQ(3, f2.sequence);
    fw2.pop_back();
    EXPECT_FALSE(DecodeFwUpdate2Packet(fw2.data(), fw2.size(), f2));

    for (uint8_t type : {PAYLOAD_TYPE_THEFT_DETERRENCE, PAYLOAD_TYPE_FW_UPDATE_1, PAYLOAD_TYPE_FW_UPDATE_2}) {
        // The 64 payload bytes cover the 38 of a theft deterrence record and the 28 of an update 2
        // record, so for these two the zero size alone is the cause of the failure.
        Bytes zero = Packet(type, 1, Bytes(64, 1), 0);
        IncomingPacket_t in;
        EXPECT_FALSE(DecodeIncomingPacket(zero.data(), zero.size(), in)) << int(type);
    }
}

TEST(PacketDecoders, IncomingPacketByType) {
    Bytes cmd = Packet(PAYLOAD_TYPE_COMMAND, 1, CommandRecord(1, 2, 1));
    IncomingPacket_t in;
    ASSERT_TRUE(DecodeIncomingPacket(cmd.data(), cmd.size(), in));
    EXPECT_EQ(PAYLOAD_TYPE_COMMAND, in.header.payloadType);
    EXPECT_EQ(cmd.size(), in.header.totalSize);
    EXPECT_EQ(1u, in.commands.size());
    // The decoded records go to the list of their own type, and the monitor keys stay empty.
    EXPECT_TRUE(in.monitorKeys.empty());

    // Types the daemon does not read, outgoing and undefined types: header only.
    for (uint8_t type : {0, 1, 3, 5, 9, 15, 18, 255}) {
        Bytes p = Packet(type, 3, Bytes(200, 0xAB));
        // The same object is used for all rounds, so the header has to be overwritten each time.
        // The payload of 0xAB bytes is accepted without being read as a record.
        ASSERT_TRUE(DecodeIncomingPacket(p.data(), p.size(), in)) << int(type);
        EXPECT_EQ(type, in.header.payloadType);
        EXPECT_EQ(3, in.header.count);
        EXPECT_FALSE(in.hasSingleRecord);
    }
}

}  // namespace
