/*
 * Feeds schedule packets to CommandHub and CommandHandler and reads back what they leave behind:
 * commands on each monitor's queue, statuses on the response queue, the store file, root's
 * crontab, notifier messages and the log. A test lists monitors with List, calls a Process
 * function on its own thread, then collects the results with Commands and Answers. Both of these
 * empty their queue, so a call returns just what was posted since the one before, and a test must
 * drain the leftovers of its preparation before it checks the step it is about. The display list
 * and the queues are static state shared between tests, so SetUp and TearDown build and release
 * them around each one.
 */
#include <sys/msg.h>

#include <cstring>
#include <ctime>
#include <functional>
#include <set>
#include <sstream>
#include <tuple>
#include <utility>

#include "handlers/command_handler/command_handler_internal.h"
#include "handlers/ddc_command_handler/ddc_command_handler.h"
#include "handlers/cron/cron_util.h"
#include "handlers/response_handler/response_handler.h"
#include "handlers/scheduler_handler/scheduler_handler.h"
#include "schedule_fixture.h"
#include "../support/full_folder.h"

namespace {

// One command a monitor's thread would take: (trigger, command key, id, value).
using Command = std::tuple<int, uint64_t, int, int>;

struct tm LocalTime(time_t when) {
    struct tm local;
    // The zone is the process's TZ, which ScheduleTest::SetUp sets before a test body runs.
    localtime_r(&when, &local);
    return local;
}

// Every local (hour, minute) the clock showed from one instant to another:
// a reading taken between them is one of these, across midnight too.
std::set<std::pair<int, int>> ClockReadings(time_t from, time_t to) {
    std::set<std::pair<int, int>> readings;
    // Steps of one second with both ends included cannot pass over a minute: from 10:59:59 to
    // 11:00:00 the set holds (10, 59) and (11, 0). Hour and minute stay paired, so a mixed reading
    // such as 10:00 is not accepted.
    for (time_t t = from; t <= to; ++t) readings.emplace(LocalTime(t).tm_hour, LocalTime(t).tm_min);
    return readings;
}

// The schedule packets against listed monitors whose command queues are read
// here instead of by their threads.
class ScheduleCommandsTest : public ScheduleTest {
protected:
    void SetUp() override {
        // The base goes first: it throws when the cron spool is not the private one, and then no
        // response queue is opened.
        ScheduleTest::SetUp();
        ResponseHandler::Initialize();
    }
    void TearDown() override {
        CommandHub::DeInitializeDisplayList();
        // A queued answer carries a pointer to heap memory that Answers frees, so the rest are
        // drained while the queue can still be read.
        Answers();
        ResponseHandler::DeInitialize();
        ScheduleTest::TearDown();
    }

    // Appends a monitor as the packets will look it up, by key, and returns a pointer that the
    // display list owns: it is valid until DeInitializeDisplayList. A display listed without
    // withThread gets no command handler here, so Commands, which dereferences the handler, must
    // not be called on it. Nonzero sleepSche or powerSche marks a monitor with that built-in
    // schedule; with both zero its schedules are left to cron.
    DisplayDetails_t* List(const char* serial, uint64_t key, bool withThread, uint8_t sleepSche, uint8_t powerSche) {
        DisplayPtr display(new DisplayDetails_t);
        CommandHub::InitDisplayDetails(display.get());
        std::strncpy(display->edid.serial, serial, sizeof display->edid.serial - 1);
        display->monitorKey = key;
        display->sleepSche = sleepSche;
        display->powerSche = powerSche;
        if (withThread) display->ddcCommandHandler = std::make_unique<DDCCommandHandler>(display.get());
        // Taken before the move below, which leaves display null.
        DisplayDetails_t* raw = display.get();
        CommandHub::m_displayList.push_back(std::move(display));
        return raw;
    }

