#include "handlers/ddc_command_handler/ddc_command_handler.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "common/util/logger.h"
#include "ddc/vcp.h"
#include "handlers/command_handler/command_handler.h"
#include "handlers/response_handler/response_handler.h"

namespace {

constexpr uint16_t kCmdIdLowByteOnly = 173;

// Codes whose writes are never read back.
bool IsNoVerifyCode(unsigned char code) {
    switch (code) {
        case 0x01: case 0x04: case 0x05: case 0x06: case 0x08: case 0x76:
        case 0x0A: case 0xB0: case 0xA2: case 0xC7: case 0xCF:
            return true;
        default:
            return false;
    }
}

// Writes that make the monitor's values start afresh (factory and colour resets, power).
bool ResetsProperties(unsigned char code, unsigned short value) {
    if (code == 0x04 || code == 0x05 || code == 0x06 || code == 0x0A) return value != 0;
    return code == 0xB0 && (value & 0xFF) == 2;
}

// A failed receive is logged; a queue that is gone ends the thread.
bool ReceiveFailed(int error) {
    LOG_AS("ThreadFunction", 8, "ERROR DDCCommandHandler msgrcv %d", error);
    return message_queue::Gone(error);
}

}  // namespace

DDCCommandHandler::DDCCommandHandler(DisplayDetails_t* record) : display(record) {
    queue.Create(display != nullptr ? "DDCCommandHandler (bus " + std::to_string(display->bus) + ")"
                                    : std::string("DDCCommandHandler"));
    if (display == nullptr) LOG(3, "Argument 'display' is NULL");
}

DDCCommandHandler::~DDCCommandHandler() { queue.Retire(); }

uint64_t DDCCommandHandler::Key() const { return display != nullptr ? display->monitorKey.load() : kNoMonitorKey; }

DDCCommandHandler::Posted DDCCommandHandler::Post(const DDCCmdMessageText_t& text, bool command) {
    std::lock_guard<std::mutex> lock(m_overflowLock);
    if (command && (m_backlog >= kBacklogBound || !m_refused.empty())) {
        if (!m_refusing) {
            m_refusing = true;
            LOG(5, "monitor %lu backlog full: commands refused", static_cast<unsigned long>(Key()));
        }
        // A poll read that fails is not answered; other commands are, with a
        // failure as their normal answer carries it (a SET's own value).
        const DDCPacket_t& packet = text.packet;
        unsigned type = packet.cmdType & 0x0F;
        bool answered =
            text.trigger != TRIGGER_FEATURE_POLL && (packet.isTD || type == CMD_TYPE_GET || type == CMD_TYPE_SET);
        if (answered) {
            uint16_t value = !packet.isTD && type == CMD_TYPE_SET ? packet.value : 0;
            m_refused.push_back(Refusal{packet.cmdKey, packet.cmdId, value, packet.cmdType, text.trigger});
        }
        return Posted::Refused;
    }
    // Behind the overflow, or into it when the queue is full: never a wait.
    bool queued = m_overflow.empty() && queue.Send(text, false);
    if (!queued) {
        if (m_overflow.empty() && errno != EAGAIN) return Posted::Failed;
        m_overflow.push_back(text);
    }
    if (command) ++m_backlog;
    return Posted::Queued;
}

void DDCCommandHandler::TookOne(bool command) {
    std::lock_guard<std::mutex> lock(m_overflowLock);
    if (command && m_backlog > 0) --m_backlog;
    while (!m_overflow.empty() && queue.Send(m_overflow.front(), false)) m_overflow.pop_front();
}

void DDCCommandHandler::AnswerRefused(bool all) {
    std::deque<Refusal> refused;
    {
        std::lock_guard<std::mutex> lock(m_overflowLock);
        if (m_refused.empty() || (!all && m_backlog != 0)) return;
        refused.swap(m_refused);
        m_refusing = false;
    }
    for (const Refusal& r : refused) {
        DDCPacket_t packet{};
        packet.cmdKey = r.cmdKey;
        packet.cmdId = r.cmdId;
        packet.cmdType = r.cmdType;
        PrepareAndSendResponse(packet, static_cast<TriggerType_e>(r.trigger), -1, r.value, nullptr);
    }
}

void DDCCommandHandler::SendMessage(TriggerType_e trigger, unsigned long cmdKey, bool raw, unsigned char rawVcpCode,
                                    CommandId_e cmdId, CommandType_e cmdType, unsigned short value) {
    DDCCmdMessageText_t text{};
    text.trigger = trigger;
    text.packet.cmdKey = cmdKey;
    text.packet.raw = raw ? 1 : 0;
    text.packet.rawVcpCode = rawVcpCode;
    text.packet.cmdId = cmdId;
    text.packet.cmdType = cmdType;
    text.packet.value = value;
    LOG(8, "Msg sent to DDC Thread %lu ", static_cast<unsigned long>(Key()));
    bool poll = trigger == TRIGGER_FEATURE_POLL;
    if (poll) ++m_pollsQueued;
    Posted posted = Post(text, true);
    if (posted == Posted::Queued) return;
    if (poll) --m_pollsQueued;
    if (posted == Posted::Failed) LOG(4, "DDC CommandHandler msgsnd");
}

