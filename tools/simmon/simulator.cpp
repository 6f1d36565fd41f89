/*
 * Plays the monitors: takes the bytes a host writes to a bus, prepares the DDC/CI or EDID answer
 * and hands it out on a later read. One State object holds buses, open descriptors and recorded
 * frames, and the functions at the end lock its mutex before they call into it. A write passes
 * through Classify, the fault checks and Process, which leaves a Reply in the BusState for Read to
 * deliver. With a device directory, SharedScope loads the bus's state from its file at the start
 * of an open, ioctl, write or read and stores it at the end, so several processes see one monitor.
 */
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "internal.h"
#include "simmon.h"

namespace simmon {

namespace {

// Size of the flag table below. State::Open refuses descriptors from here up with EMFILE, because
// IsSimFd could not recognise them.
constexpr int kMaxFd = 4096;
// The 7-bit address 0x37 shifted left by one. It is the first byte of a reply and the start value
// of a host frame's checksum; replies start theirs from 0x50 instead.
constexpr uint8_t kDisplayAddress = 0x6E;
constexpr uint8_t kReplyChecksumAddress = 0x50;
constexpr int kEdidBufferSize = 256;

// Kept apart from State's handle map so that IsSimFd can look up a descriptor without taking the
// mutex.
std::atomic<bool> g_simFds[kMaxFd];

// What the last write prepared for the next read. Without `valid` there is no answer; readyNs is
// the CLOCK_MONOTONIC time before which a slow reply is held back, and shortSize -1 means no
// limit. For the EDID `bytes` stays empty, since EdidBytes builds the data at read time; hence the
// two flags for damage to it.
struct Reply {
    bool valid = false;
    std::vector<uint8_t> bytes;
    int64_t readyNs = 0;
    bool nack = false;
    int shortSize = -1;
    bool badEdidChecksum = false;
    bool badEdidHeader = false;
};

// The live state of a bus. `config` is a copy that the host's Sets and the fault counters change,
// and `selectors` keeps the last selector value written to a code that has sub-codes.
struct BusState {
    MonitorConfig config;
    std::map<uint8_t, uint16_t> selectors;
    Reply reply;
    int edidOffset = 0;
};

// The slave address belongs to the descriptor, not the bus, so two opens of one bus can talk to
// different addresses. It is -1 until I2C_SLAVE sets it.
struct Handle {
    int bus = -1;
    int address = -1;
    bool shared = false;  // the bus's device file
};

// What one write asks for, to match faults against.
struct Request {
    std::string on;
    int code = -1;
    int offset = -1;
    int address = -1;
};

// XOR over the start value and the bytes. For the null message 6E 80 this is 0x50 ^ 0x6E ^ 0x80 =
// 0xBE, the third byte that DdcBytes sends.
uint8_t ReplyChecksum(const std::vector<uint8_t>& bytes, size_t count) {
    uint8_t sum = kReplyChecksumAddress;
    for (size_t i = 0; i < count; ++i) sum ^= bytes[i];
    return sum;
}

// The last byte must be the checksum's place already, as it is overwritten. Call it after the
// other bytes are final.
void Reseal(std::vector<uint8_t>& reply) { reply.back() = ReplyChecksum(reply, reply.size() - 1); }

// A limit of -1, or "any", matches everything. A fault with a code does not match EDID or
// capabilities requests, whose code stays -1.
bool Matches(const Fault& f, const Request& r) {
    if (f.on != "any" && f.on != r.on) return false;
    if (f.code >= 0 && f.code != r.code) return false;
    if (f.offset >= 0 && f.offset != r.offset) return false;
    if (f.address >= 0 && f.address != r.address) return false;
    return true;
}

// Counts the request against the fault; true when the fault applies to it.
bool Applies(Fault& f, const Request& r) {
    if (!Matches(f, r)) return false;
    // Only matching requests are counted. With skip=2 and count=1 the requests numbered 0 and 1
    // pass, 2 gets the fault and later ones pass again. As the call counts, it must be made once
    // per request.
    int index = f.seen++;
    return index >= f.skip && (f.count < 0 || index < f.skip + f.count);
}

// FNV-1a: the fixture a shared bus's state was made from.
uint64_t Fingerprint(const std::string& text) {
    uint64_t hash = 1469598103934665603ULL;
    for (unsigned char c : text) hash = (hash ^ c) * 1099511628211ULL;
    return hash;
}

// No bytes are written as "-" so that the field remains a word of its own when the line is split
// at blanks; BytesOf turns it back into an empty vector.
std::string HexOf(const std::vector<uint8_t>& bytes) {
    std::string out;
    char hex[3];
    for (uint8_t byte : bytes) {
        std::snprintf(hex, sizeof hex, "%02x", byte);
        out += hex;
    }
    return out.empty() ? "-" : out;
}

std::vector<uint8_t> BytesOf(const std::string& hex) {
    std::vector<uint8_t> out;
    if (hex == "-") return out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Whether this process holds flock on the file (by any of its descriptors):
// the kernel's lock list names the holder.
bool FlockHeldHere(dev_t dev, ino_t ino) {
    int fd = internal::Real().open("/proc/locks", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = internal::Real().read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
    internal::Real().close(fd);
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string number, type, mode, access, file;
        long pid = 0;
        // A holder's line looks like "1: FLOCK ADVISORY WRITE 1234 08:01:5678 0 EOF"; a process
        // still waiting has "->" as its second word.
        if (!(words >> number >> type) || type == "->") continue;  // a waiter
        if (type != "FLOCK" || !(words >> mode >> access >> pid >> file)) continue;
        unsigned major = 0, minor = 0;
        unsigned long inode = 0;
        // The device numbers are hexadecimal and the inode is decimal. Below, major(dev) is the
        // macro while the bare `major` is this variable.
        if (std::sscanf(file.c_str(), "%x:%x:%lu", &major, &minor, &inode) != 3) continue;
        if (pid == getpid() && major == major(dev) && minor == minor(dev) && inode == ino) return true;
    }
    return false;
}

// F_OFD_SETLKW over the whole file: one process at a time reads and writes a
// shared bus's state (flock, which the programs use, is a lock of its own).
bool LockStateFile(int fd, short type) {
    // The zeroed fields matter: a length of 0 covers the file however long it grows, and this kind
    // of lock requires l_pid to be 0.
    struct flock range = {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    while (fcntl(fd, F_OFD_SETLKW, &range) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

class State {
public:
    // Callers lock it before using any method. The methods call each other without locking, as a
    // second lock by the same thread would hang.
    std::mutex mutex;

    // The environment's fixture is checked here alone, so a changed file takes effect at the next
    // open of an I2C path, not in the middle of reads and writes.
    bool Handles(int bus) {
        LoadFromEnvironment();
        return configured_ && buses_.count(bus) != 0;
    }

    void Configure(const Fixture& fixture) {
        configured_ = true;
        // From now on LoadFromEnvironment returns at once, and the fixture set here stays in
        // force.
        fromEnvironment_ = false;
        // Every configuration starts shared buses afresh.
        static uint64_t configurations = 0;
        // Process, time and counter make a fingerprint that no earlier device file carries, so
        // LoadShared ignores the state left in those files.
        Apply(fixture, Fingerprint(std::to_string(getpid()) + ":" + std::to_string(MonotonicNs()) + ":" +
                                   std::to_string(++configurations)));
        frames_.clear();
    }

    int Open(int bus) {
        bool shared = !deviceDir_.empty();
        // Either way the program gets a real kernel descriptor, so its number cannot be handed out
        // twice while it is open. The memfd is just a placeholder with no content of interest.
        int fd = shared ? internal::Real().open(DevicePath(bus).c_str(), O_RDWR | O_CLOEXEC)
                        : memfd_create("simmon-i2c", MFD_CLOEXEC);
        if (fd < 0) {
            // Recording a frame makes system calls that may change errno, so the cause of the
            // failure is kept across it.
            int error = errno;
            Record(bus, -1, 'O', -1, nullptr, 0);
            errno = error;
            return -1;
        }
        if (fd >= kMaxFd) {
            internal::Real().close(fd);
            errno = EMFILE;
            return -1;
        }
        // Must come before the bus state is used, because it replaces that state with what the
        // device file holds. Without a shared file it does nothing.
        SharedScope scope(*this, shared ? fd : -1, bus);
        BusState& b = buses_[bus];
        if (ActiveFault(b, "open-fail", Request{"open"})) {
            Record(bus, -1, 'O', -1, nullptr, 0, scope.Lock());
            // Released before the close, since saving needs the open descriptor. The save also
            // keeps the fault's raised counter for other processes.
            scope.Release();
            internal::Real().close(fd);
            errno = EACCES;
            return -1;
        }
        handles_[fd] = Handle{bus, -1, shared};
        g_simFds[fd] = true;
        Record(bus, -1, 'O', fd, nullptr, 0, scope.Lock());
        return fd;
    }

    int Ioctl(int fd, unsigned long request, unsigned long argument) {
        // A reference, because I2C_SLAVE stores the address in it for later reads and writes.
        Handle& h = handles_[fd];
        SharedScope scope(*this, h.shared ? fd : -1, h.bus);
        BusState& b = buses_[h.bus];
        if (request == I2C_FUNCS) {
            if (ActiveFault(b, "funcs-fail", Request{"ioctl"})) return Fail(EIO);
            *reinterpret_cast<unsigned long*>(argument) = I2C_FUNC_I2C | I2C_FUNC_SMBUS_EMUL;
            return 0;
        }
        if (request == I2C_SLAVE || request == I2C_SLAVE_FORCE) {
            if (argument > 0x7F) return Fail(EINVAL);
            Request r{"ioctl", -1, -1, static_cast<int>(argument)};
            if (ActiveFault(b, "slave-fail", r)) return Fail(EBUSY);
            h.address = static_cast<int>(argument);
            return 0;
        }
        // Covers I2C_RDWR too: hosts have to use plain write and read.
        return Fail(ENOTTY);
    }

    ssize_t Write(int fd, const uint8_t* data, size_t size) {
        Handle h = handles_[fd];
        SharedScope scope(*this, h.shared ? fd : -1, h.bus);
        BusState& b = buses_[h.bus];
        // Classified from the raw bytes before any checksum is looked at, so a damaged frame still
        // counts towards faults.
        Request r = Classify(h.address, data, size);
        ssize_t result = static_cast<ssize_t>(size);
        // The order decides what is counted: an address nobody answers uses up no fault, and a
        // write refused by "nack-write" is not counted for "short-write".
        if (!Answers(b, h.address)) {
            result = Fail(ENXIO);
        } else if (ActiveFault(b, "nack-write", r)) {
            // Drops the previous answer, so a read after the failed write cannot return stale
            // data.
            b.reply = Reply();
            result = Fail(ENXIO);
        } else if (ActiveFault(b, "short-write", r) && size > 0) {
            b.reply = Reply();
            result = static_cast<ssize_t>(size - 1);
        } else {
            Process(b, h.address, r, data, size);
        }
        int error = errno;
        Record(h.bus, h.address, 'W', static_cast<int>(result), data, size, scope.Lock());
        errno = error;
        return result;
    }

    ssize_t Read(int fd, uint8_t* buffer, size_t size) {
        Handle h = handles_[fd];
        SharedScope scope(*this, h.shared ? fd : -1, h.bus);
        BusState& b = buses_[h.bus];
        int64_t now = MonotonicNs();
        if (!Answers(b, h.address) || (b.reply.valid && b.reply.nack)) {
            b.reply = Reply();
            // Recorded before Fail, because the recording could overwrite errno.
            Record(h.bus, h.address, 'R', -1, nullptr, 0, scope.Lock());
            return Fail(ENXIO);
        }
        // A slow reply that is not due yet: a DDC/CI read then gets the null message and an EDID
        // read gets 0xFF bytes.
        bool pending = b.reply.valid && now < b.reply.readyNs;
        std::vector<uint8_t> out = h.address == kEDIDAddress ? EdidBytes(b, !pending, size)
                                                              : DdcBytes(b, b.reply.valid && !pending, size);
        size_t count = size;
        if (b.reply.valid && b.reply.shortSize >= 0) count = std::min(size, size_t(b.reply.shortSize));
        std::memcpy(buffer, out.data(), count);
        // A DDC/CI reply can be read once. That holds for a read made too early as well, which
        // uses up the slow reply, so the host has to send its request again. The EDID reply stays,
        // so it can be read in pieces.
        if (h.address == kDDCAddress) b.reply = Reply();
        Record(h.bus, h.address, 'R', static_cast<int>(count), buffer, count, scope.Lock());
        return static_cast<ssize_t>(count);
    }

    int Close(int fd) {
        Handle h = handles_[fd];
        // Forgotten before the real close: once that returns, another thread's open may get the
        // same number, and it must not be taken for a simulated one.
        handles_.erase(fd);
        g_simFds[fd] = false;
        struct stat file = {};
        // The file's identity is read while the descriptor still exists; the lock check needs it
        // after the close.
        bool known = h.shared && fstat(fd, &file) == 0;
        int result = internal::Real().close(fd);
        int error = errno;
        // A lock that outlives the close is on another descriptor of the same open file.
        Record(h.bus, -1, 'C', 0, nullptr, 0, known ? (FlockHeldHere(file.st_dev, file.st_ino) ? 'L' : 'U') : '-');
        errno = error;
        return result;
    }

    std::vector<Frame> Frames() { return frames_; }
    void ClearFrames() { frames_.clear(); }
    int OpenHandles() { return static_cast<int>(handles_.size()); }
    // Null for a bus that is not configured. The pointer is into buses_, so use it only while the
    // mutex is held.
    BusState* Bus(int bus) {
        if (!buses_.count(bus)) return nullptr;
        if (!deviceDir_.empty()) {
            // What another process left in the device file.
            int fd = internal::Real().open(DevicePath(bus).c_str(), O_RDWR | O_CLOEXEC);
            // The inner braces end the scope first, so the state is saved and unlocked before its
            // descriptor closes. What was loaded remains in buses_.
            if (fd >= 0) {
                { SharedScope scope(*this, fd, bus); }
                internal::Real().close(fd);
            }
        }
        return &buses_[bus];
    }

private:
    static constexpr int kDDCAddress = 0x37;
    static constexpr int kEDIDAddress = 0x50;

    // For one call on a shared bus: the bus's state comes from its device file
    // under the state lock, and goes back there at the end. Nothing for fd -1.
    class SharedScope {
    public:
        SharedScope(State& state, int fd, int bus) : state_(state), fd_(fd), bus_(bus) {
            if (fd_ < 0) return;
            locked_ = LockStateFile(fd_, F_WRLCK);
            state_.LoadShared(fd_, bus_);
        }
        ~SharedScope() { Release(); }
        // The frame's lock mark: whether this process holds flock on the device.
        char Lock() const {
            // Gives '-' once the scope is released, so ask for the mark before Release().
            struct stat file = {};
            if (fd_ < 0 || fstat(fd_, &file) != 0) return '-';
            return FlockHeldHere(file.st_dev, file.st_ino) ? 'L' : 'U';
        }
        void Release() {
            if (fd_ < 0) return;
            // Saved before unlocking, or another process could load the old state in between.
            // Setting fd_ to -1 afterwards turns a second Release, from the destructor, into a
            // no-op.
            state_.SaveShared(fd_, bus_);
            if (locked_) LockStateFile(fd_, F_UNLCK);
            fd_ = -1;
        }

    private:
        State& state_;
        int fd_;
        int bus_;
        bool locked_ = false;
    };

    std::string DevicePath(int bus) const { return deviceDir_ + "/i2c-" + std::to_string(bus); }

    // The monitor afresh: its configuration as the fixture gave it.
    void Reset(int bus) {
        BusState fresh;
        auto it = fixtureBuses_.find(bus);
        if (it != fixtureBuses_.end()) fresh.config = it->second;
        buses_[bus] = fresh;
    }

    // The file holds, a line each: the fixture's fingerprint, then the state a
    // monitor changes as it is used.
    void LoadShared(int fd, int bus) {
        std::string text;
        char buffer[4096];
        off_t at = 0;
        ssize_t n;
        while ((n = pread(fd, buffer, sizeof buffer, at)) > 0) {
            text.append(buffer, static_cast<size_t>(n));
            at += n;
        }
        // The file lists only what use has changed, so loading starts from the fixture's values
        // and puts the saved ones on top.
        Reset(bus);
        BusState& b = buses_[bus];
        std::istringstream lines(text);
        std::string line;
        // An empty file, or one made under another fixture, has no matching first line; the
        // monitor then simply starts afresh.
        if (!std::getline(lines, line) || line != "simmon-bus " + std::to_string(fingerprint_)) return;
        while (std::getline(lines, line)) {
            std::istringstream words(line);
            std::string key;
            words >> key;
            // Read as wide numbers and narrowed later: reading into a uint8_t would take a single
            // character instead of a number.
            unsigned long a = 0, c = 0, d = 0;
            if (key == "vcp" && words >> a >> c && b.config.vcp.count(static_cast<uint8_t>(a))) {
                b.config.vcp[static_cast<uint8_t>(a)].current = static_cast<uint16_t>(c);
            } else if (key == "sub" && words >> a >> c >> d) {
                b.config.subValues[static_cast<uint8_t>(a)][static_cast<uint8_t>(c)] = static_cast<uint8_t>(d);
            } else if (key == "selector" && words >> a >> c) {
                b.selectors[static_cast<uint8_t>(a)] = static_cast<uint16_t>(c);
            } else if (key == "seen" && words >> a >> c && a < b.config.faults.size()) {
                b.config.faults[a].seen = static_cast<int>(c);
            } else if (key == "edid-offset" && words >> a) {
                b.edidOffset = static_cast<int>(a);
            } else if (key == "reply") {
                long long ready = 0;
                int valid = 0, nack = 0, shortSize = -1, badChecksum = 0, badHeader = 0;
                std::string hex;
                // The seven fields stand in the order SaveShared writes them, and the reply is
                // taken over only if all are there.
                if (words >> valid >> ready >> nack >> shortSize >> badChecksum >> badHeader >> hex) {
                    b.reply.valid = valid != 0;
                    b.reply.readyNs = ready;
                    b.reply.nack = nack != 0;
                    b.reply.shortSize = shortSize;
                    b.reply.badEdidChecksum = badChecksum != 0;
                    b.reply.badEdidHeader = badHeader != 0;
                    b.reply.bytes = BytesOf(hex);
                }
            }
        }
    }

    // Counterpart of LoadShared. A new piece of state that processes should share has to be added
    // to both. The int() casts print bytes as numbers rather than as characters.
    void SaveShared(int fd, int bus) {
        const BusState& b = buses_[bus];
        std::ostringstream out;
        out << "simmon-bus " << fingerprint_ << "\n";
        for (const auto& v : b.config.vcp) out << "vcp " << int(v.first) << " " << v.second.current << "\n";
        for (const auto& code : b.config.subValues) {
            for (const auto& sub : code.second)
                out << "sub " << int(code.first) << " " << int(sub.first) << " " << int(sub.second) << "\n";
        }
        for (const auto& sel : b.selectors) out << "selector " << int(sel.first) << " " << sel.second << "\n";
        for (size_t i = 0; i < b.config.faults.size(); ++i)
            out << "seen " << i << " " << b.config.faults[i].seen << "\n";
        out << "edid-offset " << b.edidOffset << "\n";
        const Reply& r = b.reply;
        out << "reply " << int(r.valid) << " " << r.readyNs << " " << int(r.nack) << " " << r.shortSize << " "
            << int(r.badEdidChecksum) << " " << int(r.badEdidHeader) << " " << HexOf(r.bytes) << "\n";
        std::string text = out.str();
        // Written over the old text from the start and then cut to length, so a shorter state
        // leaves no tail of the former one behind.
        if (pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) return;
        if (ftruncate(fd, static_cast<off_t>(text.size())) != 0) return;
    }

    bool configured_ = false;
    bool fromEnvironment_ = false;
    std::string fixturePath_;
    // The fixture file as it was when loaded; LoadFromEnvironment compares it to notice a change.
    struct stat fixtureStat_ = {};
    std::string recordPath_;
    int recordFd_ = -1;
    std::string recordFdPath_;
    struct stat recordFdStat_ = {};
    std::string deviceDir_;
    uint64_t fingerprint_ = 0;
    // The buses as the fixture gave them, for Reset; buses_ holds the live copies that change with
    // use.
    std::map<int, MonitorConfig> fixtureBuses_;
    std::map<int, BusState> buses_;
    std::map<int, Handle> handles_;
    std::vector<Frame> frames_;

    static int Fail(int error) {
        errno = error;
        return -1;
    }

    static bool Answers(const BusState& b, int address) {
        return b.config.present && (address == kDDCAddress || address == kEDIDAddress);
    }

    bool ActiveFault(BusState& b, const char* kind, const Request& r) {
        bool active = false;
        for (Fault& f : b.config.faults) {
            // No early exit: further faults of the same kind must count this request too, even
            // when one already applies.
            if (f.kind == kind && Applies(f, r)) active = true;
        }
        return active;
    }

    static Request Classify(int address, const uint8_t* data, size_t size) {
        Request r;
        r.address = address;
        if (address == kEDIDAddress) {
            r.on = "edid";
            // The first byte written to the EDID address is the offset to read from.
            if (size > 0) r.offset = data[0];
        } else if (size >= 4 && data[2] == 0x01) {
            r.on = "get";
            r.code = data[3];
        } else if (size >= 6 && data[2] == 0x03) {
            r.on = "set";
            r.code = data[3];
        } else if (size >= 5 && data[2] == 0xF3) {
            r.on = "caps";
            // High byte first: 0x01 0x20 is offset 288.
            r.offset = data[3] << 8 | data[4];
        } else {
            r.on = "other";
        }
        return r;
    }

    // A host frame: 0x51, 0x80 + length, data, checksum over 0x6E and the bytes.
    static bool ValidHostFrame(const uint8_t* data, size_t size) {
        if (size < 3 || data[0] != 0x51 || (data[1] & 0x80) == 0) return false;
        // The low 7 bits count the data bytes; source, length and checksum add three. Asking for
        // code 0x10 is 51 82 01 10 AC: 2 + 3 = 5 bytes, and 0x6E ^ 0x51 ^ 0x82 ^ 0x01 ^ 0x10 =
        // 0xAC.
        if (size != static_cast<size_t>((data[1] & 0x7F) + 3)) return false;
        uint8_t sum = kDisplayAddress;
        for (size_t i = 0; i + 1 < size; ++i) sum ^= data[i];
        return sum == data[size - 1];
    }

    void Process(BusState& b, int address, const Request& r, const uint8_t* data, size_t size) {
        // A new write discards the answer to the one before. A Set, a damaged frame or an unknown
        // request leaves it at that, so the next read gets the null message.
        b.reply = Reply();
        if (address == kEDIDAddress) {
            if (size > 0) b.edidOffset = data[0];
            // Valid with no bytes: EdidBytes takes the data from the configuration when it is
            // read.
            b.reply.valid = true;
            ApplyReplyFaults(b, r);
            return;
        }
        if (!ValidHostFrame(data, size)) return;  // a monitor ignores a damaged frame
        if (r.on == "get") {
            b.reply.bytes = GetReply(b, data[3]);
        } else if (r.on == "set") {
            // A monitor may take a Set without acting on it (busy, locked, out of range).
            if (!ActiveFault(b, "ignore-set", r)) SetFeature(b, data[3], static_cast<uint16_t>(data[4] << 8 | data[5]));
            return;
        } else if (r.on == "caps") {
            b.reply.bytes = CapabilitiesReply(b, r.offset);
        } else {
            return;
        }
        b.reply.valid = true;
        ApplyReplyFaults(b, r);
    }

    // One sub-code of any sort in the fixture is enough. The endless texts are stored as pairs, so
    // they have to be searched for the code.
    static bool HasSubCodes(const MonitorConfig& m, uint8_t code) {
        if (m.subValues.count(code) || m.subTexts.count(code)) return true;
        for (const auto& endless : m.endlessTexts) {
            if (endless.first == code) return true;
        }
        return false;
    }

    static void SetFeature(BusState& b, uint8_t code, uint16_t value) {
        MonitorConfig& m = b.config;
        if (m.unsupported.count(code)) return;
        if (HasSubCodes(m, code)) {
            // The top bit tells selecting from setting. 0x8203 selects sub-code 2, fragment 3, for
            // the next Get; 0x0205 stores 5 in sub-code 2.
            if (value & 0x8000) {
                b.selectors[code] = value;
            } else {
                m.subValues[code][static_cast<uint8_t>((value >> 8) & 0x7F)] = static_cast<uint8_t>(value & 0xFF);
            }
            return;
        }
        // A code the fixture does not list is ignored without an error, as the host gets no answer
        // to a Set.
        auto it = m.vcp.find(code);
        if (it != m.vcp.end()) it->second.current = value;
    }

    static void PutText(std::vector<uint8_t>& reply, const std::string& text, size_t fragment) {
        for (size_t i = 0; i < 4; ++i) {
            // Fragment 2 covers characters 8 to 11. Places beyond the end of the text become zero
            // bytes, which tell the host that it is complete.
            size_t at = fragment * 4 + i;
            reply[6 + i] = at < text.size() ? static_cast<uint8_t>(text[at]) : 0;
        }
    }

    static std::vector<uint8_t> GetReply(BusState& b, uint8_t code) {
        const MonitorConfig& m = b.config;
        // Address, 0x80 + 8 data bytes, opcode, result code, VCP code, type, maximum and current
        // value with the high byte first, and the checksum: 11 bytes in all.
        std::vector<uint8_t> reply = {kDisplayAddress, 0x88, 0x02, 0, code, 0, 0, 0, 0, 0, 0};
        bool known = m.vcp.count(code) || HasSubCodes(m, code);
        // "unsupported" wins even if the code also has a value. Result code 1 goes out with the
        // value bytes left at zero.
        if (m.unsupported.count(code) || !known) {
            reply[3] = 1;
        } else if (HasSubCodes(m, code) && (b.selectors[code] & 0x8000)) {
            uint16_t selector = b.selectors[code];
            uint8_t sub = (selector >> 8) & 0x7F;
            size_t fragment = selector & 0xFF;
            auto texts = m.subTexts.find(code);
            auto values = m.subValues.find(code);
            // If a sub-code is given in more than one way, the endless text comes first, then the
            // text, then the number.
            if (m.endlessTexts.count({code, sub})) {
                // Fragment 0 reads "ABCD" and fragment 1 "BCDE". No byte is zero, so the host
                // needs a limit of its own to stop.
                for (int i = 0; i < 4; ++i) reply[6 + i] = static_cast<uint8_t>('A' + (fragment + i) % 26);
            } else if (texts != m.subTexts.end() && texts->second.count(sub)) {
                PutText(reply, texts->second.at(sub), fragment);
            } else if (values != m.subValues.end() && values->second.count(sub)) {
                reply[7] = 0xFF;
                // For selector 0x8200 and a value of 5, these two bytes are 82 05.
                reply[8] = static_cast<uint8_t>(selector >> 8);  // the selector stays in the high byte
                reply[9] = values->second.at(sub);
            } else {
                reply[3] = 1;
            }
        } else {
            // Also reached by a code with sub-codes while none is selected; with no plain value of
            // its own it reports 0 of 100.
            VcpValue v = m.vcp.count(code) ? m.vcp.at(code) : VcpValue();
            reply[5] = v.type;
            reply[6] = static_cast<uint8_t>(v.maximum >> 8);
            reply[7] = static_cast<uint8_t>(v.maximum);
            reply[8] = static_cast<uint8_t>(v.current >> 8);
            reply[9] = static_cast<uint8_t>(v.current);
        }
        Reseal(reply);
        return reply;
    }

    static std::vector<uint8_t> CapabilitiesReply(const BusState& b, int offset) {
        const std::string& caps = b.config.capabilities;
        std::string data;
        // At or past the end `data` stays empty, and a reply without data tells the host that the
        // string is complete.
        if (offset < static_cast<int>(caps.size())) data = caps.substr(offset, b.config.fragmentSize);
        // The opcode and two offset bytes count as well: a full fragment of 32 gives 35, sent as
        // 0xA3.
        uint8_t count = static_cast<uint8_t>(3 + data.size());
        std::vector<uint8_t> reply = {kDisplayAddress, static_cast<uint8_t>(0x80 | count), 0xE3,
                                      static_cast<uint8_t>(offset >> 8), static_cast<uint8_t>(offset)};
        reply.insert(reply.end(), data.begin(), data.end());
        // Room for the checksum, which Reseal writes over the last byte.
        reply.push_back(0);
        Reseal(reply);
        return reply;
    }

    // The kinds that act on a prepared answer. The others are tested where they apply; keeping
    // them out here means ApplyReplyFaults does not count them again.
    static bool IsReplyFault(const std::string& k) {
        static const std::set<std::string> kinds = {"nack-read", "short-read", "slow", "bad-checksum",
                                                    "bad-length", "bad-opcode", "wrong-code",
                                                    "unsupported", "offset-skew", "bad-header"};
        return kinds.count(k) != 0;
    }

    static void DamageReply(std::vector<uint8_t>& bytes, const Fault& f, const Request& r) {
        const std::string& k = f.kind;
        // Both defaults miss the true length by one: a Get reply has 8 data bytes, a full 32-byte
        // capabilities reply has 35.
        int defaultLength = r.on == "caps" ? 36 : 7;
        if (k == "bad-length") bytes[1] = static_cast<uint8_t>(0x80 | (f.value >= 0 ? f.value : defaultLength));
        if (k == "bad-opcode") bytes[2] = static_cast<uint8_t>(f.value >= 0 ? f.value : bytes[2] ^ 0x10);
        if (k == "wrong-code") bytes[4] = static_cast<uint8_t>(bytes[4] + 1);
        if (k == "unsupported") bytes[3] = 1;
        if (k == "offset-skew") {
            // With the default of 1000, offset 32 is reported as 1032, bytes 04 08.
            int skewed = r.offset + (f.value >= 0 ? f.value : 1000);
            bytes[3] = static_cast<uint8_t>(skewed >> 8);
            bytes[4] = static_cast<uint8_t>(skewed);
        }
        // The damage above gets a matching checksum, so the host has to notice the wrong field
        // itself. "bad-checksum" must come after this, or it would be repaired.
        Reseal(bytes);
        if (k == "bad-checksum") bytes.back() = static_cast<uint8_t>(bytes.back() + 1);
    }

    void ApplyReplyFaults(BusState& b, const Request& r) {
        Reply& reply = b.reply;
        for (Fault& f : b.config.faults) {
            if (!IsReplyFault(f.kind) || !Applies(f, r)) continue;
            // Several faults may add up on one reply. In this chain the EDID test guards
            // DamageReply, which indexes into the reply's bytes: an EDID reply has none, so its
            // damage is only noted in flags.
            if (f.kind == "nack-read") reply.nack = true;
            else if (f.kind == "short-read") reply.shortSize = f.value >= 0 ? f.value : 11;
            else if (f.kind == "slow") reply.readyNs = MonotonicNs() + int64_t(f.value >= 0 ? f.value : 100) * 1000000;
            else if (r.on != "edid") DamageReply(reply.bytes, f, r);
            else if (f.kind == "bad-checksum") reply.badEdidChecksum = true;
            else if (f.kind == "bad-header") reply.badEdidHeader = true;
        }
    }

    static std::vector<uint8_t> DdcBytes(const BusState& b, bool ready, size_t size) {
        // At least as long as the read and filled with zeros, so a host that asks for more than
        // the message gets zero bytes behind it.
        std::vector<uint8_t> out(std::max<size_t>(size, 1), 0);
        // Nothing to say (or not yet): the null message.
        std::vector<uint8_t> message = ready ? b.reply.bytes : std::vector<uint8_t>{kDisplayAddress, 0x80, 0xBE};
        std::memcpy(out.data(), message.data(), std::min(size, message.size()));
        return out;
    }

    static std::vector<uint8_t> EdidBytes(BusState& b, bool ready, size_t size) {
        std::vector<uint8_t> out(std::max<size_t>(size, 1), 0xFF);
        if (!ready) return out;
        std::vector<uint8_t> block = b.config.edid;
        // The space behind a 128-byte block reads as zeros. This is a copy, so the damage below
        // lasts for one read only.
        block.resize(kEdidBufferSize, 0);
        if (b.reply.badEdidChecksum) block[127] = static_cast<uint8_t>(block[127] + 1);
        if (b.reply.badEdidHeader) {
            block[7] = 0x01;
            block[127] = static_cast<uint8_t>(block[127] - 1);  // the sum still comes to 0
        }
        // The offset moves on with each read and wraps at 256: ten bytes from 250 are 250 to 255
        // and 0 to 3, and the next read starts at 4.
        for (size_t i = 0; i < size; ++i) out[i] = block[(b.edidOffset + i) % kEdidBufferSize];
        b.edidOffset = static_cast<int>((b.edidOffset + size) % kEdidBufferSize);
        return out;
    }

    void Apply(const Fixture& fixture, uint64_t fingerprint) {
        // Descriptors opened earlier stay in handles_; only the buses behind them are replaced.
        buses_.clear();
        fixtureBuses_.clear();
        for (const MonitorConfig& m : fixture.buses) {
            buses_[m.bus].config = m;
            fixtureBuses_[m.bus] = m;
        }
        recordPath_ = fixture.recordPath;
        deviceDir_ = fixture.deviceDir;
        fingerprint_ = fingerprint;
    }

    void LoadFromEnvironment() {
        if (configured_ && !fromEnvironment_) return;
        const char* path = std::getenv("ZORVEX_SIMMON_FIXTURE");
        if (path == nullptr || *path == '\0') return;
        struct stat now = {};
        if (stat(path, &now) != 0) return;
        // Inode, size and modification time together show a change, including a new file renamed
        // over the old one.
        if (configured_ && fixturePath_ == path && now.st_ino == fixtureStat_.st_ino &&
            now.st_size == fixtureStat_.st_size && now.st_mtim.tv_sec == fixtureStat_.st_mtim.tv_sec &&
            now.st_mtim.tv_nsec == fixtureStat_.st_mtim.tv_nsec) {
            return;
        }
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        Fixture fixture;
        std::string error;
        // A fixture with an error leaves the former buses in force. As fixtureStat_ is not updated
        // either, the file is parsed and reported again at the next open.
        if (!ParseFixture(text.str(), &fixture, &error)) {
            std::fprintf(stderr, "simmon: %s: %s\n", path, error.c_str());
            return;
        }
        configured_ = true;
        fromEnvironment_ = true;
        fixturePath_ = path;
        fixtureStat_ = now;
        // The fingerprint comes from the text alone, so processes that load the same fixture
        // accept each other's device files, and an edited one starts the monitors afresh.
        Apply(fixture, Fingerprint(text.str()));
    }

    void Record(int bus, int address, char kind, int result, const uint8_t* data, size_t size, char lock = '-') {
        Frame frame;
        frame.ns = MonotonicNs();
        frame.bus = bus;
        frame.address = address;
        frame.kind = kind;
        frame.result = result;
        frame.pid = getpid();
        frame.lock = lock;
        if (data != nullptr) frame.bytes.assign(data, data + size);
        // With a record path the frames go to the file only, and Frames() does not show them.
        if (recordPath_.empty()) {
            frames_.push_back(std::move(frame));
        } else {
            AppendToFile(frame);
        }
    }

    void AppendToFile(const Frame& frame) {
        std::string line = std::to_string(frame.ns) + " " + std::to_string(frame.bus) + " " +
                           std::to_string(frame.address) + " " + frame.kind + " " +
                           std::to_string(frame.result) + " ";
        line += HexOf(frame.bytes);
        if (frame.lock != '-') line += " " + std::to_string(frame.pid) + " " + frame.lock;
        line += "\n";
        int fd = RecordFd();
        // One write for the whole line on an O_APPEND descriptor, so that frames from several
        // processes go one after the other. After an error the file is opened anew for the next
        // frame.
        if (fd >= 0 && ::write(fd, line.data(), line.size()) < 0) recordFd_ = -1;
    }

    // The record file stays open between frames. The program may have closed
    // it meanwhile (a daemon closes every descriptor when it starts) and reused
    // the number: a descriptor that no longer names the file is forgotten, not closed.
    int RecordFd() {
        struct stat now = {};
        if (recordFd_ >= 0 && recordFdPath_ == recordPath_ && fstat(recordFd_, &now) == 0 &&
            now.st_dev == recordFdStat_.st_dev && now.st_ino == recordFdStat_.st_ino) {
            return recordFd_;
        }
        // This runs with the mutex held and may pass through the interposed open, so the record
        // path must not be a "/dev/i2c-N" name: that would wait for the same mutex.
        recordFd_ = ::open(recordPath_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
        recordFdPath_ = recordPath_;
        if (recordFd_ >= 0 && fstat(recordFd_, &recordFdStat_) != 0) recordFd_ = -1;
        return recordFd_;
    }
};

// Created on first use, as an intercepted call may come before this file's globals would have been
// constructed.
State& TheState() {
    static State* state = new State();  // never destroyed: used until the process ends
    return *state;
}

}  // namespace

int64_t MonotonicNs() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void Configure(const Fixture& fixture) {
    std::lock_guard<std::mutex> lock(TheState().mutex);
    TheState().Configure(fixture);
}

std::vector<Frame> Frames() {
    std::lock_guard<std::mutex> lock(TheState().mutex);
    return TheState().Frames();
}

void ClearFrames() {
    std::lock_guard<std::mutex> lock(TheState().mutex);
    TheState().ClearFrames();
}

int OpenHandles() {
    std::lock_guard<std::mutex> lock(TheState().mutex);
    return TheState().OpenHandles();
}

// 0 stands for an unknown bus or code as well as for a true value of 0.
uint16_t VcpCurrent(int bus, uint8_t code) {
    std::lock_guard<std::mutex> lock(TheState().mutex);
    auto* b = TheState().Bus(bus);
    if (b == nullptr || !b->config.vcp.count(code)) return 0;
    return b->config.vcp.at(code).current;
}

uint8_t SubValue(int bus, uint8_t code, uint8_t subCode) {
    std::lock_guard<std::mutex> lock(TheState().mutex);
    auto* b = TheState().Bus(bus);
    if (b == nullptr || !b->config.subValues.count(code)) return 0;
    const auto& values = b->config.subValues.at(code);
    return values.count(subCode) ? values.at(subCode) : 0;
}

namespace internal {

bool ParseI2CPath(const char* path, int* bus) {
    static const char kPrefix[] = "/dev/i2c-";
    if (path == nullptr || std::strncmp(path, kPrefix, sizeof kPrefix - 1) != 0) return false;
    const char* digits = path + sizeof kPrefix - 1;
    // strtol would also accept blanks or a sign before the number; a device name has neither.
    if (*digits < '0' || *digits > '9') return false;
    char* end = nullptr;
    long number = std::strtol(digits, &end, 10);
    // Refuses names with anything after the digits. A number too large for long comes back as
    // LONG_MAX and fails the limit too.
    if (*end != '\0' || number > 1000000) return false;
    *bus = static_cast<int>(number);
    return true;
}

bool Open(int bus, int* fd) {
    std::lock_guard<std::mutex> lock(TheState().mutex);
    // Checked and opened under one lock, so the configuration cannot change in between.
    if (!TheState().Handles(bus)) return false;
    *fd = TheState().Open(bus);
    return true;
}

// Must not take the mutex: the simulator's own write to the record file can come through here
// while it is held. The range test keeps odd descriptors such as -1 out of the table.
bool IsSimFd(int fd) { return fd >= 0 && fd < kMaxFd && g_simFds[fd].load(std::memory_order_relaxed); }

int Ioctl(int fd, unsigned long request, unsigned long argument) {
    std::lock_guard<std::mutex> lock(TheState().mutex);
    return TheState().Ioctl(fd, request, argument);
}

ssize_t Read(int fd, void* buffer, size_t size) {
    std::lock_guard<std::mutex> lock(TheState().mutex);
    return TheState().Read(fd, static_cast<uint8_t*>(buffer), size);
}

ssize_t Write(int fd, const void* data, size_t size) {
    std::lock_guard<std::mutex> lock(TheState().mutex);
    return TheState().Write(fd, static_cast<const uint8_t*>(data), size);
}

int Close(int fd) {
    std::lock_guard<std::mutex> lock(TheState().mutex);
    return TheState().Close(fd);
}

}  // namespace internal

}  // namespace simmon
