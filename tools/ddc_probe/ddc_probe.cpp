// ddc_probe: the daemon's DDC/CI layer from the command line.
//
//   ddc_probe                       every monitor: EDID, capabilities, some controls
//   ddc_probe enumerate | laptop
//   ddc_probe edid BUS | caps BUS
//   ddc_probe get BUS CODE | set BUS CODE VALUE
//   ddc_probe subget BUS CODE SUB | subset BUS CODE SUB VALUE | text BUS CODE SUB
//   ddc_probe sessions              desktop sessions and users through libsystemd
//   ddc_probe watch-logins SECONDS  waits for a change of the users' login state
//
// Logs go to the daemon's log file when "logger.conf" in the current folder says so.

#include <poll.h>
#include <pwd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/util/dl_library/systemd_dl.h"
#include "common/util/logger.h"
#include "ddc/capability.h"
#include "ddc/edid.h"
#include "ddc/enumerate.h"
#include "ddc/vcp.h"

namespace {

// The controls that the summary reads from each monitor: the code goes to the DDC layer, the name
// is only printed. A new row adds a line for each monitor.
const struct {
    unsigned char code;
    const char* name;
} kControls[] = {{0x10, "brightness"}, {0x12, "contrast"}, {0x60, "input source"}, {0xD6, "power mode"}};

// Base 0 lets the prefix choose the base: "0x10" and "16" both give 16, while "010" is octal and
// gives 8. Text without a number gives 0.
int Number(const char* text) { return static_cast<int>(std::strtol(text, nullptr, 0)); }

// The DDC layer's result, 0 or -1, with its meaning.
void PrintResult(const char* label, int ret) { std::printf("%s: %d (%s)\n", label, ret, ret == 0 ? "ok" : "failed"); }

// The number is printed even when it is kNoLaptopBus, with "(none)" after it.
void PrintLaptopBus(const char* label) {
    int bus = GetLaptopI2CBusNum();
    std::printf("%s: %d%s\n", label, bus, bus == kNoLaptopBus ? " (none)" : "");
}

// Like the other commands, returns the process's exit status, 0 or 1, and not the layer's own
// result.
int Enumerate() {
    std::vector<int> buses;
    int ret = GetI2CDeviceNumbers(&buses);
    PrintResult("result", ret);
    std::printf("buses:");
    for (int bus : buses) std::printf(" %d", bus);
    std::printf("\n");
    return ret == 0 ? 0 : 1;
}

void PrintEdid(const Edid& e) {
    std::printf("manufacturer: %s\nproduct: 0x%04x\nmodel: %s\nserial: %s\nserial number: %u\n", e.mfgId,
                e.productCode, e.modelName, e.serial, e.serialNumber);
    std::printf("year: %d%s\nversion: %u.%u\n", e.year, e.modelYear ? " (model year)" : "", e.version, e.revision);
}

int ShowEdid(int bus) {
    Edid edid;
    // Zeroed first, so a field that the call leaves alone prints as 0 or as empty text.
    std::memset(&edid, 0, sizeof edid);
    int ret = GetEDID(bus, &edid);
    PrintResult("result", ret);
    if (ret == 0) PrintEdid(edid);
    return ret == 0 ? 0 : 1;
}

int ShowCapabilities(int bus) {
    // The call gets no size, so the buffer must have the layer's own constant. The zero fill also
    // gives the printing below an end to find when a failed read wrote nothing.
    std::vector<char> text(kCapabilityBufferSize, 0);
    int ret = ReadCapabString(bus, text.data());
    PrintResult("result", ret);
    std::printf("length: %zu\ncapabilities: %s\n", std::strlen(text.data()), text.data());
    return ret == 0 ? 0 : 1;
}

// Prints the value even after a failed read, when it is 0 unless the call changed it; the result
// line tells the two apart. The label lets SetGet name its two steps.
int Get(int bus, int code, const char* label = "result") {
    unsigned short value = 0;
    int ret = ReadIntWithCode(bus, static_cast<unsigned char>(code), &value);
    PrintResult(label, ret);
    std::printf("value: %u\n", value);
    return ret == 0 ? 0 : 1;
}

int Set(int bus, int code, int value, const char* label = "result") {
    // The casts keep the low 8 bits of the code and the low 16 of the value: code 0x110 goes out
    // as 0x10, value -1 as 65535.
    int ret = WriteIntCode(bus, static_cast<unsigned char>(code), static_cast<unsigned short>(value));
    PrintResult(label, ret);
    return ret == 0 ? 0 : 1;
}

// A set and a read-back in one run (each run starts simulated monitors afresh).
int SetGet(int bus, int code, int value) {
    // Set returns an exit status here, so anything but 0 means the write failed and the read-back
    // is skipped.
    if (Set(bus, code, value, "set result") != 0) return 1;
    return Get(bus, code, "get result");
}

int SubGet(int bus, int code, int sub) {
    unsigned short value = 0;
    // The second flag chooses what is read: false with a pointer for the number here, true with a
    // pointer for the text in Text. The pointer not used is null.
    int ret = ReadData(bus, true, false, static_cast<unsigned char>(code), static_cast<unsigned char>(sub), &value,
                       nullptr);
    PrintResult("result", ret);
    std::printf("value: %u\n", value);
    return ret == 0 ? 0 : 1;
}

int SubSet(int bus, int code, int sub, int value) {
    int ret = WriteIntData(bus, true, static_cast<unsigned char>(code), static_cast<unsigned char>(sub),
                           static_cast<unsigned short>(value));
    PrintResult("result", ret);
    return ret == 0 ? 0 : 1;
}

int Text(int bus, int code, int sub) {
    // Zero-filled so that the text printed below has an end even if the read fails early. As with
    // the capabilities, no size is passed, so the length must stay the layer's constant.
    unsigned char text[kVcpTextBufferSize] = {};
    int ret = ReadData(bus, true, true, static_cast<unsigned char>(code), static_cast<unsigned char>(sub), nullptr,
                       text);
    PrintResult("result", ret);
    std::printf("text: %s\n", reinterpret_cast<char*>(text));
    return ret == 0 ? 0 : 1;
}

// getpwuid returns storage that a later call may overwrite, so the name is copied into a string at
// once. A user without an entry shows as "?".
std::string UserName(uid_t uid) {
    passwd* pw = getpwuid(uid);
    return pw != nullptr ? pw->pw_name : "?";
}

// The caller owns both the array and each string in it, so every session is freed after its line
// and the array last. A negative n is printed as it is and skips the loop.
void PrintSessions(SD& sd) {
    char** sessions = nullptr;
    int n = sd.get_sessions(&sessions);
    std::printf("sessions: %d\n", n);
    for (int i = 0; i < n; ++i) {
        unsigned int uid = 0;
        int uidResult = sd.session_get_uid(sessions[i], &uid);
        // When the user cannot be read, the uid column shows the negative error code and the name
        // is left out.
        std::printf("session %s active=%d uid=%d%s%s\n", sessions[i], sd.session_is_active(sessions[i]),
                    uidResult >= 0 ? static_cast<int>(uid) : uidResult, uidResult >= 0 ? " user=" : "",
                    uidResult >= 0 ? UserName(uid).c_str() : "");
        free(sessions[i]);
    }
    free(sessions);
}

void PrintUsers(SD& sd) {
    uid_t* uids = nullptr;
    int n = sd.get_uids(&uids);
    std::printf("users: %d\n", n);
    for (int i = 0; i < n; ++i) {
        char* state = nullptr;
        int ret = sd.uid_get_state(uids[i], &state);
        std::printf("user %u state=%s\n", uids[i], ret >= 0 && state ? state : "?");
        // Runs after a failed call too; state is then normally still null, which free accepts.
        free(state);
    }
    // The entries are plain numbers, so the array is all there is to free here.
    free(uids);
}

// Returns 0 whatever the calls report; a failure shows only in the printed counts. The handle is
// released after the last call through sd.
int Sessions() {
    SD sd;
    void* handle = sd.GetDlHandle("libsystemd.so.0");
    PrintSessions(sd);
    PrintUsers(sd);
    if (handle != nullptr) sd.ReleaseDlHandle(handle);
    return 0;
}

int WatchLogins(int seconds) {
    SD sd;
    void* handle = sd.GetDlHandle("libsystemd.so.0");
    sd_login_monitor* monitor = nullptr;
    // "uid" limits the monitor to changes of users; sessions and seats do not wake it.
    int ret = sd.login_monitor_new("uid", &monitor);
    if (ret != 0) {
        std::printf("login monitor: %d\n", ret);
        if (handle != nullptr) sd.ReleaseDlHandle(handle);
        return 1;
    }
    pollfd fd = {sd.login_monitor_get_fd(monitor), static_cast<short>(sd.login_monitor_get_events(monitor)), 0};
    std::printf("watching\n");
    // Standard output into a pipe is buffered, so without the flush a script waiting for
    // "watching" would see it only at the end. The monitor already exists by then, so a login made
    // after that line is noticed.
    std::fflush(stdout);
    // poll takes milliseconds, so 5 becomes 5000; a negative number waits without limit. Any
    // result not above 0 prints "timeout" and gives exit status 1.
    int woke = poll(&fd, 1, seconds * 1000);
    std::printf("%s\n", woke > 0 ? "changed" : "timeout");
    sd.login_monitor_flush(monitor);
    // The monitor goes before the library handle, because the function that frees it lives in that
    // library.
    sd.login_monitor_unref(monitor);
    if (handle != nullptr) sd.ReleaseDlHandle(handle);
    return woke > 0 ? 0 : 1;
}

// Whether the capability string's vcp( ) group lists code (the value lists
// in parentheses after a code are skipped).
bool Advertises(const std::string& caps, unsigned char code) {
    size_t at = caps.find("vcp(");
    if (at == std::string::npos) return false;
    // The scan starts just behind the opening bracket, hence depth 1. In "vcp(10 14(05 08) 60)"
    // the codes 10, 14 and 60 are compared at depth 1, 05 and 08 are passed over at depth 2, and
    // the last bracket brings depth to 0 and ends the loop.
    int depth = 1;
    for (size_t i = at + 4; i < caps.size() && depth > 0;) {
        char c = caps[i];
        if (c == '(' || c == ')') {
            depth += c == '(' ? 1 : -1;
            ++i;
        } else if (depth == 1 && std::isxdigit(static_cast<unsigned char>(c))) {
            // Takes the whole run of hex digits as one number, so "14" is not read as 1 and 4.
            // Codes must therefore be separated by something other than a hex digit.
            size_t end = i;
            while (end < caps.size() && std::isxdigit(static_cast<unsigned char>(caps[end]))) ++end;
            if (std::strtol(caps.substr(i, end - i).c_str(), nullptr, 16) == code) return true;
            i = end;
        } else {
            // Steps over blanks and other characters, and over the digits inside a value list one
            // by one.
            ++i;
        }
    }
    return false;
}

void SummariseMonitor(int bus) {
    std::printf("\nbus %d\n", bus);
    Edid edid;
    std::memset(&edid, 0, sizeof edid);
    // A bus without a readable EDID ends here, so no capability or control requests go out on it.
    if (GetEDID(bus, &edid) != 0) {
        std::printf("  no EDID: not a monitor\n");
        return;
    }
    std::printf("  monitor: %s %s (product 0x%04x), serial \"%s\", %s %d\n", edid.mfgId, edid.modelName,
                edid.productCode, edid.serial, edid.modelYear ? "model year" : "made in", edid.year);
    std::vector<char> caps(kCapabilityBufferSize, 0);
    int capsResult = ReadCapabString(bus, caps.data());
    std::printf("  capabilities (%s, %zu bytes): %s\n", capsResult == 0 ? "read" : "failed",
                std::strlen(caps.data()), caps.data());
    for (const auto& control : kControls) {
        unsigned short value = 0;
        // The return value decides, not the number: 0 is a valid reading and is printed as such.
        if (ReadIntWithCode(bus, control.code, &value) == 0) {
            std::printf("  %s (VCP 0x%02x): %u\n", control.name, control.code, value);
        } else {
            // The layer tells no refusal from silence; the capability string says what to expect.
            std::printf("  %s (VCP 0x%02x): no value (%s)\n", control.name, control.code,
                        Advertises(caps.data(), control.code) ? "the read failed" : "not in its capabilities");
        }
    }
}

// Returns 1 only when the buses cannot be listed, and then leaves out the sessions too. A monitor
// that does not answer shows in the text but not in the exit status.
int Summary() {
    PrintLaptopBus("laptop panel bus");
    std::vector<int> buses;
    if (GetI2CDeviceNumbers(&buses) != 0) {
        std::printf("no I2C buses: libudev cannot be used\n");
        return 1;
    }
    std::printf("I2C buses:");
    for (int bus : buses) std::printf(" %d", bus);
    std::printf("\n");
    for (int bus : buses) SummariseMonitor(bus);
    std::printf("\n");
    return Sessions();
}

int Usage() {
    std::fprintf(stderr,
                 "usage: ddc_probe [enumerate | laptop | edid BUS | caps BUS | get BUS CODE | set BUS CODE VALUE |\n"
                 "                  setget BUS CODE VALUE |"
                 "                  subget BUS CODE SUB | subset BUS CODE SUB VALUE | text BUS CODE SUB |\n"
                 "                  sessions | watch-logins SECONDS]\n");
    // 2 sets a wrong command line apart from 1, an operation that failed.
    return 2;
}

// Both the name and the number of arguments must fit; otherwise the call falls through to the
// usage text. For "ddc_probe get 4 0x10" argc is 4, so args is 2, a[0] is "4" and a[1] is "0x10".
int Run(int argc, char** argv) {
    if (argc < 2) return Summary();
    std::string command = argv[1];
    int args = argc - 2;
    // With no arguments after the command this points at argv's closing null, so a[0] may be read
    // only once args has been checked.
    char** a = argv + 2;
    if (command == "enumerate" && args == 0) return Enumerate();
    if (command == "laptop" && args == 0) {
        PrintLaptopBus("laptop");
        return 0;
    }
    if (command == "edid" && args == 1) return ShowEdid(Number(a[0]));
    if (command == "caps" && args == 1) return ShowCapabilities(Number(a[0]));
    if (command == "get" && args == 2) return Get(Number(a[0]), Number(a[1]));
    if (command == "set" && args == 3) return Set(Number(a[0]), Number(a[1]), Number(a[2]));
    if (command == "setget" && args == 3) return SetGet(Number(a[0]), Number(a[1]), Number(a[2]));
    if (command == "subget" && args == 3) return SubGet(Number(a[0]), Number(a[1]), Number(a[2]));
    if (command == "subset" && args == 4) return SubSet(Number(a[0]), Number(a[1]), Number(a[2]), Number(a[3]));
    if (command == "text" && args == 3) return Text(Number(a[0]), Number(a[1]), Number(a[2]));
    if (command == "sessions" && args == 0) return Sessions();
    if (command == "watch-logins" && args == 1) return WatchLogins(Number(a[0]));
    return Usage();
}

}  // namespace

int main(int argc, char** argv) {
    Logger::Initialize();
    // The status is kept so that the logger is shut down after the last command has logged;
    // commands must therefore return and not call exit.
    int status = Run(argc, argv);
    Logger::DeInitialize();
    return status;
}
