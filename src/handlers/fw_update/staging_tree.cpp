#include "handlers/fw_update/staging_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "common/util/file_write.h"
#include "common/util/logger.h"
#include "common/util/unique_fd.h"

namespace {

// Deeper trees are refused: every level holds a descriptor and a stack frame.
constexpr int kMaxDepth = 64;

bool SameEntry(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Opens name below dir only when it is still what fstatat found there.
UniqueFd OpenSeen(int dir, const std::string& name, const struct stat& seen, int flags) {
    UniqueFd fd(::openat(dir, name.c_str(), flags | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (fd && (::fstat(fd.get(), &st) != 0 || !SameEntry(st, seen))) fd.reset();
    return fd;
}

bool TakeOver(int folder) { return ::fchown(folder, ::geteuid(), ::getegid()) == 0 && ::fchmod(folder, 0700) == 0; }

bool ListNames(int folder, std::vector<std::string>& names) {
    // A description of its own, so that the caller's descriptor stays as it is.
    int own = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (own < 0) return false;
    DIR* dir = ::fdopendir(own);
    if (dir == nullptr) {
        ::close(own);
        return false;
    }
    errno = 0;
    while (struct dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    bool ok = errno == 0;
    ::closedir(dir);
    return ok;
}

StagingCopy CopyData(int in, int out, uint64_t& budget) {
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return StagingCopy::Failed;
        if (n == 0) return StagingCopy::Copied;
        // A file that its owner still writes may grow past what it showed.
        if (static_cast<uint64_t>(n) > budget) return StagingCopy::TooLarge;
        budget -= static_cast<uint64_t>(n);
        if (!WriteAll(out, buffer, static_cast<size_t>(n))) return StagingCopy::Failed;
    }
}

struct Walk {
    uid_t owner;
    dev_t device;
    uint64_t budget;
};

StagingCopy CopyFile(int from, const std::string& name, const struct stat& seen, int to, Walk& walk) {
    if (static_cast<uint64_t>(seen.st_size) > walk.budget) return StagingCopy::TooLarge;
    UniqueFd in = OpenSeen(from, name, seen, O_RDONLY);
    if (!in) return StagingCopy::Failed;
    UniqueFd out(::openat(to, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!out) return StagingCopy::Failed;
    StagingCopy result = CopyData(in.get(), out.get(), walk.budget);
    if (::fchmod(out.get(), 0644) != 0 || ::close(out.release()) != 0) return StagingCopy::Failed;
    return result;
}

StagingCopy CopyFolder(int from, int to, Walk& walk, int depth) {
    std::vector<std::string> names;
    if (depth > kMaxDepth || !ListNames(from, names)) return StagingCopy::Failed;
    for (const std::string& name : names) {
        struct stat st;
        if (::fstatat(from, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return StagingCopy::Failed;
        if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) {
            LOG(4, "Share copy holds an entry that is no file or folder (%s)", name.c_str());
            return StagingCopy::Refused;
        }
        if (st.st_uid != walk.owner || st.st_dev != walk.device) {
            LOG(4, "Share copy holds an entry of another owner or file system (%s)", name.c_str());
            return StagingCopy::Refused;
        }
        StagingCopy result;
        if (S_ISREG(st.st_mode)) {
            result = CopyFile(from, name, st, to, walk);
        } else {
            UniqueFd below = OpenSeen(from, name, st, O_RDONLY | O_DIRECTORY);
            if (!below || !TakeOver(below.get()) || ::mkdirat(to, name.c_str(), 0755) != 0) return StagingCopy::Failed;
            UniqueFd made(::openat(to, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!made || ::fchmod(made.get(), 0755) != 0) return StagingCopy::Failed;
            result = CopyFolder(below.get(), made.get(), walk, depth + 1);
        }
        if (result != StagingCopy::Copied) return result;
    }
    return StagingCopy::Copied;
}

bool RemoveEntries(int folder, dev_t device, int depth) {
    std::vector<std::string> names;
    if (depth > kMaxDepth || !ListNames(folder, names)) return false;
    bool ok = true;
    for (const std::string& name : names) {
        struct stat st;
        if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            ok = false;
        } else if (!S_ISDIR(st.st_mode)) {
            ok = ::unlinkat(folder, name.c_str(), 0) == 0 && ok;
        } else {
            // A folder of another file system is a mount point: left alone.
            UniqueFd below = st.st_dev == device ? OpenSeen(folder, name, st, O_RDONLY | O_DIRECTORY) : UniqueFd();
            ok = below && TakeOver(below.get()) && RemoveEntries(below.get(), device, depth + 1) &&
                 ::unlinkat(folder, name.c_str(), AT_REMOVEDIR) == 0 && ok;
        }
    }
    return ok;
}

}  // namespace

StagingCopy CopyStagingTree(int staging, uid_t owner, int target, uint64_t budget) {
    struct stat st;
    if (::fstat(staging, &st) != 0 || !S_ISDIR(st.st_mode) || !TakeOver(staging)) return StagingCopy::Failed;
    Walk walk{owner, st.st_dev, budget};
    return CopyFolder(staging, target, walk, 0);
}

bool RemoveTreeAt(int parent, const std::string& name) {
    struct stat st;
    if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
    if (!S_ISDIR(st.st_mode)) return ::unlinkat(parent, name.c_str(), 0) == 0;
    UniqueFd folder = OpenSeen(parent, name, st, O_RDONLY | O_DIRECTORY);
    return folder && TakeOver(folder.get()) && RemoveEntries(folder.get(), st.st_dev, 0) &&
           ::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0;
}

bool RemoveTree(const std::string& path) {
    size_t slash = path.find_last_of('/');
    std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return false;
    UniqueFd folder(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return folder && RemoveTreeAt(folder.get(), name);
}

uint64_t FreeSpaceAt(int folder) {
    struct statvfs st;
    if (::fstatvfs(folder, &st) != 0) return 0;
    return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
}
