/*
 * Builds listener packets byte by byte, hands them to the hub on the calling thread and reads back
 * what lands on the message queues. PacketWriter gathers a payload and puts a 10-byte header in
 * front, Dispatch passes the bytes on, NextSent takes packets off the response queue and
 * ParseAnswer splits one into fields. The queues and the hub's state are static and outlive a
 * single test, so SetUp resets them and TearDown empties the queues before they are closed. Queue
 * messages carry a pointer to their data, which the receiving helper frees.
 */
#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "handlers/response_handler/response_handler.h"
#include "handlers/scheduler_notifier/scheduler_notify_handler.h"
#include "hub_test.h"

const char* const kTwoMonitors = R"(
bus 3
edid-serial ZX1001
edid-name Zorvex 27Q
capabilities (prot(monitor)vcp(04 10 12 62 AC DF F0))
vcp 0x10 60 100
vcp 0x12 50 100
vcp 0x62 30 100
vcp 0x04 0 1
vcp 0xac 0x1234 0xffff
vcp 0xe8 0 0xffff
vcp 0xe9 0 0xffff
vcp 0xea 0 0xffff
vcp 0xeb 0 1
vcp 0xdf 0x0202 0xffff
subtext 0xf0 2 ASSET-7
bus 5
edid-serial ZX1002
edid-name Zorvex 24
capabilities (prot(monitor)vcp(10 DF))
fault nack-read on=caps
vcp 0x10 40 100
vcp 0xdf 0x0202 0xffff
)";

PacketWriter& PacketWriter::U8(uint8_t v) {
    m_payload.push_back(v);
    return *this;
}
// Low byte first: 0x1234 goes out as 34 12.
PacketWriter& PacketWriter::U16(uint16_t v) { return U8(v & 0xFF).U8(v >> 8); }
PacketWriter& PacketWriter::U64(uint64_t v) {
    for (int i = 0; i < 8; ++i) U8(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
}
// A field of fixed width: a short text is padded with zeros and a long one cut, so a text that
// fills the width has no terminator. "ZX1001" at width 64 gives 6 characters and 58 zeros.
PacketWriter& PacketWriter::Text(const std::string& s, size_t width) {
    for (size_t i = 0; i < width; ++i) U8(i < s.size() ? static_cast<uint8_t>(s[i]) : 0);
    return *this;
}

std::vector<uint8_t> PacketWriter::Packet(uint8_t type, uint8_t count, int64_t sizeField) const {
    // The size counts the header too: 8 size bytes, type and count make 10. A command packet with
    // one command has a payload of 22 bytes and so says 32. A given sizeField, zero included, is
    // written as it is and may disagree with the real length.
    uint64_t size = sizeField < 0 ? 10 + m_payload.size() : static_cast<uint64_t>(sizeField);
    std::vector<uint8_t> bytes;
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<uint8_t>(size >> (8 * i)));
    bytes.push_back(type);
    bytes.push_back(count);
    bytes.insert(bytes.end(), m_payload.begin(), m_payload.end());
    return bytes;
}

// Works from the highest byte down; at() throws when fewer than 8 bytes follow the offset.
uint64_t ReadU64(const std::vector<uint8_t>& bytes, size_t offset) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | bytes.at(offset + i);
    return v;
}

Answer ParseAnswer(const Sent& sent) {
    const std::vector<uint8_t>& b = sent.bytes;
    Answer a;
    // 34 bytes is the fixed part: header 10, two keys of 8, cmdId 2, type 1, status 1, value 4.
    // The size is tested first because b[8] may not exist. A wrong packet is recorded as a failure
    // and yields an answer of zeros, so the test goes on.
    if (b.size() < 34 || b[8] != PAYLOAD_TYPE_COMMAND_RESPONSE) {
        ADD_FAILURE() << "not a command response: type " << static_cast<int>(sent.Type()) << ", " << b.size()
                      << " bytes";
        return a;
    }
    a.cmdKey = ReadU64(b, 10);
    a.monitorKey = ReadU64(b, 18);
    a.cmdId = static_cast<uint16_t>(b[26] | (b[27] << 8));
    a.cmdType = b[28];
    a.status = b[29];
    // The top byte is widened to unsigned before the shift; as an int, 0x80 or more would run into
    // the sign bit.
    a.value = b[30] | (b[31] << 8) | (b[32] << 16) | (static_cast<uint32_t>(b[33]) << 24);
    // The text may fill the packet without a terminator, so its length is bounded by the bytes
    // left.
    if (b.size() > 34) a.text.assign(reinterpret_cast<const char*>(&b[34]), strnlen(reinterpret_cast<const char*>(&b[34]), b.size() - 34));
    return a;
}

void HubTest::SetUp() {
    testlog::Clear();
    Use(kTwoMonitors);
    ASSERT_TRUE(ResponseHandler::Initialize());
    ASSERT_TRUE(SchedulerNotifyHandler::Initialize());
    ASSERT_TRUE(CommandHub::m_queue.Create());
    // These statics keep their values from the test before unless they are reset here.
    CommandHub::m_lastPayload = 0;
    CommandHub::m_stopTriggered = false;
}

void HubTest::TearDown() {
    // The threads stop before the display list goes and before the queues are emptied, so that no
    // late message is left behind.
    CommandHub::StopDDCThreads();
    CommandHub::DeInitializeDisplayList();
    // With no quiet time this still takes everything waiting, as NextSent tries the queue before
    // it looks at the clock. The results of these three calls are dropped; they are made to free
    // the messages' data.
    Drain(0);
    NotifierMessages();
    CommandQueueTriggers();
    CommandHub::m_queue.Retire();
    ResponseHandler::DeInitialize();
    SchedulerNotifyHandler::DeInitialize();
}

