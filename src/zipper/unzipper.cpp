/*
 * Reads zip archives through minizip and writes their entries to files, streams or memory. Once
 * open, Unzipper hands the work to Impl, which owns the minizip handle and, for an archive from a
 * stream or buffer, the bytes behind it. The handle has one current entry, which listing, locating
 * and the size counts move, so an entry must be located again before it is read. Extraction goes
 * from locate through currentEntry to readCurrent, which passes inflated chunks to a sink and
 * checks size and CRC. A failed read or write gives false, while an entry that cannot be opened or
 * fails its checksum throws.
 */
#include "zipper/unzipper.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <fstream>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include <unzip.h>
#include <zlib.h>

#include "common/util/file_write.h"
#include "zipper/CDirEntry.h"
#include "zipper/tools.h"

namespace zipper {

namespace {

constexpr size_t kChunk = 8192;
// Counts the closing zero, so a name of 255 bytes fits and one of 256 is flagged as cut.
constexpr size_t kNameBuffer = 256;

// The archive's bytes in memory, read through minizip's file-function table.
struct MemoryFile {
    std::vector<unsigned char> bytes;
    // Stays at or below bytes.size(): MemRead and MemSeek both keep to that, and the subtraction
    // in MemRead relies on it.
    uint64_t position = 0;
};

// The opaque pointer set in openMemory is the MemoryFile itself; returned here, it becomes the
// stream argument of the other callbacks.
voidpf MemOpen(voidpf opaque, const void*, int) { return opaque; }

uLong MemRead(voidpf, voidpf stream, void* buf, uLong size) {
    auto* file = static_cast<MemoryFile*>(stream);
    uint64_t left = file->bytes.size() - file->position;
    // A read past the end is shortened: with 10 bytes, position 8 and size 5, two bytes are copied
    // and 2 is returned.
    uLong n = static_cast<uLong>(size < left ? size : left);
    if (n > 0) std::memcpy(buf, file->bytes.data() + file->position, n);
    file->position += n;
    return n;
}

// The archive is only read; zero bytes written reports a write as failed.
uLong MemWrite(voidpf, voidpf, const void*, uLong) { return 0; }

ZPOS64_T MemTell(voidpf, voidpf stream) { return static_cast<MemoryFile*>(stream)->position; }

long MemSeek(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
    auto* file = static_cast<MemoryFile*>(stream);
    uint64_t base = 0;
    switch (origin) {
    case ZLIB_FILEFUNC_SEEK_SET: base = 0; break;
    case ZLIB_FILEFUNC_SEEK_CUR: base = file->position; break;
    case ZLIB_FILEFUNC_SEEK_END: base = file->bytes.size(); break;
    default: return -1;
    }
    // Comparing with the room behind base, instead of adding first, avoids an overflow. With 100
    // bytes and position 40, a SEEK_CUR offset of 60 lands on the end, while 61 is refused and the
    // position stays.
    if (offset > file->bytes.size() - base) return -1;
    file->position = base + offset;
    return 0;
}

// The bytes belong to Impl::m_memory, so closing the stream frees nothing.
int MemClose(voidpf, voidpf) { return 0; }
int MemError(voidpf, voidpf) { return 0; }

// An archive without entries is its end record alone (and a comment), which
// minizip does not open: its search takes a record at offset 0 for none.
bool IsEmptyArchive(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    unsigned char record[22];
    if (!in.read(reinterpret_cast<char*>(record), sizeof record)) return false;
    in.seekg(0, std::ios::end);
    std::streamoff size = in.tellg();
    // Both numbers are stored low byte first. Comment bytes 0x2C 0x01 give 300, so the file must
    // be exactly 322 bytes long to count as a lone end record.
    unsigned entries = record[10] | record[11] << 8;
    unsigned comment = record[20] | record[21] << 8;
    return std::memcmp(record, "PK\x05\x06", 4) == 0 && entries == 0 && size == 22 + static_cast<std::streamoff>(comment);
}

std::string EntryError(int code, const char* middle, const std::string& name) {
    return "Error " + std::to_string(code) + middle + name + "' in zip";
}

// The entry's stored date as local time on the written file.
void SetFileTime(const std::string& path, const ZipEntry& entry) {
    struct tm date;
    std::memset(&date, 0, sizeof date);
    date.tm_sec = static_cast<int>(entry.unixdate.tm_sec);
    date.tm_min = static_cast<int>(entry.unixdate.tm_min);
    date.tm_hour = static_cast<int>(entry.unixdate.tm_hour);
    date.tm_mday = static_cast<int>(entry.unixdate.tm_mday);
    date.tm_mon = static_cast<int>(entry.unixdate.tm_mon);
    int year = static_cast<int>(entry.unixdate.tm_year);
    // struct tm counts years from 1900, so 2024 becomes 124; a value up to 1900 is taken as
    // counted that way already.
    date.tm_year = year > 1900 ? year - 1900 : year;
    // -1 lets mktime work out whether daylight saving time applied on that date.
    date.tm_isdst = -1;
    struct utimbuf times;
    times.actime = times.modtime = std::mktime(&date);
    ::utime(path.c_str(), &times);
}

}  // namespace

// Holds the minizip handle and all state tied to it. Methods that read "the current entry" depend
// on the last move of the handle, so locate() or a walk has to come before currentEntry(),
// writeEntry() and readCurrent().
class Unzipper::Impl {
public:
    explicit Impl(Unzipper& outer) : m_outer(outer) {}
    ~Impl() { close(); }

