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
