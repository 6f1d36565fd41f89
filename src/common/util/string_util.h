#pragma once

#include <cstddef>
#include <string>

// Text of a fixed-size field (EDID text, capability string): up to its first zero or its end.
std::string FieldText(const char* text, size_t width);
template <size_t N>
std::string FieldText(const char (&field)[N]) {
    return FieldText(field, N);
}
// Hex dump: "6e 51 02".
std::string HexString(const unsigned char* data, int length);
bool IsAbbrev(const char* a, const char* b, unsigned count);
bool StrStartsWith(const char* text, const char* prefix, unsigned maximum);
bool Streq(const char* a, const char* b);
[[nodiscard]] bool StrToInt(const char* text, int* value);
int MatchesByFunc(const char* text, const char* const* list, const unsigned* sizes,
                  bool (*predicate)(const char*, const char*, unsigned));
int StartsWithAny(const char* text, const char* const* prefixes, const unsigned* maximums);
// First line of a file without its line feed, allocated with malloc; null when empty or unreadable.
char* FileGetFirstLine(const char* path);
