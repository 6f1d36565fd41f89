#pragma once

// DDC/CI Get and Set VCP Feature over the monitor's I2C bus, with the sub-code
// scheme (selector in the high byte of a code's value) and 4-byte text fragments.
// Every transaction opens the bus, works and closes it; 0 on success, -1 on failure.
// The last argument, `secret`, marks a transfer that carries PIN words: its frame
// bytes and values are then kept out of the log.

constexpr unsigned int kVcpTextBufferSize = 1024;  // caller's buffer of a text read

unsigned char DDCChecksum(unsigned char* data, int length, int useReplyAddress);
unsigned char CalculateResultCheckSum(unsigned char* reply, int length);
int ValidateReadBuffer(unsigned char* reply, unsigned char code, unsigned short* value,
                       bool secret = false);

int ReadIntWithCode(int bus, unsigned char code, unsigned short* value, bool secret = false);
[[nodiscard]] int WriteIntCode(int bus, unsigned char code, unsigned short value, bool secret = false);
int ReadIntWithSubCode(int bus, unsigned char code, unsigned char subCode, unsigned short* value,
                       bool secret = false);
[[nodiscard]] int WriteIntSubCode(int bus, unsigned char code, unsigned char subCode, unsigned short value,
                    bool secret = false);
// One text fragment (the selector is written before); appends at text + *length.
int ReadSubString(int bus, unsigned char code, unsigned char* text, unsigned int* length, bool* done,
                  bool secret = false);
// Sub-code subCode of code as text into the caller's zero-filled 1024-byte buffer.
int ReadString(int bus, unsigned char code, unsigned char subCode, unsigned char* text,
               bool secret = false);

int ReadData(int bus, bool subCodeFlag, bool stringFlag, unsigned char code, unsigned char subCode,
             unsigned short* value, unsigned char* text, bool secret = false);
[[nodiscard]] int WriteIntData(int bus, bool subCodeFlag, unsigned char code, unsigned char subCode,
                 unsigned short value, bool secret = false);
