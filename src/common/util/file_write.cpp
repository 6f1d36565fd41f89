/*
 * Replaces a file by filling a temporary one and renaming it over the target. The first step that
 * fails decides both the returned outcome and the errno the caller sees.
 */
#include "common/util/file_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

bool WriteAll(int fd, const void* data, size_t size) {
    const char* next = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::write(fd, next, size);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) errno = EIO;  // nothing written and no reason given
        if (n <= 0) return false;
        // After a short write of 4 out of 10 bytes, the next round starts at the fifth byte with 6
        // left.
        next += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

FileReplace ReplaceFile(const std::string& path, const void* data, size_t size, const std::string& temporary) {
    constexpr mode_t kOwnerOnly = S_IRUSR | S_IWUSR;
    const std::string kUnique = "XXXXXX";
    bool unique = temporary.size() >= kUnique.size() &&
                  temporary.compare(temporary.size() - kUnique.size(), kUnique.size(), kUnique) == 0;
    std::vector<char> name(temporary.begin(), temporary.end());
    name.push_back('\0');
    // mkostemp writes the chosen name into this buffer, so the rename and the unlink must use it,
    // not temporary.
    int fd = unique ? ::mkostemp(name.data(), O_CLOEXEC)
                    : ::open(name.data(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, kOwnerOnly);
    // A unique name that was never made is no file of ours; a fixed one goes either way.
    bool made = fd >= 0;
    FileReplace outcome = FileReplace::Replaced;
    int error = 0;  // the failed step's errno, which the clean-up must not overwrite
    auto failed = [&](FileReplace step) {
        outcome = step;
        error = errno;
    };
    // The mode given to open is cut by the umask and ignored for an existing file; fchmod sets it
    // exactly.
    if (fd < 0 || ::fchmod(fd, kOwnerOnly) != 0)
        failed(FileReplace::NotOpened);
    else if (!WriteAll(fd, data, size))
        failed(FileReplace::NotWritten);
    else if (::fsync(fd) != 0)
        failed(FileReplace::NotKept);
    if (fd >= 0 && ::close(fd) != 0 && outcome == FileReplace::Replaced) failed(FileReplace::NotKept);
    // Comes after the flush, so that path never names data still unwritten; rename needs both
    // names on one filesystem.
    if (outcome == FileReplace::Replaced && std::rename(name.data(), path.c_str()) != 0) failed(FileReplace::NotKept);
    if (outcome != FileReplace::Replaced) {
        if (made || !unique) ::unlink(name.data());
        errno = error;
    }
    return outcome;
}
