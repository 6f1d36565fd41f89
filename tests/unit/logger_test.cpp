/*
 * Checks the logger by writing records through Logger::Write or the LOG macros and reading the
 * resulting files back from disk. The fixture empties the log folder, Start stores a level in
 * logger.conf and initializes the logger, and Bodies picks out the lines with a given marker for
 * comparison with Expected. Files are read straight after a write returns, so a record must be on
 * file by then. Logger state is shared by the whole process, so tests that try several
 * configurations deinitialize it between cases. A derived fixture puts the folder on a tiny file
 * system to provoke write failures.
 */
#include "common/util/logger.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <ctime>

#include <algorithm>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "../support/temp_dir.h"

// Runs inside a private mount namespace with a fresh tmpfs on /var/log
// (see CMakeLists.txt); it refuses to run against the machine's real /var/log.

namespace {

namespace fs = boost::filesystem;

const char* const kFolder = "/var/log/ZorvexDisplayService";
// The group captures the date, which a test also uses to work out the log file's name.
const std::regex kStamp(R"(^(\d{4}-\d{2}-\d{2}), \d{2}:\d{2}:\d{2}\.\d{6} \| )");
// Date 10, comma and blank 2, time with microseconds 15, separator 3: 30 in all.
const size_t kStampLength = 30;  // "YYYY-MM-DD, HH:MM:SS.ffffff | "

// Text at or above the width comes back unchanged, so a long field pushes the later columns to the
// right.
std::string Padded(const std::string& value, size_t width) {
    return value.size() >= width ? value : value + std::string(width - value.size(), ' ');
}

// The line after its time stamp, as the logger should write it.
std::string Expected(const std::string& severity, const std::string& file, int line,
                     const std::string& function, const std::string& message) {
    // Line number 5 becomes "5  " and 57 becomes "57 ", while 1234 keeps its four digits. The
    // message comes last and is not padded.
    return Padded(severity, 7) + " | " + Padded(file, 28) + ":" + Padded(std::to_string(line), 3) +
           " | " + Padded(function, 36) + " | " + message;
}

class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override {
        struct statfs fsInfo;
        ASSERT_EQ(0, statfs("/var/log", &fsInfo));
        // Both sides are cast because the field and the constant may have different integer types.
        ASSERT_EQ(static_cast<long>(TMPFS_MAGIC), static_cast<long>(fsInfo.f_type))
            << "run this program through ctest: it needs a private tmpfs on /var/log";
        RemoveLogs();
    }
    void TearDown() override {
        Logger::DeInitialize();
        RemoveLogs();
    }