void DDCCommandHandler::SendTDMessage(TriggerType_e trigger, unsigned long cmdKey, const TDData_t& tdData) {
    DDCCmdMessageText_t text{};
    text.trigger = trigger;
    text.packet.cmdKey = cmdKey;
    text.packet.isTD = 1;
    text.packet.tdData = tdData;
    LOG(8, "TD Msg sent to DDC Thread %lu ", static_cast<unsigned long>(Key()));
    if (Post(text, true) == Posted::Failed) LOG(4, "DDC CommandHandler msgsnd");
}

void DDCCommandHandler::StopThread() {
    DDCCmdMessageText_t text{};
    text.trigger = TRIGGER_STOP_THREAD;
    LOG(8, "DDC Thread %lu stop message sent ", static_cast<unsigned long>(Key()));
    if (Post(text, false) == Posted::Failed) LOG(4, "DDC CommandHandler msgsnd");
}

void DDCCommandHandler::ThreadFunction(DDCCommandHandler* handler) {
    if (handler == nullptr || handler->display == nullptr) {
        LOG(3, "Thread create failed, NULL argument ");
        return;
    }
    handler->queue.ReceiveLoop(
        [handler] {
            handler->AnswerRefused(false);
            LOG_AS("ThreadFunction", 8, "DDCCommandHandler %lu Waiting", static_cast<unsigned long>(handler->Key()));
            return true;
        },
        [handler](const DDCCmdMessageText_t& text) { return handler->Handle(text); },
        ReceiveFailed);
}

bool DDCCommandHandler::Handle(const DDCCmdMessageText_t& text) {
    TookOne(text.trigger != TRIGGER_STOP_THREAD);
    LOG_AS("ThreadFunction", 8, "DDCCommandHandler %lu Received message", static_cast<unsigned long>(Key()));
    auto trigger = static_cast<TriggerType_e>(text.trigger);
    switch (trigger) {
        case TRIGGER_SERVER_MSG:
        case TRIGGER_FEATURE_POLL:
        case TRIGGER_FEATURE_TD:
        case TRIGGER_INTERNAL_CMD:
            if (display->deviceActive) {
                ExecuteVCPCommands(text);
                break;
            }
            LOG_AS("ThreadFunction", 8, "Device InActive, ignoring commands");
            if (trigger != TRIGGER_FEATURE_POLL) PrepareAndSendResponse(text.packet, trigger, -1, 0, nullptr);
            break;
        case TRIGGER_STOP_THREAD:
            AnswerRefused(true);  // nothing posted after the stop is refused
            LOG_AS("ThreadFunction", 8, "DDC Thread %lu stop message received ", static_cast<unsigned long>(Key()));
            LOG_AS("ThreadFunction", 7, "DDC Thread %lu Exiting", static_cast<unsigned long>(Key()));
            return false;
        default:
            break;
    }
    if (trigger == TRIGGER_FEATURE_POLL) --m_pollsQueued;
    return true;
}

void DDCCommandHandler::ExecuteVCPCommands(const DDCCmdMessageText_t& message) {
    const DDCPacket_t& packet = message.packet;
    auto trigger = static_cast<TriggerType_e>(message.trigger);
    unsigned long key = Key();
    if (packet.isTD) {
        LOG(8, "DDCCommandHandler %lu Received TD cmd", key);
        ProcessTDCmd(packet, trigger);
        return;
    }
    switch (packet.cmdType & 0x0F) {
        case CMD_TYPE_GET:
            LOG(8, "DDCCommandHandler %lu Received message CMD_TYPE_GET(cmdID = %u)", key,
                static_cast<unsigned>(packet.cmdId));
            if (GetFeature(packet, trigger) != 0) ProbeAfterFailure();
            break;
        case CMD_TYPE_SET:
            if (trigger != TRIGGER_FEATURE_TD)
                LOG(7, "DDCCommandHandler %lu Received message CMD_TYPE_SET (%u, 0x%04x)", key,
                    static_cast<unsigned>(packet.cmdId), static_cast<unsigned>(packet.value));
            SetFeature(packet, trigger);
            break;
        default:
            break;
    }
}

bool DDCCommandHandler::FindEntry(uint16_t cmdId, DDCCodePacket_t* entry) {
    std::lock_guard<std::mutex> lock(display->i2cLock);
    for (const DDCCodePacket_t& code : display->ddcCodePackets) {
        if (code.cId != cmdId) continue;
        if (entry != nullptr) *entry = code;
        return true;
    }
    return false;
}

