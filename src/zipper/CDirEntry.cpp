#include "zipper/CDirEntry.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace zipper {

const std::string CDirEntry::Separator = "/";

namespace {
bool Stat(const std::string& path, struct stat& st) { return ::stat(path.c_str(), &st) == 0; }
}  // namespace

bool CDirEntry::isFile(const std::string& path) {
    struct stat st;
    return Stat(path, st) && S_ISREG(st.st_mode);
}

bool CDirEntry::isDir(const std::string& path) {
    struct stat st;
    return Stat(path, st) && S_ISDIR(st.st_mode);
}

bool CDirEntry::exist(const std::string& path) {
    struct stat st;
    return Stat(path, st) && (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode));
}

bool CDirEntry::isReadable(const std::string& path) { return ::access(path.c_str(), R_OK) == 0; }
bool CDirEntry::isWritable(const std::string& path) { return ::access(path.c_str(), W_OK) == 0; }

std::string CDirEntry::fileName(const std::string& path) {
    size_t slash = path.find_last_of(Separator);
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string CDirEntry::baseName(const std::string& path) {
    std::string name = fileName(path);
    size_t dot = name.find_last_of('.');
    return dot == std::string::npos ? name : name.substr(0, dot);
}

std::string CDirEntry::suffix(const std::string& path) {
    std::string name = fileName(path);
    size_t dot = name.find_last_of('.');
    return dot == std::string::npos ? std::string() : name.substr(dot);
}

std::string CDirEntry::dirName(const std::string& path) {
    if (path.empty()) return {};
    size_t end = path.size();
    if (path[end - 1] == '/') --end;
    size_t slash = path.find_last_of(Separator, end == 0 ? 0 : end - 1);
    if (slash == std::string::npos || slash == 0) return {};
    return path.substr(0, slash);
}

bool CDirEntry::isRelativePath(const std::string& path) { return path.empty() || path[0] != '/'; }

std::string CDirEntry::normalize(const std::string& input) {
    std::string path = input;
    while (path.compare(0, 2, "./") == 0) path.erase(0, 2);
    for (size_t at; (at = path.find("//", 1)) != std::string::npos;) path.erase(at, 1);
    for (size_t at; (at = path.find("/./")) != std::string::npos;) path.replace(at, 3, "/");

    size_t from = std::string::npos;
    for (;;) {
        size_t up = path.rfind("/../", from);
        if (up == std::string::npos || up == 0) break;
        size_t start = path.rfind('/', up - 1);
        if (start == std::string::npos) break;
        if (path.compare(start, 4, "/../") == 0) {
            if (start == 0) break;
            from = start;
            continue;
        }
        path.erase(start, up + 3 - start);
        from = std::string::npos;
    }
    return path;
}

bool CDirEntry::createDir(const std::string& dir, const std::string& parent) {
    std::string path = parent.empty() ? dir : parent + Separator + dir;
    if (isDir(path) && isWritable(path)) return true;
    if (!parent.empty() && !(isDir(parent) && isWritable(parent))) return false;
    path = normalize(path);
    std::string up = dirName(path);
    // A parent that could not be made fails the mkdir below.
    if (!up.empty() && !exist(up)) static_cast<void>(createDir(up));
    return ::mkdir(path.c_str(), 0755) == 0;
}

std::string CDirEntry::createTmpName(const std::string& dir, const std::string& suffix) {
    std::string name;
    do {
        name = dir + Separator;
        for (int i = 0; i < 8; ++i) {
            int c = static_cast<int>(std::rand() / 2147483647.0 * 35);
            name += c <= 9 ? static_cast<char>('0' + c) : static_cast<char>('a' + c - 10);
        }
        name += suffix;
    } while (exist(name));
    return name;
}

bool CDirEntry::remove(const std::string& path) {
    if (isDir(path)) return ::rmdir(path.c_str()) == 0;
    if (isFile(path)) return std::remove(path.c_str()) == 0;
    return false;
}

bool CDirEntry::move(const std::string& from, const std::string& to) {
    if (!isFile(from)) return false;
    std::string target = isDir(to) ? to + Separator + fileName(from) : to;
    if (isDir(target)) return false;
    if (::rename(from.c_str(), target.c_str()) == 0) return true;
    {
        std::ifstream in(from, std::ios::binary);
        std::ofstream out(target, std::ios::binary | std::ios::trunc);
        out << in.rdbuf();
        out.flush();
        if (!in || !out) return false;
    }
    return remove(from);
}

namespace {

// The folder a base path stands for: itself when a folder, its parent when a file.
bool BaseFolder(const std::string& base, std::string& folder) {
    if (CDirEntry::isRelativePath(base)) return false;
    folder = CDirEntry::isFile(base) ? CDirEntry::dirName(base) : base;
    return CDirEntry::isDir(folder);
}

std::vector<std::string> Components(const std::string& path) {
    std::vector<std::string> parts;
    size_t at = 0;
    while (at <= path.size()) {
        size_t slash = path.find('/', at);
        if (slash == std::string::npos) slash = path.size();
        if (slash > at) parts.push_back(path.substr(at, slash - at));
        at = slash + 1;
    }
    return parts;
}

}  // namespace

bool CDirEntry::makePathRelative(std::string& path, const std::string& base) {
    std::string folder;
    if (isRelativePath(path) || !BaseFolder(base, folder)) return false;
    std::vector<std::string> p = Components(normalize(path));
    std::vector<std::string> b = Components(normalize(folder));
    size_t common = 0;
    while (common < p.size() && common < b.size() && p[common] == b[common]) ++common;
    std::string result;
    for (size_t i = common; i < b.size(); ++i) result += "../";
    for (size_t i = common; i < p.size(); ++i) result += p[i] + (i + 1 < p.size() ? Separator : "");
    if (!result.empty() && result.back() == '/' && common < p.size()) result.pop_back();
    path = result;
    return true;
}

bool CDirEntry::makePathAbsolute(std::string& path, const std::string& base) {
    std::string folder;
    if (!isRelativePath(path) || !BaseFolder(base, folder)) return false;
    std::string rest = normalize(path);
    std::string root = normalize(folder);
    while (rest.compare(0, 3, "../") == 0) {
        rest.erase(0, 3);
        size_t slash = root.find_last_of('/');
        root = slash == std::string::npos ? std::string() : root.substr(0, slash);
    }
    path = root + Separator + rest;
    return true;
}

std::vector<std::string> CDirEntry::compilePattern(const std::string& pattern) {
    std::vector<std::string> pieces;
    size_t at = 0;
    while (at < pattern.size()) {
        if (pattern[at] == '*' || pattern[at] == '?') {
            pieces.emplace_back(1, pattern[at++]);
            continue;
        }
        size_t end = pattern.find_first_of("*?", at);
        if (end == std::string::npos) end = pattern.size();
        pieces.push_back(pattern.substr(at, end - at));
        at = end;
    }
    return pieces;
}

bool CDirEntry::matchInternal(const std::string& name, const std::string& piece, size_t& at, size_t& after) {
    if (piece == "*") {
        after = at;
        return true;
    }
    if (piece == "?") {
        if (at >= name.size()) return false;
        ++at;
        after = std::string::npos;
        return true;
    }
    if (after != std::string::npos) {
        size_t found = name.find(piece, at);
        if (found == std::string::npos) return false;
        at = found + piece.size();
    } else {
        if (name.compare(at, piece.size(), piece) != 0) return false;
        at += piece.size();
    }
    after = std::string::npos;
    return true;
}

bool CDirEntry::match(const std::string& name, const std::vector<std::string>& pieces) {
    size_t at = 0;
    size_t after = std::string::npos;
    for (const std::string& piece : pieces) {
        if (!matchInternal(name, piece, at, after)) return false;
    }
    return true;
}

bool CDirEntry::removeFiles(const std::string& pattern, const std::string& folder) {
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return false;
    std::vector<std::string> pieces = compilePattern(pattern);
    bool ok = true;
    while (struct dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (!match(name, pieces)) continue;
        std::string path = folder + Separator + name;
        bool removed = isDir(path) ? ::rmdir(path.c_str()) == 0 : std::remove(path.c_str()) == 0;
        ok = ok && removed;
    }
    ::closedir(dir);
    return ok;
}

bool HasParentComponent(const std::string& name) {
    size_t at = 0;
    for (;;) {
        size_t slash = name.find('/', at);
        size_t end = slash == std::string::npos ? name.size() : slash;
        if (name.compare(at, end - at, "..") == 0 && end - at == 2) return true;
        if (slash == std::string::npos) return false;
        at = slash + 1;
    }
}

bool LinkFreeBelow(const std::string& base, const std::string& name) {
    std::string path = base;
    size_t at = 0;
    while (at < name.size()) {
        size_t slash = name.find('/', at);
        if (slash == std::string::npos) slash = name.size();
        std::string part = name.substr(at, slash - at);
        at = slash + 1;
        if (part.empty() || part == ".") continue;
        path += CDirEntry::Separator + part;
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0) return true;  // the rest is made anew
        if (S_ISLNK(st.st_mode)) return false;
    }
    return true;
}

}  // namespace zipper
