// The CIM operations: class operations answered from the repository, instance, association and method
// operations answered by the registered providers through the broker.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "audit.h"
#include "cimxml.h"
#include "providers.h"
#include "pull_operations.h"
#include "repository.h"

namespace kavel::broker {
class Broker;
}

namespace kavel::cimom {

// How an enumeration's instances are shaped: the requested class whose properties alone are kept (null with
// DeepInheritance), qualifiers and origins, the property list.
struct EnumerationShape {
    const CimClass *requested = nullptr;
    InstanceFilter filter;
    std::optional<std::vector<std::string>> properties;
};

// What an association operation answers, paths completed with host and namespace, each once; for an
// object name that names a class, the IRETURNVALUE written from the schema instead.
struct AssociationAnswer {
    std::vector<ObjectPath> paths;
    std::vector<Instance> instances;
    InstanceFilter filter;
    std::optional<std::string> classAnswer;
};

class Operations {
public:
    // hostName is the host named in the instance paths of association answers.
    Operations(const Repository &repository, const ProviderManager &providers, broker::Broker &broker,
               std::string hostName)
        : repository_(repository), providers_(providers), broker_(broker), hostName_(std::move(hostName)) {}

    // The answer to a parsed request: its result, or an ERROR element with the CIM status. The caller's user
    // is the principal providers see in their context; the log tells how the request ended (audit.h).
    std::string execute(const CimRequest &request, const Caller &caller) const;

private:
    const Repository &repository_;
    const ProviderManager &providers_;
    broker::Broker &broker_;
    std::string hostName_;
    mutable EnumerationContexts contexts_;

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

    // What enumerations, association operations and their pull forms share.
    std::vector<const CimClass *> servedClasses(const std::string &nameSpace, const CimClass &cls) const;
    std::vector<ObjectPath> instanceNamesOf(Call &call, const CimClass &served) const;
    EnumerationShape enumerationShape(const CimRequest &request, const CimClass &cls) const;
    std::vector<Instance> instancesOf(Call &call, const CimClass &served, const EnumerationShape &shape) const;
    // The same one at a time, so that a caller keeps only what it makes of each.
    void forEachInstanceOf(Call &call, const CimClass &served, const EnumerationShape &shape,
                           const std::function<void(Instance &)> &use) const;
    AssociationAnswer associationAnswer(Call &call, bool associators, bool namesOnly,
                                        const char *objectParameter) const;

    // The pull operations (pull_operations.cpp).
    void openEnumeration(Call &call, XmlWriter &out, bool paths) const;
    void openAssociation(Call &call, XmlWriter &out, bool associators, bool paths) const;
    void pull(Call &call, XmlWriter &out, bool paths) const;
    void closeEnumeration(Call &call, XmlWriter &out) const;
    void enumerationCount(Call &call, XmlWriter &out) const;
    void answerPull(Call &call, XmlWriter &out, std::unique_ptr<EnumerationContext> context, uint32_t maxObjects) const;
    bool fetchNextClass(Call &call, EnumerationContext &context) const;
};

}  // namespace kavel::cimom
