// SET_SCHEDULE and REMOVE_SCHEDULE, and the daily programming of monitors
// that keep schedules of their own.
#include <cstring>
#include <ctime>

#include "common/util/logger.h"
#include "common/util/string_util.h"
#include "handlers/command_handler/command_handler_internal.h"
#include "handlers/ddc_command_handler/ddc_command_handler.h"
#include "handlers/scheduler_handler/scheduler_handler.h"

namespace {

constexpr unsigned short kResetValue = 255;
constexpr uint8_t kAllDays = 0x7F;
constexpr uint8_t kSleep = 1;
constexpr uint8_t kPowerOff = 3;

void Set(DisplayDetails_t* display, TriggerType_e trigger, unsigned long cmdKey, unsigned short cmdId,
         unsigned short value) {
    display->ddcCommandHandler->SendMessage(trigger, cmdKey, false, 0, static_cast<CommandId_e>(cmdId),
                                            CMD_TYPE_SET, value);
}

void SetFromListener(DisplayDetails_t* display, const SchedulerPacket_t* record, unsigned short cmdId,
                     unsigned short value) {
    Set(display, TRIGGER_SERVER_MSG, record->cmdKey, cmdId, value);
}

struct tm LocalNow() {
    time_t now = time(nullptr);
    struct tm local;
    if (localtime_r(&now, &local) == nullptr) std::memset(&local, 0, sizeof local);
    return local;
}

bool HasThread(const DisplayDetails_t* display) { return display != nullptr && display->ddcCommandHandler; }

// The ids of one daily programming: value, clock now (hour, minute), schedule (hour, minute).
struct ProgramIds {
    unsigned short value, nowHour, nowMinute, hour, minute;
};

void Program(DisplayDetails_t* display, unsigned long cmdKey, unsigned short value, const std::string& time,
             const ProgramIds& ids) {
    if (!HasThread(display)) {
        LOG(4, "Input argument NULL");
        return;
    }
    struct tm now = LocalNow();
    Set(display, TRIGGER_SERVER_MSG, cmdKey, ids.value, value);
    Set(display, TRIGGER_SERVER_MSG, cmdKey, ids.nowHour, static_cast<unsigned short>(now.tm_hour));
    Set(display, TRIGGER_SERVER_MSG, cmdKey, ids.nowMinute, static_cast<unsigned short>(now.tm_min));
    Set(display, TRIGGER_SERVER_MSG, cmdKey, ids.hour,
        static_cast<unsigned short>(CommandHub::GetHHFromStartTime(time)));
    Set(display, TRIGGER_SERVER_MSG, cmdKey, ids.minute,
        static_cast<unsigned short>(CommandHub::GetMMFromStartTime(time)));
}

int TwoDigits(const std::string& time, size_t at) {
    int value = 0;
    if (time.size() < at + 2) return 0;
    std::string pair = time.substr(at, 2);
    return StrToInt(pair.c_str(), &value) ? value : 0;
}

}  // namespace

unsigned short CommandHub::MapWdayToCmdID(int weekday) {
    if (weekday < 0 || weekday > 6) {
        LOG(4, "Default case executing =%d", weekday);
        return CMD_ID_SUNDAY;
    }
    return static_cast<unsigned short>(CMD_ID_SUNDAY + weekday);
}

int CommandHub::GetHHFromStartTime(const std::string& time) { return TwoDigits(time, 0); }

int CommandHub::GetMMFromStartTime(const std::string& time) { return TwoDigits(time, 3); }

void CommandHub::OccurrenceTypeAllday(DisplayDetails_t* display, const SchedulerPacket_t* record) {
    if (record == nullptr || !HasThread(display)) {
        LOG(4, "Input arg NULL");
        return;
    }
    for (int day = 0; day < 7; ++day) SetFromListener(display, record, MapWdayToCmdID(day), record->daysOn);
}

void CommandHub::OccurrenceTypeWeekDays(DisplayDetails_t* display, const SchedulerPacket_t* record) {
    if (record == nullptr || !HasThread(display)) {
        LOG(4, "Input arg NULL");
        return;
    }
    for (int day = 1; day <= 5; ++day) SetFromListener(display, record, MapWdayToCmdID(day), record->daysOn);
    SetFromListener(display, record, MapWdayToCmdID(6), record->daysOff);
    SetFromListener(display, record, MapWdayToCmdID(0), record->daysOff);
}

void CommandHub::OccurrenceTypeWeekends(DisplayDetails_t* display, const SchedulerPacket_t* record) {
    if (record == nullptr || !HasThread(display)) {
        LOG(4, "Input arg NULL");
        return;
    }
    SetFromListener(display, record, MapWdayToCmdID(6), record->daysOn);
    SetFromListener(display, record, MapWdayToCmdID(0), record->daysOn);
    for (int day = 1; day <= 5; ++day) SetFromListener(display, record, MapWdayToCmdID(day), record->daysOff);
}

void CommandHub::SetOccurrenceType(DisplayDetails_t* display, const SchedulerPacket_t* record, int weekday) {
    if (record == nullptr || !HasThread(display)) {
        LOG(4, "Input argument NULL");
        return;
    }
    switch (record->occurrenceType) {
    case 0:
        SetFromListener(display, record, MapWdayToCmdID(weekday), record->daysOn);
        break;
    case 1:
        SetFromListener(display, record, weekday == 6 ? static_cast<unsigned short>(CMD_ID_SUNDAY) : MapWdayToCmdID(weekday + 1),
                        record->daysOn);
        break;
    case 2:
        OccurrenceTypeAllday(display, record);
        break;
    case 3:
        OccurrenceTypeWeekDays(display, record);
        break;
    case 4:
        OccurrenceTypeWeekends(display, record);
        break;
    case 5:
        if ((record->weekMask & kAllDays) == kAllDays) {
            OccurrenceTypeAllday(display, record);
            break;
        }
        for (int day = 0; day < 7; ++day) {
            bool on = (record->weekMask & (1u << day)) != 0;
            SetFromListener(display, record, MapWdayToCmdID(day), on ? record->daysOn : record->daysOff);
        }
        break;
    default:
        break;
    }
}

