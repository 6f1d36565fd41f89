/*
 * Checks the reminders shown ahead of a schedule, from the arithmetic up to the message loop.
 * NextOccurrence and RemainingText are called with fixed moments, so their tables need no waiting.
 * SchedulerNotifier is then given occurrences a few seconds or minutes from now, and its timers
 * are observed through the log. SchedulerNotifyHandler reads the store and arms, replaces or drops
 * reminders by serial; a reminder that fires posts an update message, and handling that message
 * arms the following one. Moments are UTC throughout, while schedules are written in local clock
 * time, so the process's TZ has a part in each conversion.
 */
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <thread>
#include <tuple>

#include <boost/date_time/c_local_time_adjustor.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>

#include "application/settings.h"
#include "handlers/command_handler/command_handler_internal.h"
#include "handlers/scheduler_handler/schedule_format.h"
#include "handlers/scheduler_notifier/scheduler_notifier.h"
#include "schedule_fixture.h"

namespace pt = boost::posix_time;
namespace gr = boost::gregorian;

namespace {

// The end date counts only where NextOccurrence reads the entry. Tests that arm a timer hand over
// the occurrence themselves, so this entry also serves for times after 2025.
OPSchSettings_t Daily(const std::string& week = "*", const std::string& end = "12/31/2025") {
    return {"Night", "22:00:00", "01/01/2025", end, week, "CN123", "sleep"};
}

// A schedule from 1 January 2027 at a clock time.
OPSchSettings_t DailyAt(const std::string& time, const std::string& week = "*", const std::string& end = "None") {
    return {"N", time, "01/01/2027", end, week, "CN123", "sleep"};
}

// A local date and clock time of the current zone, in UTC.
pt::ptime At(int y, int m, int d, int hh, int mm = 0, int ss = 0) {
    // Converts with the TZ in force at the call, so a table built with it is good only for the
    // zone set by SetUp and must not be used inside a ZoneScope.
    return pt::from_time_t(LocalMoment(y, m, d, hh, mm, ss));
}

class NotifierTest : public ScheduleTest {
protected:
    void TearDown() override {
        // The display list is static, so a monitor left in it would be found by the next test's
        // reminders.
        CommandHub::DeInitializeDisplayList();
        ScheduleTest::TearDown();
    }
    // A listed monitor with the given serial and model name.
    static void ListMonitor(const char* serial, const char* model) {
        // Only serial and model are filled in, which is what a reminder looks up. The list takes
        // ownership, and TearDown releases it.
        DisplayPtr display(new DisplayDetails_t);
        CommandHub::InitDisplayDetails(display.get());
        std::strncpy(display->edid.serial, serial, sizeof display->edid.serial - 1);
        std::strncpy(display->edid.modelName, model, sizeof display->edid.modelName - 1);
        CommandHub::m_displayList.push_back(std::move(display));
    }
};

TEST_F(NotifierTest, RemainingTimeTexts) {
    // The largest unit that fits is used and the rest is cut off, not rounded: 7800 s is 2 h 10
    // min and gives "2 hours ", 119 s gives "1 minute ". The trailing blank belongs to the text,
    // and no time left gives an empty one.
    struct Case {
        long seconds;
        const char* text;
    } cases[] = {{3600, "1 hour "},     {7800, "2 hours "},   {300, "5 minutes "}, {60, "1 minute "},
                 {119, "1 minute "},    {59, "59 seconds "}, {1, "1 second "},   {0, ""}};
    for (const Case& c : cases) EXPECT_EQ(SchedulerNotifier::RemainingText(c.seconds), c.text) << c.seconds;
}

TEST_F(NotifierTest, NextOccurrences) {
    struct Case {
        OPSchSettings_t entry;
        // True asks for the next occurrence after present. False means that one has just been
        // announced and must be passed over: at 21:55 a daily 22:00 schedule gives tomorrow's
        // 22:00, and one for Saturdays gives the Saturday a week later.
        bool first;
        pt::ptime present, expected;
        // The default lets rows leave the announced occurrence out. Where it is given, the result
        // follows it: at 23:57 on the 10th, with 00:02 on the 11th announced, the next is 00:02 on
        // the 12th.
        pt::ptime reminded = pt::ptime(pt::not_a_date_time);  // the occurrence a reminder announced
    } cases[] = {
        {Daily(), true, At(2025, 3, 10, 21), At(2025, 3, 10, 22)},
        {Daily(), false, At(2025, 3, 10, 21, 55), At(2025, 3, 11, 22)},
        {Daily(), true, At(2025, 3, 10, 22, 0, 1), At(2025, 3, 11, 22)},
        // armed on a Saturday: the coming Monday
        {Daily("MON,TUE,WED,THU,FRI"), true, At(2025, 3, 15, 12), At(2025, 3, 17, 22)},
        {Daily("SAT"), false, At(2025, 3, 15, 21, 55), At(2025, 3, 22, 22)},
        {Daily("*", "03/10/2025"), true, At(2025, 3, 10, 23), pt::ptime(pt::not_a_date_time)},
        {Daily("None"), true, At(2025, 3, 10, 12), pt::ptime(pt::not_a_date_time)},
        {Daily("*", "None"), true, At(2030, 1, 1, 23), At(2030, 1, 2, 22)},
        {{"N", "bad", "01/01/2025", "None", "*", "CN123", "sleep"}, true, At(2025, 3, 10, 12),
         pt::ptime(pt::not_a_date_time)},
        // Reminded before midnight of the next day's occurrence: the one after is the day after that.
        {DailyAt("00:02:00"), false, At(2027, 3, 10, 23, 57), At(2027, 3, 12, 0, 2), At(2027, 3, 11, 0, 2)},
        {DailyAt("22:00:00"), false, At(2027, 3, 10, 21, 55), At(2027, 3, 11, 22), At(2027, 3, 10, 22)},
    };
    for (const Case& c : cases) {
        // Boost treats two not_a_date_time values as equal, so rows that expect no occurrence
        // compare like the others.
        EXPECT_EQ(SchedulerNotifier::NextOccurrence(c.entry, c.first, c.present, c.reminded), c.expected)
            << c.entry.weekDays << " " << c.present << " " << c.reminded;
    }
    // No start date: from today on, at the schedule's time of day.
    OPSchSettings_t open = Daily("*", "None");
    open.startDate = "None";
    pt::ptime now = pt::second_clock::universal_time();
    pt::ptime next = SchedulerNotifier::NextOccurrence(open, true, now);
    // The result is UTC, so it is turned back into local time before its clock is compared with
    // 22:00:00.
    time_t nextSeconds = pt::to_time_t(next);
    struct tm local;
    localtime_r(&nextSeconds, &local);
    EXPECT_EQ(std::make_tuple(local.tm_hour, local.tm_min, local.tm_sec), std::make_tuple(22, 0, 0));
    EXPECT_GT(next, now);
    EXPECT_LE(next - now, pt::hours(24));
}

// Occurrences keep the schedule's clock time in the other season and over
// the changes themselves, in UTC worked out by hand.
TEST_F(NotifierTest, DaylightSavingTable) {
    pt::ptime none(pt::not_a_date_time);
    // Builds the moment straight from its UTC parts, without TZ or mktime. The expected values
    // thus do not pass through the kind of conversion being tested, and the table can be built
    // before any zone is set.
    auto utc = [](int y, int m, int d, int hh, int mm = 0) {
        return pt::ptime(gr::date(y, m, d), pt::time_duration(hh, mm, 0));
    };
    // Two rows traced: Berlin is UTC+2 in July, so 22:00 is 20:00 UTC, and UTC+1 in January, so it
    // is 21:00 UTC. On 31 October 2027 02:30 comes twice, at 00:30 and 01:30 UTC; asked at 00:31,
    // the answer is not the second one but 02:30 on 1 November, 01:30 UTC. Lord Howe moves by half
    // an hour, between UTC+10:30 and UTC+11, which catches code that takes every change to be a
    // full hour.
    struct Case {
        const char* zone;
        OPSchSettings_t entry;
        bool first;
        pt::ptime present, expected;
    } cases[] = {
        // Started in winter, seen in summer: 22:00 CEST.
        {"Europe/Berlin", Daily("*", "None"), true, utc(2027, 7, 10, 12), utc(2027, 7, 10, 20)},
        {"Europe/Berlin", {"N", "22:00:00", "07/01/2027", "None", "*", "CN123", "sleep"}, true,
         utc(2028, 1, 10, 12), utc(2028, 1, 10, 21)},
        // The autumn change on 31 October 2027: the next day's 22:00 is CET.
        {"Europe/Berlin", Daily("*", "None"), false, utc(2027, 10, 30, 19, 55), utc(2027, 10, 31, 21)},
        // Started in summer time, seen in winter: 22:00 AEST.
        {"Australia/Sydney", Daily("*", "None"), true, utc(2027, 7, 10, 2), utc(2027, 7, 10, 12)},
        {"Australia/Sydney", Daily("SAT", "None"), true, utc(2027, 7, 5, 2), utc(2027, 7, 10, 12)},
        // An end date in the other season still ends at the schedule's time that day.
        {"Australia/Sydney", Daily("*", "07/10/2027"), true, utc(2027, 7, 10, 2), utc(2027, 7, 10, 12)},
        {"Australia/Sydney", Daily("*", "07/10/2027"), true, utc(2027, 7, 10, 12, 1), none},
        // The spring change, reminded 5 minutes ahead the evening before: a
        // 23-hour day (23.5 hours on Lord Howe) still has its 22:00.
        {"Europe/Berlin", Daily("*", "None"), false, utc(2027, 3, 27, 20, 55), utc(2027, 3, 28, 20)},
        {"Australia/Sydney", Daily("*", "None"), false, utc(2027, 10, 2, 11, 55), utc(2027, 10, 3, 11)},
        {"Australia/Lord_Howe", Daily("*", "None"), false, utc(2027, 10, 2, 11, 25), utc(2027, 10, 3, 11)},
        {"Australia/Lord_Howe", Daily("*", "None"), false, utc(2027, 10, 3, 10, 55), utc(2027, 10, 4, 11)},
        // A time in the skipped hour: the first instant after the change,
        // 03:00 CEST (02:30 on Lord Howe), also as the end date's time.
        {"Europe/Berlin", DailyAt("02:30:00"), true, utc(2027, 3, 27, 12), utc(2027, 3, 28, 1)},
        {"Europe/Berlin", DailyAt("02:30:00", "SUN"), true, utc(2027, 3, 22, 12), utc(2027, 3, 28, 1)},
        {"Europe/Berlin", DailyAt("02:30:00", "*", "03/28/2027"), true, utc(2027, 3, 27, 12), utc(2027, 3, 28, 1)},
        {"Europe/Berlin", DailyAt("02:30:00"), false, utc(2027, 3, 27, 1, 25), utc(2027, 3, 28, 1)},
        {"Europe/Berlin", DailyAt("02:30:00"), false, utc(2027, 3, 28, 0, 55), utc(2027, 3, 29, 0, 30)},
        {"Australia/Lord_Howe", DailyAt("02:15:00"), true, utc(2027, 10, 2, 3), utc(2027, 10, 2, 15, 30)},
        {"Australia/Lord_Howe", DailyAt("02:15:00"), false, utc(2027, 10, 1, 15, 40), utc(2027, 10, 2, 15, 30)},
        // A time in the repeated hour: its first instance only, the summer one.
        {"Europe/Berlin", DailyAt("02:30:00"), true, utc(2027, 10, 30, 12), utc(2027, 10, 31, 0, 30)},
        {"Europe/Berlin", DailyAt("02:30:00", "*", "10/31/2027"), true, utc(2027, 10, 30, 12), utc(2027, 10, 31, 0, 30)},
        {"Europe/Berlin", DailyAt("02:30:00"), true, utc(2027, 10, 31, 0, 31), utc(2027, 11, 1, 1, 30)},
        {"Europe/Berlin", DailyAt("02:30:00"), false, utc(2027, 10, 31, 0, 25), utc(2027, 11, 1, 1, 30)},
        {"Australia/Lord_Howe", DailyAt("01:45:00"), true, utc(2027, 4, 3, 12), utc(2027, 4, 3, 14, 45)},
        {"Australia/Lord_Howe", DailyAt("01:45:00"), true, utc(2027, 4, 3, 14, 46), utc(2027, 4, 4, 15, 15)},
    };
    for (const Case& c : cases) {
        // Holds for this one case: the destructor puts the former TZ back at the end of each pass,
        // before the next zone is set.
        ZoneScope zone(c.zone);
        EXPECT_EQ(SchedulerNotifier::NextOccurrence(c.entry, c.first, c.present), c.expected)
            << c.zone << " " << c.entry.startDate << " " << c.present;
    }
}

TEST_F(NotifierTest, ReminderNamesTheModelAndAsksForTheNext) {
    // The blanks around the listed serial must not keep it from matching the entry's "CN123".
    ListMonitor("  CN123 ", "Quorvel Q27");
    OPSchSettings_t entry = Daily();
    // Closer than the lead time: the reminder fires at once with the real time left.
    pt::ptime occurrence = pt::second_clock::universal_time() + pt::seconds(150);
    SchedulerNotifier notifier;
    notifier.AddMonitorNotifierTimer(entry, occurrence);
    EXPECT_TRUE(notifier.HasReminder("CN123"));
    ASSERT_TRUE(log.WaitFor("Monitor Scheduler"));
    // The text is worked out when the timer fires: 150 s gives 2 minutes, but a run held up by
    // more than 30 s gives 1 minute. The second wait starts only if the first runs out.
    EXPECT_TRUE(log.WaitFor("'Quorvel Q27 monitor will sleep in 2 minutes '") ||
                log.WaitFor("'Quorvel Q27 monitor will sleep in 1 minute '"));
    // The reminder is logged before its message is posted, so reading the queue at once could find
    // it empty. The wait is at most 100 times 20 ms, 2 s.
    for (int i = 0; i < 100 && log.Count("SchedulerNotifyHandler::SendMessage size=6") == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto messages = NotifierMessages();
    ASSERT_EQ(messages.size(), 1u);
    // Six bytes, because the message carries the serial with its terminating zero; a plain "CN123"
    // string would have five and not compare equal.
    EXPECT_EQ(messages[0], std::make_pair(uint32_t(TRIGGER_UPDATE_EXISTING_NOTIFIER), std::string("CN123", 6)));
    // A reminder that has fired stays registered until it is cleared or replaced, so the first
    // call finds it and the second does not.
    EXPECT_TRUE(notifier.StopnClearMonitor("CN123"));
    EXPECT_FALSE(notifier.StopnClearMonitor("CN123"));
}

TEST_F(NotifierTest, PastOccurrenceOrUnlistedMonitorShowsNothing) {
    SchedulerNotifier notifier;
    notifier.AddMonitorNotifierTimer(Daily(), pt::second_clock::universal_time() - pt::seconds(5));
    // The timer works apart from this thread, so each log line is awaited before the next reminder
    // is added; adding sooner could replace the first one before it had run.
    ASSERT_TRUE(log.WaitFor("Scheduler time expired"));
    notifier.AddMonitorNotifierTimer(Daily(), pt::second_clock::universal_time() + pt::seconds(100));
    ASSERT_TRUE(log.WaitFor("No display matching with serial num=(CN123)"));
    notifier.Clear();
    EXPECT_FALSE(notifier.HasReminder("CN123"));
    EXPECT_EQ(log.Count("Monitor Scheduler"), 0u);
    // Neither a past occurrence nor an unknown monitor asks for a following reminder.
    EXPECT_TRUE(NotifierMessages().empty());
}

TEST_F(NotifierTest, MessagesStartStopAndClearReminders) {
    // The last line has too few fields; it must be passed over without harm to the two entries
    // before it.
    Put(SCHEDULER_SETTINGS_FILE,
        "Night                             22:00:00  01/01/2025  12/31/2099  *                           "
        "CN123 1     1     true  42\n"
        "Other                             22:00:00  01/01/2025  12/31/2099  *                           "
        "XY9   3     1     true  43\n"
        "short line\n");
    auto& notifier = SchedulerNotifyHandler::m_Notifier;
    std::string spaced(" CN123 \n");
    // The handler is called directly on this thread, so its effect can be checked on the next
    // line. The blanks and newline around the serial are trimmed, and the size counts the
    // terminating zero.
    EXPECT_TRUE(SchedulerNotifyHandler::HandleMessage(TRIGGER_ADD_NOTIFIER, spaced.c_str(), spaced.size() + 1));
    EXPECT_TRUE(notifier->HasReminder("CN123"));
    EXPECT_TRUE(SchedulerNotifyHandler::HandleMessage(TRIGGER_ADD_NOTIFIER, "XY9", 4));
    // A serial without a reminder is no error, and the reminders of others stay.
    EXPECT_TRUE(SchedulerNotifyHandler::HandleMessage(TRIGGER_REMOVE_NOTIFIER, "NONE", 5));
    EXPECT_TRUE(notifier->HasReminder("XY9"));
    EXPECT_TRUE(SchedulerNotifyHandler::HandleMessage(TRIGGER_REMOVE_NOTIFIER, "XY9", 4));
    EXPECT_FALSE(notifier->HasReminder("XY9"));
    // Trigger 7 and an add without data both return true and change nothing: CN123 keeps its
    // reminder, and the two real adds remain the only "added @ " lines.
    EXPECT_TRUE(SchedulerNotifyHandler::HandleMessage(7, "CN123", 6));
    EXPECT_TRUE(SchedulerNotifyHandler::HandleMessage(TRIGGER_ADD_NOTIFIER, nullptr, 0));
    EXPECT_TRUE(notifier->HasReminder("CN123"));
    EXPECT_TRUE(SchedulerNotifyHandler::HandleMessage(TRIGGER_CLR_NOTIFIER, nullptr, 0));
    EXPECT_FALSE(notifier->HasReminder("CN123"));
    EXPECT_EQ(log.Count("TRIGGER_ADD_NOTIFIER(CN123)"), 1u);
    EXPECT_EQ(log.Count("added @ "), 2u);
}

// A store line as the store writes it.
std::string StoreLine(const std::string& time, const std::string& end, const std::string& week,
                      const std::string& serial = "CN123") {
    char line[512];
    // The widths are minimums: shorter values are padded, and a longer one would push the rest
    // along, still with a blank between fields. The name, type, value, legacy flag and key are
    // fixed, as these tests vary only what decides the occurrence and its monitor.
    std::snprintf(line, sizeof line, "%-33s %-9s %-11s %-11s %-27s %-5s 1     1     true  42\n", "Night",
                  time.c_str(), "01/01/2025", end.c_str(), week.c_str(), serial.c_str());
    return line;
}

TEST_F(NotifierTest, ReminderGoesWithAnEntryThatGivesNoOccurrence) {
    const std::string good = StoreLine("22:00:00", "12/31/2099", "*");
    const std::string other = StoreLine("22:00:00", "12/31/2099", "*", "XY9");
    struct Case {
        const char* what;
        std::string store;
    } cases[] = {
        {"no weekday", StoreLine("22:00:00", "12/31/2099", "None")},
        {"ended", StoreLine("22:00:00", "01/01/2025", "*")},
        {"24:00:00", StoreLine("24:00:00", "12/31/2099", "*")},
        {"gone", other},
        {"no store", ""},
    };
    auto& notifier = SchedulerNotifyHandler::m_Notifier;
    // An add and an update must both drop the reminder when the entry yields no occurrence, so
    // each case runs once for either trigger.
    for (uint32_t trigger : {TRIGGER_ADD_NOTIFIER, TRIGGER_UPDATE_EXISTING_NOTIFIER}) {
        for (const Case& c : cases) {
            // Each case first arms a reminder from a good store, so its absence afterwards can
            // only be the work of the message under test and not a remnant of the case before.
            Put(SCHEDULER_SETTINGS_FILE, good + other);
            ASSERT_TRUE(SchedulerNotifyHandler::HandleMessage(TRIGGER_ADD_NOTIFIER, "CN123", 6));
            ASSERT_TRUE(notifier->HasReminder("CN123"));
            if (c.store.empty()) {
                // An empty text stands for a store file that is not there at all.
                unlink(SCHEDULER_SETTINGS_FILE);
            } else {
                Put(SCHEDULER_SETTINGS_FILE, c.store);
            }
            SchedulerNotifyHandler::HandleMessage(trigger, "CN123", 6);
            EXPECT_FALSE(notifier->HasReminder("CN123")) << c.what << " " << trigger;
        }
    }
    // An entry that still gives an occurrence keeps its reminder, and the
    // other monitor's stays untouched.
    Put(SCHEDULER_SETTINGS_FILE, good + other);
    SchedulerNotifyHandler::HandleMessage(TRIGGER_ADD_NOTIFIER, "XY9", 4);
    SchedulerNotifyHandler::HandleMessage(TRIGGER_ADD_NOTIFIER, "CN123", 6);
    // The update reads the entry again and arms the following occurrence, here without any
    // reminder having fired.
    SchedulerNotifyHandler::HandleMessage(TRIGGER_UPDATE_EXISTING_NOTIFIER, "CN123", 6);
    EXPECT_TRUE(notifier->HasReminder("CN123"));
    EXPECT_TRUE(notifier->HasReminder("XY9"));
}

// The next reminder follows the occurrence just announced, not the moment
// the notifier thread gets to it: handled after that occurrence, the next
// day's is still armed.
TEST_F(NotifierTest, NextReminderFollowsTheOccurrenceAnnounced) {
    // No clock change tomorrow, whatever the date of the run.
    ZoneScope zone("UTC");
    // Two minutes in the past plays the part of a notifier thread that comes late to its message.
    pt::ptime occurrence = pt::second_clock::universal_time() - pt::seconds(120);
    time_t seconds = pt::to_time_t(occurrence);
    struct tm local;
    localtime_r(&seconds, &local);
    char clock[16];
    // The stored schedule gets the clock time of that same occurrence, so the day after it is the
    // right answer.
    std::strftime(clock, sizeof clock, "%H:%M:%S", &local);
    Put(SCHEDULER_SETTINGS_FILE, StoreLine(clock, "12/31/2099", "*"));
    // Day + 1 may run past the end of the month; mktime carries it over, so 31 January + 1 becomes
    // 1 February.
    pt::ptime next = pt::from_time_t(LocalMoment(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday + 1,
                                                 local.tm_hour, local.tm_min, local.tm_sec));
    // The log gives the fire time in local time: the next occurrence less the configured lead.
    pt::ptime fire = boost::date_time::c_local_adjustor<pt::ptime>::utc_to_local(
            next - pt::seconds(Settings::GetSchedulerNotifyInterval()));

    auto& notifier = SchedulerNotifyHandler::m_Notifier;
    // The occurrence has passed, so nothing is shown, but the notifier still remembers it for the
    // update below. Counted from the present instead, tomorrow's occurrence would be taken for the
    // one just announced and passed over, and the reminder would land a day late.
    notifier->AddMonitorNotifierTimer(Daily(), occurrence);
    ASSERT_TRUE(log.WaitFor("Scheduler time expired"));
    SchedulerNotifyHandler::HandleMessage(TRIGGER_UPDATE_EXISTING_NOTIFIER, "CN123", 6);
    EXPECT_TRUE(notifier->HasReminder("CN123"));
    // HasReminder alone would also be true for the wrong day, so the exact fire time is looked
    // for.
    EXPECT_EQ(log.Count("added @ " + pt::to_simple_string(fire)), 1u) << pt::to_simple_string(fire);
}

TEST_F(NotifierTest, QueuedMessagesAreHandledBeforeTheThreadEnds) {
    Put(SCHEDULER_SETTINGS_FILE,
        "Night                             22:00:00  01/01/2025  12/31/2099  *                           "
        "CN123 1     1     true  42\n");
    SchedulerNotifyHandler::SendMessage(TRIGGER_ADD_NOTIFIER, "CN123", 6);
    // A trigger outside the known ones must not end the loop or keep it from reaching the shutdown
    // message.
    SchedulerNotifyHandler::SendMessage(static_cast<SchNotifyTrigger_e>(9), "x", 2);
    // Must come before ThreadFunction, which runs here on the test's own thread and returns only
    // once it reads the shutdown. The queue keeps its order, so the two messages sent earlier are
    // handled first.
    SchedulerNotifyHandler::StopThread();
    SchedulerNotifyHandler::ThreadFunction();
    EXPECT_EQ(log.Count("TRIGGER_ADD_NOTIFIER(CN123)"), 1u);
    EXPECT_EQ(log.Count("TRIGGER_SHUTDOWN"), 1u);
    EXPECT_EQ(log.Count("SchedulerNotifyHandler thread exiting "), 1u);
    // The reminder was armed, as the log count shows, and is cleared as the loop ends; the
    // notifier object itself still exists.
    EXPECT_FALSE(SchedulerNotifyHandler::m_Notifier->HasReminder("CN123"));
}

TEST_F(NotifierTest, LeadTimeComesFromTheSettings) {
    Settings::m_xmlTree.put("Config.Scheduler.NotificationInterval", "600");
    EXPECT_EQ(Settings::GetSchedulerNotifyInterval(), 600u);
    // Both settings are present now, and NotifyInterval takes precedence over
    // NotificationInterval.
    Settings::m_xmlTree.put("Config.Scheduler.NotifyInterval", "60");
    EXPECT_EQ(Settings::GetSchedulerNotifyInterval(), 60u);
    SchedulerNotifier notifier;
    ListMonitor("CN123", "Q");
    // 90 s ahead with a lead of 60 s: not yet fired.
    notifier.AddMonitorNotifierTimer(Daily(), pt::second_clock::universal_time() + pt::seconds(90));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(log.Count("Monitor Scheduler"), 0u);
    // 62 s ahead: the absolute fire time lies two seconds out and is kept.
    notifier.AddMonitorNotifierTimer(Daily(), pt::second_clock::universal_time() + pt::seconds(62));
    ASSERT_TRUE(log.WaitFor("'Monitor Scheduler' 'Q monitor will sleep in ", 1, std::chrono::seconds(20)));
    // At the fire time 60 s are left, which reads "1 minute"; a moment later it is 59 s, which
    // reads "59 seconds". The sum of 1 accepts either text, but not two reminders.
    EXPECT_EQ(log.Count("'Q monitor will sleep in 1 minute '") + log.Count("'Q monitor will sleep in 59 seconds '"), 1u);
    // The settings tree is static, so the lead of 60 s would otherwise carry over to later tests
    // in the same process.
    Settings::m_xmlTree.clear();
}

}  // namespace
