#pragma once

#include <atomic>
#include <deque>
#include <mutex>
#include <string>

#include "handlers/command_handler/display_details.h"
#include "handlers/ddc_command_handler/ddc_types.h"

// The command thread of one keyed monitor: takes its commands one at a time
// from a private queue, carries them out over DDC/CI under the monitor's I2C
// lock and answers each through the response thread.
class DDCCommandHandler {
public:
    explicit DDCCommandHandler(DisplayDetails_t* display);
    ~DDCCommandHandler();
    DDCCommandHandler(const DDCCommandHandler&) = delete;
    DDCCommandHandler& operator=(const DDCCommandHandler&) = delete;

    void SendMessage(TriggerType_e trigger, unsigned long cmdKey, bool raw, unsigned char rawVcpCode,
                     CommandId_e cmdId, CommandType_e cmdType, unsigned short value);
    void SendTDMessage(TriggerType_e trigger, unsigned long cmdKey, const TDData_t& tdData);
    void StopThread();
    static void ThreadFunction(DDCCommandHandler* handler);
    // Reports for the command thread that must not be lost: the thread never
    // waits on the command queue (the command thread may be joining it), so
    // they wait here, the latest of each kind, until the command thread takes them.
    struct PendingReports {
        bool inactive = false;
        uint64_t inactiveKey = 0;
        bool hasStatus = false;
        TDStatusMessage_t status{};
    };
    PendingReports TakePending();
    // True while poll reads posted earlier are queued or being carried out.
    bool PollQueued() const { return m_pollsQueued.load() != 0; }

    DDCQueue queue;
    DisplayDetails_t* display = nullptr;

    // Commands a monitor takes on beyond the one it carries out; more are refused.
    static constexpr unsigned kBacklogBound = 1000;

private:
    enum class Posted { Queued, Refused, Failed };
    // A command (bounded) or the stop (never refused).
    Posted Post(const DDCCmdMessageText_t& text, bool command);
    // The thread took a message: the overflow moves up into the queue.
    void TookOne(bool command);
    // One message taken by the thread; false at the stop.
    bool Handle(const DDCCmdMessageText_t& text);
    // Answers the refused commands once every command ahead of them is answered
    // (or, at the stop, all of them).
    void AnswerRefused(bool all);
    uint64_t Key() const;
    void ExecuteVCPCommands(const DDCCmdMessageText_t& message);
    int GetFeature(const DDCPacket_t& packet, TriggerType_e trigger);
    int SetFeature(const DDCPacket_t& packet, TriggerType_e trigger);
    void AfterSet(const DDCPacket_t& packet, unsigned char vcpCode);
    void PrepareAndSendResponse(const DDCPacket_t& packet, TriggerType_e trigger, int status, int value,
                                const char* text);
    int GetVCPCode(CommandId_e cmdId, bool* withSubCode, unsigned char* vcpCode, unsigned char* subCode);
    int ResolveCode(const DDCPacket_t& packet, bool* withSubCode, unsigned char* vcpCode, unsigned char* subCode);
    bool FindEntry(uint16_t cmdId, DDCCodePacket_t* entry);
    void ProbeAfterFailure();
    void ReportInactive();

    // Theft deterrence
    void ProcessTDCmd(const DDCPacket_t& packet, TriggerType_e trigger);
    int ProcessTDEnable(const DDCPacket_t& packet);
    int ProcessTDDisable(const DDCPacket_t& packet, unsigned short pinLow, unsigned short pinHigh);
    int MapTDCode(uint16_t cmdId, bool* withSubCode, unsigned char* vcpCode, unsigned char* subCode);
    int TDWrite(uint16_t cmdId, uint16_t value, bool secret);
    int TDReadSwitch(uint16_t cmdId, unsigned short expected);
    void UpdateTDStatusToCommandHandler(bool enabled, unsigned short pinLow, unsigned short pinHigh);
    [[nodiscard]] int ReportTDState(bool enabled, unsigned short pinLow, unsigned short pinHigh);

    // Commands that found the queue full wait here, in order, and move into the
    // queue as the thread takes messages out: no sender ever blocks on a monitor.
    std::mutex m_overflowLock;
    std::deque<DDCCmdMessageText_t> m_overflow;
    // Under m_overflowLock: commands posted and not yet taken by the thread
    // (queue and overflow); the refused ones, kept only as their answers, which
    // follow those of every command ahead; and whether this burst was logged.
    // While any refusal waits, new commands are refused too, so that no answer
    // overtakes another.
    struct Refusal {
        uint64_t cmdKey;
        uint16_t cmdId;
        uint16_t value;
        uint8_t cmdType;
        uint8_t trigger;
    };
    unsigned m_backlog = 0;
    std::deque<Refusal> m_refused;
    bool m_refusing = false;
    std::atomic<unsigned> m_pollsQueued{0};
    std::mutex m_pendingLock;
    PendingReports m_pending;
};
