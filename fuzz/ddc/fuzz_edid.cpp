// A 128-byte EDID base block. A rejected block leaves the record as it was;
// an accepted one yields terminated strings and a copy of the block.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ddc/edid.h"

namespace {
void Check(bool ok) {
    if (!ok) std::abort();
}

bool Terminated(const char* s, size_t size) { return std::memchr(s, '\0', size) != nullptr; }

// Lets the fuzzer reach accepted blocks: the header and checksum are made
// valid when the first input byte asks for it.
void MakeValid(unsigned char* block) {
    static const unsigned char kHeader[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    std::memcpy(block, kHeader, sizeof kHeader);
    unsigned char sum = 0;
    for (int i = 0; i < kEdidBlockSize - 1; ++i) sum = static_cast<unsigned char>(sum + block[i]);
    block[kEdidBlockSize - 1] = static_cast<unsigned char>(0x100 - sum);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    unsigned char block[kEdidBlockSize] = {};
    std::memcpy(block, data + 1, std::min(size - 1, static_cast<size_t>(kEdidBlockSize)));
    if (data[0] & 1) MakeValid(block);

    Edid edid;
    std::memset(&edid, 0x5C, sizeof edid);
    Edid before;
    std::memcpy(&before, &edid, sizeof edid);
    int ret = ParseEdid(block, &edid);
    if (ret != 0) {
        Check(std::memcmp(&before, &edid, sizeof edid) == 0);
        Check(!IsEdidChkSumValid(block) || !IsEdidHeaderValid(block));
        return 0;
    }
    Check(std::memcmp(edid.raw, block, kEdidBlockSize) == 0);
    Check(Terminated(edid.mfgId, sizeof edid.mfgId) && std::strlen(edid.mfgId) == 3);
    Check(Terminated(edid.modelName, sizeof edid.modelName) && std::strlen(edid.modelName) <= 13);
    Check(Terminated(edid.serial, sizeof edid.serial) && std::strlen(edid.serial) <= 13);
    Check(Terminated(edid.text, sizeof edid.text) && std::strlen(edid.text) <= 13);
    Check(edid.year >= 1990 && edid.year <= 1990 + 255);
    return 0;
}
