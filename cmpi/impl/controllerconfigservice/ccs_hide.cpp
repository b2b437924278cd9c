/*
 * HidePaths: unmaps LUNs from a view, removes initiators from it (deleting a view left without any), or
 * deletes the whole view.
 */
#include "ccs_internal.h"

namespace {

/* A LUN this call unmapped and the id it was mapped under, so that an undo gives it back the same id. */
struct UnmappedLUN {
    unsigned lunId;
    int idKnown; /* 0: the storage system named no id; an undo then takes the lowest free one */
};

/* Maps a LUN this call unmapped again, under its old id when that was known (context: the UnmappedLUN
 * records, in list order). */
void mapLUNAgain(const CMPIBroker *broker, KAVELServer *server, const char *groupName, const void *element,
                 size_t index, const void *context, CMPIStatus *undoStatus) {
    const UnmappedLUN *unmapped = static_cast<const UnmappedLUN *>(context) + index;
    lunMapAgain(broker, server, groupName, static_cast<const char *>(element),
                unmapped->idKnown ? &unmapped->lunId : NULL, undoStatus);
}

void addInitiatorAgain(const CMPIBroker *broker, KAVELServer *server, const char *groupName, const void *element,
                       size_t, const void *, CMPIStatus *undoStatus) {
    igroupAdd(broker, server, groupName, static_cast<const KAVELInitiator *>(element)->name, undoStatus);
}

/* The id lunPath is mapped under in groupName (*lunId), as the call's look at the storage system's changes
 * showed it, told to the call's journal too: 1 when known, 0 when it is not mapped there or the look-up
 * failed (then with the error raised). */
int lookUpLUNId(const CMPIBroker *broker, KAVELFiler *filer, const char *groupName, const char *lunPath,
                unsigned *lunId, CMPIStatus *status) {
    KAVELStatus kstatus = {1, 0, NULL};
    int mapped = getLUNMapId(filer, groupName, lunPath, lunId, &kstatus);
    if (checkStatus(&kstatus)) {
        raiseCMPIErrorKAVEL(broker, status, &kstatus);
        mapped = 0;
    }
    clearKAVELStatus(&kstatus);
    if (mapped) kavelJournalNoteLunId(groupName, lunPath, *lunId);
    return mapped;
}

/* Unmaps each LUN path in list order, recording its id first; on a failure maps again those this call
 * unmapped. Returns the method result: 0 once every LUN is unmapped. */
uint32_t unmapEachLUN(const CMPIBroker *broker, CMPIStatus *status, KAVELFiler *filer, KAVELServer *server,
                      const char *groupName, WSIList *lunPaths, UnmappedLUN *unmapped) {
    size_t count = 0;
    for (WSIListNode *node = WSIList_getFirst(lunPaths); node != NULL; node = WSIList_getNext(node)) {
        const char *lunPath = static_cast<const char *>(WSIList_getElement(node));
        if (lunPath == NULL) {
            raiseCMPIError(broker, status, CMPI_RC_ERR_INVALID_PARAMETER,
                           CCS_CLASS_NAME ":  Invalid Logial Unit specified. ");
            undoFirstElements(broker, server, groupName, lunPaths, count, mapLUNAgain, unmapped);
            return CCS_RESULT_INVALID_LOGICAL_UNIT;
        }
        if (!callBudgetSpent(broker, status))
            unmapped[count].idKnown = lookUpLUNId(broker, filer, groupName, lunPath, &unmapped[count].lunId, status);
        if (status->rc == CMPI_RC_OK) lunUnmap(broker, server, groupName, lunPath, status);
        if (status->rc != CMPI_RC_OK) {
            undoFirstElements(broker, server, groupName, lunPaths, count, mapLUNAgain, unmapped);
            return CCS_RESULT_FAILED;
        }
        ++count;
    }
    return CCS_RESULT_SUCCESS;
}

/* Removes each initiator in list order; on a failure adds again those this call removed. Returns the
 * method result: 0 once every initiator is removed. */
uint32_t removeEachInitiator(const CMPIBroker *broker, CMPIStatus *status, KAVELServer *server,
                             const char *groupName, WSIList *initiators) {
    size_t removed = 0;
    for (WSIListNode *node = WSIList_getFirst(initiators); node != NULL; node = WSIList_getNext(node)) {
        const KAVELInitiator *initiator = static_cast<const KAVELInitiator *>(WSIList_getElement(node));
        if (initiator == NULL) {
            raiseCMPIError(broker, status, CMPI_RC_ERR_INVALID_PARAMETER,
                           CCS_CLASS_NAME ":  Invalid Initiator specified. ");
            undoFirstElements(broker, server, groupName, initiators, removed, addInitiatorAgain, NULL);
            return CCS_RESULT_INVALID_INITIATOR;
        }
        if (!callBudgetSpent(broker, status)) igroupRemove(broker, server, status, groupName, initiator->name);
        if (status->rc != CMPI_RC_OK) {
            undoFirstElements(broker, server, groupName, initiators, removed, addInitiatorAgain, NULL);
            return CCS_RESULT_FAILED;
        }
        ++removed;
    }
    return CCS_RESULT_SUCCESS;
}

/* What is left of a group after this call took its initiators out. */
enum GroupLeft { GROUP_UNKNOWN = -1, GROUP_HAS_INITIATORS, GROUP_EMPTY, GROUP_GONE };

/* Asks the storage system what is left of the group; GROUP_UNKNOWN with the error raised when that
 * cannot be told. Another call may have emptied and deleted the group since this one's removals. */
GroupLeft groupLeft(const CMPIBroker *broker, CMPIStatus *status, KAVELFiler *filer, const char *groupName) {
    WSIList *remaining = WSIList_new();
    if (remaining == NULL) {
        raiseNoMemory(broker, status);
        return GROUP_UNKNOWN;
    }
    KAVELStatus kstatus = {1, 0, NULL};
    int count = getFilerInitiators(filer, groupName, 0, 0, 0, remaining, &kstatus);
    GroupLeft left = count == 0 ? GROUP_EMPTY : GROUP_HAS_INITIATORS;
    if (checkStatus(&kstatus) && kstatus.errorNumber == KAVEL_ERR_GROUP_NOT_FOUND) {
        left = GROUP_GONE;
    } else if (checkStatus(&kstatus)) {
        raiseCMPIErrorKAVEL(broker, status, &kstatus);
        left = GROUP_UNKNOWN;
    }
    clearKAVELStatus(&kstatus);
    WSIList_free(remaining, freeKAVELInitiator);
    return left;
}

/* Deletes the whole group, LUNs mapped or not, and names it in the output argument. */
uint32_t deleteWholeGroup(const CMPIBroker *broker, CMPIStatus *status, const CMPIObjectPath *path,
                          KAVELFiler *filer, KAVELServer *server, const char *groupName, CMPIArgs *out) {
    CMPIArray *controllers = buildProtocolControllerArray(broker, status, filer, path, groupName);
    if (status->rc == CMPI_RC_OK) addProtocolControllersOut(out, controllers, status);
    if (status->rc == CMPI_RC_OK) igroupDestroy(broker, server, groupName, 0, status);
    return status->rc == CMPI_RC_OK ? CCS_RESULT_SUCCESS : CCS_RESULT_FAILED;
}

uint32_t hideWithConnection(const CMPIBroker *broker, CMPIStatus *status, const CMPIObjectPath *path,
                            KAVELFiler *filer, PathParameters *params, CMPIArgs *out) {
    KAVELServer *server = openFilerConnection(filer);
    if (server == NULL) {
        raiseCMPIError(broker, status, CMPI_RC_ERR_FAILED, CCS_CLASS_NAME " Unable to create server connection");
        return CCS_RESULT_FAILED;
    }
    uint32_t result = CCS_RESULT_FAILED;
    if (params->lunPaths != NULL && params->initiators == NULL)
        result = unmapLUNs(broker, status, path, filer, server, params->groupName, params->lunPaths, out);
    else if (params->lunPaths == NULL && params->initiators != NULL)
        result = removeInitiators(broker, status, path, filer, server, params->groupName, params->initiators, out);
    else if (params->lunPaths != NULL && params->initiators != NULL)
        raiseCMPIError(broker, status, CMPI_RC_ERR_INVALID_PARAMETER,
                       CCS_CLASS_NAME ": InitiatorPortIDs and LUNames cannot both be NULL");
    else
        result = deleteWholeGroup(broker, status, path, filer, server, params->groupName, out);
    destroyServerInfo(server);
    return result;
}

}  // namespace