    // Drains the monitor's queue without waiting: message type 0 takes the oldest message whatever
    // its type, and IPC_NOWAIT makes msgrcv return -1 once the queue is empty. The vector is
    // therefore in sending order, which the tests compare as well. Each command must be a SET, so
    // the tuple leaves the type out.
    static std::vector<Command> Commands(DisplayDetails_t* display) {
        std::vector<Command> commands;
        DDCCmdMessage_t message;
        while (msgrcv(display->ddcCommandHandler->queue.Id(), &message, sizeof message.text, 0,
                      MSG_NOERROR | IPC_NOWAIT) != -1) {
            // Copied out of the packed message before use.
            int type = message.text.packet.cmdType, id = message.text.packet.cmdId;
            int value = message.text.packet.value;
            uint64_t key = message.text.packet.cmdKey;
            EXPECT_EQ(type, CMD_TYPE_SET);
            commands.emplace_back(message.text.trigger, key, id, value);
        }
        return commands;
    }

    // The statuses of the GENERIC_RESPONSE packets posted for the listener.
    static std::vector<int> Answers() {
        std::vector<int> statuses;
        HandlerMessage_t message;
        while (msgrcv(ResponseHandler::m_queue.Id(), &message, sizeof message.text, 0, MSG_NOERROR | IPC_NOWAIT) !=
               -1) {
            // The status is the last byte of a 27-byte packet, index 26. A packet of another size
            // adds no status, but its buffer is still freed below, since the receiver owns it.
            if (message.text.size == 27) statuses.push_back(message.text.data[26]);
            std::free(message.text.data);
        }
        return statuses;
    }

    // A valid packet for the monitor with key 5, in force from 2025 to 2099 at 22:30, which tests
    // then alter field by field. Types 1 and 3 are the ones that reach the store; type 2 is
    // answered with 1. The command key 77 comes back in the commands sent, and Days relies on it.
    static SchedulerPacket_t Record(uint8_t occurrence, uint8_t mask = 0, uint8_t type = 1) {
        SchedulerPacket_t r;
        r.cmdKey = 77;
        r.monitorKey = 5;
        r.name = "Night";
        r.startDate = "01/01/2025";
        r.time = "22:30:00";
        r.endDate = "12/31/2099";
        r.occurrenceType = occurrence;
        r.weekMask = mask;
        r.scheduleType = type;
        r.value = 4;
        r.daysOff = 0;
        r.daysOn = 1;
        r.cmdIdA = 1400;
        r.valueA = 11;
        r.cmdIdB = 1401;
        r.valueB = 12;
        return r;
    }

