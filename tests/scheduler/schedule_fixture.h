#pragma once

#include <sys/ipc.h>
#include <sys/msg.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "handlers/scheduler_handler/schedule_format.h"
#include "handlers/scheduler_notifier/scheduler_notify_handler.h"
#include "../support/test_log.h"

// The local date offset seconds from now, as the store writes it.
inline std::string LocalDateIn(time_t offset) { return schedule_format::LocalDate(time(nullptr) + offset); }

// The moment of a local date and clock time in the current zone.
inline time_t LocalMoment(int year, int month, int day, int hour, int minute = 0, int second = 0) {
    struct tm when = {};
    when.tm_year = year - 1900;
    when.tm_mon = month - 1;
    when.tm_mday = day;
    when.tm_hour = hour;
    when.tm_min = minute;
    when.tm_sec = second;
    when.tm_isdst = -1;
    return mktime(&when);
}

// TZ set to a zone for the life of the object, then back to what it was.
class ZoneScope {
public:
    explicit ZoneScope(const char* zone) {
        const char* old = getenv("TZ");
        if (old != nullptr) m_old = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~ZoneScope() {
        setenv("TZ", m_old.c_str(), 1);
        tzset();
    }
    ZoneScope(const ZoneScope&) = delete;
    ZoneScope& operator=(const ZoneScope&) = delete;

private:
    std::string m_old = "UTC";
};

// One test of the scheduler: the daemon's log, a fresh working folder as the
// current folder, the notifier's queue (read back here instead of by its
// thread) and an empty crontab in the private cron spool.
class ScheduleTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The crontab command below must only ever see the private spool.
        struct statfs spool;
        if (statfs("/var/spool/cron", &spool) != 0 || spool.f_type != TMPFS_MAGIC)
            throw std::runtime_error("run through ctest: needs a private cron spool");
        // The zone of this run of the suite: UTC, or one with daylight saving.
        const char* zone = getenv("ZORVEX_TEST_TZ");
        setenv("TZ", zone != nullptr && *zone != '\0' ? zone : "UTC", 1);
        tzset();
        SchedulerNotifyHandler::Initialize();
        std::system("/usr/bin/crontab -r 2>/dev/null");
    }
    void TearDown() override {
        NotifierMessages();
        SchedulerNotifyHandler::DeInitialize();
    }

    // The notifier messages posted so far, as (trigger, data text).
    std::vector<std::pair<uint32_t, std::string>> NotifierMessages() {
        std::vector<std::pair<uint32_t, std::string>> messages;
        SchNotifyMessage_t message;
        while (msgrcv(SchedulerNotifyHandler::m_queue.Id(), &message, sizeof message.text, 1,
                      MSG_NOERROR | IPC_NOWAIT) != -1) {
            const char* data = static_cast<const char*>(message.text.data);
            messages.emplace_back(message.text.trigger, data ? std::string(data, message.text.size) : std::string());
            std::free(message.text.data);
        }
        return messages;
    }

    static std::string Crontab() {
        std::string text;
        FILE* pipe = popen("/usr/bin/crontab -l 2>/dev/null", "r");
        if (pipe == nullptr) return text;
        char buf[1024];
        while (fgets(buf, sizeof buf, pipe) != nullptr) text += buf;
        pclose(pipe);
        return text;
    }

    static void InstallCrontab(const std::string& text) {
        FILE* pipe = popen("/usr/bin/crontab -", "w");
        ASSERT_NE(pipe, nullptr);
        fputs(text.c_str(), pipe);
        ASSERT_EQ(pclose(pipe), 0);
    }

    static void Put(const std::string& path, const std::string& text) {
        std::ofstream(path, std::ios::binary) << text;
    }

    static mode_t Mode(const std::string& path) {
        struct stat st;
        return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
    }

    TestLog log;
};
