// The provider's factory functions, the only symbols this library exports.
#include "provider.h"

#include "cim_support.h"

#include <new>
#include <string>

namespace kavel::framework {

CMPIStatus releaseProviderObject(void *handle) {
    delete static_cast<ProviderObject *>(handle);
    releaseImplLibrary();
    return okStatus();
}

namespace {

// One object per MI; each holds the provider library until its cleanup.
ProviderObject *newProviderObject(const CMPIBroker *broker, CMPIStatus *rc) {
    std::string error;
    const ImplEntryPoints *impl = acquireImplLibrary(error);
    if (impl == nullptr) {
        CMPIStatus failure = errorStatus(broker, CMPI_RC_ERR_FAILED, error);
        broker->eft->trace(broker, CMPI_LEV_WARNING, providerName, nullptr, failure.msg);
        if (rc != nullptr) *rc = failure;
        return nullptr;
    }
    ProviderObject *object = new (std::nothrow) ProviderObject{};
    if (object == nullptr) {
        releaseImplLibrary();
        if (rc != nullptr) *rc = errorStatus(broker, CMPI_RC_ERR_FAILED, "insufficient memory");
        return nullptr;
    }
    object->provider = Provider{broker, impl};
    object->instanceMI = CMPIInstanceMI{object, &instanceProviderTable};
    object->methodMI = CMPIMethodMI{object, &methodProviderTable};
    object->associationMI = CMPIAssociationMI{object, &associationProviderTable};
    if (rc != nullptr) *rc = okStatus();
    return object;
}

} // namespace
} // namespace kavel::framework

using kavel::framework::newProviderObject;
using kavel::framework::ProviderObject;

CMPI_EXTERN_C CMPIInstanceMI *KAVEL_CCSProvider_Create_InstanceMI(const CMPIBroker *broker, const CMPIContext *,
                                                                  CMPIStatus *rc) {
    ProviderObject *object = newProviderObject(broker, rc);
    return object != nullptr ? &object->instanceMI : nullptr;
}

CMPI_EXTERN_C CMPIMethodMI *KAVEL_CCSProvider_Create_MethodMI(const CMPIBroker *broker, const CMPIContext *,
                                                              CMPIStatus *rc) {
    ProviderObject *object = newProviderObject(broker, rc);
    return object != nullptr ? &object->methodMI : nullptr;
}

CMPI_EXTERN_C CMPIAssociationMI *KAVEL_CCSProvider_Create_AssociationMI(const CMPIBroker *broker,
                                                                        const CMPIContext *, CMPIStatus *rc) {
    ProviderObject *object = newProviderObject(broker, rc);
    return object != nullptr ? &object->associationMI : nullptr;
}