    // Builds the expected commands in the form Commands returns, all with the key 77 of Record, so
    // whole vectors can be compared, order included.
    static std::vector<Command> Days(const std::vector<std::pair<int, int>>& idsAndValues) {
        std::vector<Command> commands;
        for (const auto& p : idsAndValues) commands.emplace_back(TRIGGER_SERVER_MSG, 77, p.first, p.second);
        return commands;
    }
};

TEST_F(ScheduleCommandsTest, WeekdaySetsByOccurrence) {
    DisplayDetails_t* display = List("CN1", 5, true, 0, 0);
    // Weekday ids run from 1295 for Sunday (0) to 1301 for Saturday (6). Occurrence 0 sets the
    // given day, 2 gives 1295 + 2 = 1297; occurrence 1 sets the day after, and 6 wraps round to
    // Sunday's 1295. Occurrences 3 and 4 set weekdays or weekend to 1 first, then the remaining
    // days to 0. In occurrence 5 bit n of the mask is weekday n: 0x41 has bits 0 and 6, so Sunday
    // and Saturday get 1. Occurrence 6 sends nothing.
    struct Case {
        uint8_t occurrence, mask;
        int weekday;
        std::vector<std::pair<int, int>> sets;
    } cases[] = {
        {0, 0, 2, {{1297, 1}}},
        {1, 0, 6, {{1295, 1}}},
        {1, 0, 3, {{1299, 1}}},
        {2, 0, 0, {{1295, 1}, {1296, 1}, {1297, 1}, {1298, 1}, {1299, 1}, {1300, 1}, {1301, 1}}},
        {3, 0, 0, {{1296, 1}, {1297, 1}, {1298, 1}, {1299, 1}, {1300, 1}, {1301, 0}, {1295, 0}}},
        {4, 0, 0, {{1301, 1}, {1295, 1}, {1296, 0}, {1297, 0}, {1298, 0}, {1299, 0}, {1300, 0}}},
        {5, 0x41, 0, {{1295, 1}, {1296, 0}, {1297, 0}, {1298, 0}, {1299, 0}, {1300, 0}, {1301, 1}}},
        {5, 0x7F, 0, {{1295, 1}, {1296, 1}, {1297, 1}, {1298, 1}, {1299, 1}, {1300, 1}, {1301, 1}}},
        {6, 0, 0, {}},
    };
    for (const Case& c : cases) {
        SchedulerPacket_t r = Record(c.occurrence, c.mask);
        // The weekday is passed in, so the expected ids do not depend on the day of the run.
        CommandHub::SetOccurrenceType(display, &r, c.weekday);
        EXPECT_EQ(Commands(display), Days(c.sets)) << int(c.occurrence) << " " << c.weekday;
    }
    // A weekday outside 0 to 6 falls back to Sunday's id and is logged. The single log line also
    // shows that the Saturday case above wrapped to Sunday by itself and not through this
    // fallback.
    EXPECT_EQ(CommandHub::MapWdayToCmdID(7), 1295);
    EXPECT_EQ(log.Count("Default case executing =7"), 1u);
    // The leading zeros matter: read as octal, "08" would stop at the 8 and give 0.
    EXPECT_EQ(CommandHub::GetHHFromStartTime("08:05:00"), 8);
    EXPECT_EQ(CommandHub::GetMMFromStartTime("08:05:00"), 5);
}

TEST_F(ScheduleCommandsTest, SetScheduleStoresEachTypeWithItsOwnLegacyFlag) {
    // This monitor has a built-in sleep schedule but no built-in power schedule. Hence the legacy
    // field, f[8], must be "false" for the type 1 record and "true" for the type 3 one, which
    // shows that each type looks at its own flag.
    DisplayDetails_t* display = List("CN1  ", 5, true, 1, 0);
    SchedulerPacket_t sleep = Record(2, 0, 1);
    SchedulerPacket_t power = Record(2, 0, 3);
    power.name = "Off";
    CommandHub::ProcessSchedulePacket({sleep});
    std::string store = ReadFile(SCHEDULER_SETTINGS_FILE);
    std::vector<std::string> f = schedule_format::SplitFields(store.substr(0, store.find('\n')));
    // An assertion that ends the test, since the indexes below reach up to f[9].
    ASSERT_EQ(f.size(), 10u);
    EXPECT_EQ(f[0], "Night");
    EXPECT_EQ(f[5], "CN1");
    EXPECT_EQ(f[6], "1");
    EXPECT_EQ(f[8], "false");
    EXPECT_EQ(f[9], "77");
    // The sum is the serial's column: name 33, time 9, two dates of 11 and weekdays 27, each
    // followed by one blank, make 96. The two blanks that belong to the listed serial are kept in
    // the line, while SplitFields above gives "CN1" without them.
    EXPECT_EQ(store.find("CN1   1 "), 33u + 1 + 9 + 1 + 11 + 1 + 11 + 1 + 27 + 1);  // serial stored as listed

    CommandHub::ProcessSchedulePacket({power});
    store = ReadFile(SCHEDULER_SETTINGS_FILE);
    // The second record is for the same monitor and takes the place of the first, so "Off" is now
    // on the first line.
    f = schedule_format::SplitFields(store.substr(0, store.find('\n')));
    EXPECT_EQ(f[0], "Off");
    EXPECT_EQ(f[8], "true");
    EXPECT_EQ(Answers(), (std::vector<int>{0, 0}));
    // Command ids B and A come first, then the weekday ids; the reset and the
    // daily programming of the built-in sleep schedule follow from the store.
    std::vector<Command> commands = Commands(display);
    // Two commands for ids B and A and seven for the weekdays of occurrence 2 make nine for the
    // first record alone. The bound is a minimum because more commands follow.
    ASSERT_GE(commands.size(), 9u);
    EXPECT_EQ(commands[0], Command(TRIGGER_SERVER_MSG, 77, 1401, 12));
    EXPECT_EQ(commands[1], Command(TRIGGER_SERVER_MSG, 77, 1400, 11));
    EXPECT_EQ(std::get<2>(commands[2]), 1295);
}

TEST_F(ScheduleCommandsTest, OtherTypesAndUnknownMonitorsAnswerOne) {
    DisplayDetails_t* display = List("CN1", 5, true, 0, 0);
    SchedulerPacket_t other = Record(3, 0, 2);
    SchedulerPacket_t unknown = Record(3, 0, 1);
    unknown.monitorKey = 99;
    CommandHub::ProcessSchedulePacket({other, unknown});
    EXPECT_EQ(Answers(), (std::vector<int>{1, 1}));
    // All nine belong to the type 2 record: commands go out even though its type is not stored and
    // its answer is 1. The record with key 99 finds no monitor and so has no queue to send to.
    EXPECT_EQ(Commands(display).size(), 2u + 7u);
    EXPECT_EQ(ReadFile(SCHEDULER_SETTINGS_FILE), "");
    EXPECT_EQ(log.Count("No matching monitor with Schedule monkey=99"), 1u);
}

TEST_F(ScheduleCommandsTest, BadRecordsStoreNothingHarmful) {
    // Each record for a monitor of its own, so that none replaces another;
    // those cron must not see come first, so that the lines of the later ones
    // show that cron took the crontab whole.
    struct Case {
        const char* serial;
        std::function<void(SchedulerPacket_t&)> spoil;
        bool inCrontab;
    } cases[] = {
        {"CN5", [](SchedulerPacket_t& r) { r.time = "25:61:00"; }, false},
        {"CN6", [](SchedulerPacket_t& r) { r.name = "a;b`id`$x#c|>"; }, false},
        {"CN1", [](SchedulerPacket_t& r) { r.startDate = "02/31/2025"; }, true},
        {"CN2", [](SchedulerPacket_t& r) { r.startDate = "13/01/2025"; }, true},
        {"CN3", [](SchedulerPacket_t& r) { r.startDate = ""; }, true},
        {"CN4", [](SchedulerPacket_t& r) { r.startDate = "$(reboot)"; }, true},
    };
    std::vector<SchedulerPacket_t> records;
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        List(cases[i].serial, 5 + i, true, 0, 0);
        SchedulerPacket_t r = Record(2);
        r.monitorKey = 5 + i;
        // The name is set before spoil runs, so that CN6 can replace it with its own. Keys count
        // up from 5 in step with the monitors listed above.
        r.name = std::string("N") + std::to_string(i);
        cases[i].spoil(r);
        records.push_back(r);
    }
    CommandHub::ProcessSchedulePacket(records);
    // Status 0 for all of them, including the two that get no crontab line: they are stored, and
    // merely left out of the crontab.
    EXPECT_EQ(Answers(), std::vector<int>(records.size(), 0));

