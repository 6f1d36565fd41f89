/*
 * Checks the schedule store from both ends: the text SchedulerHandler writes, and what the crontab
 * parser, the reminder reader and a later rewrite make of it. Tests put a store file in place, add
 * or remove a schedule, then compare the file, the log and the queued notifier messages. The file
 * on disk and the message queue are state shared between the steps of a test, so the order of adds
 * and removes decides the expected lines and messages. Failure cases put a directory where a file
 * is needed, so that opening or reading fails.
 */
#include <sys/stat.h>

#include <ctime>
#include <fstream>

#include "handlers/cron/cron_util.h"
#include "handlers/scheduler_handler/scheduler_handler.h"
#include "handlers/scheduler_notifier/scheduler_notifier.h"
#include "schedule_fixture.h"

namespace {

// Base record that the tests copy and alter one field at a time. Occurrence type 3 is written as
// MON,TUE,WED,THU,FRI, and schedule type 3 comes back from the reminder reader as "power off".
SchedulerSettings_t Night() {
    SchedulerSettings_t s;
    s.name = "Night";
    s.time = "22:00:00";
    s.startDate = "01/05/2025";
    s.endDate = "12/31/2025";
    s.occurrenceType = 3;
    s.serial = "CN12345";
    s.scheduleType = 3;
    s.value = 1;
    s.legacy = true;
    s.cmdKey = 42;
    return s;
}

// Pads on the right and never cuts. The size test also keeps the unsigned subtraction from
// wrapping when the text is wider than the column.
std::string Pad(const std::string& text, size_t width) {
    return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

// The offset is in seconds, so 86400 gives tomorrow's date.
std::string Today(time_t offset = 0) { return LocalDateIn(offset); }

std::string Store() { return ReadFile(SCHEDULER_SETTINGS_FILE); }

class StoreTest : public ScheduleTest {};

TEST_F(StoreTest, LineHasTheColumnWidths) {
    // Columns are padded to a minimum width and joined by one space, while the serial and the
    // command key carry no padding. With a 7-character serial and a 2-digit key, the first four
    // columns and their spaces take 68 characters, the weekdays 27, the serial with its two spaces
    // 9, and the rest 20, which makes 124.
    std::string line = SchedulerHandler::StringifySettings(Night());
    std::string expected = Pad("Night", 33) + " " + Pad("22:00:00", 9) + " " + Pad("01/05/2025", 11) + " " +
                           Pad("12/31/2025", 11) + " " + Pad("MON,TUE,WED,THU,FRI", 27) + " CN12345 " +
                           Pad("3", 5) + " " + Pad("1", 5) + " " + Pad("true", 5) + " 42";
    EXPECT_EQ(line, expected);
    EXPECT_EQ(line.size(), 124u);
}

TEST_F(StoreTest, OccurrenceTypesFillDatesAndWeekdays) {
    // Types 0 and 1 ignore the dates in the record and use today or tomorrow; the other types keep
    // them. Only type 5 reads the mask, with bit 0 for SUN up to bit 6 for SAT: 0x41 sets bits 0
    // and 6 and gives SUN,SAT, and bit 7 of 0xFF adds nothing. An empty mask becomes "None", so
    // the column is still filled, and the unlisted type 9 falls back to "*".
    struct Case {
        uint8_t type, mask;
        std::string start, end, week;
    } cases[] = {
        {0, 0, Today(), Today(), "*"},
        {1, 0, Today(86400), Today(86400), "*"},
        {2, 0, "01/05/2025", "12/31/2025", "*"},
        {3, 0, "01/05/2025", "12/31/2025", "MON,TUE,WED,THU,FRI"},
        {4, 0, "01/05/2025", "12/31/2025", "SAT,SUN"},
        {5, 0x00, "01/05/2025", "12/31/2025", "None"},
        {5, 0x41, "01/05/2025", "12/31/2025", "SUN,SAT"},
        {5, 0xFF, "01/05/2025", "12/31/2025", "SUN,MON,TUE,WED,THU,FRI,SAT"},
        {9, 0x01, "01/05/2025", "12/31/2025", "*"},
    };
    for (const Case& c : cases) {
        SchedulerSettings_t s = Night();
        s.occurrenceType = c.type;
        s.weekMask = c.mask;
        std::vector<std::string> f = schedule_format::SplitFields(SchedulerHandler::StringifySettings(s));
        // Stops before the indexing below if a column is missing, since f[4] would otherwise read
        // past the end.
        ASSERT_EQ(f.size(), 10u) << int(c.type);
        EXPECT_EQ(f[2], c.start) << int(c.type);
        EXPECT_EQ(f[3], c.end) << int(c.type);
        EXPECT_EQ(f[4], c.week) << int(c.type);
    }
    SchedulerSettings_t all = Night();
    all.occurrenceType = 5;
    all.weekMask = 0x7F;
    // The sum, 68, is where the weekday column starts. Seven names and six commas fill its 27
    // characters exactly, so the 28th character must be the separating space.
    EXPECT_EQ(SchedulerHandler::StringifySettings(all).substr(33 + 1 + 9 + 1 + 11 + 1 + 11 + 1, 28),
              "SUN,MON,TUE,WED,THU,FRI,SAT ");
}

TEST_F(StoreTest, EmptyDatesAreNoneAndLongValuesAreCut) {
    SchedulerSettings_t s = Night();
    // An empty date has to be written as a word. A blank column would vanish when the line is
    // split, and every later field would move one place to the left.
    s.startDate.clear();
    s.endDate.clear();
    // The largest 64-bit unsigned value, which must be printed in full and not as a negative
    // number.
    s.cmdKey = 18446744073709551615ULL;
    s.legacy = false;
    std::vector<std::string> f = schedule_format::SplitFields(SchedulerHandler::StringifySettings(s));
    EXPECT_EQ(f[2], "None");
    EXPECT_EQ(f[3], "None");
    EXPECT_EQ(f[8], "false");
    EXPECT_EQ(f[9], "18446744073709551615");

    // The whole line is limited to 1023 characters, so a 5000-character name leaves no room for
    // the columns after it.
    s.name = std::string(5000, 'n');
    EXPECT_EQ(SchedulerHandler::StringifySettings(s).size(), 1023u);
}

TEST_F(StoreTest, LineFeedsInValuesStayOnOneLine) {
    SchedulerSettings_t s = Night();
    // A line feed kept as it is would end the record early, and the reader would take the rest as
    // a second schedule named "Injected".
    s.name = "evil\nInjected 22:00:00 None None * OTHER 3 1 true 1";
    std::string line = SchedulerHandler::StringifySettings(s);
    EXPECT_EQ(line.find('\n'), std::string::npos);
    EXPECT_EQ(line.find('\r'), std::string::npos);
}

TEST_F(StoreTest, AddReplacesSameNameAndSameMonitor) {
    Put(SCHEDULER_SETTINGS_FILE, "");
    SchedulerHandler::AddScheduler(Night());
    SchedulerSettings_t other = Night();
    other.name = "Other";
    other.serial = "XY999";
    SchedulerHandler::AddScheduler(other);

    SchedulerSettings_t sameMonitor = Night();
    sameMonitor.name = "Late";
    // Trailing blanks do not make it another monitor: the serial still matches the one stored for
    // "Night", and it is posted below without them.
    sameMonitor.serial = "CN12345  \t";
    SchedulerHandler::AddScheduler(sameMonitor);
    std::string text = Store();
    EXPECT_EQ(text.find("Night"), std::string::npos);
    EXPECT_NE(text.find("Other"), std::string::npos);
    // The search starts before the final line feed, so it finds the start of the last line. The
    // new schedule is appended at the end and does not take the place of the line it replaces.
    EXPECT_EQ(text.substr(text.rfind('\n', text.size() - 2) + 1, 4), "Late");

    // Same name but another monitor: the line for XY999 goes because of its name, while "Late"
    // shares neither name nor serial and stays.
    SchedulerSettings_t takesName = Night();
    takesName.name = "Other";
    takesName.serial = "ZZ1";
    SchedulerHandler::AddScheduler(takesName);
    text = Store();
    EXPECT_EQ(text.find("XY999"), std::string::npos);
    EXPECT_NE(text.find("ZZ1"), std::string::npos);
    EXPECT_NE(text.find("Late"), std::string::npos);

    // The monitor that lost its schedule to the name is told so before the new one.
    auto messages = NotifierMessages();
    // Four adds post one message each, and the fifth is the removal for XY999. Replacing "Night"
    // by "Late" posts no removal, because the monitor is the same.
    ASSERT_EQ(messages.size(), 5u);
    // The length of 8 takes in the terminating zero byte, which is part of the posted message:
    // seven characters and the zero.
    EXPECT_EQ(messages[2], std::make_pair(uint32_t(TRIGGER_ADD_NOTIFIER), std::string("CN12345", 8)));
    EXPECT_EQ(messages[3], std::make_pair(uint32_t(TRIGGER_REMOVE_NOTIFIER), std::string("XY999", 6)));
    EXPECT_EQ(messages[4], std::make_pair(uint32_t(TRIGGER_ADD_NOTIFIER), std::string("ZZ1", 4)));
}

TEST_F(StoreTest, RemoveDropsTheNameAndPostsItsSerial) {
    // Starts with two blank lines. The rewrites drop them, which is why a single line feed is left
    // at the end.
    Put(SCHEDULER_SETTINGS_FILE, "\n\n");
    SchedulerHandler::AddScheduler(Night());
    SchedulerSettings_t other = Night();
    other.name = "Other";
    other.serial = "XY999";
    SchedulerHandler::AddScheduler(other);
    // Takes the two add messages off the queue, so that the list read later holds only those of
    // the removals.
    NotifierMessages();

    SchedulerHandler::RemoveScheduler("Night");
    std::string text = Store();
    EXPECT_EQ(text.find("Night"), std::string::npos);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
    // An unknown name leaves the store as it was but still posts a removal with an empty serial,
    // just the zero byte, and still rebuilds the crontab. That accounts for four UpdateCron
    // entries from two adds and two removals.
    SchedulerHandler::RemoveScheduler("Missing");
    EXPECT_EQ(Store(), text);
    auto messages = NotifierMessages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0], std::make_pair(uint32_t(TRIGGER_REMOVE_NOTIFIER), std::string("CN12345", 8)));
    EXPECT_EQ(messages[1], std::make_pair(uint32_t(TRIGGER_REMOVE_NOTIFIER), std::string("", 1)));
    EXPECT_EQ(log.Count("UpdateCron Entry"), 4u);
}