    // Starts the logger with "logger.conf" holding text (none when null).
    void Start(const char* conf) {
        // Null and "" are different cases: null removes the file, "" leaves one with no bytes in
        // it.
        if (conf != nullptr) dir.write("logger.conf", conf);
        else fs::remove(dir.file("logger.conf"));
        Logger::Initialize();
    }
    static void RemoveLogs() {
        // The error code overload does not throw, so this can run whether or not the folder
        // exists.
        boost::system::error_code ec;
        fs::remove_all(kFolder, ec);
    }
    static std::vector<std::string> LogFiles() {
        std::vector<std::string> files;
        boost::system::error_code ec;
        if (!fs::is_directory(kFolder, ec)) return files;
        for (const auto& entry : fs::directory_iterator(kFolder)) files.push_back(entry.path().string());
        // File names carry the date as year, month, day, so sorted order is also time order, and
        // LogText stays chronological if a test runs across midnight.
        std::sort(files.begin(), files.end());
        return files;
    }
    static std::string LogText() {
        std::string text;
        for (const auto& file : LogFiles()) text += ReadFile(file);
        return text;
    }
    static std::vector<std::string> Lines() {
        std::vector<std::string> lines;
        std::istringstream in(LogText());
        // A line feed at the very end of the text does not produce an extra empty line.
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    // Lines whose message part contains the marker, without their time stamps.
    static std::vector<std::string> Bodies(const std::string& marker) {
        // The marker is searched for in the whole line, file and function fields included, so it
        // has to be text that occurs nowhere else in the test's records.
        std::vector<std::string> bodies;
        for (const auto& line : Lines()) {
            if (line.find(marker) == std::string::npos) continue;
            EXPECT_TRUE(std::regex_search(line, kStamp)) << line;
            // The minimum keeps substr from throwing on a line shorter than a stamp; the
            // expectation above has already reported such a line.
            bodies.push_back(line.substr(std::min(kStampLength, line.size())));
        }
        return bodies;
    }

    TempDir dir;
};

TEST_F(LoggerTest, FieldsArePaddedNeverCut) {
    Start("8");
    // Forty characters against a column of 36. The third record also exceeds the file column (34
    // against 28) and the line column (4 digits against 3).
    const std::string longFunction(40, 'f');
    Logger::Write(6, "src/application/display_service.cpp", "Start", 57, "Initializing handlers ");
    Logger::Write(7, "src/handlers/cron/cron_util.cpp", "Update", 5, "short line %d", 5);
    Logger::Write(4, "deep/er/path/to/a_rather_long_source_file_name.cpp", longFunction.c_str(), 1234,
                  "%s", "long fields");

    std::vector<std::string> lines = Lines();
    ASSERT_GE(lines.size(), 3u);
    std::smatch match;
    ASSERT_TRUE(std::regex_search(lines[0], match, kStamp)) << lines[0];
    ASSERT_EQ(1u, LogFiles().size());
    // The date captured from the first record must be the one in the file name.
    EXPECT_EQ(std::string(kFolder) + "/ZorvexDisplayService_" + match[1].str() + ".log", LogFiles()[0]);

    EXPECT_EQ((std::vector<std::string>{
                  Expected("info", "display_service.cpp", 57, "Start", "Initializing handlers "),
              }),
              Bodies("Initializing handlers"));
    // Spells the padding out by hand, so a mistake in Expected itself would not go unnoticed:
    // "Start" and 31 blanks fill the 36 columns.
    EXPECT_EQ("info    | display_service.cpp         :57  | Start" + std::string(31, ' ') +
                  " | Initializing handlers ",
              Bodies("Initializing handlers").at(0));
    EXPECT_EQ((std::vector<std::string>{Expected("info", "cron_util.cpp", 5, "Update", "short line 5")}),
              Bodies("short line"));
    EXPECT_EQ((std::vector<std::string>{Expected("error", "a_rather_long_source_file_name.cpp", 1234,
                                                 longFunction, "long fields")}),
              Bodies("long fields"));

    LOG(5, "from the macro");
    // Position 0 means the line begins with this severity and this file name, which the macro
    // takes from the place of the call. Its line number and function are left open.
    EXPECT_EQ(0u, Bodies("from the macro").at(0).find("warning | logger_test.cpp "));
}

TEST_F(LoggerTest, StartBannerAndAgentVersion) {
    Start("7");
    std::vector<std::string> lines = Lines();
    // Exactly two lines: at this level, starting up writes the banner and the version and nothing
    // else.
    ASSERT_EQ(2u, lines.size()) << LogText();
    EXPECT_NE(std::string::npos,
              lines[0].find(" | *****************       LOGGER STARTED       **********************"));
    // The comparison runs to the end of the line, so the blank after the version number is checked
    // too.
    EXPECT_EQ(" | " + std::string(" Agent Version: 1.0.11 "), lines[1].substr(lines[1].rfind(" |  Agent")));
}

TEST_F(LoggerTest, LevelsMapToSeverityNames) {
    // Indexed by level 0 to 9; the loop also tries -1 and 10, which must fall back to "trace".
    const char* const names[] = {"trace", "fatal", "fatal", "fatal", "error",
                                 "warning", "info", "info", "debug", "trace"};
    for (int level = -1; level <= 10; ++level) {
        const char* expected = level >= 0 && level <= 9 ? names[level] : "trace";
        EXPECT_STREQ(expected, boost::log::trivial::to_string(GetSeverityfromPriority(level))) << level;
    }

    Start("8");
    for (int level = 0; level <= 9; ++level) Logger::Write(level, "f.cpp", "fn", 1, "level %d mark", level);
    for (int level = 0; level <= 9; ++level) {
        // The word "mark" after the number and the quoted severity tie each line to one level.
        std::vector<std::string> bodies = Bodies("level " + std::to_string(level) + " mark");
        if (level == 0 || level == 9) {
            EXPECT_TRUE(bodies.empty()) << level;  // trace never passes
        } else {
            ASSERT_EQ(1u, bodies.size()) << level;
            EXPECT_EQ(0u, bodies[0].find(Padded(names[level], 7) + " | ")) << bodies[0];
        }
    }
}

TEST_F(LoggerTest, FirstByteOfLoggerConfSetsTheThreshold) {
    const struct {
        const char* conf;  // null: no file
        unsigned priority;
        // The filter compares severities, not digits, so levels that share a name pass together.
        // Setting 1 admits 1 to 3, which are all "fatal", and setting 6 admits 7, since both are
        // "info".
        int lowestWritten;  // 0: nothing written, no file
    } cases[] = {
        {"1", 1, 3}, {"2", 2, 3}, {"3", 3, 3},   {"4", 4, 4},     {"5", 5, 5},
        {"6", 6, 7}, {"7", 7, 7}, {"8", 8, 8},   {"8\n", 8, 8},   {"47", 4, 4},
        {"0", 0, 0}, {"9", 0, 0}, {"x", 0, 0},   {"", 0, 0},      {" 8", 0, 0},
        {nullptr, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.conf ? "logger.conf '" + std::string(c.conf) + "'" : "no logger.conf");
        Logger::DeInitialize();
        RemoveLogs();
        Start(c.conf);
        // The digit is reported as it was read, even where the filter admits more: setting 6 gives
        // 6 here although level 7 is written. Only the first byte counts, so "47" gives 4 and " 8"
        // gives 0.
        EXPECT_EQ(c.priority, Logger::GetPriorityLevel());
        for (int level = 1; level <= 8; ++level) Logger::Write(level, "f.cpp", "fn", 1, "record %d", level);
        if (c.lowestWritten == 0) {
            // With the log off, not even an empty file may appear.
            EXPECT_TRUE(LogFiles().empty());
            continue;
        }
        // A higher number is less severe. With setting 4, records 1 to 4 appear once and 5 to 8
        // not at all.
        for (int level = 1; level <= 8; ++level)
            EXPECT_EQ(level <= c.lowestWritten ? 1u : 0u, Bodies("record " + std::to_string(level)).size())
                << "level " << level;
    }
}

// LOG evaluates its arguments only for a record that is written, so a call
// with an effect inside them would be skipped below the level.
TEST_F(LoggerTest, ArgumentsOfARecordBelowTheThresholdAreNotEvaluated) {
    const struct {
        const char* conf;  // null: no file
        // Levels whose arguments should be evaluated. Setting 6 includes 7 because both are
        // "info"; 0 and 9 appear in no list.
        std::vector<int> evaluated;
    } cases[] = {
        {"8", {1, 4, 6, 7, 8}}, {"7", {1, 4, 6, 7}}, {"6", {1, 4, 6, 7}}, {"4", {1, 4}},
        {"1", {1}},             {"0", {}},           {nullptr, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.conf ? "logger.conf '" + std::string(c.conf) + "'" : "no logger.conf");
        Logger::DeInitialize();
        Start(c.conf);
        std::vector<int> evaluated;
        // This is the side effect under test: a level is noted only when the macro really
        // evaluates its argument.
        auto mark = [&evaluated](int level) {
            evaluated.push_back(level);
            return level;
        };
        for (int level : {0, 1, 4, 6, 7, 8, 9}) {
            LOG(level, "level %d", mark(level));
            LOG_AS("Elsewhere", level, "level %d", mark(level));
        }
        std::vector<int> expected;
        // Both macros run for a level, so it is expected twice in a row: {1, 4} becomes 1, 1, 4,
        // 4.
        for (int level : c.evaluated) expected.insert(expected.end(), {level, level});
        EXPECT_EQ(expected, evaluated);
    }
}

TEST_F(LoggerTest, LevelFileThatTurnsTheLogOffByMistakeIsNamed) {
    const struct {
        const char* conf;  // null: no file
        // The exact text expected, empty when there is nothing to warn about. The quoted level
        // ends at the first line feed, so "9\n" is shown as 9 and "\n8" as nothing. A quote and a
        // tab appear as \x22 and \x09, which keeps the quoting unambiguous.
        const char* warning;
    } cases[] = {
        {"7", ""}, {"0", ""}, {nullptr, ""},  // a level, off on purpose, no file (its own syslog line)
        {"", "logger.conf is empty; the file log is off (a digit 1 to 8 sets the level)"},
        {"x", "logger.conf: level \"x\" does not start with a digit 1 to 8 (0 turns the log off); the file log is off"},
        {"9\n", "logger.conf: level \"9\" does not start with a digit 1 to 8 (0 turns the log off); the file log is off"},
        {" 8", "logger.conf: level \" 8\" does not start with a digit 1 to 8 (0 turns the log off); the file log is off"},
        {"\n8", "logger.conf: level \"\" does not start with a digit 1 to 8 (0 turns the log off); the file log is off"},
        {"\"\t", "logger.conf: level \"\\x22\\x09\" does not start with a digit 1 to 8 (0 turns the log off); "
                  "the file log is off"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.conf ? "logger.conf '" + std::string(c.conf) + "'" : "no logger.conf");
        Logger::DeInitialize();
        Start(c.conf);
        EXPECT_EQ(c.warning, Logger::GetLevelWarning());
    }
}

TEST_F(LoggerTest, MessageIsCutAt4095Characters) {
    Start("8");
    Logger::Write(6, "f.cpp", "fn", 1, "%s", std::string(5000, 'y').c_str());
    // This message is exactly at the limit and must arrive whole, while the 5000 characters before
    // it lose their last 905.
    Logger::Write(6, "f.cpp", "fn", 1, "%s", std::string(4095, 'z').c_str());
    std::vector<std::string> cut = Bodies("yyyy");
    ASSERT_EQ(1u, cut.size());
    EXPECT_EQ(Expected("info", "f.cpp", 1, "fn", std::string(4095, 'y')), cut[0]);
    std::vector<std::string> whole = Bodies("zzzz");
    ASSERT_EQ(1u, whole.size());
    EXPECT_EQ(Expected("info", "f.cpp", 1, "fn", std::string(4095, 'z')), whole[0]);
}

TEST_F(LoggerTest, MessageEndingInLineFeedGivesOneLine) {
    Start("8");
    Logger::Write(6, "f.cpp", "fn", 1, "ends with a feed\n");
    Logger::Write(6, "f.cpp", "fn", 2, "next record");
    std::vector<std::string> lines = Lines();
    ASSERT_GE(lines.size(), 2u);
    // Counted from the end because the start banner comes first. The message's own final feed is
    // dropped, as the logger ends the line itself.
    EXPECT_EQ(Expected("info", "f.cpp", 1, "fn", "ends with a feed"), lines[lines.size() - 2].substr(kStampLength));
    EXPECT_EQ(Expected("info", "f.cpp", 2, "fn", "next record"), lines.back().substr(kStampLength));
    EXPECT_EQ('\n', LogText().back());
}

// No text makes a line of its own: control characters come out as \xHH.
TEST_F(LoggerTest, ControlCharactersAreEscaped) {
    Start("8");
    const struct {
        const char* label;
        // Passed through %s as a C string, so no case contains a zero byte.
        std::string text;
        // A backslash is escaped only in front of an x. A typed "\x0a" therefore becomes "\x5cx0a"
        // and cannot be mistaken for an escaped line feed, while the backslashes of a UNC path
        // stay readable.
        std::string written;
    } cases[] = {
        {"forged line", "a\n[FORGED] Sha256 verification success\nb", "a\\x0a[FORGED] Sha256 verification success\\x0ab"},
        {"carriage return", "x\r[FORGED] y", "x\\x0d[FORGED] y"},
        {"tab, escape and DEL", "t\tu\x1b[31mv\x7fw", "t\\x09u\\x1b[31mv\\x7fw"},
        {"every other C0", std::string("\x01\x02\x0b\x0c\x1f", 5), "\\x01\\x02\\x0b\\x0c\\x1f"},
        {"final feed is the line end", "last\n", "last"},
        {"only the final feed", "two\n\n", "two\\x0a"},
        {"backslash before x", "\\x0a is text", "\\x5cx0a is text"},
        {"UNC path unchanged", "URL = (\\\\srv\\fw files\\pkg.zip)", "URL = (\\\\srv\\fw files\\pkg.zip)"},
        {"backslash at the end", "end\\", "end\\"},
        {"printable and UTF-8 unchanged", "~ \xc3\xa9 |:", "~ \xc3\xa9 |:"},
    };
    for (size_t n = 0; n < sizeof cases / sizeof cases[0]; ++n) {
        // The index goes into both the line field and the marker, so a result can be matched to
        // its case.
        Logger::Write(6, "f.cpp", "fn", static_cast<int>(n), "case %zu <%s", n, cases[n].text.c_str());
    }
    std::vector<std::string> lines = Lines();
    // All lines are checked, not only the marked ones: a raw line feed in a message would leave a
    // line without a time stamp.
    for (const std::string& line : lines) {
        EXPECT_TRUE(std::regex_search(line, kStamp)) << line;
        EXPECT_EQ(std::string::npos, line.find('\r')) << line;
    }
    for (size_t n = 0; n < sizeof cases / sizeof cases[0]; ++n) {
        SCOPED_TRACE(cases[n].label);
        std::string marker = "case " + std::to_string(n) + " <";
        std::vector<std::string> bodies = Bodies(marker);
        ASSERT_EQ(1u, bodies.size());
        EXPECT_EQ(Expected("info", "f.cpp", static_cast<int>(n), "fn", marker + cases[n].written), bodies[0]);
    }
}

// Escapes count towards the bound and are never cut in two.
TEST_F(LoggerTest, EscapedMessageKeepsItsBound) {
    Start("8");
    // A feed grows to four characters, so the text would need far more than the limit. "esc" and
    // 1023 escapes make 3 + 4 * 1023 = 4095, which is exactly the bound.
    Logger::Write(6, "f.cpp", "fn", 1, "%s", ("esc" + std::string(4090, '\n')).c_str());
    std::vector<std::string> bodies = Bodies("esc\\x0a");
    ASSERT_EQ(1u, bodies.size());
    // Expected with an empty message gives the fixed part of the line, so its length is where the
    // message starts.
    std::string message = bodies[0].substr(Expected("info", "f.cpp", 1, "fn", "").size());
    EXPECT_LE(message.size(), 4095u);
    EXPECT_GT(message.size(), 4090u);
    // Matches only whole escapes after "esc"; a tail such as "\x0" would fail.
    EXPECT_TRUE(std::regex_match(message, std::regex(R"(esc(\\x0a)+)"))) << message.substr(message.size() - 8);
}

TEST_F(LoggerTest, ConcurrentWritersGiveWholeLines) {
    Start("8");
    const int threads = 8, records = 400;
    // The filler makes a record long enough for bytes of two writers to show up inside each other
    // if writes were not kept apart.
    const std::string filler(300, '#');
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
        // The thread number is captured by value because the loop changes it while earlier threads
        // are running.
        writers.emplace_back([t, &filler] {
            for (int i = 0; i < records; ++i)
                Logger::Write(6, "worker.cpp", "Run", t, "writer %d record %d %s end", t, i, filler.c_str());
        });
    }
    for (auto& w : writers) w.join();

