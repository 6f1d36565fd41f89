#include <cstring>

#include "application/settings.h"
#include "common/util/logger.h"
#include "common/util/string_util.h"
#include "common/util/notify.h"
#include "common/util/user_info.h"
#include "handlers/command_handler/command_handler_internal.h"
#include "handlers/ddc_command_handler/ddc_command_handler.h"
#include "handlers/fw_update/location_secret.h"
#include "handlers/fw_update_handler/fw_update_handler.h"
#include "handlers/response_handler/response_handler.h"

InitInfo_t CommandHub::CurrentInitInfo(const std::string& user) {
    InitInfo_t info;
    info.configVersion = Settings::GetConfigVersion();
    info.hostName = UserInfo::GetHostName();
    info.ipAddress = UserInfo::GetIPAddress();
    info.userName = user;
    return info;
}

InitMonitorEntry_t CommandHub::InitEntryOf(const DisplayDetails_t& display) {
    InitMonitorEntry_t entry;
    // Reported as the monitor gives them, blanks and all.
    entry.serial = FieldText(display.edid.serial);
    entry.manufacturer = FieldText(display.edid.mfgId);
    entry.year = static_cast<uint16_t>(display.edid.year);
    entry.model = FieldText(display.edid.modelName);
    return entry;
}

void CommandHub::SendInitPacket(const std::string& user) {
    if (m_displayList.empty()) return;
    InitInfo_t info = CurrentInitInfo(user);
    LOG(8, "Hostname %s", info.hostName.c_str());
    LOG(8, "Host IP address %s", info.ipAddress.c_str());
    LOG(8, "User %s", info.userName.c_str());
    std::vector<InitMonitorEntry_t> monitors;
    for (const DisplayPtr& display : m_displayList) {
        if (!display->deviceActive) continue;
        InitMonitorEntry_t entry = InitEntryOf(*display);
        LOG(8, "Serial Number %s", entry.serial.c_str());
        LOG(8, "Manufacturer %s", entry.manufacturer.c_str());
        LOG(8, "year %d", static_cast<int>(entry.year));
        LOG(8, "Model name %s", entry.model.c_str());
        monitors.push_back(std::move(entry));
    }
    std::vector<uint8_t> packet = BuildInitPacket(info, monitors);
    LOG(8, "Init packet size %d ", static_cast<int>(packet.size()));
    LOG(8, "Sending Init message to webserver ");
    ResponseHandler::SendMessage(TRIGGER_INIT_SEQ, packet.data(), static_cast<unsigned>(packet.size()));
    m_lastPayload = PAYLOAD_TYPE_INIT;
}

void CommandHub::ProcessConfigPacket(const unsigned char* payload) {
    if (payload == nullptr) LOG(4, "Buffer argument NULL");
}

void CommandHub::ProcessMonitorKeyPacket(const std::vector<MonitorKeyRecord_t>& records,
                                             std::vector<unsigned long>& keys) {
    for (size_t i = 0; i < records.size(); ++i) {
        const MonitorKeyRecord_t& record = records[i];
        LOG(8, "Pckt %d,  %s, %lu ", static_cast<int>(i), record.serial.c_str(),
            static_cast<unsigned long>(record.monitorKey));
        for (const DisplayPtr& display : m_displayList) {
            int cmp = std::strncmp(display->edid.serial, record.serial.c_str(), record.serial.size());
            LOG(8, "Pckt %d,  keyserial=%s, displayserial=%s strcmpRet=%d", static_cast<int>(i),
                record.serial.c_str(), FieldText(display->edid.serial).c_str(), cmp);
            if (cmp != 0) continue;
            display->monitorKey = record.monitorKey;
            keys.push_back(record.monitorKey);
            StartDDCThread(display.get());
            break;
        }
    }
}

void CommandHub::SendCapabStringPacket(const std::vector<unsigned long>& keys) {
    std::vector<CapabilityEntry_t> entries;
    for (unsigned long key : keys) {
        DisplayDetails_t* display = FindActiveByKey(key);
        if (display == nullptr) continue;
        entries.push_back({key, FieldText(display->capabilityString)});
    }
    std::vector<uint8_t> packet = BuildCapabilityPacket(entries);
    LOG(8, "Capab packet size %d ", static_cast<int>(packet.size()));
    LOG(8, "Sending message to webserver ");
    ResponseHandler::SendMessage(TRIGGER_SERVER_MSG, packet.data(), static_cast<unsigned>(packet.size()));
    m_lastPayload = PAYLOAD_TYPE_CAPABILITY;
}

void CommandHub::ProcessCommandPacket(const std::vector<CommandRecord_t>& records, int count) {
    LOG(8, "PayloadType_e::PAYLOAD_TYPE_COMMAND Packet count  = %d", count);
    if (count <= 0) return;
    for (const CommandRecord_t& record : records) {
        LOG(8, "PayloadType_e::PAYLOAD_TYPE_COMMAND cmd list count  = %d", static_cast<int>(record.commands.size()));
        DisplayDetails_t* display = FindActiveByKey(record.monitorKey);
        if (display == nullptr) {
            LOG(8, "Key not matching %lu", static_cast<unsigned long>(record.monitorKey));
            LOG(8, "Skipping byte in command packet");
            continue;
        }
        for (const CommandEntry_t& command : record.commands) {
            if (!display->ddcCommandHandler) {
                LOG(8, "display->ddcCommandHandler null %lu", static_cast<unsigned long>(record.monitorKey));
                continue;
            }
            display->ddcCommandHandler->SendMessage(TRIGGER_SERVER_MSG, record.cmdKey, false, 0,
                                                    static_cast<CommandId_e>(command.cmdId),
                                                    static_cast<CommandType_e>(command.cmdType), command.value);
            LOG(8, "monitor %lu cmdkey=%u cmdId=%u cmdtype=%u value=%u",
                static_cast<unsigned long>(record.monitorKey), static_cast<unsigned>(record.cmdKey),
                static_cast<unsigned>(command.cmdId), static_cast<unsigned>(command.cmdType),
                static_cast<unsigned>(command.value));
        }
    }
}

