#pragma once

// Unit tests against the simulated monitors linked into the test program.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "../support/log_capture.h"
#include "simmon.h"

// Upper slack on a measured pause: what a busy machine may add to a sleep.
constexpr double kPauseSlackMs = 450.0;

std::string HexBytes(const std::vector<uint8_t>& bytes);

class SimTest : public ::testing::Test {
protected:
    void SetUp() override {
        testlog::Clear();
        simmon::Configure(simmon::Fixture());
    }
    void TearDown() override { EXPECT_EQ(simmon::OpenHandles(), 0) << "a device was left open"; }

    static void Use(const std::string& fixtureText) { simmon::Configure(simmon::FixtureFromText(fixtureText)); }
    // The frames of one kind ('W', 'R', 'O', 'C') on a bus, at an address (-1: any).
    static std::vector<simmon::Frame> FramesOf(char kind, int bus, int address = -1);
    // Hex text of every frame written on the bus at the address.
    static std::vector<std::string> Written(int bus, int address = 0x37);
    // For each write answered by a read, the time between them in ms.
    static std::vector<double> ReplyPausesMs(int bus);
};

// The pause lies between its mandated length and that plus the slack.
#define EXPECT_PAUSE(measuredMs, mandatedMs)            \
    do {                                                \
        EXPECT_GE((measuredMs), (mandatedMs));          \
        EXPECT_LT((measuredMs), (mandatedMs) + kPauseSlackMs); \
    } while (0)
