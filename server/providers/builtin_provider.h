// What the object manager's own providers share: an MI call's exceptions turned into its CMPI status, and
// instances returned.
#pragma once

#include <exception>
#include <string>
#include <vector>

#include "broker.h"
#include "server/cimxml/cim_status.h"
#include "server/providers/cmpi_bridge.h"
#include "server/schema/cim_model.h"

namespace kavel::cimom {

inline CMPIStatus failureStatus(broker::Broker &broker, int code, const std::string &message) {
    return CMPIStatus{static_cast<CMPIrc>(code), broker.newString(message)};
}

// Runs an MI call's body; a CimError it throws becomes its status, any other exception CIM_ERR_FAILED with
// the component named.
template <typename Body>
CMPIStatus guardedStatus(broker::Broker &broker, const char *component, Body &&body) {
    try {
        body();
        return CMPIStatus{CMPI_RC_OK, nullptr};
    } catch (const CimError &error) {
        return failureStatus(broker, error.code, error.description);
    } catch (const std::exception &error) {
        return failureStatus(broker, kCimErrFailed, std::string(component) + ": " + error.what());
    }
}

// Returns the instances, or their paths, and ends the result.
inline void returnInstances(broker::Broker &broker, const Repository &repository, const CMPIResult *result,
                            const std::vector<Instance> &instances, bool namesOnly) {
    CmpiBridge bridge(broker.cmpi(), repository);
    for (const auto &instance : instances) {
        if (namesOnly) result->ft->returnObjectPath(result, bridge.toObjectPath(instance.path));
        else result->ft->returnInstance(result, bridge.toInstance(instance));
    }
    result->ft->returnDone(result);
}

}  // namespace kavel::cimom
