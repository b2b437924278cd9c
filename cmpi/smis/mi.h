// The instance, association and method interfaces of a storage provider, made from its ProviderDef.
#ifndef KAVEL_SMIS_MI_H
#define KAVEL_SMIS_MI_H

#include "cmpi/smis/model.h"

#include "cmpidt.h"
#include "cmpift.h"
#include "cmpios.h"

namespace kavel::smis {

CMPIInstanceMI *newInstanceMI(const ProviderDef &provider, const CMPIBroker *broker, CMPIStatus *rc);
CMPIAssociationMI *newAssociationMI(const ProviderDef &provider, const CMPIBroker *broker, CMPIStatus *rc);
CMPIMethodMI *newMethodMI(const ProviderDef &provider, const CMPIBroker *broker, CMPIStatus *rc);

// Every provider of the library, for objects one provider names and another serves.
const std::vector<const ProviderDef *> &libraryProviders();

}  // namespace kavel::smis

// The three factory functions of a provider, the only symbols the library exports for it.
#define KAVEL_SMIS_FACTORIES(providerName, definition)                                                          \
    CMPI_EXTERN_C CMPIInstanceMI *providerName##_Create_InstanceMI(const CMPIBroker *broker, const CMPIContext *, \
                                                                   CMPIStatus *rc) {                            \
        return kavel::smis::newInstanceMI(definition, broker, rc);                                              \
    }                                                                                                           \
    CMPI_EXTERN_C CMPIAssociationMI *providerName##_Create_AssociationMI(const CMPIBroker *broker,             \
                                                                         const CMPIContext *, CMPIStatus *rc) { \
        return kavel::smis::newAssociationMI(definition, broker, rc);                                           \
    }                                                                                                           \
    CMPI_EXTERN_C CMPIMethodMI *providerName##_Create_MethodMI(const CMPIBroker *broker, const CMPIContext *,     \
                                                               CMPIStatus *rc) {                                \
        return kavel::smis::newMethodMI(definition, broker, rc);                                                \
    }

#endif
