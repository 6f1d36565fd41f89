#include <sys/prctl.h>

#include <ctime>
#include <thread>

#include "i2c/i2c_bus.h"
#include "sim_test.h"

namespace {

class DdcI2CBus : public SimTest {
protected:
    void SetUp() override {
        SimTest::SetUp();
        Use("bus 4\nvcp 0x10 50 100\n");
    }
    void UseWithFault(const std::string& fault) { Use("bus 4\nvcp 0x10 50 100\nfault " + fault + "\n"); }
};

unsigned char kGet[] = {0x51, 0x82, 0x01, 0x10, 0xAC};

// The line names the path and the reason: a missing module and a refusing
// device policy read differently.
TEST_F(DdcI2CBus, FailedOpenGivesOneLineWithPathAndReason) {
    const struct {
        const char* fault;
        int bus;
        const char* line;
    } cases[] = {{nullptr, 42, "I2COpen failed busNum = /dev/i2c-42: No such file or directory"},
                 {"open-fail", 4, "I2COpen failed busNum = /dev/i2c-4: Permission denied"}};
    for (const auto& c : cases) {
        if (c.fault != nullptr) UseWithFault(c.fault);
        testlog::Clear();
        int handle = 7;
        EXPECT_EQ(I2COpen(c.bus, &handle), -1) << c.line;
        EXPECT_EQ(handle, -1);
        ASSERT_EQ(testlog::Lines().size(), 1u);
        EXPECT_EQ(testlog::Count(c.line, 4), 1) << testlog::Lines()[0].message;
    }
}

TEST_F(DdcI2CBus, RefusedAddressIsTriedThreeTimes) {
    UseWithFault("slave-fail addr=0x50");
    int handle = -1;
    ASSERT_EQ(I2COpen(4, &handle), 0);
    EXPECT_EQ(I2CSetAddr(handle, 0x50), -1);
    EXPECT_EQ(testlog::Count("I2C_SLAVE failed 50", 4), 3);
    EXPECT_EQ(I2CSetAddr(handle, 0x37), 0) << "only 0x50 is refused";
    EXPECT_EQ(I2CClose(handle), 0);
}

TEST_F(DdcI2CBus, AddressAcceptedOnTheThirdTry) {
    UseWithFault("slave-fail count=2");
    int handle = -1;
    ASSERT_EQ(I2COpen(4, &handle), 0);
    EXPECT_EQ(I2CSetAddr(handle, 0x37), 0);
    EXPECT_EQ(testlog::Count("I2C_SLAVE failed 37", 4), 2);
    I2CClose(handle);
}

TEST_F(DdcI2CBus, ShortReadIsAnErrorAndFailedReadOnlyDebug) {
    Use("bus 4\nvcp 0x10 50 100\nfault short-read value=11 count=1\nfault nack-read skip=1 count=1\n");
    int handle = -1;
    ASSERT_EQ(DeviceOpen(4, &handle), 0);
    unsigned char reply[20];
    ASSERT_EQ(I2CWrite(handle, kGet, 5), 0);
    EXPECT_EQ(I2CRead(handle, reply, 20), -1);
    EXPECT_EQ(testlog::Count("I2CRead failed read size not matching", 4), 1);
    ASSERT_EQ(I2CWrite(handle, kGet, 5), 0);
    EXPECT_LT(I2CRead(handle, reply, 20), 0);
    EXPECT_EQ(testlog::Count("I2CRead failed", 8), 1);
    EXPECT_EQ(testlog::Lines().size(), 2u);
    ASSERT_EQ(I2CWrite(handle, kGet, 5), 0);
    EXPECT_EQ(I2CRead(handle, reply, 20), 0);
    EXPECT_EQ(reply[9], 50);
    I2CClose(handle);
}

TEST_F(DdcI2CBus, ShortOrRefusedWriteFailsWithoutLogLine) {
    Use("bus 4\nfault short-write count=1\nfault nack-write skip=1 count=1\n");
    int handle = -1;
    ASSERT_EQ(DeviceOpen(4, &handle), 0);
    EXPECT_EQ(I2CWrite(handle, kGet, 5), -1);
    EXPECT_EQ(I2CWrite(handle, kGet, 5), -1);
    EXPECT_EQ(I2CWrite(handle, kGet, 5), 0);
    EXPECT_TRUE(testlog::Lines().empty());
    I2CClose(handle);
}

TEST_F(DdcI2CBus, DeviceOpenSelectsTheDisplayAddress) {
    int handle = -1;
    ASSERT_EQ(DeviceOpen(4, &handle), 0);
    ASSERT_EQ(I2CWrite(handle, kGet, 5), 0);
    ASSERT_EQ(FramesOf('W', 4).size(), 1u);
    EXPECT_EQ(FramesOf('W', 4)[0].address, 0x37);
    I2CClose(handle);
}

TEST_F(DdcI2CBus, DeviceOpenStopsAtTheFirstFailure) {
    EXPECT_EQ(DeviceOpen(4, nullptr), -1);
    EXPECT_TRUE(simmon::Frames().empty()) << "no device touched";
    UseWithFault("funcs-fail");
    int handle = -1;
    EXPECT_EQ(DeviceOpen(4, &handle), -1);
    EXPECT_EQ(testlog::Count("I2C_FUNCS failed", 4), 1);
    EXPECT_EQ(testlog::Count("I2C_SLAVE failed 37"), 0);
    EXPECT_GE(handle, 0) << "the caller closes what was opened";
    I2CClose(handle);
}

TEST_F(DdcI2CBus, DelayWaitsOnTheMonotonicClock) {
    timespec start, end;
    clock_gettime(CLOCK_MONOTONIC, &start);
    I2CDelay(20000);
    clock_gettime(CLOCK_MONOTONIC, &end);
    double ms = (end.tv_sec - start.tv_sec) * 1e3 + (end.tv_nsec - start.tv_nsec) / 1e6;
    EXPECT_GE(ms, 20.0);
}

// The pauses are minimums: the kernel's default slack (50 us) would only make them late.
TEST_F(DdcI2CBus, DelayAsksForTheLeastTimerSlack) {
    int slack = -1;
    std::thread([&slack] {
        I2CDelay(100);
        slack = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
    }).join();
    EXPECT_EQ(slack, 1);
}

}  // namespace
