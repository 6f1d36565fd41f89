#pragma once

#include <string>

// Files of the scheduler that only the daemon's user may read or write,
// whatever the file-creation mask. A failure leaves its reason in errno.

// Creates or truncates the file (a symbolic link at the path is not followed)
// and writes the text; false when any step fails.
[[nodiscard]] bool WriteOwnerOnlyFile(const std::string& path, const std::string& text);

// Writes the text to a temporary file beside the path and renames it over the
// path, so a crash or a full disk leaves the old file whole; false (and no
// temporary file left) when any step fails.
[[nodiscard]] bool ReplaceOwnerOnlyFile(const std::string& path, const std::string& text);

// Creates an empty file when nothing is at the path; false when that fails.
[[nodiscard]] bool CreateOwnerOnlyFile(const std::string& path);