    bool openFile(const std::string& path) {
        // For an empty archive m_zip stays null although the open succeeds. The methods that can
        // be reached then test for null and report no entries.
        m_zip = unzOpen64(path.c_str());
        return m_zip != nullptr || IsEmptyArchive(path);
    }

    bool openMemory(std::vector<unsigned char> bytes) {
        // Kept on the heap under m_memory, so that the raw pointer put into functions.opaque stays
        // good until close().
        m_memory.reset(new MemoryFile{std::move(bytes), 0});
        zlib_filefunc64_def functions;
        functions.zopen64_file = MemOpen;
        functions.zread_file = MemRead;
        functions.zwrite_file = MemWrite;
        functions.ztell64_file = MemTell;
        functions.zseek64_file = MemSeek;
        functions.zclose_file = MemClose;
        functions.zerror_file = MemError;
        functions.opaque = m_memory.get();
        m_zip = unzOpen2_64("memory", &functions);
        return m_zip != nullptr;
    }

    void close() {
        // The handle goes before m_memory, because its callbacks still point at those bytes.
        if (m_zip != nullptr) unzClose(m_zip);
        m_zip = nullptr;
        m_indexed = false;
        m_firstOfName.clear();
        m_memory.reset();
    }

    // Information of the current entry; a name longer than the buffer is cut and flagged.
    ZipEntry currentEntry(bool* truncated = nullptr) {
        char name[kNameBuffer];
        unz_file_info64 info;
        if (unzGetCurrentFileInfo64(m_zip, &info, name, sizeof name, nullptr, 0, nullptr, 0) != UNZ_OK)
            throw std::runtime_error("Error, couln't get the current entry info");
        // minizip adds no closing zero when the name fills the buffer, so one is forced in before
        // the array is used as a C string.
        name[kNameBuffer - 1] = '\0';
        if (truncated != nullptr) *truncated = info.size_filename >= kNameBuffer;
        ZipEntry entry;
        entry.name = name;
        entry.compressedSize = info.compressed_size;
        entry.uncompressedSize = info.uncompressed_size;
        entry.dosdate = info.dosDate;
        const tm_unz& d = info.tmu_date;
        entry.unixdate = {d.tm_sec, d.tm_min, d.tm_hour, d.tm_mday, d.tm_mon, d.tm_year};
        // The month counts from 0 and nothing is padded: 5 March 2024, 09:03:00 becomes "2024-2-5
        // 9:3:0".
        entry.timestamp = std::to_string(d.tm_year) + "-" + std::to_string(d.tm_mon) + "-" +
                          std::to_string(d.tm_mday) + " " + std::to_string(d.tm_hour) + ":" +
                          std::to_string(d.tm_min) + ":" + std::to_string(d.tm_sec);
        return entry;
    }

