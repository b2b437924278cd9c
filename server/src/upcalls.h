// The up-calls the object manager offers providers through the broker: instance enumeration and look-up
// answered by the registered providers, and the class hierarchy for classPathIsA.
#pragma once

#include "broker.h"

namespace kavel::cimom {

class Repository;
class ProviderManager;

class ObjectManagerUpcalls : public broker::Upcalls {
public:
    ObjectManagerUpcalls(const Repository &repository, const ProviderManager &providers, broker::Broker &broker)
        : repository_(repository), providers_(providers), broker_(broker) {}

    CMPIEnumeration *enumerateInstanceNames(const CMPIContext *ctx, const CMPIObjectPath *classPath,
                                            CMPIStatus *rc) override;
    CMPIEnumeration *enumerateInstances(const CMPIContext *ctx, const CMPIObjectPath *classPath,
                                        const char **properties, CMPIStatus *rc) override;
    CMPIInstance *getInstance(const CMPIContext *ctx, const CMPIObjectPath *instPath, const char **properties,
                              CMPIStatus *rc) override;
    bool classIsA(const char *nameSpace, const char *className, const char *superClass) override;

private:
    const Repository &repository_;
    const ProviderManager &providers_;
    broker::Broker &broker_;

    CMPIEnumeration *enumerate(const CMPIContext *ctx, const CMPIObjectPath *classPath, const char **properties,
                               bool namesOnly, CMPIStatus *rc);
    void fail(CMPIStatus *rc, CMPIrc code, const std::string &message);
};

}  // namespace kavel::cimom
