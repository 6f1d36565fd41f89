#pragma once

#include <cstdint>
#include <string>

// Path rules for what a package names: the one check used wherever a recipe or a
// share listing names a place in the work folder.

// folder/name, or folder itself when name is empty.
std::string JoinPath(const std::string& folder, const std::string& name);

// Something (of any kind, a dangling link too) is at path.
bool PathExists(const std::string& path);

// The recipe's folder and executable entries name a file inside the work folder
// that a command line can carry: relative, no ".." part, no link on the way, no
// white space or double quote, and the file itself not a link.
bool ToolPathInPackage(const std::string& workFolder, const std::string& subFolder, const std::string& executable);

// What a package may still take below folder (the nearest existing folder on the
// way counts): the free bytes and inodes of its file system less a twentieth of
// that file system, so that no package ever fills it. Without a limit of the
// file system's own (no inode count) that part is UINT64_MAX. False when the
// file system cannot be asked.
struct PackageRoom {
    uint64_t bytes = 0;
    uint64_t files = 0;
};
[[nodiscard]] bool RoomBelow(const std::string& folder, PackageRoom& room);

// The names under which a package location lies in the work folder, taken from
// the path of the location alone, never from its host, login, query or
// fragment: the local file of a transfer (the path's part after its last "/")
// and the archive to unpack (after its last "/" or "\"; a UNC path has both
// after either). A path without such a part (nothing after the host, or a final
// separator) gives kPackageFileName.
extern const char kPackageFileName[];
struct PackageNames {
    std::string local;
    std::string archive;
};
PackageNames PackageFileNames(const std::string& location);
