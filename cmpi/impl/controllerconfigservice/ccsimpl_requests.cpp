/*
 * The initiator-group and LUN-map changes: igroup-create, igroup-add, igroup-remove, lun-map, lun-unmap
 * and igroup-destroy. Each sends exactly one request and turns a refusal into a CMPI error; undoing is the
 * callers' business. The status is never examined on entry, so that a series of undo requests sharing one
 * status runs to its end. Every change goes out through the intent journal (kavelSendChange), which gives
 * it an id and settles a lost answer with the storage system.
 */
#include <limits.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>

#include "ccsimpl.h"
#include "cmpimacs.h"

namespace {

struct RequestParameter {
    const char *name;
    const char *failureMessage; /* when the parameter cannot be added */
    int optional = 0;           /* non-zero: left out when its value is NULL */
};

struct ErrorMapping {
    int errorNumber;
    CMPIrc rc;
};

/* The place of the code that asked for a request, for the storage API library's diagnostics and the
 * warning of a failed request. */
struct SourcePlace {
    const char *file;
    int line;
};

#define CCS_MAX_PARAMETERS 3
#define CCS_MAX_MAPPINGS 4

struct RequestKind {
    const char *name;
    const char *traceText; /* NULL: no trace line */
    const char *creationMessage;
    RequestParameter parameters[CCS_MAX_PARAMETERS]; /* ended by a NULL name */
    ErrorMapping mappings[CCS_MAX_MAPPINGS];         /* ended by error number 0; others map to rc 1 */
};

const RequestKind igroupCreateRequest = {
    "igroup-create",
    "Invoking igroup-create operation",
    CCS_CLASS_NAME " Could not create the 'igroup-create' api",
    {{"initiator-group-name", CCS_CLASS_NAME " Could not add 'initiator-group-name' parameter"},
     {"initiator-group-type", CCS_CLASS_NAME " Could not add initiator-group-type parameter"},
     {"os-type", CCS_CLASS_NAME " Could not add os-type parameter"}},
    {{KAVEL_ERR_GROUP_EXISTS, CMPI_RC_ERR_ALREADY_EXISTS}},
};

const RequestKind igroupAddRequest = {
    "igroup-add",
    " Invoking igroup-add operation",
    CCS_CLASS_NAME " Could not create the api call element",
    {{"initiator-group-name", CCS_CLASS_NAME " Could not add initiator-group-name parameter"},
     {"initiator", CCS_CLASS_NAME " Could not add initiator parameter"}},
    {{KAVEL_ERR_INITIATOR_NAME_INVALID, CMPI_RC_ERR_INVALID_PARAMETER},
     {KAVEL_ERR_INITIATOR_TYPE_DIFFERS, CMPI_RC_ERR_INVALID_PARAMETER},
     {KAVEL_ERR_ALREADY_A_MEMBER, CMPI_RC_ERR_ALREADY_EXISTS},
     {KAVEL_ERR_OS_TYPE_CONFLICT, CMPI_RC_ERR_ALREADY_EXISTS}},
};

const RequestKind igroupRemoveRequest = {
    "igroup-remove",
    NULL,
    CCS_CLASS_NAME " Could not create the api call element",
    {{"initiator-group-name", CCS_CLASS_NAME " Could not add initiator-group-name parameter"},
     {"initiator", CCS_CLASS_NAME " Could not add initiator parameter"},
     {"force", CCS_CLASS_NAME " Could not add force parameter parameter"}},
    {{KAVEL_ERR_NOT_A_MEMBER, CMPI_RC_ERR_NOT_FOUND}},
};

const RequestKind lunMapRequest = {
    "lun-map",
    "Invoking lun-map operation",
    CCS_CLASS_NAME " Could not create 'lun-map' api",
    {{"initiator-group", CCS_CLASS_NAME " Could not add 'initiator-group' parameter"},
     {"path", CCS_CLASS_NAME " Could not add 'path' parameter"},
     /* the id a client asked for, or the one an undo gives back so that a host keeps knowing the LUN by it */
     {"lun-id", CCS_CLASS_NAME " Could not add 'lun-id' parameter", 1}},
    {{KAVEL_ERR_GROUP_NOT_FOUND, CMPI_RC_ERR_NOT_FOUND},
     {KAVEL_ERR_LUN_NOT_FOUND, CMPI_RC_ERR_NOT_FOUND},
     {KAVEL_ERR_LUN_ALREADY_MAPPED, CMPI_RC_ERR_ALREADY_EXISTS},
     {KAVEL_ERR_LUN_ID_IN_USE, CMPI_RC_ERR_ALREADY_EXISTS}},
};

const RequestKind lunUnmapRequest = {
    "lun-unmap",
    "Invoking lun-unmap operation",
    CCS_CLASS_NAME " Could not create 'lun-unmap' api",
    {{"initiator-group", CCS_CLASS_NAME "Could not add 'initiator-group' parameter"},
     {"path", CCS_CLASS_NAME " Could not add 'path' parameter"}},
    {{KAVEL_ERR_GROUP_NOT_FOUND, CMPI_RC_ERR_NOT_FOUND}, {KAVEL_ERR_LUN_NOT_FOUND, CMPI_RC_ERR_NOT_FOUND}, {KAVEL_ERR_LUN_NOT_MAPPED, CMPI_RC_ERR_ALREADY_EXISTS}},
};

/* Destroys a group, forced: its LUNs are unmapped and its initiators removed with it. "unless-members"
 * keeps a group that an initiator has joined (refused with KAVEL_ERR_GROUP_NOT_EMPTY, nothing changed). */
const RequestKind igroupDestroyRequest = {
    "igroup-destroy",
    NULL,
    CCS_CLASS_NAME " Could not create the 'igroup-destroy' api",
    {{"initiator-group-name", CCS_CLASS_NAME " Could not add 'initiator-group-name' parameter"},
     {"force", CCS_CLASS_NAME " Could not add 'force' parameter"},
     {"unless-members", CCS_CLASS_NAME " Could not add 'unless-members' parameter", 1}},
    {{KAVEL_ERR_GROUP_NOT_FOUND, CMPI_RC_ERR_NOT_FOUND}},
};

CMPIrc rcForErrorNumber(const RequestKind *kind, int errorNumber) {
    for (size_t i = 0; i < CCS_MAX_MAPPINGS && kind->mappings[i].errorNumber != 0; i++)
        if (kind->mappings[i].errorNumber == errorNumber) return kind->mappings[i].rc;
    return CMPI_RC_ERR_FAILED;
}

/* Builds the request with values in the order of the kind's parameters; NULL with the error raised. */
KAVELElement *buildRequest(const CMPIBroker *broker, const RequestKind *kind, const char *const *values,
                           const char *file, int line, CMPIStatus *status) {
    KAVELElement *request = _createElement(kind->name, file, line);
    if (request == NULL) {
        raiseCMPIError(broker, status, CMPI_RC_ERR_FAILED, kind->creationMessage);
        return NULL;
    }
    for (size_t i = 0; i < CCS_MAX_PARAMETERS && kind->parameters[i].name != NULL; i++) {
        if (kind->parameters[i].optional && values[i] == NULL) continue;
        if (!addStringElement(request, kind->parameters[i].name, values[i])) {
            raiseCMPIError(broker, status, CMPI_RC_ERR_FAILED, kind->parameters[i].failureMessage);
            freeElement(request);
            return NULL;
        }
    }
    return request;
}

/* Traces a failed request with the place of the code that asked for it. */
void traceFailedRequest(const CMPIBroker *broker, const SourcePlace &caller, const char *message) {
    char where[PATH_MAX + 64];
    snprintf(where, sizeof where, "request made at %s:%d failed: %s", caller.file, caller.line,
             message ? message : "");
    CMTraceMessage(broker, CMPI_LEV_WARNING, CCS_CLASS_NAME, where, NULL);
}

/* Sends one change of the kind for the caller's place, through the intent journal's one way for changes,
 * which settles a lost answer with the storage system. Returns the response of a
 * request that passed (the caller frees it), or NULL: a change whose answer was lost but which the
 * storage system settled as carried out has passed (no error); a refusal with the tolerated error number
 * (0: none) is told through *refusedWith only; any other failure is raised. */
KAVELElement *exchangeRequest(const CMPIBroker *broker, KAVELServer *server, const RequestKind *kind,
                              const char *const *values, const SourcePlace &caller, int tolerated,
                              int *refusedWith, CMPIStatus *status) {
    if (refusedWith != NULL) *refusedWith = 0;
    if (kind->traceText != NULL) CMTraceMessage(broker, CMPI_LEV_INFO, CCS_CLASS_NAME, kind->traceText, NULL);
    KAVELElement *request = buildRequest(broker, kind, values, caller.file, caller.line, status);
    if (request == NULL) return NULL;
    KAVELChangeOutcome outcome = KAVEL_CHANGE_UNKNOWN;
    KAVELElement *response = kavelSendChange(server, request, caller.file, caller.line, &outcome);
    if (checkResultStatus(response, server, request, caller.file, caller.line) != 1) {
        int errorNumber = getResultErrorNum(response);
        /* A change whose answer was lost (or that reached the storage system twice) and is in place passed. */
        const int done = outcome == KAVEL_CHANGE_DONE;
        if (refusedWith != NULL) *refusedWith = done ? 0 : errorNumber;
        if (!done && (tolerated == 0 || errorNumber != tolerated)) {
            char *message = getErrorWithIP(response, server);
            traceFailedRequest(broker, caller, message);
            raiseCMPIError(broker, status, rcForErrorNumber(kind, errorNumber), message);
            wsifree(message);
        }
        freeElement(response);
        response = NULL;
    }
    freeElement(request);
    return response;
}

/* Sends a change; the storage system's error number of a refusal, 0 when it passed or failed without one. */
int sendRequest(const CMPIBroker *broker, KAVELServer *server, const RequestKind *kind, const char *const *values,
                const SourcePlace &caller, CMPIStatus *status) {
    int refusedWith = 0;
    freeElement(exchangeRequest(broker, server, kind, values, caller, 0, &refusedWith, status));
    return refusedWith;
}

} // namespace

