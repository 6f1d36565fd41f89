#pragma once

// Thin functions over the kernel's i2c-dev character devices "/dev/i2c-%d".
// Results: 0 on success, negative on failure (I2CClose: the close result).

constexpr int kDDCSlaveAddress = 0x37;   // DDC/CI: VCP codes and capability strings
constexpr int kEDIDSlaveAddress = 0x50;  // EDID base block

int I2COpen(int bus, int* handle);
int I2CClose(int handle);
int I2CCheckFuncsFlags(int handle);
int I2CSetAddr(int handle, int address);
int I2CWrite(int handle, unsigned char* data, int length);
int I2CRead(int handle, unsigned char* buffer, int size);
// I2COpen, I2CCheckFuncsFlags and I2CSetAddr with the DDC/CI address.
[[nodiscard]] int DeviceOpen(int bus, int* handle);

// Sleeps on the monotonic clock; the DDC/CI transactions pace themselves with it.
// DDC/CI's pauses are minimums, so the calling thread's timer slack is set to its
// least at its first pause: the kernel's default would make each pause late.
void I2CDelay(unsigned int micros);

// How long an exchange waits for another program's lock on the bus device.
constexpr unsigned int kBusLockWaitMs = 5000;

// flock(LOCK_EX) on an open bus device for one exchange (a write, its pause and
// its read), as other DDC/CI programs take it, so that their exchanges and ours
// never land inside each other. The lock is taken on a duplicate of the handle:
// it holds until this object ends, also past the handle's close (a Set's pause
// follows its close). Another holder is waited for at most waitMs; past that
// the exchange goes on without the lock, with a log line.
class I2CBusLock {
public:
    explicit I2CBusLock(int handle, unsigned int waitMs = kBusLockWaitMs);
    ~I2CBusLock();
    I2CBusLock(const I2CBusLock&) = delete;
    I2CBusLock& operator=(const I2CBusLock&) = delete;

    bool Held() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};
