#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/util/event_util.h"
#include "handlers/scheduler_handler/schedule_format.h"

// One schedule as the command thread hands it to the store.
struct SchedulerSettings_t {
    std::string time;
    std::string startDate;
    std::string endDate;
    std::string name;
    std::string serial;
    uint8_t occurrenceType = 0;
    uint8_t weekMask = 0;
    uint8_t scheduleType = 0;
    uint16_t value = 0;
    bool legacy = false;
    uint64_t cmdKey = 0;
};

// One line that the notify script wrote into the pipe.
struct PipeEvent_t {
    enum Kind { REFRESH, LESS_ARGUMENT, BAD_NUMBER, ACTION } kind = REFRESH;
    std::string serial;
    uint8_t action = 0;
    uint16_t value = 0;
};

// The schedule store, the named pipe that cron's notify script writes into,
// and the clock and time-zone watchers.
class SchedulerHandler {
public:
    // ---- thread
    static bool Initialize();
    static void ThreadFunction();
    static void StopThread();
    static void DeInitialize();
    static void HandleCrontabTriggerEvent();
    static void TimeChangeMonitor(std::shared_ptr<EventUtil> changed, std::shared_ptr<EventUtil> terminate);
    static void TimeZoneChangeMonitor(std::shared_ptr<EventUtil> changed, std::shared_ptr<EventUtil> terminate);

    // The pipe text split into its non-empty lines and read.
    static std::vector<PipeEvent_t> ParsePipeText(const std::string& text);
    static void HandlePipeEvents(const std::vector<PipeEvent_t>& events);

    // ---- store
    static void CreateDummySettings();
    static std::string StringifySettings(const SchedulerSettings_t& settings);
    // The value of a schedule that a store line cannot hold so that it reads
    // back whole ("name", "time", "serial", "date"), or null.
    static const char* UnstorableField(const SchedulerSettings_t& settings);
    // False, with nothing stored, for a schedule with such a value; false also
    // when the store or root's crontab could not be written.
    static bool AddScheduler(const SchedulerSettings_t& settings);
    // False when a schedule of that name stays in the store, or root's crontab
    // could not be written.
    static bool RemoveScheduler(const std::string& name);

    static std::shared_ptr<EventUtil> m_ThreadTerminateEvent;
    static int m_pipeFD;
    // Serialises the store, "cron.tmp" and the crontab. Taken before the
    // display-list lock, never after it; no notifier message is posted under it.
    static std::mutex m_mutexSettings;
};
