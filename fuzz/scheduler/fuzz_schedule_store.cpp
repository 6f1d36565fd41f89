// Feeds arbitrary bytes as the schedule store through its readers and the
// crontab generation, and checks that every crontab line the daemon would
// write holds only the characters of its own lines.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "handlers/cron/cron_util.h"
#include "handlers/scheduler_handler/schedule_format.h"

namespace {

void Check(bool ok) {
    if (!ok) std::abort();
}

bool CronCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string(" ./_-*,:;#=@").find(c) != std::string::npos;
}

// The store file of this run, removed when the fuzzer ends.
struct StoreFile {
    std::string path = "/tmp/fuzz_schedule_store." + std::to_string(getpid());
    ~StoreFile() { unlink(path.c_str()); }
};

const std::string& StorePath() {
    static StoreFile file;
    return file.path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    FILE* f = std::fopen(StorePath().c_str(), "wb");
    if (f == nullptr) return 0;
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);

    size_t begin = 0;
    while (begin <= text.size()) {
        size_t end = text.find('\n', begin);
        if (end == std::string::npos) end = text.size();
        for (const std::string& field : schedule_format::SplitFields(text.substr(begin, end - begin))) {
            Check(field.find_first_of(" \t\n") == std::string::npos);
        }
        begin = end + 1;
    }

    std::vector<SchSettings_t> entries = CronUtil::ParseSettingsfile(StorePath());
    std::vector<SchSettings_t> all = entries;
    for (const SchSettings_t& e : CronUtil::NormalizeSettingswithCurrentTime(entries, 31449600)) all.push_back(e);
    std::string crontab = CronUtil::BuildCrontabText("", all);
    Check(!crontab.empty() && crontab.back() == '\n');
    for (char c : crontab) Check(c == '\n' || CronCharacter(c));
    return 0;
}
