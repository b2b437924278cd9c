/*
 * The limits of one method call: how many elements an array argument may hold, and how long a call may
 * keep sending changes before it stops and undoes them (docs/configuration.md, "Method calls").
 */
#include <string_view>

#include "ccsimpl.h"
#include "cmpimacs.h"
#include "common/environment_settings.h"

namespace {

using kavel::settings::readSetting;

static_assert(std::string_view(CCS_ARRAY_LIMIT_SETTING) == kavel::settings::kMethodArrayLimit.name);
static_assert(std::string_view(CCS_TIME_BUDGET_SETTING) == kavel::settings::kMethodTimeBudgetMs.name);

/* The end of the calling thread's method call's budget; 0 outside a call. */
thread_local uint64_t callDeadlineMs = 0;

/* Every environment setting of the provider and the storage API library that is set to a text it
 * refuses, logged at the start of each method call: the default holds for it. */
void logRefusedSettings(const CMPIBroker *broker) {
    for (const kavel::settings::WholeNumberSetting &setting : kavel::settings::kEnvironmentSettings) {
        const kavel::settings::SettingValue read = readSetting(setting);
        if (!read.complaint.empty())
            CMTraceMessage(broker, CMPI_LEV_WARNING, CCS_CLASS_NAME, read.complaint.c_str(), NULL);
    }
}

} // namespace

extern "C" {

unsigned long methodArrayLimit(void) { return readSetting(kavel::settings::kMethodArrayLimit).value; }

void beginCallBudget(const CMPIBroker *broker) {
    logRefusedSettings(broker);
    callDeadlineMs = steadyMilliseconds() + readSetting(kavel::settings::kMethodTimeBudgetMs).value;
}

void endCallBudget(void) { callDeadlineMs = 0; }

int callBudgetSpent(const CMPIBroker *broker, CMPIStatus *status) {
    if (callDeadlineMs == 0 || steadyMilliseconds() < callDeadlineMs) return 0;
    raiseFormattedError(broker, status, CMPI_RC_ERR_FAILED,
                        "%s: The call used up its time budget (%s, %llu ms); what it changed is undone",
                        CCS_CLASS_NAME, CCS_TIME_BUDGET_SETTING,
                        static_cast<unsigned long long>(readSetting(kavel::settings::kMethodTimeBudgetMs).value));
    return 1;
}

} // extern "C"