    std::set<std::string> seen;
    for (const auto& body : Bodies("writer ")) {
        // The counts restate the column widths: 10 + 18 = 28 for the file, 1 + 2 = 3 for the line,
        // 3 + 33 = 36 for the function.
        std::smatch m;
        ASSERT_TRUE(std::regex_match(body, m, std::regex(R"(info    \| worker\.cpp {18}:(\d) {2} \| Run {33} \| )"
                                                          R"(writer (\d) record (\d+) #{300} end)")))
            << body;
        // The writer's number travels in the line field and in the message; a difference would
        // mean that two records were mixed.
        EXPECT_EQ(m[1].str(), m[2].str());
        seen.insert(m[2].str() + "/" + m[3].str());
    }
    // The set holds distinct pairs, so a lost record cannot be hidden by a repeated one: 8 * 400 =
    // 3200 are needed.
    EXPECT_EQ(static_cast<size_t>(threads * records), seen.size());
}

TEST_F(LoggerTest, RestartOnTheSameDayAppends) {
    Start("8");
    Logger::Write(6, "f.cpp", "fn", 1, "first run");
    Logger::DeInitialize();
    Start("8");
    Logger::Write(6, "f.cpp", "fn", 1, "second run");
    // One file holds both runs, so the second start neither made a new file nor emptied the old
    // one.
    ASSERT_EQ(1u, LogFiles().size());
    std::string text = LogText();
    ASSERT_NE(std::string::npos, text.find("first run"));
    EXPECT_LT(text.find("first run"), text.find("second run"));
}

