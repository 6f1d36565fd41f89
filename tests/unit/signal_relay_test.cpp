#include "common/util/signal_relay.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// The process's pending signals, from /proc (bit n-1 for signal n).
uint64_t SharedPending() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("ShdPnd:", 0) == 0) return std::stoull(line.substr(7), nullptr, 16);
    return 0;
}

bool Pending(int signal) { return (SharedPending() >> (signal - 1)) & 1; }

// Sends the signal to the process and waits until it is no longer pending
// (taken), for at most the limit; false when it stayed pending.
bool SendAndSeeTaken(int signal, milliseconds limit = milliseconds(5000)) {
    kill(getpid(), signal);
    auto end = steady_clock::now() + limit;
    while (Pending(signal)) {
        if (steady_clock::now() > end) return false;
        std::this_thread::sleep_for(milliseconds(5));
    }
    return true;
}

// Records each reaction; the first one holds the reacting thread until released.
class Reactions {
public:
    void React(int signal) {
        std::unique_lock<std::mutex> lock(m_lock);
        m_seen.push_back(signal);
        m_changed.notify_all();
        if (m_seen.size() == 1) m_changed.wait(lock, [this] { return m_released; });
    }
    bool WaitFor(size_t count, milliseconds limit = milliseconds(10000)) {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, limit, [&] { return m_seen.size() >= count; });
    }
    void Release() {
        std::lock_guard<std::mutex> lock(m_lock);
        m_released = true;
        m_changed.notify_all();
    }
    std::vector<int> Seen() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_seen;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<int> m_seen;
    bool m_released = false;
};

// Releases the held reaction when a test leaves early, before the relay's
// destructor waits for it: declare it after the relay.
class ReleaseOnExit {
public:
    explicit ReleaseOnExit(Reactions& reactions) : m_reactions(reactions) {}
    ~ReleaseOnExit() { m_reactions.Release(); }

private:
    Reactions& m_reactions;
};

class SignalRelayTest : public ::testing::Test {
protected:
    void SetUp() override {
        sigemptyset(&m_set);
        for (int s : {SIGUSR1, SIGUSR2, SIGRTMIN + 1}) sigaddset(&m_set, s);
        pthread_sigmask(SIG_SETMASK, nullptr, &m_savedMask);
    }
    void TearDown() override {
        // What a test left pending goes before the mask comes back.
        struct timespec now = {0, 0};
        while (sigtimedwait(&m_set, nullptr, &now) > 0) {
        }
        pthread_sigmask(SIG_SETMASK, &m_savedMask, nullptr);
    }
    bool Start(SignalRelay& relay, Reactions& reactions) {
        return relay.Start(m_set, [&reactions](int s) { reactions.React(s); });
    }

    sigset_t m_set;
    sigset_t m_savedMask;
};

// Signals that come while a reaction runs are reacted to afterwards in the
// order they came and as often: the kernel alone would give the lower number
// first and one SIGUSR1 for two.
TEST_F(SignalRelayTest, ReactionsFollowArrivalOrderWhileTheThreadIsBusy) {
    Reactions reactions;
    SignalRelay relay;
    ReleaseOnExit release(reactions);
    ASSERT_TRUE(Start(relay, reactions));
    ASSERT_TRUE(SendAndSeeTaken(SIGUSR2));
    ASSERT_TRUE(reactions.WaitFor(1));  // the reacting thread is held from here
    const std::vector<int> after = {SIGRTMIN + 1, SIGUSR1, SIGUSR1, SIGUSR2};
    for (int s : after) EXPECT_TRUE(SendAndSeeTaken(s)) << "signal " << s << " stayed pending";
    reactions.Release();
    EXPECT_TRUE(reactions.WaitFor(1 + after.size()));
    relay.Stop();
    std::vector<int> expected = {SIGUSR2};
    expected.insert(expected.end(), after.begin(), after.end());
    EXPECT_EQ(expected, reactions.Seen());
}

// A stop waits for the reactions to what was taken; what comes later stays
// pending and ends nothing, the relay's handlers being none.
TEST_F(SignalRelayTest, StopReactsToWhatWasTakenAndLeavesLaterSignalsPending) {
    Reactions reactions;
    SignalRelay relay;
    ReleaseOnExit release(reactions);
    ASSERT_TRUE(Start(relay, reactions));
    ASSERT_TRUE(SendAndSeeTaken(SIGUSR1));
    ASSERT_TRUE(reactions.WaitFor(1));
    ASSERT_TRUE(SendAndSeeTaken(SIGUSR2));
    ASSERT_TRUE(SendAndSeeTaken(SIGRTMIN + 1));
    auto stopped = std::async(std::launch::async, [&] { relay.Stop(); });
    EXPECT_EQ(std::future_status::timeout, stopped.wait_for(milliseconds(200)));
    reactions.Release();
    stopped.get();
    EXPECT_EQ((std::vector<int>{SIGUSR1, SIGUSR2, SIGRTMIN + 1}), reactions.Seen());

    kill(getpid(), SIGUSR1);
    EXPECT_TRUE(Pending(SIGUSR1));
    EXPECT_EQ(3u, reactions.Seen().size());

    // Started again, it takes what waited.
    Reactions again;
    again.Release();
    ASSERT_TRUE(Start(relay, again));
    EXPECT_TRUE(again.WaitFor(1));
    relay.Stop();
    EXPECT_EQ(std::vector<int>{SIGUSR1}, again.Seen());
}

}  // namespace
