/*
 * The view builder: creates an initiator group or extends one with initiators and LUN maps, and undoes
 * the requests of its own call when a later one fails.
 */
#include "common/ascii.h"
#include "ccs_internal.h"

using kavel::storageapi::asciiLower;
using kavel::storageapi::equalIgnoringAsciiCase;

namespace {

/* The number of a new group: one above both the count of the storage system's groups and its
 * configuration generation. The generation grows with every change and never goes back, so a name made
 * here is never made again, even in the same second after its group was deleted: a reference a client
 * kept to a deleted view never reaches a later one. Without a list the look-up only counts, which costs
 * the same however many groups there are. */
int countGroups(const CMPIBroker *broker, KAVELFiler *filer, KAVELStatus *kstatus,
                uint32_t *counter, CMPIStatus *status) {
    int count = getAllGroups(filer, NULL, 0, NULL, kstatus);
    if (checkStatus(kstatus)) {
        raiseCMPIErrorKAVEL(broker, status, kstatus);
        return 0;
    }
    // Known from the same look at the storage system as the count: no request of its own.
    uint64_t generation = getStorageGeneration(filer, kstatus);
    if (checkStatus(kstatus)) {
        raiseCMPIErrorKAVEL(broker, status, kstatus);
        return 0;
    }
    uint64_t above = generation > static_cast<uint64_t>(count) ? generation : static_cast<uint64_t>(count);
    /* The name's number is 32 bits wide: past that many changes numbers start again from the low bits. */
    *counter = static_cast<uint32_t>(above + 1);
    return 1;
}

/* Creates the group with the first initiator's type and OS type and records its element name.
 * Non-zero once the group exists with its element name; otherwise nothing of it is left. */
int createGroup(const CMPIBroker *broker, KAVELFiler *filer, KAVELServer *server, const char *name,
                WSIList *initiators, CMPIStatus *status) {
    const KAVELInitiator *first = static_cast<const KAVELInitiator *>(WSIList_getFirstElement(initiators, 0, 0));
    char *osType = wsistrdup(first->osType);
    if (osType == NULL) {
        raiseNoMemory(broker, status);
        return 0;
    }
    for (char *c = osType; *c != '\0'; ++c) *c = asciiLower(*c);
    igroupCreate(broker, server, first->type, osType, name, status);
    wsifree(osType);
    if (status->rc != CMPI_RC_OK) return 0;

    if (!setIGroupElementName(broker, filer, name, name, status)) {
        CMPIStatus undoStatus = {CMPI_RC_OK, NULL};
        igroupDestroy(broker, server, name, 0, &undoStatus);
        return 0;
    }
    return 1;
}

/* Names and creates a new group. Calls of this process reserve their names, so two of them that count
 * the same groups in the same second still make different names. Another client of the storage system
 * may still have taken a name: the refused igroup-create is then followed by a count that sees that
 * client's groups and the next free number, a bounded number of times, rather than failing a request
 * that was not at fault. */
char *createNamedGroup(const CMPIBroker *broker, KAVELFiler *filer, KAVELServer *server, WSIList *initiators,
                       KAVELStatus *kstatus, int *created, CMPIStatus *status) {
    enum { nameAttempts = 16 };
    uint32_t counter = 0;
    if (!countGroups(broker, filer, kstatus, &counter, status)) return NULL;
    char *name = NULL;
    for (int attempt = 1; attempt <= nameAttempts; ++attempt) {
        name = generateReservedGroupName(broker, status, filer, CCS_GROUP_NAME_PREFIX, &counter);
        if (name == NULL) return NULL;
        *created = createGroup(broker, filer, server, name, initiators, status);
        releaseGroupName(filer, name);
        if (*created || status->rc != CMPI_RC_ERR_ALREADY_EXISTS || attempt == nameAttempts) break;
        wsifree(name);
        name = NULL;
        status->rc = CMPI_RC_OK;
        status->msg = NULL;
        // The refusal tells of groups made since the count: counted again, their names are passed over.
        uint32_t recounted = 0;
        if (!countGroups(broker, filer, kstatus, &recounted, status)) return NULL;
        if (recounted > counter) counter = recounted;
    }
    return name;
}

int sameType(const char *a, const char *b) { return a != NULL && b != NULL && equalIgnoringAsciiCase(a, b); }

/* Adds each initiator in list order; *added counts those the storage system took. */
void addGroupInitiators(const CMPIBroker *broker, KAVELServer *server, const char *name, const KAVELIGroup *group,
                        WSIList *initiators, size_t *added, CMPIStatus *status) {
    for (WSIListNode *node = WSIList_getFirst(initiators); node != NULL && status->rc == CMPI_RC_OK;
         node = WSIList_getNext(node)) {
        const KAVELInitiator *initiator = static_cast<const KAVELInitiator *>(WSIList_getElement(node));
        if (!sameType(initiator->type, group->type)) {
            raiseCMPIError(broker, status, CMPI_RC_ERR_FAILED, " Initiators have different types.");
            return;
        }
        if (callBudgetSpent(broker, status)) return;
        igroupAdd(broker, server, name, initiator->name, status);
        if (status->rc == CMPI_RC_OK) ++*added;
    }
}

/* A number the client asked for that the storage system refused, told in the client's terms; other
 * refusals keep the storage system's words. */
void raiseRefusedDeviceNumber(const CMPIBroker *broker, int refusedWith, unsigned lunId, CMPIStatus *status) {
    if (refusedWith == KAVEL_ERR_LUN_ID_IN_USE)
        raiseFormattedError(broker, status, CMPI_RC_ERR_ALREADY_EXISTS,
                            "%s: DeviceNumber %u is already in use in the view", CCS_CLASS_NAME, lunId);
    else if (refusedWith == KAVEL_ERR_LUN_ID_CLASH)
        raiseFormattedError(broker, status, CMPI_RC_ERR_ALREADY_EXISTS,
                            "%s: DeviceNumber %u is already in use for a host of the view through another view",
                            CCS_CLASS_NAME, lunId);
}

/* Maps each LUN path in list order, under the id at the same place of lunIds (NULL: the storage system's
 * default ids); *mapped counts those the storage system took. */
void mapGroupLUNs(const CMPIBroker *broker, KAVELServer *server, const char *name, WSIList *lunPaths,
                  const unsigned *lunIds, size_t *mapped, CMPIStatus *status) {
    for (WSIListNode *node = WSIList_getFirst(lunPaths); node != NULL && status->rc == CMPI_RC_OK;
         node = WSIList_getNext(node)) {
        if (callBudgetSpent(broker, status)) return;
        const unsigned *lunId = lunIds != NULL ? &lunIds[*mapped] : NULL;
        int refusedWith = lunMap(broker, server, name, static_cast<const char *>(WSIList_getElement(node)), lunId, status);
        if (status->rc == CMPI_RC_OK) ++*mapped;
        else if (lunId != NULL) raiseRefusedDeviceNumber(broker, refusedWith, *lunId, status);
    }
}

void removeInitiatorAgain(const CMPIBroker *broker, KAVELServer *server, const char *name, const void *element,
                          size_t, const void *, CMPIStatus *undoStatus) {
    const KAVELInitiator *initiator = static_cast<const KAVELInitiator *>(element);
    igroupRemove(broker, server, undoStatus, name, initiator->name);
}

void unmapLUNAgain(const CMPIBroker *broker, KAVELServer *server, const char *name, const void *element, size_t,
                   const void *, CMPIStatus *undoStatus) {
    lunUnmap(broker, server, name, static_cast<const char *>(element), undoStatus);
}

/* Looks the group up, adds the initiators, maps the LUN paths and runs the completion (when there is
 * one); on failure undoes this call's requests and deletes the group when this call created it. */
void fillGroup(const CMPIBroker *broker, KAVELFiler *filer, KAVELServer *server, const char *name, int created,
               WSIList *lunPaths, const unsigned *lunIds, WSIList *initiators, ViewCompletion complete, void *context,
               KAVELStatus *kstatus, CMPIStatus *status) {
    size_t added = 0;
    size_t mapped = 0;
    int reachedLUNs = 0;
    WSIList *groups = WSIList_new();
    if (groups == NULL) {
        raiseNoMemory(broker, status);
    } else {
        int count = getAllGroups(filer, name, 0, groups, kstatus);
        if (checkStatus(kstatus)) {
            /* The storage system could not be asked: that is the failure, not a missing group. */
            raiseCMPIErrorKAVEL(broker, status, kstatus);
        } else if (count == 0) {
            raiseCMPIError(broker, status, CMPI_RC_ERR_FAILED, " SPC doesn't exist.");
        } else {
            const KAVELIGroup *group = static_cast<const KAVELIGroup *>(WSIList_getFirstElement(groups, 0, 0));
            addGroupInitiators(broker, server, name, group, initiators, &added, status);
            reachedLUNs = status->rc == CMPI_RC_OK;
            if (reachedLUNs) mapGroupLUNs(broker, server, name, lunPaths, lunIds, &mapped, status);
            if (status->rc == CMPI_RC_OK && complete != NULL) complete(broker, name, context, status);
        }
    }

    if (status->rc != CMPI_RC_OK) {
        undoFirstElements(broker, server, name, lunPaths, mapped, unmapLUNAgain, NULL);
        // Both lists are given only with a group of this call's own, whose deletion takes its initiators.
        if (!created || !reachedLUNs) undoFirstElements(broker, server, name, initiators, added, removeInitiatorAgain, NULL);
        if (created) {
            CMPIStatus undoStatus = {CMPI_RC_OK, NULL};
            igroupDestroy(broker, server, name, 0, &undoStatus);
        }
    }
    WSIList_free(groups, freeKAVELIGroup);
}

}  // namespace

