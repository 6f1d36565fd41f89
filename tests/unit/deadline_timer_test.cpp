/*
 * Runs a timer class in real time and compares the moments at which its callback begins with the
 * configured delay. Relative and Absolute build a configuration, a Firings object supplies the
 * callback and stores the time points under a lock, and the test thread waits on that object or
 * sleeps before it looks. A delay is measured from a time point taken before the call that arms
 * the timer, and lower bounds sit slightly under the nominal value. Firings objects are declared
 * before the timers that call into them, so the timers are destroyed first.
 */
#include "common/util/deadline_timer.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Records the moments at which a timer's callback began.
class Firings {
public:
    // The returned lambda keeps a raw pointer to this object, so the object must outlive any timer
    // that may still call it. The time is stored before the busy sleep, so a recorded moment is a
    // callback's start, not its end.
    std::function<void()> Callback(milliseconds busy = milliseconds(0)) {
        return [this, busy] {
            {
                // The inner scope releases the lock before the sleep; otherwise a busy callback
                // would block WaitFor and Times for as long as it runs.
                std::lock_guard<std::mutex> lock(m_lock);
                m_times.push_back(Clock::now());
            }
            m_changed.notify_all();
            if (busy.count() > 0) std::this_thread::sleep_for(busy);
        };
    }
    // Returns at once when enough firings were recorded before the call, because the predicate is
    // tested first; false means the limit passed with fewer.
    bool WaitFor(size_t count, milliseconds limit = milliseconds(10000)) {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, limit, [&] { return m_times.size() >= count; });
    }
    // Hands out a copy made under the lock, so a test can index it while the timer's thread goes
    // on appending.
    std::vector<Clock::time_point> Times() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_times;
    }
    size_t Count() { return Times().size(); }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<Clock::time_point> m_times;
};

DeadlineTimerConfig Relative(uint32_t ms, bool repeat, std::function<void()> callback) {
    DeadlineTimerConfig config;
    config.intervalMs = ms;
    config.repeat = repeat;
    config.isRelative = true;
    config.callback = std::move(callback);
    std::strcpy(config.name, "TEST");
    return config;
}

DeadlineTimerConfig Absolute(const std::string& when, std::function<void()> callback) {
    DeadlineTimerConfig config;
    config.isRelative = false;
    // Copies at most one byte less than the array holds, so this call never writes the last byte.
    std::strncpy(config.absoluteTime, when.c_str(), sizeof config.absoluteTime - 1);
    config.callback = std::move(callback);
    std::strcpy(config.name, "ABST");
    return config;
}

// Truncates to whole milliseconds: 395.9 ms counts as 395.
long long MsBetween(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration_cast<milliseconds>(b - a).count();
}

TEST(DeadlineTimerTest, RelativeDelayCountsFromStartTimer) {
    Firings firings;
    DeadlineTimer timer(Relative(400, false, firings.Callback()));
    // If the countdown began in the constructor, the 400 ms would be over by now and the callback
    // would come right after the start, far below the 395 ms bound.
    std::this_thread::sleep_for(milliseconds(800));  // longer than the interval
    auto started = Clock::now();
    EXPECT_TRUE(timer.StartTimer());
    // A second start reports success but must not arm a second expiry, which the count taken 500
    // ms after the first firing would show.
    EXPECT_TRUE(timer.StartTimer());
    ASSERT_TRUE(firings.WaitFor(1));
    EXPECT_GE(MsBetween(started, firings.Times()[0]), 395);
    std::this_thread::sleep_for(milliseconds(500));
    EXPECT_EQ(1u, firings.Count());  // one-shot, and started once
}

