#include "provider.h"

#include "cim_support.h"
#include "provutil.h"
#include "storage_systems.h"

namespace kavel::framework {

CMPIArray *servicesOf(const Provider &provider, const CMPIContext *context, const CMPIObjectPath *reference,
                      const char *registryName, const char **properties, bool wantInstances, CMPIStatus *status) {
    if (wantInstances)
        return provider.impl->enumInstances(provider.broker, context, status, reference, registryName, properties);
    return provider.impl->enumInstNames(provider.broker, context, status, reference, registryName);
}

std::optional<std::string> storageSystemOfService(const Provider &provider, const CMPIContext *context,
                                                  const CMPIObjectPath *service) {
    KAVELFiler *filer = nullptr;
    int matched = provider.impl->exists(provider.broker, context, service, &filer);
    std::optional<std::string> name;
    if (matched != 0 && filer != nullptr && filer->name != nullptr) name = filer->name;
    freeFiler(filer);
    return name;
}

CMPIStatus returnHostingsOf(const Provider &provider, const CMPIContext *context, const CMPIResult *result,
                            const CMPIObjectPath *reference, const std::string &registryName,
                            const char **properties, bool wantInstances) {
    CMPIStatus status = okStatus();
    CMPIObjectPath *system = storageSystemPath(provider.broker, reference, registryName, &status);
    if (failed(status)) return status;
    CMPIArray *services =
        provider.impl->getAssociatorPath(provider.broker, context, &status, reference, registryName.c_str());
    if (failed(status) || services == nullptr) return status;
    CMPICount count = services->ft->getSize(services, &status);
    for (CMPICount index = 0; !failed(status) && index < count; ++index) {
        CMPIData service = services->ft->getElementAt(services, index, &status);
        if (failed(status) || service.type != CMPI_ref) continue;
        if (wantInstances) {
            CMPIInstance *instance =
                hostingInstance(provider.broker, reference, system, service.value.ref, properties, &status);
            if (!failed(status)) status = result->ft->returnInstance(result, instance);
        } else {
            CMPIObjectPath *path = hostingPath(provider.broker, reference, system, service.value.ref, &status);
            if (!failed(status)) status = result->ft->returnObjectPath(result, path);
        }
    }
    return status;
}

} // namespace kavel::framework
