#include <malloc.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "handlers/cmd_handler_watchdog/cmd_handler_watchdog.h"
#include "handlers/ddc_command_handler/ddc_command_handler.h"
#include "handlers/fw_update_handler/fw_update_handler.h"
#include "handlers/response_handler/response_handler.h"
#include "handlers/scheduler_notifier/scheduler_notify_handler.h"
#include "hub_test.h"
#include "../support/temp_dir.h"

namespace {

const std::vector<CodeEntry> kCodes = {
    {16, 0x10, 0x20},        // brightness, polled
    {18, 0x12, 0x00},        // contrast, not polled
    {4, 0x04, 0x20},         // factory reset: never read back
    {98, 0x62, 0x20},        // volume: followed by id 240
    {240, 0xEA, 0x00},       //
    {173, 0xAC, 0x20},       // low byte only
    {500, 0xF0, 0xC0, 2},    // asset tag, text
    {900, 0x12, 0x00},       // theft deterrence: timeout,
    {901, 0xEB, 0x00},       //   lock switch,
    {302, 0xE8, 0x00},       //   PIN low word,
    {303, 0xE9, 0x00},       //   PIN high word
    {501, 0xF0, 0x40, 3},    // sub-code alone
    {502, 0x12, 0x80},       // text flag alone: still a plain read
};

constexpr uint64_t kKey = 0x1122334455667788ULL;

bool Logged(const std::string& needle) {
    for (const LogLine& line : testlog::Lines())
        if (line.message.find(needle) != std::string::npos) return true;
    return false;
}

DisplayDetails_t* Display(size_t index) { return CommandHub::m_displayList.at(index).get(); }

// The (code, value) of every Set VCP Feature written to the monitor on bus, in order.
std::vector<std::pair<uint8_t, uint16_t>> SetsWritten(int bus) {
    std::vector<std::pair<uint8_t, uint16_t>> sets;
    for (const simmon::Frame& f : simmon::Frames())
        if (f.bus == bus && f.kind == 'W' && f.address == 0x37 && f.bytes.size() >= 7 && f.bytes[2] == 0x03)
            sets.emplace_back(f.bytes[3], static_cast<uint16_t>(f.bytes[4] << 8 | f.bytes[5]));
    return sets;
}

std::vector<Answer> Answers(const std::vector<Sent>& sent) {
    std::vector<Answer> all;
    for (const Sent& s : sent) all.push_back(ParseAnswer(s));
    return all;
}

TEST_F(HubTest, InitPacketHoldsTheActiveMonitorsOnly) {
    BuildList({3, 5});
    CommandHub::SendInitPacket("desk");
    Sent sent;
    ASSERT_TRUE(NextSent(&sent));
    EXPECT_EQ(sent.trigger, TRIGGER_INIT_SEQ);
    ASSERT_EQ(sent.bytes.size(), 702u);
    EXPECT_EQ(ReadU64(sent.bytes, 0), 702u);
    EXPECT_EQ(sent.bytes[563], 1);  // one entry
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&sent.bytes[564])), "ZX1001");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&sent.bytes[10 + 9 + 256 + 16])), "desk");
    EXPECT_EQ(CommandHandler::GetLastSendPayload(), PAYLOAD_TYPE_INIT);
    auto notices = NotifierMessages();
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_EQ(notices[0], std::make_pair(static_cast<uint32_t>(TRIGGER_ADD_NOTIFIER), std::string("ZX1001")));
    EXPECT_EQ(notices[1].second, "ZX1002");
}

TEST_F(HubTest, EmptyListSendsNoInitPacket) {
    CommandHub::m_lastPayload = PAYLOAD_TYPE_COMMAND;
    CommandHub::SendInitPacket("desk");
    Sent sent;
    EXPECT_FALSE(NextSent(&sent, 200));
    EXPECT_EQ(CommandHandler::GetLastSendPayload(), PAYLOAD_TYPE_COMMAND);
}

struct KeyCase {
    const char* name;
    std::vector<std::pair<std::string, uint64_t>> records;
    std::vector<uint64_t> capabilityKeys;  // entries of the answer, in order
    int keyedBus;                          // bus whose monitor took the first record's key
};

TEST_F(HubTest, MonitorKeyMatchesBySerialPrefixAndIsAnsweredWithCapabilities) {
    const std::vector<KeyCase> cases = {
        {"prefix, first match", {{"ZX100", 7}}, {7}, 3},
        {"empty serial matches the first monitor", {{"", 8}}, {8}, 3},
        {"inactive monitor is keyed but has no entry", {{"ZX1002", 9}}, {}, 5},
        {"no match", {{"NOPE", 1}}, {}, -1},
        {"a key given twice", {{"ZX1001", 5}, {"ZX1001", 5}}, {5, 5}, 3},
    };
    BuildList({3, 5});
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(c.name);
        PacketWriter w;
        for (const auto& [serial, key] : c.records) w.Text(serial, 64).U64(key);
        Dispatch(w.Packet(PAYLOAD_TYPE_MONITOR_KEY, static_cast<uint8_t>(c.records.size())));
        Sent sent;
        ASSERT_TRUE(NextSent(&sent));
        ASSERT_EQ(sent.Type(), PAYLOAD_TYPE_CAPABILITY);
        EXPECT_EQ(sent.bytes[9], c.capabilityKeys.size());
        size_t offset = 10;
        for (uint64_t key : c.capabilityKeys) {
            EXPECT_EQ(ReadU64(sent.bytes, offset), key);
            size_t length = sent.bytes[offset + 8] | (sent.bytes[offset + 9] << 8);
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(&sent.bytes[offset + 10]), length),
                      "(prot(monitor)vcp(04 10 12 62 AC DF F0))");
            offset += 10 + length;
        }
        EXPECT_EQ(sent.bytes.size(), offset);
        EXPECT_EQ(ReadU64(sent.bytes, 0), offset);
        EXPECT_EQ(CommandHandler::GetLastSendPayload(), PAYLOAD_TYPE_CAPABILITY);
        for (size_t i = 0; i < 2; ++i) {
            bool keyed = Display(i)->bus == c.keyedBus;
            EXPECT_EQ(Display(i)->monitorKey == c.records[0].second, keyed) << "bus " << Display(i)->bus;
            EXPECT_EQ(static_cast<bool>(Display(i)->ddcThread), keyed) << "bus " << Display(i)->bus;
        }
        CommandHub::StopDDCThreads();
        for (size_t i = 0; i < 2; ++i) {
            Display(i)->monitorKey = kNoMonitorKey;
            Display(i)->deviceActive = Display(i)->bus == 3;  // as the capability read left them
        }
    }
}

TEST_F(HubTest, RekeyingKeepsTheRunningThread) {
    BuildList({3});
    KeyAndMap("ZX1001", 1, kCodes);
    std::thread* first = Display(0)->ddcThread.get();
    KeyAndMap("ZX1001", 2, {});
    EXPECT_EQ(Display(0)->ddcThread.get(), first);
    EXPECT_EQ(Display(0)->monitorKey, 2u);
    Dispatch(CommandPacket(5, 2, {{16, CMD_TYPE_GET, 0}}));
    Sent sent;
    ASSERT_TRUE(NextSent(&sent));
    EXPECT_EQ(ParseAnswer(sent).monitorKey, 2u);
}

