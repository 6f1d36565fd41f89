#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/util/deadline_timer.h"
#include "common/util/message_queue.h"
#include "handlers/command_handler/command_handler.h"
#include "handlers/command_handler/display_details.h"
#include "handlers/server_handler/packet_format.h"

// The command handler's own parts, for the files of its folder (and tests):
// CommandHandler's face forwards to the same names here.

enum MonitorState_e : uint8_t {
    MONITOR_STATE_POWEROFF = 1,
};

// The list's deleter: FreeMonitorList.
struct DisplayDeleter {
    void operator()(DisplayDetails_t* display) const;
};
using DisplayPtr = std::unique_ptr<DisplayDetails_t, DisplayDeleter>;

// A serial text stripped of white space at both ends.
std::string TrimmedSerial(const char* text, size_t width);
std::string TrimmedSerial(const DisplayDetails_t& display);
// The theft-deterrence state file of a serial, or "" when it may have none.
std::string TDStateFileName(const char* serial);

// The command thread, its queue and the display list. Only the command thread
// changes the list; other threads use the functions of CommandHandler's face
// that are theirs, under the shared display-list lock.
class CommandHub : public CommandHandler {
public:
    // ---- thread and queue
    static bool Initialize(unsigned pollIntervalSeconds);
    static void ThreadFunction();
    static void SendMessage(TriggerType_e trigger, const unsigned char* data, unsigned size, bool wait = true);
    static void PostHotPlug();
    static void WakeForPendingReport();
    // Handles, as their messages would be, the reports left in the monitors'
    // pending slots and a hot plug kept pending; the command thread's own.
    static void HandlePendingReports(std::string& rememberedUser);
    static void StopThread();
    static void DeInitialize();
    static void ReadCapabilityStrings();
    static void SendGenericCMDResponse(unsigned long cmdKey, unsigned long monitorKey, CommandStatus_e status);
    static uint8_t GetLastSendPayload();
    static void HandleMessage(const HandlerMessage_t& message, std::string& rememberedUser);
    static void RunInitSequence(std::string& rememberedUser);
    static void UserChanged(const HandlerMessage_t& message, std::string& rememberedUser);

    // ---- packet dispatcher and packets
    static void DispatchPacket(const unsigned char* data, unsigned size);
    static void SendInitPacket(const std::string& user);
    static void ProcessConfigPacket(const unsigned char* payload);
    static void ProcessMonitorKeyPacket(const std::vector<MonitorKeyRecord_t>& records, std::vector<unsigned long>& keys);
    static void SendCapabStringPacket(const std::vector<unsigned long>& keys);
    static void ProcessCommandPacket(const std::vector<CommandRecord_t>& records, int count);
    static void ProcessRawCmdPacket(const std::vector<RawCommandRecord_t>& records);
    static void ProcessMsgPacket(const std::vector<MessageRecord_t>& records);
    static void ProcessVCPPackets(const std::vector<MonitorVcpRecord_t>& records);
    static void ProcessVCPCodePackets(const std::vector<VcpCodeEntry_t>& entries, DisplayDetails_t* display);
    static void ProcessFWUP1Packet(const FwUpdate1Record_t& record);
    static void ProcessFWUP2Packet(const FwUpdate2Record_t& record);
    static InitInfo_t CurrentInitInfo(const std::string& user);
    static InitMonitorEntry_t InitEntryOf(const DisplayDetails_t& display);

    // ---- display list
    static void InitDisplayDetails(DisplayDetails_t* display);
    static void CopyDisplayDetails(DisplayDetails_t* src, DisplayDetails_t* dst);
    static int ValidateAndAddToDisplayList(int bus);
    static DisplayPtr NewDisplayFrom(DisplayDetails_t* local);
    static void AppendDisplay(DisplayPtr display);
    static void EraseDisplay(DisplayDetails_t* display);
    // First match in list order; the command thread's own lookups (no log line).
    static DisplayDetails_t* FindByKey(unsigned long monitorKey);
    static DisplayDetails_t* FindActiveByKey(unsigned long monitorKey);
    static DisplayDetails_t* FindByBus(int bus);
    static void GetMonitorList();
    static void DeviceEnumerate();
    static DisplayDetails_t* GetDisplayDetails(unsigned long monitorKey);
    static DisplayDetails_t* GetDisplayDetailsFromSlNo(const char* serial);
    static void StartDDCThread(DisplayDetails_t* display);
    static void StopDDCThread(DisplayDetails_t* display);
    static void StopDDCThreads();
    static void FreeMonitorList(DisplayDetails_t* display);
    static void DeInitializeDisplayList();