TEST(DeadlineTimerTest, RepeatingPeriodDriftsByCallbackTime) {
    Firings firings;
    {
        // The next wait begins when the callback has returned, so starts lie 100 + 150 = 250 ms
        // apart. A shorter gap would mean the period ran on during the callback.
        DeadlineTimer timer(Relative(100, true, firings.Callback(milliseconds(150))));
        timer.StartTimer();
        ASSERT_TRUE(firings.WaitFor(5));
    }
    // The timer is destroyed by now, so the list is final; it may hold more than the five firings
    // waited for.
    auto times = firings.Times();
    for (size_t i = 1; i < times.size(); ++i)
        EXPECT_GE(MsBetween(times[i - 1], times[i]), 245) << "firing " << i;
}

TEST(DeadlineTimerTest, AbsoluteTimeInThePastFiresAtOnce) {
    // Two spellings are accepted: a month name, and a numeric month with a fraction of a second.
    for (const char* when : {"2001-Jan-02 03:04:05", "2001-01-02 03:04:05.250"}) {
        Firings firings;
        DeadlineTimer timer(Absolute(when, firings.Callback()));
        timer.StartTimer();
        EXPECT_TRUE(firings.WaitFor(1)) << when;
    }
}

TEST(DeadlineTimerTest, AbsoluteTimeIsUniversalTime) {
    Firings firings;
    auto started = Clock::now();
    // Read as local time, this text would be hours early east of Greenwich, firing at once, or
    // hours late west of it, outlasting the 10 s wait. On a machine set to UTC both readings
    // agree.
    auto at = boost::posix_time::microsec_clock::universal_time() + boost::posix_time::milliseconds(600);
    DeadlineTimer timer(Absolute(boost::posix_time::to_simple_string(at), firings.Callback()));
    timer.StartTimer();
    ASSERT_TRUE(firings.WaitFor(1));
    EXPECT_GE(MsBetween(started, firings.Times()[0]), 590);
}

TEST(DeadlineTimerTest, MalformedAbsoluteTimeFailsConstruction) {
    // An empty text, a plain word, a month 13 with a day 45, and a date without a time of day: the
    // constructor itself must throw, before anything is started.
    for (const char* when : {"", "tomorrow", "2024-13-45 10:00:00", "2024-Jan-05"}) {
        EXPECT_ANY_THROW(DeadlineTimer timer(Absolute(when, [] {}))) << "'" << when << "'";
    }
}

TEST(DeadlineTimerTest, RestartTimerKeepsOneShotFromFiring) {
    Firings firings;
    DeadlineTimer timer(Relative(1000, false, firings.Callback()));
    timer.StartTimer();
    // Ten restarts 200 ms apart span 2000 ms, twice the interval, so the timer stays silent only
    // if a restart begins the full 1000 ms again.
    for (int i = 0; i < 10; ++i) {
        std::this_thread::sleep_for(milliseconds(200));
        ASSERT_TRUE(timer.RestartTimer()) << i;
    }
    EXPECT_EQ(0u, firings.Count());
    auto restarted = Clock::now();
    ASSERT_TRUE(timer.RestartTimer());
    ASSERT_TRUE(firings.WaitFor(1));
    EXPECT_GE(MsBetween(restarted, firings.Times()[0]), 995);
    // Fired: its context has run out of work once the handler has returned.
    std::this_thread::sleep_for(milliseconds(500));
    EXPECT_FALSE(timer.RestartTimer());
    // Longer than the interval, so a refused restart that armed the timer anyway would add a
    // second firing.
    std::this_thread::sleep_for(milliseconds(1200));
    EXPECT_EQ(1u, firings.Count());
}

TEST(DeadlineTimerTest, RestartTimerRefusesRepeatingAbsoluteAndStoppedTimers) {
    Firings repeating;
    DeadlineTimer periodic(Relative(100, true, repeating.Callback()));
    periodic.StartTimer();
    EXPECT_FALSE(periodic.RestartTimer());
    EXPECT_TRUE(repeating.WaitFor(3));  // still running

    Firings absolute;
    // The date keeps this timer pending for the whole test, so its destruction must also end a
    // wait that is nowhere near over.
    DeadlineTimer later(Absolute("2999-Jan-01 00:00:00", absolute.Callback()));
    later.StartTimer();
    EXPECT_FALSE(later.RestartTimer());

    Firings stopped;
    DeadlineTimer oneShot(Relative(300, false, stopped.Callback()));
    oneShot.StartTimer();
    EXPECT_TRUE(oneShot.StopTimer());
    EXPECT_FALSE(oneShot.RestartTimer());
    // Outlasts the 300 ms interval, so an expiry that survived the stop or the refused restart
    // would be counted.
    std::this_thread::sleep_for(milliseconds(500));
    EXPECT_EQ(0u, stopped.Count());
}