    // The entry list; long names are left out of extraction but kept in the list.
    // The walk also notes where the first entry of each name lies, so that the
    // lookup by name needs no scan of the directory per entry.
    std::vector<ZipEntry> listEntries(std::vector<bool>* truncated = nullptr) {
        std::vector<ZipEntry> list;
        m_firstOfName.clear();
        if (m_zip == nullptr || unzGoToFirstFile(m_zip) != UNZ_OK) return list;
        do {
            bool cut = false;
            ZipEntry entry = currentEntry(&cut);
            // An entry with an empty name ends the walk, so those behind it are not listed either.
            if (!entry.valid()) break;
            unz64_file_pos at;
            // emplace leaves a stored position alone, so the first of several equal names wins. A
            // cut name gets no position, since it is not the entry's real name.
            if (!cut && unzGetFilePos64(m_zip, &at) == UNZ_OK) m_firstOfName.emplace(entry.name, at);
            list.push_back(entry);
            // One flag per listed entry, so that extract() can use the same index for both
            // vectors.
            if (truncated != nullptr) truncated->push_back(cut);
        } while (unzGoToNextFile(m_zip) == UNZ_OK);
        m_indexed = true;
        return list;
    }

    // Makes the first entry of exactly this name (case counts) the current one.
    bool locate(const std::string& name) {
        if (m_zip == nullptr || name.size() >= kNameBuffer) return false;
        // After a listing the map alone decides, and a name it lacks is not searched for again.
        // Before one, minizip scans the directory; its last argument 1 makes case count.
        if (m_indexed) {
            auto found = m_firstOfName.find(name);
            return found != m_firstOfName.end() && unzGoToFilePos64(m_zip, &found->second) == UNZ_OK;
        }
        return unzLocateFile(m_zip, name.c_str(), 1) == UNZ_OK;
    }

    // Writes the current entry to target; a folder entry becomes a folder.
    bool writeEntry(const ZipEntry& entry, const std::string& target) {
        if (!entry.valid()) return false;
        // Folders are the entries named with a trailing "/"; an empty file stays a file.
        if (entry.name.back() == '/') return makedir(target);
        std::string parent = parentDirectory(target);
        // A parent that could not be made fails the open below.
        if (!parent.empty()) static_cast<void>(makedir(parent));

        // O_TRUNC replaces the contents of an existing file. O_NOFOLLOW makes the open fail when
        // the last part of target is a symbolic link, instead of writing through it.
        Descriptor fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (fd.get() < 0) return false;
        int closeCode = UNZ_OK;
        bool copied = readCurrent(entry.name, closeCode,
                                  [&fd](const char* data, size_t size) { return WriteAll(fd.get(), data, size); });
        // Closing can report a late write error, so it counts as part of the copy.
        if (!fd.close()) copied = false;
        // Set after the last write, which would otherwise move the time again. A failed copy gets
        // here too, and its partial file stays on disk.
        SetFileTime(target, entry);
        if (!copied) return false;
        if (closeCode != UNZ_OK) throw std::runtime_error(EntryError(closeCode, " openinginternal file '", entry.name));
        return true;
    }

    // Locates the entry itself, so callers need not do so first. The sink may already have taken
    // part of the data when this returns false or throws.
    template <typename Sink>
    bool copyCurrent(const std::string& name, Sink sink) {
        if (!locate(name)) return false;
        ZipEntry entry = currentEntry();
        if (!entry.valid()) return false;
        int closeCode = UNZ_OK;
        if (!readCurrent(entry.name, closeCode, sink)) return false;
        if (closeCode != UNZ_OK) throw std::runtime_error(EntryError(closeCode, " opening internal file '", entry.name));
        return true;
    }

