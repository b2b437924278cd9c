/*
 * Argument extraction, initiator and logical-unit resolution, storage requests and group names of the
 * controller configuration service. Internal to the provider library (hidden visibility).
 */
#ifndef KAVEL_CCSIMPL_H
#define KAVEL_CCSIMPL_H

#include <stdint.h>

#include "cmpidt.h"
#include "cmpift.h"
#include "provutil.h"
#include "storageapi.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CCS_CLASS_NAME "KAVEL_ControllerConfigurationService"

#if defined(__GNUC__)
#define CCS_INTERNAL __attribute__((visibility("hidden")))
#else
#define CCS_INTERNAL
#endif

/* ---------------------------------------------------------------- limits of one call */

/* Environment settings (docs/configuration.md): the most elements an array argument may hold, and the
 * milliseconds a call may spend before it stops sending changes and undoes what it did. */
#define CCS_ARRAY_LIMIT_SETTING "KAVEL_METHOD_ARRAY_LIMIT"
#define CCS_TIME_BUDGET_SETTING "KAVEL_METHOD_TIME_BUDGET_MS"

CCS_INTERNAL unsigned long methodArrayLimit(void);
/* Starts and ends the time budget of the calling thread's method call; the start logs the settings of
 * the environment that are refused (their defaults hold). */
CCS_INTERNAL void beginCallBudget(const CMPIBroker *broker);
CCS_INTERNAL void endCallBudget(void);
/* Non-zero, with the error raised, once the calling thread's call has used up its budget (never outside
 * a call). The method bodies ask before each change they send, not before an undo. */
CCS_INTERNAL int callBudgetSpent(const CMPIBroker *broker, CMPIStatus *status);

/* ---------------------------------------------------------------- argument readers */