    std::vector<std::string> stored;
    std::stringstream store(ReadFile(SCHEDULER_SETTINGS_FILE));
    for (std::string line; std::getline(store, line);) stored.push_back(line);
    // Line i of the store is taken to be record i below, so a missing line must end the test here.
    ASSERT_EQ(stored.size(), records.size());
    std::string crontab = Crontab();
    for (size_t i = 0; i < records.size(); ++i) {
        std::vector<std::string> f = schedule_format::SplitFields(stored[i]);
        ASSERT_EQ(f.size(), 10u) << stored[i];
        EXPECT_EQ(f[5], cases[i].serial);
        // Whole lines at the schedule's minute, or none at all.
        std::string command = " " STR_CRON_NOTIFY_SCRIPT " " + std::string(cases[i].serial) + " 1 4 ;#SCHEDULE_NAME=";
        // A schedule may have more than one crontab line, so lines are counted and only zero or
        // nonzero is checked. The 1 and 4 in the command are the type and value from Record.
        size_t lines = 0;
        std::stringstream installed(crontab);
        for (std::string line; std::getline(installed, line);) {
            if (line.find(command) == std::string::npos) continue;
            ++lines;
            // Cron puts the minute before the hour, so 22:30:00 begins with "30 22 ".
            EXPECT_EQ(line.substr(0, 6), "30 22 ") << line;
            // The name must run to the end of the line, so nothing from a spoilt date can trail
            // behind it.
            EXPECT_EQ(line.substr(line.find(command) + command.size()), records[i].name) << line;
        }
        EXPECT_EQ(lines != 0, cases[i].inCrontab) << cases[i].serial << "\n" << crontab;
    }
    EXPECT_EQ(crontab.find("`"), std::string::npos);
    EXPECT_EQ(crontab.find("$("), std::string::npos);
    // The time 25:61:00 as cron would have it, minute first.
    EXPECT_EQ(crontab.find("61 25"), std::string::npos);
}

