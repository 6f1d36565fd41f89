#include "handlers/scheduler_handler/owner_only_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace {

constexpr mode_t kOwnerOnly = S_IRUSR | S_IWUSR;

bool WriteAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool WriteTo(const std::string& path, const std::string& text, bool sync) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, kOwnerOnly);
    if (fd < 0) return false;
    bool ok = fchmod(fd, kOwnerOnly) == 0 && WriteAll(fd, text) && (!sync || fsync(fd) == 0);
    if (close(fd) != 0) ok = false;
    return ok;
}

}  // namespace

bool WriteOwnerOnlyFile(const std::string& path, const std::string& text) { return WriteTo(path, text, false); }

bool ReplaceOwnerOnlyFile(const std::string& path, const std::string& text) {
    std::string temporary = path + ".new";
    if (!WriteTo(temporary, text, true) || std::rename(temporary.c_str(), path.c_str()) != 0) {
        unlink(temporary.c_str());
        return false;
    }
    return true;
}

bool CreateOwnerOnlyFile(const std::string& path) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kOwnerOnly);
    if (fd < 0) return errno == EEXIST;
    bool ok = fchmod(fd, kOwnerOnly) == 0;
    return close(fd) == 0 && ok;
}
