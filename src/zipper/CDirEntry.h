#pragma once

#include <string>
#include <vector>

namespace zipper {

// Path helpers of the zip reader; every join puts Separator between the parts.
class CDirEntry {
public:
    static const std::string Separator;

    static bool isFile(const std::string& path);
    static bool isDir(const std::string& path);
    static bool exist(const std::string& path);
    static bool isReadable(const std::string& path);
    static bool isWritable(const std::string& path);

    static std::string fileName(const std::string& path);
    static std::string baseName(const std::string& path);
    static std::string suffix(const std::string& path);
    static std::string dirName(const std::string& path);
    static bool isRelativePath(const std::string& path);
    static std::string normalize(const std::string& path);

    [[nodiscard]] static bool createDir(const std::string& dir, const std::string& parent = "");
    static std::string createTmpName(const std::string& dir, const std::string& suffix = "");
    [[nodiscard]] static bool remove(const std::string& path);
    [[nodiscard]] static bool move(const std::string& from, const std::string& to);
    static bool makePathRelative(std::string& path, const std::string& base);
    static bool makePathAbsolute(std::string& path, const std::string& base);

    static std::vector<std::string> compilePattern(const std::string& pattern);
    static bool match(const std::string& name, const std::vector<std::string>& pieces);
    static bool matchInternal(const std::string& name, const std::string& piece, size_t& at, size_t& after);
    static bool removeFiles(const std::string& pattern, const std::string& folder);
};

// True when name, taken as a path, has a component that is exactly "..".
bool HasParentComponent(const std::string& name);
// False when a part of base/name that already exists below base is a symbolic
// link, so that nothing written there can land outside base.
bool LinkFreeBelow(const std::string& base, const std::string& name);

}  // namespace zipper
