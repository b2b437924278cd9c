#include "server/operations/operations.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <optional>
#include <set>
#include <unordered_set>

#include <spdlog/spdlog.h>

#include "broker.h"
#include "server/cimxml/cim_status.h"
#include "server/operations/operation_call.h"
#include "server/providers/cmpi_bridge.h"

namespace kavel::cimom {

namespace {

void refuseRepeatedParameters(const CimRequest &request) {
    std::set<std::string> seen;
    for (const auto &argument : request.arguments)
        if (!seen.insert(toLower(argument.name)).second)
            invalidParameter("parameter " + argument.name + " is given more than once");
}

// Keeps the NULL-ended name array a CMPI call takes alive with the names it points into.
class NameArray {
public:
    explicit NameArray(const std::optional<std::vector<std::string>> &names) : names_(names) {
        if (!names_) return;
        for (const auto &name : *names_) pointers_.push_back(name.c_str());
        pointers_.push_back(nullptr);
    }
    const char **get() { return names_ ? pointers_.data() : nullptr; }

private:
    std::optional<std::vector<std::string>> names_;
    std::vector<const char *> pointers_;
};

const char *nullIfEmpty(const std::string &value) { return value.empty() ? nullptr : value.c_str(); }
const char *nullIfEmpty(const std::optional<std::string> &value) { return value ? nullIfEmpty(*value) : nullptr; }

CimType declaredOrGiven(CimType declared, const Value &value) {
    return declared == CimType::None ? value.type : declared;
}

}  // namespace

std::string Operations::execute(const CimRequest &request, const Caller &caller, AnswerSink *sink) const {
    const std::string &principal = caller.user;
    using ClassOperation = void (Operations::*)(const CimRequest &, XmlWriter &) const;
    using ProviderOperation = std::function<void(const Operations &, Call &, XmlWriter &)>;
    static const std::vector<std::pair<const char *, ClassOperation>> classOperations{
        {"GetClass", &Operations::getClass},
        {"EnumerateClassNames", &Operations::enumerateClassNames},
        {"EnumerateClasses", &Operations::enumerateClasses},
    };
    static const std::vector<std::pair<const char *, ProviderOperation>> providerOperations{
        {"EnumerateInstanceNames", &Operations::enumerateInstanceNames},
        {"EnumerateInstances", &Operations::enumerateInstances},
        {"GetInstance", &Operations::getInstance},
        {"GetProperty", &Operations::getProperty},
        {"CreateInstance", &Operations::createInstance},
        {"ModifyInstance", &Operations::modifyInstance},
        {"DeleteInstance", &Operations::deleteInstance},
        {"Associators", [](const Operations &o, Call &c, XmlWriter &x) { o.associatorsOrReferences(c, x, true, false); }},
        {"AssociatorNames", [](const Operations &o, Call &c, XmlWriter &x) { o.associatorsOrReferences(c, x, true, true); }},
        {"References", [](const Operations &o, Call &c, XmlWriter &x) { o.associatorsOrReferences(c, x, false, false); }},
        {"ReferenceNames", [](const Operations &o, Call &c, XmlWriter &x) { o.associatorsOrReferences(c, x, false, true); }},
        {"OpenEnumerateInstances", [](const Operations &o, Call &c, XmlWriter &x) { o.openEnumeration(c, x, false); }},
        {"OpenEnumerateInstancePaths", [](const Operations &o, Call &c, XmlWriter &x) { o.openEnumeration(c, x, true); }},
        {"OpenAssociatorInstances", [](const Operations &o, Call &c, XmlWriter &x) { o.openAssociation(c, x, true, false); }},
        {"OpenAssociatorInstancePaths", [](const Operations &o, Call &c, XmlWriter &x) { o.openAssociation(c, x, true, true); }},
        {"OpenReferenceInstances", [](const Operations &o, Call &c, XmlWriter &x) { o.openAssociation(c, x, false, false); }},
        {"OpenReferenceInstancePaths", [](const Operations &o, Call &c, XmlWriter &x) { o.openAssociation(c, x, false, true); }},
        {"PullInstancesWithPath", [](const Operations &o, Call &c, XmlWriter &x) { o.pull(c, x, false); }},
        {"PullInstancePaths", [](const Operations &o, Call &c, XmlWriter &x) { o.pull(c, x, true); }},
        {"CloseEnumeration", &Operations::closeEnumeration},
        {"EnumerationCount", &Operations::enumerationCount},
    };
    // The answer is written as the operation runs; on an error it is dropped for an ERROR answer, or, when
    // a part of it is already out, the sink ends it with the error.
    ResponseWriter response(request.messageId, request.intrinsic, request.methodName);
    AnswerParts parts{sink};
    auto failed = [&](const CimError &error) {
        logFailure(caller, request, error);
        if (!parts.sent) return errorResponse(request.messageId, request.intrinsic, request.methodName, error);
        sink->fail(error);
        return std::string();
    };
    try {
        if (!repository_.hasNamespace(request.nameSpace))
            throw CimError{kCimErrInvalidNamespace, "namespace " + request.nameSpace + " is not served"};
        auto servedWithArguments = [&request] {
            if (request.unreadArgument) throw *request.unreadArgument;
            refuseRepeatedParameters(request);
        };
        if (!request.intrinsic) {
            servedWithArguments();
            Call call(*this, request, principal, invocationFlags(request), parts);
            std::string returned = invokeMethod(call, response.xml());
            logSuccess(caller, request, returned);
            return response.finish();
        }
        for (const auto &[name, operation] : classOperations)
            if (iequals(name, request.methodName)) {
                servedWithArguments();
                (this->*operation)(request, response.xml());
                return response.finish();
            }
        for (const auto &[name, operation] : providerOperations)
            if (iequals(name, request.methodName)) {
                servedWithArguments();
                Call call(*this, request, principal, invocationFlags(request), parts);
                operation(*this, call, response.xml());
                return response.finish();
            }
        throw CimError{kCimErrNotSupported, "operation " + request.methodName + " is not supported"};
    } catch (const AnswerAbandoned &) {
        logFailure(caller, request, CimError{kCimErrFailed, "the client went away before the whole answer was sent"});
        return std::string();
    } catch (const CimError &error) {
        return failed(error);
    } catch (const std::exception &error) {
        spdlog::error("{} failed: {}", request.methodName, error.what());
        return failed(CimError{kCimErrFailed, std::string("internal error: ") + error.what()});
    } catch (...) {
        spdlog::error("{} failed with an exception of unknown type", request.methodName);
        return failed(CimError{kCimErrFailed, "internal error"});
    }
}

// ------------------------------------------------------------------ class operations

void Operations::getClass(const CimRequest &request, XmlWriter &out) const {
    allowOnly(request, {"ClassName", "LocalOnly", "IncludeQualifiers", "IncludeClassOrigin", "PropertyList"});
    auto name = text(request, "ClassName");
    if (!name) invalidParameter("ClassName is missing");
    const CimClass *cls = repository_.findClass(*name);
    if (!cls) throw CimError{kCimErrNotFound, "class " + *name + " does not exist in namespace " + request.nameSpace};
    ClassFilter filter{flag(request, "LocalOnly", true), flag(request, "IncludeQualifiers", true),
                       flag(request, "IncludeClassOrigin", false), propertyList(request)};
    out.open("IRETURNVALUE");
    writeClass(out, *cls, filter);
    out.close();
}

void Operations::enumerateClassNames(const CimRequest &request, XmlWriter &out) const {
    allowOnly(request, {"ClassName", "DeepInheritance"});
    std::string name = text(request, "ClassName").value_or("");
    if (!name.empty() && !repository_.findClass(name))
        throw CimError{kCimErrInvalidClass, "class " + name + " does not exist in namespace " + request.nameSpace};
    out.open("IRETURNVALUE");
    for (const CimClass *cls : repository_.subclasses(name, flag(request, "DeepInheritance", false)))
        out.element("CLASSNAME", "", {{"NAME", cls->name}});
    out.close();
}

void Operations::enumerateClasses(const CimRequest &request, XmlWriter &out) const {
    allowOnly(request, {"ClassName", "DeepInheritance", "LocalOnly", "IncludeQualifiers", "IncludeClassOrigin"});
    std::string name = text(request, "ClassName").value_or("");
    if (!name.empty() && !repository_.findClass(name))
        throw CimError{kCimErrInvalidClass, "class " + name + " does not exist in namespace " + request.nameSpace};
    ClassFilter filter{flag(request, "LocalOnly", true), flag(request, "IncludeQualifiers", true),
                       flag(request, "IncludeClassOrigin", false), std::nullopt};
    out.open("IRETURNVALUE");
    for (const CimClass *cls : repository_.subclasses(name, flag(request, "DeepInheritance", false)))
        writeClass(out, *cls, filter);
    out.close();
}

// ------------------------------------------------------------------ instance operations

namespace {

// Shapes an instance a provider returned to what the request asked for: the listed properties (and with
// DeepInheritance off only those of the requested class), with declared types, qualifiers and origins.
void shapeInstance(Instance &instance, const Repository &repository, const CimClass *requested,
                   const std::optional<std::vector<std::string>> &properties, const InstanceFilter &filter) {
    if (instance.className.empty()) instance.className = instance.path.className;
    const CimClass *own = repository.findClass(instance.className);
    std::vector<Property> kept;
    for (auto &property : instance.properties) {
        if (!propertyListed(properties, property.name)) continue;
        if (requested && !requested->findProperty(property.name)) continue;
        const Property *declared = own ? own->findProperty(property.name) : nullptr;
        if (declared) {
            property.name = declared->name;
            if (property.value.isNull || property.type == CimType::None) {
                property.type = declared->type;
                property.isArray = declared->isArray;
            }
            property.referenceClass = declared->referenceClass;
            markEmbedded(property, *declared);
            if (filter.includeQualifiers) property.qualifiers = declared->qualifiers;
            if (filter.includeClassOrigin) property.classOrigin = declared->classOrigin;
        }
        kept.push_back(std::move(property));
    }
    instance.properties = std::move(kept);
}

// The key by which answers from several providers are told apart: the path in the request's namespace.
std::string canonicalIn(ObjectPath path, const std::string &nameSpace) {
    path.nameSpace = nameSpace;
    return path.canonical();
}

// Tells whether a path comes for the first time in one answer. It keeps two 64-bit digests of each canonical
// path instead of the path itself, so that what it keeps per item stays small.
class SeenPaths {
public:
    bool firstTime(const std::string &canonical) {
        std::uint64_t fnv = 0xcbf29ce484222325ull;
        for (unsigned char c : canonical) fnv = (fnv ^ c) * 0x100000001b3ull;
        return seen_.insert(Digest{std::hash<std::string>{}(canonical), fnv}).second;
    }

private:
    struct Digest {
        std::uint64_t first;
        std::uint64_t second;
        bool operator==(const Digest &) const = default;
    };
    struct DigestHash {
        std::size_t operator()(const Digest &digest) const { return digest.first ^ (digest.second * 0x9e3779b97f4a7c15ull); }
    };
    std::unordered_set<Digest, DigestHash> seen_;
};

// Runs what a result sink does with an item: an exception is kept for the caller to throw after the provider
// call (it must not cross the provider), and refuses the item.
template <typename Use>
bool handOn(std::exception_ptr &failure, Use use) {
    try {
        return use();
    } catch (...) {
        failure = std::current_exception();
        return false;
    }
}

}  // namespace

std::vector<const CimClass *> Operations::servedClasses(const std::string &nameSpace, const CimClass &cls) const {
    std::vector<const CimClass *> served;
    for (const CimClass *candidate : repository_.classAndSubclasses(cls.name))
        if (providers_.instanceProvider(nameSpace, candidate->name)) served.push_back(candidate);
    return served;
}

void Operations::forEachInstanceNameOf(Call &call, const CimClass &served,
                                       const std::function<bool(ObjectPath &)> &use) const {
    const LoadedProvider *provider = providers_.instanceProvider(call.request.nameSpace, served.name);
    ObjectPath classPath{"", call.request.nameSpace, served.name, {}};
    SeenPaths seen;
    std::exception_ptr failure;
    bool stopped = false;
    // Each path is converted as the provider returns it, the broker objects of converting it freed with it.
    broker::Result result = call.newResult([&](const CMPIData &item) {
        if (item.type != CMPI_ref || !item.value.ref) return true;
        auto itemScope = broker_.beginCall();
        return handOn(failure, [&] {
            ObjectPath path = call.bridge.fromObjectPath(item.value.ref);
            if (!seen.firstTime(canonicalIn(path, call.request.nameSpace))) return true;
            stopped = !use(path);
            return !stopped;
        });
    });
    CMPIStatus status = provider->instanceMI->ft->enumerateInstanceNames(
        provider->instanceMI, call.context, result.cmpi(), call.bridge.toObjectPath(classPath));
    if (failure) std::rethrow_exception(failure);
    if (!stopped) throwOnError(status, "EnumerateInstanceNames of " + served.name + " failed");
}

EnumerationShape Operations::enumerationShape(const CimRequest &request, const CimClass &cls) const {
    bool deep = flag(request, "DeepInheritance", true);
    return EnumerationShape{deep ? nullptr : &cls,
                            {flag(request, "IncludeQualifiers", false), flag(request, "IncludeClassOrigin", false)},
                            propertyList(request)};
}

void Operations::forEachInstanceOf(Call &call, const CimClass &served, const EnumerationShape &shape,
                                   const std::function<bool(Instance &)> &use) const {
    const LoadedProvider *provider = providers_.instanceProvider(call.request.nameSpace, served.name);
    NameArray names(shape.properties);
    ObjectPath classPath{"", call.request.nameSpace, served.name, {}};
    SeenPaths seen;
    std::exception_ptr failure;
    bool stopped = false;
    // Each instance is converted as the provider returns it, so the result keeps no copy of the answer, and
    // the broker objects of converting it are freed with it.
    broker::Result result = call.newResult([&](const CMPIData &item) {
        if (item.type != CMPI_instance || !item.value.inst) return true;
        auto itemScope = broker_.beginCall();
        return handOn(failure, [&] {
            Instance converted = call.bridge.fromInstance(item.value.inst);
            if (converted.path.className.empty()) converted.path.className = served.name;
            if (!seen.firstTime(canonicalIn(converted.path, call.request.nameSpace))) return true;
            shapeInstance(converted, repository_, shape.requested, shape.properties, shape.filter);
            stopped = !use(converted);
            return !stopped;
        });
    });
    CMPIStatus status = provider->instanceMI->ft->enumerateInstances(
        provider->instanceMI, call.context, result.cmpi(), call.bridge.toObjectPath(classPath), names.get());
    if (failure) std::rethrow_exception(failure);
    if (!stopped) throwOnError(status, "EnumerateInstances of " + served.name + " failed");
}

void Operations::enumerateInstanceNames(Call &call, XmlWriter &out) const {
    allowOnly(call.request, {"ClassName"});
    const CimClass &cls = call.requireClass(call.className("ClassName", true), kCimErrInvalidClass);
    std::vector<const CimClass *> served = servedClasses(call.request.nameSpace, cls);
    // Each provider call's own paths are checked for repeats as they come; across classes only with several.
    SeenPaths seen;
    out.open("IRETURNVALUE");
    for (const CimClass *each : served)
        forEachInstanceNameOf(call, *each, [&](ObjectPath &name) {
            if (served.size() == 1 || seen.firstTime(canonicalIn(name, call.request.nameSpace)))
                writeInstanceName(out, name);
            call.sendPart(out);
            return true;
        });
    out.close();
}

void Operations::enumerateInstances(Call &call, XmlWriter &out) const {
    const CimRequest &request = call.request;
    allowOnly(request, {"ClassName", "LocalOnly", "DeepInheritance", "IncludeQualifiers", "IncludeClassOrigin",
                        "PropertyList"});
    const CimClass &cls = call.requireClass(call.className("ClassName", true), kCimErrInvalidClass);
    EnumerationShape shape = enumerationShape(request, cls);
    std::vector<const CimClass *> served = servedClasses(request.nameSpace, cls);
    // Each provider call's own instances are checked for repeats as they come; across classes only with several.
    SeenPaths seen;
    // Written as the providers return them, and sent on in parts when there is a sink.
    out.open("IRETURNVALUE");
    for (const CimClass *each : served)
        forEachInstanceOf(call, *each, shape, [&](Instance &instance) {
            if (served.size() > 1 && !seen.firstTime(canonicalIn(instance.path, request.nameSpace))) return true;
            out.open("VALUE.NAMEDINSTANCE");
            writeInstanceName(out, instance.path);
            writeInstance(out, instance, shape.filter);
            out.close();
            call.sendPart(out);
            return true;
        });
    out.close();
}

void Operations::getInstance(Call &call, XmlWriter &out) const {
    const CimRequest &request = call.request;
    allowOnly(request, {"InstanceName", "LocalOnly", "IncludeQualifiers", "IncludeClassOrigin", "PropertyList"});
    ObjectPath path = call.objectName("InstanceName");
    if (path.isClassPath()) invalidParameter("InstanceName must name an instance");
    call.requireClass(path.className, kCimErrInvalidClass);
    InstanceFilter filter{flag(request, "IncludeQualifiers", false), flag(request, "IncludeClassOrigin", false)};
    auto properties = propertyList(request);
    NameArray names(properties);
    Instance instance = readInstance(call, path, names.get());
    shapeInstance(instance, repository_, nullptr, properties, filter);
    out.open("IRETURNVALUE");
    writeInstance(out, instance, filter);
    out.close();
}

void Operations::getProperty(Call &call, XmlWriter &out) const {
    allowOnly(call.request, {"InstanceName", "PropertyName"});
    ObjectPath path = call.objectName("InstanceName");
    if (path.isClassPath()) invalidParameter("InstanceName must name an instance");
    auto name = text(call.request, "PropertyName");
    if (!name || name->empty()) invalidParameter("PropertyName is missing");
    const CimClass &cls = call.requireClass(path.className, kCimErrInvalidClass);
    if (!cls.findProperty(*name)) throw CimError{kCimErrNoSuchProperty, "class " + cls.name + " has no property " + *name};
    std::vector<std::string> wanted{*name};
    NameArray names(wanted);
    Instance instance = readInstance(call, path, names.get());
    out.open("IRETURNVALUE");
    for (const Property &property : instance.properties)
        if (iequals(property.name, *name) && !property.value.isNull) writeValue(out, property.value);
    out.close();
}

Instance Operations::instanceArgument(Call &call, const char *name) const {
    const Argument *argument = call.request.find(name);
    if (!argument || !argument->instance) invalidParameter(std::string(name) + " must be an instance");
    Instance instance = *argument->instance;
    const CimClass &cls = call.requireClass(instance.className, kCimErrInvalidClass);
    instance.className = cls.name;
    for (auto &property : instance.properties) {
        const Property *declared = cls.findProperty(property.name);
        if (!declared) invalidParameter("class " + cls.name + " has no property " + property.name);
        if (declared->isArray != property.isArray)
            invalidParameter("property " + declared->name + (declared->isArray ? " is" : " is not") + " an array");
        property.name = declared->name;
        property.type = property.value.type = declared->type;
        if (declared->type == CimType::Reference && !property.value.isNull && property.value.refs.empty())
            invalidParameter("property " + declared->name + " must be a reference");
    }
    return instance;
}

const LoadedProvider &Operations::changingProvider(Call &call, const std::string &className) const {
    const LoadedProvider *provider = providers_.instanceProvider(call.request.nameSpace, className);
    if (!provider)
        throw CimError{kCimErrNotSupported, "instances of " + className + " are not changed in namespace " +
                                                call.request.nameSpace};
    return *provider;
}

void Operations::createInstance(Call &call, XmlWriter &out) const {
    allowOnly(call.request, {"NewInstance"});
    Instance instance = instanceArgument(call, "NewInstance");
    const LoadedProvider &provider = changingProvider(call, instance.className);
    instance.path = ObjectPath{"", call.request.nameSpace, instance.className, {}};
    const CimClass &cls = *repository_.findClass(instance.className);
    for (const auto &property : instance.properties)
        if (const Property *declared = cls.findProperty(property.name); declared->isKey() && !property.value.isNull)
            instance.path.keys.push_back(KeyBinding{property.name, property.value});
    broker::Result result = call.newResult();
    CMPIStatus status = provider.instanceMI->ft->createInstance(provider.instanceMI, call.context, result.cmpi(),
                                                                call.bridge.toObjectPath(instance.path),
                                                                call.bridge.toInstance(instance));
    throwOnError(status, "CreateInstance of " + instance.className + " failed");
    ObjectPath created;
    for (const CMPIData &item : result.items())
        if (item.type == CMPI_ref && item.value.ref) created = call.bridge.fromObjectPath(item.value.ref);
    if (created.className.empty()) throw CimError{kCimErrFailed, "the provider named no created instance"};
    out.open("IRETURNVALUE");
    writeInstanceName(out, created);
    out.close();
}

void Operations::modifyInstance(Call &call, XmlWriter &) const {
    allowOnly(call.request, {"ModifiedInstance", "IncludeQualifiers", "PropertyList"});
    Instance instance = instanceArgument(call, "ModifiedInstance");
    if (instance.path.isClassPath()) invalidParameter("ModifiedInstance must carry its instance name");
    instance.path.nameSpace = call.request.nameSpace;
    instance.path.host.clear();
    const LoadedProvider &provider = changingProvider(call, instance.path.className);
    auto properties = propertyList(call.request);
    NameArray names(properties);
    broker::Result result = call.newResult();
    CMPIStatus status = provider.instanceMI->ft->modifyInstance(provider.instanceMI, call.context, result.cmpi(),
                                                                call.bridge.toObjectPath(instance.path),
                                                                call.bridge.toInstance(instance), names.get());
    throwOnError(status, "ModifyInstance of " + instance.path.toString() + " failed");
}

void Operations::deleteInstance(Call &call, XmlWriter &) const {
    allowOnly(call.request, {"InstanceName"});
    ObjectPath path = call.objectName("InstanceName");
    if (path.isClassPath()) invalidParameter("InstanceName must name an instance");
    call.requireClass(path.className, kCimErrInvalidClass);
    const LoadedProvider &provider = changingProvider(call, path.className);
    broker::Result result = call.newResult();
    CMPIStatus status = provider.instanceMI->ft->deleteInstance(provider.instanceMI, call.context, result.cmpi(),
                                                                call.bridge.toObjectPath(path));
    throwOnError(status, "DeleteInstance of " + path.toString() + " failed");
}

Instance Operations::readInstance(Call &call, const ObjectPath &path, const char **properties) const {
    const LoadedProvider *provider = providers_.nearestInstanceProvider(repository_, call.request.nameSpace, path.className);
    if (!provider) throw CimError{kCimErrNotFound, "no instance " + path.toString()};
    broker::Result result = call.newResult();
    CMPIStatus status = provider->instanceMI->ft->getInstance(provider->instanceMI, call.context, result.cmpi(),
                                                              call.bridge.toObjectPath(path), properties);
    throwOnError(status, call.request.methodName + " of " + path.toString() + " failed");
    auto instances = result.instances();
    if (instances.empty()) throw CimError{kCimErrNotFound, "no instance " + path.toString()};
    Instance instance = call.bridge.fromInstance(instances.front());
    if (instance.path.className.empty()) instance.path = path;
    return instance;
}

namespace {

void allowAssociationParameters(const CimRequest &request, bool associators, bool namesOnly) {
    if (associators && namesOnly)
        allowOnly(request, {"ObjectName", "AssocClass", "ResultClass", "Role", "ResultRole"});
    else if (associators)
        allowOnly(request, {"ObjectName", "AssocClass", "ResultClass", "Role", "ResultRole", "IncludeQualifiers",
                            "IncludeClassOrigin", "PropertyList"});
    else if (namesOnly)
        allowOnly(request, {"ObjectName", "ResultClass", "Role"});
    else
        allowOnly(request, {"ObjectName", "ResultClass", "Role", "IncludeQualifiers", "IncludeClassOrigin",
                            "PropertyList"});
}

CMPIStatus askAssociationProvider(CMPIAssociationMI *mi, const CMPIContext *context, const CMPIResult *result,
                                  const CMPIObjectPath *op, const AssociationQuery &query, const char **properties) {
    const char *assocClass = nullIfEmpty(query.assocClass);
    const char *resultClass = nullIfEmpty(query.resultClass);
    const char *role = nullIfEmpty(query.role);
    const char *resultRole = nullIfEmpty(query.resultRole);
    if (query.associators && query.namesOnly)
        return mi->ft->associatorNames(mi, context, result, op, assocClass, resultClass, role, resultRole);
    if (query.associators)
        return mi->ft->associators(mi, context, result, op, assocClass, resultClass, role, resultRole, properties);
    if (query.namesOnly) return mi->ft->referenceNames(mi, context, result, op, assocClass, role);
    return mi->ft->references(mi, context, result, op, assocClass, role, properties);
}

// An association operation on a class is answered from the schema: the association classes with a
// reference the class can fill (References), or the classes at their other ends (Associators).
void writeClassAssociations(XmlWriter &out, const Repository &repository, const ObjectPath &where,
                            const AssociationQuery &query, const std::vector<std::string> &associationClasses) {
    std::vector<std::string> found;
    auto add = [&found](const std::string &name) {
        if (std::none_of(found.begin(), found.end(), [&](const std::string &f) { return iequals(f, name); }))
            found.push_back(name);
    };
    for (const std::string &name : associationClasses) {
        const CimClass *association = repository.findClass(name);
        for (const Property &own : association->properties) {
            if (own.type != CimType::Reference || !repository.isA(query.object.className, own.referenceClass)) continue;
            if (query.role && !iequals(*query.role, own.name)) continue;
            if (!query.associators) {
                add(association->name);
                continue;
            }
            for (const Property &other : association->properties) {
                if (other.type != CimType::Reference || &other == &own) continue;
                if (query.resultRole && !iequals(*query.resultRole, other.name)) continue;
                if (!query.resultClass.empty() && !repository.isA(other.referenceClass, query.resultClass)) continue;
                if (repository.findClass(other.referenceClass)) add(repository.findClass(other.referenceClass)->name);
            }
        }
    }
    ClassFilter filter{false, query.filter.includeQualifiers, query.filter.includeClassOrigin, query.properties};
    out.open("IRETURNVALUE");
    for (const std::string &name : found) {
        ObjectPath path{where.host, where.nameSpace, name, {}};
        out.open(query.namesOnly ? "OBJECTPATH" : "VALUE.OBJECTWITHPATH");
        writeClassPath(out, path);
        if (!query.namesOnly) writeClass(out, *repository.findClass(name), filter);
        out.close();
    }
    out.close();
}

}  // namespace

AssociationQuery Operations::associationQuery(Call &call, bool associators, bool namesOnly,
                                              const char *objectParameter) const {
    const CimRequest &request = call.request;
    AssociationQuery query{associators, namesOnly, call.objectName(objectParameter), "", "", text(request, "Role"),
                           std::nullopt,
                           {flag(request, "IncludeQualifiers", false), flag(request, "IncludeClassOrigin", false)},
                           propertyList(request), {}};
    call.requireClass(query.object.className, kCimErrInvalidParameter);
    query.assocClass = call.className(associators ? "AssocClass" : "ResultClass", false);
    if (associators) {
        query.resultClass = call.className("ResultClass", false);
        query.resultRole = text(request, "ResultRole");
    }
    for (const auto &named : {query.assocClass, query.resultClass})
        if (!named.empty()) call.requireClass(named, kCimErrInvalidParameter);
    for (const CimClass *cls : repository_.subclasses("", true))
        if (cls->isAssociation() && (query.assocClass.empty() || repository_.isA(cls->name, query.assocClass)))
            query.associationClasses.push_back(cls->name);
    return query;
}

void Operations::forEachAssociated(Call &call, const AssociationQuery &query,
                                   const std::function<bool(ObjectPath &)> &usePath,
                                   const std::function<bool(Instance &)> &useInstance) const {
    NameArray names(query.properties);
    SeenPaths seen;
    std::exception_ptr failure;
    bool stopped = false;
    auto sink = [&](const CMPIData &item) {
        bool wanted = query.namesOnly ? item.type == CMPI_ref && item.value.ref
                                      : item.type == CMPI_instance && item.value.inst;
        if (!wanted) return true;
        auto itemScope = broker_.beginCall();
        return handOn(failure, [&] {
            if (query.namesOnly) {
                ObjectPath path = call.bridge.fromObjectPath(item.value.ref);
                call.complete(path);
                if (!seen.firstTime(path.canonical())) return true;
                stopped = !usePath(path);
                return !stopped;
            }
            Instance converted = call.bridge.fromInstance(item.value.inst);
            shapeInstance(converted, repository_, nullptr, query.properties, query.filter);
            call.complete(converted.path);
            if (!seen.firstTime(converted.path.canonical())) return true;
            stopped = !useInstance(converted);
            return !stopped;
        });
    };
    for (const LoadedProvider *provider :
         providers_.associationProviders(call.request.nameSpace, query.associationClasses)) {
        broker::Result result = call.newResult(sink);
        CMPIStatus status = askAssociationProvider(provider->associationMI, call.context, result.cmpi(),
                                                   call.bridge.toObjectPath(query.object), query, names.get());
        if (failure) std::rethrow_exception(failure);
        if (stopped) return;
        throwOnError(status, call.request.methodName + " of " + query.object.toString() + " failed");
    }
}

void Operations::associatorsOrReferences(Call &call, XmlWriter &out, bool associators, bool namesOnly) const {
    allowAssociationParameters(call.request, associators, namesOnly);
    AssociationQuery query = associationQuery(call, associators, namesOnly, "ObjectName");
    if (query.object.isClassPath()) {
        ObjectPath where{hostName_, call.request.nameSpace, "", {}};
        return writeClassAssociations(out, repository_, where, query, query.associationClasses);
    }
    // Written as the providers return them, and sent on in parts when there is a sink.
    out.open("IRETURNVALUE");
    forEachAssociated(
        call, query,
        [&](ObjectPath &path) {
            out.open("OBJECTPATH");
            writeInstancePath(out, path);
            out.close();
            call.sendPart(out);
            return true;
        },
        [&](Instance &instance) {
            out.open("VALUE.OBJECTWITHPATH");
            writeInstancePath(out, instance.path);
            writeInstance(out, instance, query.filter);
            out.close();
            call.sendPart(out);
            return true;
        });
    out.close();
}

// ------------------------------------------------------------------ extrinsic methods

namespace {

// Types each argument from the method's declaration: the declared name, and the declared type where the
// client gave none; a type the client gave stays, so that the provider checks the value as it was sent.
// An array where the parameter is one. A value that cannot be a reference where one is declared is refused.
std::vector<Argument> typedArguments(const CimRequest &request, const Method &method) {
    std::vector<Argument> typed;
    for (const auto &argument : request.arguments) {
        const Parameter *parameter = method.findParameter(argument.name);
        if (!parameter) invalidParameter("method " + method.name + " has no parameter " + argument.name);
        if (argument.instance)
            throw CimError{kCimErrNotSupported, "parameter " + parameter->name + ": instances as method arguments "
                                                                               "are not supported"};
        Argument converted = argument;
        converted.name = parameter->name;
        Value &value = converted.value;
        bool declaredReference = parameter->type == CimType::Reference;
        if (value.type == CimType::None && value.isArray && value.nullElements.size() == value.items.size()) {
            // An untyped array of nothing but nulls (or of nothing) is what its declaration says.
            value.type = parameter->type;
            if (declaredReference) value.refs.resize(value.items.size());
            if (declaredReference) value.items.clear();
        }
        if (declaredReference != (value.type == CimType::Reference) && !value.isNull)
            invalidParameter("parameter " + parameter->name + " must be " +
                             (declaredReference ? "a reference" : "a value of type " +
                                                                    std::string(typeName(parameter->type))));
        if (value.type == CimType::None) value.type = parameter->type;
        if (parameter->isArray && !value.isArray) {
            value.isArray = true;  // a single value given for an array parameter
        } else if (!parameter->isArray && value.isArray) {
            invalidParameter("parameter " + parameter->name + " is not an array");
        }
        typed.push_back(std::move(converted));
    }
    return typed;
}

void writeParamValue(XmlWriter &out, const std::string &name, const Value &value) {
    XmlWriter::Attributes attributes{{"NAME", name}};
    attributes.emplace_back("PARAMTYPE", value.type == CimType::None ? "string" : typeName(value.type));
    out.open("PARAMVALUE", attributes);
    writeValue(out, value);
    out.close();
}

}  // namespace

std::string Operations::invokeMethod(Call &call, XmlWriter &out) const {
    const CimRequest &request = call.request;
    ObjectPath target = request.target;
    const CimClass &cls = call.requireClass(target.className, kCimErrNotFound);
    const Method *method = cls.findMethod(request.methodName);
    if (!method) throw CimError{kCimErrMethodNotFound, "class " + cls.name + " has no method " + request.methodName};
    std::vector<Argument> arguments = typedArguments(request, *method);
    const LoadedProvider *provider = providers_.nearestMethodProvider(repository_, request.nameSpace, target.className);
    if (!provider) throw CimError{kCimErrNotSupported, "no provider serves the methods of " + cls.name};

    CMPIArgs *outArgs = broker_.newArgs();
    broker::Result result = call.newResult();
    CMPIMethodMI *mi = provider->methodMI;
    CMPIStatus status = mi->ft->invokeMethod(mi, call.context, result.cmpi(), call.bridge.toObjectPath(target),
                                  method->name.c_str(), call.bridge.toArgs(arguments), outArgs);
    throwOnError(status, method->name + " of " + target.toString() + " failed");

    auto items = result.items();
    Value returned = Value::null(method->returnType);
    if (!items.empty()) returned = call.bridge.fromData(items.front());
    if (returned.type != CimType::Reference) returned.type = method->returnType;
    if (!returned.isNull) {
        out.open("RETURNVALUE", {{"PARAMTYPE", typeName(returned.type)}});
        writeValue(out, returned);
        out.close();
    }
    CMPICount count = outArgs->ft->getArgCount(outArgs, nullptr);
    for (CMPICount i = 0; i < count; ++i) {
        CMPIString *name = nullptr;
        CMPIData data = outArgs->ft->getArgAt(outArgs, i, &name, nullptr);
        const char *chars = name ? name->ft->getCharPtr(name, nullptr) : nullptr;
        std::string argumentName = chars ? chars : "";
        Value value = call.bridge.fromData(data);
        if (const Parameter *parameter = method->findParameter(argumentName)) {
            argumentName = parameter->name;
            value.type = declaredOrGiven(parameter->type, value);
            if (value.isNull) value.isArray = parameter->isArray;
        }
        for (auto &ref : value.refs) call.complete(ref);
        writeParamValue(out, argumentName, value);
    }
    return returned.isNull || returned.items.empty() ? "" : returned.items.front();
}

}  // namespace kavel::cimom
