/*
 * Checks how a 128-byte EDID block is decoded and how it is fetched from a simulated monitor. The
 * first half builds valid blocks in memory, alters single bytes and hands them to ParseEdid; a
 * changed block needs its checksum fixed again, or it is refused before the change is looked at.
 * The second half loads a monitor on bus 2, calls GetEDID and examines the frames, the pauses, the
 * log and the open handles. In both halves a block that is refused must leave the caller's record
 * as it was.
 */
#include <cstring>
#include <functional>

#include "ddc/edid.h"
#include "ddc/enumerate.h"
#include "sim_test.h"

namespace {

class DdcEdid : public SimTest {};

std::vector<uint8_t> Block(const simmon::EdidFields& fields = {}) { return simmon::MakeEdid(fields); }

// The record is zeroed first, so a text that the parser does not fill compares as empty. The check
// is an EXPECT because an ASSERT cannot be used in a function that returns a value.
Edid Parsed(std::vector<uint8_t> block) {
    Edid edid;
    std::memset(&edid, 0, sizeof edid);
    EXPECT_EQ(ParseEdid(block.data(), &edid), 0);
    return edid;
}

// The two bytes hold three letters of 5 bits each, high byte first, with A as 1. 0x0443 splits
// into 1, 2, 3 and gives ABC; 0x4C2D splits into 19, 1, 13 and gives SAM.
TEST_F(DdcEdid, ManufacturerLetters) {
    const struct {
        uint8_t high, low;
        const char* letters;
    } cases[] = {{0x04, 0x43, "ABC"}, {0x6B, 0x5A, "ZZZ"}, {0x4C, 0x2D, "SAM"}};
    for (const auto& c : cases) {
        std::vector<uint8_t> block = Block();
        block[8] = c.high;
        block[9] = c.low;
        simmon::FixEdidChecksum(block);
        // There is no zero in the array beforehand, so the terminator has to come from the call.
        char out[4] = {'x', 'x', 'x', 'x'};
        GetEdidMfgId(block.data(), out);
        EXPECT_STREQ(out, c.letters);
        EXPECT_STREQ(Parsed(block).mfgId, c.letters);
    }
}

// build alters a valid block in place. The three texts are what the record must hold afterwards,
// with an empty string where no descriptor supplies one.
struct DescriptorCase {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> build;
    const char* modelName;
    const char* serial;
    const char* text;
};

void PrintTo(const DescriptorCase& c, std::ostream* os) { *os << c.name; }

class DdcEdidDescriptors : public DdcEdid, public ::testing::WithParamInterface<DescriptorCase> {};

// All three texts are compared in every case, so a text that lands in the wrong field fails twice.
TEST_P(DdcEdidDescriptors, TextsOfTheDisplayDescriptors) {
    const DescriptorCase& c = GetParam();
    std::vector<uint8_t> block = Block();
    c.build(block);
    Edid edid = Parsed(block);
    EXPECT_STREQ(edid.modelName, c.modelName);
    EXPECT_STREQ(edid.serial, c.serial);
    EXPECT_STREQ(edid.text, c.text);
}

// The tag byte picks the field: 0xFF is the serial, 0xFC the model name and 0xFE the free text. A
// text ends at its line feed or after 13 characters; passing false leaves the line feed out, so
// ABCDEFGHIJKLM fills the whole field and must still come out terminated.
INSTANTIATE_TEST_SUITE_P(
    Table, DdcEdidDescriptors,
    ::testing::Values(
        DescriptorCase{"SerialEndsAtLineFeed", [](auto& b) { simmon::SetEdidDescriptor(b, 1, 0xFF, "X1234"); }, "",
                       "X1234", ""},
        DescriptorCase{"SerialOfThirteenWithoutLineFeed",
                       [](auto& b) { simmon::SetEdidDescriptor(b, 2, 0xFF, "ABCDEFGHIJKLM", false); }, "",
                       "ABCDEFGHIJKLM", ""},
        DescriptorCase{"SerialKeepsItsBlanks", [](auto& b) { simmon::SetEdidDescriptor(b, 1, 0xFF, " S 1 "); }, "",
                       " S 1 ", ""},
        DescriptorCase{"ModelName", [](auto& b) { simmon::SetEdidDescriptor(b, 3, 0xFC, "ZORVEX 27Q"); },
                       "ZORVEX 27Q", "", ""},
        DescriptorCase{"TextWithAndWithoutLineFeed",
                       [](auto& b) {
                           simmon::SetEdidDescriptor(b, 1, 0xFE, "NOTE");
                           simmon::SetEdidDescriptor(b, 2, 0xFC, "LONGMODELNAME", false);
                       },
                       "LONGMODELNAME", "", "NOTE"},
        DescriptorCase{"LaterDescriptorWins",
                       [](auto& b) {
                           // Two descriptors carry the same tag. They are taken in block order, so
                           // the one in slot 3 replaces the one in slot 1.
                           simmon::SetEdidDescriptor(b, 1, 0xFE, "FIRST");
                           simmon::SetEdidDescriptor(b, 3, 0xFE, "SECOND");
                       },
                       "", "", "SECOND"},
        DescriptorCase{"TimingDescriptorIsSkipped",
                       [](auto& b) {
                           simmon::SetEdidDescriptor(b, 1, 0xFF, "NOTSERIAL");
                           // Descriptors are 18 bytes long and start at byte 54, so slot 1 starts
                           // at 72 and this is its third byte. The first three bytes of a display
                           // descriptor are zero.
                           b[54 + 18 + 2] = 0x01;  // no longer a display descriptor
                           simmon::FixEdidChecksum(b);
                       },
                       "", "", ""}),
    [](const ::testing::TestParamInfo<DescriptorCase>& info) { return std::string(info.param.name); });

TEST_F(DdcEdid, NumbersAndChromaticity) {
    simmon::EdidFields fields;
    fields.product = 0x2701;
    fields.serialNumber = 0x01020304;
    fields.week = 0xFF;
    fields.year = 2020;
    std::vector<uint8_t> block = Block(fields);
    // Byte 126 is the number of extension blocks; it is part of the checksum, which is why the sum
    // is fixed afterwards.
    block[126] = 1;
    simmon::FixEdidChecksum(block);
    Edid e = Parsed(block);
    EXPECT_EQ(e.productCode, 0x2701);
    EXPECT_EQ(e.serialNumber, 0x01020304u);
    EXPECT_EQ(e.year, 2020);
    EXPECT_TRUE(e.modelYear) << "week 0xFF marks a model year";
    EXPECT_EQ(e.version, 1);
    EXPECT_EQ(e.revision, 4);
    EXPECT_EQ(e.videoInput, 0xA5);
    EXPECT_EQ(e.features, 0x3A);
    EXPECT_EQ(e.extensionCount, 1);
    EXPECT_EQ(std::memcmp(e.raw, block.data(), 128), 0);
    // sRGB primaries in 10-bit fractions of 1024
    EXPECT_EQ(e.redX, 655);
    // The values are rounded, not cut: 0.33 * 1024 is 337.92 and gives 338, while 0.06 * 1024 is
    // 61.44 and gives 61.
    EXPECT_EQ(e.redY, 338);
    EXPECT_EQ(e.greenX, 307);
    EXPECT_EQ(e.greenY, 614);
    EXPECT_EQ(e.blueX, 154);
    EXPECT_EQ(e.blueY, 61);
    EXPECT_EQ(e.whiteX, 320);
    EXPECT_EQ(e.whiteY, 337);

    // Bytes 16 and 17 are the week and the year counted from 1990, so 30 means 2020. An ordinary
    // week such as 12 makes it a year of manufacture.
    block[16] = 12;
    block[17] = 30;
    simmon::FixEdidChecksum(block);
    Edid week = Parsed(block);
    EXPECT_EQ(week.year, 2020);
    EXPECT_FALSE(week.modelYear);
}

// Each block breaks one rule alone. The first has a good header and a sum that is off by one; the
// second has a wrong last header byte but a sum fixed to match.
TEST_F(DdcEdid, RejectedBlocksLeaveTheRecordUntouched) {
    std::vector<uint8_t> badSum = Block();
    badSum[127] = static_cast<uint8_t>(badSum[127] + 1);
    std::vector<uint8_t> badHeader = Block();
    badHeader[7] = 0x01;
    simmon::FixEdidChecksum(badHeader);
    for (std::vector<uint8_t>* block : {&badSum, &badHeader}) {
        Edid edid;
        // A fill that is neither zero nor likely data makes a partly written record show up in the
        // comparison.
        std::memset(&edid, 0xAB, sizeof edid);
        Edid before = edid;
        EXPECT_EQ(ParseEdid(block->data(), &edid), -1);
        EXPECT_EQ(std::memcmp(&edid, &before, sizeof edid), 0);
    }
    EXPECT_FALSE(IsEdidChkSumValid(badSum.data()));
    EXPECT_TRUE(IsEdidHeaderValid(badSum.data()));
    EXPECT_TRUE(IsEdidChkSumValid(badHeader.data()));
    EXPECT_FALSE(IsEdidHeaderValid(badHeader.data()));
    EXPECT_FALSE(IsEdidChkSumValid(nullptr));
    EXPECT_FALSE(IsEdidHeaderValid(nullptr));
    Edid edid;
    EXPECT_EQ(ParseEdid(nullptr, &edid), -1);
}

// --- reading over the bus ----------------------------------------------------------

const char* const kMonitor = R"(
bus 2
edid-mfg ABC
edid-serial X1234
edid-name ZORVEX 27Q
)";