TEST_F(StoreTest, StoreIsOwnerOnlyWhateverTheMask) {
    // With a mask of 0 the system strips no permission bits, so 0600 can only come from the code
    // under test. The mask belongs to the whole process and is put back at the end.
    mode_t old = umask(0);
    SchedulerHandler::CreateDummySettings();
    EXPECT_EQ(Mode(SCHEDULER_SETTINGS_FILE), 0600u);
    unlink(SCHEDULER_SETTINGS_FILE);
    // An existing store with wider permissions must come out of the rewrite as 0600 too.
    std::ofstream(SCHEDULER_SETTINGS_FILE) << "";
    chmod(SCHEDULER_SETTINGS_FILE, 0666);
    SchedulerHandler::AddScheduler(Night());
    EXPECT_EQ(Mode(SCHEDULER_SETTINGS_FILE), 0600u);
    unlink(SCHEDULER_SETTINGS_FILE);
    // Removing from a store that does not exist creates the file, again with 0600.
    SchedulerHandler::RemoveScheduler("Night");
    EXPECT_EQ(Mode(SCHEDULER_SETTINGS_FILE), 0600u);
    umask(old);
}

TEST_F(StoreTest, FailedRewriteLeavesTheOldStoreWhole) {
    SchedulerHandler::AddScheduler(Night());
    std::string before = Store();
    // The temporary file cannot be made: nothing may be lost.
    ASSERT_EQ(mkdir(SCHEDULER_SETTINGS_FILE ".new", 0700), 0);
    SchedulerSettings_t other = Night();
    other.serial = "XY999";
    // This add has the name "Night" and would replace the old line if the rewrite went through.
    SchedulerHandler::AddScheduler(other);
    SchedulerHandler::RemoveScheduler("Night");
    EXPECT_EQ(Store(), before);
    // One entry only, because the failed removal is logged with the word "Remove" in place of
    // "Update".
    EXPECT_EQ(log.Count("Scheduler Update failed(reason: File write error)"), 1u);
}

