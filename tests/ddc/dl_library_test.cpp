/*
 * Checks the wrappers that call libsystemd and libudev through handles opened at run time, in
 * three situations: library absent, library present, and library present without the wanted
 * function. Two tables turn the wrappers of SD and UDev into calls of one shape that return a
 * number, so a loop can check them all. GetDlHandle has to come before the wrappers and
 * ReleaseDlHandle after them, because the wrappers look up their functions through the handle the
 * object keeps. The captured log is shared, so it is cleared before the lines of a call are
 * compared.
 */
#include <unistd.h>

#include <cstdint>
#include <functional>

#include "common/util/dl_library/systemd_dl.h"
#include "common/util/dl_library/udev_dl.h"
#include "../support/log_capture.h"

#include <gtest/gtest.h>

namespace {

// An invented name, so that the load fails whatever is installed on the machine.
const char* const kAbsent = "libzorvex-absent.so.0";

// The symbol is the library function's name as the log prints it. The call holds a reference to
// the SD or UDev object, which must therefore outlive the table.
struct Wrapper {
    const char* symbol;
    std::function<intptr_t()> call;
};

// Brings pointer and integer results to one type: a null pointer becomes 0 and an error of -22
// stays -22. The branch is chosen at compile time because neither cast compiles for the other kind
// of type.
template <typename T>
intptr_t AsNumber(T value) {
    if constexpr (std::is_pointer_v<T>) {
        return reinterpret_cast<intptr_t>(value);
    } else {
        return static_cast<intptr_t>(value);
    }
}

// Every SD wrapper, called with null outputs (which the real functions refuse).
std::vector<Wrapper> SdWrappers(SD& sd) {
    // The calls copy these two values, since the locals are gone by the time the table is used.
    pid_t pid = getpid();
    uid_t uid = getuid();
// Builds the symbol and the call from one name: W(get_uids, nullptr) gives "sd_get_uids" and
// sd.get_uids(nullptr). The void casts keep rows that use neither pid nor uid free of unused
// warnings.
#define W(name, ...) Wrapper{"sd_" #name, [&sd, pid, uid] { (void)pid; (void)uid; return AsNumber(sd.name(__VA_ARGS__)); }}
    return {
        W(pid_get_session, pid, nullptr),      W(pid_get_owner_uid, pid, nullptr),
        W(pid_get_unit, pid, nullptr),         W(pid_get_user_unit, pid, nullptr),
        W(pid_get_slice, pid, nullptr),        W(pid_get_user_slice, pid, nullptr),
        W(pid_get_machine_name, pid, nullptr), W(pid_get_cgroup, pid, nullptr),
        W(peer_get_session, -1, nullptr),      W(peer_get_owner_uid, -1, nullptr),
        W(peer_get_unit, -1, nullptr),         W(peer_get_user_unit, -1, nullptr),
        W(peer_get_slice, -1, nullptr),        W(peer_get_user_slice, -1, nullptr),
        W(peer_get_machine_name, -1, nullptr), W(peer_get_cgroup, -1, nullptr),
        W(uid_get_state, uid, nullptr),        W(uid_get_display, uid, nullptr),
        W(uid_is_on_seat, uid, 0, "seat0"),    W(uid_get_sessions, uid, 0, nullptr),
        W(uid_get_seats, uid, 0, nullptr),     W(session_is_active, "zorvex-none"),
        W(session_is_remote, "zorvex-none"),   W(session_get_state, "zorvex-none", nullptr),
        W(session_get_uid, "zorvex-none", nullptr),         W(session_get_seat, "zorvex-none", nullptr),
        W(session_get_service, "zorvex-none", nullptr),     W(session_get_type, "zorvex-none", nullptr),
        W(session_get_class, "zorvex-none", nullptr),       W(session_get_desktop, "zorvex-none", nullptr),
        W(session_get_display, "zorvex-none", nullptr),     W(session_get_remote_host, "zorvex-none", nullptr),
        W(session_get_remote_user, "zorvex-none", nullptr), W(session_get_tty, "zorvex-none", nullptr),
        W(session_get_vt, "zorvex-none", nullptr),          W(seat_get_active, "seat0", nullptr, nullptr),
        W(seat_get_sessions, "seat0", nullptr, nullptr, nullptr),
        W(seat_can_multi_session, "seat0"),    W(seat_can_tty, "seat0"),
        W(seat_can_graphical, "seat0"),        W(machine_get_class, "zorvex-none", nullptr),
        W(machine_get_ifindices, "zorvex-none", nullptr),   W(get_seats, nullptr),
        W(get_sessions, nullptr),              W(get_uids, nullptr),
        W(get_machine_names, nullptr),         W(login_monitor_new, "uid", nullptr),
        W(login_monitor_flush, nullptr),       W(login_monitor_get_fd, nullptr),
        W(login_monitor_get_events, nullptr),  W(login_monitor_get_timeout, nullptr, nullptr),
        W(login_monitor_unref, nullptr),
    };
#undef W
}

std::vector<Wrapper> UDevWrappers(UDev& u) {
// The symbol is written out here because it cannot always be derived from the method: new is a C++
// keyword, so udev_new is wrapped as new_.
#define W(name, symbol, ...) Wrapper{symbol, [&u] { return AsNumber(u.name(__VA_ARGS__)); }}
    return {
        W(ref, "udev_ref", nullptr),
        W(unref, "udev_unref", nullptr),
        W(new_, "udev_new"),
        W(enumerate_ref, "udev_enumerate_ref", nullptr),
        W(enumerate_unref, "udev_enumerate_unref", nullptr),
        W(enumerate_get_udev, "udev_enumerate_get_udev", nullptr),
        W(enumerate_new, "udev_enumerate_new", nullptr),
        W(enumerate_add_match_subsystem, "udev_enumerate_add_match_subsystem", nullptr, "i2c-dev"),
        W(enumerate_scan_devices, "udev_enumerate_scan_devices", nullptr),
        W(enumerate_scan_subsystems, "udev_enumerate_scan_subsystems", nullptr),
        W(enumerate_get_list_entry, "udev_enumerate_get_list_entry", nullptr),
        W(list_entry_get_next, "udev_list_entry_get_next", nullptr),
        W(list_entry_get_by_name, "udev_list_entry_get_by_name", nullptr, "x"),
        W(list_entry_get_name, "udev_list_entry_get_name", nullptr),
        W(list_entry_get_value, "udev_list_entry_get_value", nullptr),
        W(device_new_from_syspath, "udev_device_new_from_syspath", nullptr, "/sys"),
        W(device_unref, "udev_device_unref", nullptr),
        W(device_get_sysname, "udev_device_get_sysname", nullptr),
    };
#undef W
}

// The wrapper's name: the library function's without its prefix (udev_new is new_).
std::string WrapperName(const std::string& symbol) {
    // Cuts at the first underscore only, so udev_enumerate_new becomes enumerate_new and
    // sd_get_uids becomes get_uids.
    std::string name = symbol.substr(symbol.find('_') + 1);
    return name == "new" ? "new_" : name;
}

// A logged failure leaves exactly two lines in this order: GetSymbol reports the missing handle at
// level 4, then the wrapper names its symbol at level 5. With logged false the log must stay
// empty.
void ExpectAbsentCall(const Wrapper& w, intptr_t failure, bool logged) {
    testlog::Clear();
    EXPECT_EQ(w.call(), failure) << w.symbol;
    std::vector<std::string> expected;
    if (logged) expected = {"4 Invalid handle", std::string("5 Failed to load symbol (") + w.symbol + ")"};
    EXPECT_EQ(testlog::Messages(), expected) << w.symbol;
    // The comparison above does not stop the test when it fails, so the size is checked again
    // before the lines are indexed.
    if (logged && testlog::Lines().size() == 2) {
        EXPECT_EQ(testlog::Lines()[0].function, "GetSymbol") << w.symbol;
        EXPECT_EQ(testlog::Lines()[1].function, WrapperName(w.symbol)) << w.symbol;
    }
}

// Among the SD wrappers this one returns a pointer, so its failure value is 0 where the others
// give -22.
bool IsPointerResult(const std::string& symbol) { return symbol == "sd_login_monitor_unref"; }

// With no library loaded, the wrappers answer -22, which is -EINVAL on Linux, instead of calling
// through a null function pointer.
TEST(DdcDlLibrary, LibsystemdAbsent) {
    testlog::Clear();
    SD sd;
    EXPECT_EQ(sd.GetDlHandle(kAbsent), nullptr);
    EXPECT_EQ(testlog::Messages(), std::vector<std::string>{"4 Unable to find the library(libzorvex-absent.so.0)"});
    std::vector<Wrapper> wrappers = SdWrappers(sd);
    // Pins the size of the table, so a row lost by accident does not quietly shrink the test.
    EXPECT_EQ(wrappers.size(), 52u);
    for (const Wrapper& w : wrappers) {
        if (IsPointerResult(w.symbol)) {
            ExpectAbsentCall(w, 0, false);  // releasing logs nothing at all
        } else {
            ExpectAbsentCall(w, -22, true);
        }
    }
    // The table passes null outputs; here a real one shows that a failed call leaves it as it was.
    uid_t* uids = nullptr;
    EXPECT_EQ(sd.get_uids(&uids), -22);
    EXPECT_EQ(uids, nullptr);
    EXPECT_EQ(sd.GetHandle(), nullptr);
}

// Three wrappers return an int and fail with -22; the other fifteen return pointers and fail with
// null. The unref wrappers log their failure here, unlike sd_login_monitor_unref.
TEST(DdcDlLibrary, LibudevAbsent) {
    UDev u;
    EXPECT_EQ(u.GetDlHandle(kAbsent), nullptr);
    std::vector<Wrapper> wrappers = UDevWrappers(u);
    EXPECT_EQ(wrappers.size(), 18u);
    for (const Wrapper& w : wrappers) {
        std::string symbol = w.symbol;
        bool intResult = symbol == "udev_enumerate_add_match_subsystem" || symbol == "udev_enumerate_scan_devices" ||
                         symbol == "udev_enumerate_scan_subsystems";
        ExpectAbsentCall(w, intResult ? -22 : 0, true);
    }
}

// The results are ignored, since the library itself may refuse null outputs and unknown sessions.
// The proof is the empty log: a symbol that could not be found would have left a line.
TEST(DdcDlLibrary, LibsystemdPresentResolvesEveryWrapper) {
    SD sd;
    void* handle = sd.GetDlHandle("libsystemd.so.0");
    ASSERT_NE(handle, nullptr);
    testlog::Clear();
    for (const Wrapper& w : SdWrappers(sd)) w.call();
    // The streamed message is evaluated only when the check fails, so front() is not reached with
    // an empty list.
    EXPECT_TRUE(testlog::Lines().empty()) << testlog::Messages().front();
    sd.ReleaseDlHandle(handle);
    EXPECT_EQ(sd.GetHandle(), nullptr);
}

TEST(DdcDlLibrary, LibudevPresentNamesARealDevice) {
    UDev u;
    void* handle = u.GetDlHandle("libudev.so.1");
    ASSERT_NE(handle, nullptr);
    testlog::Clear();
    for (const Wrapper& w : UDevWrappers(u)) {
        std::string symbol = w.symbol;
        // These two return new objects that the caller has to release. The loop drops its results,
        // so they are called below, where they are released.
        if (symbol != "udev_new" && symbol != "udev_enumerate_new") w.call();
    }
    udev* context = u.new_();
    ASSERT_NE(context, nullptr);
    udev_enumerate* e = u.enumerate_new(context);
    ASSERT_NE(e, nullptr);
    // The mem subsystem holds the kernel's null device, so the test needs no monitor or other
    // special hardware.
    u.enumerate_add_match_subsystem(e, "mem");
    u.enumerate_scan_devices(e);
    u.enumerate_unref(e);
    udev_device* device = u.device_new_from_syspath(context, "/sys/devices/virtual/mem/null");
    ASSERT_NE(device, nullptr);
    // The name belongs to the device, so it is compared before the device is released.
    EXPECT_STREQ(u.device_get_sysname(device), "null");
    u.device_unref(device);
    u.unref(context);
    EXPECT_TRUE(testlog::Lines().empty()) << testlog::Messages().front();
    // The library goes last, because the unref calls above still run code inside it.
    u.ReleaseDlHandle(handle);
}

// libsystemd has no udev_new: only the wrapper's own line.
TEST(DdcDlLibrary, MissingFunctionOfAPresentLibrary) {
    // Opening the other library through UDev gives a valid handle that lacks the udev functions.
    // The "Invalid handle" line of the absent case must therefore not appear.
    UDev u;
    void* handle = u.GetDlHandle("libsystemd.so.0");
    ASSERT_NE(handle, nullptr);
    testlog::Clear();
    EXPECT_EQ(u.new_(), nullptr);
    EXPECT_EQ(testlog::Messages(), std::vector<std::string>{"5 Failed to load symbol (udev_new)"});
    EXPECT_EQ(u.GetSymbol("sd_zorvex_no_such_function"), nullptr);
    // Finding a function that does exist shows that the null results above come from the missing
    // names and not from a broken handle.
    EXPECT_NE(u.GetSymbol("sd_get_uids"), nullptr);
    u.ReleaseDlHandle(handle);
    EXPECT_EQ(u.GetHandle(), nullptr);
}

}  // namespace
