#pragma once

// Between the interposed libc functions and the simulated buses.

#include <sys/types.h>

#include <cstddef>

namespace simmon::internal {

struct Libc {
    int (*open)(const char*, int, ...);
    ssize_t (*read)(int, void*, size_t);
    ssize_t (*write)(int, const void*, size_t);
    int (*close)(int);
    int (*ioctl)(int, unsigned long, ...);
};
// The next definitions after ours (libc's).
const Libc& Real();

// "/dev/i2c-N" and the bus number N.
bool ParseI2CPath(const char* path, int* bus);
// True and the descriptor (or -1 with errno) when the bus is simulated; false
// when the call should go to the real device.
bool Open(int bus, int* fd);
bool IsSimFd(int fd);
int Ioctl(int fd, unsigned long request, unsigned long argument);
ssize_t Read(int fd, void* buffer, size_t size);
ssize_t Write(int fd, const void* data, size_t size);
int Close(int fd);

}  // namespace simmon::internal
