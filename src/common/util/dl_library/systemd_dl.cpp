#include "common/util/dl_library/systemd_dl.h"

#include <dlfcn.h>

namespace {

// Each notice and session lookup opens libsystemd in a holder of its own and
// closes it again. This one open, made at start-up and never closed, keeps the
// library loaded for the life of the process: the holders' closes only count
// down, so libsystemd and its dependencies are not unloaded and loaded again
// for every notice, and no unload runs while another thread uses the loader.
[[maybe_unused]] void* const kResidentLibsystemd = dlopen("libsystemd.so.0", RTLD_LAZY);

}  // namespace

int SD::pid_get_session(pid_t pid, char** session) { return Call<int>(__func__, "sd_pid_get_session", pid, session); }
int SD::pid_get_owner_uid(pid_t pid, uid_t* uid) { return Call<int>(__func__, "sd_pid_get_owner_uid", pid, uid); }
int SD::pid_get_unit(pid_t pid, char** unit) { return Call<int>(__func__, "sd_pid_get_unit", pid, unit); }
int SD::pid_get_user_unit(pid_t pid, char** unit) { return Call<int>(__func__, "sd_pid_get_user_unit", pid, unit); }
int SD::pid_get_slice(pid_t pid, char** slice) { return Call<int>(__func__, "sd_pid_get_slice", pid, slice); }
int SD::pid_get_user_slice(pid_t pid, char** slice) { return Call<int>(__func__, "sd_pid_get_user_slice", pid, slice); }
int SD::pid_get_machine_name(pid_t pid, char** machine) { return Call<int>(__func__, "sd_pid_get_machine_name", pid, machine); }
int SD::pid_get_cgroup(pid_t pid, char** cgroup) { return Call<int>(__func__, "sd_pid_get_cgroup", pid, cgroup); }
int SD::peer_get_session(int fd, char** session) { return Call<int>(__func__, "sd_peer_get_session", fd, session); }
int SD::peer_get_owner_uid(int fd, uid_t* uid) { return Call<int>(__func__, "sd_peer_get_owner_uid", fd, uid); }
int SD::peer_get_unit(int fd, char** unit) { return Call<int>(__func__, "sd_peer_get_unit", fd, unit); }
int SD::peer_get_user_unit(int fd, char** unit) { return Call<int>(__func__, "sd_peer_get_user_unit", fd, unit); }
int SD::peer_get_slice(int fd, char** slice) { return Call<int>(__func__, "sd_peer_get_slice", fd, slice); }
int SD::peer_get_user_slice(int fd, char** slice) { return Call<int>(__func__, "sd_peer_get_user_slice", fd, slice); }
int SD::peer_get_machine_name(int fd, char** machine) { return Call<int>(__func__, "sd_peer_get_machine_name", fd, machine); }
int SD::peer_get_cgroup(int fd, char** cgroup) { return Call<int>(__func__, "sd_peer_get_cgroup", fd, cgroup); }
int SD::uid_get_state(uid_t uid, char** state) { return Call<int>(__func__, "sd_uid_get_state", uid, state); }
int SD::uid_get_display(uid_t uid, char** session) { return Call<int>(__func__, "sd_uid_get_display", uid, session); }
int SD::uid_is_on_seat(uid_t uid, int requireActive, const char* seat) { return Call<int>(__func__, "sd_uid_is_on_seat", uid, requireActive, seat); }
int SD::uid_get_sessions(uid_t uid, int requireActive, char*** sessions) { return Call<int>(__func__, "sd_uid_get_sessions", uid, requireActive, sessions); }
int SD::uid_get_seats(uid_t uid, int requireActive, char*** seats) { return Call<int>(__func__, "sd_uid_get_seats", uid, requireActive, seats); }
int SD::session_is_active(const char* session) { return Call<int>(__func__, "sd_session_is_active", session); }
int SD::session_is_remote(const char* session) { return Call<int>(__func__, "sd_session_is_remote", session); }
int SD::session_get_state(const char* session, char** state) { return Call<int>(__func__, "sd_session_get_state", session, state); }
int SD::session_get_uid(const char* session, uid_t* uid) { return Call<int>(__func__, "sd_session_get_uid", session, uid); }
int SD::session_get_seat(const char* session, char** seat) { return Call<int>(__func__, "sd_session_get_seat", session, seat); }
int SD::session_get_service(const char* session, char** service) { return Call<int>(__func__, "sd_session_get_service", session, service); }
int SD::session_get_type(const char* session, char** type) { return Call<int>(__func__, "sd_session_get_type", session, type); }
int SD::session_get_class(const char* session, char** sessionClass) { return Call<int>(__func__, "sd_session_get_class", session, sessionClass); }
int SD::session_get_desktop(const char* session, char** desktop) { return Call<int>(__func__, "sd_session_get_desktop", session, desktop); }
int SD::session_get_display(const char* session, char** display) { return Call<int>(__func__, "sd_session_get_display", session, display); }
int SD::session_get_remote_host(const char* session, char** remoteHost) { return Call<int>(__func__, "sd_session_get_remote_host", session, remoteHost); }
int SD::session_get_remote_user(const char* session, char** remoteUser) { return Call<int>(__func__, "sd_session_get_remote_user", session, remoteUser); }
int SD::session_get_tty(const char* session, char** tty) { return Call<int>(__func__, "sd_session_get_tty", session, tty); }
int SD::session_get_vt(const char* session, unsigned* vt) { return Call<int>(__func__, "sd_session_get_vt", session, vt); }
int SD::seat_get_active(const char* seat, char** session, uid_t* uid) { return Call<int>(__func__, "sd_seat_get_active", seat, session, uid); }
int SD::seat_get_sessions(const char* seat, char*** sessions, uid_t** uids, unsigned* uidCount) { return Call<int>(__func__, "sd_seat_get_sessions", seat, sessions, uids, uidCount); }
int SD::seat_can_multi_session(const char* seat) { return Call<int>(__func__, "sd_seat_can_multi_session", seat); }
int SD::seat_can_tty(const char* seat) { return Call<int>(__func__, "sd_seat_can_tty", seat); }
int SD::seat_can_graphical(const char* seat) { return Call<int>(__func__, "sd_seat_can_graphical", seat); }
int SD::machine_get_class(const char* machine, char** machineClass) { return Call<int>(__func__, "sd_machine_get_class", machine, machineClass); }
int SD::machine_get_ifindices(const char* machine, int** ifindices) { return Call<int>(__func__, "sd_machine_get_ifindices", machine, ifindices); }
int SD::get_seats(char*** seats) { return Call<int>(__func__, "sd_get_seats", seats); }
int SD::get_sessions(char*** sessions) { return Call<int>(__func__, "sd_get_sessions", sessions); }
int SD::get_uids(uid_t** users) { return Call<int>(__func__, "sd_get_uids", users); }
int SD::get_machine_names(char*** machines) { return Call<int>(__func__, "sd_get_machine_names", machines); }
int SD::login_monitor_new(const char* category, sd_login_monitor** monitor) { return Call<int>(__func__, "sd_login_monitor_new", category, monitor); }
int SD::login_monitor_flush(sd_login_monitor* monitor) { return Call<int>(__func__, "sd_login_monitor_flush", monitor); }
int SD::login_monitor_get_fd(sd_login_monitor* monitor) { return Call<int>(__func__, "sd_login_monitor_get_fd", monitor); }
int SD::login_monitor_get_events(sd_login_monitor* monitor) { return Call<int>(__func__, "sd_login_monitor_get_events", monitor); }
int SD::login_monitor_get_timeout(sd_login_monitor* monitor, uint64_t* timeoutMicros) { return Call<int>(__func__, "sd_login_monitor_get_timeout", monitor, timeoutMicros); }

// Releasing needs no log line when the library is absent.
sd_login_monitor* SD::login_monitor_unref(sd_login_monitor* monitor) {
    if (GetHandle() == nullptr) return nullptr;
    using Function = sd_login_monitor* (*)(sd_login_monitor*);
    auto function = reinterpret_cast<Function>(GetSymbol("sd_login_monitor_unref"));
    return function != nullptr ? function(monitor) : nullptr;
}
