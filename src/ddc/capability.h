#pragma once

// The DDC/CI capabilities read: the monitor's capability string in fragments of up
// to 32 bytes, collected into the caller's 4096-byte buffer.

constexpr int kCapabilityBufferSize = 4096;
constexpr int kCapabilityFrameSize = 7;  // destination byte and the 6 bytes written

// 0 when the string was read to its end (or to the buffer's limit), -1 when a
// fragment failed three times; text then holds the fragments read before.
int ReadCapabString(int bus, char* text);
// One attempt at one fragment over an open handle.
int ReadCapabFragment(int* handle, unsigned char* frame, unsigned int pauseMicros, int* length,
                      int* offset, char* text);
// Checks one Capabilities Reply and appends its data at text + *offset.
int ValidateCapabReply(unsigned char* reply, int* length, int* offset, char* text);
void SetDelay(int attempt, unsigned int* pauseMicros);