void CommandHub::ProcessSchedulePacket(const std::vector<SchedulerPacket_t>& records) {
    for (const SchedulerPacket_t& record : records) {
        DisplayDetails_t* display = GetDisplayDetails(record.monitorKey);
        if (display == nullptr) {
            LOG(4, "No matching monitor with Schedule monkey=%lu", static_cast<unsigned long>(record.monitorKey));
            SendGenericCMDResponse(record.cmdKey, record.monitorKey, CMD_STATUS_FAILURE);
            continue;
        }
        LOG(8, "Schedule bus no: %d monkey=%lu", display->bus, static_cast<unsigned long>(record.monitorKey));
        SchedulerSettings_t settings;
        settings.time = record.time;
        settings.startDate = record.startDate;
        settings.endDate = record.endDate;
        settings.name = record.name;
        settings.serial = FieldText(display->edid.serial);
        settings.occurrenceType = record.occurrenceType;
        settings.weekMask = record.weekMask;
        settings.scheduleType = record.scheduleType;
        settings.value = record.value;
        settings.cmdKey = record.cmdKey;
        LOG(6, "Days off = %d, Days on = %d", record.daysOff, record.daysOn);
        // A schedule the store cannot keep is refused whole: the monitor is not
        // programmed for it either.
        if (const char* field = SchedulerHandler::UnstorableField(settings)) {
            LOG(4, "monkey=%lu Schedule refused: the store cannot hold its %s",
                static_cast<unsigned long>(record.monitorKey), field);
            SendGenericCMDResponse(record.cmdKey, record.monitorKey, CMD_STATUS_FAILURE);
            continue;
        }
        if (HasThread(display)) {
            SetFromListener(display, &record, record.cmdIdB, record.valueB);
            SetFromListener(display, &record, record.cmdIdA, record.valueA);
        }
        SetOccurrenceType(display, &record, LocalNow().tm_wday);

        CommandStatus_e status = CMD_STATUS_SUCCESS;
        if (record.scheduleType == kSleep || record.scheduleType == kPowerOff) {
            uint8_t builtIn = record.scheduleType == kSleep ? display->sleepSche.load() : display->powerSche.load();
            settings.legacy = builtIn != 1;
            if (!SchedulerHandler::AddScheduler(settings)) status = CMD_STATUS_FAILURE;
        } else {
            LOG(8, "monkey=%lu Other than poweroff and sleep Scheduling %u",
                static_cast<unsigned long>(record.monitorKey), static_cast<unsigned>(record.scheduleType));
            status = CMD_STATUS_FAILURE;
        }
        SendGenericCMDResponse(record.cmdKey, record.monitorKey, status);
    }
}

void CommandHub::ProcessScheduleNamePacket(const std::vector<RemoveScheduleRecord_t>& records) {
    for (const RemoveScheduleRecord_t& record : records) {
        DisplayDetails_t* display = GetDisplayDetails(record.monitorKey);
        CommandStatus_e status = CMD_STATUS_FAILURE;
        if (HasThread(display)) {
            if (display->powerSche == 1 || display->sleepSche == 1) {
                Set(display, TRIGGER_SERVER_MSG, record.cmdKey, CMD_ID_SLEEP_RESET_B, kResetValue);
                Set(display, TRIGGER_SERVER_MSG, record.cmdKey, CMD_ID_POWEROFF_MM, kResetValue);
            }
            if (SchedulerHandler::RemoveScheduler(record.name)) status = CMD_STATUS_SUCCESS;
        }
        SendGenericCMDResponse(record.cmdKey, record.monitorKey, status);
    }
}

void CommandHub::SleepSchedule(DisplayDetails_t* display, const unsigned long& cmdKey,
                                   const unsigned short& value, const std::string& time) {
    Program(display, cmdKey, value, time,
            {CMD_ID_SLEEP_VALUE, CMD_ID_SLEEP_NOW_HH, CMD_ID_SLEEP_NOW_MM, CMD_ID_SLEEP_HH, CMD_ID_SLEEP_MM});
}

void CommandHub::PowerOffSchedule(DisplayDetails_t* display, const unsigned long& cmdKey,
                                      const unsigned short& value, const std::string& time) {
    Program(display, cmdKey, value, time,
            {CMD_ID_POWEROFF_VALUE, CMD_ID_POWEROFF_NOW_HH, CMD_ID_POWEROFF_NOW_MM, CMD_ID_POWEROFF_HH,
             CMD_ID_POWEROFF_MM});
}

void CommandHub::ResetNonLegacyMonitorPower() {
    std::shared_lock<std::shared_mutex> lock(m_mutexDisplayList);
    for (const DisplayPtr& display : m_displayList) {
        if (!display->ddcCommandHandler) {
            LOG(5, "CommandHandler not added");
            continue;
        }
        if (display->powerSche != 1 && display->sleepSche != 1) continue;
        for (unsigned short id : {CMD_ID_SLEEP_RESET_B, CMD_ID_SLEEP_RESET_A, CMD_ID_POWEROFF_MM, CMD_ID_POWEROFF_HH}) {
            Set(display.get(), TRIGGER_INTERNAL_CMD, 0, id, kResetValue);
        }
    }
}
