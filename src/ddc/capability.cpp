#include "ddc/capability.h"

#include <algorithm>
#include <cstring>

#include "common/util/logger.h"
#include "ddc/vcp.h"
#include "i2c/i2c_bus.h"

namespace {

constexpr unsigned char kCapabilitiesRequestOpcode = 0xF3;
constexpr unsigned char kCapabilitiesReplyOpcode = 0xE3;
constexpr int kReplyBufferSize = 50;
constexpr int kReplyReadSize = 39;
constexpr int kMinReplyCount = 3;
constexpr int kMaxReplyCount = 35;
constexpr int kMaxTextLength = kCapabilityBufferSize - 1;
constexpr int kAttempts = 3;

void BuildRequest(unsigned char* frame, int offset) {
    frame[0] = 0x6E;
    frame[1] = 0x51;
    frame[2] = 0x83;
    frame[3] = kCapabilitiesRequestOpcode;
    frame[4] = static_cast<unsigned char>(offset >> 8);
    frame[5] = static_cast<unsigned char>(offset & 0xFF);
    frame[6] = DDCChecksum(frame, 6, 0);
}

// Up to three attempts at the fragment at *offset, with growing pauses.
int ReadFragmentWithRetries(int* handle, int* length, int* offset, char* text) {
    unsigned char frame[kCapabilityFrameSize];
    BuildRequest(frame, *offset);
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        unsigned int pause = 0;
        SetDelay(attempt, &pause);
        if (ReadCapabFragment(handle, frame, pause, length, offset, text) == 0) return 0;
        LOG_AS("ReadCapabFragment", 4, "Capability failed @ trycnt=%d delay=%d ", attempt, pause);
    }
    return -1;
}

}  // namespace

void SetDelay(int attempt, unsigned int* pauseMicros) {
    if (pauseMicros == nullptr) {
        LOG(4, "Input arg NULL");
        return;
    }
    *pauseMicros = attempt == 0 ? 55000 : attempt == 1 ? 2000000 : 2500000;
}

int ValidateCapabReply(unsigned char* reply, int* length, int* offset, char* text) {
    if (reply == nullptr || length == nullptr || offset == nullptr || text == nullptr) return -1;
    int count = reply[1] & 0x7F;
    if (count < kMinReplyCount || count > kMaxReplyCount) {
        LOG(4, "Datacnt wrong %d", count);
        return -1;
    }
    if (reply[2] != kCapabilitiesReplyOpcode) {
        LOG(4, "Reply Opcode is wrong %x", reply[2]);
        return -1;
    }
    unsigned char computed = CalculateResultCheckSum(reply, count);
    if (reply[count + 2] != computed) {
        LOG(4, "checksum not matching %x %x", reply[count + 2], computed);
        return -1;
    }
    if (*offset < 0 || *offset > kMaxTextLength) return -1;
    // Data past the buffer's last character is dropped.
    int size = std::min(count - kMinReplyCount, kMaxTextLength - *offset);
    std::memcpy(text + *offset, reply + 5, static_cast<size_t>(size));
    *length = size;
    *offset += size;
    return 0;
}

int ReadCapabFragment(int* handle, unsigned char* frame, unsigned int pauseMicros, int* length,
                      int* offset, char* text) {
    if (handle == nullptr || frame == nullptr || length == nullptr || offset == nullptr ||
        text == nullptr) {
        return -1;
    }
    if (I2CSetAddr(*handle, kDDCSlaveAddress) < 0) {
        LOG(4, "I2CSetAddr failed");
        return -1;
    }
    I2CBusLock exchange(*handle);
    if (I2CWrite(*handle, frame + 1, kCapabilityFrameSize - 1) != 0) {
        LOG(4, "I2CWrite Failed");
        return -1;
    }
    unsigned char reply[kReplyBufferSize];
    std::memset(reply, 0, sizeof reply);
    I2CDelay(pauseMicros);
    if (I2CRead(*handle, reply, kReplyReadSize) != 0) {
        LOG(4, "I2CRead Failed");
        return -1;
    }
    return ValidateCapabReply(reply, length, offset, text);
}

int ReadCapabString(int bus, char* text) {
    int handle = -1;
    int ret = I2COpen(bus, &handle);
    if (ret != 0) return ret;
    ret = I2CCheckFuncsFlags(handle);
    if (ret == 0) ret = I2CSetAddr(handle, kDDCSlaveAddress);
    if (ret != 0) {
        I2CClose(handle);
        return ret;
    }

    if (text != nullptr) std::memset(text, 0, kCapabilityBufferSize);
    int offset = 0;
    int length = 0;
    do {
        if (offset >= kMaxTextLength) {
            LOG(5, "Capability string cut at %d bytes", kMaxTextLength);
            break;
        }
        ret = ReadFragmentWithRetries(&handle, &length, &offset, text);
    } while (ret == 0 && length > 0);

    if (text != nullptr) text[offset] = '\0';
    I2CClose(handle);
    LOG(7, "Capability String(%s)", text != nullptr ? text : "");
    return ret;
}