extern "C" {

uint32_t unmapLUNs(const CMPIBroker *broker, CMPIStatus *status, const CMPIObjectPath *path, KAVELFiler *filer,
                   KAVELServer *server, const char *groupName, WSIList *lunPaths, CMPIArgs *out) {
    CMPIArray *controllers = buildProtocolControllerArray(broker, status, filer, path, groupName);
    if (status->rc != CMPI_RC_OK) return CCS_RESULT_FAILED;
    UnmappedLUN *unmapped = static_cast<UnmappedLUN *>(wsicalloc(WSIList_getLength(lunPaths), sizeof(UnmappedLUN)));
    if (unmapped == NULL) {
        raiseNoMemory(broker, status);
        return CCS_RESULT_FAILED;
    }
    uint32_t result = unmapEachLUN(broker, status, filer, server, groupName, lunPaths, unmapped);
    if (result == CCS_RESULT_SUCCESS) {
        addProtocolControllersOut(out, controllers, status);
        if (status->rc != CMPI_RC_OK) {
            undoFirstElements(broker, server, groupName, lunPaths, WSIList_getLength(lunPaths), mapLUNAgain, unmapped);
            result = CCS_RESULT_FAILED;
        }
    }
    wsifree(unmapped);
    if (result != CCS_RESULT_SUCCESS) return result;

    CMPIStatus bookkeeping = {CMPI_RC_OK, NULL};
    refreshLUNMappingState(broker, filer, lunPaths, &bookkeeping);
    traceBookkeepingFailure(broker, &bookkeeping);
    return CCS_RESULT_SUCCESS;
}

uint32_t removeInitiators(const CMPIBroker *broker, CMPIStatus *status, const CMPIObjectPath *path,
                          KAVELFiler *filer, KAVELServer *server, const char *groupName, WSIList *initiators,
                          CMPIArgs *out) {
    CMPIArray *controllers = buildProtocolControllerArray(broker, status, filer, path, groupName);
    if (status->rc != CMPI_RC_OK) return CCS_RESULT_FAILED;
    uint32_t result = removeEachInitiator(broker, status, server, groupName, initiators);
    if (result != CCS_RESULT_SUCCESS) return result;

    // The output names the group also when it is deleted; it goes in before the deletion, which cannot
    // be undone. When the group cannot be told empty or cannot be deleted, the initiators go back in.
    addProtocolControllersOut(out, controllers, status);
    GroupLeft left = status->rc == CMPI_RC_OK ? groupLeft(broker, status, filer, groupName) : GROUP_UNKNOWN;
    // The storage system refuses the destroy when an initiator has joined since the look-up: another
    // client's initiator never loses its LUNs here, and the group then stays. A group that another call
    // emptied and deleted meanwhile is gone as this call would have left it: the removals stand.
    if (left == GROUP_EMPTY) igroupDestroy(broker, server, groupName, 1, status);
    if (status->rc != CMPI_RC_OK) {
        undoFirstElements(broker, server, groupName, initiators, WSIList_getLength(initiators), addInitiatorAgain, NULL);
        return CCS_RESULT_FAILED;
    }
    return CCS_RESULT_SUCCESS;
}

CMPIData hidePaths(const CMPIBroker *broker, CMPIStatus *status, const CMPIObjectPath *path, KAVELFiler *filer,
                   const CMPIArgs *in, CMPIArgs *out) {
    traceProgress(broker, " HidePaths operation starting");
    PathParameters params = {NULL, NULL, NULL, NULL, NULL, NULL};
    uint32_t result = CCS_RESULT_FAILED;

    extractHidePathsParameters(broker, filer, in, &params, status);
    if (status->rc == CMPI_RC_OK && params.groupName == NULL) {
        raiseCMPIError(broker, status, CMPI_RC_ERR_FAILED,
                       CCS_CLASS_NAME ": One ProtocolController must be specified");
        result = CCS_RESULT_INVALID_PARAMETER;
    } else if (status->rc == CMPI_RC_OK) {
        result = hideWithConnection(broker, status, path, filer, &params, out);
    }
    freePathParameters(&params);
    return methodResult(result);
}

}  // extern "C"
