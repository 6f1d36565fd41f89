#pragma once

#include <sys/types.h>

#include <cstdint>

#include "common/util/dl_library/dl_util.h"

struct sd_login_monitor;

// The sd-login functions of "libsystemd.so.0", each named without its "sd_" prefix.
// A missing library or function gives -22 (null for login_monitor_unref).
class SD : public DL {
public:
    int pid_get_session(pid_t pid, char** session);
    int pid_get_owner_uid(pid_t pid, uid_t* uid);
    int pid_get_unit(pid_t pid, char** unit);
    int pid_get_user_unit(pid_t pid, char** unit);
    int pid_get_slice(pid_t pid, char** slice);
    int pid_get_user_slice(pid_t pid, char** slice);
    int pid_get_machine_name(pid_t pid, char** machine);
    int pid_get_cgroup(pid_t pid, char** cgroup);
    int peer_get_session(int fd, char** session);
    int peer_get_owner_uid(int fd, uid_t* uid);
    int peer_get_unit(int fd, char** unit);
    int peer_get_user_unit(int fd, char** unit);
    int peer_get_slice(int fd, char** slice);
    int peer_get_user_slice(int fd, char** slice);
    int peer_get_machine_name(int fd, char** machine);
    int peer_get_cgroup(int fd, char** cgroup);
    int uid_get_state(uid_t uid, char** state);
    int uid_get_display(uid_t uid, char** session);
    int uid_is_on_seat(uid_t uid, int requireActive, const char* seat);
    int uid_get_sessions(uid_t uid, int requireActive, char*** sessions);
    int uid_get_seats(uid_t uid, int requireActive, char*** seats);
    int session_is_active(const char* session);
    int session_is_remote(const char* session);
    int session_get_state(const char* session, char** state);
    int session_get_uid(const char* session, uid_t* uid);
    int session_get_seat(const char* session, char** seat);
    int session_get_service(const char* session, char** service);
    int session_get_type(const char* session, char** type);
    int session_get_class(const char* session, char** sessionClass);
    int session_get_desktop(const char* session, char** desktop);
    int session_get_display(const char* session, char** display);
    int session_get_remote_host(const char* session, char** remoteHost);
    int session_get_remote_user(const char* session, char** remoteUser);
    int session_get_tty(const char* session, char** tty);
    int session_get_vt(const char* session, unsigned* vt);
    int seat_get_active(const char* seat, char** session, uid_t* uid);
    int seat_get_sessions(const char* seat, char*** sessions, uid_t** uids, unsigned* uidCount);
    int seat_can_multi_session(const char* seat);
    int seat_can_tty(const char* seat);
    int seat_can_graphical(const char* seat);
    int machine_get_class(const char* machine, char** machineClass);
    int machine_get_ifindices(const char* machine, int** ifindices);
    int get_seats(char*** seats);
    int get_sessions(char*** sessions);
    int get_uids(uid_t** users);
    int get_machine_names(char*** machines);
    int login_monitor_new(const char* category, sd_login_monitor** monitor);
    int login_monitor_flush(sd_login_monitor* monitor);
    int login_monitor_get_fd(sd_login_monitor* monitor);
    int login_monitor_get_events(sd_login_monitor* monitor);
    int login_monitor_get_timeout(sd_login_monitor* monitor, uint64_t* timeoutMicros);
    sd_login_monitor* login_monitor_unref(sd_login_monitor* monitor);
};
