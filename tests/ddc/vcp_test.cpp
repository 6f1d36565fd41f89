#include <cstring>
#include <functional>
#include <set>

#include "ddc/vcp.h"
#include "sim_test.h"

namespace {

const char* const kMonitor = R"(
bus 3
vcp 0x10 50 100
vcp 0x12 70 100
subcode 0xe0 5 7
subtext 0xf0 2 AB
subtext 0xf0 6 HELLO WORLD
subtext-endless 0xf0 7
unsupported 0x14
)";

class DdcVcp : public SimTest {
protected:
    void SetUp() override {
        SimTest::SetUp();
        Use(kMonitor);
    }
    void UseWithFault(const std::string& fault) { Use(std::string(kMonitor) + "fault " + fault + "\n"); }
};

// --- frames -----------------------------------------------------------------------

struct FrameCase {
    const char* name;
    std::function<int()> run;
    std::vector<std::string> frames;
    std::function<void()> check;
};

void PrintTo(const FrameCase& c, std::ostream* os) { *os << c.name; }

class DdcVcpFrames : public DdcVcp, public ::testing::WithParamInterface<FrameCase> {};

TEST_P(DdcVcpFrames, WritesTheFramesWithTheirChecksums) {
    const FrameCase& c = GetParam();
    ASSERT_EQ(c.run(), 0);
    EXPECT_EQ(Written(3), c.frames);
    c.check();
}

unsigned short g_value;
unsigned char g_text[kVcpTextBufferSize];

INSTANTIATE_TEST_SUITE_P(
    Table, DdcVcpFrames,
    ::testing::Values(
        FrameCase{"Get", [] { return ReadIntWithCode(3, 0x10, &g_value); }, {"51 82 01 10 ac"},
                  [] { EXPECT_EQ(g_value, 50); }},
        FrameCase{"Set", [] { return WriteIntCode(3, 0x10, 0x0032); }, {"51 84 03 10 00 32 9a"},
                  [] { EXPECT_EQ(simmon::VcpCurrent(3, 0x10), 0x32); }},
        FrameCase{"SetBothBytes", [] { return WriteIntData(3, false, 0x10, 0, 0x1234); },
                  {"51 84 03 10 12 34 8e"}, [] { EXPECT_EQ(simmon::VcpCurrent(3, 0x10), 0x1234); }},
        FrameCase{"SubCodeRead", [] { return ReadIntWithSubCode(3, 0xE0, 5, &g_value); },
                  {"51 84 03 e0 85 00 dd", "51 82 01 e0 5c"},
                  [] { EXPECT_EQ(g_value, 7) << "only the low byte of the current value"; }},
        FrameCase{"SubCodeWriteDropsBit7", [] { return WriteIntSubCode(3, 0xE0, 0x85, 0x1234); },
                  {"51 84 03 e0 05 34 69"}, [] { EXPECT_EQ(simmon::SubValue(3, 0xE0, 5), 0x34); }},
        FrameCase{"SubCodeWriteThroughWriteIntData", [] { return WriteIntData(3, true, 0xE0, 5, 0xAB12); },
                  {"51 84 03 e0 05 12 4f"}, [] { EXPECT_EQ(simmon::SubValue(3, 0xE0, 5), 0x12); }},
        FrameCase{"TextFragments",
                  [] {
                      std::memset(g_text, 0, sizeof g_text);
                      return ReadData(3, true, true, 0xF0, 6, nullptr, g_text);
                  },
                  {"51 84 03 f0 86 00 ce", "51 82 01 f0 4c", "51 84 03 f0 86 01 cf", "51 82 01 f0 4c",
                   "51 84 03 f0 86 02 cc", "51 82 01 f0 4c"},
                  [] { EXPECT_STREQ(reinterpret_cast<char*>(g_text), "HELLO WORLD"); }}),
    [](const ::testing::TestParamInfo<FrameCase>& info) { return std::string(info.param.name); });

// --- reply check ------------------------------------------------------------------