CCS_INTERNAL void raiseNoMemory(const CMPIBroker *broker, CMPIStatus *status);
CCS_INTERNAL char *formatMessage(const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;
CCS_INTERNAL WSIList *extractUint16ArrayParam(const CMPIBroker *broker, const CMPIArgs *in, const char *name,
                                              CMPIStatus *status);
CCS_INTERNAL WSIList *extractStringArrayParam(const CMPIBroker *broker, const CMPIArgs *in, const char *name,
                                              CMPIStatus *status);
CCS_INTERNAL CMPIArray *extractRefArrayParam(const CMPIBroker *broker, const CMPIArgs *in, const char *name,
                                             CMPIStatus *status);
CCS_INTERNAL WSIList *copyUint16Array(const CMPIBroker *broker, CMPICount count, const CMPIArray *array,
                                      CMPIStatus *status);
CCS_INTERNAL WSIList *copyStringArray(const CMPIBroker *broker, CMPICount count, const CMPIArray *array,
                                      CMPIStatus *status);
/* The group name a protocol controller's DeviceID encodes (free with wsifree), or NULL with an error:
 * the decoder's reason when it gave one, noMemoryText otherwise. */
CCS_INTERNAL char *decodeGroupName(const CMPIBroker *broker, const char *deviceID, const char *noMemoryText,
                                   CMPIStatus *status);
/* Refuses (rc 4) a protocol-controller reference of the ProtocolControllers or ProtocolController argument
 * that is not one of the service's own: of another class, namespace or storage system than the target
 * service path. A reference the readers refuse for its form (type, count, null, DeviceID) is left to them. */
CCS_INTERNAL void checkControllerReferences(const CMPIBroker *broker, const CMPIObjectPath *service,
                                            const CMPIArgs *in, CMPIStatus *status);
CCS_INTERNAL char *extractGroupNameParam(const CMPIBroker *broker, const CMPIArgs *in, const char *name,
                                         CMPIStatus *status);

/* ---------------------------------------------------------------- initiator port IDs and logical units */

typedef enum PortIDKind { PORT_ID_INVALID = 0, PORT_ID_ISCSI = 1, PORT_ID_FCP = 2 } PortIDKind;

CCS_INTERNAL int isISCSIName(const char *portID);
CCS_INTERNAL int isFCPName(const char *portID);
CCS_INTERNAL PortIDKind classifyPortID(const char *portID);
CCS_INTERNAL void createInitiatorImplicitly(KAVELFiler *filer, const char *name, const char *type,
                                            WSIList *initiators, KAVELStatus *kstatus);
CCS_INTERNAL WSIList *resolveLUNPaths(const CMPIBroker *broker, KAVELFiler *filer, WSIList *names,
                                      CMPIStatus *status);
CCS_INTERNAL WSIList *resolveInitiators(const CMPIBroker *broker, KAVELFiler *filer, WSIList *portIDs,
                                        int allowCreate, CMPIStatus *status);

/* ---------------------------------------------------------------- path parameter record */

typedef struct PathParameters {
    char *groupName;
    WSIList *lunPaths;
    WSIList *initiators;
    WSIList *targetPortIDs;
    WSIList *deviceNumbers;
    WSIList *deviceAccesses;
} PathParameters;

CCS_INTERNAL void extractExposePathsParameters(const CMPIBroker *broker, KAVELFiler *filer, const CMPIArgs *in,
                                               PathParameters *params, CMPIStatus *status);
CCS_INTERNAL void extractHidePathsParameters(const CMPIBroker *broker, KAVELFiler *filer, const CMPIArgs *in,
                                             PathParameters *params, CMPIStatus *status);
CCS_INTERNAL void freePathParameters(PathParameters *params);

/* ---------------------------------------------------------------- storage requests */

/* A change request whose answer is lost (a time-out, a broken connection, an unreadable answer) may have
 * been carried out all the same, or still be on its way. Each change below then asks the storage system
 * what became of it (the intent journal's kavelSendChange settles it by its id): one carried out counts
 * as passed, and one that was not can no longer land, so callers undo exactly what is there.
 *
 * Each takes, last, the place of the code that asks for it (filled in by the compiler: the caller's file,
 * relative to the repository, and line), which the storage API library's diagnostics and the warning of
 * a failed request name. */
#define CCS_CALLER_PLACE const char *callerFile = __builtin_FILE(), int callerLine = __builtin_LINE()

/* Milliseconds of a steady clock. */
CCS_INTERNAL uint64_t steadyMilliseconds(void);

CCS_INTERNAL void igroupCreate(const CMPIBroker *broker, KAVELServer *server, const char *groupType,
                               const char *osType, const char *groupName, CMPIStatus *status, CCS_CALLER_PLACE);
CCS_INTERNAL void igroupAdd(const CMPIBroker *broker, KAVELServer *server, const char *groupName,
                            const char *initiatorName, CMPIStatus *status, CCS_CALLER_PLACE);
CCS_INTERNAL void igroupRemove(const CMPIBroker *broker, KAVELServer *server, CMPIStatus *status,
                               const char *groupName, const char *initiatorName, CCS_CALLER_PLACE);
/* Maps the LUN under *lunId (NULL: the storage system's default, the lowest id that cannot clash).
 * Returns the storage system's error number of a refusal, 0 when it passed or failed without one. */
CCS_INTERNAL int lunMap(const CMPIBroker *broker, KAVELServer *server, const char *groupName, const char *lunPath,
                        const unsigned *lunId, CMPIStatus *status, CCS_CALLER_PLACE);
CCS_INTERNAL void lunUnmap(const CMPIBroker *broker, KAVELServer *server, const char *groupName,
                           const char *lunPath, CMPIStatus *status, CCS_CALLER_PLACE);
/* An undo's lun-map: under *lunId (NULL: the lowest free id), so that a host keeps knowing the LUN by the
 * id it had; when another client has taken that id meanwhile, under the lowest free one. */
CCS_INTERNAL void lunMapAgain(const CMPIBroker *broker, KAVELServer *server, const char *groupName,
                              const char *lunPath, const unsigned *lunId, CMPIStatus *status, CCS_CALLER_PLACE);
/* Destroys the group forcibly, or with onlyWhenEmpty only while no initiator is in it; non-zero once it
 * is destroyed (0 with no error: kept for its initiators). With onlyWhenEmpty a group that is already
 * gone counts as destroyed. */
CCS_INTERNAL int igroupDestroy(const CMPIBroker *broker, KAVELServer *server, const char *groupName,
                               int onlyWhenEmpty, CMPIStatus *status, CCS_CALLER_PLACE);

/* ---------------------------------------------------------------- group names */

CCS_INTERNAL char *generateGroupName(const CMPIBroker *broker, CMPIStatus *status, const char *prefix,
                                     uint32_t *counter);
/* generateGroupName for a new group of the filer's storage system: the counter first moves up past the
 * names other calls of this process are creating or the cache shows, so that concurrent calls do not make
 * the same name. The name stays reserved until releaseGroupName. */
CCS_INTERNAL char *generateReservedGroupName(const CMPIBroker *broker, CMPIStatus *status, KAVELFiler *filer,
                                             const char *prefix, uint32_t *counter);

#ifdef __cplusplus
}
#endif

#endif
