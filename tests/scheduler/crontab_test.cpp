/*
 * Checks how stored schedules become crontab lines and how these reach the user's crontab. The
 * first tests compare the text functions of CronUtil with lines worked out by hand, built by Entry
 * for the input and Line for the expected output. Later ones run UpdateCron against the real
 * crontab command, with the store and cron.tmp as files in the working directory. FailingCrontab
 * puts a script in front of that command through PATH, to see what remains when listing or
 * installing fails.
 */
#include <sys/stat.h>

#include <ctime>

#include "handlers/cron/cron_util.h"
#include "handlers/scheduler_handler/owner_only_file.h"
#include "handlers/scheduler_handler/scheduler_handler.h"
#include "schedule_fixture.h"

namespace {

const std::string kScript = STR_CRON_NOTIFY_SCRIPT;
// The marker after ";#" is a comment to the shell, so it tags the line without changing what runs.
const std::string kRefresh = "@daily " + kScript + " REFRESH ;#Quorvel_DEFAULT";

// The values follow the field order of SchSettings_t. The "3" and "1" behind the serial are
// scheduleType and value and appear in the crontab line; the last two, "true" and "42", do not.
SchSettings_t Entry(const std::string& start, const std::string& end, const std::string& week = "*") {
    return {"Night", "22:30:00", start, end, week, "CN12345", "3", "1", "true", "42"};
}

// Cron wants the minute first, so 22:30:00 becomes "30 22". Given placeholders such as %DAY%, the
// same function makes the template for GenerateCronFromWeek.
std::string Line(const std::string& day, const std::string& month, const std::string& week) {
    return "30 22 " + day + " " + month + " " + week + " " + kScript + " CN12345 3 1 ;#SCHEDULE_NAME=Night";
}

std::string Date(time_t offset) { return LocalDateIn(offset); }

class CrontabTest : public ScheduleTest {};

TEST_F(CrontabTest, DateRangesAndWeekdayLists) {
    // A range splits into its first month from the start day, the full months between and the last
    // month up to the end day. Full months are split at the year's end, since a cron month range
    // cannot wrap: 11/20/2025 to 02/10/2026 gives 12-12 and 1-1. Cron runs a line when either day
    // field matches if both are restricted, so part months spell weekdays as day steps: from
    // Wednesday 12 March 2025, MON becomes 17-31/7. A part month without a chosen weekday gets no
    // line.
    struct Case {
        std::string start, end, week;
        std::vector<std::vector<std::string>> lines;  // day, month, weekday
    } cases[] = {
        {"03/10/2025", "03/20/2025", "*", {{"10-20", "3", "*"}}},
        {"03/10/2025", "04/15/2025", "*", {{"10-31", "3", "*"}, {"1-15", "4", "*"}}},
        {"03/10/2025", "06/15/2025", "*", {{"10-31", "3", "*"}, {"*", "4-5", "*"}, {"1-15", "6", "*"}}},
        {"11/20/2025", "02/10/2026", "*",
         {{"20-31", "11", "*"}, {"*", "12-12", "*"}, {"*", "1-1", "*"}, {"1-10", "2", "*"}}},
        {"12/15/2025", "01/10/2026", "*", {{"15-31", "12", "*"}, {"1-10", "1", "*"}}},
        {"03/10/2025", "03/09/2026", "*",
         {{"10-31", "3", "*"}, {"*", "4-12", "*"}, {"*", "1-2", "*"}, {"1-9", "3", "*"}}},
        {"03/12/2025", "05/22/2025", "MON,WED,FRI",
         {{"12-31/7,14-31/7,17-31/7", "3", "*"}, {"*", "4-4", "MON,WED,FRI"}, {"2-22/7,5-22/7,7-22/7", "5", "*"}}},
        {"03/12/2025", "03/25/2025", "MON", {{"17-25/7", "3", "*"}}},
        {"03/12/2025", "05/01/2025", "MON", {{"17-31/7", "3", "*"}, {"*", "4-4", "MON"}}},
        {"11/20/2025", "02/10/2026", "SAT,SUN",
         {{"22-31/7,23-31/7", "11", "*"}, {"*", "12-12", "SAT,SUN"}, {"*", "1-1", "SAT,SUN"},
          {"7-10/7,1-10/7", "2", "*"}}},
        {"01/28/2025", "01/31/2025", "SAT,SUN", {}},
        {"03/20/2025", "03/10/2025", "*", {}},
        {"bad", "03/10/2025", "MON", {{"*", "*", "MON"}}},
    };
    for (const Case& c : cases) {
        std::string expected;
        // Lines are joined by newlines with none at the end, so a case without lines expects an
        // empty string.
        for (const auto& l : c.lines) expected += (expected.empty() ? "" : "\n") + Line(l[0], l[1], l[2]);
        EXPECT_EQ(CronUtil::NormalizedSettingstoCron(Entry(c.start, c.end, c.week)), expected)
            << c.start << " " << c.end << " " << c.week;
    }
}

// The lines of a range whatever the season of the present and of the range,
// worked out by hand. Each zone is seen from a present in its summer time and
// in its standard time.
TEST_F(CrontabTest, DaylightSavingTable) {
    struct Case {
        const char* zone;
        std::string start, end, week;
        std::vector<std::vector<std::string>> lines;
    } cases[] = {
        {"Australia/Sydney", "07/15/2027", "07/20/2027", "*", {{"15-20", "7", "*"}}},
        {"Australia/Sydney", "12/15/2027", "12/20/2027", "*", {{"15-20", "12", "*"}}},
        {"Europe/Berlin", "07/15/2027", "07/20/2027", "*", {{"15-20", "7", "*"}}},
        {"Europe/Berlin", "12/15/2027", "12/20/2027", "*", {{"15-20", "12", "*"}}},
        {"Europe/Berlin", "07/10/2027", "08/31/2027", "SAT", {{"10-31/7", "7", "*"}, {"7-31/7", "8", "*"}}},
        // Over the changes: 3 October 2027 in Sydney has 23 hours, 31 October in Berlin 25.
        {"Australia/Sydney", "10/02/2027", "10/03/2027", "SUN", {{"3-3/7", "10", "*"}}},
        {"Europe/Berlin", "10/30/2027", "11/30/2027", "SUN", {{"31-31/7", "10", "*"}, {"7-30/7", "11", "*"}}},
        {"UTC", "07/15/2027", "07/20/2027", "*", {{"15-20", "7", "*"}}},
    };
    for (const Case& c : cases) {
        // The zone must be in force before LocalMoment works out the presents below.
        ZoneScope zone(c.zone);
        std::string expected;
        for (const auto& l : c.lines) expected += (expected.empty() ? "" : "\n") + Line(l[0], l[1], l[2]);
        // Presents in January and in June 2027: opposite seasons in every zone with daylight saving.
        for (time_t now : {LocalMoment(2027, 1, 10, 23, 30), LocalMoment(2027, 6, 10, 0, 30)}) {
            // The window is 364 days (31449600 seconds), which holds each range from both
            // presents, so the dates must come back unchanged. The presents lie half an hour from
            // midnight, where an error of one hour would move the date.
            std::vector<SchSettings_t> out =
                CronUtil::NormalizeSettingswithCurrentTime({Entry(c.start, c.end, c.week)}, 31449600, now);
            // Fatal, because out[0] is read next.
            ASSERT_EQ(out.size(), 1u) << c.zone << " " << c.start;
            EXPECT_EQ(out[0].startDate, c.start) << c.zone;
            EXPECT_EQ(out[0].endDate, c.end) << c.zone;
            EXPECT_EQ(CronUtil::NormalizedSettingstoCron(out[0]), expected) << c.zone << " " << c.start;
        }
    }
}

// The days are stepped from noon whatever the time of day and the
// daylight-saving flag of the broken-down dates handed in.
TEST_F(CrontabTest, WeekdaysAreSteppedFromNoon) {
    // Some flags contradict the season. Berlin has summer time in July, so 23:30 with flag 0 would
    // be read as 00:30 on the next day; Sydney has standard time then, so 00:30 with flag 1 would
    // slip to 23:30 on the day before. Either would shift the Saturdays by a day.
    struct Case {
        const char* zone;
        int hour, isdst;
    } cases[] = {{"Europe/Berlin", 23, 0}, {"Europe/Berlin", 0, 1}, {"Australia/Sydney", 0, 1},
                 {"Australia/Sydney", 23, 0}, {"UTC", 23, 0}};
    for (const Case& c : cases) {
        ZoneScope zone(c.zone);
        // Months count from 0 and years from 1900. tm_wday stays 0, which would mean Sunday, so
        // the weekday has to be worked out from the date.
        struct tm start = {}, end = {};
        start.tm_year = end.tm_year = 2027 - 1900;
        start.tm_mon = 6;  // Saturday 10 July
        start.tm_mday = 10;
        end.tm_mon = 7;  // Tuesday 31 August
        end.tm_mday = 31;
        start.tm_hour = end.tm_hour = c.hour;
        start.tm_min = end.tm_min = 30;
        start.tm_isdst = end.tm_isdst = c.isdst;
        EXPECT_EQ(CronUtil::GenerateCronFromWeek(Line("%DAY%", "%MON%", "%WEEK%"), start, end, "SAT"),
                  Line("10-31/7", "7", "*") + "\n" + Line("7-31/7", "8", "*"))
            << c.zone << " " << c.hour << ":30 isdst " << c.isdst;
    }
}

TEST_F(CrontabTest, HoursAndMinutesKeepTheirZeros) {
    SchSettings_t e = Entry("03/10/2025", "03/20/2025");
    e.time = "08:05:00";
    // The first six characters are the minute and hour fields, each two digits and a space.
    EXPECT_EQ(CronUtil::NormalizedSettingstoCron(e).substr(0, 6), "05 08 ");
}

TEST_F(CrontabTest, UnsafeCharactersYieldNoLine) {
    // Each of these would split a field, mean something to the shell or to cron (which turns %
    // into a newline), or lie outside ASCII; the empty one would shift the fields behind it. The
    // whole entry is refused, not escaped, and this holds for the serial and the name alike.
    const char* bad[] = {"CN 1", "CN;1", "CN%1", "CN$1", "CN`id`", "CN'1", "CN\"1", "CN#1", "CN\n1", "CN|1",
                         "CN&1", "CN>1", "", "CN\xc3\xa9"};
    for (const char* text : bad) {
        SchSettings_t serial = Entry("03/10/2025", "03/20/2025");
        serial.serial = text;
        EXPECT_EQ(CronUtil::NormalizedSettingstoCron(serial), "") << text;
        SchSettings_t name = Entry("03/10/2025", "03/20/2025");
        name.name = text;
        EXPECT_EQ(CronUtil::NormalizedSettingstoCron(name), "") << text;
    }
    // Weekday names must be upper case and the list may not end in a comma. A list of pairs is
    // used since a field occurs more than once.
    std::vector<std::pair<std::string, std::string>> fields = {
        {"scheduleType", "3;"}, {"value", "-1"}, {"value", "1 2"}, {"weekDays", "MON,"},
        {"weekDays", "MON;id"}, {"weekDays", "None"}, {"weekDays", "mon"}};
    // The field's name picks what is overwritten; a name other than scheduleType or value falls
    // through to weekDays.
    for (const auto& f : fields) {
        SchSettings_t e = Entry("03/10/2025", "03/20/2025");
        (f.first == "scheduleType" ? e.scheduleType : f.first == "value" ? e.value : e.weekDays) = f.second;
        EXPECT_EQ(CronUtil::NormalizedSettingstoCron(e), "") << f.first << "=" << f.second;
    }
    // 24:00:00 and 23:60:00 lie just one past the last valid hour and minute.
    for (const char* time : {"25:61:00", "24:00:00", "23:60:00"}) {
        SchSettings_t e = Entry("03/10/2025", "03/20/2025");
        e.time = time;
        EXPECT_EQ(CronUtil::NormalizedSettingstoCron(e), "") << time;
    }
    // The counterpart: letters, digits, dash, underscore and dot pass, so the refusals above do
    // not come from refusing everything.
    SchSettings_t fine = Entry("03/10/2025", "03/20/2025");
    fine.serial = "Ab-9_z.1";
    EXPECT_NE(CronUtil::NormalizedSettingstoCron(fine), "");
}

TEST_F(CrontabTest, NormalisationKeepsTheComingYear) {
    // The window below is 364 days, so the third entry, starting in 365, lies just one day past
    // it.
    std::vector<SchSettings_t> in = {
        Entry("01/01/2024", "12/31/2030"),
        Entry("01/01/2024", Date(-86400)),          // ended yesterday
        Entry(Date(365 * 86400), "12/31/2099"),     // starts beyond the window
        Entry("None", "None", "None"),
        Entry("None", "None"),
    };
    in[4].time = "22:30";
    SchSettings_t badDate = Entry("13/01/2025", "02/31/2030");
    in.push_back(badDate);
    std::vector<SchSettings_t> out = CronUtil::NormalizeSettingswithCurrentTime(in, 31449600);
    ASSERT_EQ(out.size(), 2u);
    // The first entry is cut at both ends: 01/01/2024 becomes today and 12/31/2030 becomes today
    // plus 364 days.
    EXPECT_EQ(out[0].startDate, Date(0));
    EXPECT_EQ(out[0].endDate, Date(31449600));
    EXPECT_EQ(out[1].startDate, Date(0));

    // With a window of one day, tomorrow's entry stays; yesterday's is over, and the one from the
    // day after tomorrow starts too late even though its end is open.
    std::vector<SchSettings_t> day = CronUtil::NormalizeSettingswithCurrentTime(
        {Entry(Date(86400), Date(86400)), Entry(Date(-86400), Date(-86400)), Entry(Date(2 * 86400), "None")},
        86400);
    ASSERT_EQ(day.size(), 1u);
    EXPECT_EQ(day[0].startDate, Date(86400));
}

TEST_F(CrontabTest, ForeignLinesStayAndTheRefreshLineIsLastOnce) {
    // What decides is the marker and its place. A line with a schedule name goes, unless it is
    // commented out. A refresh line goes even with blanks behind its marker, but stays when other
    // text follows. Two empty lines in a row shrink to one.
    std::string old = "\n"
                      "# my own\n"
                      "MAILTO=admin\n"
                      "\n"
                      "\n"
                      "5 4 * * * /usr/local/bin/backup\n"
                      "# 1 1 * * * old ;#SCHEDULE_NAME=Kept\n"
                      "1 1 * * * x ;#SCHEDULE_NAME=Gone\n"
                      "@daily x REFRESH ;#Quorvel_DEFAULT   \n"
                      "@daily x REFRESH ;#Quorvel_DEFAULT\n"
                      "0 0 * * * echo ;#Quorvel_DEFAULT trailing\n";
    // The weekday "x" is invalid, so the second entry yields no line and leaves an empty one in
    // its place.
    std::vector<SchSettings_t> entries = {Entry("03/10/2025", "03/20/2025"), Entry("03/10/2025", "03/20/2025", "x")};
    std::string text = CronUtil::BuildCrontabText(old, entries);
    EXPECT_EQ(text, "\n# my own\nMAILTO=admin\n\n5 4 * * * /usr/local/bin/backup\n"
                    "# 1 1 * * * old ;#SCHEDULE_NAME=Kept\n"
                    "0 0 * * * echo ;#Quorvel_DEFAULT trailing\n" +
                        Line("10-20", "3", "*") + "\n\n" + kRefresh + "\n");
    // Rebuilt: the same, but the empty line of the entry without lines now
    // leads the daemon's lines.
    EXPECT_EQ(CronUtil::BuildCrontabText(text, {entries[0]}),
              "\n# my own\nMAILTO=admin\n\n5 4 * * * /usr/local/bin/backup\n"
              "# 1 1 * * * old ;#SCHEDULE_NAME=Kept\n"
              "0 0 * * * echo ;#Quorvel_DEFAULT trailing\n\n" +
                  Line("10-20", "3", "*") + "\n" + kRefresh + "\n");
}

TEST_F(CrontabTest, TheRealCrontabGetsTheText) {
    InstallCrontab("# admin\n5 4 * * * /usr/local/bin/backup\n");
    // One good row comes first, then one with a forbidden character in its name and one with an
    // impossible time.
    Put(SCHEDULER_SETTINGS_FILE,
        "Night                             22:30:00  01/01/2024  12/31/2030  *                           "
        "CN12345 3     1     true  42\n"
        "Bad;name                          22:30:00  01/01/2024  12/31/2030  *                           "
        "CN12345 3     1     true  42\n"
        "Late                              25:61:00  01/01/2024  12/31/2030  *                           "
        "CN999 3     1     true  42\n");
    CronUtil::UpdateCron();
    std::string installed = Crontab();
    EXPECT_NE(installed.find("# admin\n5 4 * * * /usr/local/bin/backup\n"), std::string::npos);
    EXPECT_EQ(installed.find("Bad;name"), std::string::npos);
    // A time cron would refuse gets no line and keeps none of the others out.
    EXPECT_EQ(installed.find("CN999"), std::string::npos);
    // The search starts at the script, because the day and month fields in front of it depend on
    // today's date.
    EXPECT_NE(installed.find(" " + kScript + " CN12345 3 1 ;#SCHEDULE_NAME=Night"), std::string::npos);
    EXPECT_EQ(installed.substr(installed.size() - kRefresh.size() - 1), kRefresh + "\n");
    // The temporary file must be gone after a successful run.
    EXPECT_EQ(access("cron.tmp", F_OK), -1);

    // Again and again: nothing doubles, and the empty line of the entry
    // without lines settles.
    CronUtil::UpdateCron();
    // The comparison starts from the second run, since the first rebuild may still move the empty
    // line.
    std::string again = Crontab();
    CronUtil::UpdateCron();
    EXPECT_EQ(Crontab(), again);
    // First and last occurrence at the same place means that the refresh line is there once.
    EXPECT_EQ(again.find(kRefresh), again.rfind(kRefresh));
    EXPECT_EQ(again.find("\n\n\n"), std::string::npos);

    // The store gone: only the administrator's lines and the refresh line.
    unlink(SCHEDULER_SETTINGS_FILE);
    CronUtil::UpdateCron();
    EXPECT_EQ(Crontab(), "# admin\n5 4 * * * /usr/local/bin/backup\n\n" + kRefresh + "\n");
    // Of the four runs only the last finds no store, hence one message.
    EXPECT_EQ(log.Count("Unable to open file: Scheduler.settings"), 1u);
}

TEST_F(CrontabTest, TemporaryFileNotWritableLeavesTheCrontab) {
    InstallCrontab("5 4 * * * /usr/local/bin/backup\n");
    // A directory of that name stops the file from being opened for writing even when the test
    // runs as root, which permission bits would not.
    ASSERT_EQ(mkdir("cron.tmp", 0700), 0);
    CronUtil::UpdateCron();
    EXPECT_EQ(Crontab(), "5 4 * * * /usr/local/bin/backup\n");
    rmdir("cron.tmp");
}

TEST_F(CrontabTest, TemporaryFileIsOwnerOnlyAndNoLinkIsFollowed) {
    // With the umask cleared, mode 0600 can only come from the function itself. The umask belongs
    // to the whole process, so it is put back at the end.
    mode_t old = umask(0);
    EXPECT_TRUE(WriteOwnerOnlyFile("probe", "x"));
    EXPECT_EQ(Mode("probe"), 0600u);
    // The link points to nothing. Writing through it would create "elsewhere", so the absence of
    // that file shows that the link was not followed.
    ASSERT_EQ(symlink("elsewhere", "cron.tmp"), 0);
    CronUtil::UpdateCron();
    EXPECT_EQ(access("elsewhere", F_OK), -1);
    umask(old);
}

// A crontab command that fails as the test wishes, in front of the real one.
class FailingCrontab : public CrontabTest {
protected:
    void Use(const std::string& script) {
        Put("bin/crontab", "#!/bin/sh\n" + script);
        chmod("bin/crontab", 0755);
        // Saved only at the first call: a test may call Use repeatedly, and a later save would
        // take the already changed PATH for the original.
        if (m_path.empty()) m_path = getenv("PATH");
        // The child's program search skips the first entry of PATH.
        setenv("PATH", ("/nonexistent:" + log.dir().path() + "/bin:" + m_path).c_str(), 1);
    }
    void SetUp() override {
        CrontabTest::SetUp();
        mkdir("bin", 0755);
    }
    void TearDown() override {
        // PATH is restored before the base class tears down, so whatever that runs finds the real
        // command. An empty m_path means that Use was never called.
        if (!m_path.empty()) setenv("PATH", m_path.c_str(), 1);
        CrontabTest::TearDown();
    }
    std::string m_path;
};

TEST_F(FailingCrontab, FailedInstallKeepsTheAdministratorsLines) {
    InstallCrontab("5 4 * * * /usr/local/bin/backup\n");
    // Listing and removing go to the real command and only the install fails. A removal before the
    // failed install would therefore really happen and show in the check below.
    Use("[ \"$1\" = -l ] && exec /usr/bin/crontab -l\n"
        "[ \"$1\" = -r ] && exec /usr/bin/crontab -r\n"
        "echo 'no space left' >&2; exit 1\n");
    CronUtil::UpdateCron();
    EXPECT_EQ(Crontab(), "5 4 * * * /usr/local/bin/backup\n");
    EXPECT_EQ(log.Count("Last crontab settings is:"), 1u);
    // The administrator hears it, in crontab's words, at level 3.
    EXPECT_EQ(log.Count("| fatal   | cron_util.cpp"), 1u);
    EXPECT_EQ(log.Count(" | crontab install failed (status 1): no space left\n"), 1u);
}

// Whether the crontab now carries the store: what a schedule's answer rests on.
TEST_F(FailingCrontab, UpdateCronSaysWhetherTheCrontabWasInstalled) {
    // The expected result is true only when both the listing and the install succeed.
    const struct {
        const char* name;
        const char* script;
        bool installed;
    } cases[] = {
        {"the real crontab", "exec /usr/bin/crontab \"$@\"\n", true},
        {"an install that fails", "[ \"$1\" = -l ] && exec /usr/bin/crontab -l\necho 'no space left' >&2; exit 1\n",
         false},
        {"a crontab that cannot be read",
         "[ \"$1\" = -l ] && { echo 'cannot read' >&2; exit 1; }\nexec /usr/bin/crontab \"$@\"\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Overwrites the script of the round before.
        Use(c.script);
        EXPECT_EQ(CronUtil::UpdateCron(), c.installed);
    }
}

TEST_F(FailingCrontab, UnreadableCrontabIsLeftAlone) {
    InstallCrontab("5 4 * * * /usr/local/bin/backup\n");
    // Only the listing fails; an install would reach the real command and replace the crontab. The
    // unchanged text therefore shows that none was made after the failed listing.
    Use("[ \"$1\" = -l ] && { echo 'cannot read' >&2; exit 1; }\nexec /usr/bin/crontab \"$@\"\n");
    CronUtil::UpdateCron();
    EXPECT_EQ(Crontab(), "5 4 * * * /usr/local/bin/backup\n");
}

}  // namespace
