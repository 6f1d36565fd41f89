/*
 * Checks how the capabilities string is read from a simulated monitor on bus 6 and how a single
 * reply is validated. A test loads a monitor, with optional fault lines, through the fixture,
 * calls ReadCapabString, then compares the text with the written offsets, the pauses and the log.
 * The read goes fragment by fragment, asking next for the offset after the bytes it has, until an
 * empty fragment or a full buffer ends it. The last tests call ValidateCapabReply and SetDelay
 * directly, with no monitor involved.
 */
#include <cstdio>
#include <cstring>

#include "ddc/capability.h"
#include "sim_test.h"

namespace {

class DdcCapability : public SimTest {
protected:
    // The extra text follows the capabilities line, so a fault line passed here must carry its own
    // line feed.
    void UseString(const std::string& caps, const std::string& extra = "") {
        Use("bus 6\ncapabilities " + caps + "\n" + extra);
    }
    // The offsets of the capabilities reads written, checking each frame's bytes.
    static std::vector<int> RequestedOffsets() {
        // A request is 51 83 f3, the offset's high and low byte, then a checksum. The checksum
        // also covers the destination 0x6E, which is not among the frame's bytes: 6E ^ 51 ^ 83 ^
        // F3 = 4F, so just the two offset bytes remain to be mixed in. Offset 288 is 01 20 and
        // gives 4F ^ 01 ^ 20 = 6E.
        std::vector<int> offsets;
        for (const simmon::Frame& f : FramesOf('W', 6, 0x37)) {
            EXPECT_EQ(f.bytes.size(), 6u);
            // EXPECT does not stop the function, so a frame of another size is skipped before its
            // bytes are indexed.
            if (f.bytes.size() != 6) continue;
            EXPECT_EQ(f.bytes[0], 0x51);
            EXPECT_EQ(f.bytes[1], 0x83);
            EXPECT_EQ(f.bytes[2], 0xF3);
            EXPECT_EQ(f.bytes[5], 0x4F ^ f.bytes[3] ^ f.bytes[4]) << "checksum";
            offsets.push_back(f.bytes[3] << 8 | f.bytes[4]);
        }
        return offsets;
    }
};

// Repeats a realistic text and cuts it at exactly the length asked for, often in mid-word; length
// 0 gives an empty string.
std::string Pattern(size_t length) {
    std::string text;
    while (text.size() < length) text += "(vcp(10 12 14(05 06 08) 60(0f 11 12) df)mccs_ver(2.2))";
    return text.substr(0, length);
}

std::vector<int> Offsets(int count, int step) {
    std::vector<int> out;
    for (int i = 0; i < count; ++i) out.push_back(i * step);
    return out;
}

// Three hundred characters push the offset past 255, so the tenth request (offset 288) proves that
// the high byte is sent first.
TEST_F(DdcCapability, RequestFrames) {
    UseString(Pattern(300));
    char text[kCapabilityBufferSize];
    ASSERT_EQ(ReadCapabString(6, text), 0);
    std::vector<std::string> written = Written(6);
    ASSERT_GE(written.size(), 10u);
    EXPECT_EQ(written[0], "51 83 f3 00 00 4f");
    EXPECT_EQ(written[1], "51 83 f3 00 20 6f");
    EXPECT_EQ(written[9], "51 83 f3 01 20 6e");
}

// An empty fragment marks the end of the string, so a string of 32 characters still costs a second
// request at 32. With 300, the fragment at 288 brings 12 characters and the one at 300 brings
// none, which makes eleven requests.
TEST_F(DdcCapability, StringsOfDifferentLengths) {
    const struct {
        size_t length;
        std::vector<int> offsets;
        size_t stored;
    } cases[] = {
        {0, {0}, 0},
        {32, {0, 32}, 32},
        {300, {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 300}, 300},
    };
    for (const auto& c : cases) {
        std::string caps = Pattern(c.length);
        UseString(caps);
        char text[kCapabilityBufferSize];
        // The filler makes a missing terminator visible, above all for the empty string, where
        // nothing else is written into the text.
        std::memset(text, 'x', sizeof text);
        EXPECT_EQ(ReadCapabString(6, text), 0) << c.length;
        EXPECT_EQ(std::string(text), caps.substr(0, c.stored));
        EXPECT_EQ(RequestedOffsets(), c.offsets) << c.length;
        std::vector<double> pauses = ReplyPausesMs(6);
        ASSERT_EQ(pauses.size(), c.offsets.size());
        for (double pause : pauses) EXPECT_PAUSE(pause, 55.0);
    }
}

// The 128 requests run from 0 to 4064. The last one has room for 31 of its 32 characters, since
// 4064 + 31 = 4095 and the final byte is the terminator. The cut is logged but still counts as
// success.
TEST_F(DdcCapability, StringPastTheBufferIsCutAndNoMoreIsAsked) {
    std::string caps = Pattern(5000);
    UseString(caps);
    // The 64 extra bytes behind the buffer are guards: a write past its end would change a Z.
    std::vector<char> buffer(kCapabilityBufferSize + 64, 'Z');
    EXPECT_EQ(ReadCapabString(6, buffer.data()), 0);
    EXPECT_EQ(std::strlen(buffer.data()), 4095u);
    EXPECT_EQ(std::string(buffer.data()), caps.substr(0, 4095));
    for (size_t i = kCapabilityBufferSize; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], 'Z') << "overrun";
    EXPECT_EQ(RequestedOffsets(), Offsets(128, 32)) << "the fragment at 4064 fills the buffer";
    EXPECT_EQ(testlog::Count("Capability string cut at 4095 bytes", 5), 1);
}

