// open, ioctl, read, write and close for "/dev/i2c-N", answered by the simulated
// buses; every other path and descriptor goes to libc.

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdarg>

#include "internal.h"

// The names must be unmangled and exported, or the dynamic linker would not bind a program's calls
// to them.
#define SIMMON_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// A bus the fixture does not list falls through to the real device. A simulated bus that fails to
// open does not: its -1 and errno are the answer.
int OpenPath(const char* path, int flags, mode_t mode) {
    int bus = -1;
    int fd = -1;
    if (simmon::internal::ParseI2CPath(path, &bus) && simmon::internal::Open(bus, &fd)) return fd;
    return simmon::internal::Real().open(path, flags, mode);
}

mode_t ModeArgument(int flags, va_list args) {
    return (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

}  // namespace

SIMMON_EXPORT int open(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    mode_t mode = ModeArgument(flags, args);
    va_end(args);
    return OpenPath(path, flags, mode);
}

SIMMON_EXPORT int open64(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    mode_t mode = ModeArgument(flags, args);
    va_end(args);
    return OpenPath(path, flags, mode);
}

// glibc's fortified headers call these in place of open; without them such calls would miss the
// simulation.
SIMMON_EXPORT int __open_2(const char* path, int flags) { return OpenPath(path, flags, 0); }
SIMMON_EXPORT int __open64_2(const char* path, int flags) { return OpenPath(path, flags, 0); }

SIMMON_EXPORT int ioctl(int fd, unsigned long request, ...) noexcept {
    va_list args;
    va_start(args, request);
    // Read as unsigned long whether the caller passed a pointer or an integer, since both fit in
    // one on Linux; Ioctl casts it back where needed.
    unsigned long argument = va_arg(args, unsigned long);
    va_end(args);
    if (simmon::internal::IsSimFd(fd)) return simmon::internal::Ioctl(fd, request, argument);
    return simmon::internal::Real().ioctl(fd, request, argument);
}

SIMMON_EXPORT ssize_t read(int fd, void* buffer, size_t size) {
    if (simmon::internal::IsSimFd(fd)) return simmon::internal::Read(fd, buffer, size);
    return simmon::internal::Real().read(fd, buffer, size);
}

// The fortified form of read, sent through our own read so that it makes the same choice.
SIMMON_EXPORT ssize_t __read_chk(int fd, void* buffer, size_t size, size_t /*capacity*/) {
    return read(fd, buffer, size);
}

SIMMON_EXPORT ssize_t write(int fd, const void* data, size_t size) {
    if (simmon::internal::IsSimFd(fd)) return simmon::internal::Write(fd, data, size);
    return simmon::internal::Real().write(fd, data, size);
}

SIMMON_EXPORT int close(int fd) {
    if (simmon::internal::IsSimFd(fd)) return simmon::internal::Close(fd);
    return simmon::internal::Real().close(fd);
}

namespace simmon::internal {

// RTLD_NEXT searches behind this object, so it finds libc's functions. Calling them by name here
// would lead back into the functions above and recurse. The lookup is done once, on first use.
const Libc& Real() {
    static const Libc libc = {
        reinterpret_cast<int (*)(const char*, int, ...)>(dlsym(RTLD_NEXT, "open")),
        reinterpret_cast<ssize_t (*)(int, void*, size_t)>(dlsym(RTLD_NEXT, "read")),
        reinterpret_cast<ssize_t (*)(int, const void*, size_t)>(dlsym(RTLD_NEXT, "write")),
        reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "close")),
        reinterpret_cast<int (*)(int, unsigned long, ...)>(dlsym(RTLD_NEXT, "ioctl")),
    };
    return libc;
}

}  // namespace simmon::internal