// What a store line cannot hold whole is refused before anything is sent,
// stored or announced.
TEST_F(ScheduleCommandsTest, BlanksAndEmptySerialsAreRefused) {
    // The store separates its fields by blanks: "My Night" would read back as two fields and move
    // the later ones along by one, and an empty time or serial would drop a field. The last member
    // is the word the log must name as the reason.
    struct Case {
        const char* serial;
        std::function<void(SchedulerPacket_t&)> spoil;
        const char* field;
    } cases[] = {
        {"CN1", [](SchedulerPacket_t& r) { r.name = "My Night"; }, "name"},
        {"CN2", [](SchedulerPacket_t& r) { r.name = "Tab\tbed"; }, "name"},
        {"CN3", [](SchedulerPacket_t& r) { r.time = "22:30 00"; }, "time"},
        {"CN4", [](SchedulerPacket_t& r) { r.time = ""; }, "time"},
        {"CN5", [](SchedulerPacket_t& r) { r.endDate = "12/31 2099"; }, "date"},
        {"", [](SchedulerPacket_t&) {}, "serial"},
        {"   ", [](SchedulerPacket_t&) {}, "serial"},
        {"CN 8", [](SchedulerPacket_t&) {}, "serial"},
    };
    Put(SCHEDULER_SETTINGS_FILE, "");
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        // Monitors of earlier cases stay listed; the growing key is what picks the right one, and
        // it makes the log line of each case distinct.
        DisplayDetails_t* display = List(cases[i].serial, 5 + i, true, 0, 0);
        SchedulerPacket_t r = Record(2);
        r.monitorKey = 5 + i;
        cases[i].spoil(r);
        CommandHub::ProcessSchedulePacket({r});
        EXPECT_EQ(Answers(), std::vector<int>{1}) << i;
        // Refusal comes before the commands too, unlike a record of type 2, whose commands are
        // sent although it is not stored.
        EXPECT_TRUE(Commands(display).empty()) << i;
        std::string line = "monkey=" + std::to_string(5 + i) + " Schedule refused: the store cannot hold its " +
                           cases[i].field;
        EXPECT_EQ(log.Count(line), 1u) << line;
    }
    EXPECT_EQ(ReadFile(SCHEDULER_SETTINGS_FILE), "");
    EXPECT_TRUE(NotifierMessages().empty());

    // Blanks at the ends of a serial are no part of it; today's and
    // tomorrow's schedules ignore the dates they are given.
    DisplayDetails_t* padded = List(" CN9  ", 20, true, 0, 0);
    SchedulerPacket_t today = Record(0);
    today.monitorKey = 20;
    // With the blanks in it this date would be refused for a schedule that uses it; occurrence 0
    // does not.
    today.startDate = "not a date";
    CommandHub::ProcessSchedulePacket({today});
    EXPECT_EQ(Answers(), std::vector<int>{0});
    EXPECT_FALSE(Commands(padded).empty());
    EXPECT_EQ(schedule_format::SplitFields(ReadFile(SCHEDULER_SETTINGS_FILE))[5], "CN9");
}

