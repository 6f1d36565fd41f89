// Arbitrary bytes as "logger.conf": the level depends on the first byte alone,
// a level of 1 to 8 comes without a warning, and a warning (sent to syslog) is
// one bounded line of printable text.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/util/logger_internal.h"

namespace {

void Check(bool ok) {
    if (!ok) std::abort();
}

// The level file of this run, in a folder of its own removed when the fuzzer ends.
const std::string& LevelPath() {
    static char folder[] = "/tmp/zorvex-fuzz-logger-XXXXXX";
    static const std::string path = [] {
        if (mkdtemp(folder) == nullptr) std::abort();
        std::atexit([] {
            std::remove((std::string(folder) + "/logger.conf").c_str());
            rmdir(folder);
        });
        return std::string(folder) + "/logger.conf";
    }();
    return path;
}

unsigned Read(const void* data, size_t size, std::string& warning) {
    FILE* f = std::fopen(LevelPath().c_str(), "wb");
    if (f == nullptr) std::abort();
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    return logger_detail::ReadLevel(LevelPath().c_str(), warning);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string warning;
    unsigned level = Read(data, size, warning);
    Check(level <= 8);
    Check((level == 0) == (size == 0 || data[0] < '1' || data[0] > '8'));
    Check(warning.empty() || level == 0);
    Check(warning.empty() == (size > 0 && data[0] >= '0' && data[0] <= '8'));
    Check(warning.size() < 256);
    for (char c : warning) Check(c >= 0x20 && c < 0x7f);

    std::string firstAlone;
    Check(Read(data, size > 0 ? 1 : 0, firstAlone) == level);
    return 0;
}
