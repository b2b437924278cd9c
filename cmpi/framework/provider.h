// The provider's state behind each MI object and the calls of its three interfaces.
#ifndef KAVEL_FRAMEWORK_PROVIDER_H
#define KAVEL_FRAMEWORK_PROVIDER_H

#include "impl_library.h"

#include "cmpidt.h"
#include "cmpift.h"

#include <optional>
#include <string>

namespace kavel::framework {

struct Provider {
    const CMPIBroker *broker;
    const ImplEntryPoints *impl;
};

extern const CMPIInstanceMIFT instanceProviderTable;
extern const CMPIMethodMIFT methodProviderTable;
extern const CMPIAssociationMIFT associationProviderTable;

// What an MI object's handle points to: the provider and the MI object itself, freed together by cleanup.
struct ProviderObject {
    Provider provider;
    CMPIInstanceMI instanceMI;
    CMPIMethodMI methodMI;
    CMPIAssociationMI associationMI;
};

template <typename MI>
const Provider &providerOf(const MI *mi) {
    return static_cast<const ProviderObject *>(mi->hdl)->provider;
}

// Cleanup of every MI: frees its object and lets go of the provider library.
CMPIStatus releaseProviderObject(void *handle);

// The service paths (or instances) of one storage system, from the provider library's enumerations.
CMPIArray *servicesOf(const Provider &provider, const CMPIContext *context, const CMPIObjectPath *reference,
                      const char *registryName, const char **properties, bool wantInstances, CMPIStatus *status);

// The registry name of the storage system a service path belongs to, through the provider library's
// exists check, which hands over the filer record.
std::optional<std::string> storageSystemOfService(const Provider &provider, const CMPIContext *context,
                                                  const CMPIObjectPath *service);

// Returns the hosting association objects of one storage system: one per service the provider library
// associates with it.
CMPIStatus returnHostingsOf(const Provider &provider, const CMPIContext *context, const CMPIResult *result,
                            const CMPIObjectPath *reference, const std::string &registryName,
                            const char **properties, bool wantInstances);

} // namespace kavel::framework

#endif
