#include "ddc/vcp.h"

#include <cstring>

#include "common/util/logger.h"
#include "common/util/string_util.h"
#include "i2c/i2c_bus.h"

namespace {

constexpr unsigned char kDisplayAddress = 0x6E;  // destination byte, sent by the kernel
constexpr unsigned char kHostAddress = 0x51;
constexpr unsigned char kGetOpcode = 0x01;
constexpr unsigned char kGetReplyOpcode = 0x02;
constexpr unsigned char kSetOpcode = 0x03;
constexpr int kGetFrameSize = 5;
constexpr int kSetFrameSize = 7;
constexpr int kReplyReadSize = 20;
constexpr int kReplyDataCount = 8;
constexpr int kAttempts = 3;
constexpr unsigned int kFirstReplyPause = 45000;
constexpr unsigned int kRetryReplyPause = 1000000;
constexpr unsigned int kSetPause = 55000;
constexpr unsigned short kSubCodeReadFlag = 0x8000;
constexpr unsigned int kLastFragment = 0xFF;

// Opens the bus device and selects the monitor's DDC/CI address; lines are logged
// under the transaction's name (caller).
int OpenDisplay(int bus, int* handle, const char* caller) {
    if (I2COpen(bus, handle) != 0) {
        LOG_AS(caller, 4, "I2COpen failed busNum = /dev/i2c-%d", bus);
        return -1;
    }
    if (I2CCheckFuncsFlags(*handle) != 0) {
        LOG_AS(caller, 4, "I2C failed to check flag (/dev/i2c-%d)", bus);
        I2CClose(*handle);
        return -1;
    }
    if (I2CSetAddr(*handle, kDDCSlaveAddress) < 0) {
        LOG_AS(caller, 4, "I2CSetAddr failed");
        I2CClose(*handle);
        return -1;
    }
    return 0;
}

// Get VCP Feature in up to three attempts; on success the checked reply is in reply.
int GetFeature(int bus, unsigned char code, unsigned char* reply, unsigned short* value,
               bool logReply, bool secret, const char* caller) {
    unsigned char message[kGetFrameSize + 1] = {kDisplayAddress, kHostAddress, 0x82, kGetOpcode, code, 0};
    message[kGetFrameSize] = DDCChecksum(message, kGetFrameSize, 0);
    unsigned char* frame = message + 1;
    if (!secret) LOG_AS(caller, 8, "WriteBuf=  %s  ", HexString(frame, kGetFrameSize).c_str());

    int handle = -1;
    if (OpenDisplay(bus, &handle, caller) != 0) return -1;
    int ret = -1;
    for (int attempt = 0; attempt < kAttempts && ret != 0; ++attempt) {
        I2CBusLock exchange(handle);
        if (I2CWrite(handle, frame, kGetFrameSize) != 0) {
            LOG_AS(caller, 4, "Write failed");
            continue;
        }
        I2CDelay(attempt == 0 ? kFirstReplyPause : kRetryReplyPause);
        std::memset(reply, 0, kReplyReadSize);
        if (I2CRead(handle, reply, kReplyReadSize) != 0) {
            LOG_AS(caller, 4, "Read failed");
            continue;
        }
        if (logReply && !secret) LOG_AS(caller, 8, "ReadBuf=  %s  ", HexString(reply, 10).c_str());
        ret = ValidateReadBuffer(reply, code, value, secret);
        if (ret != 0) LOG_AS(caller, 4, "Validation failed for i2c read data");
    }
    I2CClose(handle);
    return ret;
}

// Appends the four text bytes of a reply; a zero byte (stored and counted) ends the
// text, and so does the last byte of the caller's buffer.
void StoreFragment(const unsigned char* chars, unsigned char* text, unsigned int* length, bool* done,
                   bool secret) {
    for (int i = 0; i < 4 && !*done; ++i) {
        if (*length >= kVcpTextBufferSize - 1) {
            text[kVcpTextBufferSize - 1] = 0;
            *length = kVcpTextBufferSize;
            *done = true;
            LOG_AS("ReadSubString", 4, "Subcode string cut at %u bytes", kVcpTextBufferSize - 1);
            return;
        }
        text[(*length)++] = chars[i];
        if (chars[i] == 0) {
            *done = true;
            if (!secret) LOG_AS("ReadSubString", 8, "Subcode string read result %s", reinterpret_cast<char*>(text));
        }
    }
}

}  // namespace

unsigned char DDCChecksum(unsigned char* data, int length, int useReplyAddress) {
    if (data == nullptr) {
        LOG(4, "Input buffer NULL");
        return 0;
    }
    unsigned char sum = 0;
    for (int i = 0; i < length; ++i) sum ^= (i == 0 && useReplyAddress != 0) ? 0x50 : data[i];
    return sum;
}

unsigned char CalculateResultCheckSum(unsigned char* reply, int length) {
    if (reply == nullptr || length < 0) {
        LOG(4, "Input buffer NULL");
        return 0;
    }
    if (length + 2 > 99) {
        LOG(4, "Input length wrong %d", length);
        return 0;
    }
    unsigned char sum = 0x50;
    for (int i = 0; i < length + 2; ++i) sum ^= reply[i];
    return sum;
}