struct CommandCase {
    const char* name;
    const char* faults;
    uint16_t cmdId;
    uint8_t type;
    uint16_t value;
    uint8_t status;
    uint32_t answerValue;
    int writes;  // of the command's VCP code (-1: not checked)
    std::string text = "";
};

TEST_F(HubTest, PerMonitorCommandRules) {
    const std::vector<CommandCase> cases = {
        {"GET", "", 16, CMD_TYPE_GET, 0, 0, 60, 0},
        {"verified SET", "", 16, CMD_TYPE_SET, 70, 0, 70, 1},
        {"read-back matches on the second read", "fault nack-read on=get code=0x10 count=3\n", 16, CMD_TYPE_SET,
         70, 0, 70, 2},
        {"read-back never matches", "fault nack-read on=get code=0x10\n", 16, CMD_TYPE_SET, 70, 1, 70, 3},
        {"no-verify code", "fault nack-read on=get code=0x04\n", 4, CMD_TYPE_SET, 1, 0, 1, 1},
        {"pollFlag 0 is written once", "fault nack-read on=get code=0x12\n", 18, CMD_TYPE_SET, 20, 0, 20, 1},
        {"id 173 reads its low byte", "", 173, CMD_TYPE_GET, 0, 0, 0x34, 0},
        {"string GET", "", 500, CMD_TYPE_GET | CMD_TYPE_STRING, 0, 0, 8, -1, "ASSET-7"},
        {"failed string GET", "fault nack-read on=get code=0xf0\n", 500, CMD_TYPE_GET | CMD_TYPE_STRING, 0, 1, 0,
         -1},
        {"sub-code GET", "subcode 0xf0 3 42\n", 501, CMD_TYPE_GET, 0, 0, 42, -1},
        {"GET of a code with the text flag only", "", 502, CMD_TYPE_GET, 0, 0, 50, 0},
        {"unmapped GET", "", 999, CMD_TYPE_GET, 0, 1, 0, -1},
        {"unmapped SET", "", 999, CMD_TYPE_SET, 33, 1, 33, -1},
    };
    for (const CommandCase& c : cases) {
        SCOPED_TRACE(c.name);
        Use(std::string(kTwoMonitors).replace(std::string(kTwoMonitors).find("bus 5"), 0, c.faults));
        BuildList({3});
        KeyAndMap("ZX1001", kKey, kCodes);
        simmon::ClearFrames();
        Dispatch(CommandPacket(42, kKey, {{c.cmdId, c.type, c.value}}));
        Sent sent;
        ASSERT_TRUE(NextSent(&sent, 8000));
        EXPECT_EQ(sent.trigger, TRIGGER_SERVER_MSG);
        Answer a = ParseAnswer(sent);
        EXPECT_EQ(a.cmdKey, 42u);
        EXPECT_EQ(a.monitorKey, kKey);
        EXPECT_EQ(a.cmdId, c.cmdId);
        EXPECT_EQ(a.cmdType, c.type);
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(a.value, c.answerValue);
        EXPECT_EQ(a.text, c.text);
        EXPECT_EQ(sent.bytes.size(), c.text.empty() ? 34u : 35u + c.text.size());
        if (c.writes >= 0) {
            auto code = std::find_if(kCodes.begin(), kCodes.end(), [&](const CodeEntry& e) { return e.cmdId == c.cmdId; });
            ASSERT_NE(code, kCodes.end());
            EXPECT_EQ(WritesOf(3, code->vcp), static_cast<size_t>(c.writes));
        }
        CommandHub::StopDDCThreads();
        CommandHub::DeInitializeDisplayList();
        Drain(50);
        CommandQueueTriggers();
    }
    EXPECT_TRUE(Logged("Data mismatch (16, 0x0046, 0x0000)"));
}

TEST_F(HubTest, LowByteSetKeepsTheHighByteAndVolumeIsFollowedById240) {
    BuildList({3});
    KeyAndMap("ZX1001", kKey, kCodes);
    Dispatch(CommandPacket(1, kKey, {{173, CMD_TYPE_SET, 0x56}, {98, CMD_TYPE_SET, 40}}));
    std::vector<Answer> answers = Answers(Drain(1500));
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_EQ(answers[0].cmdId, 173);
    EXPECT_EQ(answers[0].status, 0);
    EXPECT_EQ(simmon::VcpCurrent(3, 0xAC), 0x1256);
    EXPECT_EQ(answers[1].cmdId, 98);
    EXPECT_EQ(answers[2].cmdId, 240);
    EXPECT_EQ(answers[2].cmdKey, 0u);
    EXPECT_EQ(answers[2].status, 0);
    EXPECT_EQ(simmon::VcpCurrent(3, 0xEA), 2);
}

TEST_F(HubTest, InactiveMonitorIsSkippedByCommandsAndAnsweredForRawCommands) {
    BuildList({3});
    KeyAndMap("ZX1001", kKey, kCodes);
    Display(0)->deviceActive = 0;
    Dispatch(CommandPacket(3, kKey, {{16, CMD_TYPE_GET, 0}}));
    EXPECT_TRUE(Logged("Key not matching 1234605616436508552"));
    Dispatch(PacketWriter().U64(4).U64(kKey).U8(CMD_TYPE_GET).U8(0x10).U16(0).Packet(PAYLOAD_TYPE_RAW_COMMAND, 1));
    std::vector<Answer> answers = Answers(Drain(500));
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].cmdKey, 4u);
    EXPECT_EQ(answers[0].status, 1);
    EXPECT_EQ(answers[0].value, 0u);
}

TEST_F(HubTest, PollReportsNewAndChangedValuesOnly) {
    BuildList({3});
    KeyAndMap("ZX1001", kKey, {{256, 0x10, 0}, {16, 0x10, 0x20}, {18, 0x12, 0}, {4, 0x04, 0}});
    CommandHub::PollCycle();  // first-poll id 256, then the polled id 16
    std::vector<Answer> first = Answers(Drain(500));
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0].cmdId, 256);
    EXPECT_EQ(first[1].cmdId, 16);
    EXPECT_EQ(first[1].cmdKey, 0u);
    EXPECT_EQ(first[1].value, 60u);
    CommandHub::PollCycle();
    EXPECT_TRUE(Drain(400).empty());
    Dispatch(CommandPacket(9, kKey, {{4, CMD_TYPE_SET, 1}}));  // a reset: every value is reported again
    Drain(400);
    CommandHub::PollCycle();
    EXPECT_EQ(Answers(Drain(500)).size(), 2u);
}

TEST_F(HubTest, PollSkipsAMonitorWhosePreviousPollIsStillQueued) {
    BuildList({3});
    KeyAndMap("ZX1001", kKey, {{256, 0x10, 0}, {16, 0x10, 0x20}, {18, 0x12, 0x20}, {20, 0x62, 0}});
    // A monitor slower than the interval: ticks keep coming while twenty reads
    // (45 ms each at least) and the first cycle's wait.
    Dispatch(CommandPacket(1, kKey, std::vector<std::tuple<uint16_t, uint8_t, uint16_t>>(20, {20, CMD_TYPE_GET, 0})));
    for (int tick = 0; tick < 5; ++tick) CommandHub::PollCycle();
    Dispatch(CommandPacket(7, kKey, {{18, CMD_TYPE_GET, 0}}));
    std::vector<Answer> answers = Answers(Drain(1000));
    ASSERT_EQ(answers.size(), 24u) << "the twenty, one cycle's reads (256, 16, 18), then the command";
    EXPECT_EQ(answers[20].cmdKey, 0u);
    EXPECT_EQ(answers[23].cmdKey, 7u);
    EXPECT_EQ(ReadsOf(3, 0x12), 2u) << "code 0x12: one poll read and the command's";
    EXPECT_TRUE(Logged("monitor " + std::to_string(kKey) + " previous poll still queued"));
    CommandHub::PollCycle();  // done: the next cycle reads again
    Drain(400);
    EXPECT_EQ(ReadsOf(3, 0x12), 3u);
}

