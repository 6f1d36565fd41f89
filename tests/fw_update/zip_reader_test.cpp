#include <fcntl.h>
#include <sys/statvfs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "../support/log_capture.h"
#include "fw_fixture.h"
#include "handlers/fw_update/package_path.h"
#include "handlers/fw_update/room_ledger.h"
#include "handlers/fw_update_handler/fw_update_handler.h"
#include "zipper/CDirEntry.h"
#include "zipper/tools.h"
#include "zipper/unzipper.h"

namespace fs = boost::filesystem;
using fwtest::Quote;
using fwtest::Sh;

namespace {

struct Entry {
    std::string name, text;
    bool damage = false;
    std::vector<std::string> flags = {};  // further flags of make_zip.py
};

std::string Json(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

void MakeZip(const std::string& path, const std::vector<Entry>& entries) {
    std::string spec = "[";
    for (size_t i = 0; i < entries.size(); ++i) {
        spec += (i ? "," : "") + std::string("[") + Json(entries[i].name) + "," + Json(entries[i].text) +
                (entries[i].damage ? ",\"damage\"" : "");
        for (const std::string& flag : entries[i].flags) spec += "," + Json(flag);
        spec += "]";
    }
    spec += "]";
    std::string script = std::string(ZORVEX_SOURCE_DIR) + "/tests/fw_update/make_zip.py";
    std::ofstream(path + ".json") << spec;
    Sh("/usr/bin/python3 " + Quote(script) + " " + Quote(path) + " < " + Quote(path + ".json"));
    fs::remove(path + ".json");
}

// Every path below root, relative, folders marked with a trailing "/".
std::vector<std::string> Tree(const std::string& root) {
    std::vector<std::string> found;
    for (fs::recursive_directory_iterator it(root), end; it != end; ++it) {
        std::string rel = it->path().string().substr(root.size() + 1);
        found.push_back(rel + (fs::is_directory(it->path()) ? "/" : ""));
    }
    std::sort(found.begin(), found.end());
    return found;
}

class ZipReaderTest : public ::testing::Test {
protected:
    void SetUp() override { testlog::Clear(); }
    TempDir m_dir;
};

struct NameCase {
    const char* label;
    std::vector<Entry> entries;
    bool ok;
    std::vector<std::string> tree;  // of the case's folder afterwards
    std::map<std::string, std::string> content;
};

TEST_F(ZipReaderTest, EntryNamesStayInsideTheTarget) {
    const std::vector<NameCase> cases = {
        {"parent first", {{"../x", "evil"}}, false, {}, {}},
        {"parent inside", {{"a/../../x", "evil"}}, false, {}, {}},
        {"parent last", {{"a/..", "evil"}}, false, {}, {}},
        {"parent after good", {{"good.txt", "g"}, {"../../x", "evil"}}, false,
         {"target/", "target/good.txt"}, {{"target/good.txt", "g"}}},
        {"absolute", {{"/etc/zorvex-x", "abs"}}, true, {"target/", "target/etc/", "target/etc/zorvex-x"},
         {{"target/etc/zorvex-x", "abs"}}},
        {"dots in names", {{"..a/b..", "dots"}}, true, {"target/", "target/..a/", "target/..a/b.."},
         {{"target/..a/b..", "dots"}}},
        {"duplicates", {{"d.txt", "first"}, {"d.txt", "second"}}, true, {"target/", "target/d.txt"},
         {{"target/d.txt", "first"}}},
        {"empty file entry", {{"empty", ""}}, true, {"target/", "target/empty"}, {{"target/empty", ""}}},
        {"empty folder entry", {{"d/", ""}}, true, {"target/", "target/d/"}, {}},
        {"folder after content", {{"a/b.txt", "b"}, {"a/", ""}}, true, {"target/", "target/a/", "target/a/b.txt"},
         {{"target/a/b.txt", "b"}}},
        {"no folder entries", {{"a/b/c.bin", "c"}}, true, {"target/", "target/a/", "target/a/b/", "target/a/b/c.bin"},
         {{"target/a/b/c.bin", "c"}}},
    };
    for (const NameCase& c : cases) {
        SCOPED_TRACE(c.label);
        std::string base = m_dir.file(std::string("case-") + std::to_string(&c - &cases[0]));
        fs::create_directories(base + "/zip");
        std::string zip = base + "/zip/p.zip";
        MakeZip(zip, c.entries);
        fs::rename(zip, m_dir.file("p.zip"));
        fs::remove(base + "/zip");
        EXPECT_EQ(c.ok, FWUPHandler::Unzip(m_dir.file("p.zip"), base + "/target"));
        std::vector<std::string> tree = c.tree;
        if (tree.empty() && fs::exists(base + "/target")) tree = {"target/"};
        EXPECT_EQ(tree, Tree(base));
        for (const auto& [path, text] : c.content) EXPECT_EQ(text, ReadFile(base + "/" + path)) << path;
        EXPECT_FALSE(fs::exists(m_dir.file("x")));
        EXPECT_FALSE(fs::exists("/etc/zorvex-x"));
    }
}

TEST_F(ZipReaderTest, LinkInTheTargetIsNotFollowed) {
    fs::create_directories(m_dir.file("target"));
    fs::create_directories(m_dir.file("outside"));
    fs::create_symlink(m_dir.file("outside"), m_dir.file("target/link"));
    MakeZip(m_dir.file("p.zip"), {{"link/x", "evil"}});
    EXPECT_FALSE(FWUPHandler::Unzip(m_dir.file("p.zip"), m_dir.file("target")));
    EXPECT_TRUE(fs::is_empty(m_dir.file("outside")));
}

TEST_F(ZipReaderTest, DamagedAndEncryptedEntriesFail) {
    MakeZip(m_dir.file("crc.zip"), {{"ok.txt", "fine"}, {"bad.bin", "AAAAAAAAAAAAAAAAAAAAAAAA", true}});
    EXPECT_FALSE(FWUPHandler::Unzip(m_dir.file("crc.zip"), m_dir.file("crc")));
    EXPECT_EQ(1, testlog::Count("Unzip failed (" + m_dir.file("crc.zip") + ")", 4));
    EXPECT_TRUE(fs::exists(m_dir.file("crc/bad.bin")));  // written, then its CRC failed

    m_dir.write("secret.txt", "classified content");
    Sh("cd " + Quote(m_dir.path()) + " && zip -q -P pass enc.zip secret.txt");
    EXPECT_FALSE(FWUPHandler::Unzip(m_dir.file("enc.zip"), m_dir.file("enc")));
    EXPECT_NE("classified content", ReadFile(m_dir.file("enc/secret.txt")));
}

// minizip tests the CRC only once the declared size was read; every path checks both.
TEST_F(ZipReaderTest, EntriesShortOfTheirSizeOrCrcFailEveryPath) {
    const std::string data(1000, 'A');
    const struct {
        const char* label;
        Entry entry;
    } cases[] = {
        {"deflate stream that ends early", {"bad.bin", data, false, {"declare:10240"}}},
        {"stored entry cut short", {"bad.bin", data, false, {"stored", "declare:10240"}}},
        {"CRC mismatch", {"bad.bin", data, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        MakeZip(dir.file("p.zip"), {{"ok.txt", "fine"}, c.entry});
        testlog::Clear();
        EXPECT_FALSE(FWUPHandler::Unzip(dir.file("p.zip"), dir.file("out")));
        EXPECT_EQ(1, testlog::Count("Unzip failed (" + dir.file("p.zip") + ")", 4));

        zipper::Unzipper archive(dir.file("p.zip"));
        EXPECT_THROW(static_cast<void>(archive.extractEntry("bad.bin", dir.file("single"))), std::runtime_error);
        std::vector<unsigned char> memory;
        EXPECT_THROW(static_cast<void>(archive.extractEntryToMemory("bad.bin", memory)), std::runtime_error);
        std::ostringstream stream;
        EXPECT_THROW(static_cast<void>(archive.extractEntryToStream("bad.bin", stream)), std::runtime_error);
        EXPECT_TRUE(archive.extractEntryToMemory("ok.txt", memory));  // the archive stays usable
        EXPECT_EQ("fine", std::string(memory.end() - 4, memory.end()));
    }
}

// Counts the process's open descriptors.
size_t OpenDescriptors() {
    size_t count = 0;
    for (fs::directory_iterator it("/proc/self/fd"), end; it != end; ++it) ++count;
    return count;
}

TEST_F(ZipReaderTest, FailedEntriesLeaveNoDescriptorOpen) {
    const std::string data(1000, 'A');
    MakeZip(m_dir.file("method.zip"), {{"m.bin", data, false, {"method:12"}}});  // an entry minizip cannot open
    MakeZip(m_dir.file("short.zip"), {{"s.bin", data, false, {"declare:10240"}}});
    MakeZip(m_dir.file("crc.zip"), {{"c.bin", data, true}});
    size_t before = OpenDescriptors();
    for (int round = 0; round < 20; ++round) {
        for (const char* name : {"method.zip", "short.zip", "crc.zip"}) {
            EXPECT_FALSE(FWUPHandler::Unzip(m_dir.file(name), m_dir.file("out")));
            zipper::Unzipper archive(m_dir.file(name));
            std::vector<unsigned char> memory;
            std::string entry = archive.entries().at(0).name;
            EXPECT_THROW(static_cast<void>(archive.extractEntryToMemory(entry, memory)), std::runtime_error);
        }
    }
    EXPECT_EQ(before, OpenDescriptors());
}

int LinesStarting(int level, const std::string& start) {
    int count = 0;
    for (const LogLine& l : testlog::Lines()) count += l.level == level && l.message.rfind(start, 0) == 0;
    return count;
}

TEST_F(ZipReaderTest, ArchivesThatDeclareMoreThanTheRoomAreRefusedUnwritten) {
    std::vector<Entry> many;
    for (int i = 0; i < 100001; ++i) many.push_back({"d" + std::to_string(i) + "/", ""});
    std::vector<Entry> liars = {{"first.txt", "written first"}};
    for (int i = 0; i < 4; ++i) liars.push_back({"big" + std::to_string(i), "x", false, {"declare:4294967280"}});
    const struct {
        const char* label;
        std::vector<Entry> entries;
        std::string line;  // of the refusal; empty: unpacked
    } cases[] = {
        {"16 GB declared in a few bytes", liars, "declares 17179869133 bytes, more than the "},
        {"12 MB of zeros for 8 MB", {{"zeros.bin", "", false, {"zeros:12000000"}}}, "declares 12000000 bytes"},
        {"more entries than a package has", many, "declares 100001 entries, more than 100000"},
        {"6 MB of zeros for 8 MB", {{"zeros.bin", "", false, {"zeros:6000000"}}}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        MakeZip(dir.file("p.zip"), c.entries);
        fwtest::SmallFileSystem tmp(dir.file("tmp"), "8m");
        uint64_t used = tmp.used();
        testlog::Clear();
        EXPECT_EQ(c.line.empty(), FWUPHandler::Unzip(dir.file("p.zip"), dir.file("tmp/work")));
        if (c.line.empty()) continue;
        EXPECT_EQ(1, LinesStarting(4, "Archive (" + dir.file("p.zip") + ") " + c.line));
        EXPECT_FALSE(fs::exists(dir.file("tmp/work")));
        EXPECT_EQ(used, tmp.used());
    }
}

// Each name implies its folders, each an inode: names too deep, or names that
// imply more folders than the file system has inodes, are refused unwritten.
TEST_F(ZipReaderTest, ArchivesThatImplyMoreFoldersThanTheRoomAreRefusedUnwritten) {
    auto deep = [](int entries, int levels, bool ownFolders) {
        std::vector<Entry> list;
        for (int i = 0; i < entries; ++i) {
            std::string name = ownFolders ? "d" + std::to_string(i) + "/" : "d/";
            for (int level = 2; level < levels; ++level) name += "a/";
            list.push_back({name + "f" + std::to_string(i), "x"});
        }
        return list;
    };
    const struct {
        const char* label;
        std::vector<Entry> entries;
        std::string line;  // of the refusal; empty: unpacked
    } cases[] = {
        {"200 entries 120 levels deep", deep(200, 120, true), "declares a name 120 levels deep, more than 32"},
        {"1000 entries 30 levels deep, in folders of their own", deep(1000, 30, true),
         "declares 1000 entries in more than "},
        {"1000 entries 30 levels deep, in one folder", deep(1000, 30, false), ""},
        {"60 entries 32 levels deep, in folders of their own", deep(60, 32, true), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        MakeZip(dir.file("p.zip"), c.entries);
        fwtest::SmallFileSystem tmp(dir.file("tmp"), "8m,nr_inodes=20000");
        struct statvfs before;
        ASSERT_EQ(0, statvfs(dir.file("tmp").c_str(), &before));
        testlog::Clear();
        EXPECT_EQ(c.line.empty(), FWUPHandler::Unzip(dir.file("p.zip"), dir.file("tmp/work")));
        struct statvfs after;
        ASSERT_EQ(0, statvfs(dir.file("tmp").c_str(), &after));
        EXPECT_GT(after.f_ffree, 0u);
        if (c.line.empty()) continue;
        EXPECT_EQ(1, LinesStarting(4, "Archive (" + dir.file("p.zip") + ") " + c.line));
        EXPECT_FALSE(fs::exists(dir.file("tmp/work")));
        EXPECT_EQ(before.f_ffree, after.f_ffree);
    }
}

// While one unpack runs, its entries and the folders their names imply stay
// booked for it: a second unpack beside it that would fit alone, but not with
// the first, is refused unwritten.
TEST_F(ZipReaderTest, ParallelUnpacksBookTheFoldersTheirNamesImply) {
    constexpr uint64_t kFolders = 100;  // each archive: one entry in each of 100 folders of its own
    auto spread = [](const std::string& prefix) {
        std::vector<Entry> list;
        for (uint64_t i = 0; i < kFolders; ++i) list.push_back({prefix + std::to_string(i) + "/f", "x"});
        return list;
    };
    TempDir dir;
    std::vector<Entry> first = {{"pipe", "x"}};  // written first: a pipe that holds the unpack there
    for (const Entry& e : spread("a")) first.push_back(e);
    MakeZip(dir.file("a.zip"), first);
    MakeZip(dir.file("b.zip"), spread("b"));
    fwtest::SmallFileSystem tmp(dir.file("tmp"), "8m,nr_inodes=400");
    fs::create_directories(dir.file("tmp/a"));
    ASSERT_EQ(0, mkfifo(dir.file("tmp/a/pipe").c_str(), 0600));
    PackageRoom room;
    ASSERT_TRUE(RoomBelow(dir.file("tmp"), room));
    // Room for the second beside the first's entries alone, not beside its folders too.
    ASSERT_GE(room.files, 3 * kFolders + 1);
    ASSERT_LT(room.files, 4 * kFolders + 1);

    bool firstUnpacked = false;
    std::thread unpacking([&] { firstUnpacked = FWUPHandler::Unzip(dir.file("a.zip"), dir.file("tmp/a")); });
    RoomReservation probe(dir.file("tmp"));
    PackageRoom left = room;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (probe.available(left) && left.files == room.files && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_LT(left.files, room.files) << "the first unpack booked its room";
    bool secondUnpacked = FWUPHandler::Unzip(dir.file("b.zip"), dir.file("tmp/b"));
    // Open for reading and writing, the pipe lets the first unpack go on.
    int pipe = open(dir.file("tmp/a/pipe").c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_GE(pipe, 0);
    unpacking.join();
    close(pipe);

    EXPECT_FALSE(secondUnpacked);
    EXPECT_EQ(1, LinesStarting(4, "Archive (" + dir.file("b.zip") + ") declares 100 entries in more than "));
    EXPECT_FALSE(fs::exists(dir.file("tmp/b")));
    EXPECT_TRUE(firstUnpacked);
    EXPECT_EQ("x", ReadFile(dir.file("tmp/a/a99/f")));
    // Alone, the second fits.
    fs::remove_all(dir.file("tmp/a"));
    EXPECT_TRUE(FWUPHandler::Unzip(dir.file("b.zip"), dir.file("tmp/b")));
}

TEST_F(ZipReaderTest, InfoZipPackageUnpacksWhole) {
    fs::create_directories(m_dir.file("src/bin/deep"));
    m_dir.write("src/recipe.xml", "<Recipe/>");
    m_dir.write("src/bin/tool", std::string(100000, 't'));
    m_dir.write("src/bin/deep/empty.txt", "");
    fwtest::ZipFolder(m_dir.file("src"), m_dir.file("pkg.zip"));
    ASSERT_TRUE(FWUPHandler::Unzip(m_dir.file("pkg.zip"), m_dir.file("out")));
    EXPECT_EQ(Tree(m_dir.file("src")), Tree(m_dir.file("out")));
    EXPECT_EQ(std::string(100000, 't'), ReadFile(m_dir.file("out/bin/tool")));
    struct stat st;
    ASSERT_EQ(0, stat(m_dir.file("out/bin/tool").c_str(), &st));
    EXPECT_EQ(0644u, st.st_mode & 07777);
}

TEST_F(ZipReaderTest, EmptyArchiveAndStoredDates) {
    MakeZip(m_dir.file("none.zip"), {});
    EXPECT_TRUE(FWUPHandler::Unzip(m_dir.file("none.zip"), m_dir.file("none")));
    EXPECT_FALSE(fs::exists(m_dir.file("none")));

    MakeZip(m_dir.file("dated.zip"), {{"f.txt", "dated"}});
    ASSERT_TRUE(FWUPHandler::Unzip(m_dir.file("dated.zip"), m_dir.file("dated")));
    struct tm when = {};
    when.tm_year = 120;
    when.tm_mon = 0;
    when.tm_mday = 15;
    when.tm_hour = 9;
    when.tm_min = 5;
    when.tm_sec = 6;
    when.tm_isdst = -1;
    struct stat st;
    ASSERT_EQ(0, stat(m_dir.file("dated/f.txt").c_str(), &st));
    EXPECT_EQ(mktime(&when), st.st_mtime);

    zipper::Unzipper archive(m_dir.file("dated.zip"));
    std::vector<zipper::ZipEntry> list = archive.entries();
    ASSERT_EQ(1u, list.size());
    EXPECT_EQ("2020-0-15 9:5:6", list[0].timestamp);
    EXPECT_EQ(5u, list[0].uncompressedSize);
}

TEST_F(ZipReaderTest, UnzipArgumentsAndBadArchives) {
    fs::create_directories(m_dir.file("folder.zip"));
    m_dir.write("text.zip", "this is no archive");
    struct Case {
        std::string zip, target, line;
    } cases[] = {
        {"", m_dir.file("t"), "Invalid zip file path"},
        {m_dir.file("missing.zip"), m_dir.file("t"), "Unable to find the zip file(" + m_dir.file("missing.zip") + ")"},
        {m_dir.file("text.zip"), "", "Invalid target dir"},
        {m_dir.file("folder.zip"), m_dir.file("t"), "Unzip failed (" + m_dir.file("folder.zip") + ")"},
        {m_dir.file("text.zip"), m_dir.file("t"), "Unzip failed (" + m_dir.file("text.zip") + ")"},
    };
    for (const Case& c : cases) {
        testlog::Clear();
        EXPECT_FALSE(FWUPHandler::Unzip(c.zip, c.target)) << c.line;
        EXPECT_EQ(1, testlog::Count(c.line, 4)) << c.line;
    }
    EXPECT_THROW(zipper::Unzipper(m_dir.file("text.zip")), std::runtime_error);
}

TEST_F(ZipReaderTest, MemorySourcesAndSingleEntries) {
    MakeZip(m_dir.file("m.zip"), {{"a.txt", "alpha"}, {"b/c.txt", "gamma"}});
    std::string bytes = ReadFile(m_dir.file("m.zip"));
    std::vector<unsigned char> vec(bytes.begin(), bytes.end());
    zipper::Unzipper fromVector(vec);
    std::vector<unsigned char> out = {'>'};
    ASSERT_TRUE(fromVector.extractEntryToMemory("b/c.txt", out));
    EXPECT_EQ(">gamma", std::string(out.begin(), out.end()));
    EXPECT_FALSE(fromVector.extractEntryToMemory("nope", out));

    std::istringstream stream(bytes);
    zipper::Unzipper fromStream(stream);
    std::ostringstream text;
    ASSERT_TRUE(fromStream.extractEntryToStream("a.txt", text));
    EXPECT_EQ("alpha", text.str());
    ASSERT_TRUE(fromStream.extractEntry("b/c.txt", m_dir.file("single")));
    EXPECT_EQ("gamma", ReadFile(m_dir.file("single/b/c.txt")));

    std::vector<unsigned char> junk = {1, 2, 3};
    EXPECT_THROW(zipper::Unzipper{junk}, std::runtime_error);
}

TEST(CDirEntryTest, PathFunctions) {
    using zipper::CDirEntry;
    const std::pair<const char*, const char*> normalized[] = {
        {"/a/../b", "/b"},       {"/../x", "/../x"},     {"./././a", "a"},     {"/a//b///c", "/a/b/c"},
        {"//a", "//a"},          {"/a/./b/./c", "/a/b/c"}, {"/a/b/../../c", "/c"}, {"/a/../../b", "/../b"},
        {"/a/b/..", "/a/b/.."},  {"a/../b", "a/../b"},
    };
    for (const auto& [in, out] : normalized) EXPECT_EQ(out, CDirEntry::normalize(in)) << in;

    EXPECT_EQ("c.tar", CDirEntry::baseName("/a.b/c.tar.gz"));
    EXPECT_EQ("noext", CDirEntry::baseName("/a.b/noext"));
    EXPECT_EQ(".gz", CDirEntry::suffix("/a/c.tar.gz"));
    EXPECT_EQ("", CDirEntry::suffix("/a.b/c"));
    EXPECT_EQ("c.gz", CDirEntry::fileName("/a/c.gz"));
    EXPECT_EQ("/a/b", CDirEntry::dirName("/a/b/c/"));
    EXPECT_EQ("", CDirEntry::dirName("/a"));
    EXPECT_EQ("", CDirEntry::dirName("a"));
    EXPECT_TRUE(CDirEntry::isRelativePath(""));
    EXPECT_FALSE(CDirEntry::isRelativePath("/x"));

    const struct {
        const char* pattern;
        const char* name;
        bool match;
    } patterns[] = {
        {"*.txt", "a.txt", true}, {"a?c", "abc", true}, {"a?c", "ac", false},  {"abc", "abcdef", true},
        {"b*", "abc", false},     {"", "any", true},    {"*c*f", "abcdef", true}, {"x*y", "xay", true},
    };
    for (const auto& p : patterns)
        EXPECT_EQ(p.match, CDirEntry::match(p.name, CDirEntry::compilePattern(p.pattern))) << p.pattern << " " << p.name;
    EXPECT_EQ((std::vector<std::string>{"a", "*", "b", "?"}), CDirEntry::compilePattern("a*b?"));
}

TEST(CDirEntryTest, RelativeAndAbsolutePaths) {
    using zipper::CDirEntry;
    TempDir dir;
    fs::create_directories(dir.file("x/y"));
    std::string path = dir.file("x/z/f.txt");
    ASSERT_TRUE(CDirEntry::makePathRelative(path, dir.file("x/y")));
    EXPECT_EQ("../z/f.txt", path);
    std::string rel = "../z/f.txt";
    ASSERT_TRUE(CDirEntry::makePathAbsolute(rel, dir.file("x/y")));
    EXPECT_EQ(dir.file("x/z/f.txt"), rel);
    std::string relative = "r";
    EXPECT_FALSE(CDirEntry::makePathRelative(relative, dir.path()));
    EXPECT_EQ("r", relative);
}

}  // namespace
