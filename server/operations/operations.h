// The CIM operations: class operations answered from the repository, instance, association and method
// operations answered by the registered providers through the broker.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "server/cimxml/cimxml.h"
#include "server/operations/answer_sink.h"
#include "server/operations/audit.h"
#include "server/operations/pull_operations.h"
#include "server/providers/providers.h"
#include "server/schema/repository.h"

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

// What an association operation asks for. For References and ReferenceNames, assocClass holds their
// ResultClass: the association class.
struct AssociationQuery {
    bool associators;
    bool namesOnly;
    ObjectPath object;
    std::string assocClass;
    std::string resultClass;
    std::optional<std::string> role;
    std::optional<std::string> resultRole;
    InstanceFilter filter;
    std::optional<std::vector<std::string>> properties;
    std::vector<std::string> associationClasses;  // the schema's association classes the query reaches
};

class Operations {
public:
    // hostName is the host named in the instance paths of association answers.
    Operations(const Repository &repository, const ProviderManager &providers, broker::Broker &broker,
               std::string hostName)
        : repository_(repository), providers_(providers), broker_(broker), hostName_(std::move(hostName)) {}

    // The answer to a parsed request: its result, or an ERROR element with the CIM status. The caller's user
    // is the principal providers see in their context; the log tells how the request ended (audit.h).
    // With a sink, enumerations and association operations hand on their answer in parts as they write it
    // (answer_sink.h), and the rest of it is returned; "" when the sink ended it with an error, or when the
    // client went away.
    std::string execute(const CimRequest &request, const Caller &caller, AnswerSink *sink = nullptr) const;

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
    void getProperty(Call &call, XmlWriter &out) const;
    void createInstance(Call &call, XmlWriter &out) const;
    void modifyInstance(Call &call, XmlWriter &out) const;
    void deleteInstance(Call &call, XmlWriter &out) const;
    // The instance an operation carries, its properties typed as the class declares them; throws
    // CIM_ERR_INVALID_PARAMETER for a property the class does not have.
    Instance instanceArgument(Call &call, const char *name) const;
    // The provider that serves the class itself in the request's namespace; throws CIM_ERR_NOT_SUPPORTED.
    const LoadedProvider &changingProvider(Call &call, const std::string &className) const;
    // The instance the provider of the class or its nearest superclass answers for the path; throws
    // CIM_ERR_NOT_FOUND when there is none.
    Instance readInstance(Call &call, const ObjectPath &path, const char **properties) const;
    void associatorsOrReferences(Call &call, XmlWriter &out, bool associators, bool namesOnly) const;
    // Returns the method's return value as text, "" when it has none.
    std::string invokeMethod(Call &call, XmlWriter &out) const;

    // What enumerations, association operations and their pull forms share. The forEach functions hand on
    // each item as its provider returns it (each once, paths completed), so that a caller keeps only what it
    // makes of it; use answers false to stop the provider.
    std::vector<const CimClass *> servedClasses(const std::string &nameSpace, const CimClass &cls) const;
    void forEachInstanceNameOf(Call &call, const CimClass &served, const std::function<bool(ObjectPath &)> &use) const;
    EnumerationShape enumerationShape(const CimRequest &request, const CimClass &cls) const;
    void forEachInstanceOf(Call &call, const CimClass &served, const EnumerationShape &shape,
                           const std::function<bool(Instance &)> &use) const;
    // Reads and checks an association operation's parameters (objectParameter names the object).
    AssociationQuery associationQuery(Call &call, bool associators, bool namesOnly, const char *objectParameter) const;
    void forEachAssociated(Call &call, const AssociationQuery &query, const std::function<bool(ObjectPath &)> &usePath,
                           const std::function<bool(Instance &)> &useInstance) const;

    // The pull operations (pull_operations.cpp).
    struct PullJob;
    std::shared_ptr<PullJob> newPullJob(const Call &call, bool paths) const;
    void openEnumeration(Call &call, XmlWriter &out, bool paths) const;
    void openAssociation(Call &call, XmlWriter &out, bool associators, bool paths) const;
    void pull(Call &call, XmlWriter &out, bool paths) const;
    void closeEnumeration(Call &call, XmlWriter &out) const;
    void enumerationCount(Call &call, XmlWriter &out) const;
    void answerPull(XmlWriter &out, std::unique_ptr<EnumerationContext> context, uint32_t maxObjects) const;
    void writeEnumeration(const PullJob &job, ItemFeed &feed) const;
    void writeAssociation(const PullJob &job, ItemFeed &feed) const;
};

}  // namespace kavel::cimom