std::vector<uint8_t> GoodReply() {
    std::vector<uint8_t> r = {0x6E, 0x88, 0x02, 0x00, 0x10, 0x00, 0x00, 0x64, 0x00, 0x32, 0};
    r[10] = CalculateResultCheckSum(r.data(), 8);
    return r;
}

struct ReplyCase {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> damage;
    const char* line;  // the one level-4 line, or null for success
};

void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

class DdcVcpReplyCheck : public DdcVcp, public ::testing::WithParamInterface<ReplyCase> {};

void Reseal(std::vector<uint8_t>& r) { r[10] = CalculateResultCheckSum(r.data(), 8); }

// Each case also breaks every later check, so the line shows which check comes first.
TEST_P(DdcVcpReplyCheck, ChecksInOrder) {
    const ReplyCase& c = GetParam();
    std::vector<uint8_t> reply = GoodReply();
    c.damage(reply);
    reply.resize(20, 0);
    unsigned short value = 0xBEEF;
    int ret = ValidateReadBuffer(reply.data(), 0x10, &value);
    std::vector<LogLine> errors;
    for (const LogLine& l : testlog::Lines()) {
        if (l.level <= 4) errors.push_back(l);
    }
    if (c.line == nullptr) {
        EXPECT_EQ(ret, 0);
        EXPECT_EQ(value, 50);
        EXPECT_TRUE(errors.empty());
        EXPECT_EQ(testlog::Count("Data received is code=10 data=50", 8), 1);
    } else {
        EXPECT_EQ(ret, -1);
        EXPECT_EQ(value, 0xBEEF) << "no value on a rejected reply";
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].message, c.line);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, DdcVcpReplyCheck,
    ::testing::Values(
        ReplyCase{"Length", [](auto& r) { r[1] = 0x87; r[2] = 0x03; r[3] = 1; r[4] = 0x11; }, "Data Count wrong 7"},
        ReplyCase{"Checksum", [](auto& r) { r[2] = 0x03; r[3] = 1; r[4] = 0x11; }, "Checksum not matching f2 f3"},
        ReplyCase{"ChecksumOffByOne", [](auto& r) { r[10] = static_cast<uint8_t>(r[10] + 1); },
                  "Checksum not matching f3 f2"},
        ReplyCase{"Opcode", [](auto& r) { r[2] = 0x03; r[3] = 1; r[4] = 0x11; Reseal(r); },
                  "VCP_FEATURE_REPLY_OP_CODE not received 3"},
        ReplyCase{"ResultCode", [](auto& r) { r[3] = 1; r[4] = 0x11; Reseal(r); }, "Unsupported VCP Code"},
        ReplyCase{"OtherCode", [](auto& r) { r[4] = 0x11; Reseal(r); }, "VCP Code not matching 11"},
        ReplyCase{"LengthWithoutHighBit", [](auto& r) { r[1] = 0x08; Reseal(r); }, nullptr},
        ReplyCase{"Good", [](auto&) {}, nullptr}),
    [](const ::testing::TestParamInfo<ReplyCase>& info) { return std::string(info.param.name); });

TEST_F(DdcVcp, ChecksumHelpers) {
    unsigned char frame[] = {0x6E, 0x51, 0x82, 0x01, 0x10};
    EXPECT_EQ(DDCChecksum(frame, 5, 0), 0xAC);
    EXPECT_EQ(DDCChecksum(frame, 5, 1), 0x50 ^ 0x51 ^ 0x82 ^ 0x01 ^ 0x10);
    EXPECT_EQ(DDCChecksum(nullptr, 5, 0), 0);
    EXPECT_EQ(CalculateResultCheckSum(nullptr, 8), 0);
    EXPECT_EQ(CalculateResultCheckSum(frame, -1), 0);
    EXPECT_EQ(testlog::Count("Input buffer NULL", 4), 3);
    unsigned char big[200] = {};
    EXPECT_EQ(CalculateResultCheckSum(big, 98), 0) << "longer than the work buffer";
}