// One exchange is enough for a good block: offset 00 is written to address 0x50, a pause of 55 ms
// follows, then all 128 bytes are read at once.
TEST_F(DdcEdid, GetEDIDReadsTheBlockAfterOnePause) {
    Use(kMonitor);
    Edid edid;
    ASSERT_EQ(GetEDID(2, &edid), 0);
    EXPECT_STREQ(edid.mfgId, "ABC");
    EXPECT_STREQ(edid.serial, "X1234");
    EXPECT_STREQ(edid.modelName, "ZORVEX 27Q");
    EXPECT_EQ(Written(2, 0x50), std::vector<std::string>{"00"});
    ASSERT_EQ(FramesOf('R', 2, 0x50).size(), 1u);
    EXPECT_EQ(FramesOf('R', 2, 0x50)[0].bytes.size(), 128u);
    std::vector<double> pauses = ReplyPausesMs(2);
    ASSERT_EQ(pauses.size(), 1u);
    EXPECT_PAUSE(pauses[0], 55.0);
    EXPECT_EQ(testlog::Count("ParseEDID ret= 0", 8), 1);
    std::vector<LogLine> lines = testlog::Lines();
    ASSERT_FALSE(lines.empty());
    // The hex dump is the last line logged. Its start shows the fixed 8-byte header and then 04
    // 43, the letters ABC.
    EXPECT_EQ(lines.back().message.rfind("EDID=  00 ff ff ff ff ff ff 00 04 43", 0), 0u);
}