extern "C" {

void undoFirstElements(const CMPIBroker *broker, KAVELServer *server, const char *groupName, WSIList *list,
                       size_t count, ElementUndo undo, const void *context) {
    CMPIStatus undoStatus = {CMPI_RC_OK, NULL};
    WSIListNode *node = WSIList_getFirst(list);
    for (size_t i = 0; i < count && node != NULL; ++i, node = WSIList_getNext(node))
        undo(broker, server, groupName, WSIList_getElement(node), i, context, &undoStatus);
}

char *buildView(const CMPIBroker *broker, KAVELFiler *filer, KAVELServer *server, const char *groupName,
                WSIList *lunPaths, WSIList *initiators, CMPIStatus *status) {
    return buildViewAndComplete(broker, filer, server, groupName, lunPaths, NULL, initiators, NULL, NULL, status);
}

char *buildViewAndComplete(const CMPIBroker *broker, KAVELFiler *filer, KAVELServer *server, const char *groupName,
                           WSIList *lunPaths, const unsigned *lunIds, WSIList *initiators, ViewCompletion complete,
                           void *context, CMPIStatus *status) {
    KAVELStatus kstatus = {1, 0, NULL};
    char *name = NULL;
    int created = 0;
    if (groupName == NULL) {
        name = createNamedGroup(broker, filer, server, initiators, &kstatus, &created, status);
        if (!created) {
            clearKAVELStatus(&kstatus);
            return name;
        }
    } else {
        name = wsistrdup(groupName);
        if (name == NULL) {
            raiseNoMemory(broker, status);
            clearKAVELStatus(&kstatus);
            return NULL;
        }
    }
    fillGroup(broker, filer, server, name, created, lunPaths, lunIds, initiators, complete, context, &kstatus, status);
    clearKAVELStatus(&kstatus);
    return name;
}

}  // extern "C"
