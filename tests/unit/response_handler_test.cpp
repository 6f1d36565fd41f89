/*
 * Drives ResponseHandler's static functions and records what its thread hands to
 * ServerHandler::SendBytes, which is defined here to append to a vector. Several tests post their
 * packets and a stop before starting the thread, so the outcome doesn't depend on timing. The
 * fixture creates the queue before a test and removes it afterwards, and a test that removes the
 * queue itself has to create it again for TearDown.
 */
#include "handlers/response_handler/response_handler.h"

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "handlers/server_handler/server_handler.h"

// Stand-in for the server link: records every packet the response thread hands over.
namespace {
// Guards g_sent while the response thread appends and the test thread copies it.
std::mutex g_sentLock;
std::vector<std::string> g_sent;
}  // namespace

// The packet is built with its length, so zero bytes inside it are kept. The text "throw" raises
// before anything is recorded and so never shows up in g_sent.
bool ServerHandler::SendBytes(const unsigned char* data, unsigned size) {
    std::string packet(reinterpret_cast<const char*>(data), size);
    if (packet == "throw") throw std::runtime_error("link broke");
    std::lock_guard<std::mutex> lock(g_sentLock);
    g_sent.push_back(packet);
    return true;
}

namespace {

using std::chrono::seconds;

class ResponseHandlerTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_sent.clear();
        ASSERT_TRUE(ResponseHandler::Initialize());
    }
    void TearDown() override {
        // Not joinable means never started, or already joined or detached by WaitForEnd. A running
        // thread must be stopped while the queue still exists, and joined before std::thread is
        // destroyed, which would otherwise terminate the process.
        if (m_thread.joinable()) {
            ResponseHandler::StopThread();
            m_thread.join();
        }
        ResponseHandler::DeInitialize();
    }

    // Call at most once per test: m_ended can be set a single time.
    void StartThread() {
        m_thread = std::thread([this] {
            m_tid = static_cast<pid_t>(syscall(SYS_gettid));
            ResponseHandler::ThreadFunction();
            m_ended.set_value();
        });
    }
    // True when the thread ended within the limit.
    bool WaitForEnd(seconds limit = seconds(10)) {
        // std::thread has no timed join, so the future supplies the limit and join() follows once
        // the thread is about to finish.
        if (m_endedFuture.wait_for(limit) != std::future_status::ready) {
            m_thread.detach();  // stuck: leave it to the end of the process
            return false;
        }
        m_thread.join();
        return true;
    }
    // The copy dies on return, so the message must hold its own bytes by then.
    static void Post(TriggerType_e trigger, const std::string& packet) {
        std::vector<unsigned char> copy(packet.begin(), packet.end());
        ResponseHandler::SendMessage(trigger, copy.data(), static_cast<unsigned>(copy.size()));
    }
    static std::vector<std::string> Sent() {
        std::lock_guard<std::mutex> lock(g_sentLock);
        return g_sent;
    }
    // True once the thread sits in msgrcv on its queue, within the limit.
    bool WaitUntilReceiving(seconds limit = seconds(10)) {
        auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            pid_t tid = m_tid.load();
            // Linux shows the number of the call a thread is blocked in as the first field. A
            // running thread shows a word instead, which fails the extraction. The file is
            // reopened each round for a fresh state.
            std::ifstream call("/proc/self/task/" + std::to_string(tid) + "/syscall");
            long number = -1;
            if (tid != 0 && call >> number && number == SYS_msgrcv) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    std::thread m_thread;
    std::atomic<pid_t> m_tid{0};
    std::promise<void> m_ended;
    // Must stay below m_ended, because members are initialised in order of declaration.
    std::future<void> m_endedFuture = m_ended.get_future();
};

// Of ten messages three come out: the two SERVER_MSG packets with content and the INIT_SEQ one.
TEST_F(ResponseHandlerTest, OnlyInitAndServerMessagesReachTheLink) {
    Post(TRIGGER_FEATURE_POLL, "poll answer");
    Post(TRIGGER_SERVER_MSG, "server 1");
    Post(TRIGGER_FEATURE_TD, "pin refresh");
    Post(TRIGGER_INIT_SEQ, "init");
    Post(TRIGGER_INTERNAL_CMD, "own command");
    Post(TRIGGER_SEND_INIT_PCKT, "user change");
    Post(TRIGGER_DEVICE_HOTPLUG, "hotplug");
    ResponseHandler::SendMessage(TRIGGER_SERVER_MSG, nullptr, 0);
    unsigned char byte = 'x';
    ResponseHandler::SendMessage(TRIGGER_SERVER_MSG, &byte, 0);
    // The explicit 7 keeps the bytes behind the zero; without it the string would end at "bin".
    Post(TRIGGER_SERVER_MSG, std::string("bin\0ary", 7));
    ResponseHandler::StopThread();

    StartThread();
    ASSERT_TRUE(WaitForEnd());
    EXPECT_EQ((std::vector<std::string>{"server 1", "init", std::string("bin\0ary", 7)}), Sent());
}

