#pragma once

#include <cstddef>
#include <string>

// Writing whole files and whole buffers; each result says whether it happened.

// Writes all size bytes, again after an interrupted or short write; false when
// a write fails or writes nothing, errno then saying why.
[[nodiscard]] bool WriteAll(int fd, const void* data, size_t size);

// How a ReplaceFile ended.
enum class FileReplace {
    Replaced,    // the path holds the data
    NotOpened,   // the temporary file could not be made owner-only
    NotWritten,  // the data could not all be written
    NotKept,     // it could not be flushed, closed or renamed over the path
};

// Replaces the file at path with data whole, through a temporary file that is
// written, flushed to disk and renamed over the path: a crash or a full disk
// leaves the old file whole. The temporary file is only the daemon user's
// (mode 0600, whatever the file-creation mask). A temporary name that ends in
// "XXXXXX" is made unique as mkstemp makes it; any other is created or
// truncated, a symbolic link there not followed. On failure no temporary file
// is left and errno is the failed step's.
[[nodiscard]] FileReplace ReplaceFile(const std::string& path, const void* data, size_t size,
                                      const std::string& temporary);