void FillCommandQueue() {
    while (CommandHub::m_queue.Post(TRIGGER_FEATURE_TD, nullptr,
                              0, false) != PostResult::Failed) {
    }
}

// A step that has not returned within the limit is taken as hung.
bool ReturnsWithin(std::function<void()> step, int seconds = 20) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    std::thread([step = std::move(step), done] {
        step();
        done->set_value();
    }).detach();
    return finished.wait_for(std::chrono::seconds(seconds)) == std::future_status::ready;
}

bool LoggedWithin(const std::string& needle, int seconds = 20) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!Logged(needle)) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// A thread stuck in a join or a send cannot be taken back: the program ends
// here rather than tear down the hub under it.
void EndIfHung(bool hung, const char* what) {
    if (!hung) return;
    ADD_FAILURE() << what;
    std::fprintf(stderr, "hung: %s\n", what);
    std::fflush(nullptr);
    std::_Exit(1);
}

// A tick must never wait on the command queue: the command thread joins the
// timer's thread while the queue is full (a connect, the stop).
TEST_F(HubTest, TicksNeverWaitOnAFullCommandQueue) {
    EndIfHung(!ReturnsWithin(FillCommandQueue), "a post that must not wait waited on the full queue");
    CommandHub::m_nPollInterval = 1;
    CommandHub::StartTimers();
    EXPECT_TRUE(LoggedWithin("Poll Timer timeout")) << "a tick finds the queue full";
    EndIfHung(!ReturnsWithin([] { CommandHub::StopTimers(); }), "StopTimers joins a tick stuck in msgsnd");

    // A sender that waits on the full queue holds the send lock; a tick still returns.
    std::thread waiting([] { CommandHandler::SendMessage(TRIGGER_DEVICE_HOTPLUG, nullptr, 0); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EndIfHung(!ReturnsWithin([] { CommandHandler::SendMessage(TRIGGER_FEATURE_POLL, nullptr, 0, false); }),
              "a tick waited behind a waiting sender");
    EndIfHung(!ReturnsWithin([] {
        std::vector<uint8_t> triggers;
        while (std::find(triggers.begin(), triggers.end(), TRIGGER_DEVICE_HOTPLUG) == triggers.end()) {
            std::vector<uint8_t> more = CommandQueueTriggers();
            triggers.insert(triggers.end(), more.begin(), more.end());
        }
    }), "the waiting sender's message never came as the queue emptied");
    waiting.join();
    CommandHub::m_nPollInterval = 20;
}

// Each receiving thread whose queue is gone (here: never created) logs the
// failed receive under its own thread function, at its level, and ends: it
// could never receive its stop.
TEST_F(HubTest, ReceiveLoopsLogTheirFailureAndEndWhenTheirQueueIsGone) {
    auto display = std::make_shared<DisplayDetails_t>();
    display->monitorKey = kKey;
    auto monitor = std::make_shared<DDCCommandHandler>(display.get());
    monitor->queue.Retire();
    ResponseHandler::DeInitialize();
    SchedulerNotifyHandler::m_queue.Retire();
    FWUPHandler::m_queue.Retire();
    CmdWDHandler::m_queue.Retire();
    const struct {
        const char* thread;
        std::function<void()> run;
        int level;
        std::string line;
    } cases[] = {
        {"response", [] { ResponseHandler::ThreadFunction(); }, 4, "ERROR: msgrcv failed ResponseHandler 22"},
        {"firmware", [] { FWUPHandler::ThreadFunction(); }, 4, "ERROR: msgrcv failed FWHandler 22"},
        {"notifier", [] { SchedulerNotifyHandler::ThreadFunction(); }, 4, "ERROR: msgrcv failed SchedulerNotify 22"},
        {"watchdog", [] { CmdWDHandler::ThreadFunction(); }, 4, "ERROR: msgrcv failed CmdWDHandler 22"},
        {"monitor", [monitor, display] { DDCCommandHandler::ThreadFunction(monitor.get()); }, 8,
         "ERROR DDCCommandHandler msgrcv 22"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.thread);
        testlog::Clear();
        bool ended = ReturnsWithin(c.run);
        EndIfHung(!ended, "a receive loop went on without its queue");
        EXPECT_EQ(testlog::Count(c.line, c.level), 1);
        EXPECT_EQ(testlog::FunctionsOf(c.line), std::set<std::string>{"ThreadFunction"});
    }
    ASSERT_TRUE(ResponseHandler::Initialize());  // for TearDown
    ASSERT_TRUE(SchedulerNotifyHandler::m_queue.Create());
}

// The command thread's own loop, on a thread of its own.
class CommandLoop {
public:
    CommandLoop() : m_done(std::make_shared<std::promise<void>>()), m_ended(m_done->get_future()) {
        std::thread([done = m_done] {
            CommandHandler::ThreadFunction();
            done->set_value();
        }).detach();
    }
    bool Ended(int seconds = 20) {
        return m_ended.wait_for(std::chrono::seconds(seconds)) == std::future_status::ready;
    }

private:
    std::shared_ptr<std::promise<void>> m_done;
    std::future<void> m_ended;
};

std::vector<uint64_t> StateKeys(const std::vector<Sent>& sent) {
    std::vector<uint64_t> keys;
    for (const Sent& s : sent)
        if (s.Type() == PAYLOAD_TYPE_MONITOR_STATE) keys.push_back(ReadU64(s.bytes, 10));
    return keys;
}

// A monitor stops answering while the command queue is full: its thread
// reports it inactive while the command thread joins that thread (a hot plug
// that finds the monitor gone). Neither may wait on the other, and the report
// still reaches the command thread once it reads its queue again. On a quiet
// queue the report's own wake brings the command thread to it.
TEST_F(HubTest, InactiveReportOnAFullCommandQueueNeverHoldsAJoin) {
    struct Case {
        const char* name;
        bool fullQueue;
        bool hotPlugWhileFull;  // the command thread joins the monitor's thread before it reads the queue
    };
    for (const Case& c : {Case{"a hot plug joins the monitor's thread while the queue is full", true, true},
                          Case{"nothing joins it: the report is handled", true, false},
                          Case{"a quiet queue: nothing but the report's wake comes", false, false}}) {
        SCOPED_TRACE(c.name);
        testlog::Clear();
        Use(kTwoMonitors);
        BuildList({3});
        KeyAndMap("ZX1001", kKey, kCodes);
        if (c.fullQueue) FillCommandQueue();
        Use(std::string(kTwoMonitors).replace(std::string(kTwoMonitors).find("bus 5"), 0, "monitor 0\n"));
        Dispatch(CommandPacket(9, kKey, {{16, CMD_TYPE_GET, 0}}));
        std::vector<Sent> failed = Collect(1);
        ASSERT_EQ(failed.size(), 1u);
        EXPECT_EQ(ParseAnswer(failed[0]).status, CMD_STATUS_FAILURE);
        if (c.hotPlugWhileFull)
            EndIfHung(!ReturnsWithin([] { CommandHub::ConnectDisconnectHandling(); }),
                      "the hot plug's join of the monitor's thread never returned");

        CommandLoop loop;
        EndIfHung(!LoggedWithin("CommandHandler MSG received TRIGGER_DEVICE_INACTIVE"),
                  "the inactive report never reached the command thread");
        while (!CommandQueueIsEmpty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        CommandHandler::StopThread();
        EndIfHung(!loop.Ended(), "the command thread did not stop");
        CommandHub::m_stopTriggered = false;

        EXPECT_EQ(testlog::Count("CommandHandler MSG received TRIGGER_DEVICE_INACTIVE"), 1);
        EXPECT_EQ(StateKeys(Drain(200)), std::vector<uint64_t>{kKey}) << "one MONITOR_STATE for the monitor";
        if (c.hotPlugWhileFull) {
            EXPECT_EQ(CommandHub::FindByBus(3), nullptr) << "removed by the hot plug";
        } else {
            ASSERT_EQ(CommandHub::m_displayList.size(), 1u);
            EXPECT_EQ(Display(0)->monitorKey, kNoMonitorKey) << "taken off by the inactive handling";
            EXPECT_FALSE(Display(0)->ddcThread);
        }
        CommandHub::DeInitializeDisplayList();
        NotifierMessages();
    }
}

// The signal thread's stop post finds the command queue full: it returns at
// once, and the command thread still ends.
TEST_F(HubTest, StopOnAFullCommandQueueReturnsAndEndsTheThread) {
    BuildList({3});
    KeyAndMap("ZX1001", kKey, kCodes);
    FillCommandQueue();
    EndIfHung(!ReturnsWithin([] { CommandHandler::StopThread(); }), "StopThread waited on the full queue");
    CommandLoop loop;
    EndIfHung(!loop.Ended(), "the command thread did not stop");
    CommandHub::m_stopTriggered = false;
    EXPECT_FALSE(Display(0)->ddcThread) << "the monitors' threads were stopped";
    EXPECT_EQ(testlog::Count("CommandHandler MSG received TRIGGER_FEATURE_TD"), 0) << "nothing handled after the stop";
    EXPECT_EQ(testlog::Count("CommandHandler Thread stopped"), 1);
}

// The hot-plug debounce posts from the signal thread: a full queue neither
// holds it nor loses the hot plug.
TEST_F(HubTest, HotPlugOnAFullCommandQueueIsKeptForTheCommandThread) {
    BuildList({3});
    FillCommandQueue();
    EndIfHung(!ReturnsWithin([] { CommandHandler::PostHotPlug(); }), "the hot-plug post waited on the full queue");
    CommandLoop loop;
    EndIfHung(!LoggedWithin("New Connected monitors Count"), "the hot plug was lost");
    while (!CommandQueueIsEmpty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    CommandHandler::StopThread();
    EndIfHung(!loop.Ended(), "the command thread did not stop");
    CommandHub::m_stopTriggered = false;
    EXPECT_EQ(testlog::Count("CommandHandler MSG received TRIGGER_DEVICE_HOTPLUG"), 1);
    EXPECT_EQ(testlog::Count("CommandHandler msgsnd failed"), 0);
}

TEST_F(HubTest, QueuedCommandsAreAnsweredInOrderWhileTheMonitorIsBusy) {
    BuildList({3});
    KeyAndMap("ZX1001", kKey, kCodes);
    constexpr int kCommands = 1200;  // three times what a queue holds
    {
        // The monitor's thread waits for the bus; every sender must go on regardless.
        std::lock_guard<std::mutex> busy(Display(0)->i2cLock);
        Dispatch(CommandPacket(1, kKey, {{16, CMD_TYPE_GET, 0}}));
        for (int i = 0; i < kCommands; i += 200) {
            std::vector<std::tuple<uint16_t, uint8_t, uint16_t>> batch;
            for (int j = i; j < i + 200; ++j) batch.emplace_back(999, CMD_TYPE_SET, static_cast<uint16_t>(j));
            Dispatch(CommandPacket(2, kKey, batch));
        }
    }
    std::vector<Answer> answers = Answers(Drain(1000));
    ASSERT_EQ(answers.size(), kCommands + 1u);
    EXPECT_EQ(answers[0].cmdId, 16);
    for (int i = 0; i < kCommands; ++i) ASSERT_EQ(answers[i + 1].value, static_cast<uint32_t>(i));
}

// A listener that sends faster than a monitor answers: the monitor takes on
// at most 1000 commands; the rest are refused without being carried out, and
// every command still gets exactly one answer, in the order sent. One log
// line tells of each burst of refusals.
TEST_F(HubTest, BacklogBeyondAThousandCommandsIsRefusedInOrder) {
    BuildList({3});
    KeyAndMap("ZX1001", kKey, kCodes);
    const std::string refusedLine = "monitor " + std::to_string(kKey) + " backlog full: commands refused";
    const std::string carriedOut = "Unable to map cmdId to vcp code DDCCommandHandler " + std::to_string(kKey);
    constexpr int kBound = 1000, kCommands = 1500;
    for (int burst = 1; burst <= 2; ++burst) {
        SCOPED_TRACE("burst " + std::to_string(burst));
        testlog::Clear();
        {
            // The monitor's thread waits for the bus with the first command taken.
            std::lock_guard<std::mutex> busy(Display(0)->i2cLock);
            Dispatch(CommandPacket(1, kKey, {{16, CMD_TYPE_GET, 0}}));
            ASSERT_TRUE(LoggedWithin("CMD_TYPE_GET(cmdID = 16)")) << "the GET is taken: it is no longer waiting";
            // Unmapped SETs: quick to carry out, each with its own log line; answered with their value.
            for (int i = 0; i < kCommands; i += 250) {
                std::vector<std::tuple<uint16_t, uint8_t, uint16_t>> batch;
                for (int j = i; j < i + 250; ++j) batch.emplace_back(999, CMD_TYPE_SET, static_cast<uint16_t>(j));
                Dispatch(CommandPacket(100 + i / 250, kKey, batch));
            }
        }
        std::vector<Answer> answers = Answers(Collect(kCommands + 1, 60000));
        ASSERT_EQ(answers.size(), kCommands + 1u);
        EXPECT_EQ(answers[0].cmdId, 16);
        EXPECT_EQ(answers[0].status, CMD_STATUS_SUCCESS);
        for (int i = 0; i < kCommands; ++i) {
            const Answer& a = answers[i + 1];
            ASSERT_EQ(a.value, static_cast<uint32_t>(i)) << "answers in the order sent";
            ASSERT_EQ(a.cmdKey, 100u + i / 250);
            ASSERT_EQ(a.cmdId, 999);
            ASSERT_EQ(a.cmdType, CMD_TYPE_SET);
            ASSERT_EQ(a.monitorKey, kKey);
            ASSERT_EQ(a.status, CMD_STATUS_FAILURE);
        }
        EXPECT_TRUE(Drain(300).empty()) << "one answer each";
        int executed = 0;
        for (const LogLine& line : testlog::Lines()) executed += line.message.rfind(carriedOut, 0) == 0 ? 1 : 0;
        EXPECT_EQ(executed, kBound) << "only the first thousand were carried out";
        EXPECT_EQ(testlog::Count(refusedLine, 5), 1) << "one line per burst";
    }
}

int LinesWith(const std::string& needle) {
    int count = 0;
    for (const LogLine& line : testlog::Lines()) count += line.message.find(needle) != std::string::npos;
    return count;
}

// Once a command is refused, the ones after it are refused too until the
// refusals are answered, also when the backlog has room again by then: taken
// on, such a command would be answered before the refusals ahead of it.
TEST_F(HubTest, CommandsAfterARefusalAreAnsweredAfterIt) {
    BuildList({3});
    KeyAndMap("ZX1001", kKey, kCodes);
    const std::string taken = "CMD_TYPE_GET(cmdID = 16)";
    constexpr int kQueued = DDCCommandHandler::kBacklogBound - 2, kRefused = 5, kLate = 5000;
    std::unique_lock<std::mutex> busy(Display(0)->i2cLock);
    Dispatch(CommandPacket(1, kKey, {{16, CMD_TYPE_GET, 0}}));
    ASSERT_TRUE(LoggedWithin(taken)) << "the first GET is taken and waits for the bus";
    // Two reads, unmapped SETs up to the bound, and the SETs refused beyond it.
    Dispatch(CommandPacket(2, kKey, {{16, CMD_TYPE_GET, 0}, {16, CMD_TYPE_GET, 0}}));
    for (int i = 0; i < kQueued + kRefused; i += 250) {
        std::vector<std::tuple<uint16_t, uint8_t, uint16_t>> batch;
        for (int j = i; j < std::min(i + 250, kQueued + kRefused); ++j)
            batch.emplace_back(999, CMD_TYPE_SET, static_cast<uint16_t>(j));
        Dispatch(CommandPacket(100 + i / 250, kKey, batch));
    }
    // The monitor takes its second read, which frees a place, and waits for the bus again.
    busy.unlock();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (LinesWith(taken) < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    busy.lock();
    ASSERT_GE(LinesWith(taken), 2);
    Dispatch(CommandPacket(9, kKey, {{999, CMD_TYPE_SET, kLate}}));
    busy.unlock();

    std::vector<Answer> answers = Answers(Collect(3 + kQueued + kRefused + 1, 60000));
    ASSERT_EQ(answers.size(), 3u + kQueued + kRefused + 1);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(answers[i].cmdId, 16) << i;
    std::vector<uint32_t> values;
    for (size_t i = 3; i < answers.size(); ++i) values.push_back(answers[i].value);
    std::vector<uint32_t> sent;
    for (int j = 0; j < kQueued + kRefused; ++j) sent.push_back(static_cast<uint32_t>(j));
    sent.push_back(kLate);
    EXPECT_EQ(std::find(values.begin(), values.end(), uint32_t{kLate}) - values.begin(), kQueued + kRefused)
        << "the late command is answered after the refusals ahead of it";
    EXPECT_EQ(values, sent) << "answers in the order sent";
    EXPECT_EQ(answers.back().cmdKey, 9u);
    EXPECT_EQ(answers.back().status, CMD_STATUS_FAILURE);
    EXPECT_EQ(LinesWith("Unable to map cmdId to vcp code DDCCommandHandler"), kQueued) << "the refused were not carried out";
}

TEST_F(HubTest, StopAnswersWhatIsQueuedAndRemovesTheQueue) {
    BuildList({3});
    KeyAndMap("ZX1001", kKey, kCodes);
    int queue = Display(0)->ddcCommandHandler->queue.Id();
    for (int i = 0; i < 20; ++i) Dispatch(CommandPacket(i, kKey, {{16, CMD_TYPE_GET, 0}}));
    CommandHub::StopDDCThreads();
    EXPECT_FALSE(Display(0)->ddcThread);
    EXPECT_EQ(Answers(Drain(300)).size(), 20u);
    msqid_ds info;
    EXPECT_EQ(msgctl(queue, IPC_STAT, &info), -1);
}

TEST_F(HubTest, StopIsNotHeldByAnswersNobodyReadsAnyMore) {
    BuildList({3});
    KeyAndMap("ZX1001", kKey, kCodes);
    {
        std::lock_guard<std::mutex> busy(Display(0)->i2cLock);
        Dispatch(CommandPacket(1, kKey, {{16, CMD_TYPE_GET, 0}}));
        for (int i = 0; i < 8; ++i) {
            std::vector<std::tuple<uint16_t, uint8_t, uint16_t>> batch(250, {999, CMD_TYPE_SET, 1});
            Dispatch(CommandPacket(2, kKey, batch));
        }
        ResponseHandler::StopThread();  // the response queue fills and is read no more
    }
    CommandHub::StopDDCThreads();  // returns: the answers that do not fit are dropped
    EXPECT_FALSE(Display(0)->ddcThread);
    EXPECT_LT(Drain(100).size(), 2001u);
}

// Bytes the allocator has handed out and not taken back (0 where a sanitizer
// keeps the heap: the leak checker sees to it there).
size_t HeapInUse() {
    struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

// A message posted after its thread took the stop stays in the queue: retiring
// the queue frees its copy, since nobody else ever will.
TEST_F(HubTest, QueueRetiredWithMessagesLeftFreesTheirCopies) {
    constexpr unsigned kSize = 64 * 1024, kCount = 32;
    std::vector<unsigned char> data(kSize, 'x');
    unsigned char* bytes = data.data();
    const struct {
        const char* queue;
        std::function<void()> post;
        std::function<void()> retire;
        std::function<void()> renew;  // as SetUp left it
    } cases[] = {
        {"response", [&] { ResponseHandler::SendMessage(TRIGGER_SERVER_MSG, bytes, kSize); },
         [] { ResponseHandler::DeInitialize(); }, [] { ASSERT_TRUE(ResponseHandler::Initialize()); }},
        {"firmware", [&] { FWUPHandler::SendMessage(TRIGGER_FW_UPDATE_START, bytes, kSize); },
         [] { FWUPHandler::DeInitialize(); }, [] {}},
        {"notifier", [&] { SchedulerNotifyHandler::SendMessage(TRIGGER_ADD_NOTIFIER, bytes, kSize); },
         [] { SchedulerNotifyHandler::DeInitialize(); }, [] { ASSERT_TRUE(SchedulerNotifyHandler::Initialize()); }},
    };
    ASSERT_TRUE(FWUPHandler::Initialize());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.queue);
        size_t before = HeapInUse();
        for (unsigned i = 0; i < kCount; ++i) c.post();
        size_t posted = HeapInUse();
        c.retire();
        size_t retired = HeapInUse();
        c.renew();
        if (posted < before + kCount * kSize) continue;  // not measurable in this build
        EXPECT_LT(retired, posted - kCount * kSize / 2) << "copies left unfreed";
    }
}

TEST_F(HubTest, DisplayListIsSafeToReadFromOtherThreads) {
    std::atomic<bool> done{false};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i)
        readers.emplace_back([&done, i] {
            while (!done) {
                if (i == 0) CommandHandler::SendScheduleMsgFromSchedulerToDDC("ZX1001", 5);
                if (i == 1) {
                    std::string model = CommandHandler::GetModelNamefromSlNo("ZX1001");
                    EXPECT_TRUE(model == "Zorvex 27Q" || model.empty()) << model;
                }
                if (i == 2) CommandHandler::RestartAllSchedulerNotifier();
            }
        });
    std::thread drainer([&done] {
        while (!done) {
            Drain(5);
            NotifierMessages();
        }
    });
    for (int round = 0; round < 10; ++round) {
        BuildList({3});
        Dispatch(PacketWriter().Text("ZX1001", 64).U64(kKey).Packet(PAYLOAD_TYPE_MONITOR_KEY, 1));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        CommandHub::StopDDCThreads();
        CommandHub::DeInitializeDisplayList();
    }
    done = true;
    for (std::thread& t : readers) t.join();
    drainer.join();
}

TEST_F(HubTest, SchedulerFunctionsFindMonitorsBySerial) {
    BuildList({3, 5});
    EXPECT_EQ(CommandHandler::GetModelNamefromSlNo("  ZX1002 "), "Zorvex 24");
    EXPECT_EQ(CommandHandler::GetModelNamefromSlNo("ZX9"), "");
    NotifierMessages();
    CommandHandler::RestartAllSchedulerNotifier();
    auto notices = NotifierMessages();
    ASSERT_EQ(notices.size(), 3u);
    EXPECT_EQ(notices[0].first, TRIGGER_CLR_NOTIFIER);
    EXPECT_EQ(notices[2], std::make_pair(static_cast<uint32_t>(TRIGGER_ADD_NOTIFIER), std::string("ZX1002")));
    CommandHandler::SendScheduleMsgFromSchedulerToDDC("ZX1001", 7);  // listed, not keyed: nothing sent
    EXPECT_TRUE(Logged("No matching monitor with provided MontorSerialNumber(ZX1001)"));
    KeyAndMap("ZX1001", kKey, {{181, 0x10, 0}});
    CommandHandler::SendScheduleMsgFromSchedulerToDDC("ZX1001", 7);
    Sent sent;
    ASSERT_TRUE(NextSent(&sent));
    Answer a = ParseAnswer(sent);
    EXPECT_EQ(a.cmdId, 181);
    EXPECT_EQ(a.status, 0);
    EXPECT_EQ(simmon::VcpCurrent(3, 0x10), 7);
}

// A monitor leaves under the serial it was added with: when the hot plug finds
// its bus gone (no bus is listed here), the notifier's remove notice carries
// the trimmed serial, not the EDID's spelling with its blank.
TEST_F(HubTest, HotPlugRemovesAMonitorUnderItsTrimmedSerial) {
    const std::string kSerialLine = "edid-serial ZX1002\n";
    std::string blank = kTwoMonitors;
    blank.replace(blank.find(kSerialLine), kSerialLine.size(), "edid-serial ZX1002 \n");
    Use(blank);
    BuildList({3, 5});
    ASSERT_EQ(std::string(Display(1)->edid.serial), "ZX1002 ");
    NotifierMessages();
    CommandHub::ConnectDisconnectHandling();
    ASSERT_EQ(CommandHub::FindByBus(5), nullptr);
    std::vector<std::string> removed;
    for (const auto& notice : NotifierMessages())
        if (notice.first == TRIGGER_REMOVE_NOTIFIER) removed.push_back(notice.second);
    EXPECT_EQ(removed, (std::vector<std::string>{"ZX1001", "ZX1002"}));
}

// ---- the packet dispatcher

TEST_F(HubTest, DispatcherRecordsThePayloadTypeOfEveryPacketWithASize) {
    BuildList({3});
    KeyAndMap("ZX1001", kKey, kCodes);
    const std::vector<std::pair<std::vector<uint8_t>, int>> cases = {
        {PacketWriter().Packet(PAYLOAD_TYPE_COMMAND, 1, 0), -1},  // size field 0
        {{1, 0, 0, 0, 0, 0, 0, 0, 8}, -1},                       // shorter than a header
        {PacketWriter().Packet(PAYLOAD_TYPE_INIT, 0), PAYLOAD_TYPE_INIT},
        {PacketWriter().Packet(PAYLOAD_TYPE_COMMAND_RESPONSE, 3), PAYLOAD_TYPE_COMMAND_RESPONSE},
        {PacketWriter().Packet(200, 0), 200},
        {PacketWriter().Packet(PAYLOAD_TYPE_COMMAND, 9), PAYLOAD_TYPE_COMMAND},  // count without records
    };
    for (const auto& [bytes, expected] : cases) {
        CommandHub::m_lastPayload = 0x55;
        Dispatch(bytes);
        EXPECT_EQ(CommandHandler::GetLastSendPayload(), expected < 0 ? 0x55 : expected);
    }
    EXPECT_TRUE(Drain(200).empty());
    CommandHub::DispatchPacket(nullptr, 20);
    EXPECT_TRUE(Logged("Input buffer NULL"));
}

// Schedule packets are left out: they rewrite the store and root's crontab
// (their own tests run with a private cron spool).
TEST_F(HubTest, DispatcherSurvivesEveryTruncation) {
    BuildList({3});
    KeyAndMap("ZX1001", kKey, kCodes);
    PacketWriter td;
    td.U64(1).U64(kKey).U8(7);
    for (int i = 0; i < 21; ++i) td.U8(0);
    const std::vector<std::vector<uint8_t>> packets = {
        PacketWriter().Text("ZX1001", 64).U64(kKey).Packet(PAYLOAD_TYPE_MONITOR_KEY, 3),
        PacketWriter().U64(kKey).U16(2).U8(1).U8(1).U16(16).U8(0x10).U8(0).U8(0x20).Packet(PAYLOAD_TYPE_MONITOR_VCP, 2),
        CommandPacket(1, kKey, {{999, CMD_TYPE_SET, 1}, {999, CMD_TYPE_SET, 2}}),
        PacketWriter().U64(1).U64(kKey).U8(CMD_TYPE_SET).U8(0x10).U16(1).Packet(PAYLOAD_TYPE_RAW_COMMAND, 2),
        td.Packet(PAYLOAD_TYPE_THEFT_DETERRENCE, 1),
        PacketWriter().U64(1).U64(2).U16(5).Text("http:", 5).Packet(PAYLOAD_TYPE_FW_UPDATE_1, 1),
        PacketWriter().U64(1).U64(2).U64(3).U16(4).U16(5).Packet(PAYLOAD_TYPE_FW_UPDATE_2, 1),
    };
    for (const std::vector<uint8_t>& whole : packets) {
        for (size_t length = 0; length <= whole.size(); ++length) {
            // A copy of exactly the received length, so that a read past it is caught.
            std::vector<uint8_t> cut(whole.begin(), whole.begin() + static_cast<long>(length));
            Dispatch(cut);
        }
    }
    Drain(300);
    CommandQueueTriggers();
    EXPECT_TRUE(Display(0)->ddcThread);  // still running and answering
    Dispatch(CommandPacket(77, kKey, {{16, CMD_TYPE_GET, 0}}));
    Sent sent;
    ASSERT_TRUE(NextSent(&sent));
    EXPECT_EQ(ParseAnswer(sent).cmdKey, 77u);
}

TEST_F(HubTest, FirmwareOrdersGoToTheFirmwareQueueWithTheirLocationHidden) {
    ASSERT_TRUE(FWUPHandler::Initialize());
    std::string location = "ftp://admin:s3cret@10.0.0.1/fw.zip";
    PacketWriter w;
    w.U64(0x100000001ULL).U64(kKey).U16(static_cast<uint16_t>(location.size())).Text(location, location.size());
    Dispatch(w.Packet(PAYLOAD_TYPE_FW_UPDATE_1, 1));
    HandlerMessage_t message;
    ASSERT_TRUE(FWUPHandler::m_queue.Receive(message.text, false));
    EXPECT_EQ(+message.text.trigger, TRIGGER_FW_UPDATE_START);
    ASSERT_EQ(+message.text.size, location.size() + 17);
    std::vector<uint8_t> data(message.text.data, message.text.data + message.text.size);
    std::free(message.text.data);
    EXPECT_EQ(ReadU64(data, 0), 0x100000001ULL);
    EXPECT_EQ(ReadU64(data, 8), kKey);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&data[16])), location);
    EXPECT_FALSE(Logged("s3cret"));
    EXPECT_TRUE(Logged("ftp://admin:***@10.0.0.1/fw.zip"));
    FWUPHandler::DeInitialize();

    Dispatch(PacketWriter().U64(5).U64(6).U64(1000).U16(10).U16(1).Packet(PAYLOAD_TYPE_FW_UPDATE_2, 1));
    Sent sent;
    ASSERT_TRUE(NextSent(&sent));
    ASSERT_EQ(sent.bytes.size(), 27u);
    EXPECT_EQ(sent.Type(), PAYLOAD_TYPE_GENERIC_RESPONSE);
    EXPECT_EQ(ReadU64(sent.bytes, 10), 5u);
    EXPECT_EQ(ReadU64(sent.bytes, 18), 6u);
    EXPECT_EQ(sent.bytes[26], CMD_STATUS_FAILURE);
    EXPECT_EQ(CommandHandler::GetLastSendPayload(), PAYLOAD_TYPE_GENERIC_RESPONSE);
}

