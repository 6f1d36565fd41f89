#include "sim_test.h"

#include <cstdio>

std::string HexBytes(const std::vector<uint8_t>& bytes) {
    std::string text;
    char hex[4];
    for (size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(hex, sizeof hex, i == 0 ? "%02x" : " %02x", bytes[i]);
        text += hex;
    }
    return text;
}

std::vector<simmon::Frame> SimTest::FramesOf(char kind, int bus, int address) {
    std::vector<simmon::Frame> out;
    for (const simmon::Frame& f : simmon::Frames()) {
        if (f.kind == kind && f.bus == bus && (address < 0 || f.address == address)) out.push_back(f);
    }
    return out;
}

std::vector<std::string> SimTest::Written(int bus, int address) {
    std::vector<std::string> out;
    for (const simmon::Frame& f : FramesOf('W', bus, address)) out.push_back(HexBytes(f.bytes));
    return out;
}

std::vector<double> SimTest::ReplyPausesMs(int bus) {
    std::vector<double> out;
    const simmon::Frame* lastWrite = nullptr;
    std::vector<simmon::Frame> frames = simmon::Frames();
    for (const simmon::Frame& f : frames) {
        if (f.bus != bus) continue;
        if (f.kind == 'W') lastWrite = &f;
        if (f.kind == 'R' && lastWrite != nullptr) {
            out.push_back((f.ns - lastWrite->ns) / 1e6);
            lastWrite = nullptr;
        }
    }
    return out;
}
