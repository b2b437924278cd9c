/*
 * Serves CMPI instance, association and method requests from the tables of a ProviderDef, so that
 * a provider supplies only its class, association and method definitions. The function tables lead
 * the broker to the functions here, and the hdl of each interface leads back to the Handle with
 * the provider and broker. A request's path becomes an ObjectName, its system name selects a
 * configured storage system, and a SystemScope for that system is handed to the definitions'
 * callbacks. Objects stream back through sinks that stop at the first error. Callbacks report
 * trouble through the scope, which is therefore checked after they run, and returnDone is sent
 * only on success.
 */
#include "cmpi/smis/mi.h"

#include "cmpi/smis/cmpi_convert.h"
#include "cmpi/smis/names.h"
#include "common/ascii.h"

#include <functional>
#include <map>
#include <memory>
#include <new>

namespace kavel::smis {
namespace {

// One allocation holds the three interfaces, although a factory function hands out just one of
// them. Their hdl members point back at this same object, so it must stay at its address and must
// not be copied.
struct Handle {
    const ProviderDef *provider;
    const CMPIBroker *broker;
    CMPIInstanceMI instanceMI;
    CMPIAssociationMI associationMI;
    CMPIMethodMI methodMI;
};

// Valid only for an hdl that newHandle stored, since the cast from void cannot be checked.
const Handle &handleOf(const void *hdl) { return *static_cast<const Handle *>(hdl); }

bool failed(const CMPIStatus &status) { return status.rc != CMPI_RC_OK; }
CMPIStatus ok() { return CMPIStatus{CMPI_RC_OK, nullptr}; }

// The provider's name is put in front because several providers share this code; a provider named
// X yields "X: no ... of that name". The text becomes a broker string, as a CMPIStatus cannot
// carry a std::string.
CMPIStatus error(const Handle &handle, CMPIrc rc, const std::string &message) {
    const std::string text = std::string(handle.provider->name) + ": " + message;
    return CMPIStatus{rc, handle.broker->eft->newString(handle.broker, text.c_str(), nullptr)};
}

// A NULL right side matches nothing, not even an empty left side. Case is ignored because CIM
// names are case-insensitive.
bool sameName(const std::string &left, const char *right) {
    return right != nullptr && storageapi::equalIgnoringAsciiCase(left, right);
}

// Class hierarchy questions go to the object manager, which knows the schema; answers are kept for the call.
class Hierarchy {
public:
    Hierarchy(const CMPIBroker *broker, std::string nameSpace) : broker_(broker), nameSpace_(std::move(nameSpace)) {}

    // An absent or empty ancestor means that the client set no class filter, so everything passes.
    // This and an equal name are settled without asking the broker, which also spares the map an
    // entry.
    bool isA(const std::string &className, const char *ancestor) {
        if (ancestor == nullptr || *ancestor == '\0' || sameName(className, ancestor)) return true;
        // Both names are lowered so that spellings differing in case share one answer. The newline
        // keeps the parts apart: "AB" with "C" and "A" with "BC" would otherwise both give "abc".
        const std::string key = storageapi::asciiLowered(className) + '\n' + storageapi::asciiLowered(ancestor);
        auto known = answers_.find(key);
        if (known != answers_.end()) return known->second;
        CMPIStatus status = ok();
        CMPIObjectPath *path = broker_->eft->newObjectPath(broker_, nameSpace_.c_str(), className.c_str(), &status);
        // The order matters: the path is tested before it is used, and status is tested again
        // because classPathIsA writes to it as well.
        bool answer = path != nullptr && !failed(status) && broker_->eft->classPathIsA(broker_, path, ancestor, &status) &&
                      !failed(status);
        // A failed question is kept as false too, so within one call a class that the broker could
        // not judge stays filtered out and is not asked about again.
        answers_.emplace(key, answer);
        return answer;
    }

private:
    const CMPIBroker *broker_;
    std::string nameSpace_;
    std::map<std::string, bool> answers_;
};

// The two names of one system: registryName is the one used to reach it and to open its journal
// call, systemName the encoded form that is compared with the names clients send.
struct ConfiguredSystem {
    std::string registryName;
    std::string systemName;
};

// Reads the registry anew on each call, so no list is kept between requests. Entries without a
// name, or whose name cannot be encoded, are passed over, so one bad entry does not fail the whole
// request.
std::vector<ConfiguredSystem> configuredSystems(const CMPIBroker *broker) {
    std::vector<ConfiguredSystem> systems;
    const size_t count = kavelRegistryCount();
    for (size_t index = 0; index < count; ++index) {
        const char *name = kavelRegistryNameAt(index);
        if (name == nullptr) continue;
        CMPIStatus status = ok();
        char *encoded = encodeSystemName(broker, &status, name);
        if (encoded != nullptr && !failed(status)) systems.push_back(ConfiguredSystem{name, encoded});
        // The vector entry has its own std::string copy by now, so the encoded buffer can go,
        // whether or not the system was added.
        wsifree(encoded);
    }
    return systems;
}

// Finds the system by encoding each configured name and comparing, not by decoding the name in the
// path. The comparison is exact, including case. Nothing is answered both for a name that carries
// no system name and for a system that is not configured; callers treat the two alike.
std::optional<ConfiguredSystem> systemOf(const CMPIBroker *broker, const ObjectName &name) {
    std::optional<std::string> systemName = systemNameOf(name);
    if (!systemName) return std::nullopt;
    for (ConfiguredSystem &system : configuredSystems(broker))
        if (system.systemName == *systemName) return system;
    return std::nullopt;
}

// One call's view of the request: where answers go and in which namespace they are named.
struct Call {
    // Held by reference, like the pointers below it: a Call lives on the stack of one request and
    // must not outlast it.
    const Handle &handle;
    const CMPIContext *context;
    const CMPIResult *result;
    const CMPIObjectPath *reference;
    // Must stay declared before hierarchy: members are initialised in declaration order, and
    // hierarchy is built from this string.
    std::string nameSpace;
    const char **properties;
    bool wantInstances;
    Hierarchy hierarchy;