TEST(DeadlineTimerTest, DeletingAPendingTimerDropsItsCallback) {
    Firings firings;
    auto timer = std::make_unique<DeadlineTimer>(Relative(200, false, firings.Callback()));
    timer->StartTimer();
    timer.reset();
    auto never = std::make_unique<DeadlineTimer>(Relative(100, false, firings.Callback()));
    never.reset();  // never started
    // Both timers report to the same Firings, and 500 ms exceeds both intervals, so one count
    // covers the two deletions.
    std::this_thread::sleep_for(milliseconds(500));
    EXPECT_EQ(0u, firings.Count());
}

TEST(DeadlineTimerTest, DeletionWaitsForARunningCallback) {
    std::atomic<bool> started{false};
    std::atomic<bool> finished{false};
    // The lambda writes to both flags by reference, so waiting in the destructor also keeps them
    // alive while it runs.
    auto timer = std::make_unique<DeadlineTimer>(Relative(10, true, [&] {
        started = true;
        std::this_thread::sleep_for(milliseconds(400));
        finished = true;
    }));
    timer->StartTimer();
    while (!started) std::this_thread::sleep_for(milliseconds(1));
    timer.reset();
    EXPECT_TRUE(finished.load());
}

TEST(DeadlineTimerTest, EmptyCallbackExpiresWithoutEffect) {
    // A null callback becomes an empty std::function, and calling one throws, so an expiry has to
    // pass it over.
    DeadlineTimerConfig config = Relative(5, true, nullptr);
    {
        DeadlineTimer timer(config);
        timer.StartTimer();
        std::this_thread::sleep_for(milliseconds(100));
    }
    // Once expired, the one-shot has no work left and refuses a restart (a restart
    // that still found it pending arms it again for another 5 ms).
    DeadlineTimer oneShot(Relative(5, false, nullptr));
    oneShot.StartTimer();
    auto deadline = Clock::now() + std::chrono::seconds(10);
    bool refused = false;
    while (!refused && Clock::now() < deadline) {
        // Far longer than the 5 ms a successful restart adds, so the next attempt normally finds
        // the timer expired.
        std::this_thread::sleep_for(milliseconds(100));
        refused = !oneShot.RestartTimer();
    }
    EXPECT_TRUE(refused);
}

TEST(DeadlineTimerTest, ConfigurationIsCopied) {
    Firings firings;
    std::unique_ptr<DeadlineTimer> timer;
    {
        DeadlineTimerConfig config = Relative(50, false, firings.Callback());
        timer = std::make_unique<DeadlineTimer>(config);
        // A timer that referred to this object would now find no callback and a 100 s interval,
        // beyond the 10 s that WaitFor allows.
        config.callback = nullptr;
        config.intervalMs = 100000;
    }
    timer->StartTimer();
    EXPECT_TRUE(firings.WaitFor(1));
}

// Restarts from another thread while the timer's thread handles expiries.
TEST(DeadlineTimerTest, RestartFromAnotherThreadWhileExpiring) {
    for (int round = 0; round < 20; ++round) {
        Firings firings;
        DeadlineTimer timer(Relative(1, false, firings.Callback()));
        timer.StartTimer();
        // With a 1 ms interval the restarts fall before, during and after the expiry. Their
        // results are ignored because acceptance and refusal are both valid here; only a firing in
        // the end is required.
        for (int i = 0; i < 200; ++i) timer.RestartTimer();
        ASSERT_TRUE(firings.WaitFor(1));
    }
}

}  // namespace
