// Environment settings the provider and the storage API library read: a text out of its setting's range
// is refused with a warning naming it, and the default holds, so the call goes on as without it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "ccs_method_fixture.h"

namespace {

using ccs_test::MethodFixture;
using ccs_test::Outcome;

class SettingsTest : public MethodFixture {};

TEST_F(SettingsTest, ASettingOutOfItsRangeIsRefusedWithAWarningAndTheDefaultHolds) {
    struct Case {
        const char *setting;
        const char *text;
    } cases[] = {
        {"KAVEL_METHOD_TIME_BUDGET_MS", "18446744073709551615"},  // the deadline would wrap round
        {"KAVEL_METHOD_TIME_BUDGET_MS", "18446744073709551000"},
        {"KAVEL_METHOD_TIME_BUDGET_MS", "99999999999999999999999"},
        {"KAVEL_METHOD_TIME_BUDGET_MS", "86400001"},
        {"KAVEL_METHOD_TIME_BUDGET_MS", "-1"},
        {"KAVEL_METHOD_ARRAY_LIMIT", "18446744073709551615"},
        {"KAVEL_STORAGE_TIMEOUT_MS", "9223372036854775808"},
        {"KAVEL_STORAGE_TIMEOUT_MS", "0"},
        {"KAVEL_STORAGE_MAX_ANSWER_BYTES", "18446744073709551615"},
    };
    seedLuns(1);
    size_t views = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.setting) + "=" + c.text);
        setenv(c.setting, c.text, 1);
        const size_t tracesBefore = traceTexts().size();
        CMPIArgs *in = newArgs();
        setStrings(in, "InitiatorPortIDs", {"iqn.2026-01.example:settings-" + std::to_string(views)});
        setStrings(in, "LUNames", {uuid(0)});
        const Outcome outcome = invoke("ExposePaths", in, newArgs());
        unsetenv(c.setting);
        EXPECT_EQ(outcome.rc, CMPI_RC_OK) << outcome.message;
        EXPECT_EQ(outcome.result.value.uint32, 0u);
        size_t warnings = 0;
        for (const std::string &text : tracesFrom(tracesBefore))
            warnings += text.find(std::string(c.setting) + "=\"" + c.text + "\" is refused") != std::string::npos;
        EXPECT_EQ(warnings, 1u);
        EXPECT_EQ(groupNames().size(), ++views) << "the call made its view";
    }
}

}  // namespace
