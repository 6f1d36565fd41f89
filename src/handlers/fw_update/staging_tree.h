#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

// A folder tree that the desktop user wrote (the staging copy of a share), read
// and removed by root through descriptors alone: each level is opened with
// O_NOFOLLOW | O_DIRECTORY below a folder already open, so no path that root
// opens, changes or removes resolves through a folder that user can write.

enum class StagingCopy { Copied, Refused, TooLarge, Failed };

// Takes the open folder `staging` and every folder below it back for root
// (mode 0700, before it is listed: from then on its owner can add, rename or
// remove nothing in it, not even through a descriptor it still holds), and
// copies the folders and regular files below it into the open folder `target`
// as fresh files of root (folders 0755, files 0644), writing at most `budget`
// bytes. A link, any other kind of entry, an entry that is not `owner`'s or that
// lies on another file system refuses the copy.
StagingCopy CopyStagingTree(int staging, uid_t owner, int target, uint64_t budget);

// Removes `name` below the open folder `parent` with everything in it; folders
// are taken over before they are listed, links are removed and never followed.
[[nodiscard]] bool RemoveTreeAt(int parent, const std::string& name);

// The same for a path whose parent folders are root's (a work folder).
[[nodiscard]] bool RemoveTree(const std::string& path);

// Bytes that root may still write on the file system of the open folder.
uint64_t FreeSpaceAt(int folder);
