// Method interface: the service's methods go to the provider library with the object manager's own
// out-arguments, so what the library writes there is what the client gets.
#include "provider.h"

#include "cim_support.h"
#include "served_classes.h"
#include "provutil.h"

#include <optional>
#include <string>

namespace kavel::framework {
namespace {

bool carriesValue(const CMPIData &data) {
    return data.type != CMPI_null && (data.state & (CMPI_nullValue | CMPI_badValue)) == 0;
}

// A method's return value other than 0 says it did not do what was asked.
bool answeredFailure(const CMPIData &returned) {
    return carriesValue(returned) && returned.type == CMPI_uint32 && returned.value.uint32 != 0;
}

// The registry name of the storage system the target's SystemName encodes, for the intent journal.
// Only decoded, not looked up: the provider looks the storage system up, and refuses a wrong target.
std::optional<std::string> storageSystemOfTarget(const CMPIBroker *broker, const CMPIObjectPath *target) {
    CMPIStatus status = okStatus();
    char *copy = getKeyAsChar(&status, target, "SystemName");
    if (copy == nullptr) return std::nullopt;
    char *filerName = nullptr;
    decodeSystemName(broker, &status, copy, &filerName);
    std::optional<std::string> name;
    if (!failed(status) && filerName != nullptr) name = filerName;
    wsifree(copy);
    return name;
}

CMPIStatus methodCleanup(CMPIMethodMI *mi, const CMPIContext *, CMPIBoolean) { return releaseProviderObject(mi->hdl); }

CMPIStatus invokeMethod(CMPIMethodMI *mi, const CMPIContext *context, const CMPIResult *result,
                        const CMPIObjectPath *target, const char *method, const CMPIArgs *in, CMPIArgs *out) {
    const Provider &provider = providerOf(mi);
    const char *className = classNameOfPath(target);
    if (servedClassNamedBy(className) != ServedClass::Service)
        return errorStatus(provider.broker, CMPI_RC_ERR_NOT_SUPPORTED,
                           std::string("no methods are served for ") + (className != nullptr ? className : "this class"));
    CMPIStatus status = okStatus();
    const std::optional<std::string> storageSystem = storageSystemOfTarget(provider.broker, target);
    if (storageSystem) kavelJournalBeginCall(provider.broker, storageSystem->c_str(), method);
    CMPIData returned = provider.impl->invokeMethod(provider.broker, context, &status, target, method, in, out);
    kavelJournalEndCall(failed(status) || answeredFailure(returned));
    if (carriesValue(returned)) result->ft->returnData(result, &returned.value, returned.type);
    result->ft->returnDone(result);
    return status;
}

} // namespace

const CMPIMethodMIFT methodProviderTable = {CMPIVersion200, CMPIVersion200, providerName, methodCleanup, invokeMethod};

} // namespace kavel::framework
