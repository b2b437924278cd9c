/*
 * The five initiator-group and LUN-map requests. Each sends exactly one request and turns a refusal
 * into a CMPI error; undoing is the callers' business. The status is never examined on entry, so that
 * a series of undo requests sharing one status runs to its end.
 */
#include <limits.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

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
    {{9004, CMPI_RC_ERR_ALREADY_EXISTS}},
};

const RequestKind igroupAddRequest = {
    "igroup-add",
    " Invoking igroup-add operation",
    CCS_CLASS_NAME " Could not create the api call element",
    {{"initiator-group-name", CCS_CLASS_NAME " Could not add initiator-group-name parameter"},
     {"initiator", CCS_CLASS_NAME " Could not add initiator parameter"}},
    {{9005, CMPI_RC_ERR_INVALID_PARAMETER},
     {9006, CMPI_RC_ERR_INVALID_PARAMETER},
     {9008, CMPI_RC_ERR_ALREADY_EXISTS},
     {9051, CMPI_RC_ERR_ALREADY_EXISTS}},
};

const RequestKind igroupRemoveRequest = {
    "igroup-remove",
    NULL,
    CCS_CLASS_NAME " Could not create the api call element",
    {{"initiator-group-name", CCS_CLASS_NAME " Could not add initiator-group-name parameter"},
     {"initiator", CCS_CLASS_NAME " Could not add initiator parameter"},
     {"force", CCS_CLASS_NAME " Could not add force parameter parameter"}},
    {{9007, CMPI_RC_ERR_NOT_FOUND}},
};

const RequestKind lunMapRequest = {
    "lun-map",
    "Invoking lun-map operation",
    CCS_CLASS_NAME " Could not create 'lun-map' api",
    {{"initiator-group", CCS_CLASS_NAME " Could not add 'initiator-group' parameter"},
     {"path", CCS_CLASS_NAME " Could not add 'path' parameter"},
     /* given by an undo, so that a LUN mapped again keeps the id a host knows it by */
     {"lun-id", CCS_CLASS_NAME " Could not add 'lun-id' parameter", 1}},
    {{9003, CMPI_RC_ERR_NOT_FOUND},
     {9017, CMPI_RC_ERR_NOT_FOUND},
     {9023, CMPI_RC_ERR_ALREADY_EXISTS},
     {9039, CMPI_RC_ERR_ALREADY_EXISTS}},
};

const RequestKind lunUnmapRequest = {
    "lun-unmap",
    "Invoking lun-unmap operation",
    CCS_CLASS_NAME " Could not create 'lun-unmap' api",
    {{"initiator-group", CCS_CLASS_NAME "Could not add 'initiator-group' parameter"},
     {"path", CCS_CLASS_NAME " Could not add 'path' parameter"}},
    {{9003, CMPI_RC_ERR_NOT_FOUND}, {9017, CMPI_RC_ERR_NOT_FOUND}, {9016, CMPI_RC_ERR_ALREADY_EXISTS}},
};

/* Reads the maps of one LUN; it changes nothing and writes no trace line. */
const RequestKind lunMapListRequest = {
    "lun-map-list",
    NULL,
    CCS_CLASS_NAME " Could not create 'lun-map-list' api",
    {{"path", CCS_CLASS_NAME " Could not add 'path' parameter"}},
    {{9017, CMPI_RC_ERR_NOT_FOUND}},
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

/* Sends one request of the kind; file and line name the operation that asked for it. Returns the
 * response of a request that passed (the caller frees it), or NULL with the error raised. */
KAVELElement *exchangeRequest(const CMPIBroker *broker, KAVELServer *server, const RequestKind *kind,
                              const char *const *values, const char *file, int line, CMPIStatus *status) {
    if (kind->traceText != NULL) CMTraceMessage(broker, CMPI_LEV_INFO, CCS_CLASS_NAME, kind->traceText, NULL);
    KAVELElement *request = buildRequest(broker, kind, values, file, line, status);
    if (request == NULL) return NULL;
    KAVELElement *response = _invokeServerElement(server, request, file, line);
    if (checkResultStatus(response, server, request, file, line) != 1) {
        CMPIrc rc = rcForErrorNumber(kind, getResultErrorNum(response));
        char *message = getErrorWithIP(response, server);
        char where[PATH_MAX + 64];
        snprintf(where, sizeof where, "request made at %s:%d failed: %s", file, line, message ? message : "");
        CMTraceMessage(broker, CMPI_LEV_WARNING, CCS_CLASS_NAME, where, NULL);
        raiseCMPIError(broker, status, rc, message);
        wsifree(message);
        freeElement(response);
        response = NULL;
    }
    freeElement(request);
    return response;
}

void sendRequest(const CMPIBroker *broker, KAVELServer *server, const RequestKind *kind, const char *const *values,
                 const char *file, int line, CMPIStatus *status) {
    freeElement(exchangeRequest(broker, server, kind, values, file, line, status));
}

} // namespace

