/*
 * Names of the initiator groups that ExposePaths creates: prefix, local time to the second, a hyphen
 * and the caller's counter.
 */
#include <locale.h>
#include <string.h>
#include <time.h>

#include <string>

#include "ccsimpl.h"
#include "ccsimpl_testing.h"
#include "common/group_names.h"

#define CCS_TIME_STAMP_BUFFER 80

namespace {

#ifdef CCS_TESTABLE
time_t (*clockForTesting)(void) = NULL;
#endif

time_t currentTime(void) {
#ifdef CCS_TESTABLE
    if (clockForTesting != NULL) return clockForTesting();
#endif
    return time(NULL);
}

/* Month names must not follow a locale the hosting process may have chosen. */
void formatTimeStamp(char *buffer, size_t size, const struct tm *localTime) {
    locale_t cLocale = newlocale(LC_ALL_MASK, "C", (locale_t)0);
    if (cLocale != (locale_t)0) {
        strftime_l(buffer, size, "%b%d%Y:%H%M%S", localTime, cLocale);
        freelocale(cLocale);
    } else {
        strftime(buffer, size, "%b%d%Y:%H%M%S", localTime);
    }
}

/* The name of prefix, the current time stamp and the counter; with a filer, the counter first moves to
 * the number reserved for the name (released by the caller with releaseGroupName). */
char *nameWithCounter(const CMPIBroker *broker, CMPIStatus *status, KAVELFiler *filer, const char *prefix,
                      uint32_t *counter) {
    char timeStamp[CCS_TIME_STAMP_BUFFER];
    memset(timeStamp, 0, sizeof(timeStamp));
    time_t now = currentTime();
    struct tm localTime;
    if (localtime_r(&now, &localTime) != NULL) formatTimeStamp(timeStamp, sizeof(timeStamp), &localTime);

    const std::string stem = std::string(prefix) + timeStamp;
    if (filer != NULL) *counter = reserveGroupName(filer, stem.c_str(), *counter);
    const std::string name = kavel::common::generatedGroupName(stem, *counter);
    char *copy = wsistrdup(name.c_str());
    if (copy == NULL) {
        raiseNoMemory(broker, status);
        if (filer != NULL) releaseGroupName(filer, name.c_str());
    }
    (*counter)++;
    return copy;
}

} // namespace

extern "C" {

#ifdef CCS_TESTABLE
void ccsSetClockForTesting(time_t (*clock)(void)) { clockForTesting = clock; }
#endif

char *generateGroupName(const CMPIBroker *broker, CMPIStatus *status, const char *prefix, uint32_t *counter) {
    return nameWithCounter(broker, status, NULL, prefix, counter);
}

char *generateReservedGroupName(const CMPIBroker *broker, CMPIStatus *status, KAVELFiler *filer, const char *prefix,
                                uint32_t *counter) {
    return nameWithCounter(broker, status, filer, prefix, counter);
}

} // extern "C"
