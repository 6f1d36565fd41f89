#include "common/util/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iomanip>
#include <string>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem.hpp>
#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_file_backend.hpp>
#include <boost/log/sources/severity_logger.hpp>
#include <boost/log/utility/setup/common_attributes.hpp>

#include "common/util/logger_internal.h"
#include "common/util/work_files.h"

namespace logging = boost::log;
namespace sinks = boost::log::sinks;
namespace trivial = boost::log::trivial;

std::mutex Logger::m_mutexWrite;

namespace {

const char* const kLogFolder = "/var/log/ZorvexDisplayService";
const char* const kLogPattern = "/var/log/ZorvexDisplayService/ZorvexDisplayService_%Y-%m-%d.log";
const char* const kLevelFile = WORK_LEVEL_FILE;
constexpr unsigned long kRotationSize = 10UL * 1024 * 1024;
// The log holds package locations, the tools' and gio's output and crontab
// text: root's and its group's alone, whatever the umask.
constexpr mode_t kFolderMode = 0750;
constexpr mode_t kFileMode = 0640;
constexpr size_t kMessageBuffer = 4096;

using FileSink = sinks::synchronous_sink<sinks::text_file_backend>;
// Made before and ended after the statics of every other file, whatever order
// the layer libraries link in: their destructors still log.
#define ZORVEX_LOGGER_STATIC __attribute__((init_priority(101)))
boost::shared_ptr<FileSink> g_sink ZORVEX_LOGGER_STATIC;
logging::sources::severity_logger_mt<trivial::severity_level> g_source ZORVEX_LOGGER_STATIC;
// Under Logger::m_mutexWrite: the sink's open file stream, and the records that
// the file did not take since it last failed, with the reason.
std::ostream* g_stream = nullptr;
unsigned long g_lost = 0;
std::string g_lostReason ZORVEX_LOGGER_STATIC;

const char* BaseName(const char* path) {
    if (path == nullptr) return "";
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

// One record is one line: every control character (C0 and DEL) of the text is
// written as \xHH, and a backslash as \x5c where an "x" follows it, so that
// each "\x" in a message is an escape. A single final line feed stays the
// record's end. The message keeps its 4095-character bound, never cut inside
// an escape.
std::string EscapedMessage(const char* text) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    size_t length = std::strlen(text);
    if (length > 0 && text[length - 1] == '\n') --length;
    for (size_t i = 0; i < length; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        bool escape = c < 0x20 || c == 0x7f || (c == '\\' && i + 1 < length && text[i + 1] == 'x');
        size_t size = escape ? 4 : 1;
        if (out.size() + size > kMessageBuffer - 1) break;
        if (escape) {
            out += "\\x";
            out += digits[c >> 4];
            out += digits[c & 0x0f];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

void Pad(logging::formatting_ostream& out, const std::string& value, size_t width) {
    out << value;
    for (size_t n = value.size(); n < width; ++n) out << ' ';
}

void FormatRecord(const logging::record_view& rec, logging::formatting_ostream& out) {
    auto stamp = logging::extract<boost::posix_time::ptime>("TimeStamp", rec);
    if (stamp) {
        const boost::posix_time::ptime& t = *stamp;
        auto date = t.date();
        auto tod = t.time_of_day();
        char buf[64];
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02d, %02d:%02d:%02d.%06ld",
                      static_cast<int>(date.year()), static_cast<int>(date.month()),
                      static_cast<int>(date.day()), static_cast<int>(tod.hours()),
                      static_cast<int>(tod.minutes()), static_cast<int>(tod.seconds()),
                      static_cast<long>(tod.fractional_seconds()));
        out << buf;
    }
    out << " | ";
    auto sev = logging::extract<trivial::severity_level>("Severity", rec);
    Pad(out, sev ? trivial::to_string(*sev) : "", 7);
    out << " | ";
    auto file = logging::extract<std::string>("FileName", rec);
    Pad(out, file ? *file : "", 28);
    out << ":";
    auto line = logging::extract<int>("LineNumber", rec);
    Pad(out, line ? std::to_string(*line) : "", 3);
    out << " | ";
    auto func = logging::extract<std::string>("FuncName", rec);
    Pad(out, func ? *func : "", 36);
    out << " | ";
    auto msg = logging::extract<std::string>("Message", rec);
    if (msg) out << *msg;
}

}  // namespace

trivial::severity_level GetSeverityfromPriority(int level) {
    static_assert(trivial::trace == 0 && trivial::debug == 1 && trivial::fatal == 5, "the ranks are the scale's");
    return static_cast<trivial::severity_level>(SeverityRank(level));
}

namespace {

// The start of "logger.conf": whether it opened, and its first line (a few bytes).
struct LevelFile {
    bool opened = false;
    int first = EOF;
    std::string head;
};

LevelFile ReadLevelFile(const char* path) {
    LevelFile file;
    FILE* f = std::fopen(path, "r");
    if (f == nullptr) {
        syslog(LOG_ERR, "ZorvexDisplayService logger.conf file open failed errno=%d\n", errno);
        return file;
    }
    file.opened = true;
    file.first = std::fgetc(f);
    for (int c = file.first; c != EOF && c != '\n' && file.head.size() < 16; c = std::fgetc(f))
        file.head += static_cast<char>(c);
    int ret = std::fclose(f);
    if (ret != 0) {
        syslog(LOG_ERR, "ZorvexDisplayService logger.conf file close failed error errno=%d ret=%d\n",
               errno, ret);
    }
    return file;
}

unsigned LevelOf(const LevelFile& file) {
    if (file.first >= '0' && file.first <= '8') return static_cast<unsigned>(file.first - '0');
    return 0;
}

// Why the file turns the log off where a level was meant; empty when it does not.
std::string LevelFault(const LevelFile& file) {
    if (!file.opened || (file.first >= '0' && file.first <= '8')) return {};
    if (file.first == EOF) return "logger.conf is empty; the file log is off (a digit 1 to 8 sets the level)";
    std::string shown;
    for (char c : file.head) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u >= 0x7f || c == '"' || c == '\\') {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", u);
            shown += hex;
        } else {
            shown += c;
        }
    }
    return "logger.conf: level \"" + shown +
           "\" does not start with a digit 1 to 8 (0 turns the log off); the file log is off";
}

std::string g_levelWarning ZORVEX_LOGGER_STATIC;

}  // namespace