// The next offset is counted from the bytes received, not taken from the reply, so a monitor that
// reports odd offsets still yields the whole string.
TEST_F(DdcCapability, ReplyOffsetsThatDifferFromTheRequestAreAccepted) {
    std::string caps = Pattern(100);
    UseString(caps, "fault offset-skew on=caps value=7\n");
    char text[kCapabilityBufferSize];
    EXPECT_EQ(ReadCapabString(6, text), 0);
    EXPECT_EQ(std::string(text), caps);
    EXPECT_EQ(RequestedOffsets(), (std::vector<int>{0, 32, 64, 96, 100}));
}

// The same array serves both reads. A terminator alone would leave the old string's characters
// from index 8 on, so the whole buffer has to be cleared.
TEST_F(DdcCapability, ShorterStringLeavesNoTraceOfTheOldOne) {
    char text[kCapabilityBufferSize];
    UseString(Pattern(200));
    ASSERT_EQ(ReadCapabString(6, text), 0);
    UseString("(short)");
    ASSERT_EQ(ReadCapabString(6, text), 0);
    EXPECT_STREQ(text, "(short)");
    for (size_t i = 7; i < sizeof text; ++i) ASSERT_EQ(text[i], 0) << i;
}

// The attempt count belongs to the fragment, not to the whole read: offset 32 is asked three times
// with pauses of 55, 2000 and 2500 ms, and offset 64 starts again at 55.
TEST_F(DdcCapability, FragmentThatFailsTwiceSucceedsOnTheThirdAttempt) {
    std::string caps = Pattern(70);
    UseString(caps, "fault bad-checksum on=caps offset=32 count=2\n");
    char text[kCapabilityBufferSize];
    EXPECT_EQ(ReadCapabString(6, text), 0);
    EXPECT_EQ(std::string(text), caps);
    EXPECT_EQ(RequestedOffsets(), (std::vector<int>{0, 32, 32, 32, 64, 70}));
    std::vector<double> pauses = ReplyPausesMs(6);
    ASSERT_EQ(pauses.size(), 6u);
    const double expected[] = {55, 55, 2000, 2500, 55, 55};
    for (size_t i = 0; i < 6; ++i) EXPECT_PAUSE(pauses[i], expected[i]);
    EXPECT_EQ(testlog::Count("Capability failed @ trycnt=0 delay=55000 ", 4), 1);
    EXPECT_EQ(testlog::Count("Capability failed @ trycnt=1 delay=2000000 ", 4), 1);
    int checksumLines = 0;
    // The checksum line goes on after this prefix, so it is matched by its start; each match adds
    // 1 to the sum.
    for (const LogLine& l : testlog::Lines()) checksumLines += l.message.rfind("checksum not matching", 0) == 0;
    EXPECT_EQ(checksumLines, 2);
}

