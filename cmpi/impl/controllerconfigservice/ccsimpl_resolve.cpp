/*
 * Initiator port IDs and logical units: classifying port IDs, resolving them to initiator records
 * (creating missing initiators where allowed) and logical-unit names to LUN paths.
 */
#include <string.h>

#include "ccsimpl.h"
#include "common/ascii.h"
#include "common/xml_text.h"

using kavel::storageapi::equalIgnoringAsciiCase;

namespace {

const char *const lunListNoMemoryMessage = CCS_CLASS_NAME " Insufficient memory";
const char *const invalidPortIDMessage =
    CCS_CLASS_NAME " InitiatorPortIDs must be formatted as '0102030405060708' (FCP) or iqn.- (iSCSI) or eui.- (iSCSI)";
const char *const unsendablePortIDMessage =
    CCS_CLASS_NAME " InitiatorPortIDs must hold only characters that XML 1.0 can carry";
const char *const missingInitiatorMessage = CCS_CLASS_NAME " One or more initiators do not exist";
const char *const implicitCreationMessage = CCS_CLASS_NAME " Failed to implicitly create initiator";

#define FCP_PORT_ID_LENGTH 16

int isAsciiAlphanumeric(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

const char *initiatorTypeOf(PortIDKind kind) { return kind == PORT_ID_FCP ? "fcp" : "iscsi"; }

/* The storage system's name for a port ID, or NULL with an error raised. */
char *initiatorNameOf(const CMPIBroker *broker, const char *portID, PortIDKind kind, CMPIStatus *status) {
    if (kind == PORT_ID_FCP) return decodeWWN(broker, status, portID);
    if (kind == PORT_ID_INVALID) {
        raiseCMPIError(broker, status, CMPI_RC_ERR_INVALID_PARAMETER, invalidPortIDMessage);
        return NULL;
    }
    char *name = wsistrdup(portID);
    if (name == NULL) raiseNoMemory(broker, status);
    return name;
}

/* Looks one initiator up, appending its record to the list; creates it first when it is missing and
 * creation is allowed. */
void resolveInitiator(const CMPIBroker *broker, KAVELFiler *filer, const char *name, PortIDKind kind,
                      int allowCreate, WSIList *initiators, CMPIStatus *status) {
    KAVELStatus kstatus = {1, 0, NULL};
    int found = getAllInitiators(filer, NULL, name, NULL, 1, initiators, &kstatus);
    if (checkStatus(&kstatus)) {
        raiseCMPIErrorKAVEL(broker, status, &kstatus);
    } else if (found == 0 && !allowCreate) {
        raiseCMPIError(broker, status, CMPI_RC_ERR_INVALID_PARAMETER, missingInitiatorMessage);
    } else if (found == 0) {
        createInitiatorImplicitly(filer, name, initiatorTypeOf(kind), initiators, &kstatus);
        if (checkStatus(&kstatus)) raiseCMPIErrorKAVEL(broker, status, &kstatus);
    }
    clearKAVELStatus(&kstatus);
}

} // namespace

extern "C" {

int isISCSIName(const char *portID) {
    if (strlen(portID) <= 3) return 0;
    /* ASCII case only: the process's locale must not change which names are iSCSI names. */
    std::string_view prefix(portID, 3);
    return equalIgnoringAsciiCase(prefix, "eui") || equalIgnoringAsciiCase(prefix, "iqn");
}

int isFCPName(const char *portID) {
    if (strlen(portID) != FCP_PORT_ID_LENGTH) return 0;
    for (size_t i = 0; i < FCP_PORT_ID_LENGTH; i++)
        if (!isAsciiAlphanumeric(portID[i])) return 0;
    return 1;
}

PortIDKind classifyPortID(const char *portID) {
    if (isISCSIName(portID)) return PORT_ID_ISCSI;
    if (isFCPName(portID)) return PORT_ID_FCP;
    return PORT_ID_INVALID;
}

void createInitiatorImplicitly(KAVELFiler *filer, const char *name, const char *type, WSIList *initiators,
                               KAVELStatus *kstatus) {
    addInitiator(filer, name, type, "default", kstatus);
    /* Another call created it since our look-up: the initiator exists, which is all this call needs. */
    if (checkStatus(kstatus) && kstatus->errorNumber == KAVEL_ERR_INITIATOR_EXISTS) clearKAVELStatus(kstatus);
    if (checkStatus(kstatus)) return;
    int found = getAllInitiators(filer, NULL, name, NULL, 1, initiators, kstatus);
    if (checkStatus(kstatus)) return;
    if (found == 0) setKAVELStatus(kstatus, 0, implicitCreationMessage);
}

WSIList *resolveLUNPaths(const CMPIBroker *broker, KAVELFiler *filer, WSIList *names, CMPIStatus *status) {
    if (names == NULL) return NULL;
    WSIList *paths = WSIList_new();
    if (paths == NULL) {
        raiseCMPIError(broker, status, CMPI_RC_ERR_FAILED, lunListNoMemoryMessage);
        return NULL;
    }
    for (WSIListNode *node = WSIList_getFirst(names); node != NULL && status->rc == CMPI_RC_OK;
         node = WSIList_getNext(node)) {
        const char *name = static_cast<const char *>(WSIList_getElement(node));
        char *path = getLUNPathByStorageVolumeName(broker, filer, name, status);
        if (status->rc != CMPI_RC_OK) {
            wsifree(path);
        } else if (!WSIList_append(paths, path)) {
            wsifree(path);
            raiseCMPIError(broker, status, CMPI_RC_ERR_FAILED, lunListNoMemoryMessage);
        }
    }
    if (status->rc == CMPI_RC_OK) return paths;
    WSIList_free(paths, wsifree);
    return NULL;
}

WSIList *resolveInitiators(const CMPIBroker *broker, KAVELFiler *filer, WSIList *portIDs, int allowCreate,
                           CMPIStatus *status) {
    if (portIDs == NULL) return NULL;
    /* Refused before any port ID is looked up or created: the storage system could not be sent it. */
    for (WSIListNode *node = WSIList_getFirst(portIDs); node != NULL; node = WSIList_getNext(node)) {
        if (!kavel::common::isXmlText(static_cast<const char *>(WSIList_getElement(node)))) {
            raiseCMPIError(broker, status, CMPI_RC_ERR_INVALID_PARAMETER, unsendablePortIDMessage);
            return NULL;
        }
    }
    WSIList *initiators = WSIList_new();
    if (initiators == NULL) {
        raiseNoMemory(broker, status);
        return NULL;
    }
    for (WSIListNode *node = WSIList_getFirst(portIDs); node != NULL && status->rc == CMPI_RC_OK;
         node = WSIList_getNext(node)) {
        if (callBudgetSpent(broker, status)) break;
        const char *portID = static_cast<const char *>(WSIList_getElement(node));
        PortIDKind kind = classifyPortID(portID);
        char *name = initiatorNameOf(broker, portID, kind, status);
        if (status->rc == CMPI_RC_OK) resolveInitiator(broker, filer, name, kind, allowCreate, initiators, status);
        wsifree(name);
    }
    if (status->rc == CMPI_RC_OK) return initiators;
    WSIList_free(initiators, freeKAVELInitiator);
    return NULL;
}

} // extern "C"