extern "C" {

void igroupCreate(const CMPIBroker *broker, KAVELServer *server, const char *groupType, const char *osType,
                  const char *groupName, CMPIStatus *status) {
    const char *values[] = {groupName, groupType, osType};
    sendRequest(broker, server, &igroupCreateRequest, values, __FILE__, __LINE__, status);
}

void igroupAdd(const CMPIBroker *broker, KAVELServer *server, const char *groupName, const char *initiatorName,
               CMPIStatus *status) {
    const char *values[] = {groupName, initiatorName};
    sendRequest(broker, server, &igroupAddRequest, values, __FILE__, __LINE__, status);
}

void igroupRemove(const CMPIBroker *broker, KAVELServer *server, CMPIStatus *status, const char *groupName,
                  const char *initiatorName) {
    const char *values[] = {groupName, initiatorName, "true"};
    sendRequest(broker, server, &igroupRemoveRequest, values, __FILE__, __LINE__, status);
}

void lunMap(const CMPIBroker *broker, KAVELServer *server, const char *groupName, const char *lunPath,
            CMPIStatus *status) {
    const char *values[] = {groupName, lunPath, NULL};
    sendRequest(broker, server, &lunMapRequest, values, __FILE__, __LINE__, status);
}

void lunUnmap(const CMPIBroker *broker, KAVELServer *server, const char *groupName, const char *lunPath,
              CMPIStatus *status) {
    const char *values[] = {groupName, lunPath};
    sendRequest(broker, server, &lunUnmapRequest, values, __FILE__, __LINE__, status);
}

void lunMapWithId(const CMPIBroker *broker, KAVELServer *server, const char *groupName, const char *lunPath,
                  unsigned lunId, CMPIStatus *status) {
    char id[16];
    snprintf(id, sizeof id, "%u", lunId);
    const char *values[] = {groupName, lunPath, id};
    sendRequest(broker, server, &lunMapRequest, values, __FILE__, __LINE__, status);
}

int lookUpLUNId(const CMPIBroker *broker, KAVELServer *server, const char *groupName, const char *lunPath,
                unsigned *lunId, CMPIStatus *status) {
    const char *values[] = {lunPath};
    KAVELElement *response = exchangeRequest(broker, server, &lunMapListRequest, values, __FILE__, __LINE__, status);
    int mapped = 0;
    for (size_t i = 0; response != NULL && i < getResponseRecordCount(response) && !mapped; i++) {
        const char *group = getResponseRecordField(response, i, "initiator-group");
        const char *id = getResponseRecordField(response, i, "lun-id");
        char *end = NULL;
        unsigned long value = id != NULL ? strtoul(id, &end, 10) : 0;
        if (group != NULL && strcmp(group, groupName) == 0 && id != NULL && *id != '\0' && *end == '\0' &&
            value <= UINT_MAX) {
            *lunId = static_cast<unsigned>(value);
            mapped = 1;
        }
    }
    freeElement(response);
    return mapped;
}

} // extern "C"