    // What the end record declares, before any entry is read.
    uint64_t declaredEntries() {
        unz_global_info64 info;
        if (m_zip == nullptr || unzGetGlobalInfo64(m_zip, &info) != UNZ_OK) return 0;
        return info.number_entry;
    }

    // The sum of the uncompressed sizes of the listed entries: minizip inflates
    // no entry past its own, so extract-all writes at most this much.
    uint64_t declaredSize() {
        uint64_t total = 0;
        if (m_zip == nullptr || unzGoToFirstFile(m_zip) != UNZ_OK) return total;
        do {
            ZipEntry entry = currentEntry();
            if (!entry.valid()) break;
            uint64_t size = entry.uncompressedSize;
            // Stops at UINT64_MAX instead of wrapping: with total 5 below the maximum, a size of
            // 10 gives the maximum, not 4. A caller's limit check therefore still sees a huge sum.
            total = size > UINT64_MAX - total ? UINT64_MAX : total + size;
        } while (unzGoToNextFile(m_zip) == UNZ_OK);
        return total;
    }

    // Splits each name at "/" and collects every folder path once. "a/./b//c.txt" gives the
    // folders "/a" and "/a/b" and three levels, as the last part counts as a level but not as a
    // folder.
    uint64_t declaredFolders(uint64_t limit, size_t& deepest) {
        deepest = 0;
        std::unordered_set<std::string> folders;
        if (m_zip == nullptr || unzGoToFirstFile(m_zip) != UNZ_OK) return 0;
        do {
            ZipEntry entry = currentEntry();
            if (!entry.valid()) break;
            // Empty and "." parts make no folder; a leading "/" lands below the target.
            std::string path;
            size_t levels = 0, begin = 0;
            const std::string& name = entry.name;
            while (begin <= name.size()) {
                size_t end = name.find('/', begin);
                if (end == std::string::npos) end = name.size();
                std::string part = name.substr(begin, end - begin);
                bool folder = end < name.size();  // a part followed by "/"
                if (!part.empty() && part != ".") {
                    ++levels;
                    path += "/" + part;
                    // The set grows to limit + 1 at most, which bounds its memory and still shows
                    // the caller that the limit was passed. Levels are counted on regardless.
                    if (folder && folders.size() <= limit) folders.insert(path);
                }
                begin = end + 1;
            }
            deepest = std::max(deepest, levels);
        } while (unzGoToNextFile(m_zip) == UNZ_OK);
        return folders.size();
    }

    unzFile m_zip = nullptr;

private:
    // The current entry, open for reading until close() or the end of the scope.
    class OpenEntry {
    public:
        OpenEntry(unzFile zip, const std::string& password, const std::string& name) : m_zip(zip) {
            // minizip decrypts whenever a password is given, so the empty one is none.
            int rc = unzOpenCurrentFilePassword(zip, password.empty() ? nullptr : password.c_str());
            // Throwing from the constructor means the destructor does not run, so an entry that
            // never opened is not closed.
            if (rc != UNZ_OK) throw std::runtime_error(EntryError(rc, " opening internal file '", name));
        }
        ~OpenEntry() {
            // Covers the early returns and exceptions in readCurrent, where nobody calls close().
            if (m_open) unzCloseCurrentFile(m_zip);
        }
        OpenEntry(const OpenEntry&) = delete;
        OpenEntry& operator=(const OpenEntry&) = delete;
        int close() {
            // Cleared first, so the destructor does not close the entry a second time.
            m_open = false;
            return unzCloseCurrentFile(m_zip);
        }

    private:
        unzFile m_zip;
        bool m_open = true;
    };

