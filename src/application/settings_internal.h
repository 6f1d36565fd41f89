#pragma once

// What the settings reader and its start-up check share: the number rules and
// the readers of single values. Not for use outside application/settings*.

#include <cstdint>
#include <limits>
#include <string>

namespace settings_detail {

// A number setting: where it stands, its default and the values it may take.
struct NumberRule {
    const char* path;
    unsigned fallback;
    unsigned least;
    unsigned most;
};

inline constexpr unsigned kAnyNumber = std::numeric_limits<unsigned>::max();
inline const NumberRule kVersionRule{"Config.<xmlattr>.Version", 1, 0, kAnyNumber};
inline const NumberRule kSecureRule{"Config.Server.<xmlattr>.Secure", 1, 0, kAnyNumber};
// Up to a day: the server thread waits no longer between attempts.
inline const NumberRule kRetryRule{"Config.Server.RetryInterval", 5, 1, 86400};
// At least a second, and no more than the poll timer's milliseconds can hold.
inline const NumberRule kPollRule{"Config.Monitor.PollInterval", 20, 1, std::numeric_limits<uint32_t>::max() / 1000};
inline const NumberRule kNotificationRule{"Config.Scheduler.NotificationInterval", 300, 0, kAnyNumber};
inline const NumberRule kNotifyRule{"Config.Scheduler.NotifyInterval", 300, 0, kAnyNumber};
// 0 or 1; absent or unusable leaves the choice to the transport (its fallback is not read).
inline const NumberRule kRecipeRule{"Config.Firmware.RequireSignedRecipe", 0, 0, 1};

// Reads an unsigned number as stream extraction does (blanks around it, an
// optional '+'), except that a minus sign is refused instead of wrapping round.
// Returns why the text is no number, or null.
const char* ParseUnsigned(const std::string& text, unsigned& value);
// Why the text is unusable under the rule (null: usable), with the value it gives.
const char* CheckNumber(const std::string& text, const NumberRule& rule, unsigned& value);
// 40 hexadecimal digits, blanks between groups allowed; upper case in digits.
bool ParseFingerprint(const std::string& text, std::string& digits);
// The address without a leading ws:// or wss:// (with any blanks before it):
// the scheme is Server/@Secure's to choose. Empty when there is none to strip.
std::string StripScheme(const std::string& address);
// Some other scheme:// in front.
bool HasScheme(const std::string& address);
bool AllBlank(const std::string& text);

// A warning for the administrator: kept for Settings::GetWarnings and logged at level 5.
void Warn(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Every value of the parsed tree that the getters would not use as written, and
// every element they never read, as warnings naming the file.
void CheckTree(const char* file);

}  // namespace settings_detail
