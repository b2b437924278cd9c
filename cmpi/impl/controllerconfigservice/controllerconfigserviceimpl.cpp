/*
 * The exported entry points of the controller configuration service: the service's object path and
 * instance, the instance and association operations, and the dispatch of method calls.
 */
#include "controllerconfigserviceimpl.h"

#include "common/ascii.h"
#include "ccs_internal.h"
#include "cmpimacs.h"

using kavel::storageapi::equalIgnoringAsciiCase;

extern "C" {

/* ---------------------------------------------------------------- shared by the method bodies */

CMPIData methodResult(uint32_t value) {
    CMPIData result;
    result.type = CMPI_uint32;
    result.state = CMPI_goodValue;
    result.value.uint32 = value;
    return result;
}

void traceProgress(const CMPIBroker *broker, const char *text) {
    CMTraceMessage(broker, CMPI_LEV_INFO, CCS_CLASS_NAME, text, NULL);
}

/* ---------------------------------------------------------------- service path and instance */

const KAVELPropertyType emptyServiceProperties[] = {
    {CMPI_string, "PrimaryOwnerContact"},
    {CMPI_string, "PrimaryOwnerName"},
    {CMPI_string, "OtherEnabledState"},
    {CMPI_dateTime, "TimeOfLastStateChange"},
    {CMPI_uint16, "HealthState"},
    {CMPI_dateTime, "InstallDate"},
    {CMPI_uint16A, "OperationalStatus"},
    {CMPI_string, "Status"},
    {CMPI_stringA, "StatusDescriptions"},
    {0, NULL},
};

CMPIObjectPath *buildServicePath(const CMPIBroker *broker, CMPIStatus *status, const CMPIObjectPath *reference,
                                 const char *systemName) {
    CMPIObjectPath *path = createCMPIObjectPath(broker, status, reference, CCS_CLASS_NAME);
    if (status->rc != CMPI_RC_OK) return path;

    // The service is named after its storage system: Name and SystemName carry the same value.
    const struct {
        const char *name;
        const char *value;
    } keys[] = {
        {"Name", systemName},
        {"SystemCreationClassName", "KAVEL_StorageSystem"},
        {"SystemName", systemName},
        {"CreationClassName", CCS_CLASS_NAME},
    };
    for (const auto &key : keys) {
        *status = CMAddKey(path, key.name, key.value, CMPI_chars);
        if (status->rc != CMPI_RC_OK) return path;
    }
    return path;
}

/* Copies the named keys of the path into the instance; stops at the first failure. */
static void setKeyProperties(const CMPIBroker *broker, CMPIStatus *status, CMPIInstance *instance,
                             const CMPIObjectPath *path, const char **propertyList) {
    static const char *const keyProperties[] = {"Name", "CreationClassName", "SystemCreationClassName",
                                                "SystemName"};
    for (const char *name : keyProperties) {
        if (isPropertyPresent(name, propertyList)) {
            CMPIData key = getObjectPathKey(broker, status, path, name, CMPI_string);
            if (status->rc != CMPI_RC_OK) return;
            *status = CMSetProperty(instance, name, &key.value, CMPI_string);
        }
        if (status->rc != CMPI_RC_OK) return;
    }
}

/* Properties whose values are the same for every service, set after the keys in this order. */
typedef struct ConstantProperty {
    const char *name;
    CMPIType type;
    CMPIUint16 number; /* CMPI_uint16 and CMPI_boolean */
    const char *text;  /* CMPI_chars */
} ConstantProperty;

static const ConstantProperty constantProperties[] = {
    {"EnabledDefault", CMPI_uint16, 2, NULL},  /* Enabled */
    {"EnabledState", CMPI_uint16, 5, NULL},    /* Not Applicable */
    {"RequestedState", CMPI_uint16, 12, NULL}, /* Not Applicable */
    {"Caption", CMPI_chars, 0, CCS_CLASS_NAME},
    {"Description", CMPI_chars, 0, CCS_CLASS_NAME},
    {"ElementName", CMPI_chars, 0, CCS_CLASS_NAME},
    {"StartMode", CMPI_chars, 0, "Automatic"},
    {"Started", CMPI_boolean, 1, NULL},
};

static void setConstantProperties(CMPIStatus *status, CMPIInstance *instance, const char **propertyList) {
    for (const ConstantProperty &property : constantProperties) {
        if (!isPropertyPresent(property.name, propertyList)) continue;
        CMPIValue value;
        const void *argument = &value;
        if (property.type == CMPI_chars)
            argument = property.text;  // CMPI_chars takes the string pointer itself
        else if (property.type == CMPI_boolean)
            value.boolean = static_cast<CMPIBoolean>(property.number);
        else
            value.uint16 = property.number;
        *status = CMSetProperty(instance, property.name, argument, property.type);
        if (status->rc != CMPI_RC_OK) return;
    }
}

CMPIInstance *buildServiceInstance(const CMPIBroker *broker, CMPIStatus *status, const CMPIObjectPath *reference,
                                   const char *systemName, const char **propertyList) {
    CMPIObjectPath *path = buildServicePath(broker, status, reference, systemName);
    if (status->rc != CMPI_RC_OK) return NULL;

    CMPIInstance *instance = newCMPIInstance(broker, path, status, propertyList);
    if (status->rc == CMPI_RC_OK) setKeyProperties(broker, status, instance, path, propertyList);
    if (status->rc == CMPI_RC_OK) setConstantProperties(status, instance, propertyList);
    // Runs after a failure too; it keeps the error standing and ignores a NULL instance.
    addEmptyPropertyArray(broker, status, instance, emptyServiceProperties, propertyList);
    return instance;
}

/* ---------------------------------------------------------------- instance operations */

char *copySystemNameKey(const CMPIBroker *broker, CMPIStatus *status, const CMPIObjectPath *path) {
    const char *value = getKeyAsConstChar(status, path, "SystemName");
    if (status->rc != CMPI_RC_OK) return NULL;
    if (value == NULL) {
        raiseCMPIError(broker, status, CMPI_RC_ERR_FAILED, CCS_CLASS_NAME " SystemName key property is null");
        return NULL;
    }
    return wsistrdup(value);
}

/* Whether the class keys the path carries name this service's classes (class names compare without
 * regard to ASCII case). A key the path leaves out is not held against it. */
static int classKeysMatch(const CMPIObjectPath *path) {
    static const struct {
        const char *key;
        const char *className;
    } classKeys[] = {
        {"CreationClassName", CCS_CLASS_NAME},
        {"SystemCreationClassName", "KAVEL_StorageSystem"},
    };
    for (const auto &classKey : classKeys) {
        CMPIStatus status = {CMPI_RC_OK, NULL};
        const char *value = getKeyAsConstChar(&status, path, classKey.key);
        if (status.rc != CMPI_RC_OK || (value != NULL && !equalIgnoringAsciiCase(value, classKey.className)))
            return 0;
    }
    return 1;
}

/* Decodes the target's SystemName into *writable (free with wsifree) and fetches its filer record. */
static KAVELFiler *findTargetFiler(const CMPIBroker *broker, CMPIStatus *status, const CMPIContext *context,
                                   const CMPIObjectPath *path, const char *systemName, char **writable) {
    *writable = wsistrdup(systemName);
    if (*writable == NULL) {
        raiseCMPIError(broker, status, CMPI_RC_ERR_FAILED, CCS_CLASS_NAME "Insufficient memory");
        return NULL;
    }
    char *filerName = NULL;
    decodeSystemName(broker, status, *writable, &filerName);
    if (status->rc != CMPI_RC_OK) return NULL;
    KAVELFiler *filer = getFilerByName(status, broker, context, path, filerName, 0);
    if (status->rc != CMPI_RC_OK) {
        freeFiler(filer);
        return NULL;
    }
    return filer;
}

int lookupService(const CMPIBroker *broker, CMPIStatus *status, const CMPIContext *context,
                  const CMPIObjectPath *path, int wantInstance, const char **propertyList, CMPIInstance **instance,
                  KAVELFiler **filerOut) {
    const char *name = getKeyAsConstChar(status, path, "Name");
    if (status->rc != CMPI_RC_OK) return 0;
    char *copy = copySystemNameKey(broker, status, path);
    if (status->rc != CMPI_RC_OK) return 0;

    int matched = copy != NULL && passesStringFilter(copy, name) && classKeysMatch(path);
    if (!matched) {
        raiseCMPIError(broker, status, CMPI_RC_ERR_NOT_FOUND, CCS_CLASS_NAME "Instance not found");
        wsifree(copy);
        return 0;
    }
    const char *systemName = getKeyAsConstChar(status, path, "SystemName");
    if (status->rc != CMPI_RC_OK) {
        wsifree(copy);
        return matched;
    }

    char *writable = NULL;  // the decoded filer name points into it
    KAVELFiler *filer = findTargetFiler(broker, status, context, path, systemName, &writable);
    if (filer != NULL) {
        if (wantInstance) {
            // Built from the key as the path carries it (still encoded), not from the decoded name.
            *instance = buildServiceInstance(broker, status, path, systemName, propertyList);
            freeFiler(filer);
        } else {
            *filerOut = filer;
        }
    }
    wsifree(writable);
    wsifree(copy);
    return matched;
}

CMPIArray *enumerateService(const CMPIBroker *broker, CMPIStatus *status, const CMPIObjectPath *reference,
                            const char *storageSystem, int wantInstances, const char **propertyList) {
    CMPIType elementType = wantInstances ? CMPI_instance : CMPI_ref;
    CMPIArray *array = CMNewArray(broker, 1, elementType, status);
    if (status->rc != CMPI_RC_OK) return array;
    char *systemName = encodeSystemName(broker, status, storageSystem);
    if (status->rc != CMPI_RC_OK) {
        wsifree(systemName);
        return array;
    }

    CMPIValue element;
    if (wantInstances)
        element.inst = buildServiceInstance(broker, status, reference, systemName, propertyList);
    else
        element.ref = buildServicePath(broker, status, reference, systemName);
    if (status->rc == CMPI_RC_OK) *status = CMSetArrayElementAt(array, 0, &element, elementType);
    wsifree(systemName);
    return array;
}

/* ---------------------------------------------------------------- exported instance operations */

CMPIInstance *getInstanceImpl(const CMPIBroker *broker, const CMPIContext *context, CMPIStatus *status,
                              const CMPIObjectPath *path, const char **propertyList) {
    CMPIInstance *instance = NULL;
    int matched = lookupService(broker, status, context, path, 1, propertyList, &instance, NULL);
    // The call never ends with neither an instance nor an error.
    if (status->rc == CMPI_RC_OK && !matched)
        raiseCMPIError(broker, status, CMPI_RC_ERR_NOT_FOUND, CCS_CLASS_NAME " not found");
    return instance;
}

int existsImpl(const CMPIBroker *broker, const CMPIContext *context, const CMPIObjectPath *path,
               KAVELFiler **filer) {
    CMPIStatus status = {CMPI_RC_OK, NULL};
    int matched = lookupService(broker, &status, context, path, 0, NULL, NULL, filer);
    if (status.rc != CMPI_RC_OK) CMTraceMessage(broker, static_cast<CMPILevel>(0), NULL, NULL, status.msg);
    return matched;
}

CMPIArray *enumInstNamesImpl(const CMPIBroker *broker, const CMPIContext *, CMPIStatus *status,
                             const CMPIObjectPath *reference, const char *storageSystem) {
    return enumerateService(broker, status, reference, storageSystem, 0, NULL);
}

CMPIArray *enumInstancesImpl(const CMPIBroker *broker, const CMPIContext *, CMPIStatus *status,
                             const CMPIObjectPath *reference, const char *storageSystem, const char **propertyList) {
    return enumerateService(broker, status, reference, storageSystem, 1, propertyList);
}

CMPIArray *getAssociatorPathImpl(const CMPIBroker *broker, const CMPIContext *context, CMPIStatus *status,
                                 const CMPIObjectPath *reference, const char *storageSystem) {
    return enumInstNamesImpl(broker, context, status, reference, storageSystem);
}

CMPIArray *getAssociatorInstanceImpl(const CMPIBroker *broker, const CMPIContext *context, CMPIStatus *status,
                                     const CMPIObjectPath *reference, const char *storageSystem, const char *,
                                     const char *, const char **propertyList) {
    return enumInstancesImpl(broker, context, status, reference, storageSystem, propertyList);
}

/* ---------------------------------------------------------------- method dispatch */

const char *const supportedMethods[] = {"ExposePaths", "HidePaths", "DeleteProtocolController", NULL};

/* Runs the body that methodName names (ASCII case ignored); rc 17 when none does. */
static CMPIData dispatchMethod(const CMPIBroker *broker, CMPIStatus *status, KAVELFiler *filer,
                               const CMPIObjectPath *path, const char *methodName, const CMPIArgs *in,
                               CMPIArgs *out, CMPIData result) {
    if (equalIgnoringAsciiCase(methodName, "ExposePaths")) return exposePaths(broker, status, filer, path, in, out);
    if (equalIgnoringAsciiCase(methodName, "HidePaths")) return hidePaths(broker, status, path, filer, in, out);
    if (equalIgnoringAsciiCase(methodName, "DeleteProtocolController"))
        return deleteProtocolController(broker, status, filer, in);
    raiseCMPIError(broker, status, CMPI_RC_ERR_METHOD_NOT_FOUND, methodName);
    return result;
}

CMPIData invokeMethodImpl(const CMPIBroker *broker, const CMPIContext *context, CMPIStatus *status,
                          const CMPIObjectPath *path, const char *methodName, const CMPIArgs *in, CMPIArgs *out) {
    traceProgress(broker, "invokeMethodImpl called");
    CMPIData result;
    result.type = CMPI_null;
    result.state = CMPI_badValue;
    result.value.uint64 = 0;

    if (!isSupportedMethod(methodName, const_cast<const char **>(supportedMethods)))
        return methodResult(CCS_RESULT_NOT_SUPPORTED);

    const char *name = getKeyAsConstChar(status, path, "Name");
    if (status->rc != CMPI_RC_OK) return result;
    char *copy = copySystemNameKey(broker, status, path);
    if (copy == NULL || !passesStringFilter(copy, name) || !classKeysMatch(path)) {
        raiseCMPIError(broker, status, CMPI_RC_ERR_NOT_FOUND, CCS_CLASS_NAME " Instance not found");
        wsifree(copy);
        return result;
    }
    char *systemName = getKeyAsChar(status, path, "SystemName");
    if (status->rc != CMPI_RC_OK) {
        // The key was read just above, so a copy that fails without a text is out of memory.
        if (status->msg == NULL) raiseNoMemory(broker, status);
        wsifree(systemName);
        wsifree(copy);
        return result;
    }
    char *filerName = NULL;
    decodeSystemName(broker, status, systemName, &filerName);
    KAVELFiler *filer = NULL;
    if (status->rc == CMPI_RC_OK) filer = getFilerByName(status, broker, context, path, filerName, 0);
    if (status->rc == CMPI_RC_OK) {
        // A reference to another system's or namespace's controller must not act on this system's view.
        checkControllerReferences(broker, path, in, status);
        if (status->rc != CMPI_RC_OK) {
            result = methodResult(CCS_RESULT_FAILED);
        } else {
            beginCallBudget(broker);
            result = dispatchMethod(broker, status, filer, path, methodName, in, out, result);
            endCallBudget();
        }
    }

    freeFiler(filer);
    wsifree(systemName);
    wsifree(copy);
    return result;
}

}  // extern "C"
