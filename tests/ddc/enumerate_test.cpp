#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "ddc/enumerate.h"
#include "../support/log_capture.h"

#include <gtest/gtest.h>

namespace {

// A connector folder of a graphics card in sysfs, as a temporary folder.
class DdcConnectorFolder : public ::testing::Test {
protected:
    void SetUp() override {
        testlog::Clear();
        char pattern[] = "/tmp/zorvex-drm-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
    }
    void TearDown() override { std::system(("rm -rf " + folder_).c_str()); }
    void Entry(const std::string& name) { ASSERT_EQ(mkdir((folder_ + "/" + name).c_str(), 0755), 0); }
    int Bus() { return GetDRMI2CBusNum(&folder_[0]); }
    std::string folder_;
};

TEST_F(DdcConnectorFolder, BusOfTheI2CEntry) {
    Entry("i2c-4");
    Entry("edid");
    Entry("power");
    EXPECT_EQ(Bus(), 4);
    EXPECT_TRUE(testlog::Lines().empty());
}

TEST_F(DdcConnectorFolder, UnreadableNumberIsLoggedAndSkipped) {
    Entry("i2c-x1");
    EXPECT_EQ(Bus(), kNoLaptopBus);
    EXPECT_EQ(testlog::Count("StrToInt failed ", 4), 1);
    Entry("i2c-12");
    testlog::Clear();
    EXPECT_EQ(Bus(), 12);
    EXPECT_EQ(testlog::Count("StrToInt failed ", 4), 1);
}

TEST_F(DdcConnectorFolder, NoEntryOrNoFolder) {
    EXPECT_EQ(Bus(), kNoLaptopBus);
    char missing[] = "/tmp/zorvex-no-such-folder";
    EXPECT_EQ(GetDRMI2CBusNum(missing), kNoLaptopBus);
    EXPECT_EQ(GetDRMI2CBusNum(nullptr), kNoLaptopBus);
}

TEST(DdcEnumerate, NullArguments) {
    EXPECT_EQ(GetI2CDeviceBusNo(nullptr), -1);
    EXPECT_EQ(GetI2CDeviceNumbers(nullptr), -1);
}

}  // namespace
