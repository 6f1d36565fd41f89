#include "handlers/fw_update/package_path.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cctype>
#include <cerrno>
#include <cstdint>

#include <boost/filesystem/path.hpp>

#include "zipper/CDirEntry.h"

std::string JoinPath(const std::string& folder, const std::string& name) {
    return name.empty() ? folder : (boost::filesystem::path(folder) / name).string();
}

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

}  // namespace

bool ToolPathInPackage(const std::string& workFolder, const std::string& subFolder, const std::string& executable) {
    if (!SafeRelative(subFolder) || !SafeRelative(executable)) return false;
    std::string relative = subFolder.empty() ? executable : subFolder + "/" + executable;
    if (!zipper::LinkFreeBelow(workFolder, relative)) return false;
    return CommandLineWord(workFolder);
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
