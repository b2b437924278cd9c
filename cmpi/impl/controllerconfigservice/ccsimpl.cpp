/*
 * Argument readers of the controller configuration service: the out-of-memory error, the bounded
 * message formatter, the uint16, string and reference array readers, the ProtocolControllers
 * group-name reader and the DeviceID decoder it shares with DeleteProtocolController, and the check that
 * protocol-controller references name the target service's own.
 */
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "ccsimpl.h"
#include "cmpimacs.h"
#include "common/ascii.h"
#include "common/xml_text.h"

using kavel::storageapi::equalIgnoringAsciiCase;

#define CCS_MESSAGE_CHARS 256

namespace {

const char *const noMemoryMessage = CCS_CLASS_NAME " Insufficient Memory";

/* The first steps every array reader shares: trace, look up, check the type. Returns the argument's
 * array (possibly NULL) when it is present with the expected type; NULL otherwise, with an error in
 * the status where there is one. */
CMPIArray *readArrayArgument(const CMPIBroker *broker, const CMPIArgs *in, const char *name, CMPIType expected,
                             const char *typeErrorFormat, CMPIStatus *status) {
    char *text = formatMessage("Extracting %s parameter", name);
    if (text != NULL) {
        CMTraceMessage(broker, CMPI_LEV_INFO, CCS_CLASS_NAME, text, NULL);
        wsifree(text);
    }
    CMPIData data;
    memset(&data, 0, sizeof(data));
    int present = isParamPresent(CCS_CLASS_NAME, broker, in, name, &data, status);
    if (status->rc != CMPI_RC_OK || !present) return NULL;
    if (data.type != expected) {
        raiseFormattedError(broker, status, CMPI_RC_ERR_INVALID_PARAMETER, typeErrorFormat, CCS_CLASS_NAME, name);
        return NULL;
    }
    return data.value.array;
}

typedef WSIList *(*ArrayCopier)(const CMPIBroker *broker, CMPICount count, const CMPIArray *array,
                                CMPIStatus *status);

/* The uint16 and string readers: read the argument, then copy its elements into a list of our own. */
WSIList *readAndCopyArray(const CMPIBroker *broker, const CMPIArgs *in, const char *name, CMPIType expected,
                          const char *typeErrorFormat, ArrayCopier copy, CMPIStatus *status) {
    CMPIArray *array = readArrayArgument(broker, in, name, expected, typeErrorFormat, status);
    if (array == NULL) return NULL;
    CMPICount count = CMGetArrayCount(array, status);
    if (status->rc != CMPI_RC_OK) return NULL;
    /* Bounded before anything is looked up or created for the elements. */
    if (count > methodArrayLimit()) {
        raiseFormattedError(broker, status, CMPI_RC_ERR_INVALID_PARAMETER,
                            "%s: Parameter %s has %u elements, more than the %lu a call may give (%s)", CCS_CLASS_NAME,
                            name, static_cast<unsigned>(count), methodArrayLimit(), CCS_ARRAY_LIMIT_SETTING);
        return NULL;
    }
    return copy(broker, count, array, status);
}

/* Appends a block the caller allocated; on failure frees it and raises the out-of-memory error. */
void appendOrRaise(const CMPIBroker *broker, WSIList *list, void *block, CMPIStatus *status) {
    if (block == NULL) {
        raiseNoMemory(broker, status);
    } else if (!WSIList_append(list, block)) {
        wsifree(block);
        raiseNoMemory(broker, status);
    }
}

/* Fetches element index of the array and appends the list's own copy of it, or raises an error. */
typedef void (*ElementCopier)(const CMPIBroker *broker, const CMPIArray *array, CMPICount index, WSIList *list,
                              CMPIStatus *status);

void copyUint16Element(const CMPIBroker *broker, const CMPIArray *array, CMPICount index, WSIList *list,
                       CMPIStatus *status) {
    CMPIData element = CMGetArrayElementAt(array, index, status);
    if (status->rc != CMPI_RC_OK) {
        raiseCMPIError(broker, status, CMPI_RC_ERR_FAILED, CCS_CLASS_NAME " Could not extract uint16  value");
        return;
    }
    uint16_t *block = static_cast<uint16_t *>(wsicalloc(1, sizeof(uint16_t)));
    if (block != NULL) *block = element.value.uint16;
    appendOrRaise(broker, list, block, status);
}

/* Null strings are left out, so the list may be shorter than the array. */
void copyStringElement(const CMPIBroker *broker, const CMPIArray *array, CMPICount index, WSIList *list,
                       CMPIStatus *status) {
    CMPIData element = CMGetArrayElementAt(array, index, status);
    if (status->rc != CMPI_RC_OK || element.value.string == NULL) return;
    const char *characters = element.value.string->ft->getCharPtr(element.value.string, status);
    if (status->rc != CMPI_RC_OK || characters == NULL) return;
    appendOrRaise(broker, list, wsistrdup(characters), status);
}

/* The list of copies in array order, or NULL with the first error; nothing is kept on failure. */
WSIList *copyArrayElements(const CMPIBroker *broker, CMPICount count, const CMPIArray *array, ElementCopier copy,
                           CMPIStatus *status) {
    WSIList *list = WSIList_new();
    if (list == NULL) {
        raiseNoMemory(broker, status);
        return NULL;
    }
    for (CMPICount index = 0; index < count && status->rc == CMPI_RC_OK; index++)
        copy(broker, array, index, list, status);
    if (status->rc == CMPI_RC_OK) return list;
    WSIList_free(list, wsifree);
    return NULL;
}

#define CCS_CONTROLLER_CLASS_NAME "KAVEL_SCSIProtocolController"

/* The characters of a CMPIString, or "" for none. */
const char *charsOf(const CMPIString *string) {
    const char *chars = string != NULL ? string->ft->getCharPtr(string, NULL) : NULL;
    return chars != NULL ? chars : "";
}

/* A string key of the path, or NULL when it is absent or not a string. */
const char *stringKeyOf(const CMPIObjectPath *path, const char *key) {
    CMPIStatus ignored = {CMPI_RC_OK, NULL};
    return getKeyAsConstChar(&ignored, path, key);
}

/* Raises rc 4 when reference is not a protocol controller of the service: its class and class keys must
 * be ours, its namespace (none: the call's own) and storage system the service's. */
void checkControllerReference(const CMPIBroker *broker, const CMPIObjectPath *service, const char *name,
                              const CMPIObjectPath *reference, CMPIStatus *status) {
    const char *className = charsOf(CMGetClassName(reference, NULL));
    const char *creationClass = stringKeyOf(reference, "CreationClassName");
    const char *systemClass = stringKeyOf(reference, "SystemCreationClassName");
    if (!equalIgnoringAsciiCase(className, CCS_CONTROLLER_CLASS_NAME) ||
        (creationClass != NULL && !equalIgnoringAsciiCase(creationClass, CCS_CONTROLLER_CLASS_NAME)) ||
        (systemClass != NULL && !equalIgnoringAsciiCase(systemClass, "KAVEL_StorageSystem"))) {
        raiseFormattedError(broker, status, CMPI_RC_ERR_INVALID_PARAMETER,
                            "%s: Parameter '%s' must reference a " CCS_CONTROLLER_CLASS_NAME ".", CCS_CLASS_NAME,
                            name);
        return;
    }
    const char *nameSpace = charsOf(CMGetNameSpace(reference, NULL));
    const char *serviceNameSpace = charsOf(CMGetNameSpace(service, NULL));
    if (*nameSpace != '\0' && !equalIgnoringAsciiCase(nameSpace, serviceNameSpace)) {
        raiseFormattedError(broker, status, CMPI_RC_ERR_INVALID_PARAMETER,
                            "%s: Parameter '%s' must reference a protocol controller in namespace %s, not %s.",
                            CCS_CLASS_NAME, name, serviceNameSpace, nameSpace);
        return;
    }
    const char *systemName = stringKeyOf(reference, "SystemName");
    const char *serviceSystemName = stringKeyOf(service, "SystemName");
    if (systemName == NULL || serviceSystemName == NULL || strcmp(systemName, serviceSystemName) != 0)
        raiseFormattedError(broker, status, CMPI_RC_ERR_INVALID_PARAMETER,
                            "%s: Parameter '%s' must reference a protocol controller of storage system %s, not %s.",
                            CCS_CLASS_NAME, name, serviceSystemName != NULL ? serviceSystemName : "",
                            systemName != NULL ? systemName : "(none)");
}

/* Checks each reference the argument holds, single or in an array; any other form is the readers' to refuse. */
void checkControllerArgument(const CMPIBroker *broker, const CMPIObjectPath *service, const CMPIArgs *in,
                             const char *name, CMPIStatus *status) {
    CMPIStatus ignored = {CMPI_RC_OK, NULL};
    CMPIData data = CMGetArg(in, name, &ignored);
    if (ignored.rc != CMPI_RC_OK || (data.state & (CMPI_nullValue | CMPI_notFound)) != 0) return;
    if (data.type == CMPI_ref && data.value.ref != NULL) {
        checkControllerReference(broker, service, name, data.value.ref, status);
        return;
    }
    if (data.type != CMPI_refA || data.value.array == NULL) return;
    CMPICount count = CMGetArrayCount(data.value.array, &ignored);
    for (CMPICount index = 0; ignored.rc == CMPI_RC_OK && index < count && status->rc == CMPI_RC_OK; index++) {
        CMPIData element = CMGetArrayElementAt(data.value.array, index, &ignored);
        if (ignored.rc == CMPI_RC_OK && element.value.ref != NULL && (element.state & CMPI_nullValue) == 0)
            checkControllerReference(broker, service, name, element.value.ref, status);
    }
}

} // namespace

