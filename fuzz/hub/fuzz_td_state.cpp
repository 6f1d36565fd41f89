// Arbitrary bytes as a monitor's serial (the first byte gives its length) and
// the theft-deterrence state file stored under it, in a folder of the
// target's own that stands for the working folder: the name is one plain
// entry of that folder, a short file reads as off, what is read is written
// back whole and reads the same, and nothing else appears in the folder.
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "common/util/file_write.h"
#include "handlers/command_handler/command_handler_internal.h"

namespace {

constexpr size_t kStateSize = 6;

// Made once; removed at exit (a plain buffer outlives the string destructors).
char g_folder[] = "/tmp/zorvex-fuzz-td-XXXXXX";

void Check(bool ok) {
    if (!ok) std::abort();
}

std::set<std::string> Entries() {
    std::set<std::string> names;
    DIR* dir = ::opendir(".");
    Check(dir != nullptr);
    while (struct dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.insert(name);
    }
    ::closedir(dir);
    return names;
}

void Empty() {
    for (const std::string& name : Entries()) Check(::unlink(name.c_str()) == 0);
}

// The state files are named relative to the working folder: the run stands in
// the target's folder, and goes back to where the fuzzer runs (its crash files
// land there).
class InFolder {
public:
    InFolder() : m_back(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        static bool made = [] {
            if (mkdtemp(g_folder) == nullptr) std::abort();
            std::atexit([] {
                if (::chdir(g_folder) == 0) Empty();
                if (::chdir("/") == 0) ::rmdir(g_folder);
            });
            return true;
        }();
        (void)made;
        Check(m_back >= 0 && ::chdir(g_folder) == 0);
    }
    ~InFolder() {
        Empty();
        Check(::fchdir(m_back) == 0);
        ::close(m_back);
    }

private:
    int m_back;
};

std::string Content(const std::string& name) {
    std::string bytes;
    int fd = ::open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    Check(fd >= 0);
    char buffer[64];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) bytes.append(buffer, static_cast<size_t>(n));
    ::close(fd);
    return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    char serial[sizeof(Edid::serial)] = {};
    size_t length = std::min<size_t>(data[0] % sizeof serial, size - 1);
    std::memcpy(serial, data + 1, length);
    const std::string stored(reinterpret_cast<const char*>(data) + 1 + length, size - 1 - length);

    InFolder folder;
    std::string name = TDStateFileName(serial);
    Check(name.size() < sizeof serial && name.find('\0') == std::string::npos);
    Check(name.empty() || (name.find('/') == std::string::npos && name != "." && name != ".."));
    if (!name.empty()) {
        int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        Check(fd >= 0 && (stored.empty() || WriteAll(fd, stored.data(), stored.size())));
        ::close(fd);
    }

    bool enabled = true;
    unsigned short low = 1, high = 1;
    CommandHub::TDFileRead(serial, &enabled, &low, &high);
    if (name.empty() || stored.size() < kStateSize) Check(!enabled && low == 0 && high == 0);
    std::set<std::string> before = Entries();
    Check(before.size() == (name.empty() ? 0u : 1u));

    if (!CommandHub::TDFileWrite(serial, enabled, low, high)) {
        Check(Entries() == before);
        if (!name.empty()) Check(Content(name) == stored);
        return 0;
    }
    Check(!name.empty() && Entries() == std::set<std::string>{name});
    std::string written = Content(name);
    Check(written.size() == kStateSize);
    if (stored.size() == kStateSize && stored[1] == 0 && (stored[0] == 0 || stored[0] == 1)) Check(written == stored);
    struct stat st;
    Check(::lstat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0777) == 0600);

    bool again = !enabled;
    unsigned short lowAgain = static_cast<unsigned short>(~low), highAgain = static_cast<unsigned short>(~high);
    CommandHub::TDFileRead(serial, &again, &lowAgain, &highAgain);
    Check(again == enabled && lowAgain == low && highAgain == high);
    return 0;
}