// The fault has no count and hits all three attempts. A count of 36 is one above the limit, 3
// bytes of opcode and offset plus 32 of text.
TEST_F(DdcCapability, FragmentThatFailsThreeTimesEndsTheRead) {
    std::string caps = Pattern(70);
    UseString(caps, "fault bad-length on=caps offset=32 value=36\n");
    char text[kCapabilityBufferSize];
    EXPECT_EQ(ReadCapabString(6, text), -1);
    EXPECT_EQ(std::string(text), caps.substr(0, 32)) << "the fragments read before stay";
    EXPECT_EQ(testlog::Count("Datacnt wrong 36", 4), 3);
    EXPECT_EQ(testlog::Count("Capability failed @ trycnt=2 delay=2500000 ", 4), 1);
    EXPECT_EQ(RequestedOffsets(), (std::vector<int>{0, 32, 32, 32}));
}

// The first attempt ends at its write and never reads, so the read fault is still waiting for the
// second attempt; the third succeeds.
TEST_F(DdcCapability, TransferFailuresOfAnAttempt) {
    std::string caps = Pattern(10);
    UseString(caps, "fault nack-write on=caps count=1\nfault nack-read on=caps count=1\n");
    char text[kCapabilityBufferSize];
    EXPECT_EQ(ReadCapabString(6, text), 0);
    EXPECT_EQ(std::string(text), caps);
    EXPECT_EQ(testlog::Count("I2CWrite Failed", 4), 1);
    EXPECT_EQ(testlog::Count("I2CRead Failed", 4), 1);
    EXPECT_EQ(testlog::Count("Capability failed @ trycnt=0 delay=55000 ", 4), 1);
    EXPECT_EQ(testlog::Count("Capability failed @ trycnt=1 delay=2000000 ", 4), 1);
    EXPECT_EQ(testlog::FunctionsOf("Capability failed"), std::set<std::string>{"ReadCapabFragment"});
    EXPECT_EQ(testlog::FunctionsOf("I2CWrite Failed"), std::set<std::string>{"ReadCapabFragment"});
}

// A null text is refused inside the attempt, so the three failures are logged as usual though no
// frame is written.
TEST_F(DdcCapability, NullTextFailsEveryAttemptWithoutTraffic) {
    UseString(Pattern(10));
    EXPECT_EQ(ReadCapabString(6, nullptr), -1);
    EXPECT_EQ(testlog::Count("Capability failed @ trycnt=0 delay=55000 ", 4), 1);
    EXPECT_EQ(testlog::Count("Capability failed @ trycnt=1 delay=2000000 ", 4), 1);
    EXPECT_EQ(testlog::Count("Capability failed @ trycnt=2 delay=2500000 ", 4), 1);
    EXPECT_TRUE(FramesOf('W', 6).empty());
}

// No monitor is loaded for the first call, so opening bus 9 fails. The slave address, unlike the
// open, is tried three times.
TEST_F(DdcCapability, SetUpFailures) {
    char text[kCapabilityBufferSize];
    EXPECT_EQ(ReadCapabString(9, text), -1);
    EXPECT_EQ(testlog::Count("I2COpen failed busNum = /dev/i2c-9: No such file or directory", 4), 1);
    UseString("(x)", "fault funcs-fail\n");
    EXPECT_EQ(ReadCapabString(6, text), -1);
    UseString("(x)", "fault slave-fail count=3\n");
    EXPECT_EQ(ReadCapabString(6, text), -1);
    EXPECT_EQ(testlog::Count("I2C_SLAVE failed 37", 4), 3);
    EXPECT_TRUE(FramesOf('W', 6).empty());
}

