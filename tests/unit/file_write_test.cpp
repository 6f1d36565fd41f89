/*
 * Checks two file-writing functions on real descriptors and folders: WriteAll against a pipe, and
 * ReplaceFile, which writes a temporary file and renames it over the target. The replacement tests
 * use a fresh folder per case, put the target and any obstacle in place, make the call, and then
 * compare the outcome, the target's content and the names left in the folder. NotOpened stands for
 * a temporary that could not be opened, NotKept for a failed rename.
 */
#include "common/util/file_write.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../support/temp_dir.h"

namespace {

// A file that cannot be opened reads as an empty string, so comparing with non-empty text also
// proves that the file exists.
std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Names come in the order readdir gives, so callers compare a size or a single name. Hidden files
// are included, which is how a leftover ".store-" temporary would be noticed.
std::vector<std::string> Names(const std::string& folder) {
    std::vector<std::string> names;
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) return names;
    while (dirent* entry = readdir(dir))
        if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..") names.push_back(entry->d_name);
    closedir(dir);
    return names;
}

// More than a pipe holds at once: the writer sees short writes and must go on.
TEST(WriteAllTest, WritesEverythingThroughShortWritesAndFailsOnABadDescriptor) {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    std::string data(1 << 20, 'x');
    // The 26-letter cycle makes a lost or repeated block visible: dropping 4096 bytes, for
    // instance, shifts the letters by 14.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
    std::string received;
    // The reader has to run alongside the writer, since a blocking write to a full pipe waits
    // until somebody drains it.
    std::thread reader([&] {
        char buffer[4096];
        ssize_t n;
        while ((n = read(ends[0], buffer, sizeof buffer)) > 0) received.append(buffer, static_cast<size_t>(n));
    });
    EXPECT_TRUE(WriteAll(ends[1], data.data(), data.size()));
    // Closing the write end gives the reader its end of file; without it the join would never
    // return. The received text is compared only after the join.
    close(ends[1]);
    reader.join();
    close(ends[0]);
    EXPECT_EQ(received, data);
    EXPECT_FALSE(WriteAll(-1, "x", 1));
}

TEST(ReplaceFileTest, ReplacesWholeOwnerOnlyOrLeavesTheOldFileAndNoTemporary) {
    struct Case {
        const char* name;
        const char* temporary;
        void (*prepare)(const TempDir& dir);  // what is in the way
        FileReplace outcome;
    };
    const Case cases[] = {
        {"a fixed temporary name", "store.new", [](const TempDir&) {}, FileReplace::Replaced},
        {"a unique temporary name", ".store-XXXXXX", [](const TempDir&) {}, FileReplace::Replaced},
        {"a temporary left behind, readable by all", "store.new",
         [](const TempDir& dir) {
             // These 22 bytes are longer than the new text, so a leftover that was reused without
             // being emptied would show its tail.
             dir.write("store.new", "left over from a crash");
             ASSERT_EQ(chmod(dir.file("store.new").c_str(), 0644), 0);
         },
         FileReplace::Replaced},
        {"a link at the fixed name is not followed",
         "store.new",
         [](const TempDir& dir) {
             dir.write("elsewhere", "untouched");
             // Writing through this link would change "elsewhere", whose text is checked
             // afterwards.
             ASSERT_EQ(symlink(dir.file("elsewhere").c_str(), dir.file("store.new").c_str()), 0);
         },
         FileReplace::NotOpened},
        {"a folder at the fixed name", "store.new",
         [](const TempDir& dir) { ASSERT_EQ(mkdir(dir.file("store.new").c_str(), 0700), 0); },
         FileReplace::NotOpened},
        {"a unique name in a folder that is missing", "missing/.store-XXXXXX", [](const TempDir&) {},
         FileReplace::NotOpened},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        dir.write("store", "old");
        c.prepare(dir);
        // Taken after prepare, so the obstacles count as already present and only an additional
        // name fails the check.
        std::vector<std::string> before = Names(dir.path());
        // A mask of 0 removes no permission bits, so the 0600 seen later must come from
        // ReplaceFile itself. The mask belongs to the whole process and is put back right after
        // the call.
        mode_t mask = umask(0);
        FileReplace outcome = ReplaceFile(dir.file("store"), "new text", 8, dir.file(c.temporary));
        umask(mask);
        EXPECT_EQ(outcome, c.outcome);
        struct stat st {};
        ASSERT_EQ(lstat(dir.file("store").c_str(), &st), 0);
        if (c.outcome == FileReplace::Replaced) {
            EXPECT_EQ(Read(dir.file("store")), "new text");
            EXPECT_EQ(st.st_mode & 07777, 0600u) << "owner-only whatever the mask";
            EXPECT_EQ(Names(dir.path()).size(), 1u) << "only the file itself";
        } else {
            EXPECT_EQ(Read(dir.file("store")), "old");
            // Only the link case creates this file.
            if (access(dir.file("elsewhere").c_str(), F_OK) == 0) {
                EXPECT_EQ(Read(dir.file("elsewhere")), "untouched");
            }
            EXPECT_LE(Names(dir.path()).size(), before.size()) << "no temporary file left beside it";
        }
    }
}

// A path that cannot take the rename (a folder with something in it) keeps it
// and no temporary file stays.
TEST(ReplaceFileTest, ARenameThatFailsLeavesNoTemporary) {
    for (const char* temporary : {"target.new", ".target-XXXXXX"}) {
        SCOPED_TRACE(temporary);
        TempDir dir;
        // A file cannot be renamed over a folder, so the failure comes after the temporary has
        // been created and written, when there is something to clear away.
        ASSERT_EQ(mkdir(dir.file("target").c_str(), 0700), 0);
        dir.write("target/inside", "kept");
        EXPECT_EQ(ReplaceFile(dir.file("target"), "x", 1, dir.file(temporary)), FileReplace::NotKept);
        EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"target"});
        EXPECT_EQ(Read(dir.file("target/inside")), "kept");
    }
}

}  // namespace