int DDCCommandHandler::GetVCPCode(CommandId_e cmdId, bool* withSubCode, unsigned char* vcpCode,
                                  unsigned char* subCode) {
    if (display == nullptr || withSubCode == nullptr || vcpCode == nullptr || subCode == nullptr) return -1;
    bool empty;
    {
        std::lock_guard<std::mutex> lock(display->i2cLock);
        empty = display->ddcCodePackets.empty();
    }
    if (empty) {
        LOG(4, "DDCCommandHandler %lu codelist empty", static_cast<unsigned long>(Key()));
        return -1;
    }
    DDCCodePacket_t entry;
    if (!FindEntry(cmdId, &entry)) return -1;
    *vcpCode = entry.vcpCode;
    *subCode = entry.subCode;
    *withSubCode = entry.subCodeFlag != 0;
    return 0;
}

int DDCCommandHandler::ResolveCode(const DDCPacket_t& packet, bool* withSubCode, unsigned char* vcpCode,
                                   unsigned char* subCode) {
    if (!packet.raw) return GetVCPCode(static_cast<CommandId_e>(packet.cmdId), withSubCode, vcpCode, subCode);
    *vcpCode = packet.rawVcpCode;
    *subCode = 0;
    *withSubCode = false;
    return 0;
}

DDCCommandHandler::PendingReports DDCCommandHandler::TakePending() {
    std::lock_guard<std::mutex> lock(m_pendingLock);
    PendingReports taken = m_pending;
    m_pending = PendingReports{};
    return taken;
}

void DDCCommandHandler::ReportInactive() {
    bool wasEmpty;
    {
        std::lock_guard<std::mutex> lock(m_pendingLock);
        wasEmpty = !m_pending.inactive && !m_pending.hasStatus;
        m_pending.inactive = true;
        m_pending.inactiveKey = Key();
    }
    if (wasEmpty) CommandHandler::WakeForPendingReport();
}

void DDCCommandHandler::ProbeAfterFailure() {
    unsigned short version = 0;
    int rc;
    {
        std::lock_guard<std::mutex> lock(display->i2cLock);
        rc = ReadIntWithCode(display->bus, 0xDF, &version);
    }
    if (rc != 0) ReportInactive();
}

int DDCCommandHandler::GetFeature(const DDCPacket_t& packet, TriggerType_e trigger) {
    unsigned long key = Key();
    bool withSubCode = false;
    unsigned char vcpCode = 0, subCode = 0;
    bool isString = (packet.cmdType & CMD_TYPE_STRING) != 0;
    unsigned short value = 0;
    unsigned char text[kVcpTextBufferSize] = {};
    int rc;
    if (ResolveCode(packet, &withSubCode, &vcpCode, &subCode) != 0) {
        LOG(4, "Unable to map cmdId to vcp code DDCCommandHandler %lu  cmdId=%d", key, static_cast<int>(packet.cmdId));
        rc = -1;
    } else {
        LOG(8, "DDCCommandHandler %lu Received  ReadData", key);
        {
            std::lock_guard<std::mutex> lock(display->i2cLock);
            rc = ReadData(display->bus, withSubCode, isString, vcpCode, subCode, &value, text);
        }
        text[sizeof text - 1] = 0;
        if (rc == 0 && value == 0xAAAA) {
            LOG(4, "OSD Read error(AAAA)");
            rc = -1;
        }
    }
    if (rc == 0 && !isString) {
        uint16_t cmdId = packet.cmdId;  // a copy: the packet's fields are unaligned
        if (cmdId == kCmdIdLowByteOnly) value &= 0x00FF;
        bool changed = true;
        auto it = display->properties.find(cmdId);
        if (it == display->properties.end()) {
            LOG(7, "(%lu) Add property {%u, 0x%04x}", key, static_cast<unsigned>(cmdId),
                static_cast<unsigned>(value));
            display->properties.emplace(cmdId, value);
        } else if (it->second != value) {
            LOG(7, "(%lu) Update property {%u, 0x%04x}", key, static_cast<unsigned>(cmdId),
                static_cast<unsigned>(value));
            it->second = value;
        } else {
            LOG(8, "(%lu) No Change {%u, 0x%04x}", key, static_cast<unsigned>(cmdId),
                static_cast<unsigned>(value));
            changed = false;
        }
        if (trigger != TRIGGER_FEATURE_POLL)
            PrepareAndSendResponse(packet, trigger, 0, value, nullptr);
        else if (changed)
            PrepareAndSendResponse(packet, TRIGGER_SERVER_MSG, 0, value, nullptr);
        return 0;
    }
    if (trigger != TRIGGER_FEATURE_POLL)
        PrepareAndSendResponse(packet, trigger, rc, value, rc == 0 ? reinterpret_cast<const char*>(text) : nullptr);
    return rc;
}

