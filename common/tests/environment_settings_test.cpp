// Whole-number settings from the environment: what is taken, what is refused and what the log is told.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "common/environment_settings.h"

namespace {

using kavel::settings::readSetting;
using kavel::settings::WholeNumberSetting;
using kavel::settings::wholeNumberIn;

TEST(EnvironmentSettings, OnlyDecimalDigitsWithinTheRangeAreTaken) {
    struct Case {
        const char *text;
        std::optional<uint64_t> value;
    } cases[] = {
        {"1", 1},
        {"86400000", 86400000},
        {"007", 7},
        {"0", std::nullopt},
        {"86400001", std::nullopt},
        {"18446744073709551615", std::nullopt},
        {"18446744073709551616", std::nullopt},  // one past what 64 bits hold
        {"184467440737095516150", std::nullopt},
        {"", std::nullopt},
        {"-5", std::nullopt},
        {"+5", std::nullopt},
        {" 5", std::nullopt},
        {"5 ", std::nullopt},
        {"0x10", std::nullopt},
        {"1e3", std::nullopt},
    };
    // At the upper bound, "86400001" reaches its last digit with value 8640000, more than
    // (86400000 - 1) / 10 = 8639999, so it is refused; "0" passes the loop and fails only against
    // lowest.
    for (const Case &c : cases) EXPECT_EQ(wholeNumberIn(c.text, 1, 86'400'000), c.value) << '"' << c.text << '"';
    EXPECT_EQ(wholeNumberIn("18446744073709551615", 0, UINT64_MAX), UINT64_MAX);
    // The last digit 6 leaves (UINT64_MAX - 6) / 10 one below the value so far, so the text is
    // refused before the multiplication could wrap to 0.
    EXPECT_EQ(wholeNumberIn("18446744073709551616", 0, UINT64_MAX), std::nullopt);
    // A digit above highest needs its own check: 5 - 9 would wrap to a huge unsigned number and
    // let the 9 through.
    EXPECT_EQ(wholeNumberIn("9", 0, 5), std::nullopt);
}

TEST(EnvironmentSettings, ARefusedTextKeepsTheDefaultAndSaysWhy) {
    constexpr WholeNumberSetting setting{"KAVEL_TEST_SETTING_MS", 120, 1, 1000};
    unsetenv(setting.name);
    EXPECT_EQ(readSetting(setting).value, 120u);
    EXPECT_EQ(readSetting(setting).complaint, "");
    // A variable set to nothing counts as unset, so there is no complaint, although wholeNumberIn
    // refuses empty text.
    setenv(setting.name, "", 1);
    EXPECT_EQ(readSetting(setting).complaint, "");
    setenv(setting.name, "1000", 1);
    EXPECT_EQ(readSetting(setting).value, 1000u);
    EXPECT_EQ(readSetting(setting).complaint, "");

    setenv(setting.name, "1001", 1);
    EXPECT_EQ(readSetting(setting).value, 120u);
    EXPECT_EQ(readSetting(setting).complaint,
              "KAVEL_TEST_SETTING_MS=\"1001\" is refused: not a whole number from 1 to 1000; the default 120 holds");
    // What goes to the log is bounded and printable.
    setenv(setting.name, ("12\x1b[31m\n" + std::string(100, '9')).c_str(), 1);
    // Escape and newline each become '?', so 8 characters come before the nines and 32 of the 100
    // nines fill the limit of 40.
    EXPECT_EQ(readSetting(setting).complaint, "KAVEL_TEST_SETTING_MS=\"12?[31m?" + std::string(32, '9') +
                                                  "\" is refused: not a whole number from 1 to 1000; the default 120 holds");
    unsetenv(setting.name);
}

}  // namespace
