#pragma once

#include <signal.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "common/util/event_util.h"

// Hands the signals of a set to one thread, one after the other, in the order
// they came. Every thread of the process blocks the set (threads inherit the
// mask of the thread that creates them), so no signal of it interrupts a call
// or runs a handler: a taker thread reads each from a signalfd as it comes
// and queues it, and the reacting thread runs the reaction for each. The
// kernel hands several pending signals over lowest number first and merges
// repeats of one; the taker, always waiting, keeps their order and count.
class SignalRelay {
public:
    using Reaction = std::function<void(int signal)>;

    SignalRelay() = default;
    ~SignalRelay();
    SignalRelay(const SignalRelay&) = delete;
    SignalRelay& operator=(const SignalRelay&) = delete;

    // Blocks the set in the calling thread and starts both threads; false
    // when the signalfd or the stop event cannot be made (the signals then
    // stay pending).
    bool Start(const sigset_t& signals, Reaction reaction);
    // Ends both threads once the reactions to every signal taken so far have
    // run; signals that come later stay pending. Never from the reaction.
    void Stop();

    // Signals taken and not yet reacted to beyond this many are dropped.
    static constexpr size_t kMaxWaiting = 65536;

private:
    void Take();
    void React();

    int m_signalFd = -1;
    std::unique_ptr<EventUtil> m_stop;  // made in Start: daemonisation closes what came before
    Reaction m_reaction;
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::deque<int> m_taken;
    bool m_ending = false;
    std::thread m_taker;
    std::thread m_reactor;
};