// --- transactions through the simulated monitor -----------------------------------

TEST_F(DdcVcp, GetOfUnsupportedCodeMakesThreeAttemptsWithTheirPauses) {
    unsigned short value = 0;
    EXPECT_EQ(ReadIntWithCode(3, 0x14, &value), -1);
    EXPECT_EQ(Written(3), std::vector<std::string>(3, "51 82 01 14 a8"));
    std::vector<double> pauses = ReplyPausesMs(3);
    ASSERT_EQ(pauses.size(), 3u);
    EXPECT_PAUSE(pauses[0], 45.0);
    EXPECT_PAUSE(pauses[1], 1000.0);
    EXPECT_PAUSE(pauses[2], 1000.0);
    EXPECT_EQ(testlog::Count("Unsupported VCP Code", 4), 3);
    EXPECT_EQ(testlog::Count("Validation failed for i2c read data", 4), 3);
    EXPECT_EQ(FramesOf('O', 3).size(), 1u);
    EXPECT_EQ(FramesOf('C', 3).size(), 1u);
}

TEST_F(DdcVcp, ChecksumOffByOneIsRetriedWithTheLongPause) {
    UseWithFault("bad-checksum on=get count=1");
    unsigned short value = 0;
    EXPECT_EQ(ReadIntWithCode(3, 0x10, &value), 0);
    EXPECT_EQ(value, 50);
    EXPECT_EQ(Written(3), std::vector<std::string>(2, "51 82 01 10 ac"));
    EXPECT_EQ(testlog::Count("Checksum not matching f3 f2", 4), 1);
    std::vector<double> pauses = ReplyPausesMs(3);
    ASSERT_EQ(pauses.size(), 2u);
    EXPECT_PAUSE(pauses[1], 1000.0);
}

TEST_F(DdcVcp, ReplyForAnotherCodeIsRejectedDespiteItsChecksum) {
    UseWithFault("wrong-code on=get count=1");
    unsigned short value = 0;
    EXPECT_EQ(ReadIntWithCode(3, 0x10, &value), 0);
    EXPECT_EQ(testlog::Count("VCP Code not matching 11", 4), 1);
    EXPECT_EQ(Written(3).size(), 2u);
}

TEST_F(DdcVcp, FailedAndShortReadsAreRetried) {
    Use(std::string(kMonitor) + "fault nack-read on=get count=1\nfault short-read on=get skip=1 count=1\n");
    unsigned short value = 0;
    EXPECT_EQ(ReadIntWithCode(3, 0x12, &value), 0);
    EXPECT_EQ(value, 70);
    EXPECT_EQ(testlog::Count("I2CRead failed", 8), 1);
    EXPECT_EQ(testlog::Count("I2CRead failed read size not matching", 4), 1);
    EXPECT_EQ(testlog::Count("Read failed", 4), 2);
    std::vector<double> pauses = ReplyPausesMs(3);
    ASSERT_EQ(pauses.size(), 3u);
    EXPECT_PAUSE(pauses[0], 45.0);
    EXPECT_PAUSE(pauses[1], 1000.0);
    EXPECT_PAUSE(pauses[2], 1000.0);
}

TEST_F(DdcVcp, SlowMonitorAnswersTheSecondAttempt) {
    UseWithFault("slow on=get value=300");
    unsigned short value = 0;
    EXPECT_EQ(ReadIntWithCode(3, 0x10, &value), 0);
    EXPECT_EQ(value, 50);
    EXPECT_EQ(testlog::Count("Data Count wrong 0", 4), 1) << "the null message of a monitor not ready";
    EXPECT_EQ(Written(3).size(), 2u);
}

TEST_F(DdcVcp, GetWithoutAcknowledgeFailsEveryAttemptWithoutReading) {
    UseWithFault("nack-write on=get");
    unsigned short value = 0;
    EXPECT_EQ(ReadIntWithCode(3, 0x10, &value), -1);
    EXPECT_EQ(testlog::Count("Write failed", 4), 3);
    EXPECT_TRUE(FramesOf('R', 3).empty());
}

