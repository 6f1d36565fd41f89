/*
 * Declares the free helpers for stream checksums, path queries and folder walks; Unzipper takes
 * makedir and parentDirectory from here, and makedir is marked so that its result is not dropped
 * unnoticed.
 */
#pragma once

#include <cstdint>
#include <istream>
#include <string>
#include <vector>

namespace zipper {

void getFileCrc(std::istream& stream, std::vector<char>& buffer, uint32_t& crc);
bool isLargeFile(std::istream& stream);
bool checkFileExists(const std::string& path);
bool isDirectory(const std::string& path);
std::string parentDirectory(const std::string& path);
std::string fileNameFromPath(const std::string& path);
[[nodiscard]] bool makedir(const std::string& path);
std::string currentPath();
std::vector<std::string> filesFromDirectory(const std::string& folder);
void removeFolder(const std::string& folder);

}  // namespace zipper
