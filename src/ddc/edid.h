#pragma once

#include <cstdint>

constexpr int kEdidBlockSize = 128;

// The parsed EDID base block of one monitor.
struct Edid {
    unsigned char raw[kEdidBlockSize];
    char mfgId[8];
    uint16_t productCode;
    char modelName[64];
    uint32_t serialNumber;
    char serial[64];
    char text[16];
    int32_t year;
    bool modelYear;
    uint8_t version;
    uint8_t revision;
    uint16_t whiteX, whiteY;
    uint16_t redX, redY;
    uint16_t greenX, greenY;
    uint16_t blueX, blueY;
    uint8_t videoInput;
    uint8_t features;
    uint8_t extensionCount;
};

// Reads the base block over an open bus handle (selects address 0x50 itself).
int ReadEDID(int handle, Edid* edid);
// Checks a 128-byte block and fills the record; a rejected block leaves it untouched.
int ParseEdid(unsigned char* block, Edid* edid);
bool IsEdidHeaderValid(unsigned char* block);
bool IsEdidChkSumValid(unsigned char* block);
// The three manufacturer letters and a zero.
void GetEdidMfgId(unsigned char* block, char* out);