void CommandHub::ProcessRawCmdPacket(const std::vector<RawCommandRecord_t>& records) {
    for (const RawCommandRecord_t& record : records) {
        DisplayDetails_t* display = GetDisplayDetails(record.monitorKey);
        if (display == nullptr || !display->ddcCommandHandler) continue;
        display->ddcCommandHandler->SendMessage(TRIGGER_SERVER_MSG, record.cmdKey, true, record.vcpCode, CMD_ID_NONE,
                                                static_cast<CommandType_e>(record.cmdType), record.value);
        LOG(8, "RAW_COMMAND Processing");
        LOG(8, "key=%lu vcpcode=%x cmdType=%d value=%d", static_cast<unsigned long>(record.monitorKey),
            static_cast<unsigned>(record.vcpCode), static_cast<int>(record.cmdType), static_cast<int>(record.value));
    }
}

void CommandHub::ProcessMsgPacket(const std::vector<MessageRecord_t>& records) {
    for (const MessageRecord_t& record : records) {
        LOG(8, "MsgPkt header %s", record.title.c_str());
        LOG(8, "MsgPkt message %s", record.body.c_str());
        notifySend(record.title, record.body);
    }
}

void CommandHub::ProcessVCPPackets(const std::vector<MonitorVcpRecord_t>& records) {
    for (const MonitorVcpRecord_t& record : records) {
        LOG(8, "VCP code count =%d", static_cast<int>(record.codes.size()));
        DisplayDetails_t* display = FindByKey(record.monitorKey);
        if (display == nullptr) continue;
        ProcessVCPCodePackets(record.codes, display);
        display->sleepSche = record.sleepSche;
        display->powerSche = record.powerSche;
        unsigned long count = display->ddcCodePackets.size();  // this thread is its only writer
        LOG(8, "Monitor key matching key=%lu ddcCodepPacketCount=%lu", static_cast<unsigned long>(record.monitorKey),
            count);
        LOG(8, "Monitor key=%lu sleepSche=%u powerSche=%u", static_cast<unsigned long>(record.monitorKey),
            static_cast<unsigned>(record.sleepSche), static_cast<unsigned>(record.powerSche));
    }
}

void CommandHub::ProcessVCPCodePackets(const std::vector<VcpCodeEntry_t>& entries, DisplayDetails_t* display) {
    if (display == nullptr) {
        LOG(4, "Input arguments NULL");
        return;
    }
    for (const VcpCodeEntry_t& entry : entries) {
        DDCCodePacket_t code;
        code.cId = entry.cmdId;
        code.vcpCode = entry.vcpCode;
        code.subCode = entry.subCode;
        code.vcpCodeType = entry.CodeType();
        code.subCodeFlag = entry.SubCodeUsed() ? 1 : 0;
        code.pollFlag = entry.Poll() ? 1 : 0;
        code.stringflag = entry.IsString() ? 1 : 0;
        LOG(8, "key%lu cId=%4u vcpCode=0x%02x subCodeFlag=%u subCode=0x%02x stringflag=%u pollFlag=%u "
               "vcpCodeType=%u sv=0x%02x",
            static_cast<unsigned long>(display->monitorKey), static_cast<unsigned>(code.cId),
            static_cast<unsigned>(code.vcpCode), static_cast<unsigned>(code.subCodeFlag),
            static_cast<unsigned>(code.subCode), static_cast<unsigned>(code.stringflag),
            static_cast<unsigned>(code.pollFlag), static_cast<unsigned>(code.vcpCodeType),
            static_cast<unsigned>(entry.flags));
        std::lock_guard<std::mutex> lock(display->i2cLock);
        display->ddcCodePackets.push_back(code);
    }
}

void CommandHub::ProcessFWUP1Packet(const FwUpdate1Record_t& record) {
    LOG(8, "cmd key    = %lu", static_cast<unsigned long>(record.cmdKey));
    LOG(8, "mon key    = %lu", static_cast<unsigned long>(record.monitorKey));
    LOG(8, "URI Length = %u ", static_cast<unsigned>(record.location.size()));
    LOG(8, "URI        = %s", MaskedLocation(record.location).c_str());
    std::vector<unsigned char> data = EncodeFWUPStart(record.cmdKey, record.monitorKey, record.location);
    FWUPHandler::SendMessage(TRIGGER_FW_UPDATE_START, data.data(), static_cast<unsigned>(data.size()));
}

void CommandHub::ProcessFWUP2Packet(const FwUpdate2Record_t& record) {
    LOG(8, "cmd key         = %lu", static_cast<unsigned long>(record.cmdKey));
    LOG(8, "mon key         = %lu", static_cast<unsigned long>(record.monitorKey));
    LOG(8, "Total file size = %lu", static_cast<unsigned long>(record.totalSize));
    LOG(8, "Chunkk Size     = %u", static_cast<unsigned>(record.chunkSize));
    LOG(8, "Seq Number      = %u", static_cast<unsigned>(record.sequence));
    SendGenericCMDResponse(record.cmdKey, record.monitorKey, CMD_STATUS_FAILURE);
}