TEST_F(ScheduleCommandsTest, RemoveScheduleWithAndWithoutBuiltInSchedules) {
    DisplayDetails_t* builtIn = List("CN1", 5, true, 1, 0);
    DisplayDetails_t* cronOnly = List("CN2", 6, true, 0, 0);
    // CN3 has no command handler. Its schedule can be stored, as the check for "Three" at the end
    // shows, but not removed.
    List("CN3", 7, false, 0, 0);
    SchedulerPacket_t a = Record(2), b = Record(2), c = Record(2);
    b.name = "Two";
    b.monitorKey = 6;
    c.name = "Three";
    c.monitorKey = 7;
    CommandHub::ProcessSchedulePacket({a, b, c});
    // What setting the schedules produced is thrown away, so the checks below see the removals
    // alone.
    Commands(builtIn);
    Commands(cronOnly);
    Answers();

    CommandHub::ProcessScheduleNamePacket({{78, 5, "Night"}, {79, 6, "Two"}, {80, 7, "Three"}, {81, 9, "X"}});
    // One answer per name, in order: removed for CN1 and CN2, then 1 for CN3 without a handler and
    // 1 for key 9, which no monitor has.
    EXPECT_EQ(Answers(), (std::vector<int>{0, 0, 1, 1}));
    std::vector<Command> first = Commands(builtIn);
    ASSERT_GE(first.size(), 2u);
    EXPECT_EQ(first[0], Command(TRIGGER_SERVER_MSG, 78, 1290, 255));
    EXPECT_EQ(first[1], Command(TRIGGER_SERVER_MSG, 78, 1294, 255));
    // Only the key is checked: a monitor without built-in schedules gets no command on behalf of
    // the removal packet 79.
    for (const Command& command : Commands(cronOnly)) EXPECT_NE(std::get<1>(command), 79u);
    std::string store = ReadFile(SCHEDULER_SETTINGS_FILE);
    EXPECT_EQ(store.find("Night"), std::string::npos);
    EXPECT_EQ(store.find("Two"), std::string::npos);
    EXPECT_NE(store.find("Three"), std::string::npos);
}

