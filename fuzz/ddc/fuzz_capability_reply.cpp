// A Capabilities Reply as the monitor could send it, appended at an offset the
// read has reached. Whatever the reply says, the text stays inside the
// 4096-byte buffer and its last byte is left for the terminating zero.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ddc/capability.h"

namespace {
constexpr size_t kReplyBufferSize = 50;
constexpr size_t kReplyReadSize = 39;
constexpr unsigned char kGuard = 0xA5;

void Check(bool ok) {
    if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    int offset = (data[0] << 8 | data[1]) % kCapabilityBufferSize;
    unsigned char reply[kReplyBufferSize] = {};
    std::memcpy(reply, data + 2, std::min(size - 2, kReplyReadSize));

    static char text[kCapabilityBufferSize];
    std::memset(text, kGuard, sizeof text);
    int length = -7;
    int before = offset;
    int ret = ValidateCapabReply(reply, &length, &offset, text);
    Check(static_cast<unsigned char>(text[kCapabilityBufferSize - 1]) == kGuard);
    if (ret == 0) {
        int count = reply[1] & 0x7F;
        Check(length >= 0 && length <= count - 3);
        Check(offset == before + length && offset <= kCapabilityBufferSize - 1);
        Check(std::memcmp(text + before, reply + 5, static_cast<size_t>(length)) == 0);
    } else {
        Check(ret == -1 && length == -7 && offset == before);
    }
    for (int i = 0; i < kCapabilityBufferSize; ++i) {
        if (i >= before && i < offset) continue;
        Check(static_cast<unsigned char>(text[i]) == kGuard);
    }
    return 0;
}