TEST_F(StoreTest, BadStoreFilesNeitherCrashNorSpread) {
    // The explicit length is needed: the data holds a zero byte, at which a plain C string would
    // end.
    std::string binary("\x01\x02\xff\xfe\x00zz\x7f", 8);
    std::string odd = "short\n" + std::string(5000, 'x') + "\n" + binary + "\n\t\t\n" +
                      "a b c d e f g h i j k l m n o p\n";
    Put(SCHEDULER_SETTINGS_FILE, odd);
    SchedulerHandler::AddScheduler(Night());
    std::string text = Store();
    EXPECT_EQ(text.find("\n\n"), std::string::npos);
    // The 1023-character limit applies to lines built from settings. Lines already in the store
    // are copied whole, whatever their length or bytes.
    EXPECT_NE(text.find(std::string(5000, 'x')), std::string::npos);
    EXPECT_NE(text.find(binary), std::string::npos);
    EXPECT_EQ(text.substr(text.size() - 3), "42\n");

    unlink(SCHEDULER_SETTINGS_FILE);
    // A directory can be opened for reading, but reading from it fails. This reaches the read
    // error, which is a different case from a missing file.
    ASSERT_EQ(mkdir(SCHEDULER_SETTINGS_FILE, 0700), 0);
    EXPECT_FALSE(SchedulerHandler::AddScheduler(Night()));
    EXPECT_FALSE(SchedulerHandler::RemoveScheduler("Night"));
    for (const char* change : {"Update", "Remove"}) {
        EXPECT_EQ(log.Count(std::string("Scheduler ") + change +
                            " failed(reason: File read error) Scheduler.settings: Is a directory"),
                  1u);
    }
    struct stat st;
    ASSERT_EQ(stat(SCHEDULER_SETTINGS_FILE, &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // Neither failed call may leave a schedule in the crontab.
    EXPECT_EQ(Crontab().find("SCHEDULE_NAME"), std::string::npos);
}

TEST_F(StoreTest, WhatTheStoreWritesEveryReaderReadsBack) {
    SchedulerHandler::AddScheduler(Night());
    // The file goes through both readers, so a change to the column order or to the words written
    // has to be matched in each of them.
    std::vector<SchSettings_t> cron = CronUtil::ParseSettingsfile(SCHEDULER_SETTINGS_FILE);
    ASSERT_EQ(cron.size(), 1u);
    const SchSettings_t& e = cron[0];
    EXPECT_EQ(std::vector<std::string>({e.name, e.time, e.startDate, e.endDate, e.weekDays, e.serial, e.scheduleType,
                                        e.value, e.legacy, e.cmdKey}),
              std::vector<std::string>({"Night", "22:00:00", "01/05/2025", "12/31/2025", "MON,TUE,WED,THU,FRI",
                                        "CN12345", "3", "1", "true", "42"}));
    std::vector<OPSchSettings_t> reminders = SchedulerNotifier().GetSchedulerSettings();
    ASSERT_EQ(reminders.size(), 1u);
    const OPSchSettings_t& r = reminders[0];
    EXPECT_EQ(std::vector<std::string>({r.name, r.time, r.startDate, r.endDate, r.weekDays, r.serial, r.action}),
              std::vector<std::string>({"Night", "22:00:00", "01/05/2025", "12/31/2025", "MON,TUE,WED,THU,FRI",
                                        "CN12345", "power off"}));
}

// One reader, and each caller keeps the lines it can use: the crontab needs
// all ten columns, a reminder the first seven with a number for the action,
// and a rewrite keeps whatever it does not drop by name.
TEST_F(StoreTest, EachReaderKeepsTheLinesItCanUse) {
    struct Case {
        std::string line;
        bool cron;
        const char* action;  // the reminder's action, nullptr for no reminder
    } cases[] = {
        {"Full 22:00:00 01/01/2025 12/31/2025 * S1 1 5 true 7", true, "sleep"},
        {"Extra 22:00:00 01/01/2025 12/31/2025 * S2 3 5 true 7 more", true, "power off"},
        {"Tabs\t22:00:00  01/01/2025\t \t12/31/2025 * S3 2 5 false 7", true, ""},
        {"   22:00:00 01/01/2025 12/31/2025 * S4 1 5 true 7", true, "sleep"},
        {"Short8 22:00:00 01/01/2025 12/31/2025 * S5 3 5", false, "power off"},
        {"BadAction 22:00:00 01/01/2025 12/31/2025 * S6 x 5 true 7", true, nullptr},
        {"Six 22:00:00 01/01/2025 12/31/2025 * S7", false, nullptr},
        {"  \t ", false, nullptr},
        {"", false, nullptr},
    };
    // Expected results are built from the same table, in file order, so the comparisons below
    // check order as well as content.
    std::string text, kept;
    std::vector<std::string> cronNames, reminderNames, actions;
    for (const Case& c : cases) {
        text += c.line + "\n";
        std::vector<std::string> fields = schedule_format::SplitFields(c.line);
        std::string name = fields.empty() ? "" : fields[0];
        if (c.cron) cronNames.push_back(name);
        if (c.action != nullptr) {
            reminderNames.push_back(name);
            actions.push_back(c.action);
        }
        // Mirrors the rewrite: empty lines and the named schedule go, and everything else,
        // including the line of blanks and the tabs, stays byte for byte.
        if (!c.line.empty() && name != "Six") kept += c.line + "\n";
    }
    Put(SCHEDULER_SETTINGS_FILE, text + "\n");

    std::vector<std::string> names;
    for (const SchSettings_t& e : CronUtil::ParseSettingsfile(SCHEDULER_SETTINGS_FILE)) {
        names.push_back(e.name);
        // Shows that the columns did not shift. In the line that starts with blanks, the first
        // field is an empty name, so the end date is still the fourth.
        EXPECT_EQ(e.endDate, "12/31/2025") << e.name;
        EXPECT_EQ(e.cmdKey, "7") << e.name;
    }
    EXPECT_EQ(names, cronNames);

    names.clear();
    std::vector<std::string> got;
    for (const OPSchSettings_t& r : SchedulerNotifier().GetSchedulerSettings()) {
        names.push_back(r.name);
        got.push_back(r.action);
    }
    EXPECT_EQ(names, reminderNames);
    EXPECT_EQ(got, actions);

    SchedulerHandler::RemoveScheduler("Six");
    EXPECT_EQ(Store(), kept);
    // The six-column line is of no use to either reader, yet its serial is the sixth field and is
    // still posted.
    EXPECT_EQ(NotifierMessages().at(0), std::make_pair(uint32_t(TRIGGER_REMOVE_NOTIFIER), std::string("S7", 3)));
}

TEST_F(StoreTest, MissingStoreIsLoggedByTheCrontabOnly) {
    unlink(SCHEDULER_SETTINGS_FILE);
    int calls = 0;
    // Counts callback calls; a store that cannot be opened must produce none.
    auto count = [&calls](const std::string&, const std::vector<std::string>&) { ++calls; };
    EXPECT_EQ(schedule_format::ReadStore(SCHEDULER_SETTINGS_FILE, count), schedule_format::StoreRead::kNotOpened);
    EXPECT_EQ(calls, 0);
    // Has to run before the crontab parser, whose log entry would spoil the count of zero.
    EXPECT_TRUE(SchedulerNotifier().GetSchedulerSettings().empty());
    EXPECT_EQ(log.Count("Unable to open file: "), 0u);
    EXPECT_TRUE(CronUtil::ParseSettingsfile(SCHEDULER_SETTINGS_FILE).empty());
    EXPECT_EQ(log.Count("Unable to open file: " SCHEDULER_SETTINGS_FILE), 1u);
}

}  // namespace
