// The server link in-process against the test listener: states, reconnects,
// keep-alive, forwarding of received messages and sending.
#include "handlers/server_handler/server_handler_internal.h"

#include <sys/msg.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "application/settings.h"
#include "handlers/command_handler/command_handler_internal.h"
#include "handlers/response_handler/response_handler.h"
#include "handlers/server_handler/packet_format.h"
#include "listener_process.h"
#include "../support/test_log.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One message taken off the command queue, with the payload copied so that the queue's buffer can
// be freed at once.
struct Received {
    TriggerType_e trigger;
    std::string bytes;
};

template <typename Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds timeout = 15s) {
    // The predicate runs before the clock is looked at, so it is tried at least once. It may have
    // effects of its own: WaitCommandMessages empties the queue in it on every round.
    auto end = Clock::now() + timeout;
    while (!pred()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Gives two lower-case digits per byte, the high half first: 0x0a becomes "0a". This is the form
// in which SendHex passes payloads to the listener.
std::string Hex(const std::vector<uint8_t>& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// Holds what a test needs around the link. The link, the server handler and the command queue are
// static, so each test has to set them up and take them down again or its state would reach the
// next one.
class ServerLink : public ::testing::Test {
protected:
    void SetUp() override {
        // Some tests shorten these two times, so they are set back before each test.
        ListenerLink::m_keepAliveTimeoutMs = 40000;
        ListenerLink::m_pingIntervalMs = 30000;
        ASSERT_TRUE(CommandHub::m_queue.Create());
    }

    void TearDown() override {
        // The server thread posts to the command queue, so it has to end before the queue is
        // retired. The listener goes last, which leaves the link a peer while it closes.
        StopServer();
        CommandHub::m_queue.Retire();
        listener.Stop();
    }

    void StartListener(std::vector<std::string> args = {}) {
        // The assignment overwrites the process id without ending the old child, so a test that
        // calls this twice has to stop the listener in between.
        listener = ListenerProcess(log.dir().path(), std::move(args));
        listener.Start();
    }

    // Settings for the listener, then ServerHandler::Initialize.
    void InitializeServer(int retrySeconds = 1) {
        // The address contains the port, which is known only once the listener has been started.
        std::string xml = "<Config Version=\"1\"><Server Secure=\"0\"><Address>" + listener.Address() +
                          "</Address><RetryInterval>" + std::to_string(retrySeconds) +
                          "</RetryInterval></Server></Config>";
        log.dir().write("ZorvexDisplayService.xml", xml);
        // A failed ASSERT leaves only this helper. m_initialized then stays false and StopServer
        // skips DeInitialize.
        ASSERT_TRUE(Settings::Initialize(log.dir().file("ZorvexDisplayService.xml")));
        ASSERT_TRUE(ServerHandler::Initialize());
        m_initialized = true;
    }

    void StartServerThread(int retrySeconds = 1) {
        InitializeServer(retrySeconds);
        // With the thread running, the link connects and reconnects by itself. Tests that call
        // only InitializeServer do the connecting themselves.
        m_server = std::thread(&ServerHandler::ThreadFunction);
    }

    void StopServer() {
        // The thread has to be told to stop before the join, or the join would wait for a loop
        // that goes on. A second call finds nothing to join and m_initialized cleared.
        if (m_server.joinable()) {
            ServerHandler::StopThread();
            m_server.join();
        }
        if (m_initialized) ServerHandler::DeInitialize();
        m_initialized = false;
    }

    bool WaitState(int state, std::chrono::milliseconds timeout = 15s) {
        return WaitUntil([&] { return ListenerLink::m_State == state; }, timeout);
    }

    // Everything the link posted to the command queue so far.
    std::vector<Received> CommandMessages() {
        std::vector<Received> out;
        HandlerMessage_t m;
        // IPC_NOWAIT makes an empty queue end the loop instead of blocking it.
        while (msgrcv(CommandHub::m_queue.Id(), &m, sizeof m.text, 1, IPC_NOWAIT | MSG_NOERROR) != -1) {
            // The string is built with the given size because packets contain zero bytes, at which
            // a plain C string would stop.
            out.push_back({static_cast<TriggerType_e>(m.text.trigger),
                           m.text.data ? std::string(reinterpret_cast<char*>(m.text.data), m.text.size) : ""});
            std::free(m.text.data);
        }
        return out;
    }

    std::vector<Received> WaitCommandMessages(size_t count) {
        std::vector<Received> all;
        // Each look drains the queue, so the messages of all rounds are gathered in all. The
        // result can hold more than count, or fewer after a time-out.
        WaitUntil([&] {
            auto more = CommandMessages();
            all.insert(all.end(), more.begin(), more.end());
            return all.size() >= count;
        });
        return all;
    }

    TestLog log;
    // A placeholder that is not started; StartListener replaces it. Stop returns at once on it
    // because it has no process id.
    ListenerProcess listener{"/tmp"};
    std::thread m_server;
    bool m_initialized = false;
};

TEST(ServerCloseStatus, MapsToState) {
    EXPECT_EQ(SERVER_STATE_CLOSED_NORMAL, ListenerLink::StateForCloseStatus(1000));
    EXPECT_EQ(SERVER_STATE_CLOSED_GOING_AWAY, ListenerLink::StateForCloseStatus(1001));
    EXPECT_EQ(SERVER_STATE_CLOSED_GOING_AWAY, ListenerLink::StateForCloseStatus(1011));
    for (int other : {1002, 1003, 1006, 1008, 1012, 3000, 4000, 4999})
        EXPECT_EQ(SERVER_STATE_FAILED, ListenerLink::StateForCloseStatus(other)) << other;
}

TEST_F(ServerLink, ListenerCloseSetsTheStateByItsStatus) {
    StartListener();
    InitializeServer();
    for (int code : {1000, 1001, 1011, 4001}) {
        SCOPED_TRACE(code);
        // No server thread runs here, so nothing else reconnects between the rounds and the state
        // set by the close stays visible.
        ASSERT_TRUE(ListenerLink::Connect(true));
        ASSERT_EQ(SERVER_STATE_CONNECTED, ListenerLink::m_State);
        // Counted before the close, so that the wait below is for the record of this round.
        size_t before = listener.Records("disconnect").size();
        listener.Close(code);
        EXPECT_TRUE(WaitState(ListenerLink::StateForCloseStatus(code)));
        listener.WaitRecords("disconnect", before + 1);
        EXPECT_TRUE(log.WaitFor("Server closing(0x" + [&] {
            char buf[8];
            // The log gives the code in hexadecimal: 1000 appears as 0x3e8.
            std::snprintf(buf, sizeof buf, "%02x", code);
            return std::string(buf);
        }() + ")"));
    }
}

TEST_F(ServerLink, ConnectToNothingFails) {
    StartListener();
    // Starting and stopping the listener yields a port on which nothing listens any more.
    listener.Stop();
    InitializeServer();
    EXPECT_FALSE(ListenerLink::Connect(true));
    EXPECT_EQ(SERVER_STATE_FAILED, ListenerLink::m_State);
    EXPECT_FALSE(ServerHandler::SendBytes(reinterpret_cast<const unsigned char*>("x"), 1));
}

TEST_F(ServerLink, AddressesTheLibraryRejectsFail) {
    StartListener();
    InitializeServer();
    // These are a scheme other than WebSocket, an address with no host, one with a fragment, and a
    // text that is no address.
    for (const char* address : {"ftp://127.0.0.1:1/x", "ws:///nohost", "ws://127.0.0.1:1/x#frag", "not a uri"}) {
        SCOPED_TRACE(address);
        ListenerLink::m_strUri = address;
        EXPECT_FALSE(ListenerLink::Connect(true));
        EXPECT_EQ(SERVER_STATE_FAILED, ListenerLink::m_State);
    }
}

TEST_F(ServerLink, ReconnectsAfterEveryKindOfLoss) {
    StartListener();
    StartServerThread(1);
    ASSERT_EQ(1u, listener.WaitRecords("connect", 1).size());
    ASSERT_TRUE(WaitState(SERVER_STATE_CONNECTED));
    struct Loss {
        const char* name;
        std::function<void()> cause;
    };
    // The restart keeps the port, so the address in the settings stays valid for the last case.
    std::vector<Loss> losses = {
        {"close 1000", [&] { listener.Close(1000); }},
        {"close 1001", [&] { listener.Close(1001); }},
        {"close 1011", [&] { listener.Close(1011); }},
        {"close 4001", [&] { listener.Close(4001); }},
        {"dropped connection", [&] { listener.Drop(); }},
        {"watchdog reset", [] { ServerHandler::ResetServerState(); }},
        {"listener restart", [&] { listener.Restart(); }},
    };
    // Every connect asks the command handler for the init sequence; the next loss
    // comes only after that, since a loss in between rightly spares the request.
    size_t inits = 0;
    auto waitInits = [&](size_t count) {
        return WaitUntil([&] {
            // The comparison adds 1 for an init request and 0 for other messages. The total lives
            // outside the lambda because every look empties the queue.
            for (const Received& m : CommandMessages()) inits += m.trigger == TRIGGER_INIT_SEQ;
            return inits >= count;
        });
    };
    ASSERT_TRUE(waitInits(1));
    size_t connects = 1;
    for (const Loss& loss : losses) {
        SCOPED_TRACE(loss.name);
        loss.cause();
        ++connects;
        // The count runs on through the listener restart, so the record file has to keep its
        // earlier lines.
        ASSERT_EQ(connects, listener.WaitRecords("connect", connects).size());
        EXPECT_TRUE(WaitState(SERVER_STATE_CONNECTED));
        EXPECT_TRUE(waitInits(connects));
    }
    // Leaves time for a surplus request to turn up, since the check is for exactly one per connect
    // and not for at least one.
    std::this_thread::sleep_for(200ms);
    for (const Received& m : CommandMessages()) inits += m.trigger == TRIGGER_INIT_SEQ;
    EXPECT_EQ(connects, inits);
}

TEST_F(ServerLink, ResetReplacesTheClientAndTheOldCloseLeavesTheNewLinkUp) {
    StartListener();
    StartServerThread(1);
    ASSERT_EQ(1u, listener.WaitRecords("connect", 1).size());
    ServerHandler::ResetServerState();
    ASSERT_EQ(2u, listener.WaitRecords("connect", 2).size());
    // The replaced client closes normally; its close report is not about the new link.
    auto closed = listener.WaitRecords("disconnect", 1);
    ASSERT_EQ(1u, closed.size());
    // Connection 1 is the replaced one; the connection made after the reset must not be the one
    // reported here.
    EXPECT_EQ(1, closed[0].at("conn").as_integer());
    EXPECT_EQ(1000, closed[0].at("code").as_integer());
    EXPECT_TRUE(log.WaitFor("Server closing(0x3e8)"));
    ASSERT_TRUE(WaitState(SERVER_STATE_CONNECTED));
    std::this_thread::sleep_for(1500ms);  // more than a retry interval: no further connect
    EXPECT_EQ(SERVER_STATE_CONNECTED, ListenerLink::m_State);
    EXPECT_EQ(2u, listener.Records("connect").size());
}

TEST_F(ServerLink, EchoedPongsKeepTheLinkUp) {
    // 25 pings at 300 ms take about 7.5 seconds, which is three deadlines of 2.5 seconds. Without
    // pongs that move the deadline the link would be lost on the way.
    ListenerLink::m_keepAliveTimeoutMs = 2500;
    ListenerLink::m_pingIntervalMs = 300;
    StartListener({"--pong", "echo"});
    StartServerThread(1);
    ASSERT_TRUE(WaitState(SERVER_STATE_CONNECTED));
    // Several deadlines pass while the pongs come back.
    auto pings = listener.WaitRecords("ping", 25, 30s);
    ASSERT_GE(pings.size(), 25u);
    for (auto& p : pings) EXPECT_EQ("Are you there?", p.at("data").as_string());
    EXPECT_TRUE(log.WaitFor("Restart Keep alive timer", 20));  // a pong may still be on its way
    EXPECT_EQ(1u, listener.Records("connect").size());
    EXPECT_EQ(SERVER_STATE_CONNECTED, ListenerLink::m_State);
    EXPECT_EQ(0u, log.Count("Server Connection Interrupted"));
}

TEST_F(ServerLink, WithheldOrEmptyPongsLetTheDeadlineExpireAndTheLinkIsRebuilt) {
    ListenerLink::m_keepAliveTimeoutMs = 1500;
    ListenerLink::m_pingIntervalMs = 300;
    // One mode holds the pongs back and the other sends them without data. Neither may move the
    // deadline.
    for (const char* mode : {"none", "empty"}) {
        SCOPED_TRACE(mode);
        StartListener({"--pong", mode});
        StartServerThread(1);
        ASSERT_EQ(1u, listener.WaitRecords("connect", 1).size());
        // The deadline closes with 1002 and the next cycle connects again.
        auto closed = listener.WaitRecords("disconnect", 1);
        ASSERT_EQ(1u, closed.size());
        EXPECT_EQ(1002, closed[0].at("code").as_integer());
        EXPECT_TRUE(log.WaitFor("Server Connection Interrupted"));
        EXPECT_TRUE(log.WaitFor("Server abnormal close success"));
        EXPECT_EQ(2u, listener.WaitRecords("connect", 2).size());
        EXPECT_GE(listener.Records("ping").size(), 2u);
        EXPECT_EQ(0u, log.Count("Restart Keep alive timer"));
        StopServer();
        listener.Stop();
        // The counts of connects and disconnects start at 1 again in the next mode, so the records
        // of this one have to go.
        unlink(listener.RecordFile().c_str());
    }
}

TEST_F(ServerLink, UnsolicitedPongsPushTheDeadlineAndEmptyOnesDoNot) {
    ListenerLink::m_keepAliveTimeoutMs = 2500;
    ListenerLink::m_pingIntervalMs = 60000;  // no pings: only the listener's own pongs
    StartListener();
    StartServerThread(1);
    ASSERT_TRUE(WaitState(SERVER_STATE_CONNECTED));
    auto start = Clock::now();
    // Six seconds are more than two deadlines, so the link survives only if the pongs push the
    // deadline.
    while (Clock::now() - start < 6s) {
        listener.Control("send_pong", {{"data", ListenerProcess::Json::string("beat")}});
        std::this_thread::sleep_for(250ms);
    }
    EXPECT_EQ(1u, listener.Records("connect").size()) << "pongs with data keep the link";
    EXPECT_EQ(0u, listener.Records("disconnect").size());
    start = Clock::now();
    // Stops at the first disconnect, so that exactly one is found below.
    while (listener.Records("disconnect").empty() && Clock::now() - start < 10s) {
        listener.Control("send_pong", {{"data", ListenerProcess::Json::string("")}});
        std::this_thread::sleep_for(250ms);
    }
    auto closed = listener.Records("disconnect");
    ASSERT_EQ(1u, closed.size()) << "empty pongs do not";
    EXPECT_EQ(1002, closed[0].at("code").as_integer());
}

TEST_F(ServerLink, BinaryAndTextMessagesReachTheCommandHandlerAndEmptyOnesDoNot) {
    StartListener();
    StartServerThread(1);
    ASSERT_TRUE(WaitState(SERVER_STATE_CONNECTED));
    // Takes the init request off the queue first, so the two messages counted later are the ones
    // the listener sent.
    ASSERT_EQ(1u, WaitCommandMessages(1).size());  // TRIGGER_INIT_SEQ
    std::vector<uint8_t> packet = BuildGenericResponsePacket(1, 2, 0);
    listener.SendHex(Hex(packet));
    // Sent between the other two, so that it would show up as the second message if it were
    // forwarded.
    listener.SendHex("");
    listener.SendHex(Hex({'h', 'e', 'l', 'l', 'o'}), true);
    std::vector<Received> got = WaitCommandMessages(2);
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ(TRIGGER_SERVER_MSG, got[0].trigger);
    EXPECT_EQ(std::string(packet.begin(), packet.end()), got[0].bytes);
    EXPECT_EQ(TRIGGER_SERVER_MSG, got[1].trigger);
    EXPECT_EQ("hello", got[1].bytes);
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(CommandMessages().empty());
    EXPECT_EQ(2u, log.Count("Sending webserver msg to command handler"));
}

TEST_F(ServerLink, PacketsPostedWhileDownAreDroppedAndTheRestArriveInPostingOrder) {
    StartListener();
    ASSERT_TRUE(ResponseHandler::Initialize());
    std::thread response(&ResponseHandler::ThreadFunction);
    auto post = [](uint64_t key) {
        std::vector<uint8_t> p = BuildGenericResponsePacket(key, 7, 0);
        ResponseHandler::SendMessage(TRIGGER_SERVER_MSG, p.data(), static_cast<unsigned>(p.size()));
    };
    InitializeServer();
    post(1000);  // the link is not up yet
    // The connect waits for this line. Otherwise the packet with key 1000 might still be queued
    // when the link comes up and arrive as an extra one.
    EXPECT_TRUE(log.WaitFor("Websocket not ready for sending bytes"));
    ASSERT_TRUE(ListenerLink::Connect(true));
    for (uint64_t key = 0; key < 60; ++key) post(key);
    // The stop is requested right after the last post, yet all 60 packets are expected, so those
    // already queued have to go out before the thread ends.
    ResponseHandler::StopThread();
    response.join();
    ResponseHandler::DeInitialize();

    auto packets = listener.WaitRecords("packet", 60);
    ASSERT_EQ(60u, packets.size());
    for (uint64_t key = 0; key < 60; ++key) {
        EXPECT_EQ("GENERIC_RESPONSE", packets[key].at("type_name").as_string());
        EXPECT_EQ("binary", packets[key].at("kind").as_string());
        EXPECT_EQ(key, packets[key].at("fields").at("cmd_key").as_number().to_uint64());
    }
    EXPECT_EQ(1u, log.Count("Websocket not ready for sending bytes"));
}

TEST_F(ServerLink, AFrozenListenerHoldsNeitherTheReconnectNorTheStop) {
    StartListener();
    StartServerThread(1);
    ASSERT_TRUE(WaitState(SERVER_STATE_CONNECTED));
    listener.Freeze();
    // The replaced client's close goes unanswered; the next cycle connects anyway.
    size_t attempts = log.Count("Establishing connection");
    auto reset = Clock::now();
    ServerHandler::ResetServerState();
    // Waits for one line more than before the reset, so the first connect does not count.
    ASSERT_TRUE(log.WaitFor("Establishing connection", attempts + 1));
    EXPECT_LT(Clock::now() - reset, 4s) << "the library's close handshake takes 5 s";
    // The new connection can complete only once the listener answers again.
    listener.Thaw();
    EXPECT_TRUE(WaitState(SERVER_STATE_CONNECTED));

    // No thaw follows, because the listener's Stop in TearDown continues the process before it
    // ends it.
    listener.Freeze();
    auto stop = Clock::now();
    StopServer();
    EXPECT_LT(Clock::now() - stop, 4500ms);
    EXPECT_TRUE(log.WaitFor("Websocket close not completed"));
}

}  // namespace
