#include "common/util/logger.h"
#include "handlers/command_handler/command_handler.h"

// Schedule packets reach the scheduler once it exists; until then they are logged.
void CommandHandler::ProcessSchedulePacket(const std::vector<SchedulerPacket_t>& records) {
    LOG(7, "Schedule packet with %lu records ignored", static_cast<unsigned long>(records.size()));
}

void CommandHandler::ProcessScheduleNamePacket(const std::vector<RemoveScheduleRecord_t>& records) {
    LOG(7, "Remove-schedule packet with %lu records ignored", static_cast<unsigned long>(records.size()));
}

void CommandHandler::SleepSchedule(DisplayDetails_t*, const unsigned long&, const unsigned short&,
                                   const std::string&) {}
void CommandHandler::PowerOffSchedule(DisplayDetails_t*, const unsigned long&, const unsigned short&,
                                      const std::string&) {}
void CommandHandler::ResetNonLegacyMonitorPower() {}
