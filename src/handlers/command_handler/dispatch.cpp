#include "common/util/logger.h"
#include "handlers/command_handler/command_handler_internal.h"

void CommandHub::DispatchPacket(const unsigned char* data, unsigned size) {
    if (data == nullptr) {
        LOG(6, "Input buffer NULL");
        return;
    }
    PacketHeader_t header;
    if (!DecodeHeader(data, size, header)) return;
    m_lastPayload = header.payloadType;
    LOG(8, "Packet size = %lu", static_cast<unsigned long>(header.totalSize));

    switch (header.payloadType) {
        case PAYLOAD_TYPE_ERROR:
            LOG(7, "msg received : PAYLOAD_TYPE_ERROR");
            break;
        case PAYLOAD_TYPE_CONFIG:
            LOG(7, "msg received : PAYLOAD_TYPE_CONFIG");
            ProcessConfigPacket(data + packet::kHeaderSize);
            break;
        case PAYLOAD_TYPE_MONITOR_KEY: {
            LOG(7, "msg received : PAYLOAD_TYPE_MONITOR_KEY");
            std::vector<unsigned long> keys;
            ProcessMonitorKeyPacket(DecodeMonitorKeyPacket(data, size), keys);
            SendCapabStringPacket(keys);
            break;
        }
        case PAYLOAD_TYPE_RESTART_AGENT:
            LOG(8, "msg received : PAYLOAD_TYPE_RESTART_AGENT");
            break;
        case PAYLOAD_TYPE_MONITOR_VCP:
            LOG(7, "msg received : PAYLOAD_TYPE_MONITOR_VCP");
            ProcessVCPPackets(DecodeMonitorVcpPacket(data, size));
            SendMessage(TRIGGER_FEATURE_POLL, nullptr, 0, false);  // nobody else empties this queue
            break;
        case PAYLOAD_TYPE_COMMAND:
            LOG(7, "msg received : PAYLOAD_TYPE_COMMAND");
            ProcessCommandPacket(DecodeCommandPacket(data, size), header.count);
            break;
        case PAYLOAD_TYPE_RAW_COMMAND:
            LOG(7, "msg received : PAYLOAD_TYPE_RAW_COMMAND");
            ProcessRawCmdPacket(DecodeRawCommandPacket(data, size));
            break;
        case PAYLOAD_TYPE_MESSAGE:
            LOG(7, "msg received : PAYLOAD_TYPE_MESSAGE");
            ProcessMsgPacket(DecodeMessagePacket(data, size));
            break;
        case PAYLOAD_TYPE_THEFT_DETERRENCE: {
            LOG(7, "msg received : PAYLOAD_TYPE_THEFT_DETERRENCE");
            TheftDeterrenceRecord_t record;
            if (DecodeTheftDeterrencePacket(data, size, record)) ProcessTDPacket(record);
            break;
        }
        case PAYLOAD_TYPE_SET_SCHEDULE:
            LOG(7, "msg received : PAYLOAD_TYPE_SET_SCHEDULE");
            ProcessSchedulePacket(DecodeSchedulePacket(data, size));
            break;
        case PAYLOAD_TYPE_REMOVE_SCHEDULE:
            LOG(7, "msg received : PAYLOAD_TYPE_REMOVE_SCHEDULE");
            ProcessScheduleNamePacket(DecodeRemoveSchedulePacket(data, size));
            break;
        case PAYLOAD_TYPE_FW_UPDATE_1: {
            LOG(7, "msg received : PAYLOAD_TYPE_FW_UPDATE_1");
            FwUpdate1Record_t record;
            if (DecodeFwUpdate1Packet(data, size, record)) ProcessFWUP1Packet(record);
            break;
        }
        case PAYLOAD_TYPE_FW_UPDATE_2: {
            LOG(7, "msg received : PAYLOAD_TYPE_FW_UPDATE_2");
            FwUpdate2Record_t record;
            if (DecodeFwUpdate2Packet(data, size, record)) ProcessFWUP2Packet(record);
            break;
        }
        default:
            LOG(7, "msg received : default (%u) %lu", static_cast<unsigned>(header.payloadType),
                static_cast<unsigned long>(header.totalSize));
            break;
    }
}