// ---- theft deterrence

class TheftDeterrenceTest : public HubTest {
protected:
    std::vector<uint8_t> TDPacket(uint8_t action, uint16_t pH, uint16_t pL, uint16_t oH = 0, uint16_t oL = 0) {
        return PacketWriter()
            .U64(11).U64(kKey).U8(action).U16(pH).U16(pL).U16(oH).U16(oL).U8(5)
            .U16(900).U16(302).U16(303).U16(901).U16(1).U16(0)
            .Packet(PAYLOAD_TYPE_THEFT_DETERRENCE, 1);
    }
    // Hands the status messages the monitor's thread posted to the hub, as the command thread would.
    // Plays the command thread: takes the monitors' pending reports (their
    // wake-ups in the queue carry nothing); the theft-deterrence states handled.
    static int DeliverStatus() {
        int before = testlog::Count("CommandHandler MSG received TRIGGER_UPDATE_TD_STATUS");
        CommandQueueTriggers();
        std::string user;
        CommandHub::HandlePendingReports(user);
        return testlog::Count("CommandHandler MSG received TRIGGER_UPDATE_TD_STATUS") - before;
    }
    TempDir m_folder;  // the working folder of the state files
};

TEST_F(TheftDeterrenceTest, StateFileNamesAndContents) {
    mode_t old = umask(0);
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"ZX1001", "ZX1001"}, {"a/b/../c", "a_b_.._c"}, {"", ""}, {".", ""}, {"..", ""},
        // the daemon's own files, and the names they are written under first
        {"logger.conf", ""}, {"cron.tmp", ""}, {"Scheduler.settings", ""}, {"Scheduler.settings.new", ""},
        {"ZorvexDisplayService.xml", ""}, {"PipeZorvexDisplayService", ""}, {".td-state-a1B2c3", ""},
        {".td-state-long-name", ".td-state-long-name"}};
    for (const auto& [serial, file] : cases) {
        SCOPED_TRACE(serial);
        EXPECT_EQ(CommandHub::TDFileWrite(serial.c_str(), true, 0xF00D, 0x0BAD), !file.empty());
        if (file.empty()) continue;
        struct stat st;
        ASSERT_EQ(stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(st.st_size, 6);
        bool enabled = false;
        unsigned short low = 0, high = 0;
        CommandHub::TDFileRead(serial.c_str(), &enabled, &low, &high);
        EXPECT_TRUE(enabled);
        EXPECT_EQ(low, 0xF00D);
        EXPECT_EQ(high, 0x0BAD);
    }
    umask(old);
    std::ofstream("short") << "12345";
    bool enabled = true;
    unsigned short low = 1, high = 1;
    CommandHub::TDFileRead("short", &enabled, &low, &high);
    EXPECT_FALSE(enabled);
    EXPECT_EQ(low + high, 0);
    EXPECT_TRUE(Logged("fread TD pin size error 5"));
    // Nothing but the state files: no temporary file is left behind.
    EXPECT_EQ(std::system("test $(ls -A | wc -l) -eq 4"), 0);
}