int ValidateReadBuffer(unsigned char* reply, unsigned char code, unsigned short* value, bool secret) {
    if (reply == nullptr || value == nullptr) {
        LOG(4, "Argument NULL");
        return -1;
    }
    int count = reply[1] & 0x7F;
    if (count != kReplyDataCount) {
        LOG(4, "Data Count wrong %d", count);
        return -1;
    }
    unsigned char computed = CalculateResultCheckSum(reply, kReplyDataCount);
    if (reply[10] != computed) {
        LOG(4, "Checksum not matching %x %x", reply[10], computed);
        return -1;
    }
    if (reply[2] != kGetReplyOpcode) {
        LOG(4, "VCP_FEATURE_REPLY_OP_CODE not received %d", reply[2]);
        return -1;
    }
    if (reply[3] != 0) {
        LOG(4, "Unsupported VCP Code");
        return -1;
    }
    if (reply[4] != code) {
        LOG(4, "VCP Code not matching %x", reply[4]);
        return -1;
    }
    *value = static_cast<unsigned short>(reply[8] << 8 | reply[9]);
    if (!secret) {
        LOG(8, "Data received is code=%x data=%d", code, *value);
        LOG(8, "ReadBuf=  %s", HexString(reply, 11).c_str());
    }
    return 0;
}

int ReadIntWithCode(int bus, unsigned char code, unsigned short* value, bool secret) {
    if (value == nullptr) {
        LOG(4, "Argument NULL");
        return -1;
    }
    unsigned char reply[kReplyReadSize];
    return GetFeature(bus, code, reply, value, true, secret, __func__);
}

int WriteIntCode(int bus, unsigned char code, unsigned short value, bool secret) {
    unsigned char message[kSetFrameSize + 1] = {
        kDisplayAddress, kHostAddress, 0x84, kSetOpcode, code,
        static_cast<unsigned char>(value >> 8), static_cast<unsigned char>(value & 0xFF), 0};
    message[kSetFrameSize] = DDCChecksum(message, kSetFrameSize, 0);
    unsigned char* frame = message + 1;
    if (!secret) LOG(8, "WriteBuf = %s ", HexString(frame, kSetFrameSize).c_str());

    int handle = -1;
    if (OpenDisplay(bus, &handle, __func__) != 0) return -1;
    // Held through the pause: the monitor is still taking the Set in.
    I2CBusLock exchange(handle);
    int ret = -1;
    for (int attempt = 0; attempt < kAttempts && ret != 0; ++attempt) {
        ret = I2CWrite(handle, frame, kSetFrameSize);
    }
    if (ret != 0) {
        LOG(4, "Write Failed ");
        ret = -1;
    }
    I2CClose(handle);
    I2CDelay(kSetPause);
    return ret;
}

int ReadIntWithSubCode(int bus, unsigned char code, unsigned char subCode, unsigned short* value,
                       bool secret) {
    if (value == nullptr) {
        LOG(4, "Argument NULL");
        return -1;
    }
    unsigned short selector = static_cast<unsigned short>((0x80 | (subCode & 0x7F)) << 8);
    if (WriteIntCode(bus, code, selector, secret) != 0) {
        LOG(4, "WriteIntCode failed");
        return -1;
    }
    if (ReadIntWithCode(bus, code, value, secret) != 0) {
        LOG(4, "ReadIntWithCode failed");
        return -1;
    }
    *value &= 0xFF;
    return 0;
}

int WriteIntSubCode(int bus, unsigned char code, unsigned char subCode, unsigned short value,
                    bool secret) {
    unsigned short selected = static_cast<unsigned short>(((subCode << 8) | (value & 0xFF)) & 0x7FFF);
    return WriteIntCode(bus, code, selected, secret);
}

int ReadSubString(int bus, unsigned char code, unsigned char* text, unsigned int* length, bool* done,
                  bool secret) {
    if (text == nullptr || length == nullptr || done == nullptr) {
        LOG(4, "Argument NULL");
        return -1;
    }
    unsigned char reply[kReplyReadSize];
    unsigned short value = 0;
    if (GetFeature(bus, code, reply, &value, false, secret, __func__) != 0) return -1;
    StoreFragment(reply + 6, text, length, done, secret);
    return 0;
}

int ReadString(int bus, unsigned char code, unsigned char subCode, unsigned char* text, bool secret) {
    if (text == nullptr) {
        LOG(4, "Argument NULL");
        return -1;
    }
    unsigned int length = 0;
    bool done = false;
    unsigned short selector = static_cast<unsigned short>(kSubCodeReadFlag | ((subCode & 0x7F) << 8));
    for (unsigned int fragment = 0; !done && fragment <= kLastFragment; ++fragment) {
        if (WriteIntCode(bus, code, static_cast<unsigned short>(selector | fragment), secret) != 0) return -1;
        if (ReadSubString(bus, code, text, &length, &done, secret) != 0) return -1;
    }
    return done ? 0 : -1;
}

int ReadData(int bus, bool subCodeFlag, bool stringFlag, unsigned char code, unsigned char subCode,
             unsigned short* value, unsigned char* text, bool secret) {
    if (!subCodeFlag) {
        LOG(8, "ReadIntWithCode ");
        if (value == nullptr) return -1;
        return ReadIntWithCode(bus, code, value, secret);
    }
    if (!stringFlag) {
        LOG(8, "ReadIntWithSubCode Two bytes read");
        if (value == nullptr) return -1;
        return ReadIntWithSubCode(bus, code, subCode, value, secret);
    }
    LOG(8, "ReadSubCode String read");
    if (text == nullptr) return -1;
    return ReadString(bus, code, subCode, text, secret);
}

int WriteIntData(int bus, bool subCodeFlag, unsigned char code, unsigned char subCode,
                 unsigned short value, bool secret) {
    if (subCodeFlag) return WriteIntSubCode(bus, code, subCode, value, secret);
    return WriteIntCode(bus, code, value, secret);
}