unsigned logger_detail::ReadLevel(const char* path, std::string& warning) {
    LevelFile file = ReadLevelFile(path);
    warning = LevelFault(file);
    return LevelOf(file);
}

unsigned Logger::GetPriorityLevel() { return LevelOf(ReadLevelFile(kLevelFile)); }

const std::string& Logger::GetLevelWarning() { return g_levelWarning; }

namespace {

// Gives what path names (never through a final link) the mode. Logs nothing:
// it runs inside a record's write too.
void SetMode(const char* path, int kind, mode_t mode) {
    int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | kind);
    if (fd < 0) return;
    struct stat st;
    if (::fstat(fd, &st) == 0 && (st.st_mode & 07777) != mode) ::fchmod(fd, mode);
    ::close(fd);
}

void MakeLogFolder() {
    boost::system::error_code ec;
    boost::filesystem::create_directories(boost::filesystem::path(kLogFolder).parent_path(), ec);
    ::mkdir(kLogFolder, kFolderMode);
    SetMode(kLogFolder, O_DIRECTORY, kFolderMode);  // the umask's share, or an older install's folder
}

boost::shared_ptr<FileSink> MakeSink(unsigned threshold) {
    auto backend = boost::make_shared<sinks::text_file_backend>(
        logging::keywords::file_name = kLogPattern,
        logging::keywords::open_mode = std::ios_base::out | std::ios_base::app,
        logging::keywords::rotation_size = kRotationSize,
        logging::keywords::time_based_rotation = sinks::file::rotation_at_time_point(0, 0, 0),
        logging::keywords::auto_flush = true,
        logging::keywords::auto_newline_mode = sinks::insert_if_missing);
    // Each file as it is opened (a new day, or again after its size), and its
    // folder, made again by the sink when it went away. The stream is the only
    // view of a failed write the backend gives.
    sinks::text_file_backend* opened = backend.get();
    backend->set_open_handler([opened](sinks::text_file_backend::stream_type& file) {
        g_stream = &file;
        SetMode(kLogFolder, O_DIRECTORY, kFolderMode);
        SetMode(opened->get_current_file_name().c_str(), 0, kFileMode);
    });
    auto sink = boost::make_shared<FileSink>(backend);
    sink->set_formatter(&FormatRecord);
    if (threshold != 0) {
        trivial::severity_level minimum = GetSeverityfromPriority(static_cast<int>(threshold));
        sink->set_filter([minimum](const logging::attribute_value_set& values) {
            auto sev = logging::extract<trivial::severity_level>("Severity", values);
            return sev && *sev >= minimum;
        });
    }
    return sink;
}

constexpr off_t kTailScan = 64 * 1024;  // longer than any record

// Where the file's last whole record ends: what it held before a record that
// was cut. -1 when that cannot be told.
off_t WholeRecordsEnd(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    off_t end = -1;
    struct stat st;
    if (fstat(fd, &st) == 0) {
        off_t at = st.st_size;
        off_t floor = std::max<off_t>(0, at - kTailScan);
        char chunk[4096];
        while (end < 0 && at > floor) {
            size_t n = static_cast<size_t>(std::min<off_t>(sizeof chunk, at - floor));
            at -= static_cast<off_t>(n);
            if (pread(fd, chunk, n, at) != static_cast<ssize_t>(n)) break;
            for (size_t i = n; i-- > 0;) {
                if (chunk[i] == '\n') {
                    end = at + static_cast<off_t>(i) + 1;
                    break;
                }
            }
        }
        if (end < 0 && at == 0) end = 0;
    }
    close(fd);
    return end;
}