// The fault has no count, so all three attempts fail. The transfers themselves succeed, and it is
// the parser's refusal that causes the retry.
TEST_F(DdcEdid, BadBlockIsReadThreeTimesWithGrowingPauses) {
    Use(std::string(kMonitor) + "fault bad-checksum on=edid\n");
    Edid edid;
    std::memset(&edid, 0x11, sizeof edid);
    Edid before = edid;
    EXPECT_EQ(GetEDID(2, &edid), -1);
    EXPECT_EQ(std::memcmp(&edid, &before, sizeof edid), 0);
    std::vector<double> pauses = ReplyPausesMs(2);
    ASSERT_EQ(pauses.size(), 3u);
    EXPECT_PAUSE(pauses[0], 55.0);
    EXPECT_PAUSE(pauses[1], 2000.0);
    EXPECT_PAUSE(pauses[2], 2500.0);
    EXPECT_EQ(testlog::Count("ParseEDID ret= -1", 8), 3);
}

// The fault is used up by the first read, so the second attempt succeeds after the longer pause of
// 2000 ms.
TEST_F(DdcEdid, FailedReadIsRetried) {
    Use(std::string(kMonitor) + "fault nack-read on=edid count=1\n");
    Edid edid;
    EXPECT_EQ(GetEDID(2, &edid), 0);
    EXPECT_EQ(testlog::Count("I2CRead failed (0xffffffff)", 7), 1);
    std::vector<double> pauses = ReplyPausesMs(2);
    ASSERT_EQ(pauses.size(), 2u);
    EXPECT_PAUSE(pauses[1], 2000.0);
}

// The bus opens but nothing answers on it. The write is tried three times, and no read follows a
// failed write.
TEST_F(DdcEdid, NothingAtTheAddressFailsAtOnce) {
    Use("bus 2\nmonitor 0\n");
    Edid edid;
    EXPECT_EQ(GetEDID(2, &edid), -1);
    EXPECT_EQ(testlog::Count("I2CWrite failed (0xffffffff)", 8), 3);
    EXPECT_TRUE(FramesOf('R', 2).empty());
}

// These failures come before the first write and are logged once each, so they are not retried as
// a failed transfer is.
TEST_F(DdcEdid, SetUpFailures) {
    const struct {
        const char* fault;
        int bus;
        const char* line;
    } cases[] = {{nullptr, 9, "I2COpen failed 9"},
                 {"funcs-fail", 2, "I2CCheckFuncsFlags failed (0xffffffff)"},
                 {"slave-fail addr=0x50", 2, "I2CSetAddr failed (0xffffffff)"}};
    for (const auto& c : cases) {
        Use(std::string(kMonitor) + (c.fault ? std::string("fault ") + c.fault + "\n" : ""));
        testlog::Clear();
        Edid edid;
        EXPECT_EQ(GetEDID(c.bus, &edid), -1);
        EXPECT_EQ(testlog::Count(c.line, 4), 1) << c.line;
        // The handle must be closed on these early exits too, or each failed call would leave one
        // open.
        EXPECT_EQ(simmon::OpenHandles(), 0);
        EXPECT_TRUE(FramesOf('W', c.bus).empty());
    }
    EXPECT_EQ(GetEDID(2, nullptr), -1);
    EXPECT_EQ(testlog::Count("parsedEdid NULL", 4), 1);
}

}  // namespace
