// The CIM operations: class operations answered from the repository, instance, association and method
// operations answered by the registered providers through the broker.
#pragma once

#include <string>

#include "audit.h"
#include "cimxml.h"
#include "providers.h"
#include "repository.h"

namespace kavel::broker {
class Broker;
}

namespace kavel::cimom {

class Operations {
public:
    // hostName is the host named in the instance paths of association answers.
    Operations(const Repository &repository, const ProviderManager &providers, broker::Broker &broker,
               std::string hostName)
        : repository_(repository), providers_(providers), broker_(broker), hostName_(std::move(hostName)) {}

    // The answer to a parsed request: its result, or an ERROR element with the CIM status. The caller's user
    // is the principal providers see in their context; the log tells how the request ended (audit.h).
    std::string execute(const CimRequest &request, const Caller &caller) const;
    // True for the operations answered from the class repository alone, without a provider.
    static bool answeredFromRepository(const CimRequest &request);

private:
    const Repository &repository_;
    const ProviderManager &providers_;
    broker::Broker &broker_;
    std::string hostName_;

    class Call;
    void getClass(const CimRequest &request, XmlWriter &out) const;
    void enumerateClassNames(const CimRequest &request, XmlWriter &out) const;
    void enumerateClasses(const CimRequest &request, XmlWriter &out) const;
    void enumerateInstanceNames(Call &call, XmlWriter &out) const;
    void enumerateInstances(Call &call, XmlWriter &out) const;
    void getInstance(Call &call, XmlWriter &out) const;
    void associatorsOrReferences(Call &call, XmlWriter &out, bool associators, bool namesOnly) const;
    // Returns the method's return value as text, "" when it has none.
    std::string invokeMethod(Call &call, XmlWriter &out) const;
};

}  // namespace kavel::cimom
