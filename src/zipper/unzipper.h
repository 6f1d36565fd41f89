#pragma once

#include <cstdint>
#include <istream>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace zipper {

// One entry as the archive's central directory describes it.
struct ZipEntry {
    std::string name;  // at most 255 bytes; valid when not empty
    std::string timestamp;  // year-month(0..11)-day hour:minute:second, no leading zeros
    uint64_t compressedSize = 0;
    uint64_t uncompressedSize = 0;  // 0 marks a folder entry
    uint64_t dosdate = 0;
    struct {
        uint32_t tm_sec, tm_min, tm_hour, tm_mday, tm_mon, tm_year;
    } unixdate = {0, 0, 0, 0, 0, 0};

    bool valid() const { return !name.empty(); }
};

// One archive opened for reading: from a file, a caller's stream or a caller's bytes.
class Unzipper {
public:
    Unzipper(const std::string& path, const std::string& password = "");
    Unzipper(std::istream& stream, const std::string& password = "");
    Unzipper(std::vector<unsigned char>& buffer, const std::string& password = "");
    ~Unzipper();
    Unzipper(const Unzipper&) = delete;
    Unzipper& operator=(const Unzipper&) = delete;

    std::vector<ZipEntry> entries();
    // What the central directory declares, so that an archive can be refused
    // before anything of it is written: its entry count, and the bytes that
    // extract-all writes at most (the sum of the entries' sizes).
    uint64_t declaredEntries();
    uint64_t declaredSize();
    // The folders that extract-all makes for the listed names, each once (the
    // count stops once it passes limit), and the most levels of any name.
    uint64_t declaredFolders(uint64_t limit, size_t& deepest);
    [[nodiscard]] bool extract(const std::string& destination);
    [[nodiscard]] bool extract(const std::string& destination, const std::map<std::string, std::string>& nameMap);
    [[nodiscard]] bool extractEntry(const std::string& name, const std::string& destination);
    [[nodiscard]] bool extractEntryToStream(const std::string& name, std::ostream& stream);
    [[nodiscard]] bool extractEntryToMemory(const std::string& name, std::vector<unsigned char>& vec);
    void close();

    class Impl;

private:
    std::string m_password;
    bool m_open = false;
    std::unique_ptr<Impl> m_impl;

    friend class Impl;
};

}  // namespace zipper
