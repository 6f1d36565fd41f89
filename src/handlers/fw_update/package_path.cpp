#include "handlers/fw_update/package_path.h"

#include <curl/curl.h>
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

const char kPackageFileName[] = "package.zip";

namespace {

// The path of a URL as libcurl reads it (percent-encoding kept); "" when it cannot be read.
std::string UrlPath(const std::string& url) {
    std::string path;
    CURLU* parsed = curl_url();
    char* part = nullptr;
    if (parsed != nullptr && curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
        curl_url_get(parsed, CURLUPART_PATH, &part, 0) == CURLUE_OK && part != nullptr)
        path = part;
    curl_free(part);
    curl_url_cleanup(parsed);
    return path;
}

// The archive lies beside the package's files: a name that does not end in
// "zip" as the location does (a query gave the ending) could be one that the
// tool loads, such as a module or a library, so it is stored as package.zip.
std::string After(const std::string& path, const char* separators) {
    size_t at = path.find_last_of(separators);
    std::string name = at == std::string::npos ? path : path.substr(at + 1);
    bool zipName = name.size() > 3 && name.compare(name.size() - 3, 3, "zip") == 0;
    return zipName ? name : std::string(kPackageFileName);
}

}  // namespace

PackageNames PackageFileNames(const std::string& location) {
    if (location.compare(0, 2, "\\\\") == 0) {
        // A UNC path: the server (and any login) up to the first separator.
        size_t server = location.find_first_of("\\/", 2);
        std::string name = After(server == std::string::npos ? std::string() : location.substr(server), "/\\");
        return PackageNames{name, name};
    }
    std::string path = UrlPath(location);
    return PackageNames{After(path, "/"), After(path, "/\\")};
}