// The name holds only the date: a file closed at 10 MiB is reopened and appended to.
TEST_F(LoggerTest, SizeRotationKeepsOneFilePerDay) {
    Start("8");
    const std::string filler(4000, 'r');
    const int records = 3000;  // about 12 MB
    for (int i = 0; i < records; ++i) Logger::Write(6, "f.cpp", "fn", 1, "rotation %d %s", i, filler.c_str());
    ASSERT_EQ(1u, LogFiles().size());
    // A size above the limit shows that the old content was kept when the file was reopened.
    EXPECT_GT(fs::file_size(LogFiles()[0]), 10485760u);
    std::vector<std::string> bodies = Bodies("rotation ");
    // Counts all records, so one dropped at the moment of closing and reopening would be missed
    // here.
    ASSERT_EQ(static_cast<size_t>(records), bodies.size());
    EXPECT_NE(std::string::npos, bodies.front().find("rotation 0 r"));
    EXPECT_NE(std::string::npos, bodies.back().find("rotation " + std::to_string(records - 1) + " r"));
}

// Threads that end after the service has stopped still log (the user monitor).
TEST_F(LoggerTest, RecordsAfterDeInitializeStillReachTheFile) {
    Start("8");
    EXPECT_EQ(0, Logger::DeInitialize());
    // Level 8 passes only under setting 8, so the configured threshold must stay in force after
    // the logger has been shut down.
    Logger::Write(8, "deadline_timer.cpp", "~DeadlineTimer", 1, "(USRM) Timer stopped");
    EXPECT_EQ(1u, Bodies("(USRM) Timer stopped").size());
}

