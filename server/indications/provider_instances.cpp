/*
 * Reads one instance through the broker's getInstance function and converts it from CMPI form. A
 * failed status, a null instance and a thrown CimError all end as an empty result, with the reason
 * going only to the debug log.
 */
#include "server/indications/provider_instances.h"

#include <spdlog/spdlog.h>

#include "broker.h"
#include "server/providers/cmpi_bridge.h"

namespace kavel::indications {

std::optional<cimom::Instance> ProviderInstanceReader::read(const cimom::ObjectPath &path) {
    // Made first, so it is destroyed last, after the bridge, on every way out.
    broker::Broker::CallScope scope = broker_.beginCall();
    const CMPIBroker *cmpi = broker_.cmpi();
    cimom::CmpiBridge bridge(cmpi, repository_);
    try {
        CMPIContext *context = broker_.newContext(path.nameSpace);
        CMPIStatus status{CMPI_RC_OK, nullptr};
        CMPIInstance *instance = cmpi->bft->getInstance(cmpi, context, bridge.toObjectPath(path), nullptr, &status);
        if (status.rc != CMPI_RC_OK || instance == nullptr) {
            // Not found is an ordinary answer and is not logged.
            if (status.rc != CMPI_RC_ERR_NOT_FOUND) {
                const char *message = status.msg ? status.msg->ft->getCharPtr(status.msg, nullptr) : nullptr;
                spdlog::debug("indications: {} not read: {}", path.toString(), message ? message : "no reason given");
            }
            return std::nullopt;
        }
        cimom::Instance read = bridge.fromInstance(instance);
        // The result carries the namespace asked for, whatever the converted path held.
        read.path.nameSpace = path.nameSpace;
        return read;
    } catch (const cimom::CimError &error) {
        spdlog::debug("indications: {} not read: {}", path.toString(), error.description);
        return std::nullopt;
    }
}

}  // namespace kavel::indications
