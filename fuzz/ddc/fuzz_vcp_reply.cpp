// A Get VCP Feature reply as the monitor could send it: the first input byte is
// the requested code, the rest fills the reply buffer. An accepted reply must
// carry the requested code and a value taken from its two value bytes.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ddc/vcp.h"

namespace {
constexpr size_t kReplySize = 20;  // what one I2C read brings in

void Check(bool ok) {
    if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    unsigned char code = data[0];
    unsigned char reply[kReplySize] = {};
    std::memcpy(reply, data + 1, std::min(size - 1, kReplySize));
    unsigned char copy[kReplySize];
    std::memcpy(copy, reply, kReplySize);

    unsigned short value = 0x5A5A;
    bool secret = size > 12 && (data[12] & 1);
    int ret = ValidateReadBuffer(reply, code, &value, secret);
    Check(std::memcmp(copy, reply, kReplySize) == 0);
    if (ret == 0) {
        Check((reply[1] & 0x7F) == 8 && reply[2] == 0x02 && reply[3] == 0 && reply[4] == code);
        Check(value == (reply[8] << 8 | reply[9]));
        Check(reply[10] == CalculateResultCheckSum(reply, 8));
    } else {
        Check(ret == -1 && value == 0x5A5A);
    }
    return 0;
}
