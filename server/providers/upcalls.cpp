/*
 * Answers the calls that providers make back into the object manager. Enumerations and look-ups
 * find a provider for the class, call it through its instance function table with a fresh broker
 * result, and hand what it put there back to the caller. Indications take another path: they are
 * converted to the object manager's own model, checked against the schema and passed to the sink.
 * Failures come back as a CMPIStatus, and a CimError raised during delivery is turned into one
 * too.
 */
#include "server/providers/upcalls.h"

#include <string>
#include <vector>

#include "server/providers/cmpi_bridge.h"
#include "server/providers/providers.h"
#include "server/schema/cim_model.h"
#include "server/schema/repository.h"

namespace kavel::cimom {

namespace {

std::string textOf(const CMPIString *string) {
    // A null string and a null character pointer both become empty text, so callers have one case
    // to test for.
    const char *chars = string ? string->ft->getCharPtr(string, nullptr) : nullptr;
    return chars ? chars : "";
}

// The path's namespace, or the one the context was made for when the path names none.
std::string nameSpaceOf(const CMPIContext *ctx, const CMPIObjectPath *path) {
    std::string nameSpace = path ? textOf(path->ft->getNameSpace(path, nullptr)) : "";
    if (!nameSpace.empty() || !ctx) return nameSpace;
    // The entry's value is a union, so it is read as a string only when its type says so;
    // otherwise the result is empty.
    CMPIData entry = ctx->ft->getEntry(ctx, CMPIInitNameSpace, nullptr);
    return entry.type == CMPI_string ? textOf(entry.value.string) : "";
}

void succeed(CMPIStatus *rc) {
    if (rc) *rc = CMPIStatus{CMPI_RC_OK, nullptr};
}

}  // namespace

void ObjectManagerUpcalls::fail(CMPIStatus *rc, CMPIrc code, const std::string &message) {
    if (rc) *rc = CMPIStatus{code, broker_.newString(message)};
}

CMPIEnumeration *ObjectManagerUpcalls::enumerate(const CMPIContext *ctx, const CMPIObjectPath *classPath,
                                                 const char **properties, bool namesOnly, CMPIStatus *rc) {
    if (!classPath) {
        fail(rc, CMPI_RC_ERR_INVALID_PARAMETER, "no class path");
        return nullptr;
    }
    std::string nameSpace = nameSpaceOf(ctx, classPath);
    std::string className = textOf(classPath->ft->getClassName(classPath, nullptr));
    if (!repository_.hasNamespace(nameSpace)) {
        fail(rc, CMPI_RC_ERR_INVALID_NAMESPACE, "namespace " + nameSpace + " is not served");
        return nullptr;
    }
    auto classes = repository_.classAndSubclasses(className);
    if (classes.empty()) {
        fail(rc, CMPI_RC_ERR_INVALID_CLASS, "class " + className + " does not exist");
        return nullptr;
    }
    std::vector<CMPIData> items;
    // If the repository returns three classes, up to three provider calls are made, and their
    // items are joined in that order.
    for (const CimClass *served : classes) {
        const LoadedProvider *provider = providers_.instanceProvider(nameSpace, served->name);
        // A class without a provider is passed over, so a hierarchy nobody serves gives an empty
        // enumeration with an OK status. getInstance differs: there a missing provider is an
        // error.
        if (!provider) continue;
        // The provider gets a path for the class being served, with the resolved namespace, not
        // the path the caller passed in.
        CMPIObjectPath *path = broker_.newObjectPath(nameSpace, served->name);
        broker::Result result = broker_.newResult();
        CMPIInstanceMI *mi = provider->instanceMI;
        CMPIStatus status = namesOnly ? mi->ft->enumerateInstanceNames(mi, ctx, result.cmpi(), path)
                                      : mi->ft->enumerateInstances(mi, ctx, result.cmpi(), path, properties);
        // The first provider that fails ends the enumeration: its status is passed on unchanged
        // and the items gathered so far are dropped.
        if (status.rc != CMPI_RC_OK) {
            if (rc) *rc = status;
            return nullptr;
        }
        for (const CMPIData &item : result.items()) items.push_back(item);
    }
    succeed(rc);
    return broker_.newEnumeration(items);
}

CMPIEnumeration *ObjectManagerUpcalls::enumerateInstanceNames(const CMPIContext *ctx, const CMPIObjectPath *classPath,
                                                              CMPIStatus *rc) {
    return enumerate(ctx, classPath, nullptr, true, rc);
}

CMPIEnumeration *ObjectManagerUpcalls::enumerateInstances(const CMPIContext *ctx, const CMPIObjectPath *classPath,
                                                          const char **properties, CMPIStatus *rc) {
    return enumerate(ctx, classPath, properties, false, rc);
}

CMPIInstance *ObjectManagerUpcalls::getInstance(const CMPIContext *ctx, const CMPIObjectPath *instPath,
                                                const char **properties, CMPIStatus *rc) {
    if (!instPath) {
        fail(rc, CMPI_RC_ERR_INVALID_PARAMETER, "no instance path");
        return nullptr;
    }
    std::string nameSpace = nameSpaceOf(ctx, instPath);
    std::string className = textOf(instPath->ft->getClassName(instPath, nullptr));
    const LoadedProvider *provider = providers_.nearestInstanceProvider(repository_, nameSpace, className);
    if (!provider) {
        fail(rc, CMPI_RC_ERR_NOT_FOUND, "no provider serves instances of " + className);
        return nullptr;
    }
    broker::Result result = broker_.newResult();
    CMPIInstanceMI *mi = provider->instanceMI;
    CMPIStatus status = mi->ft->getInstance(mi, ctx, result.cmpi(), instPath, properties);
    if (status.rc != CMPI_RC_OK) {
        if (rc) *rc = status;
        return nullptr;
    }
    auto instances = result.instances();
    // A provider may report OK and still return nothing; that becomes NOT_FOUND, which also makes
    // front() below valid.
    if (instances.empty()) {
        fail(rc, CMPI_RC_ERR_NOT_FOUND, "no instance of " + className + " at that path");
        return nullptr;
    }
    succeed(rc);
    // The result keeps the instance for as long as the caller's call scope lasts.
    return const_cast<CMPIInstance *>(instances.front());
}

CMPIStatus ObjectManagerUpcalls::deliverIndication(const CMPIContext *ctx, const char *ns, const CMPIInstance *ind) {
    CMPIStatus status{CMPI_RC_OK, nullptr};
    if (!ind) {
        fail(&status, CMPI_RC_ERR_INVALID_PARAMETER, "no indication");
        return status;
    }
    try {
        Instance indication = CmpiBridge(broker_.cmpi(), repository_).fromInstance(ind);
        // An explicit ns wins; a null or empty one falls back to the namespace of the indication's
        // own path, then to that of the context.
        std::string nameSpace = ns && *ns ? ns : nameSpaceOf(ctx, ind->ft->getObjectPath(ind, nullptr));
        if (!repository_.isA(indication.className, "CIM_Indication")) {
            fail(&status, CMPI_RC_ERR_INVALID_CLASS, indication.className + " is not an indication class");
            return status;
        }
        if (!repository_.hasNamespace(nameSpace)) {
            fail(&status, CMPI_RC_ERR_INVALID_NAMESPACE, "namespace " + nameSpace + " is not served");
            return status;
        }
        // Without a sink the indication is dropped and the status stays OK. The move comes last
        // because the checks above still read the class name.
        if (indicationSink_) indicationSink_(nameSpace, std::move(indication));
    } catch (const CimError &error) {
        fail(&status, static_cast<CMPIrc>(error.code), error.description);
    }
    return status;
}

bool ObjectManagerUpcalls::classIsA(const char *, const char *className, const char *superClass) {
    if (!className || !superClass) return false;
    // Equal names answer true without asking the repository, so a class counts as its own
    // superclass even if the schema lacks it.
    return iequals(className, superClass) || repository_.isA(className, superClass);
}

}  // namespace kavel::cimom
