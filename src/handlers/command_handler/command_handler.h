#pragma once

#include <cstdint>
#include <string>

#include "common/util/message_queue.h"
#include "handlers/scheduler_notifier/scheduler_notify_handler.h"

// Posts a serial (text and NUL) to the schedule notifier.
void PostNotifier(SchNotifyTrigger_e trigger, const std::string& serial);

// The hub of the daemon: owns the command queue and thread, the packet
// dispatcher, the display list, hot plug, polling and theft deterrence. This
// is what the other threads call; the rest is in command_handler_internal.h.
class CommandHandler {
public:
    // ---- thread and queue
    static bool Initialize(unsigned pollIntervalSeconds);
    static void ThreadFunction();
    // Without wait a full queue loses the message: for timer ticks, which the
    // command thread may be joining, and for the thread's own posts. A waiting
    // post holds no lock while it waits and gives up once the stop is set.
    static void SendMessage(TriggerType_e trigger, const unsigned char* data, unsigned size, bool wait = true);
    // The hot-plug trigger of the signal thread: never waits; a full queue keeps
    // it pending for the command thread instead of losing it.
    static void PostHotPlug();
    // A monitor's thread left a report in its pending slot: wakes the command
    // thread without waiting (a full queue is read soon anyway).
    static void WakeForPendingReport();
    static void StopThread();
    static void DeInitialize();
    static void SendGenericCMDResponse(unsigned long cmdKey, unsigned long monitorKey, CommandStatus_e status);
    // The type of the last packet sent or received (the watchdog's tick).
    static uint8_t GetLastSendPayload();

    // ---- called from the scheduler thread, the reminders and at start-up,
    // under the shared display-list lock
    static void SendScheduleMsgFromSchedulerToDDC(const std::string& serial, unsigned short value);
    static void SendScheduleMsgFromSchedulerToDDC(unsigned long cmdKey, const std::string& serial,
                                                  const std::string& time, unsigned char scheduleType,
                                                  unsigned short value);
    static std::string GetModelNamefromSlNo(const std::string& serial);
    static void RestartAllSchedulerNotifier();
    static void RestartTimers();
    static void ResetNonLegacyMonitorPower();

    // ---- called from a monitor's thread before it answers a theft-deterrence command
    // The serial's state file: written when enabled, removed when not; false
    // (and logged) when that failed.
    [[nodiscard]] static bool StoreTDState(const char* serial, bool enabled, unsigned short pinLow,
                                           unsigned short pinHigh);
};