TEST_F(ScheduleCommandsTest, ResetAndDailyProgramming) {
    DisplayDetails_t* builtIn = List("CN1", 5, true, 1, 0);
    DisplayDetails_t* cronOnly = List("CN2", 6, true, 0, 0);
    // Both flags are set but there is no handler, so the reset logs this monitor once and goes on.
    List("CN3", 7, false, 1, 1);
    CommandHandler::ResetNonLegacyMonitorPower();
    // One built-in schedule is enough for all four ids to be reset: powerSche is 0 here, yet 1294
    // and 1293 are written as well.
    EXPECT_EQ(Commands(builtIn), (std::vector<Command>{Command(TRIGGER_INTERNAL_CMD, 0, 1290, 255),
                                                        Command(TRIGGER_INTERNAL_CMD, 0, 1289, 255),
                                                        Command(TRIGGER_INTERNAL_CMD, 0, 1294, 255),
                                                        Command(TRIGGER_INTERNAL_CMD, 0, 1293, 255)}));
    EXPECT_TRUE(Commands(cronOnly).empty());
    EXPECT_EQ(log.Count("CommandHandler not added"), 1u);

    const time_t before = time(nullptr);
    // The key is 2^40 + 5, so a key cut to 32 bits anywhere on the way would arrive as 5.
    CommandHandler::SendScheduleMsgFromSchedulerToDDC(1099511627781UL, "CN1", "08:05:00", 3, 70);
    const time_t after = time(nullptr);
    std::vector<Command> power = Commands(builtIn);
    ASSERT_EQ(power.size(), 5u);
    EXPECT_EQ(power[0], Command(TRIGGER_SERVER_MSG, 1099511627781ULL, 1118, 70));
    EXPECT_EQ(std::get<2>(power[1]), 1291);
    EXPECT_EQ(std::get<2>(power[2]), 1292);
    // The clock is read during the call, so its hour and minute must be one pair shown between
    // before and after. Comparing with a single reading would fail whenever the minute turned in
    // between.
    EXPECT_EQ(ClockReadings(before, after).count({std::get<3>(power[1]), std::get<3>(power[2])}), 1u)
        << "clock set to " << std::get<3>(power[1]) << ":" << std::get<3>(power[2]);
    EXPECT_EQ(power[3], Command(TRIGGER_SERVER_MSG, 1099511627781ULL, 1293, 8));
    EXPECT_EQ(power[4], Command(TRIGGER_SERVER_MSG, 1099511627781ULL, 1294, 5));
    // Type 1 sends its value to 1117 and its start time to 1287 and 1288, where type 3 used 1118,
    // 1293 and 1294.
    CommandHandler::SendScheduleMsgFromSchedulerToDDC(1, "CN1", "22:30:00", 1, 9);
    std::vector<Command> sleep = Commands(builtIn);
    ASSERT_EQ(sleep.size(), 5u);
    EXPECT_EQ(std::get<2>(sleep[0]), 1117);
    EXPECT_EQ(std::get<2>(sleep[3]), 1287);
    EXPECT_EQ(std::get<3>(sleep[3]), 22);
    EXPECT_EQ(std::get<2>(sleep[4]), 1288);
    EXPECT_EQ(std::get<3>(sleep[4]), 30);
}

TEST_F(ScheduleCommandsTest, NonLegacyScheduleIsProgrammedOnlyOnItsDays) {
    DisplayDetails_t* display = List("CN1", 5, true, 1, 1);
    const char* names[] = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};
    std::vector<Command> commands;
    // Again if the day changed meanwhile: "today" is the day the run saw.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const int day = LocalTime(time(nullptr)).tm_wday;
        // The modulo takes Saturday, 6, on to Sunday, 0.
        std::string today = names[day], other = names[(day + 1) % 7];
        std::vector<SchSettings_t> entries = {
            {"A", "22:30:00", "01/01/2025", "12/31/2099", today, "CN1", "1", "3", "false", "1099511627781"},
            {"B", "22:30:00", "01/01/2025", "12/31/2099", other, "CN1", "3", "3", "false", "2"},
            {"C", "22:30:00", "01/01/2025", "12/31/2099", "*", "CN1", "x", "3", "false", "3"},
        };
        CronUtil::ScheduleNonLegacyMonitor(entries);
        // Assigned, not appended, so a second attempt discards the commands of the first.
        commands = Commands(display);
        if (LocalTime(time(nullptr)).tm_wday == day) break;
    }
    // Four reset commands come first, then five for entry A. Entry B is for another day and C has
    // a type that is not a number; either of them being programmed would raise the count.
    ASSERT_EQ(commands.size(), 4u + 5u);
    EXPECT_EQ(commands[4], Command(TRIGGER_SERVER_MSG, 1099511627781ULL, 1117, 3));
}