    Call(const Handle &h, const CMPIContext *ctx, const CMPIResult *rslt, const CMPIObjectPath *ref,
         const char **props, bool instances)
        : handle(h), context(ctx), result(rslt), reference(ref), nameSpace(nameSpaceOf(ref)), properties(props),
          wantInstances(instances), hierarchy(h.broker, nameSpace) {}

    // The caller owns the new scope. Since a scope is tied to one system, a request over several
    // systems needs one for each.
    std::unique_ptr<SystemScope> scopeFor(const ConfiguredSystem &system) const {
        return std::make_unique<SystemScope>(handle.broker, context, reference, system.registryName, system.systemName);
    }

    // Each object is given back to the broker once returned (the result has copied it), so that a call
    // answering many objects holds one at a time.
    CMPIStatus returnObject(const CimObject &object) const {
        // With wantInstances the properties filter is applied while the instance is built;
        // otherwise only the object's name is used and its properties are ignored. The broker
        // object is released even when handing it to the result failed, because the status is kept
        // first and returned afterwards.
        CMPIStatus status = ok();
        if (wantInstances) {
            CMPIInstance *instance = toInstance(handle.broker, nameSpace.c_str(), object, properties, &status);
            if (failed(status)) return status;
            status = result->ft->returnInstance(result, instance);
            instance->ft->release(instance);
            return status;
        }
        CMPIObjectPath *path = toPath(handle.broker, nameSpace.c_str(), object.name, &status);
        if (failed(status)) return status;
        status = result->ft->returnObjectPath(result, path);
        path->ft->release(path);
        return status;
    }
};

// How an association object holds its ends: copies of them, or the caller's, for an object that is answered
// and gone before the ends are (as a listing's pairs are, each returned inside the pairs function's sink).
enum class Ends { Copied, Borrowed };

// Builds the name from the two role references and then sorts the remaining values. For an
// association with extraKey "K", the values K and P give the keys role 0, role 1, K and the single
// property P. Without an extraKey every value becomes a property.
CimObject associationObject(const AssocDef &association, const ObjectName &end0, const ObjectName &end1,
                            std::vector<NamedValue> &&properties, Ends ends = Ends::Copied) {
    // With Ends::Borrowed the object refers to the caller's end0 and end1, so it must not be kept
    // after the sink that received them returns.
    auto reference = [ends](const ObjectName &end) {
        return ends == Ends::Borrowed ? Value::borrowedRef(end) : Value::ref(end);
    };
    CimObject object{ObjectName{association.name,
                                {{association.roles[0], reference(end0)}, {association.roles[1], reference(end1)}}},
                     {}};
    for (NamedValue &property : properties) {
        if (association.extraKey != nullptr && sameName(property.first, association.extraKey))
            object.name.keys.push_back(std::move(property));
        else
            object.properties.push_back(std::move(property));
    }
    return object;
}

// ---------------------------------------------------------------- instance interface

CMPIStatus enumerate(const Handle &handle, const CMPIContext *context, const CMPIResult *result,
                     const CMPIObjectPath *classPath, const char **properties, bool wantInstances) {
    // Walks every configured system, and within each the classes and then the associations that
    // are the requested class or derive from it. Asking for a common superclass thus answers
    // objects of several definitions in one go.
    Call call(handle, context, result, classPath, properties, wantInstances);
    const std::string requested = fromPath(classPath).className;
    CMPIStatus status = ok();
    for (const ConfiguredSystem &system : configuredSystems(handle.broker)) {
        auto scope = call.scopeFor(system);
        // The sink leaves its result in the outer status and answers false to end the listing. A
        // listing has no way of its own to hand back a broker error, hence the check of status
        // after each one.
        auto sink = [&](CimObject &&object) {
            status = call.returnObject(object);
            return !failed(status);
        };
        for (const ClassDef *definition : handle.provider->classes) {
            if (!call.hierarchy.isA(definition->name, requested.c_str())) continue;
            definition->list(*scope, sink);
            // The scope's error comes first: a listing that broke off on the storage system must
            // not pass for a complete one.
            if (scope->failed()) return scope->status();
            if (failed(status)) return status;
        }
        for (const AssocDef *association : handle.provider->associations) {
            if (!call.hierarchy.isA(association->name, requested.c_str())) continue;
            // Two NULL ends put no restriction on the pairs, so the whole association is listed.
            // Borrowed ends are enough because each object is returned before the sink ends.
            association->pairs(*scope, nullptr, nullptr,
                               [&](const ObjectName &end0, const ObjectName &end1, std::vector<NamedValue> &&values) {
                                   return sink(associationObject(*association, end0, end1, std::move(values),
                                                                 Ends::Borrowed));
                               });
            if (scope->failed()) return scope->status();
            if (failed(status)) return status;
        }
    }
    // Reached only when nothing failed. With no system configured the loop does not run and the
    // client gets an empty answer, not an error.
    result->ft->returnDone(result);
    return status;
}

// Looks an association up by running its pairs with both ends fixed. A name lacking either role
// reference cannot identify a pair and finds nothing.
std::optional<CimObject> findAssociation(SystemScope &scope, const AssocDef &association, const ObjectName &name) {
    const ObjectName *end0 = name.referenceKey(association.roles[0]);
    const ObjectName *end1 = name.referenceKey(association.roles[1]);
    if (end0 == nullptr || end1 == nullptr) return std::nullopt;
    std::optional<CimObject> found;
    association.pairs(scope, end0, end1,
                      [&](const ObjectName &a, const ObjectName &b, std::vector<NamedValue> &&values) {
                          // The ends are copied here, unlike in enumerate, because the object
                          // found is used after pairs has returned.
                          CimObject object = associationObject(association, a, b, std::move(values));
                          // Fixing both ends is not sufficient: an extraKey can tell apart two
                          // associations between the same ends, so the full names are compared.
                          // True goes on to the next pair, false stops at the match.
                          if (!sameObject(object.name, name)) return true;
                          found = std::move(object);
                          return false;
                      });
    return found;
}

// The first definition of the name's class decides. If its lookup finds nothing, that is the
// answer and no further definition is tried.
std::optional<CimObject> findObject(SystemScope &scope, const ProviderDef &provider, const ObjectName &name) {
    for (const ClassDef *definition : provider.classes)
        if (name.isOfClass(definition->name)) return definition->get(scope, name);
    for (const AssocDef *association : provider.associations)
        if (name.isOfClass(association->name)) return findAssociation(scope, *association, name);
    return std::nullopt;
}

CMPIStatus getInstance(CMPIInstanceMI *mi, const CMPIContext *context, const CMPIResult *result,
                       const CMPIObjectPath *path, const char **properties) {
    const Handle &handle = handleOf(mi->hdl);
    Call call(handle, context, result, path, properties, true);
    const ObjectName name = fromPath(path);
    std::optional<ConfiguredSystem> system = systemOf(handle.broker, name);
    std::optional<CimObject> object;
    // Declared outside the block so that the scope still exists while the object is being
    // returned.
    std::unique_ptr<SystemScope> scope;
    if (system) {
        scope = call.scopeFor(*system);
        object = findObject(*scope, *handle.provider, name);
        // Tested before the missing object below; otherwise a storage system that could not be
        // read would be reported as an object that does not exist.
        if (scope->failed()) return scope->status();
    }
    // Covers an unknown system, a class this provider does not define and an object that is not
    // there: the client sees the same NOT_FOUND for all three.
    if (!object) return error(handle, CMPI_RC_ERR_NOT_FOUND, "no " + name.className + " of that name");
    CMPIStatus status = call.returnObject(*object);
    if (!failed(status)) result->ft->returnDone(result);
    return status;
}

CMPIStatus enumerateInstanceNames(CMPIInstanceMI *mi, const CMPIContext *context, const CMPIResult *result,
                                  const CMPIObjectPath *classPath) {
    return enumerate(handleOf(mi->hdl), context, result, classPath, nullptr, false);
}

CMPIStatus enumerateInstances(CMPIInstanceMI *mi, const CMPIContext *context, const CMPIResult *result,
                              const CMPIObjectPath *classPath, const char **properties) {
    return enumerate(handleOf(mi->hdl), context, result, classPath, properties, true);
}

CMPIStatus notSupported(const void *hdl, const char *operation) {
    return error(handleOf(hdl), CMPI_RC_ERR_NOT_SUPPORTED, std::string(operation) + " is not supported");
}

CMPIStatus createInstance(CMPIInstanceMI *mi, const CMPIContext *, const CMPIResult *, const CMPIObjectPath *,
                          const CMPIInstance *) {
    return notSupported(mi->hdl, "CreateInstance");
}

// ModifyInstance and DeleteInstance of a class that serves them (serves): a change of the storage system, as a
// method call's, through the intent journal; change answers false when the object does not exist.
CMPIStatus changeInstance(CMPIInstanceMI *mi, const CMPIContext *context, const CMPIResult *result,
                          const CMPIObjectPath *path, const char *operation,
                          const std::function<bool(const ClassDef &)> &serves,
                          const std::function<bool(const ClassDef &, SystemScope &, const ObjectName &)> &change) {
    const Handle &handle = handleOf(mi->hdl);
    const ObjectName name = fromPath(path);
    const ClassDef *definition = nullptr;
    for (const ClassDef *candidate : handle.provider->classes)
        if (name.isOfClass(candidate->name)) definition = candidate;
    // Comes before the system lookup, so an operation the class does not offer is reported as
    // unsupported even when the named system is unknown.
    if (definition == nullptr || !serves(*definition)) return notSupported(mi->hdl, operation);
    std::optional<ConfiguredSystem> system = systemOf(handle.broker, name);
    if (!system) return error(handle, CMPI_RC_ERR_NOT_FOUND, "no " + name.className + " of that name");
    SystemScope scope(handle.broker, context, path, system->registryName, system->systemName);
    // The begin and end calls enclose the change. No return may be placed between them, or the
    // journal call would stay open; this is why the results are examined only after the end.
    kavelJournalBeginCall(handle.broker, system->registryName.c_str(), operation);
    const bool found = change(*definition, scope, name);
    // Only a scope failure is passed on as a failed call. A change that merely found no object
    // ends normally, and the client gets NOT_FOUND below.
    kavelJournalEndCall(scope.failed());
    if (scope.failed()) return scope.status();
    if (!found) return error(handle, CMPI_RC_ERR_NOT_FOUND, "no " + name.className + " of that name");
    result->ft->returnDone(result);
    return ok();
}

CMPIStatus modifyInstance(CMPIInstanceMI *mi, const CMPIContext *context, const CMPIResult *result,
                          const CMPIObjectPath *path, const CMPIInstance *instance, const char **properties) {
    return changeInstance(
        mi, context, result, path, "ModifyInstance", [](const ClassDef &definition) { return definition.modify != nullptr; },
        [&](const ClassDef &definition, SystemScope &scope, const ObjectName &name) {
            // The definition's modify gives no result to pass on, so true is answered whatever
            // happens; a missing object can be reported only through the scope.
            definition.modify(scope, name, instance, properties);
            return true;
        });
}

CMPIStatus deleteInstance(CMPIInstanceMI *mi, const CMPIContext *context, const CMPIResult *result,
                          const CMPIObjectPath *path) {
    // The result of remove is handed on, so false becomes NOT_FOUND.
    return changeInstance(
        mi, context, result, path, "DeleteInstance", [](const ClassDef &definition) { return definition.remove != nullptr; },
        [](const ClassDef &definition, SystemScope &scope, const ObjectName &name) { return definition.remove(scope, name); });
}

CMPIStatus execQuery(CMPIInstanceMI *mi, const CMPIContext *, const CMPIResult *, const CMPIObjectPath *, const char *,
                     const char *) {
    return notSupported(mi->hdl, "ExecQuery");
}

// ---------------------------------------------------------------- association interface

struct Traversal {
    // The filters of the four association operations in one form. For the class filters NULL or an
    // empty string means no restriction, as Hierarchy::isA treats them.
    const char *assocClass;
    const char *resultClass;
    const char *role;
    const char *resultRole;
    bool associators;  // false: references
};

// The far end of an association as an answer: ours are built here (or taken as the pairs function built
// them), others asked of the object manager.
CMPIStatus returnFarEnd(Call &call, SystemScope &scope, const ObjectName &far) {
    // Tries the cheapest source first: the bare name when only names are wanted, then an object
    // already built in this scope, then the definition's own lookup, and last a call through the
    // broker.
    if (!call.wantInstances) return call.returnObject(CimObject{far, {}});
    if (const CimObject *whole = scope.wholeOf(far)) return call.returnObject(*whole);
    // Searches the whole library and not just this provider, so an end that a sibling provider
    // serves is built directly, within the same scope and without going through the broker.
    if (const ClassDef *definition = classDefNamed(far.className)) {
        std::optional<CimObject> object = definition->get(scope, far);
        if (scope.failed()) return scope.status();
        // An end that has disappeared is left out and the traversal continues; a failed scope was
        // already answered above.
        return object ? call.returnObject(*object) : ok();
    }
    CMPIStatus status = ok();
    const CMPIBroker *broker = call.handle.broker;
    CMPIObjectPath *path = toPath(broker, call.nameSpace.c_str(), far, &status);
    if (failed(status)) return status;
    CMPIInstance *instance = broker->bft->getInstance(broker, call.context, path, call.properties, &status);
    path->ft->release(path);
    // Any error of the broker's lookup counts as such an end, not just NOT_FOUND, so a class that
    // cannot be served does not break off the remaining answers.
    if (failed(status) || instance == nullptr) return ok();  // gone meanwhile: not an association any more
    return call.result->ft->returnInstance(call.result, instance);
}

// Serves all four association operations. Each association is tried twice, with the source as end
// 0 and then as end 1, because an association may join objects of one class and the source can
// then stand on either side.
CMPIStatus traverse(CMPIAssociationMI *mi, const CMPIContext *context, const CMPIResult *result,
                    const CMPIObjectPath *source, const char **properties, bool wantInstances, const Traversal &how) {
    const Handle &handle = handleOf(mi->hdl);
    Call call(handle, context, result, source, properties, wantInstances);
    const ObjectName sourceName = fromPath(source);
    std::optional<ConfiguredSystem> system = systemOf(handle.broker, sourceName);
    CMPIStatus status = ok();
    // A source on an unknown system has no associations: the answer is empty and successful, where
    // getInstance would report NOT_FOUND.
    if (!system) {
        result->ft->returnDone(result);
        return status;
    }
    auto scope = call.scopeFor(*system);
    for (const AssocDef *association : handle.provider->associations) {
        if (!call.hierarchy.isA(association->name, how.assocClass)) continue;
        for (int side = 0; side < 2 && !failed(status); ++side) {
            if (!passesRole(association->roles[side], how.role)) continue;
            // The opposite end: side 0 gives role 1, side 1 gives role 0. Its role is filtered
            // only for associators, since references return the association itself.
            const char *farRole = association->roles[1 - side];
            if (how.associators && !passesRole(farRole, how.resultRole)) continue;
            auto sink = [&](const ObjectName &end0, const ObjectName &end1, std::vector<NamedValue> &&values) {
                const ObjectName &far = side == 0 ? end1 : end0;
                if (how.associators) {
                    // Checked pair by pair, as the far object's class is known only once the pair
                    // is there. True skips this pair and keeps the listing going; Hierarchy asks
                    // the broker just once for each class.
                    if (!call.hierarchy.isA(far.className, how.resultClass)) return true;
                    status = returnFarEnd(call, *scope, far);
                } else {
                    status = call.returnObject(
                        associationObject(*association, end0, end1, std::move(values), Ends::Borrowed));
                }
                return !failed(status) && !scope->failed();
            };
            // The source goes in at its own side and the other end stays open: side 0 passes
            // (source, NULL) and the sink takes end1 as the far end, side 1 passes (NULL, source)
            // and it takes end0.
            association->pairs(*scope, side == 0 ? &sourceName : nullptr, side == 1 ? &sourceName : nullptr, sink);
            if (scope->failed()) return scope->status();
        }
        // A failed status has already kept the inner loop from trying the second side; this ends
        // the walk over the associations too.
        if (failed(status)) return status;
    }
    result->ft->returnDone(result);
    return status;
}

CMPIStatus associators(CMPIAssociationMI *mi, const CMPIContext *context, const CMPIResult *result,
                       const CMPIObjectPath *source, const char *assocClass, const char *resultClass, const char *role,
                       const char *resultRole, const char **properties) {
    return traverse(mi, context, result, source, properties, true,
                    Traversal{assocClass, resultClass, role, resultRole, true});
}

CMPIStatus associatorNames(CMPIAssociationMI *mi, const CMPIContext *context, const CMPIResult *result,
                           const CMPIObjectPath *source, const char *assocClass, const char *resultClass,
                           const char *role, const char *resultRole) {
    return traverse(mi, context, result, source, nullptr, false,
                    Traversal{assocClass, resultClass, role, resultRole, true});
}

CMPIStatus references(CMPIAssociationMI *mi, const CMPIContext *context, const CMPIResult *result,
                      const CMPIObjectPath *source, const char *resultClass, const char *role,
                      const char **properties) {
    // For references the client's resultClass names the association class, so it goes into
    // assocClass. The far end's class and role are not filtered.
    return traverse(mi, context, result, source, properties, true, Traversal{resultClass, nullptr, role, nullptr, false});
}

CMPIStatus referenceNames(CMPIAssociationMI *mi, const CMPIContext *context, const CMPIResult *result,
                          const CMPIObjectPath *source, const char *resultClass, const char *role) {
    return traverse(mi, context, result, source, nullptr, false, Traversal{resultClass, nullptr, role, nullptr, false});
}

// ---------------------------------------------------------------- method interface

CMPIStatus invokeMethod(CMPIMethodMI *mi, const CMPIContext *context, const CMPIResult *result,
                        const CMPIObjectPath *target, const char *method, const CMPIArgs *in, CMPIArgs *out) {
    // Class and method name must both match an entry of the provider's table. The system is looked
    // up only afterwards, so an unknown method on an unknown system is answered with
    // METHOD_NOT_FOUND.
    const Handle &handle = handleOf(mi->hdl);
    const ObjectName name = fromPath(target);
    const MethodDef *found = nullptr;
    for (const MethodDef &definition : handle.provider->methods)
        if (name.isOfClass(definition.className) && sameName(method ? method : "", definition.methodName))
            found = &definition;
    if (found == nullptr)
        return error(handle, CMPI_RC_ERR_METHOD_NOT_FOUND,
                     "no method " + std::string(method ? method : "") + " of " + name.className);
    std::optional<ConfiguredSystem> system = systemOf(handle.broker, name);
    if (!system) return error(handle, CMPI_RC_ERR_NOT_FOUND, "no " + name.className + " of that name");
    SystemScope scope(handle.broker, context, target, system->registryName, system->systemName);
    // What the call changes goes through the intent journal, which undoes what an interrupted call left.
    kavelJournalBeginCall(handle.broker, system->registryName.c_str(), method);
    CMPIValue value{};
    value.uint32 = found->invoke(scope, name, in, out);
    // A nonzero return value counts as failure for the journal but not for the broker. If invoke
    // returns 5 and the scope is fine, the journal is told of a failure while the client receives
    // 5 as the method's result with status OK. If the scope failed, the value is dropped and the
    // scope's error is returned instead.
    kavelJournalEndCall(scope.failed() || value.uint32 != 0);
    if (scope.failed()) return scope.status();
    CMPIStatus status = result->ft->returnData(result, &value, CMPI_uint32);
    if (!failed(status)) result->ft->returnDone(result);
    return status;
}

// ---------------------------------------------------------------- tables and handles

CMPIStatus cleanup(void *hdl) {
    // Frees the whole Handle, including the interface the broker passed in, so mi is dangling
    // afterwards. One cleanup per factory call is right because each factory call allocates its
    // own Handle.
    delete static_cast<Handle *>(hdl);
    return ok();
}

CMPIStatus instanceCleanup(CMPIInstanceMI *mi, const CMPIContext *, CMPIBoolean) { return cleanup(mi->hdl); }
CMPIStatus associationCleanup(CMPIAssociationMI *mi, const CMPIContext *, CMPIBoolean) { return cleanup(mi->hdl); }
CMPIStatus methodCleanup(CMPIMethodMI *mi, const CMPIContext *, CMPIBoolean) { return cleanup(mi->hdl); }

// Shared by all providers; which one is meant comes from hdl. The entries are positional and must
// keep the order of the CMPI structure's fields.
const CMPIInstanceMIFT instanceTable = {
    CMPIVersion200, CMPIVersion200, "KAVEL storage provider", instanceCleanup, enumerateInstanceNames,
    enumerateInstances, getInstance, createInstance, modifyInstance, deleteInstance, execQuery, nullptr,
};

const CMPIAssociationMIFT associationTable = {
    CMPIVersion200, CMPIVersion200, "KAVEL storage provider", associationCleanup, associators, associatorNames,
    references, referenceNames, nullptr, nullptr,
};

const CMPIMethodMIFT methodTable = {
    CMPIVersion200, CMPIVersion200, "KAVEL storage provider", methodCleanup, invokeMethod,
};

// Allocates without throwing, because the factory functions are called through a C interface. A
// caller may pass a NULL rc, in which case the returned NULL is the sole sign of failure.
Handle *newHandle(const ProviderDef &provider, const CMPIBroker *broker, CMPIStatus *rc) {
    Handle *handle = new (std::nothrow) Handle{&provider, broker, {}, {}, {}};
    if (rc != nullptr)
        *rc = handle != nullptr ? ok()
                                : CMPIStatus{CMPI_RC_ERR_FAILED,
                                             broker->eft->newString(broker, "insufficient memory", nullptr)};
    if (handle == nullptr) return nullptr;
    // The interfaces are filled in after the allocation because their hdl needs the Handle's
    // address.
    handle->instanceMI = CMPIInstanceMI{handle, &instanceTable};
    handle->associationMI = CMPIAssociationMI{handle, &associationTable};
    handle->methodMI = CMPIMethodMI{handle, &methodTable};
    return handle;
}

}  // namespace

// Matches the class's own name only, ignoring case; a superclass of a defined class is not found.
// NULL means that no provider of this library serves the class.
const ClassDef *classDefNamed(const std::string &className) {
    for (const ProviderDef *provider : libraryProviders())
        for (const ClassDef *definition : provider->classes)
            if (sameName(className, definition->name)) return definition;
    return nullptr;
}

// Collected on first use and then kept for the life of the library, in the order of
// libraryProviders. The static's initialisation runs once even when several threads arrive
// together, and the entries point at the providers' own definitions.
const std::vector<const ClassDef *> &systemDeviceClasses() {
    static const std::vector<const ClassDef *> devices = [] {
        std::vector<const ClassDef *> found;
        for (const ProviderDef *provider : libraryProviders())
            for (const ClassDef *definition : provider->classes)
                if (definition->partOfSystem) found.push_back(definition);
        return found;
    }();
    return devices;
}

// Returns a pointer into the Handle, not an allocation of its own: it must be given up through the
// table's cleanup function, never deleted directly.
CMPIInstanceMI *newInstanceMI(const ProviderDef &provider, const CMPIBroker *broker, CMPIStatus *rc) {
    Handle *handle = newHandle(provider, broker, rc);
    return handle ? &handle->instanceMI : nullptr;
}

CMPIAssociationMI *newAssociationMI(const ProviderDef &provider, const CMPIBroker *broker, CMPIStatus *rc) {
    Handle *handle = newHandle(provider, broker, rc);
    return handle ? &handle->associationMI : nullptr;
}

CMPIMethodMI *newMethodMI(const ProviderDef &provider, const CMPIBroker *broker, CMPIStatus *rc) {
    Handle *handle = newHandle(provider, broker, rc);
    return handle ? &handle->methodMI : nullptr;
}

}  // namespace kavel::smis
