// The whole-number settings that the provider and the storage API library read from the environment of
// the object manager's process (docs/configuration.md), each with its default and the range it may take.
// A text that is not a whole number in its range is refused: the default holds, and the complaint says
// so for the log. The ranges keep every sum and conversion made of a value far from overflowing.
#ifndef KAVEL_COMMON_ENVIRONMENT_SETTINGS_H
#define KAVEL_COMMON_ENVIRONMENT_SETTINGS_H

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace kavel::settings {

struct WholeNumberSetting {
    const char *name;
    uint64_t fallback;
    uint64_t lowest;
    uint64_t highest;
};

inline constexpr uint64_t kOneDayMs = 86'400'000;

inline constexpr WholeNumberSetting kMethodArrayLimit{"KAVEL_METHOD_ARRAY_LIMIT", 4096, 1, 1'000'000};
inline constexpr WholeNumberSetting kMethodTimeBudgetMs{"KAVEL_METHOD_TIME_BUDGET_MS", 120'000, 1, kOneDayMs};
inline constexpr WholeNumberSetting kStorageTimeoutMs{"KAVEL_STORAGE_TIMEOUT_MS", 60'000, 1, kOneDayMs};
// The largest answer body taken from a storage system: whole lists of 100,000 groups with a few members
// each stay well below the default.
inline constexpr WholeNumberSetting kStorageMaxAnswerBytes{"KAVEL_STORAGE_MAX_ANSWER_BYTES", 256ull << 20, 1,
                                                           1ull << 40};
inline constexpr WholeNumberSetting kEnvironmentSettings[] = {kMethodArrayLimit, kMethodTimeBudgetMs,
                                                              kStorageTimeoutMs, kStorageMaxAnswerBytes};

// Decimal digits only (no sign, no blanks), from lowest to highest.
inline std::optional<uint64_t> wholeNumberIn(std::string_view text, uint64_t lowest, uint64_t highest) {
    if (text.empty()) return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        if (digit > highest || value > (highest - digit) / 10) return std::nullopt;  // beyond highest, before it can overflow
        value = value * 10 + digit;
    }
    if (value < lowest) return std::nullopt;
    return value;
}

struct SettingValue {
    uint64_t value = 0;
    std::string complaint;  // why the setting's text was refused; empty when it is unset or valid
};

inline SettingValue readSetting(const WholeNumberSetting &setting) {
    const char *text = std::getenv(setting.name);
    if (text == nullptr || *text == '\0') return {setting.fallback, ""};
    if (std::optional<uint64_t> value = wholeNumberIn(text, setting.lowest, setting.highest)) return {*value, ""};
    // The text goes to a log: shown only up to a length, and only its printable ASCII characters.
    std::string shown;
    for (const char *c = text; *c != '\0' && shown.size() < 40; ++c) shown += (*c >= ' ' && *c <= '~') ? *c : '?';
    return {setting.fallback, std::string(setting.name) + "=\"" + shown + "\" is refused: not a whole number from " +
                                  std::to_string(setting.lowest) + " to " + std::to_string(setting.highest) +
                                  "; the default " + std::to_string(setting.fallback) + " holds"};
}

}  // namespace kavel::settings

#endif
