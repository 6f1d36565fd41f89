/*
 * Creates or rewrites files with mode 0600 and reports failure through false and errno.
 */
#include "handlers/scheduler_handler/owner_only_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/util/file_write.h"
#include "common/util/work_files.h"

namespace {

constexpr mode_t kOwnerOnly = S_IRUSR | S_IWUSR;

}  // namespace

bool WriteOwnerOnlyFile(const std::string& path, const std::string& text) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, kOwnerOnly);
    if (fd < 0) return false;
    // open applies its mode to new files only, and less the umask; an existing 0644 file becomes
    // 0600 here, before the text goes in.
    bool ok = fchmod(fd, kOwnerOnly) == 0 && WriteAll(fd, text.data(), text.size());
    // close may overwrite errno, so the reason of an earlier failure is kept across it.
    int error = errno;
    if (close(fd) != 0) return false;
    errno = error;
    return ok;
}

bool ReplaceOwnerOnlyFile(const std::string& path, const std::string& text) {
    return ReplaceFile(path, text.data(), text.size(), path + WORK_REWRITE_SUFFIX) == FileReplace::Replaced;
}

bool CreateOwnerOnlyFile(const std::string& path) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kOwnerOnly);
    // Something already at the path, even a link, counts as success and stays as it is.
    if (fd < 0) return errno == EEXIST;
    bool ok = fchmod(fd, kOwnerOnly) == 0;
    int error = errno;
    if (close(fd) != 0) return false;
    errno = error;
    return ok;
}
