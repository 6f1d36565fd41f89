#pragma once

#include <string>

// What a package may hold once it is verified: the files that its signed list
// names, the folders on their way, the list, its signature and the key ring in
// the tool's folder, "recipe.xml" at the top (read before the tool runs, and
// checked against the list where the settings ask), and the downloaded archive.

// The first entry below workFolder (in name order, folders before their
// content) that is none of these, as a path relative to workFolder: a file or
// folder the list does not name, a link or any other kind of entry, or a folder
// that cannot be read ("." for workFolder itself). Empty when there is none.
// toolFolder is the tool's folder below workFolder (relative, no ".."), whose
// list it reads; archiveName the archive's name at the top, or "" for a package
// copied as a folder.
std::string FirstUnsignedEntry(const std::string& workFolder, const std::string& toolFolder,
                               const std::string& archiveName);

// A list name seen from the tool's folder toolFolder, as a path below the top:
// "." and empty parts dropped, ".." taking one part off. "" when it climbs
// above the top, is absolute or names the top itself.
std::string PackagePathOfListed(const std::string& toolFolder, const std::string& name);
