/*
 * Turns fixture text into the Fixture that the simulated buses run from, and builds EDID blocks
 * for monitors described by single fields. ParseFixture goes through the text line by line:
 * file-wide directives fill the Fixture itself, a "bus" line opens a section, and other keys go to
 * ParseMonitorLine for the open section. The edid-* fields are only collected on the way and
 * become an EDID in FinishSection, when the next bus starts or the text ends, so their order
 * within a section does not matter. Helpers report bad input by returning false, which
 * ParseFixture turns into one message with the line number.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "simmon.h"

namespace simmon {

namespace {

constexpr int kEdidSize = 128;
// Four descriptors of 18 bytes start at byte 54, so the last one ends at 54 + 4 * 18 = 126, clear
// of the checksum in byte 127.
constexpr int kDescriptorBase = 54;
constexpr int kDescriptorSize = 18;
constexpr int kDescriptorText = 13;

// True only if strtol used up the whole word. Base 0 takes the notation from the prefix: "0x10" is
// 16 and "010" is octal 8. *value is written even when the result is false.
bool ParseNumber(const std::string& word, long* value) {
    if (word.empty()) return false;
    char* end = nullptr;
    *value = std::strtol(word.c_str(), &end, 0);
    return *end == '\0';
}

// The rest of a line after its first `words` blank-separated words.
std::string RestOfLine(const std::string& line, int words) {
    size_t pos = 0;
    for (int i = 0; i < words; ++i) {
        // Each round skips blanks and then one word. For "subtext 0xC0 1 Some name" and 3 words,
        // pos ends on the blank after "1" and the rest is "Some name". Only spaces separate here,
        // not tabs.
        pos = line.find_first_not_of(' ', pos);
        pos = line.find(' ', pos);
        // Too few words, or nothing behind the last one, gives an empty text; "record" and
        // "devices" take that as an error, "capabilities" accepts it.
        if (pos == std::string::npos) return "";
    }
    return line.substr(pos + 1);
}

// Two digits make one byte. An odd number of digits is refused before the vector is touched; a bad
// digit returns false with the bytes up to and including that pair left in it.
bool ParseHex(const std::string& hex, std::vector<uint8_t>* bytes) {
    if (hex.size() % 2 != 0) return false;
    bytes->clear();
    for (size_t i = 0; i < hex.size(); i += 2) {
        char pair[3] = {hex[i], hex[i + 1], 0};
        char* end = nullptr;
        bytes->push_back(static_cast<uint8_t>(std::strtoul(pair, &end, 16)));
        if (*end != '\0') return false;
    }
    return true;
}

bool ParseFault(std::istringstream& words, Fault* fault) {
    if (!(words >> fault->kind)) return false;
    std::string option;
    while (words >> option) {
        size_t eq = option.find('=');
        if (eq == std::string::npos) return false;
        std::string key = option.substr(0, eq);
        std::string text = option.substr(eq + 1);
        long number = 0;
        // The one option whose value is text, so it must be taken before ParseNumber would reject
        // it.
        if (key == "on") {
            fault->on = text;
            continue;
        }
        if (!ParseNumber(text, &number)) return false;
        if (key == "code") fault->code = static_cast<int>(number);
        else if (key == "offset") fault->offset = static_cast<int>(number);
        else if (key == "addr") fault->address = static_cast<int>(number);
        else if (key == "skip") fault->skip = static_cast<int>(number);
        else if (key == "count") fault->count = static_cast<int>(number);
        else if (key == "value") fault->value = static_cast<int>(number);
        else return false;
    }
    return true;
}

// The bus section being read. `monitor` points into the fixture's bus vector and holds only until
// that vector grows; it is null before the first "bus" line.
struct Section {
    MonitorConfig* monitor = nullptr;
    EdidFields fields;
    bool generatedEdid = false;
};

bool ParseEdidField(const std::string& key, const std::string& line, std::istringstream& words,
                    EdidFields* fields) {
    std::string word;
    long number = 0;
    // The order of this chain matters: the text and manufacturer keys come first, then one branch
    // reads and checks a number, and the keys after it merely store that number.
    if (key == "edid-serial") fields->serial = RestOfLine(line, 1);
    else if (key == "edid-name") fields->name = RestOfLine(line, 1);
    else if (key == "edid-text") fields->text = RestOfLine(line, 1);
    else if (key == "edid-mfg") return static_cast<bool>(words >> fields->mfg);
    else if (!(words >> word) || !ParseNumber(word, &number)) return false;
    else if (key == "edid-product") fields->product = static_cast<uint16_t>(number);
    else if (key == "edid-serial-number") fields->serialNumber = static_cast<uint32_t>(number);
    else if (key == "edid-week") fields->week = static_cast<int>(number);
    else if (key == "edid-year") fields->year = static_cast<int>(number);
    else return false;
    return true;
}

// Reads up to `count` numbers from the line.
int ReadNumbers(std::istringstream& words, long* numbers, int count) {
    int n = 0;
    std::string word;
    while (n < count && words >> word) {
        // -1 fails the test of each caller, be it an exact count or the minimum of two for "vcp".
        if (!ParseNumber(word, &numbers[n])) return -1;
        ++n;
    }
    return n;
}

// Most keys are tested together with their number count, so a known key with bad numbers matches
// nothing further down and ends in the final false, just like an unknown key.
bool ParseMonitorLine(const std::string& key, const std::string& line, std::istringstream& words,
                      Section* section) {
    MonitorConfig* m = section->monitor;
    long n[4] = {0, 0, 0, 0};
    if (key.rfind("edid-", 0) == 0) {
        section->generatedEdid = true;
        return ParseEdidField(key, line, words, &section->fields);
    }
    if (key == "edid") {
        std::string hex;
        return (words >> hex) && ParseHex(hex, &m->edid) && m->edid.size() >= kEdidSize;
    }
    if (key == "capabilities") {
        m->capabilities = RestOfLine(line, 1);
        return true;
    }
    if (key == "monitor" && ReadNumbers(words, n, 1) == 1) {
        m->present = n[0] != 0;
        return true;
    }
    if (key == "capabilities-fragment" && ReadNumbers(words, n, 1) == 1 && n[0] >= 0 && n[0] <= 32) {
        m->fragmentSize = static_cast<int>(n[0]);
        return true;
    }
    if (key == "vcp") {
        int count = ReadNumbers(words, n, 4);
        if (count < 2) return false;
        // A new code starts with maximum 100 and type 0, so "vcp 0x10 50" means 50 of 100. A
        // second line for the same code keeps the earlier maximum and type unless it gives its
        // own.
        VcpValue& v = m->vcp[static_cast<uint8_t>(n[0])];
        v.current = static_cast<uint16_t>(n[1]);
        if (count > 2) v.maximum = static_cast<uint16_t>(n[2]);
        if (count > 3) v.type = static_cast<uint8_t>(n[3]);
        return true;
    }
    if (key == "subcode" && ReadNumbers(words, n, 3) == 3) {
        m->subValues[static_cast<uint8_t>(n[0])][static_cast<uint8_t>(n[1])] = static_cast<uint8_t>(n[2]);
        return true;
    }
    if (key == "subtext" && ReadNumbers(words, n, 2) == 2) {
        // Skips the key, the code and the sub-code; the text is cut from the line because the word
        // stream would split it at blanks.
        m->subTexts[static_cast<uint8_t>(n[0])][static_cast<uint8_t>(n[1])] = RestOfLine(line, 3);
        return true;
    }
    if (key == "subtext-endless" && ReadNumbers(words, n, 2) == 2) {
        m->endlessTexts.insert({static_cast<uint8_t>(n[0]), static_cast<uint8_t>(n[1])});
        return true;
    }
    if (key == "unsupported") {
        std::string word;
        while (words >> word) {
            if (!ParseNumber(word, &n[0])) return false;
            m->unsupported.insert(static_cast<uint8_t>(n[0]));
        }
        return true;
    }
    if (key == "fault") {
        Fault fault;
        if (!ParseFault(words, &fault)) return false;
        m->faults.push_back(fault);
        return true;
    }
    return false;
}

void FinishSection(Section* section) {
    // An EDID given as hex digits wins over the edid-* fields.
    if (section->monitor != nullptr && section->generatedEdid && section->monitor->edid.empty()) {
        section->monitor->edid = MakeEdid(section->fields);
    }
}

// Low byte first: 0x2701 at 10 puts 0x01 in byte 10 and 0x27 in byte 11.
void PutWord(std::vector<uint8_t>& block, int at, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) block[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace

// Makes the 128 bytes add up to 0 modulo 256: a sum of 0x1234 gives the last byte 0xCC, as 0x34 +
// 0xCC = 0x100. Has to run after the last change to the block.
void FixEdidChecksum(std::vector<uint8_t>& block) {
    unsigned sum = 0;
    for (int i = 0; i < kEdidSize - 1; ++i) sum += block[i];
    block[kEdidSize - 1] = static_cast<uint8_t>(-sum);
}

void SetEdidDescriptor(std::vector<uint8_t>& block, int index, uint8_t tag, const std::string& text,
                       bool lineFeed) {
    uint8_t* d = &block[kDescriptorBase + kDescriptorSize * index];
    std::memset(d, 0, kDescriptorSize);
    d[3] = tag;
    int n = 0;
    // One counter runs through all three steps. "ABC" fills d[5] to d[7], the line feed goes to
    // d[8] and blanks fill d[9] to d[17]; a text of 13 or more characters leaves no room for a
    // line feed.
    for (; n < kDescriptorText && n < static_cast<int>(text.size()); ++n) d[5 + n] = static_cast<uint8_t>(text[n]);
    if (n < kDescriptorText && lineFeed) d[5 + n++] = 0x0A;
    for (; n < kDescriptorText; ++n) d[5 + n] = 0x20;
    FixEdidChecksum(block);
}

std::vector<uint8_t> MakeEdid(const EdidFields& f) {
    std::vector<uint8_t> block(kEdidSize, 0);
    const uint8_t header[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    std::memcpy(block.data(), header, sizeof header);
    // Packs three letters into 5 bits each, with 'A' as 1. "ZVX" is 26, 22, 24, which gives
    // 0x6AD8. This field is stored high byte first, unlike the product and serial numbers below.
    auto letter = [&](size_t i) { return i < f.mfg.size() ? (f.mfg[i] - '@') & 0x1F : 0; };
    uint16_t mfg = static_cast<uint16_t>(letter(0) << 10 | letter(1) << 5 | letter(2));
    block[8] = static_cast<uint8_t>(mfg >> 8);
    block[9] = static_cast<uint8_t>(mfg & 0xFF);
    PutWord(block, 10, f.product, 2);
    PutWord(block, 12, f.serialNumber, 4);
    block[16] = static_cast<uint8_t>(f.week);
    block[17] = static_cast<uint8_t>(f.year - 1990);
    // The year counts from 1990, so 2021 is stored as 31.
    block[18] = 1;
    block[19] = 4;
    block[20] = 0xA5;  // digital, 8 bits per colour, DisplayPort
    block[21] = 60;
    block[22] = 34;
    block[23] = 120;
    block[24] = 0x3A;
    const uint8_t chroma[10] = {0xEE, 0x91, 0xA3, 0x54, 0x4C, 0x99, 0x26, 0x0F, 0x50, 0x54};
    std::memcpy(&block[25], chroma, sizeof chroma);
    for (int i = 38; i < 54; ++i) block[i] = 0x01;
    // 1920x1080 at 60 Hz
    const uint8_t timing[18] = {0x02, 0x3A, 0x80, 0x18, 0x71, 0x38, 0x2D, 0x40, 0x58,
                                0x2C, 0x45, 0x00, 0x56, 0x50, 0x21, 0x00, 0x00, 0x1E};
    std::memcpy(&block[kDescriptorBase], timing, sizeof timing);
    // Slot 0 holds the timing, which leaves three for texts. They move up when one is missing:
    // with a name alone, it takes slot 1 and dummies fill 2 and 3.
    int index = 1;
    if (!f.serial.empty()) SetEdidDescriptor(block, index++, 0xFF, f.serial);
    if (!f.name.empty()) SetEdidDescriptor(block, index++, 0xFC, f.name);
    if (!f.text.empty() && index < 4) SetEdidDescriptor(block, index++, 0xFE, f.text);
    while (index < 4) SetEdidDescriptor(block, index++, 0x10, "", false);  // dummy descriptors
    FixEdidChecksum(block);
    return block;
}

// The fixture is reset first and filled as lines are read, so after a false result it holds only
// part of the text. `error` may be null.
bool ParseFixture(const std::string& text, Fixture* fixture, std::string* error) {
    *fixture = Fixture();
    std::istringstream lines(text);
    std::string line;
    Section section;
    int number = 0;
    while (std::getline(lines, line)) {
        ++number;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line[start] == '#') continue;
        line = line.substr(start);
        std::istringstream words(line);
        std::string key;
        words >> key;
        long bus = 0;
        // Stays false for a monitor key that comes before any "bus" line, which rejects it.
        bool ok = false;
        if (key == "record") {
            fixture->recordPath = RestOfLine(line, 1);
            ok = !fixture->recordPath.empty();
        } else if (key == "devices") {
            fixture->deviceDir = RestOfLine(line, 1);
            ok = !fixture->deviceDir.empty();
        } else if (key == "udev-device") {
            std::string name;
            ok = static_cast<bool>(words >> name);
            fixture->udevDevices.push_back(name);
        } else if (key == "bus") {
            std::string word;
            ok = (words >> word) && ParseNumber(word, &bus) && bus >= 0;
            if (ok) {
                FinishSection(&section);  // before the vector grows
                // Without a fresh section the edid-* fields of the previous monitor would carry
                // over to this one.
                section = Section();
                fixture->buses.emplace_back();
                section.monitor = &fixture->buses.back();
                section.monitor->bus = static_cast<int>(bus);
                fixture->udevDevices.push_back("i2c-" + std::to_string(bus));
            }
        } else if (section.monitor != nullptr) {
            ok = ParseMonitorLine(key, line, words, &section);
        }
        if (!ok) {
            if (error != nullptr) *error = "line " + std::to_string(number) + ": " + line;
            return false;
        }
    }
    // No "bus" line follows the last section to finish it.
    FinishSection(&section);
    return true;
}

Fixture FixtureFromText(const std::string& text) {
    Fixture fixture;
    std::string error;
    if (!ParseFixture(text, &fixture, &error)) {
        std::fprintf(stderr, "simmon: bad fixture: %s\n", error.c_str());
        std::abort();
    }
    return fixture;
}

}  // namespace simmon
