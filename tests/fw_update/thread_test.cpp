#include <sys/ipc.h>
#include <sys/msg.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "../support/log_capture.h"
#include "fw_fixture.h"
#include "handlers/fw_update/fwup_async_task.h"
#include "handlers/fw_update_handler/fw_update_handler.h"
#include "handlers/response_handler/response_handler.h"

namespace fs = boost::filesystem;
using fwtest::PackageSpec;
using fwtest::Shelf;

namespace {

struct Answer {
    uint64_t cmdKey, monitorKey;
    int status;
};

std::vector<unsigned char> StartData(uint64_t cmdKey, uint64_t monitorKey, const std::string& location) {
    std::vector<unsigned char> data(location.size() + 17, 0);
    std::memcpy(data.data(), &cmdKey, 8);
    std::memcpy(data.data() + 8, &monitorKey, 8);
    std::memcpy(data.data() + 16, location.data(), location.size());
    return data;
}

void Order(uint64_t cmdKey, uint64_t monitorKey, const std::string& location) {
    std::vector<unsigned char> data = StartData(cmdKey, monitorKey, location);
    FWUPHandler::SendMessage(TRIGGER_FW_UPDATE_START, data.data(), static_cast<unsigned>(data.size()));
}

// Generic responses that reached the response queue; waits until count have come.
class Answers {
public:
    std::vector<Answer> Take(size_t count, std::chrono::seconds limit = std::chrono::seconds(60)) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (m_seen.size() < count && std::chrono::steady_clock::now() < end) {
            if (!Poll()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return m_seen;
    }
    // What is there now, without waiting.
    std::vector<Answer> Now() {
        while (Poll()) {
        }
        return m_seen;
    }

private:
    bool Poll() {
        HandlerMessage_t message;
        std::memset(&message, 0, sizeof message);
        if (msgrcv(ResponseHandler::m_queue.Id(), &message, sizeof message.text, 0, IPC_NOWAIT | MSG_NOERROR) == -1)
            return false;
        const unsigned char* p = message.text.data;
        if (p != nullptr && message.text.size == 27 && p[8] == 15) {
            Answer a;
            std::memcpy(&a.cmdKey, p + 10, 8);
            std::memcpy(&a.monitorKey, p + 18, 8);
            a.status = p[26];
            m_seen.push_back(a);
        }
        std::free(message.text.data);
        return true;
    }
    std::vector<Answer> m_seen;
};

class FirmwareThreadTest : public ::testing::Test {
protected:
    static void Stock() {
        Shelf& shelf = Shelf::Get();
        if (!shelf.FirstUse()) return;
        PackageSpec good = shelf.Marked();
        shelf.Add("good.zip", good);
        PackageSpec slow = good;
        slow.toolSeconds = 1;
        shelf.Add("slow.zip", slow);
        PackageSpec fails;
        fails.toolStatus = 3;
        shelf.Add("fails.zip", fails);
        PackageSpec other = good;
        other.signer = "other";
        shelf.Add("other-signer.zip", other);
        PackageSpec spoilt = good;
        spoilt.spoilDigest = true;
        shelf.Add("spoilt.zip", spoilt);
    }