TEST_F(DdcVcp, SetWhoseFirstWriteFailsSucceedsSilentlyAndPauses) {
    UseWithFault("nack-write on=set count=1");
    int64_t start = simmon::MonotonicNs();
    EXPECT_EQ(WriteIntCode(3, 0x10, 0x0040), 0);
    int64_t end = simmon::MonotonicNs();
    EXPECT_EQ(Written(3), std::vector<std::string>(2, "51 84 03 10 00 40 e8"));
    for (const LogLine& l : testlog::Lines()) EXPECT_GT(l.level, 4) << l.message;
    EXPECT_EQ(simmon::VcpCurrent(3, 0x10), 0x40);
    std::vector<simmon::Frame> closes = FramesOf('C', 3);
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_GE((end - closes[0].ns) / 1e6, 55.0) << "the pause follows the close";
    EXPECT_GE((end - start) / 1e6, 55.0);
}

TEST_F(DdcVcp, SetThatNeverGetsThroughLogsOnceAndStillPauses) {
    UseWithFault("nack-write on=set");
    EXPECT_EQ(WriteIntCode(3, 0x10, 0x0040), -1);
    int64_t end = simmon::MonotonicNs();
    EXPECT_EQ(Written(3).size(), 3u);
    EXPECT_EQ(testlog::Count("Write Failed ", 4), 1);
    EXPECT_EQ(simmon::VcpCurrent(3, 0x10), 50);
    std::vector<simmon::Frame> closes = FramesOf('C', 3);
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_GE((end - closes[0].ns) / 1e6, 55.0);
}

TEST_F(DdcVcp, SubCodeReadIsASetThenAGet) {
    unsigned short value = 0;
    ASSERT_EQ(ReadIntWithSubCode(3, 0xE0, 5, &value), 0);
    std::vector<simmon::Frame> closes = FramesOf('C', 3);
    std::vector<simmon::Frame> writes = FramesOf('W', 3);
    ASSERT_EQ(closes.size(), 2u);
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_GE((writes[1].ns - closes[0].ns) / 1e6, 55.0) << "the Set's pause separates the two";
    std::vector<double> pauses = ReplyPausesMs(3);
    ASSERT_EQ(pauses.size(), 1u);
    EXPECT_PAUSE(pauses[0], 45.0);
}

TEST_F(DdcVcp, SubCodeReadStopsWhenItsSelectorCannotBeWritten) {
    UseWithFault("nack-write on=set");
    unsigned short value = 0;
    EXPECT_EQ(ReadIntWithSubCode(3, 0xE0, 5, &value), -1);
    EXPECT_EQ(testlog::Count("WriteIntCode failed", 4), 1);
    EXPECT_TRUE(Written(3).size() == 3u);
}

TEST_F(DdcVcp, TextOfTwoCharactersEndsAfterOneFragment) {
    unsigned char text[kVcpTextBufferSize] = {};
    unsigned int length = 0;
    bool done = false;
    ASSERT_EQ(WriteIntCode(3, 0xF0, 0x8200), 0);
    ASSERT_EQ(ReadSubString(3, 0xF0, text, &length, &done), 0);
    EXPECT_TRUE(done);
    EXPECT_EQ(length, 3u) << "the zero byte is stored and counted";
    EXPECT_STREQ(reinterpret_cast<char*>(text), "AB");
    EXPECT_EQ(testlog::Count("Subcode string read result AB", 8), 1);
}

