/*
 * Checks Timer with real signals and real waiting times, and EventUtil through its descriptor. The
 * timer tests with a handler share two globals that the handler writes, so each sets the count to
 * 0 before arming a timer. The test without a handler blocks the signal and collects it itself.
 * The event tests set and reset the event and look at the descriptor with poll and fcntl.
 */
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "common/util/event_util.h"
#include "common/util/timer.h"

namespace {

using std::chrono::milliseconds;

// This type may be written in a signal handler and read by the code it interrupts.
volatile sig_atomic_t g_expiries = 0;
volatile sig_atomic_t g_lastSignal = 0;

void OnExpiry(int signal) {
    // Stored before the count goes up, so a test that sees the new count also finds the signal.
    g_lastSignal = signal;
    g_expiries = g_expiries + 1;
}

bool WaitForExpiries(int count, milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (g_expiries < count && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(milliseconds(20));
    // Looks at the count once more, so an expiry during the last sleep still counts.
    return g_expiries >= count;
}

TEST(TimerTest, ArmedTimerRepeatsItsSignal) {
    g_expiries = 0;
    const int signal = SIGRTMIN;
    Timer timer(&OnExpiry, signal);
    // Longer than the one-second period used below, so a timer that ran from its construction
    // would show up.
    std::this_thread::sleep_for(milliseconds(1200));
    EXPECT_EQ(0, g_expiries);  // not armed yet
    auto armed = std::chrono::steady_clock::now();
    timer.SetTime(1);
    ASSERT_TRUE(WaitForExpiries(3, milliseconds(15000)));
    // Expiries come after about 1, 2 and 3 seconds; the bound leaves 100 ms of slack.
    EXPECT_GE(std::chrono::steady_clock::now() - armed, milliseconds(2900));
    EXPECT_EQ(signal, g_lastSignal);
}

TEST(TimerTest, DeletingBeforeTheFirstExpiryDropsIt) {
    g_expiries = 0;
    {
        Timer timer(&OnExpiry, SIGUSR2);
        timer.SetTime(1);
    }
    // Waits past the moment, one second after arming, at which the deleted timer would have fired.
    std::this_thread::sleep_for(milliseconds(1600));
    EXPECT_EQ(0, g_expiries);
}

// Kernel timer ids start at 0 in each process: a timer that failed to be created
// must not delete, when it goes, the process's first timer.
TEST(TimerTest, ATimerThatFailedToBeCreatedLeavesOtherTimersAlone) {
    g_expiries = 0;
    // Must be created before the failing timer, so that there is a timer to be harmed.
    Timer first(&OnExpiry, SIGRTMIN + 1);
    {
        Timer failed(&OnExpiry, 1000);  // no such signal: timer_create fails
        failed.SetTime(30);             // must not re-arm the first timer
    }
    first.SetTime(1);
    EXPECT_TRUE(WaitForExpiries(1, milliseconds(15000)));
}

bool SameMask(const sigset_t& a, const sigset_t& b) {
    for (int s = 1; s < NSIG; ++s)
        if (sigismember(&a, s) != sigismember(&b, s)) return false;
    return true;
}

// Without a handler the timer leaves every mask alone: the signal, blocked,
// goes to whoever waits for it, as the daemon's signal thread does.
TEST(TimerTest, ATimerWithoutHandlerSignalsTheThreadThatWaits) {
    const int signal = SIGRTMIN + 2;
    sigset_t wanted, saved, before, after;
    sigemptyset(&wanted);
    sigaddset(&wanted, signal);
    sigaddset(&wanted, SIGUSR1);  // a blocked signal the timer is not about
    // Blocked before the timer exists: with no handler, an unblocked real-time signal would end
    // the process.
    pthread_sigmask(SIG_BLOCK, &wanted, &saved);
    pthread_sigmask(SIG_SETMASK, nullptr, &before);
    {
        Timer timer(nullptr, signal);
        timer.SetTime(1);
        pthread_sigmask(SIG_SETMASK, nullptr, &after);
        EXPECT_TRUE(SameMask(before, after));
        struct sigaction now;
        sigaction(signal, nullptr, &now);
        EXPECT_EQ(SIG_DFL, now.sa_handler);

        // Holds the timer's signal alone, so a pending SIGUSR1 cannot satisfy the wait.
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, signal);
        siginfo_t info;
        struct timespec limit = {15, 0};
        EXPECT_EQ(signal, sigtimedwait(&only, &info, &limit));
        EXPECT_EQ(SI_TIMER, info.si_code);
        // The signal carries the Timer's address, by which a waiter can tell whose expiry it is.
        EXPECT_EQ(&timer, info.si_value.sival_ptr);
    }
    // The repeating timer is already gone here, so it does not go on firing once its signal is
    // unblocked.
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

TEST(EventUtilTest, SeveralSetsCountAsOneWakeUp) {
    EventUtil event;
    ASSERT_NE(-1, event.get_fd());
    EXPECT_EQ(POLLIN, event.get_events());
    EXPECT_EQ(0, event.SetEvent());
    EXPECT_EQ(0, event.SetEvent());
    EXPECT_EQ(0, event.SetEvent());
    EXPECT_EQ(0, event.ResetEvent());
    // The first reset took all three sets together, so nothing is left for a second.
    EXPECT_EQ(-1, event.ResetEvent());
}

TEST(EventUtilTest, ResetOfAnUnsetEventDoesNotBlock) {
    EventUtil event;
    EXPECT_EQ(-1, event.ResetEvent());
    EXPECT_EQ(-1, event.ResetEvent());
}

TEST(EventUtilTest, PollWakesOnSetAndStaysReadableUntilReset) {
    auto event = std::make_shared<EventUtil>();
    struct pollfd fd = {event->get_fd(), static_cast<short>(event->get_events()), 0};
    ASSERT_EQ(0, poll(&fd, 1, 0));

    std::thread setter([event] {
        std::this_thread::sleep_for(milliseconds(100));
        event->SetEvent();
    });
    int woke = poll(&fd, 1, 10000);
    // Joined before the assertion, which returns on failure: destroying a thread that is still
    // joinable ends the process.
    setter.join();
    ASSERT_EQ(1, woke);
    EXPECT_TRUE(fd.revents & POLLIN);

    // Polling does not use the event up; only the reset below does.
    for (int i = 0; i < 3; ++i) {
        fd.revents = 0;
        EXPECT_EQ(1, poll(&fd, 1, 0));
    }
    EXPECT_EQ(0, event->ResetEvent());
    EXPECT_EQ(0, poll(&fd, 1, 0));
}

TEST(EventUtilTest, EventWithoutDescriptorFailsEveryOperation) {
    EventUtil none(-1);
    EXPECT_EQ(-1, none.get_fd());
    EXPECT_EQ(-1, none.SetEvent());
    EXPECT_EQ(-1, none.ResetEvent());
}

TEST(EventUtilTest, DestructorClosesTheDescriptor) {
    int fd;
    {
        EventUtil event;
        fd = event.get_fd();
        ASSERT_NE(-1, fcntl(fd, F_GETFD));
    }
    // Nothing opens a descriptor in between, so the number cannot have been reused and the query
    // must fail.
    EXPECT_EQ(-1, fcntl(fd, F_GETFD));
}

}  // namespace
