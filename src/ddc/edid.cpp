#include "ddc/edid.h"

#include <cstring>

#include "common/util/logger.h"
#include "common/util/string_util.h"
#include "i2c/i2c_bus.h"

namespace {

constexpr int kAttempts = 3;
constexpr unsigned int kReadPauses[kAttempts] = {55000, 2000000, 2500000};
constexpr unsigned char kHeader[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
constexpr int kDescriptorOffsets[4] = {54, 72, 90, 108};
constexpr int kDescriptorTextSize = 13;
constexpr unsigned char kTagModelName = 0xFC;
constexpr unsigned char kTagSerial = 0xFF;
constexpr unsigned char kTagText = 0xFE;

uint16_t Chromaticity(unsigned char high, unsigned char lowBits) {
    return static_cast<uint16_t>(high << 2 | (lowBits & 3));
}

// Copies a descriptor's 13 text bytes up to its line feed and ends them with a zero.
void CopyDescriptorText(const unsigned char* descriptor, char* field) {
    int n = 0;
    while (n < kDescriptorTextSize && descriptor[5 + n] != 0x0A) {
        field[n] = static_cast<char>(descriptor[5 + n]);
        ++n;
    }
    field[n] = '\0';
}

void ParseDescriptors(const unsigned char* block, Edid* edid) {
    for (int offset : kDescriptorOffsets) {
        const unsigned char* d = block + offset;
        if (d[0] != 0 || d[1] != 0 || d[2] != 0 || d[4] != 0) continue;  // detailed timing
        switch (d[3]) {
            case kTagModelName: CopyDescriptorText(d, edid->modelName); break;
            case kTagSerial: CopyDescriptorText(d, edid->serial); break;
            case kTagText: CopyDescriptorText(d, edid->text); break;
            default: break;
        }
    }
}

}  // namespace

bool IsEdidHeaderValid(unsigned char* block) {
    return block != nullptr && std::memcmp(block, kHeader, sizeof kHeader) == 0;
}

bool IsEdidChkSumValid(unsigned char* block) {
    if (block == nullptr) return false;
    unsigned char sum = 0;
    for (int i = 0; i < kEdidBlockSize; ++i) sum = static_cast<unsigned char>(sum + block[i]);
    return sum == 0;
}

void GetEdidMfgId(unsigned char* block, char* out) {
    if (block == nullptr || out == nullptr) return;
    out[0] = static_cast<char>(((block[8] >> 2) & 0x1F) + 0x40);
    out[1] = static_cast<char>((((block[8] << 3) & 0x18) | (block[9] >> 5)) + 0x40);
    out[2] = static_cast<char>((block[9] & 0x1F) + 0x40);
    out[3] = '\0';
}

int ParseEdid(unsigned char* block, Edid* edid) {
    if (block == nullptr || edid == nullptr) return -1;
    if (!IsEdidChkSumValid(block) || !IsEdidHeaderValid(block)) return -1;

    std::memset(edid, 0, sizeof *edid);
    std::memcpy(edid->raw, block, kEdidBlockSize);
    GetEdidMfgId(block, edid->mfgId);
    edid->productCode = static_cast<uint16_t>(block[10] | block[11] << 8);
    edid->serialNumber = static_cast<uint32_t>(block[12]) | static_cast<uint32_t>(block[13]) << 8 |
                         static_cast<uint32_t>(block[14]) << 16 | static_cast<uint32_t>(block[15]) << 24;
    edid->modelYear = block[16] == 0xFF;
    edid->year = block[17] + 1990;
    edid->version = block[18];
    edid->revision = block[19];
    edid->videoInput = block[20];
    edid->features = block[24];
    edid->redX = Chromaticity(block[27], block[25] >> 6);
    edid->redY = Chromaticity(block[28], block[25] >> 4);
    edid->greenX = Chromaticity(block[29], block[25] >> 2);
    edid->greenY = Chromaticity(block[30], block[25]);
    edid->blueX = Chromaticity(block[31], block[26] >> 6);
    edid->blueY = Chromaticity(block[32], block[26] >> 4);
    edid->whiteX = Chromaticity(block[33], block[26] >> 2);
    edid->whiteY = Chromaticity(block[34], block[26]);
    edid->extensionCount = block[126];
    ParseDescriptors(block, edid);
    return 0;
}

int ReadEDID(int handle, Edid* edid) {
    int ret = I2CSetAddr(handle, kEDIDSlaveAddress);
    if (ret < 0) {
        LOG(4, "I2CSetAddr failed (0x%08x)", ret);
        return ret;
    }
    unsigned char offset = 0x00;
    unsigned char block[kEdidBlockSize];
    ret = -1;
    for (int attempt = 0; attempt < kAttempts && ret != 0; ++attempt) {
        I2CBusLock exchange(handle);
        ret = I2CWrite(handle, &offset, 1);
        if (ret != 0) {
            LOG(8, "I2CWrite failed (0x%08x)", ret);
            continue;
        }
        I2CDelay(kReadPauses[attempt]);
        ret = I2CRead(handle, block, kEdidBlockSize);
        if (ret != 0) {
            LOG(7, "I2CRead failed (0x%08x)", ret);
            continue;
        }
        ret = ParseEdid(block, edid);
        LOG(8, "ParseEDID ret= %d", ret);
        LOG(8, "EDID=  %s", HexString(block, kEdidBlockSize).c_str());
    }
    return ret;
}