// A record the file did not take: what of it reached the file is cut off
// again, and the file closed, so that the next record opens it anew. The first
// of a run of failures goes to syslog, the only place left to say it.
void FileSinkFailed(int error, const char* what) {
    std::string reason = error != 0 ? std::strerror(error) : what;
    std::string path;
    try {
        auto backend = g_sink->locked_backend();
        path = backend->get_current_file_name().string();
        off_t keep = path.empty() ? -1 : WholeRecordsEnd(path);
        // Closing writes what the stream still holds of the record: cut after it.
        backend->rotate_file();
        // Not cut, the part stays: the file is as full as it was.
        if (keep >= 0) static_cast<void>(truncate(path.c_str(), keep));
    } catch (...) {
        // A backend that cannot be reached has no file open to cut.
    }
    if (g_lost == 0) {
        g_lostReason = reason;
        syslog(LOG_ERR,
               "ZorvexDisplayService log file %s not written (%s): records are lost until it can be written",
               EscapedMessage(path.empty() ? kLogFolder : path.c_str()).c_str(),
               EscapedMessage(reason.c_str()).c_str());
    }
}

// Hands a record to the file sink; false when the file did not take it whole.
bool PushToFile(logging::record& rec) {
    errno = 0;
    try {
        g_source.push_record(std::move(rec));
        if (g_stream != nullptr && g_stream->good()) return true;
        FileSinkFailed(errno, "write failed");
    } catch (const std::exception& e) {
        FileSinkFailed(errno, e.what());
    }
    return false;
}

logging::record OpenRecord(int level, const char* file, const char* function, int line) {
    logging::record rec = g_source.open_record(logging::keywords::severity = GetSeverityfromPriority(level));
    if (!rec) return rec;
    auto& values = rec.attribute_values();
    values.insert("FileName", logging::attributes::make_attribute_value(std::string(BaseName(file))));
    values.insert("FuncName", logging::attributes::make_attribute_value(std::string(function ? function : "")));
    values.insert("LineNumber", logging::attributes::make_attribute_value(line));
    return rec;
}

// Once the file takes records again: how many it lost, in a line of its own.
void ReportLostRecords() {
    char message[256];
    std::snprintf(message, sizeof message, "%lu log records lost: the log file could not be written (%s)", g_lost,
                  g_lostReason.c_str());
    logging::record rec = OpenRecord(3, __FILE__, "Write", __LINE__);
    if (!rec) return;
    logging::record_ostream stream(rec);
    stream << EscapedMessage(message);
    stream.flush();
    if (PushToFile(rec)) g_lost = 0;
}

}  // namespace

bool Logger::Initialize() {
    auto core = logging::core::get();
    unsigned threshold = logger_detail::ReadLevel(kLevelFile, g_levelWarning);
    // Nothing reaches the file now, so the reason goes to syslog.
    if (!g_levelWarning.empty()) syslog(LOG_WARNING, "%s", g_levelWarning.c_str());
    logging::add_common_attributes();
    if (threshold != 0) MakeLogFolder();
    boost::shared_ptr<FileSink> sink;
    try {
        sink = MakeSink(threshold);
    } catch (const std::exception& e) {
        syslog(LOG_ERR, "Logger sink setup failed: %s", EscapedMessage(e.what()).c_str());
    }
    {
        // Other threads may already log (the user monitor starts first).
        std::lock_guard<std::mutex> lock(m_mutexWrite);
        if (g_sink) core->remove_sink(g_sink);  // started again: one sink only
        g_stream = nullptr;
        g_lost = 0;
        g_sink = sink;
        if (g_sink) core->add_sink(g_sink);
        core->set_logging_enabled(threshold != 0);
        m_minimumRank = threshold != 0 ? SeverityRank(static_cast<int>(threshold)) : trivial::fatal + 1;
    }
    LOG(7, "*****************       LOGGER STARTED       **********************");
    LOG(7, " Agent Version: %s ", ZORVEX_AGENT_VERSION);
    return true;
}

void Logger::Write(int level, const char* file, const char* function, int line,
                   const char* format, ...) {
    if (!Enabled(level)) return;
    // A caller may log before it reads errno for its own line.
    struct KeepErrno {
        int saved = errno;
        ~KeepErrno() { errno = saved; }
    } keep;
    std::lock_guard<std::mutex> lock(m_mutexWrite);
    try {
        auto core = logging::core::get();
        if (!g_sink || !core->get_logging_enabled()) return;
        logging::record rec = OpenRecord(level, file, function, line);
        if (!rec) return;

        char buffer[kMessageBuffer];
        va_list args;
        va_start(args, format);
        int n = std::vsnprintf(buffer, sizeof buffer, format, args);
        va_end(args);
        if (n < 0) buffer[0] = '\0';

        logging::record_ostream stream(rec);
        stream << EscapedMessage(buffer);
        stream.flush();
        if (!PushToFile(rec))
            ++g_lost;
        else if (g_lost > 0)
            ReportLostRecords();
    } catch (...) {
        // A record that cannot be written is lost; the caller never sees a failure.
    }
}

// The sink stays: threads that end after the service has stopped (the user
// monitor and its timer) still log to the file.
int Logger::DeInitialize() {
    std::lock_guard<std::mutex> lock(m_mutexWrite);
    if (g_sink) {
        try { g_sink->flush(); } catch (...) {}
    }
    return 0;
}