// The answers say whether the store and root's crontab took the change. A
// full working folder can take neither: the store, the crontab and every
// reminder stay as they were. A crontab that cannot be written is a failure
// though the store took the change.
TEST_F(ScheduleCommandsTest, AnswersFailureForWhatWasNotWritten) {
    struct Case {
        const char* name;
        bool fill;       // the working folder's file system full
        bool blockCron;  // a folder where the new crontab is written
        int status;
        std::vector<std::string> logged;  // at level 3
    };
    const Case cases[] = {
        {"room for everything", false, false, 0, {}},
        {"a full working folder", true, false, 1,
         {"Scheduler Update failed(reason: File write error) Scheduler.settings: No space left on device",
          "Scheduler Remove failed(reason: File write error) Scheduler.settings: No space left on device",
          "Unable to write temporary cron file cron.tmp: No space left on device"}},
        {"no crontab written", false, true, 1, {"Unable to write temporary cron file cron.tmp: Is a directory"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // SetUp empties the crontab once per test, but this loop needs it empty for each case.
        std::system("/usr/bin/crontab -r 2>/dev/null");
        FullFolder folder;
        List("CN1", 5, true, 0, 0);
        List("CN2", 6, true, 0, 0);
        List("CN3", 7, true, 0, 0);
        SchedulerPacket_t night = Record(2), two = Record(2), three = Record(2);
        two.name = "Two";
        two.monitorKey = 6;
        three.name = "Three";
        three.monitorKey = 7;
        CommandHub::ProcessSchedulePacket({night, two});
        ASSERT_EQ(Answers(), (std::vector<int>{0, 0}));
        const std::string store = ReadFile(SCHEDULER_SETTINGS_FILE), crontab = Crontab();
        // Guards the comparisons below: an unchanged crontab proves something only if the schedule
        // was in it.
        ASSERT_NE(crontab.find(";#SCHEDULE_NAME=Night"), std::string::npos);
        // Drops the messages of the preparation, so that a message found later can come only from
        // the two changes under test.
        NotifierMessages();
        // Filled only now, because the two schedules above need room to be stored.
        if (c.fill) folder.Fill();
        if (c.blockCron) {
            // Opening a directory for writing fails with "Is a directory" even for root, whom
            // permission bits would not stop.
            ASSERT_EQ(mkdir("cron.tmp", 0700), 0);
        }

        CommandHub::ProcessSchedulePacket({three});
        CommandHub::ProcessScheduleNamePacket({{78, 5, "Night"}});
        EXPECT_EQ(Answers(), (std::vector<int>{c.status, c.status}));
        if (c.status == 0) {
            EXPECT_NE(Crontab().find(";#SCHEDULE_NAME=Three"), std::string::npos);
            EXPECT_EQ(Crontab().find(";#SCHEDULE_NAME=Night"), std::string::npos);
        } else {
            EXPECT_EQ(Crontab(), crontab);
        }
        // Not checked for the blocked crontab, where the store does take the change although the
        // answer is 1.
        if (c.fill) {
            EXPECT_EQ(ReadFile(SCHEDULER_SETTINGS_FILE), store);
            EXPECT_TRUE(NotifierMessages().empty());
        }
        for (const std::string& logged : c.logged) {
            std::vector<std::string> lines;
            std::istringstream text(log.Text());
            for (std::string line; std::getline(text, line);)
                if (line.find(logged) != std::string::npos) lines.push_back(line);
            // Ends the test before lines.back() is taken of an empty vector. The newest matching
            // line is the one whose level is checked.
            ASSERT_FALSE(lines.empty()) << logged;
            EXPECT_NE(lines.back().find(" | fatal   | "), std::string::npos) << lines.back();
        }
        // Removes the blocking folder; in the other cases there is none and the call simply fails.
        rmdir("cron.tmp");
        CommandHub::DeInitializeDisplayList();
    }
}

}  // namespace
