/*
 * Gathers small file chores: checksum and size checks on a stream, thin forwards to CDirEntry for
 * path questions, and walks over folder trees. Both stream functions move the stream back to its
 * start, ready for the next reader. ForEachEntry does the directory reading for CollectFiles and
 * removeFolder, and each of these calls itself for subfolders.
 */
#include "zipper/tools.h"

#include <dirent.h>
#include <unistd.h>

#include <zlib.h>

#include "zipper/CDirEntry.h"

namespace zipper {

void getFileCrc(std::istream& stream, std::vector<char>& buffer, uint32_t& crc) {
    unsigned long value = crc32(0L, Z_NULL, 0);
    // With an empty buffer nothing is read and crc becomes 0, the CRC-32 of no bytes.
    if (!buffer.empty()) {
        for (;;) {
            stream.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
            std::streamsize got = stream.gcount();
            if (got <= 0) break;
            value = crc32(value, reinterpret_cast<const Bytef*>(buffer.data()), static_cast<uInt>(got));
        }
    }
    // The last read hits the end and sets the fail bit; seekg does nothing on a failed stream, so
    // the flags go first.
    stream.clear();
    stream.seekg(0, std::ios::beg);
    crc = static_cast<uint32_t>(value);
}

bool isLargeFile(std::istream& stream) {
    stream.seekg(0, std::ios::end);
    std::streamoff length = stream.tellg();
    stream.seekg(0, std::ios::beg);
    // A length of exactly 0xffffffff already counts as large; when tellg fails it gives -1, hence
    // false.
    return length >= 0xffffffffLL;
}

bool checkFileExists(const std::string& path) { return CDirEntry::exist(path); }
bool isDirectory(const std::string& path) { return CDirEntry::isDir(path); }
std::string parentDirectory(const std::string& path) { return CDirEntry::dirName(path); }
std::string fileNameFromPath(const std::string& path) { return CDirEntry::fileName(path); }
bool makedir(const std::string& path) { return CDirEntry::createDir(path, ""); }

std::string currentPath() {
    char buffer[1024];
    // A path that does not fit with its closing zero makes getcwd fail, which yields an empty
    // string.
    return ::getcwd(buffer, sizeof buffer) != nullptr ? std::string(buffer) : std::string();
}

namespace {

// Calls visit(path, isFolder) for each entry of folder but "." and "..", in directory order.
template <typename Visit>
void ForEachEntry(const std::string& folder, Visit visit) {
    DIR* dir = ::opendir(folder.c_str());
    // A folder that cannot be opened looks to the caller like an empty one.
    if (dir == nullptr) return;
    while (struct dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        std::string path = folder + CDirEntry::Separator + name;
        visit(path, CDirEntry::isDir(path));
    }
    ::closedir(dir);
}

void CollectFiles(const std::string& folder, std::vector<std::string>& files) {
    ForEachEntry(folder, [&files](const std::string& path, bool isFolder) {
        if (isFolder)
            CollectFiles(path, files);
        else
            files.push_back(path);
    });
}

}  // namespace

std::vector<std::string> filesFromDirectory(const std::string& folder) {
    std::vector<std::string> files;
    CollectFiles(folder, files);
    return files;
}

void removeFolder(const std::string& folder) {
    // The contents are walked only when the folder does not go in one step; subfolders are emptied
    // before the last try below.
    if (CDirEntry::remove(folder)) return;
    ForEachEntry(folder, [](const std::string& path, bool isFolder) {
        if (isFolder)
            removeFolder(path);
        else if (!CDirEntry::remove(path))
            ::unlink(path.c_str());
    });
    // Best effort: what cannot go stays.
    static_cast<void>(CDirEntry::remove(folder));
}

}  // namespace zipper