TEST_F(DdcVcp, TextThatNeverEndsStopsAtTheBuffersLimit) {
    std::vector<unsigned char> buffer(kVcpTextBufferSize + 64, 0);
    std::memset(buffer.data() + kVcpTextBufferSize, 0x5A, 64);
    ASSERT_EQ(ReadString(3, 0xF0, 7, buffer.data()), 0);
    EXPECT_EQ(std::strlen(reinterpret_cast<char*>(buffer.data())), kVcpTextBufferSize - 1);
    for (size_t i = kVcpTextBufferSize; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], 0x5A) << "written past the buffer";
    std::vector<simmon::Frame> writes = FramesOf('W', 3);
    int selectors = 0;
    for (const simmon::Frame& f : writes) {
        if (f.bytes[2] != 0x03) continue;
        EXPECT_EQ(f.bytes[4], 0x87) << "the fragment number ran into the sub-code byte";
        EXPECT_EQ(f.bytes[5], selectors++);
    }
    EXPECT_EQ(selectors, 256);
    EXPECT_EQ(testlog::Count("Subcode string cut at 1023 bytes", 4), 1);
}

// --- set-up failures and arguments --------------------------------------------------

struct SetupCase {
    const char* name;
    const char* fault;  // null: a bus without device
    std::vector<std::pair<std::string, int>> lines;
};

void PrintTo(const SetupCase& c, std::ostream* os) { *os << c.name; }

class DdcVcpSetup : public DdcVcp, public ::testing::WithParamInterface<SetupCase> {};

TEST_P(DdcVcpSetup, FailsWithoutTrafficAndClosesTheDevice) {
    const SetupCase& c = GetParam();
    if (c.fault != nullptr) UseWithFault(c.fault);
    int bus = c.fault != nullptr ? 3 : 9;
    unsigned short value = 0;
    EXPECT_EQ(ReadIntWithCode(bus, 0x10, &value), -1);
    for (const auto& line : c.lines) EXPECT_EQ(testlog::Count(line.first, 4), line.second) << line.first;
    testlog::Clear();
    EXPECT_EQ(WriteIntCode(bus, 0x10, 1), -1);
    for (const auto& line : c.lines) EXPECT_EQ(testlog::Count(line.first, 4), line.second) << line.first;
    EXPECT_TRUE(FramesOf('W', bus).empty());
    EXPECT_EQ(FramesOf('O', bus).size(), FramesOf('C', bus).size());
}

INSTANTIATE_TEST_SUITE_P(
    Table, DdcVcpSetup,
    ::testing::Values(
        SetupCase{"NoDevice", nullptr,
                  {{"I2COpen failed busNum = /dev/i2c-9: No such file or directory", 1},
                   {"I2COpen failed busNum = /dev/i2c-9", 1}}},
        SetupCase{"FunctionsCheck", "funcs-fail",
                  {{"I2C_FUNCS failed", 1}, {"I2C failed to check flag (/dev/i2c-3)", 1}}},
        SetupCase{"SlaveAddress", "slave-fail", {{"I2C_SLAVE failed 37", 3}, {"I2CSetAddr failed", 1}}}),
    [](const ::testing::TestParamInfo<SetupCase>& info) { return std::string(info.param.name); });

// Administrators find a transaction's lines under its own name, not a helper's.
TEST_F(DdcVcp, LinesCarryTheTransactionsName) {
    using Names = std::set<std::string>;
    unsigned short value = 0;
    EXPECT_EQ(ReadIntWithCode(3, 0x14, &value), -1);
    EXPECT_EQ(testlog::FunctionsOf("WriteBuf=  "), Names{"ReadIntWithCode"});
    EXPECT_EQ(testlog::FunctionsOf("ReadBuf=  "), Names{"ReadIntWithCode"});
    EXPECT_EQ(testlog::FunctionsOf("Validation failed"), Names{"ReadIntWithCode"});
    EXPECT_EQ(testlog::FunctionsOf("Unsupported VCP Code"), Names{"ValidateReadBuffer"});
    testlog::Clear();
    EXPECT_EQ(ReadIntWithCode(9, 0x10, &value), -1);
    EXPECT_EQ(testlog::FunctionsOf("I2COpen failed busNum"), (Names{"I2COpen", "ReadIntWithCode"}));
    testlog::Clear();
    EXPECT_EQ(WriteIntCode(9, 0x10, 1), -1);
    EXPECT_EQ(testlog::FunctionsOf("I2COpen failed busNum"), (Names{"I2COpen", "WriteIntCode"}));
    testlog::Clear();
    unsigned char text[kVcpTextBufferSize] = {};
    unsigned int length = 0;
    bool done = false;
    ASSERT_EQ(WriteIntCode(3, 0xF0, 0x8200), 0);
    ASSERT_EQ(ReadSubString(3, 0xF0, text, &length, &done), 0);
    EXPECT_EQ(testlog::FunctionsOf("WriteBuf = "), Names{"WriteIntCode"});
    EXPECT_EQ(testlog::FunctionsOf("WriteBuf=  "), Names{"ReadSubString"});
    EXPECT_EQ(testlog::FunctionsOf("Subcode string read result"), Names{"ReadSubString"});
}

