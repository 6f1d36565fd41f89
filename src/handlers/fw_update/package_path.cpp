#include "handlers/fw_update/package_path.h"

#include <sys/stat.h>

#include <cctype>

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

}  // namespace

bool ToolPathInPackage(const std::string& workFolder, const std::string& subFolder, const std::string& executable) {
    if (!SafeRelative(subFolder) || !SafeRelative(executable)) return false;
    std::string relative = subFolder.empty() ? executable : subFolder + "/" + executable;
    if (!zipper::LinkFreeBelow(workFolder, relative)) return false;
    return CommandLineWord(workFolder);
}
