// Feeds arbitrary bytes, as one received websocket message, through the
// decoding of every incoming packet type, and checks that what comes out
// lies within the bytes that came in.
#include <cstdlib>

#include "handlers/server_handler/packet_format.h"

namespace {

// Aborts rather than asserts, so the checks also hold in a build with NDEBUG, and libFuzzer
// records the input as a crash.
void Check(bool ok) {
    if (!ok) std::abort();
}

// Sums the wire size of the decoded list records; one with a nested list adds its fixed part plus
// its entries, so a monitorVcps record with 3 codes adds kMonitorVcpFixedSize + 3 *
// kVcpCodeEntrySize. fwUpdate1 is not in the sum.
size_t RecordBytes(const IncomingPacket_t& p) {
    size_t n = 0;
    n += p.monitorKeys.size() * packet::kMonitorKeyRecordSize;
    for (const auto& r : p.monitorVcps) n += packet::kMonitorVcpFixedSize + r.codes.size() * packet::kVcpCodeEntrySize;
    for (const auto& r : p.commands) n += packet::kCommandFixedSize + r.commands.size() * packet::kCommandEntrySize;
    n += p.rawCommands.size() * packet::kRawCommandRecordSize;
    n += p.messages.size() * packet::kMessageRecordSize;
    n += p.schedules.size() * packet::kScheduleRecordSize;
    n += p.removeSchedules.size() * packet::kRemoveScheduleRecordSize;
    return n;
}

size_t RecordCount(const IncomingPacket_t& p) {
    return p.monitorKeys.size() + p.monitorVcps.size() + p.commands.size() + p.rawCommands.size() +
           p.messages.size() + p.schedules.size() + p.removeSchedules.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    IncomingPacket_t p;
    if (!DecodeIncomingPacket(data, size, p)) {
        // A refusal is accepted for just these two reasons; totalSize is looked at only when a
        // whole header came in.
        Check(size < packet::kHeaderSize || p.header.totalSize == 0);
        return 0;
    }
    Check(size >= packet::kHeaderSize);
    // An upper bound, not an equality: fewer records than the header announces also pass.
    Check(RecordCount(p) <= p.header.count);
    Check(packet::kHeaderSize + RecordBytes(p) <= size);
    for (const auto& r : p.monitorKeys) Check(r.serial.size() <= 64);
    for (const auto& r : p.messages) Check(r.title.size() <= 256 && r.body.size() <= 1024);
    for (const auto& r : p.schedules) Check(r.name.size() <= 32 && r.time.size() <= 10);
    // The subtraction is unsigned and cannot wrap, since size was checked against kHeaderSize
    // above.
    if (p.hasSingleRecord && p.header.payloadType == PAYLOAD_TYPE_FW_UPDATE_1)
        Check(packet::kFwUpdate1FixedSize + p.fwUpdate1.location.size() <= size - packet::kHeaderSize);
    return 0;
}
