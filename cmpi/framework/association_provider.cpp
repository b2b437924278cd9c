// Association interface: the hosting association between a storage system and its service, traversed in
// either direction. From a system the provider library's associator calls answer; from a service its
// exists check names the system.
#include "provider.h"

#include "cim_support.h"
#include "served_classes.h"
#include "storage_systems.h"

namespace kavel::framework {
namespace {

struct Traversal {
    const char *assocClass;
    const char *resultClass;
    const char *role;
    const char *resultRole;
    const char **properties;
    bool wantInstances;
};

CMPIStatus servicesOfSystem(const Provider &provider, const CMPIContext *context, const CMPIResult *result,
                            const CMPIObjectPath *system, const Traversal &traversal) {
    if (!passesRoleFilter(antecedentRole, traversal.role) || !passesRoleFilter(dependentRole, traversal.resultRole) ||
        !passesClassFilter(ServedClass::Service, traversal.resultClass))
        return okStatus();
    std::optional<std::string> name = storageSystemNamedBy(provider.broker, system);
    if (!name) return okStatus();
    CMPIStatus status = okStatus();
    CMPIArray *services =
        traversal.wantInstances
            ? provider.impl->getAssociatorInstance(provider.broker, context, &status, system, name->c_str(),
                                                   traversal.resultClass, traversal.role, traversal.properties)
            : provider.impl->getAssociatorPath(provider.broker, context, &status, system, name->c_str());
    if (failed(status)) return status;
    return returnArrayElements(result, services);
}

CMPIStatus systemOfService(const Provider &provider, const CMPIContext *context, const CMPIResult *result,
                           const CMPIObjectPath *service, const Traversal &traversal) {
    if (!passesRoleFilter(dependentRole, traversal.role) || !passesRoleFilter(antecedentRole, traversal.resultRole) ||
        !passesClassFilter(ServedClass::StorageSystem, traversal.resultClass))
        return okStatus();
    std::optional<std::string> name = storageSystemOfService(provider, context, service);
    if (!name) return okStatus();
    CMPIStatus status = okStatus();
    if (traversal.wantInstances) {
        CMPIInstance *system = storageSystemInstance(provider.broker, service, *name, traversal.properties, &status);
        if (!failed(status)) status = result->ft->returnInstance(result, system);
    } else {
        CMPIObjectPath *system = storageSystemPath(provider.broker, service, *name, &status);
        if (!failed(status)) status = result->ft->returnObjectPath(result, system);
    }
    return status;
}

CMPIStatus traverse(const Provider &provider, const CMPIContext *context, const CMPIResult *result,
                    const CMPIObjectPath *source, const Traversal &traversal) {
    CMPIStatus status = okStatus();
    if (passesClassFilter(ServedClass::Hosting, traversal.assocClass)) {
        std::optional<ServedClass> served = servedClassNamedBy(classNameOfPath(source));
        if (served == ServedClass::StorageSystem)
            status = servicesOfSystem(provider, context, result, source, traversal);
        else if (served == ServedClass::Service)
            status = systemOfService(provider, context, result, source, traversal);
    }
    if (!failed(status)) result->ft->returnDone(result);
    return status;
}

// The registry name of the system at the given end of the association, or none when the source is not
// at that end or is not one of ours.
std::optional<std::string> storageSystemAtEnd(const Provider &provider, const CMPIContext *context,
                                              const CMPIObjectPath *source, const char *role) {
    std::optional<ServedClass> served = servedClassNamedBy(classNameOfPath(source));
    if (served == ServedClass::StorageSystem && passesRoleFilter(antecedentRole, role))
        return storageSystemNamedBy(provider.broker, source);
    if (served == ServedClass::Service && passesRoleFilter(dependentRole, role))
        return storageSystemOfService(provider, context, source);
    return std::nullopt;
}

CMPIStatus referencesOf(const Provider &provider, const CMPIContext *context, const CMPIResult *result,
                        const CMPIObjectPath *source, const char *resultClass, const char *role,
                        const char **properties, bool wantInstances) {
    CMPIStatus status = okStatus();
    if (passesClassFilter(ServedClass::Hosting, resultClass)) {
        std::optional<std::string> name = storageSystemAtEnd(provider, context, source, role);
        if (name) status = returnHostingsOf(provider, context, result, source, *name, properties, wantInstances);
    }
    if (!failed(status)) result->ft->returnDone(result);
    return status;
}

CMPIStatus associationCleanup(CMPIAssociationMI *mi, const CMPIContext *, CMPIBoolean) {
    return releaseProviderObject(mi->hdl);
}

CMPIStatus associators(CMPIAssociationMI *mi, const CMPIContext *context, const CMPIResult *result,
                       const CMPIObjectPath *source, const char *assocClass, const char *resultClass, const char *role,
                       const char *resultRole, const char **properties) {
    return traverse(providerOf(mi), context, result, source,
                    Traversal{assocClass, resultClass, role, resultRole, properties, true});
}

CMPIStatus associatorNames(CMPIAssociationMI *mi, const CMPIContext *context, const CMPIResult *result,
                           const CMPIObjectPath *source, const char *assocClass, const char *resultClass,
                           const char *role, const char *resultRole) {
    return traverse(providerOf(mi), context, result, source,
                    Traversal{assocClass, resultClass, role, resultRole, nullptr, false});
}

CMPIStatus references(CMPIAssociationMI *mi, const CMPIContext *context, const CMPIResult *result,
                      const CMPIObjectPath *source, const char *resultClass, const char *role,
                      const char **properties) {
    return referencesOf(providerOf(mi), context, result, source, resultClass, role, properties, true);
}

CMPIStatus referenceNames(CMPIAssociationMI *mi, const CMPIContext *context, const CMPIResult *result,
                          const CMPIObjectPath *source, const char *resultClass, const char *role) {
    return referencesOf(providerOf(mi), context, result, source, resultClass, role, nullptr, false);
}

} // namespace

const CMPIAssociationMIFT associationProviderTable = {
    CMPIVersion200, CMPIVersion200, providerName, associationCleanup, associators, associatorNames,
    references,     referenceNames, nullptr,      nullptr,
};

} // namespace kavel::framework