TEST_F(TheftDeterrenceTest, EnableRefreshChangeAndDisableWithoutLoggingThePin) {
    BuildList({3});
    KeyAndMap("ZX1001", kKey, kCodes);
    Dispatch(TDPacket(0, 0x0BAD, 0xF00D));
    std::vector<Sent> sent = Collect(2);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].Type(), PAYLOAD_TYPE_GENERIC_RESPONSE);
    EXPECT_EQ(sent[0].bytes[26], 0);
    EXPECT_EQ(ParseAnswer(sent[1]).status, 0);
    EXPECT_EQ(simmon::VcpCurrent(3, 0xE8), 0xF00D);
    EXPECT_EQ(simmon::VcpCurrent(3, 0xE9), 0x0BAD);
    EXPECT_EQ(simmon::VcpCurrent(3, 0xEB), 1);
    ASSERT_EQ(DeliverStatus(), 1);
    EXPECT_EQ(Display(0)->tdEnabled, 1);
    struct stat st;
    EXPECT_EQ(stat("ZX1001", &st), 0);

    simmon::ClearFrames();
    CommandHub::TDPinPeriodicWrite();
    std::vector<Sent> refresh = Collect(2);
    ASSERT_EQ(refresh.size(), 2u);
    EXPECT_EQ(refresh[0].trigger, TRIGGER_FEATURE_TD);  // not forwarded to the listener
    EXPECT_EQ(ParseAnswer(refresh[0]).cmdId, 302);
    EXPECT_EQ(ParseAnswer(refresh[1]).cmdId, 303);
    EXPECT_EQ(WritesOf(3, 0xE8), 1u);

    simmon::ClearFrames();
    Dispatch(TDPacket(2, 0x0001, 0x0002, 0x0BAD, 0xF00D));  // change the PIN
    ASSERT_EQ(Collect(2).size(), 2u);
    // Off with the old PIN, then on again with the timeout and the new one.
    const std::vector<std::pair<uint8_t, uint16_t>> change = {
        {0xE8, 0xF00D}, {0xE9, 0x0BAD}, {0xEB, 0}, {0x12, 5}, {0xE8, 0x0002}, {0xE9, 0x0001}, {0xEB, 1}};
    EXPECT_EQ(SetsWritten(3), change);
    ASSERT_EQ(DeliverStatus(), 1);
    bool enabled = false;
    unsigned short low = 0, high = 0;
    CommandHub::TDFileRead("ZX1001", &enabled, &low, &high);
    EXPECT_TRUE(enabled);
    EXPECT_EQ(low, 0x0002);
    EXPECT_EQ(high, 0x0001);

    Dispatch(TDPacket(7, 0, 0));  // unknown action: success, nothing changes
    std::vector<Sent> seven = Collect(2);
    ASSERT_EQ(seven.size(), 2u);
    EXPECT_EQ(ParseAnswer(seven[1]).status, 0);
    EXPECT_EQ(DeliverStatus(), 0);

    // The switch cannot be read back: the change fails at its disable and nothing changes.
    Use(std::string(kTwoMonitors).replace(std::string(kTwoMonitors).find("bus 5"), 0,
                                          "fault nack-read on=get code=0xeb\n"));
    Dispatch(TDPacket(2, 0x0BAD, 0xF00D, 0x0001, 0x0002));
    std::vector<Sent> failed = Collect(2);
    ASSERT_EQ(failed.size(), 2u);
    EXPECT_EQ(ParseAnswer(failed[1]).status, 1);
    EXPECT_EQ(DeliverStatus(), 0);
    EXPECT_EQ(Display(0)->tdEnabled, 1);

    Use(kTwoMonitors);
    Dispatch(TDPacket(1, 0x0001, 0x0002));
    ASSERT_EQ(Collect(2).size(), 2u);
    ASSERT_EQ(DeliverStatus(), 1);
    EXPECT_EQ(Display(0)->tdEnabled, 0);
    EXPECT_NE(stat("ZX1001", &st), 0);

    for (const LogLine& line : testlog::Lines()) {
        std::string text = line.message;
        std::transform(text.begin(), text.end(), text.begin(), ::tolower);
        for (const char* pin : {"f00d", "0bad", "f0 0d", "0b ad", "61453", "2989", "00 01 00 02"})
            EXPECT_EQ(text.find(pin), std::string::npos) << line.message;
    }
}

