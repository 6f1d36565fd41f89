/*
 * Checks the watchdog on two levels: its decision rule alone, fed with arrays of readings, and the
 * real thread, driven by messages. A reading travels through CommandHub::m_lastPayload, and its
 * effect shows in ListenerLink::m_State and in the log. All of that is static state, so the
 * fixture puts payload and interval back after each test. The queue must be there before the
 * thread starts, and the thread is joined before the fixture removes the queue.
 */
#include "handlers/cmd_handler_watchdog/cmd_handler_watchdog.h"

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "handlers/command_handler/command_handler_internal.h"
#include "handlers/server_handler/server_handler_internal.h"
#include "../support/test_log.h"

namespace {

// The ticks (1-based) at which a run of readings resets the link.
std::vector<int> ResetTicks(const std::vector<uint8_t>& readings) {
    std::vector<int> resets;
    // Handed to every OnTick call of one run and fresh for the next, so the rows of a table do not
    // influence one another.
    uint8_t lastSeen = 0;
    for (size_t i = 0; i < readings.size(); ++i)
        if (CmdWDHandler::OnTick(readings[i], lastSeen)) resets.push_back(static_cast<int>(i + 1));
    return resets;
}

TEST(WatchdogRule, ResetsWhenInitIsLastOnTwoTicksInARow) {
    struct Row {
        std::vector<uint8_t> readings;
        std::vector<int> resets;
    };
    // A reset uses up the pair of 1s that caused it. In {2, 1, 1, 1, 1, 1} ticks 2 and 3 make the
    // first pair, ticks 4 and 5 the second, and tick 6 stands alone, which gives {3, 5}.
    const Row rows[] = {
        {{1, 1, 1, 1}, {2, 4}},
        {{1, 9, 1, 9}, {}},
        {{7, 7}, {}},
        {{1}, {}},  // the first tick only records
        {{0, 0, 0}, {}},
        {{1, 1, 1}, {2}},
        {{2, 1, 1, 1, 1, 1}, {3, 5}},
        {{1, 1, 15, 1, 1}, {2, 5}},
    };
    for (const Row& row : rows) EXPECT_EQ(row.resets, ResetTicks(row.readings)) << ::testing::PrintToString(row.readings);
}

// The watchdog thread with ticks posted by the test, one at a time.
class WatchdogThread : public ::testing::Test {
protected:
    void SetUp() override {
        // A minute between timer ticks keeps the timer out of the way, so that the ticks posted by
        // the test are the ones counted.
        CmdWDHandler::m_tickIntervalMs = 60000;
        ASSERT_TRUE(CmdWDHandler::Initialize());
    }
    void TearDown() override {
        // RunTicks has usually joined the thread already. One that is still running must be joined
        // here, as destroying a joinable std::thread ends the program.
        if (m_thread.joinable()) {
            CmdWDHandler::StopThread();
            m_thread.join();
        }
        CmdWDHandler::DeInitialize();
        CommandHub::m_lastPayload = 0;
        CmdWDHandler::m_tickIntervalMs = 60000;
    }
    void Start() { m_thread = std::thread(&CmdWDHandler::ThreadFunction); }

    // One tick reading the value; returns once the thread has taken the reading.
    void Tick(uint8_t reading) {
        CommandHub::m_lastPayload = reading;
        // Counted before the message goes out: the thread may log the tick at once, and a later
        // count would make the wait expect one line too many.
        size_t before = log.Count("TRIGGER_CMD_WATCHDOG (");
        CmdWDHandler::SendMessage(TRIGGER_CMD_WATCHDOG, nullptr, 0);
        ASSERT_TRUE(log.WaitFor("TRIGGER_CMD_WATCHDOG (", before + 1));
    }

