/*
 * The limits of one method call: how many elements an array argument may hold, and how long a call may
 * keep sending changes before it stops and undoes them (docs/configuration.md, "Method calls").
 */
#include <stdlib.h>

#include "ccsimpl.h"

namespace {

const unsigned long defaultArrayLimit = 4096;       /* as many LUN ids as a group has */
const unsigned long defaultTimeBudgetMs = 120000;   /* well inside the time-outs of common clients */

/* A positive whole number from the environment, or the default. */
unsigned long settingFromEnvironment(const char *name, unsigned long fallback) {
    const char *text = getenv(name);
    if (text == NULL || *text == '\0') return fallback;
    char *end = NULL;
    unsigned long value = strtoul(text, &end, 10);
    return *end == '\0' && value > 0 && text[0] != '-' ? value : fallback;
}

/* The end of the calling thread's method call's budget; 0 outside a call. */
thread_local uint64_t callDeadlineMs = 0;

} // namespace

extern "C" {

unsigned long methodArrayLimit(void) { return settingFromEnvironment(CCS_ARRAY_LIMIT_SETTING, defaultArrayLimit); }

void beginCallBudget(void) {
    callDeadlineMs = steadyMilliseconds() + settingFromEnvironment(CCS_TIME_BUDGET_SETTING, defaultTimeBudgetMs);
}

void endCallBudget(void) { callDeadlineMs = 0; }

int callBudgetSpent(const CMPIBroker *broker, CMPIStatus *status) {
    if (callDeadlineMs == 0 || steadyMilliseconds() < callDeadlineMs) return 0;
    raiseFormattedError(broker, status, CMPI_RC_ERR_FAILED,
                        "%s: The call used up its time budget (%s, %lu ms); what it changed is undone",
                        CCS_CLASS_NAME, CCS_TIME_BUDGET_SETTING,
                        settingFromEnvironment(CCS_TIME_BUDGET_SETTING, defaultTimeBudgetMs));
    return 1;
}

} // extern "C"