int DDCCommandHandler::SetFeature(const DDCPacket_t& packet, TriggerType_e trigger) {
    unsigned long key = Key();
    bool secret = trigger == TRIGGER_FEATURE_TD;  // PIN words
    LOG(8, "DDCCommandHandler %lu Received  WriteIntData", key);
    bool withSubCode = false;
    unsigned char vcpCode = 0, subCode = 0;
    if (ResolveCode(packet, &withSubCode, &vcpCode, &subCode) != 0) {
        LOG(4, "Unable to map cmdId to vcp code DDCCommandHandler %lu  cmdId=%u", key,
            static_cast<unsigned>(packet.cmdId));
        PrepareAndSendResponse(packet, trigger, -1, packet.value, nullptr);
        return -1;
    }
    DDCCodePacket_t entry;
    bool listed = FindEntry(packet.cmdId, &entry);
    bool verify = !IsNoVerifyCode(vcpCode) && (!listed || entry.pollFlag);
    uint16_t mask = packet.cmdId == kCmdIdLowByteOnly ? 0x00FF : 0xFFFF;
    unsigned char text[kVcpTextBufferSize] = {};
    int status = 0;
    {
        std::lock_guard<std::mutex> lock(display->i2cLock);
        unsigned short written = packet.value;
        bool canWrite = true;
        if (packet.cmdId == kCmdIdLowByteOnly && verify) {
            LOG(8, "Reading current data ...");
            unsigned short current = 0;
            status = ReadData(display->bus, withSubCode, false, vcpCode, subCode, &current, text, secret);
            if (status != 0) {
                LOG(4, "Failed to read vcp code 0x%02x", static_cast<unsigned>(vcpCode));
                canWrite = false;
            } else {
                LOG(8, "Current Data = 0x%02x", static_cast<unsigned>(current));
                written = static_cast<unsigned short>((current & 0xFF00) | (packet.value & 0x00FF));
            }
        }
        unsigned short readBack = 0;
        for (int attempt = 1; canWrite && attempt <= 3; ++attempt) {
            LOG(8, "Writing data ...");
            status = WriteIntData(display->bus, withSubCode, vcpCode, subCode, written, secret);
            if (status == 0) {
                LOG(8, "Write Finished");
                if (!verify) break;
                LOG(8, "Reading updated data ...");
                unsigned short value = 0;
                status = ReadData(display->bus, withSubCode, false, vcpCode, subCode, &value, text, secret);
                if (status == 0) {
                    readBack = value & mask;
                    if (!secret) LOG(7, "Updated Data = 0x%04x", static_cast<unsigned>(readBack));
                }
            }
            if (readBack == (packet.value & mask)) break;
            if (attempt == 3) {
                if (!secret)
                    LOG(6, "(%lu) Data mismatch (%u, 0x%04x, 0x%04x)", key, static_cast<unsigned>(packet.cmdId),
                        static_cast<unsigned>(packet.value), static_cast<unsigned>(readBack));
                status = -1;
            }
        }
    }
    PrepareAndSendResponse(packet, trigger, status, packet.value, nullptr);
    AfterSet(packet, vcpCode);
    return status;
}

void DDCCommandHandler::AfterSet(const DDCPacket_t& packet, unsigned char vcpCode) {
    if (vcpCode == 0x62 && FindEntry(CMD_ID_AFTER_0X62, nullptr))
        SendMessage(TRIGGER_SERVER_MSG, 0, false, 0, CMD_ID_AFTER_0X62, CMD_TYPE_SET, 2);
    if (ResetsProperties(vcpCode, packet.value)) {
        display->properties.clear();
        display->initialPollSent = 0;
    }
}

void DDCCommandHandler::PrepareAndSendResponse(const DDCPacket_t& packet, TriggerType_e trigger, int status, int value,
                                               const char* text) {
    CommandResponse_t response;
    response.cmdKey = packet.cmdKey;
    response.monitorKey = Key();
    response.cmdId = packet.cmdId;
    response.cmdType = packet.cmdType;
    response.status = status != 0 ? CMD_STATUS_FAILURE : CMD_STATUS_SUCCESS;
    response.value = static_cast<uint32_t>(value);
    std::vector<uint8_t> bytes;
    if (status == 0 && (packet.cmdType & CMD_TYPE_STRING) != 0) {
        if (text == nullptr) {
            LOG(4, "Invalid argument");
            return;
        }
        bytes = BuildCommandResponsePacket(response, std::string(text, strnlen(text, kVcpTextBufferSize - 1)));
    } else {
        bytes = BuildCommandResponsePacket(response);
    }
    ResponseHandler::SendMessage(trigger, bytes.data(), static_cast<unsigned>(bytes.size()));
}