    // Owns one file descriptor; a negative number means none, and closing that counts as success.
    class Descriptor {
    public:
        explicit Descriptor(int fd) : m_fd(fd) {}
        ~Descriptor() { close(); }
        Descriptor(const Descriptor&) = delete;
        Descriptor& operator=(const Descriptor&) = delete;
        int get() const { return m_fd; }
        bool close() {
            if (m_fd < 0) return true;
            int fd = m_fd;
            // Forgotten before the close, so that the destructor cannot close the number again
            // after the system has given it to another file.
            m_fd = -1;
            return ::close(fd) == 0;
        }

    private:
        int m_fd;
    };

    // Copies the current entry into sink. False when a read or the sink failed;
    // otherwise closeCode is the entry's close result. minizip tests the CRC only
    // once the declared size has been read, so an entry that ends early (a deflate
    // stream that stops, a stored entry cut short) counts as a CRC error here.
    template <typename Sink>
    bool readCurrent(const std::string& name, int& closeCode, Sink&& sink) {
        // The declared size and CRC are taken before the data is read, for the comparison at the
        // end.
        unz_file_info64 info;
        if (unzGetCurrentFileInfo64(m_zip, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK)
            throw std::runtime_error("Error, couln't get the current entry info");
        OpenEntry current(m_zip, m_outer.m_password, name);
        char buffer[kChunk];
        uint64_t total = 0;
        uLong crc = crc32(0L, Z_NULL, 0);
        for (;;) {
            int n = unzReadCurrentFile(m_zip, buffer, sizeof buffer);
            // closeCode keeps the caller's value here, and the destructor of current closes the
            // entry.
            if (n < 0) return false;
            if (n == 0) break;
            if (!sink(buffer, static_cast<size_t>(n))) return false;
            total += static_cast<uint64_t>(n);
            crc = crc32(crc, reinterpret_cast<const Bytef*>(buffer), static_cast<uInt>(n));
        }
        closeCode = current.close();
        // If 100 bytes are declared and the data stops after 60, close() can still return UNZ_OK;
        // total is then 60 and the entry is reported as UNZ_CRCERROR. An error from close() itself
        // is kept.
        if (closeCode == UNZ_OK && (total != info.uncompressed_size || crc != info.crc)) closeCode = UNZ_CRCERROR;
        return true;
    }

    // Gives access to the password, which stays in the outer object; Impl must not outlive it.
    Unzipper& m_outer;
    // Null for an archive opened from a path.
    std::unique_ptr<MemoryFile> m_memory;
    // Positions are valid only for the handle they came from, so close() empties the map.
    std::unordered_map<std::string, unz64_file_pos> m_firstOfName;
    // Tells an archive that was listed and has no usable names from one not listed yet.
    bool m_indexed = false;
};

namespace {

// Takes the whole stream from its beginning, wherever its position was before the call.
std::vector<unsigned char> ReadStream(std::istream& stream) {
    stream.seekg(0, std::ios::end);
    std::streamoff length = stream.tellg();
    // tellg gives -1 on a stream that cannot seek, and the size is needed up front.
    if (length < 0) throw std::runtime_error("Error loading zip in memory!");
    stream.seekg(0, std::ios::beg);
    std::vector<unsigned char> bytes(static_cast<size_t>(length));
    if (length > 0) stream.read(reinterpret_cast<char*>(bytes.data()), length);
    return bytes;
}

}  // namespace

Unzipper::Unzipper(const std::string& path, const std::string& password)
    : m_password(password), m_impl(new Impl(*this)) {
    // When a constructor throws, ~Unzipper does not run, but m_impl is already built and its own
    // destructor cleans up.
    if (!m_impl->openFile(path)) throw std::runtime_error("Error loading zip file!");
    m_open = true;
}

Unzipper::Unzipper(std::istream& stream, const std::string& password)
    : m_password(password), m_impl(new Impl(*this)) {
    if (!m_impl->openMemory(ReadStream(stream))) throw std::runtime_error("Error loading zip in memory!");
    m_open = true;
}

Unzipper::Unzipper(std::vector<unsigned char>& buffer, const std::string& password)
    : m_password(password), m_impl(new Impl(*this)) {
    // openMemory takes its vector by value, so this copies the caller's bytes; the buffer may
    // change or go away afterwards.
    if (!m_impl->openMemory(buffer)) throw std::runtime_error("Error loading zip in memory!");
    m_open = true;
}

Unzipper::~Unzipper() { close(); }

// May be called more than once. Afterwards the lists are empty, the counts are 0 and the extract
// methods return false.
void Unzipper::close() {
    if (!m_open) return;
    m_impl->close();
    m_open = false;
}

uint64_t Unzipper::declaredEntries() { return m_open ? m_impl->declaredEntries() : 0; }

uint64_t Unzipper::declaredSize() { return m_open ? m_impl->declaredSize() : 0; }

uint64_t Unzipper::declaredFolders(uint64_t limit, size_t& deepest) {
    // Set here as well, so that a closed archive also leaves a defined value.
    deepest = 0;
    return m_open ? m_impl->declaredFolders(limit, deepest) : 0;
}

std::vector<ZipEntry> Unzipper::entries() { return m_open ? m_impl->listEntries() : std::vector<ZipEntry>(); }

// An empty map leaves each entry under its own name.
bool Unzipper::extract(const std::string& destination) { return extract(destination, {}); }

// Stops at the first entry that is refused or cannot be written; entries written before it stay.
// nameMap goes from the name in the archive to the path below destination, and names it lacks are
// kept.
bool Unzipper::extract(const std::string& destination, const std::map<std::string, std::string>& nameMap) {
    if (!m_open) return false;
    std::vector<bool> truncated;
    std::vector<ZipEntry> list = m_impl->listEntries(&truncated);
    for (size_t i = 0; i < list.size(); ++i) {
        // Entries with a cut name are skipped without failing the whole extraction.
        if (truncated[i] || !m_impl->locate(list[i].name)) continue;
        ZipEntry entry = m_impl->currentEntry();
        auto mapped = nameMap.find(entry.name);
        const std::string& name = mapped != nameMap.end() ? mapped->second : entry.name;
        // Tested after the mapping, because the mapped name is the one that forms the path.
        if (HasParentComponent(name)) return false;
        std::string target = destination.empty() ? name : destination + CDirEntry::Separator + name;
        // Repeated for each entry just before it is written, since the folders below destination
        // change as the extraction goes on.
        if (!destination.empty() && !LinkFreeBelow(destination, name)) return false;
        if (!m_impl->writeEntry(entry, target)) return false;
    }
    return true;
}

// Takes the first entry of that name. A missing name gives false, while a checksum error throws
// from writeEntry.
bool Unzipper::extractEntry(const std::string& name, const std::string& destination) {
    if (!m_open || !m_impl->locate(name)) return false;
    ZipEntry entry = m_impl->currentEntry();
    if (HasParentComponent(name)) return false;
    if (!destination.empty() && !LinkFreeBelow(destination, name)) return false;
    std::string target = destination.empty() ? name : destination + CDirEntry::Separator + name;
    return m_impl->writeEntry(entry, target);
}

bool Unzipper::extractEntryToStream(const std::string& name, std::ostream& stream) {
    if (!m_open) return false;
    bool ok = m_impl->copyCurrent(name, [&stream](const char* data, size_t size) {
        stream.write(data, static_cast<std::streamsize>(size));
        // A stream that has failed turns false here, which ends the copy at that chunk.
        return static_cast<bool>(stream);
    });
    stream.flush();
    return ok;
}

bool Unzipper::extractEntryToMemory(const std::string& name, std::vector<unsigned char>& vec) {
    if (!m_open || !m_impl->locate(name)) return false;
    // Space is reserved on top of what vec already holds, because the data is appended and earlier
    // contents stay. The entry had to be located first for its size to be read.
    vec.reserve(vec.size() + m_impl->currentEntry().uncompressedSize);
    return m_impl->copyCurrent(name, [&vec](const char* data, size_t size) {
        vec.insert(vec.end(), data, data + size);
        return true;
    });
}

}  // namespace zipper
