#include "handlers/fw_update/package_entries.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <vector>

#include "common/util/unique_fd.h"
#include "handlers/fw_update/fwbin_verifier.h"

namespace {

std::vector<std::string> Parts(const std::string& path) {
    std::vector<std::string> parts;
    size_t at = 0;
    while (at <= path.size()) {
        size_t slash = path.find('/', at);
        if (slash == std::string::npos) slash = path.size();
        parts.push_back(path.substr(at, slash - at));
        at = slash + 1;
    }
    return parts;
}

std::string Joined(const std::vector<std::string>& parts) {
    std::string path;
    for (const std::string& part : parts) path += (path.empty() ? "" : "/") + part;
    return path;
}

// Names in sorted order, so that the entry reported is the same on every run.
bool SortedNames(int folder, std::vector<std::string>& names) {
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
    std::sort(names.begin(), names.end());
    return ok;
}

struct Allowed {
    std::set<std::string> files;
    std::set<std::string> folders;

    void File(const std::string& path) {
        files.insert(path);
        std::vector<std::string> parts = Parts(path);
        parts.pop_back();
        for (; !parts.empty(); parts.pop_back()) folders.insert(Joined(parts));
    }
};

// Walks below the open folder, no link followed; the first entry not allowed, or "".
std::string FirstOutside(int folder, const std::string& prefix, const Allowed& allowed) {
    std::vector<std::string> names;
    if (!SortedNames(folder, names)) return prefix.empty() ? "." : prefix;
    for (const std::string& name : names) {
        std::string path = prefix.empty() ? name : prefix + "/" + name;
        struct stat st;
        if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return path;
        if (S_ISREG(st.st_mode)) {
            if (allowed.files.count(path) == 0) return path;
            continue;
        }
        if (!S_ISDIR(st.st_mode) || allowed.folders.count(path) == 0) return path;
        UniqueFd below(::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!below) return path;
        std::string found = FirstOutside(below.get(), path, allowed);
        if (!found.empty()) return found;
    }
    return {};
}

}  // namespace

std::string PackagePathOfListed(const std::string& toolFolder, const std::string& name) {
    if (name.empty() || name[0] == '/') return {};
    std::vector<std::string> path;
    for (const std::string& part : Parts(toolFolder)) {
        if (!part.empty() && part != ".") path.push_back(part);
    }
    for (const std::string& part : Parts(name)) {
        if (part.empty() || part == ".") continue;
        if (part != "..") {
            path.push_back(part);
        } else if (path.empty()) {
            return {};
        } else {
            path.pop_back();
        }
    }
    return Joined(path);
}

std::string FirstUnsignedEntry(const std::string& workFolder, const std::string& toolFolderBelow,
                               const std::string& archiveName) {
    std::string toolFolder = PackagePathOfListed(toolFolderBelow, ".");
    std::string folder = workFolder + (toolFolder.empty() ? "" : "/" + toolFolder);
    Allowed allowed;
    for (const std::string& name : SignedListNames(folder)) {
        std::string path = PackagePathOfListed(toolFolder, name);
        if (!path.empty()) allowed.File(path);
    }
    for (const std::string& own : {SHA256_FILE, SHA256_SIGFILE, KEYRING_FILE})
        allowed.File(toolFolder.empty() ? own : toolFolder + "/" + own);
    allowed.File("recipe.xml");
    if (!archiveName.empty() && archiveName.find('/') == std::string::npos) allowed.File(archiveName);

    UniqueFd top(::open(workFolder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!top) return ".";
    return FirstOutside(top.get(), "", allowed);
}