extern "C" {

uint64_t steadyMilliseconds(void) {
    auto now = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

void igroupCreate(const CMPIBroker *broker, KAVELServer *server, const char *groupType, const char *osType,
                  const char *groupName, CMPIStatus *status, const char *callerFile, int callerLine) {
    const char *values[] = {groupName, groupType, osType};
    sendRequest(broker, server, &igroupCreateRequest, values, {callerFile, callerLine}, status);
}

void igroupAdd(const CMPIBroker *broker, KAVELServer *server, const char *groupName, const char *initiatorName,
               CMPIStatus *status, const char *callerFile, int callerLine) {
    const char *values[] = {groupName, initiatorName};
    sendRequest(broker, server, &igroupAddRequest, values, {callerFile, callerLine}, status);
}

void igroupRemove(const CMPIBroker *broker, KAVELServer *server, CMPIStatus *status, const char *groupName,
                  const char *initiatorName, const char *callerFile, int callerLine) {
    const char *values[] = {groupName, initiatorName, "true"};
    sendRequest(broker, server, &igroupRemoveRequest, values, {callerFile, callerLine}, status);
}

int lunMap(const CMPIBroker *broker, KAVELServer *server, const char *groupName, const char *lunPath,
           const unsigned *lunId, CMPIStatus *status, const char *callerFile, int callerLine) {
    char id[16];
    if (lunId != NULL) snprintf(id, sizeof id, "%u", *lunId);
    const char *values[] = {groupName, lunPath, lunId != NULL ? id : NULL};
    return sendRequest(broker, server, &lunMapRequest, values, {callerFile, callerLine}, status);
}

void lunUnmap(const CMPIBroker *broker, KAVELServer *server, const char *groupName, const char *lunPath,
              CMPIStatus *status, const char *callerFile, int callerLine) {
    const char *values[] = {groupName, lunPath};
    sendRequest(broker, server, &lunUnmapRequest, values, {callerFile, callerLine}, status);
}

void lunMapAgain(const CMPIBroker *broker, KAVELServer *server, const char *groupName, const char *lunPath,
                 const unsigned *lunId, CMPIStatus *status, const char *callerFile, int callerLine) {
    /* Another client may have taken the id meanwhile: the LUN then comes back under the lowest free one. */
    if (lunId != NULL &&
        lunMap(broker, server, groupName, lunPath, lunId, status, callerFile, callerLine) != KAVEL_ERR_LUN_ID_IN_USE)
        return;
    lunMap(broker, server, groupName, lunPath, NULL, status, callerFile, callerLine);
}

int igroupDestroy(const CMPIBroker *broker, KAVELServer *server, const char *groupName, int onlyWhenEmpty,
                  CMPIStatus *status, const char *callerFile, int callerLine) {
    const char *values[] = {groupName, "true", onlyWhenEmpty ? "true" : NULL};
    int refusedWith = 0;
    CMPIStatus outcome = {CMPI_RC_OK, NULL};
    freeElement(exchangeRequest(broker, server, &igroupDestroyRequest, values, {callerFile, callerLine},
                                onlyWhenEmpty ? KAVEL_ERR_GROUP_NOT_EMPTY : 0, &refusedWith, &outcome));
    /* To go once emptied, a group that another call has deleted since is gone as asked. */
    if (onlyWhenEmpty && outcome.rc == CMPI_RC_ERR_NOT_FOUND) return 1;
    if (outcome.rc != CMPI_RC_OK) {
        *status = outcome;
        return 0;
    }
    return refusedWith == 0;
}

} // extern "C"
