// Generated group names: the time stamp's form, the counter and its wrap, and running out of memory.
#include <ctime>
#include <string>

#include "ccsimpl_testing.h"
#include "provider_fixture.h"

namespace {

std::time_t fixedClock = 0;
std::time_t readFixedClock() { return fixedClock; }

// The calendar time at which the local clock shows the given date and time.
std::time_t localTimeOf(int year, int month, int day, int hour, int minute, int second) {
    std::tm local = {};
    local.tm_year = year - 1900;
    local.tm_mon = month - 1;
    local.tm_mday = day;
    local.tm_hour = hour;
    local.tm_min = minute;
    local.tm_sec = second;
    local.tm_isdst = -1;
    return std::mktime(&local);
}

class GroupNames : public ::testing::Test {
  protected:
    void TearDown() override {
        ccsSetClockForTesting(nullptr);
        wsiFailAllocationAt(0);
        EXPECT_EQ(wsiOutstandingAllocations(), baseline);
    }
    // A name made at the given local time; the counter advances as the call leaves it.
    std::string nameAt(std::time_t when, const char *prefix, uint32_t &counter) {
        fixedClock = when;
        ccsSetClockForTesting(readFixedClock);
        char *name = generateGroupName(broker.cmpi(), &status, prefix, &counter);
        std::string text = name != nullptr ? name : "(null)";
        wsifree(name);
        return text;
    }
    kavel::broker::Broker broker;
    CMPIStatus status = {CMPI_RC_OK, nullptr};
    long baseline = wsiOutstandingAllocations();
};

TEST_F(GroupNames, FormAndCounter) {
    struct Case {
        std::time_t when;
        uint32_t counter;
        std::string expected;
    };
    const Case cases[] = {
        {localTimeOf(2026, 3, 7, 14, 5, 9), 5, "KAVEL_PATH_Mar072026:140509-5"},
        {localTimeOf(2027, 1, 1, 9, 8, 7), 0, "KAVEL_PATH_Jan012027:090807-0"},
        {localTimeOf(2026, 12, 31, 23, 59, 59), 4294967295u, "KAVEL_PATH_Dec312026:235959-4294967295"},
        {localTimeOf(2026, 10, 10, 0, 0, 0), 1000000, "KAVEL_PATH_Oct102026:000000-1000000"},
    };
    for (const Case &c : cases) {
        uint32_t counter = c.counter;
        EXPECT_EQ(nameAt(c.when, "KAVEL_PATH_", counter), c.expected);
        EXPECT_EQ(counter, static_cast<uint32_t>(c.counter + 1u)) << "the largest counter wraps to 0";
    }
    EXPECT_EQ(status.rc, CMPI_RC_OK);
}

TEST_F(GroupNames, SameSecondSameCounterSameName) {
    const std::time_t when = localTimeOf(2026, 7, 4, 12, 0, 0);
    uint32_t counter = 7;
    const std::string first = nameAt(when, "P_", counter);
    counter = 7;
    EXPECT_EQ(nameAt(when, "P_", counter), first);
    EXPECT_EQ(nameAt(when, "P_", counter), "P_Jul042026:120000-8");
    EXPECT_EQ(nameAt(when, "", counter), "Jul042026:120000-9");
}

TEST_F(GroupNames, RealClockGivesTheSameForm) {
    uint32_t counter = 3;
    char *name = generateGroupName(broker.cmpi(), &status, "KAVEL_PATH_", &counter);
    ASSERT_NE(name, nullptr);
    const std::string text = name;
    wsifree(name);
    // prefix, 3-letter month, 2-digit day, 4-digit year, colon, 6 digits, hyphen, counter
    EXPECT_EQ(text.size(), std::string("KAVEL_PATH_").size() + 16 + 2) << text;
    EXPECT_EQ(text.substr(0, 11), "KAVEL_PATH_");
    EXPECT_EQ(text.substr(20, 1), ":");
    EXPECT_EQ(text.substr(text.size() - 2), "-3");
}

TEST_F(GroupNames, OutOfMemoryStillAdvancesTheCounter) {
    uint32_t counter = 41;
    wsiFailAllocationAt(1);
    EXPECT_EQ(nameAt(localTimeOf(2026, 3, 7, 14, 5, 9), "KAVEL_PATH_", counter), "(null)");
    EXPECT_EQ(counter, 42u);
    EXPECT_EQ(status.rc, CMPI_RC_ERR_FAILED);
    EXPECT_EQ(ccs_test::textOf(status.msg), "KAVEL_ControllerConfigurationService Insufficient Memory");
}

} // namespace