    void SetUp() override {
        ASSERT_NO_THROW(Stock());
        fwtest::TrustSigner(m_settings, fwtest::Signers::Get().trusted);
        std::ofstream(Shelf::Get().marks, std::ios::trunc).close();
        const char* saved = std::getenv("TMPDIR");
        if (saved != nullptr) m_savedTmp = saved;
        setenv("TMPDIR", m_tmp.path().c_str(), 1);
        testlog::Clear();
        ASSERT_TRUE(ResponseHandler::Initialize());
        ASSERT_TRUE(FWUPHandler::Initialize());
        m_thread = std::thread(&FWUPHandler::ThreadFunction);
    }
    void TearDown() override {
        Stop();
        FWUPHandler::DeInitialize();
        ResponseHandler::DeInitialize();
        if (m_savedTmp.empty())
            unsetenv("TMPDIR");
        else
            setenv("TMPDIR", m_savedTmp.c_str(), 1);
    }
    void Stop() {
        if (!m_thread.joinable()) return;
        FWUPHandler::StopThread();
        m_thread.join();
    }
    // Work folders still below the private temporary folder.
    size_t WorkFolders() const {
        size_t n = 0;
        for (fs::directory_iterator it(m_tmp.path()), end; it != end; ++it) ++n;
        return n;
    }
    std::vector<std::string> Marks() const {
        std::vector<std::string> lines;
        std::istringstream in(fwtest::ReadMarks());
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    TempDir m_settings;
    TempDir m_tmp;
    std::string m_savedTmp;
    std::thread m_thread;
    Answers m_answers;
};

const uint64_t kCmdBase = 0x1234567890ABCDEFull;
const uint64_t kMonBase = 0xFEDCBA9876543210ull;

TEST_F(FirmwareThreadTest, EveryOrderAnswersOnceWithItsKeys) {
    Shelf& shelf = Shelf::Get();
    const struct {
        std::string location;
        int status;
    } cases[] = {
        {shelf.Url("http", "good.zip"), 0},         {shelf.Url("https", "good.zip"), 0},
        {shelf.Url("ftp", "good.zip"), 0},          {shelf.Url("http", "fails.zip"), 1},
        {shelf.Url("http", "other-signer.zip"), 1}, {shelf.Url("http", "spoilt.zip"), 1},
        {shelf.Url("badtls", "good.zip"), 1},       {"", 1},
        {"\\\\nowhere", 1},  // no desktop user here
    };
    const size_t n = sizeof cases / sizeof cases[0];
    for (size_t i = 0; i < n; ++i) Order(kCmdBase + i, kMonBase - i, cases[i].location);
    std::vector<Answer> answers = m_answers.Take(n);
    Stop();
    answers = m_answers.Now();
    ASSERT_EQ(n, answers.size());
    std::map<uint64_t, Answer> byKey;
    for (const Answer& a : answers) byKey[a.cmdKey] = a;
    ASSERT_EQ(n, byKey.size());  // one answer per order
    for (size_t i = 0; i < n; ++i) {
        SCOPED_TRACE(cases[i].location);
        ASSERT_EQ(1u, byKey.count(kCmdBase + i));
        EXPECT_EQ(kMonBase - i, byKey[kCmdBase + i].monitorKey);
        EXPECT_EQ(cases[i].status, byKey[kCmdBase + i].status);
    }
    // The tool ran for the three sound packages only, each in its own folder's bin.
    std::vector<std::string> marks = Marks();
    ASSERT_EQ(3u, marks.size());
    std::set<std::string> folders;
    for (const std::string& m : marks) {
        EXPECT_EQ(0u, m.find(m_tmp.path() + "/")) << m;
        EXPECT_NE(std::string::npos, m.find("/bin|--flash fw.bin")) << m;
        folders.insert(m);
    }
    EXPECT_EQ(3u, folders.size());
    EXPECT_EQ(0u, WorkFolders());
}

TEST_F(FirmwareThreadTest, BadLocationsFailWithoutRunningAnything) {
    Shelf& shelf = Shelf::Get();
    std::string binary = "http://127.0.0.1/\x01\x7f\xff\xfe.zip";
    const std::vector<std::string> locations = {
        std::string(10000, 'a'),
        "http://" + std::string(9980, 'b') + "/p.zip",
        binary,
        shelf.Url("http", "good.zip?q=';touch /tmp/zorvex-pwned;'"),
        shelf.Url("http", "$(touch /tmp/zorvex-pwned)`touch /tmp/zorvex-pwned`.zip"),
        "\\\\srv\\share\\'; touch /tmp/zorvex-pwned; '.zip",
        "ftp://127.0.0.1:1/\"quoted\".zip",
    };
    for (size_t i = 0; i < locations.size(); ++i) Order(kCmdBase + i, kMonBase, locations[i]);
    std::vector<Answer> answers = m_answers.Take(locations.size());
    ASSERT_EQ(locations.size(), answers.size());
    for (const Answer& a : answers) EXPECT_EQ(1, a.status);
    EXPECT_TRUE(Marks().empty());
    EXPECT_FALSE(fs::exists("/tmp/zorvex-pwned"));
    Stop();
    EXPECT_EQ(0u, WorkFolders());
}

TEST_F(FirmwareThreadTest, SameCommandKeyWaitsForTheRunningJob) {
    Shelf& shelf = Shelf::Get();
    const uint64_t key = kCmdBase, later = kCmdBase + 1;
    Order(key, kMonBase, shelf.Url("http", "slow.zip"));
    Order(key, kMonBase, shelf.Url("http", "good.zip"));
    Order(later, kMonBase, shelf.Url("http", "good.zip"));
    std::vector<Answer> answers = m_answers.Take(3);
    ASSERT_EQ(3u, answers.size());
    EXPECT_EQ(key, answers[0].cmdKey);
    EXPECT_EQ(key, answers[1].cmdKey);
    EXPECT_EQ(later, answers[2].cmdKey);  // read only after the slow job had answered
    for (const Answer& a : answers) EXPECT_EQ(0, a.status);
    EXPECT_EQ(3u, Marks().size());
}

TEST_F(FirmwareThreadTest, StopWaitsForAnswersAndFolders) {
    Shelf& shelf = Shelf::Get();
    Order(kCmdBase, kMonBase, shelf.Url("http", "slow.zip"));
    Order(kCmdBase + 1, kMonBase, shelf.Url("https", "slow.zip"));
    // Both tools running: the stop waits for them (a transfer would be given up).
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end) {
        size_t n = 0;  // "Executed command (...)" lines so far
        for (const LogLine& l : testlog::Lines()) n += l.message.rfind("Executed command (", 0) == 0;
        if (n >= 2) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Stop();
    std::vector<Answer> answers = m_answers.Now();  // no waiting: all there at the join
    ASSERT_EQ(2u, answers.size());
    for (const Answer& a : answers) EXPECT_EQ(0, a.status);
    EXPECT_EQ(0u, WorkFolders());
    EXPECT_EQ(1, testlog::Count("FWHandler thread exiting ", 7));
}

TEST_F(FirmwareThreadTest, StopRightAfterAnOrderStillAnswersIt) {
    Order(kCmdBase, kMonBase, "HTTP://not-supported");
    Stop();
    ASSERT_EQ(1u, m_answers.Now().size());
}

TEST_F(FirmwareThreadTest, MessagesWithoutAnOrderAreDropped) {
    unsigned char shortData[10] = {1, 2, 3};
    FWUPHandler::SendMessage(TRIGGER_FW_UPDATE_START, nullptr, 0);
    FWUPHandler::SendMessage(TRIGGER_FW_UPDATE_START, shortData, sizeof shortData);
    std::vector<unsigned char> other = StartData(7, 8, "http://x/p.zip");
    FWUPHandler::SendMessage(TRIGGER_CMD_WATCHDOG, other.data(), static_cast<unsigned>(other.size()));
    // Location without its terminator: read only within the data.
    std::vector<unsigned char> open = StartData(kCmdBase, kMonBase, "HTTPX");
    open.pop_back();
    FWUPHandler::SendMessage(TRIGGER_FW_UPDATE_START, open.data(), static_cast<unsigned>(open.size()));
    std::vector<Answer> answers = m_answers.Take(1);
    Stop();
    answers = m_answers.Now();
    ASSERT_EQ(1u, answers.size());
    EXPECT_EQ(kCmdBase, answers[0].cmdKey);
    EXPECT_EQ(1, answers[0].status);
    EXPECT_EQ(1, testlog::Count("FW Update Path (HTTPX)", 7));
    EXPECT_EQ(2, testlog::Count("FW Update order without its data (size=0)", 4) +
                     testlog::Count("FW Update order without its data (size=10)", 4));
}

TEST_F(FirmwareThreadTest, FailedSendAnswersAtOnce) {
    Stop();
    FWUPHandler::DeInitialize();
    testlog::Clear();
    Order(kCmdBase, kMonBase, "http://127.0.0.1/p.zip");
    std::vector<Answer> answers = m_answers.Now();
    ASSERT_EQ(1u, answers.size());
    EXPECT_EQ(kCmdBase, answers[0].cmdKey);
    EXPECT_EQ(kMonBase, answers[0].monitorKey);
    EXPECT_EQ(1, answers[0].status);
    size_t failures = 0;
    for (const LogLine& l : testlog::Lines()) failures += l.level == 4 && l.message.rfind("msgsnd failed FWHandler(", 0) == 0;
    EXPECT_EQ(1u, failures);
    FWUPHandler::Initialize();  // for TearDown
}

TEST(FWUPAsyncTaskTest, StartsOnceAndWaitsAtTheEnd) {
    std::atomic<int> runs{0};
    {
        FWUPAsyncTaskConfig_t config;
        config.work = [&runs](std::string location, uint64_t cmd, uint64_t mon) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            if (location == "loc" && cmd == kCmdBase && mon == kMonBase) ++runs;
        };
        config.location = "loc";
        config.cmdKey = kCmdBase;
        config.monitorKey = kMonBase;
        FWUPAsyncTask task(config);
        EXPECT_TRUE(task.Start());
        EXPECT_TRUE(task.Start());
    }
    EXPECT_EQ(1, runs.load());
    FWUPAsyncTask empty;
    FWUPAsyncTask unstarted(FWUPAsyncTaskConfig_t{});
}

}  // namespace