    // ---- called from the scheduler thread, the reminders and at start-up
    static void SendScheduleMsgFromSchedulerToDDC(const std::string& serial, unsigned short value);
    static void SendScheduleMsgFromSchedulerToDDC(unsigned long cmdKey, const std::string& serial,
                                                  const std::string& time, unsigned char scheduleType,
                                                  unsigned short value);
    static std::string GetModelNamefromSlNo(const std::string& serial);
    static void RestartAllSchedulerNotifier();
    static void RestartTimers();
    static void ResetNonLegacyMonitorPower();

    // ---- hot plug and monitor state
    static void ConnectDisconnectHandling();
    static void DeviceInactiveHandling(const unsigned char* data, unsigned size);
    static void UserInactiveHandling();
    static void SendHotPlugInitPacket(int bus);
    static void SendMonitorStatePacket(unsigned long monitorKey, MonitorState_e state);
    static void RemoveDisplay(DisplayDetails_t* display);
    static void AddHotPlugged(DisplayDetails_t* local);
    static void RecheckBus(DisplayDetails_t* existing);

    // ---- polling and timers
    static void StartPollTimer();
    static void StopPollTimer();
    static void StartTimers();
    static void StopTimers();
    static void PollCycle();
    static void PollMonitor(DisplayDetails_t* display);
    static void ProbeInactive(DisplayDetails_t* display);

    // ---- theft deterrence
    static void StartTDTimer();
    static void StopTDTimer();
    static void TDPinPeriodicWrite();
    static void ProcessTDPacket(const TheftDeterrenceRecord_t& record);
    static void UpdateTDStatus(const unsigned char* data, unsigned size);
    [[nodiscard]] static bool TDFileWrite(const char* serial, bool enabled, unsigned short pinLow, unsigned short pinHigh);
    // Removes the serial's state file; true also when there was none.
    [[nodiscard]] static bool TDFileRemove(const char* serial);
    [[nodiscard]] static bool StoreTDState(const char* serial, bool enabled, unsigned short pinLow,
                                           unsigned short pinHigh);
    static void TDFileRead(const char* serial, bool* enabled, unsigned short* pinLow, unsigned short* pinHigh);

    // ---- schedule commands to monitors
    static void ProcessSchedulePacket(const std::vector<SchedulerPacket_t>& records);
    static void ProcessScheduleNamePacket(const std::vector<RemoveScheduleRecord_t>& records);
    static void SetOccurrenceType(DisplayDetails_t* display, const SchedulerPacket_t* record, int weekday);
    static void OccurrenceTypeWeekDays(DisplayDetails_t* display, const SchedulerPacket_t* record);
    static void OccurrenceTypeWeekends(DisplayDetails_t* display, const SchedulerPacket_t* record);
    static void OccurrenceTypeAllday(DisplayDetails_t* display, const SchedulerPacket_t* record);
    static void SleepSchedule(DisplayDetails_t* display, const unsigned long& cmdKey, const unsigned short& value,
                              const std::string& time);
    static void PowerOffSchedule(DisplayDetails_t* display, const unsigned long& cmdKey,
                                 const unsigned short& value, const std::string& time);
    static unsigned short MapWdayToCmdID(int weekday);
    static int GetHHFromStartTime(const std::string& time);
    static int GetMMFromStartTime(const std::string& time);

    static HandlerQueue m_queue;
    static std::vector<DisplayPtr> m_displayList;
    static std::shared_mutex m_mutexDisplayList;
    static int m_laptopBusNo;
    static unsigned m_nPollInterval;
    static std::atomic<uint8_t> m_lastPayload;
    static std::atomic<bool> m_stopTriggered;
    static std::atomic<bool> m_hotplugPending;
    // Inactive reports of monitors whose thread was stopped before they were
    // handled; the command thread's own.
    static std::vector<uint64_t> m_orphanInactive;
    static std::unique_ptr<DeadlineTimer> m_PollTimer;
    static std::unique_ptr<DeadlineTimer> m_TDTimer;
    static std::recursive_mutex m_mutexTimers;
};