// The answer of the monitor's thread follows the state file: a lock whose state
// was not kept is a failure, the record still follows the monitor, and the
// file is as it was.
TEST_F(TheftDeterrenceTest, StateFileThatCannotBeWrittenIsAnsweredWithFailure) {
    const struct {
        const char* name;
        uint8_t action;
        bool folderInTheWay;  // a folder with something in it at the state file's name
        rlim_t fileSize;      // the largest file the process may write
        const char* logged;   // at level 3
        int enabled;          // the record's lock state after the status
    } cases[] = {
        {"no room for the bytes", 0, false, 0, "fwrite TD pin size error 6: ZX1001: File too large", 1},
        {"a folder in the way of the enable", 0, true, RLIM_INFINITY,
         "TD state file ZX1001 not written: Is a directory", 1},
        {"a folder in the way of the disable", 1, true, RLIM_INFINITY,
         "TD state file ZX1001 not removed: Is a directory", 0},
    };
    BuildList({3});
    KeyAndMap("ZX1001", kKey, kCodes);
    struct sigaction ignore = {}, old = {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &old), 0);  // a write past the limit fails instead
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.folderInTheWay) {
            ASSERT_EQ(mkdir("ZX1001", 0700), 0);
            m_folder.write("ZX1001/kept", "kept");
        }
        struct rlimit limit = {}, before = {};
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
        limit = before;
        limit.rlim_cur = c.fileSize;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
        Dispatch(TDPacket(c.action, 0x0BAD, 0xF00D));
        std::vector<Sent> sent = Collect(2);
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &before), 0);
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(sent[0].bytes[26], CMD_STATUS_SUCCESS);  // accepted
        EXPECT_EQ(ParseAnswer(sent[1]).status, CMD_STATUS_FAILURE);
        EXPECT_EQ(testlog::Count(c.logged, 3), 1) << testlog::Messages().back();
        ASSERT_EQ(DeliverStatus(), 1);
        EXPECT_EQ(Display(0)->tdEnabled, c.enabled);
        if (c.folderInTheWay) {
            EXPECT_EQ(ReadFile("ZX1001/kept"), "kept");
            std::remove("ZX1001/kept");
            ASSERT_EQ(rmdir("ZX1001"), 0);
        } else {
            EXPECT_NE(access("ZX1001", F_OK), 0);
        }
        EXPECT_EQ(std::system("test $(ls -A | wc -l) -eq 0"), 0) << "no temporary file left";
    }
    sigaction(SIGXFSZ, &old, nullptr);
}

