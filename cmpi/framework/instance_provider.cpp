// Instance interface: enumerations run once per configured storage system; the service's calls go to the
// provider library, the storage systems and the hosting association are answered here.
#include "provider.h"

#include "cim_support.h"
#include "provutil.h"
#include "served_classes.h"
#include "storage_systems.h"

#include <string>

namespace kavel::framework {

namespace {

// A refused registry file is an error of the enumeration, not an empty answer.
CMPIStatus refusedRegistry(const Provider &provider) {
    char *problem = kavelRegistryProblem();
    if (problem == nullptr) return okStatus();
    std::string text = problem;
    wsifree(problem);
    provider.broker->eft->logMessage(provider.broker, CMPI_SEV_ERROR, providerName, text.c_str(), nullptr);
    return errorStatus(provider.broker, CMPI_RC_ERR_FAILED, text);
}

CMPIStatus enumerateStorageSystems(const Provider &provider, const CMPIResult *result,
                                   const CMPIObjectPath *reference, const char **properties, bool wantInstances) {
    std::vector<std::string> names = configuredStorageSystems();
    if (names.empty()) return refusedRegistry(provider);
    for (const std::string &name : names) {
        CMPIStatus status = okStatus();
        if (wantInstances) {
            CMPIInstance *instance = storageSystemInstance(provider.broker, reference, name, properties, &status);
            if (!failed(status)) status = result->ft->returnInstance(result, instance);
        } else {
            CMPIObjectPath *path = storageSystemPath(provider.broker, reference, name, &status);
            if (!failed(status)) status = result->ft->returnObjectPath(result, path);
        }
        if (failed(status)) return status;
    }
    return okStatus();
}

CMPIStatus enumerateServices(const Provider &provider, const CMPIContext *context, const CMPIResult *result,
                             const CMPIObjectPath *reference, const char **properties, bool wantInstances) {
    for (const std::string &name : configuredStorageSystems()) {
        CMPIStatus status = okStatus();
        CMPIArray *services = servicesOf(provider, context, reference, name.c_str(), properties, wantInstances, &status);
        if (!failed(status)) status = returnArrayElements(result, services);
        if (failed(status)) return status;
    }
    return okStatus();
}

CMPIStatus enumerateHostings(const Provider &provider, const CMPIContext *context, const CMPIResult *result,
                             const CMPIObjectPath *reference, const char **properties, bool wantInstances) {
    for (const std::string &name : configuredStorageSystems()) {
        CMPIStatus status = returnHostingsOf(provider, context, result, reference, name, properties, wantInstances);
        if (failed(status)) return status;
    }
    return okStatus();
}

CMPIStatus enumerate(const Provider &provider, const CMPIContext *context, const CMPIResult *result,
                     const CMPIObjectPath *classPath, const char **properties, bool wantInstances) {
    for (ServedClass served : servedClassesAnswering(classNameOfPath(classPath))) {
        CMPIStatus status = okStatus();
        switch (served) {
        case ServedClass::StorageSystem:
            status = enumerateStorageSystems(provider, result, classPath, properties, wantInstances);
            break;
        case ServedClass::Service:
            status = enumerateServices(provider, context, result, classPath, properties, wantInstances);
            break;
        case ServedClass::Hosting:
            status = enumerateHostings(provider, context, result, classPath, properties, wantInstances);
            break;
        }
        if (failed(status)) return status;
    }
    result->ft->returnDone(result);
    return okStatus();
}

CMPIStatus notFound(const Provider &provider, const char *className) {
    return errorStatus(provider.broker, CMPI_RC_ERR_NOT_FOUND,
                       std::string("no such ") + (className != nullptr ? className : "instance"));
}

CMPIStatus getStorageSystem(const Provider &provider, const CMPIResult *result, const CMPIObjectPath *path,
                            const char **properties) {
    std::optional<std::string> name = storageSystemNamedBy(provider.broker, path);
    if (!name) return notFound(provider, storageSystemClassName);
    CMPIStatus status = okStatus();
    CMPIInstance *instance = storageSystemInstance(provider.broker, path, *name, properties, &status);
    if (!failed(status)) status = result->ft->returnInstance(result, instance);
    return status;
}

CMPIStatus getService(const Provider &provider, const CMPIContext *context, const CMPIResult *result,
                      const CMPIObjectPath *path, const char **properties) {
    CMPIStatus status = okStatus();
    CMPIInstance *instance = provider.impl->getInstance(provider.broker, context, &status, path, properties);
    if (!failed(status) && instance != nullptr) status = result->ft->returnInstance(result, instance);
    return status;
}

CMPIStatus getHosting(const Provider &provider, const CMPIContext *context, const CMPIResult *result,
                      const CMPIObjectPath *path, const char **properties) {
    const CMPIObjectPath *system = referenceKey(path, antecedentRole);
    const CMPIObjectPath *service = referenceKey(path, dependentRole);
    std::optional<std::string> systemName = storageSystemNamedBy(provider.broker, system);
    if (!systemName || servedClassNamedBy(classNameOfPath(service)) != ServedClass::Service ||
        storageSystemOfService(provider, context, service) != systemName)
        return notFound(provider, hostingClassName);
    CMPIStatus status = okStatus();
    CMPIObjectPath *canonicalSystem = storageSystemPath(provider.broker, path, *systemName, &status);
    CMPIInstance *instance =
        failed(status) ? nullptr : hostingInstance(provider.broker, path, canonicalSystem, service, properties, &status);
    if (!failed(status)) status = result->ft->returnInstance(result, instance);
    return status;
}

CMPIStatus instanceCleanup(CMPIInstanceMI *mi, const CMPIContext *, CMPIBoolean) {
    return releaseProviderObject(mi->hdl);
}

CMPIStatus enumerateInstanceNames(CMPIInstanceMI *mi, const CMPIContext *context, const CMPIResult *result,
                                  const CMPIObjectPath *classPath) {
    return enumerate(providerOf(mi), context, result, classPath, nullptr, false);
}

CMPIStatus enumerateInstances(CMPIInstanceMI *mi, const CMPIContext *context, const CMPIResult *result,
                              const CMPIObjectPath *classPath, const char **properties) {
    return enumerate(providerOf(mi), context, result, classPath, properties, true);
}

CMPIStatus getInstance(CMPIInstanceMI *mi, const CMPIContext *context, const CMPIResult *result,
                       const CMPIObjectPath *path, const char **properties) {
    const Provider &provider = providerOf(mi);
    const char *className = classNameOfPath(path);
    std::optional<ServedClass> served = servedClassNamedBy(className);
    CMPIStatus status = okStatus();
    if (!served) return notFound(provider, className);
    switch (*served) {
    case ServedClass::StorageSystem: status = getStorageSystem(provider, result, path, properties); break;
    case ServedClass::Service: status = getService(provider, context, result, path, properties); break;
    case ServedClass::Hosting: status = getHosting(provider, context, result, path, properties); break;
    }
    if (!failed(status)) result->ft->returnDone(result);
    return status;
}

CMPIStatus notSupported(const CMPIInstanceMI *mi, const char *operation) {
    return errorStatus(providerOf(mi).broker, CMPI_RC_ERR_NOT_SUPPORTED,
                       std::string(operation) + " is not supported");
}

CMPIStatus createInstance(CMPIInstanceMI *mi, const CMPIContext *, const CMPIResult *, const CMPIObjectPath *,
                          const CMPIInstance *) {
    return notSupported(mi, "CreateInstance");
}

CMPIStatus modifyInstance(CMPIInstanceMI *mi, const CMPIContext *, const CMPIResult *, const CMPIObjectPath *,
                          const CMPIInstance *, const char **) {
    return notSupported(mi, "ModifyInstance");
}

CMPIStatus deleteInstance(CMPIInstanceMI *mi, const CMPIContext *, const CMPIResult *, const CMPIObjectPath *) {
    return notSupported(mi, "DeleteInstance");
}

CMPIStatus execQuery(CMPIInstanceMI *mi, const CMPIContext *, const CMPIResult *, const CMPIObjectPath *,
                     const char *, const char *) {
    return notSupported(mi, "ExecQuery");
}

} // namespace

const CMPIInstanceMIFT instanceProviderTable = {
    CMPIVersion200, CMPIVersion200, providerName, instanceCleanup, enumerateInstanceNames, enumerateInstances,
    getInstance,    createInstance, modifyInstance, deleteInstance, execQuery, nullptr,
};

} // namespace kavel::framework