extern "C" {

void checkControllerReferences(const CMPIBroker *broker, const CMPIObjectPath *service, const CMPIArgs *in,
                               CMPIStatus *status) {
    if (in == NULL) return;
    checkControllerArgument(broker, service, in, "ProtocolControllers", status);
    if (status->rc == CMPI_RC_OK) checkControllerArgument(broker, service, in, "ProtocolController", status);
}

void raiseNoMemory(const CMPIBroker *broker, CMPIStatus *status) {
    raiseCMPIError(broker, status, CMPI_RC_ERR_FAILED, noMemoryMessage);
}

char *formatMessage(const char *format, ...) {
    char *message = static_cast<char *>(wsicalloc(CCS_MESSAGE_CHARS + 1, 1));
    if (message == NULL) return NULL;
    /* vsnprintf cuts a longer text after its CCS_MESSAGE_CHARS-th character and still ends it. */
    va_list values;
    va_start(values, format);
    vsnprintf(message, CCS_MESSAGE_CHARS + 1, format, values);
    va_end(values);
    return message;
}

WSIList *extractUint16ArrayParam(const CMPIBroker *broker, const CMPIArgs *in, const char *name,
                                 CMPIStatus *status) {
    return readAndCopyArray(broker, in, name, CMPI_uint16A, "%s: Parameter %s must be type uint16", copyUint16Array,
                            status);
}

WSIList *extractStringArrayParam(const CMPIBroker *broker, const CMPIArgs *in, const char *name,
                                 CMPIStatus *status) {
    return readAndCopyArray(broker, in, name, CMPI_stringA, "%s: Parameter %s must be type String Array",
                            copyStringArray, status);
}

CMPIArray *extractRefArrayParam(const CMPIBroker *broker, const CMPIArgs *in, const char *name,
                                CMPIStatus *status) {
    return readArrayArgument(broker, in, name, CMPI_refA, "%s: Parameter '%s' must be type REF Array", status);
}

WSIList *copyUint16Array(const CMPIBroker *broker, CMPICount count, const CMPIArray *array, CMPIStatus *status) {
    return copyArrayElements(broker, count, array, copyUint16Element, status);
}

WSIList *copyStringArray(const CMPIBroker *broker, CMPICount count, const CMPIArray *array, CMPIStatus *status) {
    return copyArrayElements(broker, count, array, copyStringElement, status);
}

char *decodeGroupName(const CMPIBroker *broker, const char *deviceID, const char *noMemoryText, CMPIStatus *status) {
    KAVELStatus kstatus = {1, 0, NULL};
    char *groupName = NULL;
    decodeProtocolControllerDeviceID(deviceID, &groupName, &kstatus);
    /* The decoder also refuses IDs that name no group; say why rather than blame memory. */
    if (groupName == NULL && checkStatus(&kstatus) && kstatus.message != NULL)
        raiseCMPIErrorKAVEL(broker, status, &kstatus);
    else if (groupName == NULL)
        raiseCMPIError(broker, status, CMPI_RC_ERR_FAILED, noMemoryText);
    clearKAVELStatus(&kstatus);
    /* Percent-decoding makes any bytes: a name the storage system could not be sent names none of its groups. */
    if (groupName != NULL && !kavel::common::isXmlText(groupName)) {
        wsifree(groupName);
        groupName = NULL;
        raiseCMPIError(broker, status, CMPI_RC_ERR_INVALID_PARAMETER,
                       CCS_CLASS_NAME ": the DeviceID names a group with a character that XML 1.0 cannot carry");
    }
    return groupName;
}

char *extractGroupNameParam(const CMPIBroker *broker, const CMPIArgs *in, const char *name, CMPIStatus *status) {
    char *groupName = NULL;
    CMPIArray *array = extractRefArrayParam(broker, in, name, status);
    CMPICount size = 0;
    if (status->rc == CMPI_RC_OK && array != NULL) size = CMGetArrayCount(array, status);
    if (status->rc == CMPI_RC_OK && size > 1) {
        raiseCMPIError(broker, status, CMPI_RC_ERR_INVALID_PARAMETER,
                       CCS_CLASS_NAME ": Parameter ProtocolControllers must have 1 or 0 elements");
    } else if (status->rc == CMPI_RC_OK && size == 1) {
        CMPIData element = CMGetArrayElementAt(array, 0, status);
        const char *deviceID = NULL;
        if (status->rc == CMPI_RC_OK && (element.value.ref == NULL || (element.state & CMPI_nullValue) != 0))
            raiseCMPIError(broker, status, CMPI_RC_ERR_INVALID_PARAMETER,
                           CCS_CLASS_NAME ": ProtocolControllers element is NULL");
        else if (status->rc == CMPI_RC_OK)
            deviceID = getKeyAsConstChar(status, element.value.ref, "DeviceID");
        if (status->rc == CMPI_RC_OK && deviceID == NULL) {
            raiseCMPIError(broker, status, CMPI_RC_ERR_FAILED,
                           CCS_CLASS_NAME ": ProtocolControllers element has NULL DeviceID key");
        } else if (status->rc == CMPI_RC_OK) {
            groupName = decodeGroupName(broker, deviceID, noMemoryMessage, status);
        }
    }
    return groupName;
}

} // extern "C"