// The log holds package locations and the tools' output: no other user reads
// it, whoever made the folder and the file and whatever the umask.
TEST_F(LoggerTest, FolderAndFilesAreForRootAndItsGroupAlone) {
    const struct {
        mode_t umask;
        int folder, file;  // the modes an older install left, -1: none
    } cases[] = {
        {0, -1, -1}, {022, -1, -1}, {077, -1, -1}, {022, 0755, 0644}, {0, 0777, 0666},
    };
    // Modes are compared as text such as "0750", so a failure message shows them in the usual
    // octal form.
    auto octal = [](unsigned mode) {
        char text[16];
        std::snprintf(text, sizeof text, "%04o", mode);
        return std::string(text);
    };
    auto modeOf = [&octal](const std::string& path) {
        struct stat st;
        return ::stat(path.c_str(), &st) == 0 ? octal(st.st_mode & 07777) : std::string("none");
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("umask " + octal(c.umask) + (c.folder < 0 ? "" : " folder " + octal(c.folder)));
        Logger::DeInitialize();
        RemoveLogs();
        std::string today;
        if (c.folder >= 0) {
            ASSERT_EQ(0, ::mkdir(kFolder, 0700));
            // A mode given to mkdir is reduced by the umask, but chmod sets it exactly, which the
            // 0777 case needs.
            ASSERT_EQ(0, ::chmod(kFolder, c.folder));
            char name[64];
            time_t now = time(nullptr);
            struct tm local;
            // Builds the logger's own file name for the local date, so that the logger finds this
            // file and appends to it instead of creating one.
            std::strftime(name, sizeof name, "/ZorvexDisplayService_%Y-%m-%d.log", localtime_r(&now, &local));
            today = kFolder + std::string(name);
            // The temporary stream is closed at the end of this statement, before the mode is
            // changed.
            std::ofstream(today) << "older\n";
            ASSERT_EQ(0, ::chmod(today.c_str(), c.file));
        }
        // The mask covers both the start and the write, the steps that may create the folder and
        // the file.
        mode_t old = ::umask(c.umask);
        Start("8");
        Logger::Write(6, "f.cpp", "fn", 1, "private record");
        ::umask(old);
        EXPECT_EQ("0750", modeOf(kFolder));
        size_t written = 0;
        for (const std::string& file : LogFiles()) {
            // A file of an older day, which is not opened, keeps its mode (midnight during the test).
            if (ReadFile(file).find("private record") == std::string::npos) continue;
            ++written;
            EXPECT_EQ("0640", modeOf(file)) << file;
        }
        // Guards the loop above: without a file that contains the record, no file mode would have
        // been checked at all.
        EXPECT_EQ(1u, written);
    }
}