// A serial that names one of the daemon's own files in the working folder
// gets no theft deterrence: that file is neither read as a state nor
// overwritten or removed, and the monitor is left alone. Other monitors keep
// theirs under their own names.
TEST_F(TheftDeterrenceTest, SerialThatNamesADaemonFileHasNoTheftDeterrence) {
    // The names an EDID serial (13 characters) can spell; the longer ones are in the table above.
    for (const char* serial : {"logger.conf", "cron.tmp"}) {
        SCOPED_TRACE(serial);
        std::string fixture = kTwoMonitors;
        fixture.replace(fixture.find("ZX1002"), 6, serial);
        fixture.replace(fixture.find("fault nack-read on=caps\n"), 24, "");
        Use(fixture);
        m_folder.write(serial, "8\x01\x02\x03\x04\x05");  // read as a state, it would be a lock
        BuildList({3, 5});
        EXPECT_EQ(Display(1)->tdEnabled, 0);
        KeyAndMap(serial, kKey, kCodes);
        simmon::ClearFrames();
        for (uint8_t action : {0, 1}) {
            Dispatch(TDPacket(action, 0x0BAD, 0xF00D));
            std::vector<Sent> sent = Drain();
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(sent[0].Type(), PAYLOAD_TYPE_GENERIC_RESPONSE);
            EXPECT_EQ(sent[0].bytes[26], CMD_STATUS_FAILURE);
        }
        EXPECT_TRUE(simmon::Frames().empty());
        EXPECT_EQ(ReadFile(serial), "8\x01\x02\x03\x04\x05");
        EXPECT_EQ(testlog::Count("Theft deterrence refused for " + std::to_string(kKey) + ": its serial \"" + serial +
                                 "\" can name no state file"),
                  2);

        KeyAndMap("ZX1001", 7, kCodes);
        Dispatch(PacketWriter()
                     .U64(12).U64(7).U8(0).U16(0x0BAD).U16(0xF00D).U16(0).U16(0).U8(5)
                     .U16(900).U16(302).U16(303).U16(901).U16(1).U16(0)
                     .Packet(PAYLOAD_TYPE_THEFT_DETERRENCE, 1));
        std::vector<Sent> sent = Collect(2);
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(ParseAnswer(sent[1]).status, 0);
        EXPECT_EQ(access("ZX1001", F_OK), 0);
        DeliverStatus();
        CommandHub::StopDDCThreads();
        CommandHub::DeInitializeDisplayList();
        Drain(0);
        std::remove("ZX1001");
        std::remove(serial);
        testlog::Clear();
    }
}

TEST_F(TheftDeterrenceTest, UnknownMonitorIsAnsweredWithFailure) {
    BuildList({3});
    Dispatch(TDPacket(0, 1, 2));
    Sent sent;
    ASSERT_TRUE(NextSent(&sent));
    EXPECT_EQ(sent.Type(), PAYLOAD_TYPE_GENERIC_RESPONSE);
    EXPECT_EQ(sent.bytes[26], CMD_STATUS_FAILURE);
}

}  // namespace
