#include "common/util/string_util.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/util/logger.h"

std::string FieldText(const char* text, size_t width) { return std::string(text, strnlen(text, width)); }

std::string HexString(const unsigned char* data, int length) {
    if (length <= 0 || data == nullptr) return {};
    std::string text(static_cast<size_t>(length) * 3, ' ');
    for (int i = 0; i < length; ++i) std::snprintf(&text[3 * i], 4, "%02x ", data[i]);
    text.pop_back();
    return text;
}

bool IsAbbrev(const char* a, const char* b, unsigned count) {
    if (a == nullptr || b == nullptr) return false;
    if (std::strlen(a) < count || std::strlen(b) < count) return false;
    return std::strncmp(a, b, count) == 0;
}

bool StrStartsWith(const char* text, const char* prefix, unsigned maximum) {
    if (text == nullptr || prefix == nullptr) return false;
    size_t n = std::strlen(prefix);
    if (maximum < n) n = maximum;
    return std::strncmp(text, prefix, n) == 0;
}

bool Streq(const char* a, const char* b) {
    if (a == nullptr || b == nullptr) return a == b;
    return std::strcmp(a, b) == 0;
}

bool StrToInt(const char* text, int* value) {
    if (*text == '\0') return false;
    char* end = nullptr;
    errno = 0;
    long number = std::strtol(text, &end, 10);
    if (end == text || *end != '\0') return false;
    *value = static_cast<int>(number);
    return true;
}

int MatchesByFunc(const char* text, const char* const* list, const unsigned* sizes,
                  bool (*predicate)(const char*, const char*, unsigned)) {
    if (list == nullptr || predicate == nullptr) return -1;
    for (int i = 0; list[i] != nullptr; ++i) {
        if (predicate(text, list[i], sizes[i])) return i;
    }
    return -1;
}

int StartsWithAny(const char* text, const char* const* prefixes, const unsigned* maximums) {
    if (text == nullptr) return -1;
    return MatchesByFunc(text, prefixes, maximums, &StrStartsWith);
}

char* FileGetFirstLine(const char* path) {
    FILE* f = std::fopen(path, "r");
    if (f == nullptr) {
        LOG(4, "opening failed %s", path);
        return nullptr;
    }
    char* line = nullptr;
    size_t capacity = 0;
    ssize_t n = getline(&line, &capacity, f);
    std::fclose(f);
    if (n <= 0) {
        LOG(4, "Nothing to read from %s", path);
        std::free(line);
        return nullptr;
    }
    // Only a terminating line feed is dropped; an unterminated last line stays whole.
    if (line[n - 1] == '\n') line[n - 1] = '\0';
    return line;
}