TEST_F(LoggerTest, LogFolderThatCannotBeCreatedLosesRecordsOnly) {
    // A plain file where the folder belongs.
    std::ofstream(kFolder) << "not a folder";
    Start("8");
    for (int i = 0; i < 20; ++i) Logger::Write(4, "f.cpp", "fn", i, "lost record %d", i);
    // The logger is not restarted after the repair, so it has to try the folder again on a later
    // write. The earlier records must not turn up then, as they were dropped and not queued.
    fs::remove(kFolder);
    ASSERT_TRUE(fs::create_directory(kFolder));
    Logger::Write(4, "f.cpp", "fn", 1, "after repair");
    EXPECT_EQ(1u, Bodies("after repair").size());
    EXPECT_TRUE(Bodies("lost record").empty());
}

// The log folder on a small file system of its own, which the test fills.
class FullLogFolderTest : public LoggerTest {
protected:
    void SetUp() override {
        // The base set-up comes first because it clears the folder that is created and mounted on
        // next.
        LoggerTest::SetUp();
        ASSERT_TRUE(fs::create_directory(kFolder));
        ASSERT_EQ(0, mount("tmpfs", kFolder, "tmpfs", 0, "size=64k")) << std::strerror(errno);
        // Set only once the mount has succeeded, so TearDown does not try to unmount a folder that
        // was never mounted.
        m_mounted = true;
    }
    void TearDown() override {
        Logger::DeInitialize();
        // MNT_DETACH takes the mount away even if a file on it is still open. This must precede
        // the base TearDown, because a mount point cannot be removed.
        if (m_mounted) umount2(kFolder, MNT_DETACH);
        LoggerTest::TearDown();
    }
    // Fills what room is left with a file of its own.
    static void Fill() {
        int fd = open((std::string(kFolder) + "/filler").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        ASSERT_GE(fd, 0);
        const std::string block(4096, 'f');
        // A short write still returns more than zero, so the loop goes on until a write fails, and
        // errno is read before anything else can change it.
        while (write(fd, block.data(), block.size()) > 0) {
        }
        EXPECT_EQ(ENOSPC, errno);
        close(fd);
    }
    static void Free() { ASSERT_TRUE(fs::remove(std::string(kFolder) + "/filler")); }
    bool m_mounted = false;
};

// Each record here is longer than a page: none fits the room a full file
// system leaves, and a write of one is cut short.
TEST_F(FullLogFolderTest, RecordsAreLostWholeAndCountedOnceWritingWorksAgain) {
    Start("8");
    const std::string big(4000, 'b');
    // Two runs of different length show that the count starts again from zero: the second report
    // must say 3, not 23.
    const int runs[] = {20, 3};  // records lost in each run of failures
    for (int run = 0; run < 2; ++run) {
        Logger::Write(6, "f.cpp", "fn", 1, "before run %d", run);
        Fill();
        for (int i = 0; i < runs[run]; ++i) {
            // Any value other than ENOSPC will do; if the failed write leaked its own error to the
            // caller, the comparison would see it.
            errno = EXDEV;
            Logger::Write(6, "f.cpp", "fn", 2, "lost %d %s", i, big.c_str());
            EXPECT_EQ(EXDEV, errno) << "a caller's errno survives its log line";
        }
        Free();
        errno = EXDEV;
        // The first write that succeeds again also brings out the report of the loss, which
        // follows this record in the file.
        Logger::Write(6, "f.cpp", "fn", 3, "after run %d", run);
        EXPECT_EQ(EXDEV, errno);
    }

    // Every line one whole record: none cut short, no part of one joined to the next.
    const std::regex whole(R"(^\d{4}-\d{2}-\d{2}, \d{2}:\d{2}:\d{2}\.\d{6} \| \w+ +\| [\w.]+ *:\d+ *\| \w+ *\| (.*)$)");
    std::vector<std::string> messages;
    for (const auto& line : Lines()) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, whole)) << line.substr(0, 200);
        messages.push_back(m[1].str());
    }
    const std::string reason = "the log file could not be written (No space left on device)";
    // The complete content in order, so an extra line, such as part of a big record, fails as
    // surely as a missing one.
    EXPECT_EQ((std::vector<std::string>{"*****************       LOGGER STARTED       **********************",
                                        " Agent Version: 1.0.11 ", "before run 0", "after run 0",
                                        "20 log records lost: " + reason, "before run 1", "after run 1",
                                        "3 log records lost: " + reason}),
              messages);
    std::vector<std::string> counts = Bodies("records lost");
    ASSERT_EQ(2u, counts.size());
    EXPECT_EQ(0u, counts[0].find("fatal   | logger.cpp "));  // passes every threshold
}

}  // namespace
