#include "handlers/fw_update/package_path.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

#include "common/util/logger.h"
#include "zipper/CDirEntry.h"

bool PathExists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

namespace {

bool CommandLineWord(const std::string& text) {
    for (char c : text) {
        if (std::isspace(static_cast<unsigned char>(c)) || c == '"' || c == '\\' || c == '\0') return false;
    }
    return true;
}

bool SafeRelative(const std::string& part) {
    return (part.empty() || part[0] != '/') && !zipper::HasParentComponent(part) && CommandLineWord(part);
}

bool CopyFile(const std::string& from, const std::string& to) {
    int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0) return false;
    int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (out < 0) {
        ::close(in);
        return false;
    }
    char buffer[65536];
    bool ok = true;
    for (;;) {
        ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        for (ssize_t done = 0; done < n && ok;) {
            ssize_t w = ::write(out, buffer + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) ok = false;
            else done += w;
        }
        if (!ok) break;
    }
    ::close(in);
    if (::fchmod(out, 0644) != 0) ok = false;
    if (::close(out) != 0) ok = false;
    return ok;
}

}  // namespace

bool ToolPathInPackage(const std::string& workFolder, const std::string& subFolder, const std::string& executable) {
    if (!SafeRelative(subFolder) || !SafeRelative(executable)) return false;
    std::string relative = subFolder.empty() ? executable : subFolder + "/" + executable;
    if (!zipper::LinkFreeBelow(workFolder, relative)) return false;
    return CommandLineWord(workFolder);
}

bool CopyTreeAsOwner(const std::string& from, const std::string& to) {
    DIR* dir = ::opendir(from.c_str());
    if (dir == nullptr) return false;
    bool ok = true;
    while (struct dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        std::string source = from + "/" + name, target = to + "/" + name;
        struct stat st;
        if (::lstat(source.c_str(), &st) != 0) {
            ok = false;
        } else if (S_ISDIR(st.st_mode)) {
            ok = (::mkdir(target.c_str(), 0755) == 0 && ::chmod(target.c_str(), 0755) == 0) &&
                 CopyTreeAsOwner(source, target);
        } else if (S_ISREG(st.st_mode)) {
            ok = CopyFile(source, target);
        } else {
            LOG(4, "Share copy holds an entry that is no file or folder (%s)", name.c_str());
            ok = false;
        }
        if (!ok) break;
    }
    ::closedir(dir);
    return ok;
}

bool RoomBelow(const std::string& folder, PackageRoom& room) {
    std::string at = folder.empty() ? std::string(".") : folder;
    struct statvfs fs;
    while (::statvfs(at.c_str(), &fs) != 0) {
        if (errno != ENOENT && errno != ENOTDIR) return false;
        std::string parent = zipper::CDirEntry::dirName(at);
        if (parent.empty()) parent = at[0] == '/' ? "/" : ".";
        if (parent == at) return false;
        at = parent;
    }
    auto left = [](uint64_t free, uint64_t total) { return free > total / 20 ? free - total / 20 : 0; };
    uint64_t unit = fs.f_frsize != 0 ? fs.f_frsize : fs.f_bsize;
    room.bytes = left(static_cast<uint64_t>(fs.f_bavail) * unit, static_cast<uint64_t>(fs.f_blocks) * unit);
    room.files = fs.f_files == 0 ? UINT64_MAX : left(fs.f_favail, fs.f_files);
    return true;
}
