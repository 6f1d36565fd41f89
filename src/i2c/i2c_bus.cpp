#include "i2c/i2c_bus.h"

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/util/logger.h"

namespace {

constexpr int kSetAddrTries = 3;
constexpr unsigned int kFirstLockPollMicros = 1000;
constexpr unsigned int kLongestLockPollMicros = 20000;

long long MonotonicMs() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// The device's path, for the log.
std::string DevicePath(int handle) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", handle);
    char path[256];
    ssize_t n = readlink(link, path, sizeof path - 1);
    if (n <= 0) return "descriptor " + std::to_string(handle);
    return std::string(path, static_cast<size_t>(n));
}

}  // namespace

int I2COpen(int bus, int* handle) {
    char path[32];
    std::snprintf(path, sizeof path, "/dev/i2c-%d", bus);
    int fd = open(path, O_RDWR);
    int error = errno;
    if (handle != nullptr) *handle = fd;
    if (fd < 0) {
        LOG(4, "I2COpen failed busNum = /dev/i2c-%d: %s", bus, std::strerror(error));
        return -1;
    }
    if (handle == nullptr) {
        close(fd);
        return -1;
    }
    return 0;
}

int I2CClose(int handle) {
    int ret = close(handle);
    if (ret != 0) LOG(4, "I2CClose failed");
    return ret;
}

int I2CCheckFuncsFlags(int handle) {
    unsigned long funcs = 0;
    int ret = ioctl(handle, I2C_FUNCS, &funcs);
    if (ret < 0) LOG(4, "I2C_FUNCS failed");
    return ret;
}

int I2CSetAddr(int handle, int address) {
    int ret = -1;
    for (int attempt = 0; attempt < kSetAddrTries; ++attempt) {
        ret = ioctl(handle, I2C_SLAVE, static_cast<unsigned long>(address));
        if (ret == 0) break;
        LOG(4, "I2C_SLAVE failed %x", address);
    }
    return ret;
}

int I2CWrite(int handle, unsigned char* data, int length) {
    if (data == nullptr || length < 0) return -1;
    ssize_t n = write(handle, data, static_cast<size_t>(length));
    if (n < 0) return static_cast<int>(n);
    return n == length ? 0 : -1;
}

int I2CRead(int handle, unsigned char* buffer, int size) {
    if (buffer == nullptr || size < 0) return -1;
    ssize_t n = read(handle, buffer, static_cast<size_t>(size));
    if (n < 0) {
        LOG(8, "I2CRead failed");
        return static_cast<int>(n);
    }
    if (n != size) {
        LOG(4, "I2CRead failed read size not matching");
        return -1;
    }
    return 0;
}

int DeviceOpen(int bus, int* handle) {
    if (handle == nullptr) return -1;
    int ret = I2COpen(bus, handle);
    if (ret != 0) return ret;
    ret = I2CCheckFuncsFlags(*handle);
    if (ret != 0) return ret;
    return I2CSetAddr(*handle, kDDCSlaveAddress);
}

void I2CDelay(unsigned int micros) {
    static thread_local const bool leastSlack = [] {
        if (prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL) == 0) return true;
        LOG(5, "Timer slack not lowered errno=%d", errno);
        return false;
    }();
    (void)leastSlack;
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += micros / 1000000;
    deadline.tv_nsec += static_cast<long>(micros % 1000000) * 1000;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}

I2CBusLock::I2CBusLock(int handle, unsigned int waitMs) {
    m_fd = fcntl(handle, F_DUPFD_CLOEXEC, 0);
    if (m_fd < 0) {
        LOG(4, "I2C bus lock: no descriptor for %s errno=%d", DevicePath(handle).c_str(), errno);
        return;
    }
    long long start = MonotonicMs();
    unsigned int poll = kFirstLockPollMicros;
    for (;;) {
        if (flock(m_fd, LOCK_EX | LOCK_NB) == 0) return;
        int error = errno;
        if (error == EINTR) continue;
        long long waited = MonotonicMs() - start;
        if (error != EWOULDBLOCK) {
            LOG(4, "I2C bus lock on %s failed errno=%d", DevicePath(handle).c_str(), error);
        } else if (waited >= waitMs) {
            LOG(5, "I2C bus %s held by another program for %lld ms; going on without its lock",
                DevicePath(handle).c_str(), waited);
        } else {
            I2CDelay(poll);
            poll = std::min(poll * 2, kLongestLockPollMicros);
            continue;
        }
        close(m_fd);
        m_fd = -1;
        return;
    }
}

I2CBusLock::~I2CBusLock() {
    if (m_fd < 0) return;
    flock(m_fd, LOCK_UN);  // also while the handle stays open for the next exchange
    close(m_fd);
}
