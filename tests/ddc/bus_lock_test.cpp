// Every DDC/CI exchange holds flock on the bus device for its write, its pause
// and its read, as other DDC programs on the machine do; the bus devices are
// files here, as with the preload library's "devices".
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ddc/capability.h"
#include "ddc/enumerate.h"
#include "ddc/vcp.h"
#include "i2c/i2c_bus.h"
#include "../support/temp_dir.h"
#include "sim_test.h"

namespace {

const char* const kMonitor = R"(
bus 3
vcp 0x10 50 100
subcode 0xe0 5 7
subtext 0xf0 6 HELLO WORLD
capabilities (prot(monitor)vcp(10 E0 F0))
capabilities-fragment 8
edid-serial ZX1001
)";

class DdcBusLock : public SimTest {
protected:
    void SetUp() override {
        SimTest::SetUp();
        devices.write("i2c-3", "");
        Use("devices " + devices.path() + "\n" + kMonitor);
    }
    // A descriptor of the bus device of another program.
    int OpenDevice() const { return open(devices.file("i2c-3").c_str(), O_RDWR | O_CLOEXEC); }
    bool Free() const {
        int fd = OpenDevice();
        bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
        close(fd);
        return free;
    }

    TempDir devices;
};

struct ExchangeCase {
    const char* name;
    std::function<int()> run;
    std::string closes;  // the lock mark of each close: 'L' where the lock outlasts it
};

void PrintTo(const ExchangeCase& c, std::ostream* os) { *os << c.name; }

class DdcBusLockExchanges : public DdcBusLock, public ::testing::WithParamInterface<ExchangeCase> {};

TEST_P(DdcBusLockExchanges, EveryFrameIsMadeUnderTheLockAndNoneIsLeftHeld) {
    const ExchangeCase& c = GetParam();
    ASSERT_EQ(c.run(), 0);
    size_t frames = 0;
    std::string closes;
    for (const simmon::Frame& f : simmon::Frames()) {
        if (f.kind == 'W' || f.kind == 'R') {
            ++frames;
            EXPECT_EQ(f.lock, 'L') << f.kind << " " << HexBytes(f.bytes);
        }
        if (f.kind == 'C') closes += f.lock;
    }
    EXPECT_GT(frames, 0u);
    EXPECT_EQ(closes, c.closes) << "a Set's lock lasts through the pause after its close";
    EXPECT_TRUE(Free());
}

unsigned short g_value;
unsigned char g_text[kVcpTextBufferSize];
char g_caps[kCapabilityBufferSize];
Edid g_edid;

INSTANTIATE_TEST_SUITE_P(
    Table, DdcBusLockExchanges,
    ::testing::Values(
        ExchangeCase{"Get", [] { return ReadIntWithCode(3, 0x10, &g_value); }, "U"},
        ExchangeCase{"Set", [] { return WriteIntCode(3, 0x10, 40); }, "L"},
        ExchangeCase{"SubCodeRead", [] { return ReadIntWithSubCode(3, 0xE0, 5, &g_value); }, "LU"},
        ExchangeCase{"Text", [] { return ReadString(3, 0xF0, 6, g_text); }, "LULULU"},
        ExchangeCase{"Capabilities", [] { return ReadCapabString(3, g_caps); }, "U"},
        ExchangeCase{"Edid", [] { return GetEDID(3, &g_edid); }, "U"}),
    [](const ::testing::TestParamInfo<ExchangeCase>& info) { return std::string(info.param.name); });

// Another program's exchange is waited for: nothing reaches the monitor before
// it lets go of the bus.
TEST_F(DdcBusLock, AGetWaitsForAnotherProgramsExchange) {
    int other = OpenDevice();
    ASSERT_EQ(flock(other, LOCK_EX), 0);
    int64_t released = 0;
    std::thread holder([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the other program's exchange
        released = simmon::MonotonicNs();
        close(other);
    });
    unsigned short value = 0;
    EXPECT_EQ(ReadIntWithCode(3, 0x10, &value), 0);
    holder.join();
    EXPECT_EQ(value, 50);
    std::vector<simmon::Frame> writes = FramesOf('W', 3);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_GT(writes[0].ns, released);
    EXPECT_TRUE(testlog::FunctionsOf("I2C bus").empty());
}

// A holder that keeps the bus past the bound is named in the log, and the
// exchange goes on without the lock rather than not at all.
TEST_F(DdcBusLock, AHolderPastTheBoundIsLoggedAndTheExchangeGoesOn) {
    int other = OpenDevice();
    ASSERT_EQ(flock(other, LOCK_EX), 0);
    int handle = OpenDevice();
    auto start = std::chrono::steady_clock::now();
    {
        I2CBusLock lock(handle, 300);
        EXPECT_FALSE(lock.Held());
    }
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
    std::string prefix = "I2C bus " + devices.file("i2c-3") + " held by another program for ";
    int lines = 0;
    for (const LogLine& l : testlog::Lines()) {
        if (l.message.compare(0, prefix.size(), prefix) != 0) continue;
        ++lines;
        EXPECT_EQ(l.level, 5);
        EXPECT_NE(l.message.find(" ms; going on without its lock"), std::string::npos) << l.message;
    }
    EXPECT_EQ(lines, 1);
    close(other);
    close(handle);
}

// The lock is the exchange's alone: it ends with it while the handle stays open
// for the next one, and outlasts the handle's close when the pause comes after.
TEST_F(DdcBusLock, TheLockEndsWithItsExchange) {
    int handle = OpenDevice();
    {
        I2CBusLock lock(handle);
        EXPECT_TRUE(lock.Held());
        EXPECT_FALSE(Free());
    }
    EXPECT_TRUE(Free()) << "an exchange's lock ends with it, though the handle stays open for the next";
    {
        I2CBusLock lock(handle);
        close(handle);  // a Set's close, before its pause
        EXPECT_FALSE(Free());
    }
    EXPECT_TRUE(Free());
}

}  // namespace
