#pragma once

// Simulated DDC/CI monitors behind simulated "/dev/i2c-N" devices.
//
// Each bus of a fixture is an I2C adapter; a monitor on it answers DDC/CI at
// 0x37 (Get and Set VCP Feature, sub-code selectors, 4-byte text fragments,
// capabilities read in fragments) and serves its EDID at 0x50, with the
// checksums of the real protocol. Faults can be injected per request. Every
// frame written and read is recorded with a CLOCK_MONOTONIC time stamp.
//
// Two ways in: unit tests link the interposer objects and call Configure();
// the preload library libzorvex_simmon.so reads the fixture file named by
// ZORVEX_SIMMON_FIXTURE (reloaded whenever the file changes) and appends the
// frames to the fixture's "record" file, a line each: NS BUS ADDRESS KIND
// RESULT HEX (HEX "-" when empty), followed by PID LOCK with "devices".
//
// Each open of a bus is a descriptor of its own open file, so flock on it
// works as on a real device node: two opens exclude each other.
//
// Fixture text: one directive a line, '#' starts a comment.
//   record PATH                       append frames to PATH (preload)
//   devices DIR                       bus N is the file DIR/i2c-N (it must exist):
//                                     every process that loads the fixture sees
//                                     the same monitors, whose state lives in
//                                     that file, and the same flock; frames then
//                                     also record the process and its lock
//   udev-device NAME                  an extra device the udev stand-in lists
//   bus N                             starts the section of adapter N
//     monitor 0|1                     whether a monitor answers (default 1)
//     edid HEX                        the EDID as hex digits (128 bytes or more)
//     edid-mfg ABC | edid-product N | edid-serial-number N | edid-week N |
//     edid-year N | edid-serial TEXT | edid-name TEXT | edid-text TEXT
//                                     fields of a generated EDID
//     capabilities TEXT               the capability string (rest of the line)
//     capabilities-fragment N         data bytes per capabilities reply (32)
//     vcp CODE CURRENT [MAX [TYPE]]   a plain VCP code (numbers: 0x.. or decimal)
//     subcode CODE SUB VALUE          a numeric sub-code of CODE
//     subtext CODE SUB TEXT           a text sub-code of CODE (rest of the line)
//     subtext-endless CODE SUB        a text that never ends (no zero byte)
//     unsupported CODE...             codes answered with result code 1
//     fault KIND [on=get|set|caps|edid|any] [code=C] [offset=O] [addr=A]
//           [skip=N] [count=N] [value=V]
// Fault kinds: nack-write, short-write, nack-read, short-read (value: bytes),
// bad-checksum, bad-length (value: length), bad-opcode (value: opcode),
// wrong-code, unsupported, slow (value: ms until the reply is ready),
// offset-skew (value: added to the reply's offset), bad-header (EDID),
// open-fail, funcs-fail, slave-fail, ignore-set (a Set is taken but its value
// not stored). A fault counts the requests it matches
// and applies to those from number skip on, count of them (default all).

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace simmon {

struct EdidFields {
    std::string mfg = "ZVX";
    uint16_t product = 0x2701;
    uint32_t serialNumber = 0;
    int week = 12;
    int year = 2021;
    std::string serial;  // 0xFF descriptor (empty: none)
    std::string name;    // 0xFC descriptor
    std::string text;    // 0xFE descriptor
};

// A 128-byte EDID base block with a valid header and checksum.
std::vector<uint8_t> MakeEdid(const EdidFields& fields);
// Display descriptor `index` (0 to 3) with a tag and up to 13 text bytes,
// followed by a line feed and blanks when shorter and lineFeed is set.
void SetEdidDescriptor(std::vector<uint8_t>& block, int index, uint8_t tag, const std::string& text,
                       bool lineFeed = true);
void FixEdidChecksum(std::vector<uint8_t>& block);

struct Fault {
    std::string kind;
    std::string on = "any";
    int code = -1;
    int offset = -1;
    int address = -1;
    int skip = 0;
    int count = -1;
    int value = -1;
    int seen = 0;
};

struct VcpValue {
    uint16_t current = 0;
    uint16_t maximum = 100;
    uint8_t type = 0;
};

struct MonitorConfig {
    int bus = 0;
    bool present = true;
    std::vector<uint8_t> edid;
    std::string capabilities;
    int fragmentSize = 32;
    std::map<uint8_t, VcpValue> vcp;
    std::map<uint8_t, std::map<uint8_t, uint8_t>> subValues;
    std::map<uint8_t, std::map<uint8_t, std::string>> subTexts;
    std::set<std::pair<uint8_t, uint8_t>> endlessTexts;
    std::set<uint8_t> unsupported;
    std::vector<Fault> faults;
};

struct Fixture {
    std::string recordPath;
    std::string deviceDir;  // empty: each process keeps its own monitors
    std::vector<MonitorConfig> buses;
    std::vector<std::string> udevDevices;  // device names in listing order
};

bool ParseFixture(const std::string& text, Fixture* fixture, std::string* error);
// ParseFixture that aborts on an error (for tests).
Fixture FixtureFromText(const std::string& text);

struct Frame {
    int64_t ns = 0;  // CLOCK_MONOTONIC
    int bus = -1;
    int address = -1;
    char kind = '?';  // 'W' write, 'R' read, 'O' open, 'C' close
    int result = 0;   // the call's return value
    std::vector<uint8_t> bytes;
    int pid = 0;
    // With a device file: 'L' when the process held flock on the bus device as
    // the frame was made (for a close: still, after it), else 'U'; '-' without.
    char lock = '-';
};

// Replaces all simulated buses and clears the recorded frames.
void Configure(const Fixture& fixture);
std::vector<Frame> Frames();
void ClearFrames();
int OpenHandles();
// The monitor's state as the host left it.
uint16_t VcpCurrent(int bus, uint8_t code);
uint8_t SubValue(int bus, uint8_t code, uint8_t subCode);

int64_t MonotonicNs();

}  // namespace simmon