    // Runs the readings through the thread, stops it, and tells from the log
    // which ticks reset the link (the thread handles messages in order).
    std::vector<bool> RunTicks(const std::vector<uint8_t>& readings) {
        ListenerLink::m_State = SERVER_STATE_CONNECTED;
        for (uint8_t v : readings) Tick(v);
        // The join lets the last tick finish its reset before the caller looks at the link state.
        CmdWDHandler::StopThread();
        m_thread.join();
        EXPECT_TRUE(log.WaitFor("CmdWDHandler thread exiting"));
        std::vector<bool> resets;
        std::istringstream lines(log.Text());
        for (std::string line; std::getline(lines, line);) {
            if (line.find("TRIGGER_CMD_WATCHDOG (") != std::string::npos) resets.push_back(false);
            // A reset belongs to the latest tick line above it: tick, tick, reset reads as {false,
            // true}. The check for an empty list matters because back() on an empty vector is
            // undefined.
            if (line.find("Resetting server connection") != std::string::npos && !resets.empty()) resets.back() = true;
        }
        return resets;
    }

    TestLog log;
    std::thread m_thread;
};

TEST_F(WatchdogThread, ResetsTheServerStateAtTheSecondAndFourthInitTick) {
    Start();
    EXPECT_EQ((std::vector<bool>{false, true, false, true}), RunTicks({1, 1, 1, 1}));
    EXPECT_EQ(SERVER_STATE_RESET, ListenerLink::m_State);
    EXPECT_EQ(2u, log.Count("Resetting server connection"));
    EXPECT_EQ(4u, log.Count("TRIGGER_CMD_WATCHDOG (0x01)"));
}

TEST_F(WatchdogThread, AlternatingOrOtherValuesNeverReset) {
    Start();
    EXPECT_EQ(std::vector<bool>(6, false), RunTicks({1, 9, 1, 9, 7, 7}));
    EXPECT_EQ(SERVER_STATE_CONNECTED, ListenerLink::m_State);
    EXPECT_EQ(0u, log.Count("Resetting server connection"));
}

TEST_F(WatchdogThread, OtherTriggersAreIgnoredAndStopEndsTheThread) {
    Start();
    // With 1 as the payload, either of the next two messages would, if it counted as a tick, make
    // the first real tick reset already.
    CommandHub::m_lastPayload = 1;
    unsigned char data[3] = {1, 2, 3};
    CmdWDHandler::SendMessage(TRIGGER_SERVER_MSG, data, sizeof data);
    CmdWDHandler::SendMessage(TRIGGER_INIT_SEQ, nullptr, 0);
    EXPECT_EQ((std::vector<bool>{false, true}), RunTicks({1, 1}));
    EXPECT_EQ(SERVER_STATE_RESET, ListenerLink::m_State);
}

TEST_F(WatchdogThread, TimerPostsTicksAtItsInterval) {
    // Set before Start, since the thread starts the timer. Two ticks take about 200 ms; the 20
    // seconds below are slack for a busy machine.
    CmdWDHandler::m_tickIntervalMs = 100;
    CommandHub::m_lastPayload = 1;
    ListenerLink::m_State = SERVER_STATE_CONNECTED;
    Start();
    EXPECT_TRUE(log.WaitFor("Resetting server connection", 1, std::chrono::seconds(20)));
    CmdWDHandler::StopThread();
    m_thread.join();  // the reset follows its log line
    EXPECT_EQ(SERVER_STATE_RESET, ListenerLink::m_State);
    EXPECT_TRUE(log.WaitFor("(WDOG) Timer Started"));
    // The function column names StartTimer, not the lambda it logs from.
    std::istringstream lines(log.Text());
    std::string line;
    while (std::getline(lines, line)) {
        if (line.find("(WDOG) Timer Started") != std::string::npos) {
            EXPECT_NE(std::string::npos, line.find("| StartTimer ")) << line;
        }
    }
}

TEST_F(WatchdogThread, AFailedReceiveEndsTheThread) {
    Start();
    // Makes sure the thread is up and running before its queue is taken away.
    ASSERT_TRUE(log.WaitFor("(WDOG) Timer Started"));
    CmdWDHandler::DeInitialize();  // the queue goes away under the thread
    m_thread.join();
    EXPECT_TRUE(log.WaitFor("ERROR: msgrcv failed CmdWDHandler"));
    EXPECT_TRUE(log.WaitFor("CmdWDHandler thread exiting"));
    // Gives TearDown a queue to remove again; the thread is joined already, so TearDown sends it
    // no stop.
    ASSERT_TRUE(CmdWDHandler::Initialize());
}

}  // namespace
