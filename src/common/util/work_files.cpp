#include "common/util/work_files.h"

#include <cstring>

namespace {

const char* const kOwnFiles[] = {
    WORK_LEVEL_FILE, WORK_SETTINGS_FILE, WORK_SCHEDULE_STORE, WORK_SCHEDULE_STORE WORK_REWRITE_SUFFIX,
    WORK_CRON_TEMP,  WORK_PIPE,
};

// A temporary name made unique as mkstemp makes it: the pattern's stem, then six characters.
bool IsUniqueName(const std::string& name, const char* pattern) {
    size_t stem = std::strlen(pattern) - 6;
    return name.size() == stem + 6 && name.compare(0, stem, pattern, stem) == 0;
}

}  // namespace

bool IsDaemonWorkFile(const std::string& name) {
    for (const char* own : kOwnFiles)
        if (name == own) return true;
    return IsUniqueName(name, WORK_TD_STATE_TEMP);
}