TEST_F(DdcVcp, NullOutputsFailBeforeOpening) {
    unsigned char text[kVcpTextBufferSize] = {};
    unsigned int length = 0;
    bool done = false;
    EXPECT_EQ(ReadIntWithCode(3, 0x10, nullptr), -1);
    EXPECT_EQ(ReadIntWithSubCode(3, 0xE0, 5, nullptr), -1);
    EXPECT_EQ(ReadSubString(3, 0xF0, nullptr, &length, &done), -1);
    EXPECT_EQ(ReadSubString(3, 0xF0, text, nullptr, &done), -1);
    EXPECT_EQ(ReadSubString(3, 0xF0, text, &length, nullptr), -1);
    EXPECT_EQ(ReadString(3, 0xF0, 6, nullptr), -1);
    EXPECT_EQ(testlog::Count("Argument NULL", 4), 6);
    testlog::Clear();
    EXPECT_EQ(ReadData(3, false, false, 0x10, 0, nullptr, text), -1);
    EXPECT_EQ(ReadData(3, true, false, 0xE0, 5, nullptr, text), -1);
    EXPECT_EQ(ReadData(3, true, true, 0xF0, 6, nullptr, nullptr), -1);
    EXPECT_EQ(testlog::Count("Argument NULL"), 0);
    EXPECT_EQ(testlog::Count("ReadIntWithCode ", 8), 1);
    EXPECT_EQ(testlog::Count("ReadIntWithSubCode Two bytes read", 8), 1);
    EXPECT_EQ(testlog::Count("ReadSubCode String read", 8), 1);
    EXPECT_TRUE(simmon::Frames().empty());
}

// --- transfers that carry PIN words ----------------------------------------------

int CountFrameLines() {
    int n = 0;
    for (const LogLine& l : testlog::Lines()) {
        for (const char* prefix : {"WriteBuf=", "WriteBuf =", "ReadBuf=", "Data received is"}) {
            if (l.message.rfind(prefix, 0) == 0) ++n;
        }
        for (const char* value : {"1234", "12 34", "4660"}) {
            if (l.message.find(value) != std::string::npos) ++n;
        }
    }
    return n;
}

TEST_F(DdcVcp, PinTransfersKeepFramesAndValuesOutOfTheLog) {
    unsigned short value = 0;
    for (bool secret : {false, true}) {
        testlog::Clear();
        ASSERT_EQ(WriteIntData(3, false, 0x12, 0, 0x1234, secret), 0);
        ASSERT_EQ(ReadData(3, false, false, 0x12, 0, &value, nullptr, secret), 0);
        ASSERT_EQ(value, 0x1234);
        ASSERT_EQ(WriteIntData(3, true, 0xE0, 5, 0x34, secret), 0);
        ASSERT_EQ(ReadData(3, true, false, 0xE0, 5, &value, nullptr, secret), 0);
        ASSERT_EQ(value, 0x34);
        if (secret) {
            EXPECT_EQ(CountFrameLines(), 0);
        } else {
            EXPECT_GT(CountFrameLines(), 4);
        }
    }
}

}  // namespace