void HubTest::BuildList(const std::vector<int>& buses) {
    // A failed assertion leaves only this function, skipping the capability read; the calling test
    // carries on.
    for (int bus : buses) ASSERT_EQ(CommandHub::ValidateAndAddToDisplayList(bus), 0) << "bus " << bus;
    CommandHub::ReadCapabilityStrings();
}

void HubTest::Dispatch(const std::vector<uint8_t>& packet) {
    CommandHub::DispatchPacket(packet.data(), static_cast<unsigned>(packet.size()));
}

void HubTest::KeyAndMap(const std::string& serial, uint64_t key,
                        const std::vector<CodeEntry>& codes) {
    // The key packet goes first, since the code list names its monitor by that key.
    Dispatch(PacketWriter().Text(serial, 64).U64(key).Packet(PAYLOAD_TYPE_MONITOR_KEY, 1));
    PacketWriter vcp;
    vcp.U64(key).U16(static_cast<uint16_t>(codes.size())).U8(1).U8(1);
    // Five bytes an entry, with sub ahead of flags, the reverse of their order in CodeEntry.
    for (const CodeEntry& c : codes) vcp.U16(c.cmdId).U8(c.vcp).U8(c.sub).U8(c.flags);
    Dispatch(vcp.Packet(PAYLOAD_TYPE_MONITOR_VCP, 1));
    Drain(100);  // the capability answer
    CommandQueueTriggers();  // the poll cycle the packet asks for is left to the test
}

std::vector<uint8_t> HubTest::CommandPacket(uint64_t cmdKey, uint64_t monitorKey,
                                            const std::vector<std::tuple<uint16_t, uint8_t, uint16_t>>& commands) {
    PacketWriter w;
    // The count is a single byte, so a packet holds at most 255 commands.
    w.U64(cmdKey).U64(monitorKey).U8(static_cast<uint8_t>(commands.size()));
    for (const auto& [cmdId, type, value] : commands) w.U16(cmdId).U8(type).U16(value);
    return w.Packet(PAYLOAD_TYPE_COMMAND, 1);
}

bool HubTest::NextSent(Sent* sent, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        HandlerMessage_t message;
        if (ResponseHandler::m_queue.Receive(message.text, false)) {
            sent->trigger = message.text.trigger;
            sent->bytes.assign(message.text.data, message.text.data + message.text.size);
            std::free(message.text.data);
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// The quiet time starts anew after each packet, so the whole call can last much longer than
// quietMs.
std::vector<Sent> HubTest::Drain(int quietMs) {
    std::vector<Sent> all;
    Sent sent;
    while (NextSent(&sent, quietMs)) all.push_back(sent);
    return all;
}

std::vector<Sent> HubTest::Collect(size_t n, int timeoutMs) {
    std::vector<Sent> all;
    Sent sent;
    // One deadline covers all n packets; each wait gets only what is left of it.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (all.size() < n) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !NextSent(&sent, static_cast<int>(left.count()))) break;
        all.push_back(sent);
    }
    return all;
}

std::vector<std::pair<uint32_t, std::string>> HubTest::NotifierMessages() {
    std::vector<std::pair<uint32_t, std::string>> all;
    SchNotifyMessage_t message;
    // Takes messages of type 1 without waiting; the size leaves out the leading type field, as
    // msgrcv expects.
    while (msgrcv(SchedulerNotifyHandler::m_queue.Id(), &message, sizeof message.text, 1, MSG_NOERROR | IPC_NOWAIT) !=
           -1) {
        ReceiveQueuedData(message.text.data);
        const char* text = static_cast<const char*>(message.text.data);
        all.emplace_back(uint32_t{message.text.trigger}, text != nullptr ? std::string(text, strnlen(text, message.text.size)) : "");
        std::free(message.text.data);
    }
    return all;
}

std::vector<uint8_t> HubTest::CommandQueueTriggers() {
    std::vector<uint8_t> all;
    HandlerMessage_t message;
    while (CommandHub::m_queue.Receive(message.text, false)) {
        all.push_back(uint8_t{message.text.trigger});
        std::free(message.text.data);
    }
    return all;
}

bool HubTest::CommandQueueIsEmpty() {
    msqid_ds info;
    // A failed msgctl also gives false, so true means the queue was really looked at.
    return msgctl(CommandHub::m_queue.Id(), IPC_STAT, &info) == 0 && info.msg_qnum == 0;
}

namespace {

// Requests of one opcode (0x01 get, 0x03 set) for code written to the monitor on bus.
size_t RequestsOf(int bus, uint8_t opcode, uint8_t code, size_t minSize) {
    size_t n = 0;
    // The size test stands before the indexing, so minSize must be at least 4 for bytes[3] to
    // exist. In a DDC/CI request, sent to address 0x37, the opcode and the code follow the source
    // and length bytes.
    for (const simmon::Frame& f : simmon::Frames())
        if (f.bus == bus && f.kind == 'W' && f.address == 0x37 && f.bytes.size() >= minSize &&
            f.bytes[2] == opcode && f.bytes[3] == code)
            ++n;
    return n;
}

}  // namespace

// Seven bytes make a whole set request: source, length, opcode, code, two value bytes and
// checksum.
size_t HubTest::WritesOf(int bus, uint8_t code) { return RequestsOf(bus, 0x03, code, 7); }

size_t HubTest::ReadsOf(int bus, uint8_t code) { return RequestsOf(bus, 0x01, code, 4); }
