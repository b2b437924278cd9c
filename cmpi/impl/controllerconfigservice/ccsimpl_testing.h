/*
 * Test hooks of the provider library, present only in the ccs_testable library.
 */
#ifndef KAVEL_CCSIMPL_TESTING_H
#define KAVEL_CCSIMPL_TESTING_H

#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Makes generateGroupName read the calendar time from clock instead of time(); NULL restores time(). */
void ccsSetClockForTesting(time_t (*clock)(void));

#ifdef __cplusplus
}
#endif

#endif