// Builds a reply whose count covers the opcode, two offset bytes and the text, so count 35 carries
// 32 characters in r[5] to r[36] and its checksum in r[37]. The sum starts at 0x50, and a nonzero
// checksumError spoils it. Counts above 35 get no checksum, as their length is refused first.
std::vector<uint8_t> CapsReply(int count, uint8_t opcode, uint8_t checksumError) {
    std::vector<uint8_t> r(50, 0);
    r[0] = 0x6E;
    r[1] = static_cast<uint8_t>(0x80 | count);
    r[2] = opcode;
    r[4] = 0x20;
    for (int i = 5; i < 40; ++i) r[i] = static_cast<uint8_t>('a' + i % 26);
    if (count <= 35) {
        uint8_t sum = 0x50;
        for (int i = 0; i <= count + 1; ++i) sum ^= r[i];
        r[count + 2] = sum ^ checksumError;
    }
    return r;
}

// Each rejected reply also breaks the later checks, so its line shows the order.
TEST_F(DdcCapability, ReplyChecksInOrder) {
    // The accepted counts are 3 to 35. Count 3 is the empty fragment, with length 0 and the offset
    // still at 10; count 35 moves the offset from 10 to 42.
    const struct {
        int count;
        uint8_t opcode;
        uint8_t checksumError;
        const char* line;  // prefix of the one line; null: accepted
    } cases[] = {
        {36, 0x00, 1, "Datacnt wrong 36"},  {2, 0xE3, 0, "Datacnt wrong 2"},
        {35, 0x00, 1, "Reply Opcode is wrong 0"}, {35, 0xE3, 1, "checksum not matching "},
        {35, 0xE3, 0, nullptr},              {3, 0xE3, 0, nullptr},
    };
    for (const auto& c : cases) {
        testlog::Clear();
        std::vector<uint8_t> reply = CapsReply(c.count, c.opcode, c.checksumError);
        char text[kCapabilityBufferSize] = {};
        int length = -1;
        int offset = 10;
        int ret = ValidateCapabReply(reply.data(), &length, &offset, text);
        std::vector<LogLine> lines = testlog::Lines();
        if (c.line != nullptr) {
            EXPECT_EQ(ret, -1);
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].message.rfind(c.line, 0), 0u) << lines[0].message;
            // If a refused reply moved the offset, a caller asking again from it would skip text.
            EXPECT_EQ(offset, 10);
        } else {
            EXPECT_EQ(ret, 0);
            EXPECT_EQ(length, c.count - 3);
            EXPECT_EQ(offset, 10 + c.count - 3);
            EXPECT_EQ(std::memcmp(text + 10, reply.data() + 5, c.count - 3), 0);
            EXPECT_TRUE(lines.empty());
        }
    }
    testlog::Clear();
    int length = 0;
    int offset = 0;
    char text[8];
    EXPECT_EQ(ValidateCapabReply(nullptr, &length, &offset, text), -1);
    EXPECT_TRUE(testlog::Lines().empty());
}

// Pauses are in microseconds. Attempts beyond the third keep its 2.5 seconds, and a null output is
// logged instead of written.
TEST_F(DdcCapability, AttemptPauses) {
    const struct {
        int attempt;
        unsigned int pause;
    } cases[] = {{0, 55000}, {1, 2000000}, {2, 2500000}, {7, 2500000}};
    for (const auto& c : cases) {
        unsigned int pause = 0;
        SetDelay(c.attempt, &pause);
        EXPECT_EQ(pause, c.pause);
    }
    SetDelay(0, nullptr);
    EXPECT_EQ(testlog::Count("Input arg NULL", 4), 1);
}

}  // namespace
