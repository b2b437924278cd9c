// The up-calls the object manager offers providers through the broker: instance enumeration and look-up
// answered by the registered providers, and the class hierarchy for classPathIsA.
#pragma once

#include <functional>
#include <string>

#include "broker.h"
#include "server/schema/cim_model.h"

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
    CMPIStatus deliverIndication(const CMPIContext *ctx, const char *ns, const CMPIInstance *ind) override;

    // Where indications providers deliver go; set before any provider runs.
    using IndicationSink = std::function<void(const std::string &nameSpace, Instance indication)>;
    void deliverIndicationsTo(IndicationSink sink) { indicationSink_ = std::move(sink); }

private:
    const Repository &repository_;
    const ProviderManager &providers_;
    broker::Broker &broker_;
    IndicationSink indicationSink_;

    CMPIEnumeration *enumerate(const CMPIContext *ctx, const CMPIObjectPath *classPath, const char **properties,
                               bool namesOnly, CMPIStatus *rc);
    void fail(CMPIStatus *rc, CMPIrc code, const std::string &message);
};

}  // namespace kavel::cimom
