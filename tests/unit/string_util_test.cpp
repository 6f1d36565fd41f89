/*
 * Checks the string and file helpers with fixed inputs and exact expected results. Two tests walk
 * a table with one row for each call, so a new case there is one more row; the others call the
 * helpers directly. The list tests pass arrays that end in null, with a second array of counts
 * read by the same index. The file test writes its inputs into a temporary folder and reads them
 * through a wrapper that also frees the returned line.
 */
#include "common/util/string_util.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../support/temp_dir.h"

namespace {

// Only the pointer goes on to HexString, so length must not exceed the vector's size; it may be
// smaller, which dumps just the first bytes.
std::string Hex(const std::vector<unsigned char>& bytes, int length) {
    return HexString(bytes.data(), length);
}

TEST(HexStringTest, BytesAsLowerCaseHexSeparatedByBlanks) {
    EXPECT_EQ("6e 51 02", Hex({0x6E, 0x51, 0x02}, 3));
    EXPECT_EQ("ff", Hex({0xFF}, 1));
    EXPECT_EQ("", Hex({0x01}, 0));
    EXPECT_EQ("ab cd", Hex({0xAB, 0xCD, 0xEF}, 2));

    std::vector<unsigned char> all(256);
    for (int i = 0; i < 256; ++i) all[i] = static_cast<unsigned char>(i);
    std::string dump = Hex(all, 256);
    // Each byte takes two digits and a blank, except that no blank follows the last: 256 * 3 - 1 =
    // 767 characters.
    EXPECT_EQ(256u * 3 - 1, dump.size());
    EXPECT_EQ("00 01 02", dump.substr(0, 8));
    EXPECT_EQ("fe ff", dump.substr(dump.size() - 5));
}

TEST(StrStartsWithTest, PrefixAndMaximumLength) {
    const struct {
        const char* text;
        const char* prefix;
        // The most characters to compare; the prefix's own end stops the comparison sooner. With
        // 6, "SMBus" therefore matches a longer adapter name, and 0 compares nothing, so even
        // "xyz" passes.
        unsigned maximum;
        bool expected;
    } cases[] = {
        {"SMBus I801 adapter at f000", "SMBus", 6, true},
        {"SMB", "SMBus", 6, false},
        {"SMBus", "SMBus", 6, true},
        {"SMBusB", "SMBusA", 5, true},   // only the first five letters count
        {"SMBusB", "SMBusA", 6, false},
        {"smbus", "SMBus", 6, false},
        {"anything", "", 1, true},
        {"anything", "xyz", 0, true},
        {"", "", 1, true},
        {nullptr, "SMBus", 6, false},
        {"SMBus", nullptr, 6, false},
    };
    for (const auto& c : cases) {
        // The streamed text names the failing row, since all rows share this one source line.
        EXPECT_EQ(c.expected, StrStartsWith(c.text, c.prefix, c.maximum))
            << (c.text ? c.text : "(null)") << " / " << (c.prefix ? c.prefix : "(null)") << " / "
            << c.maximum;
    }
}

TEST(StringCompareTest, StreqAndIsAbbrev) {
    EXPECT_TRUE(Streq(nullptr, nullptr));
    EXPECT_FALSE(Streq("a", nullptr));
    EXPECT_FALSE(Streq(nullptr, "a"));
    EXPECT_TRUE(Streq("abc", "abc"));
    EXPECT_FALSE(Streq("abc", "abd"));
    EXPECT_FALSE(Streq("abc", "ab"));
    EXPECT_TRUE(Streq("", ""));

    // Both words begin with "dis", so a count of 3 matches; the fourth letters, p and k, differ.
    EXPECT_TRUE(IsAbbrev("display", "disk", 3));
    EXPECT_FALSE(IsAbbrev("display", "disk", 4));
    EXPECT_FALSE(IsAbbrev("di", "disk", 3));  // shorter than the count
    EXPECT_TRUE(IsAbbrev("", "x", 0));
    // Null is refused even with a count of 0, where two real texts match.
    EXPECT_FALSE(IsAbbrev(nullptr, "x", 0));
    EXPECT_FALSE(IsAbbrev("x", nullptr, 0));
}

TEST(StrToIntTest, WholeTextMustBeOneDecimalNumber) {
    const struct {
        const char* text;
        bool ok;
        int value;
    } cases[] = {
        {"42", true, 42},  {" 42", true, 42}, {"-42", true, -42}, {"+7", true, 7},
        {"007", true, 7},  {"4 2", false, 0}, {"42 ", false, 0},  {"", false, 0},
        {"x", false, 0},   {"42x", false, 0}, {"-", false, 0},    {"0x10", false, 0},
        {"\t9", true, 9},
    };
    for (const auto& c : cases) {
        // A marker that is no row's result: after a failed conversion it must still be there,
        // which shows that the output was left untouched.
        int value = 12345;
        EXPECT_EQ(c.ok, StrToInt(c.text, &value)) << "'" << c.text << "'";
        EXPECT_EQ(c.ok ? c.value : 12345, value) << "'" << c.text << "'";
    }
}

// Ignores what the entry says and decides by the size alone, so a match shows that the callback
// got the size belonging to the returned index.
bool SameLength(const char* text, const char* entry, unsigned size) {
    return std::strlen(text) == size && entry != nullptr;
}

TEST(ListMatchTest, StartsWithAnyAndMatchesByFunc) {
    const char* const prefixes[] = {"nvkm-", "SMBus", nullptr};
    // Each maximum is the prefix's length plus one, and the result is the index of the entry that
    // matched.
    const unsigned maximums[] = {6, 6};
    EXPECT_EQ(1, StartsWithAny("SMBus I801 adapter", prefixes, maximums));
    EXPECT_EQ(0, StartsWithAny("nvkm-0000:01:00.0-bus-0000", prefixes, maximums));
    EXPECT_EQ(-1, StartsWithAny("i915 gmbus dpc", prefixes, maximums));
    EXPECT_EQ(-1, StartsWithAny(nullptr, prefixes, maximums));

    const char* const none[] = {nullptr};
    EXPECT_EQ(-1, StartsWithAny("SMBus", none, maximums));

    // The first matching entry wins.
    const char* const overlapping[] = {"SMBus I8", "SMB", "SMBus", nullptr};
    const unsigned overlapMax[] = {9, 4, 6};
    // "SMBus I8" fails at the P, so entry 1 wins although entry 2 matches too.
    EXPECT_EQ(1, StartsWithAny("SMBus PIIX4", overlapping, overlapMax));
    EXPECT_EQ(0, StartsWithAny("SMBus I801", overlapping, overlapMax));

    const char* const names[] = {"a", "b", "c", nullptr};
    const unsigned sizes[] = {2, 3, 4};
    // "xyz" has three characters, which equals sizes[1]; no size is 1, so "x" finds nothing.
    EXPECT_EQ(1, MatchesByFunc("xyz", names, sizes, &SameLength));
    EXPECT_EQ(-1, MatchesByFunc("x", names, sizes, &SameLength));
}

// Copies the line before freeing it, as the caller owns the memory. A null result becomes
// "(null)", which keeps "nothing read" apart from an empty first line.
std::string FirstLine(const std::string& path) {
    char* line = FileGetFirstLine(path.c_str());
    if (line == nullptr) return "(null)";
    std::string text = line;
    std::free(line);
    return text;
}

TEST(FileGetFirstLineTest, FirstLineWithoutLineFeed) {
    TempDir dir;
    dir.write("word", "i2c-dev\n");
    dir.write("two", "first line\nsecond line\n");
    dir.write("empty", "");
    // A lone line feed is an empty line, unlike the empty file above, which has no line at all.
    dir.write("feed", "\n");
    dir.write("open", "abc");
    dir.write("long", std::string(10000, 'z') + "\nrest\n");

    EXPECT_EQ("i2c-dev", FirstLine(dir.file("word")));
    EXPECT_EQ("first line", FirstLine(dir.file("two")));
    EXPECT_EQ("(null)", FirstLine(dir.file("empty")));
    EXPECT_EQ("", FirstLine(dir.file("feed")));
    EXPECT_EQ("abc", FirstLine(dir.file("open")));  // an unterminated line keeps its last character
    EXPECT_EQ(std::string(10000, 'z'), FirstLine(dir.file("long")));
    EXPECT_EQ("(null)", FirstLine(dir.file("missing")));
    EXPECT_EQ("(null)", FirstLine(dir.path()));  // a folder has nothing to read
}

}  // namespace