TEST_F(ResponseHandlerTest, CallerBufferMayBeReusedAtOnce) {
    std::vector<unsigned char> buffer = {'a', 'b', 'c'};
    ResponseHandler::SendMessage(TRIGGER_SERVER_MSG, buffer.data(), 3);
    buffer.assign({'x', 'y', 'z'});
    ResponseHandler::StopThread();
    StartThread();
    ASSERT_TRUE(WaitForEnd());
    EXPECT_EQ((std::vector<std::string>{"abc"}), Sent());
}

TEST_F(ResponseHandlerTest, PacketsLeaveInPostingOrderAcrossThreads) {
    StartThread();
    std::mutex orderLock;
    std::vector<std::string> posted;
    auto poster = [&](const std::string& tag) {
        for (int i = 0; i < 300; ++i) {
            // Without one lock over both steps, the other poster could slip in between and posted
            // would differ from the queue.
            std::lock_guard<std::mutex> lock(orderLock);  // posting order = msgsnd order
            std::string packet = tag + std::to_string(i);
            Post(TRIGGER_SERVER_MSG, packet);
            posted.push_back(packet);
        }
    };
    std::thread a(poster, "a");
    std::thread b(poster, "b");
    std::thread c([] {
        for (int i = 0; i < 300; ++i) Post(TRIGGER_FEATURE_POLL, "dropped");
    });
    a.join();
    b.join();
    c.join();
    ResponseHandler::StopThread();
    ASSERT_TRUE(WaitForEnd());
    EXPECT_EQ(posted, Sent());
}

// The stop is queued like a packet, so "after" lies behind it and stays unread.
TEST_F(ResponseHandlerTest, StopEndsTheThreadAfterEarlierPackets) {
    Post(TRIGGER_SERVER_MSG, "before 1");
    Post(TRIGGER_INIT_SEQ, "before 2");
    ResponseHandler::StopThread();
    Post(TRIGGER_SERVER_MSG, "after");
    StartThread();
    ASSERT_TRUE(WaitForEnd());
    EXPECT_EQ((std::vector<std::string>{"before 1", "before 2"}), Sent());
}

TEST_F(ResponseHandlerTest, StopIsHarmlessTwice) {
    StartThread();
    ResponseHandler::StopThread();
    ResponseHandler::StopThread();
    ASSERT_TRUE(WaitForEnd());
}

// No stop is posted; the exception alone has to end the thread.
TEST_F(ResponseHandlerTest, ExceptionFromTheLinkEndsTheThread) {
    Post(TRIGGER_SERVER_MSG, "first");
    Post(TRIGGER_SERVER_MSG, "throw");
    Post(TRIGGER_SERVER_MSG, "never");
    StartThread();
    ASSERT_TRUE(WaitForEnd());
    EXPECT_EQ((std::vector<std::string>{"first"}), Sent());
}

// A queue that is gone can never deliver a stop: the thread must not spin on it.
TEST_F(ResponseHandlerTest, ThreadEndsWhenItsQueueIsGone) {
    StartThread();
    // Removing the queue earlier would test a thread that never blocked on it.
    ASSERT_TRUE(WaitUntilReceiving());
    ResponseHandler::DeInitialize();
    ASSERT_TRUE(WaitForEnd());
    ASSERT_TRUE(ResponseHandler::Initialize());  // for TearDown
}

TEST_F(ResponseHandlerTest, ThreadEndsWhenTheQueueWasNeverCreated) {
    ResponseHandler::DeInitialize();
    ASSERT_EQ(-1, ResponseHandler::m_queue.Id());
    StartThread();
    ASSERT_TRUE(WaitForEnd());
    // Posting without a queue has to return normally.
    ResponseHandler::SendMessage(TRIGGER_SERVER_MSG, reinterpret_cast<unsigned char*>(const_cast<char*>("x")), 1);
    ASSERT_TRUE(ResponseHandler::Initialize());
}

}  // namespace
