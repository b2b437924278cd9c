/*
 * Service identity, instance operations, method output, the view builder and the bodies of the three
 * methods of the controller configuration service. Internal to the provider library (hidden visibility);
 * tests reach them through the ccs_testable library.
 */
#ifndef KAVEL_CCS_INTERNAL_H
#define KAVEL_CCS_INTERNAL_H

#include <stdint.h>

#include "ccsimpl.h"
#include "cmpidt.h"
#include "cmpift.h"
#include "provutil.h"
#include "storageapi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* SMI-S method return values. */
#define CCS_RESULT_SUCCESS 0u
#define CCS_RESULT_NOT_SUPPORTED 1u
#define CCS_RESULT_FAILED 4u
#define CCS_RESULT_INVALID_PARAMETER 5u
#define CCS_RESULT_INVALID_LOGICAL_UNIT 4097u
#define CCS_RESULT_INVALID_INITIATOR 4098u

/* Prefix of the names of initiator groups that ExposePaths creates. */
#define CCS_GROUP_NAME_PREFIX "KAVEL_PATH_"

/* ---------------------------------------------------------------- service path and instance */

/* Properties the service carries without a value; ends with {0, NULL}. */
CCS_INTERNAL extern const KAVELPropertyType emptyServiceProperties[];

/* The service's object path in the reference's namespace; on failure, as far as it was keyed. */
CCS_INTERNAL CMPIObjectPath *buildServicePath(const CMPIBroker *broker, CMPIStatus *status,
                                              const CMPIObjectPath *reference, const char *systemName);
/* The service instance, filtered by propertyList; NULL when the path could not be built. */
CCS_INTERNAL CMPIInstance *buildServiceInstance(const CMPIBroker *broker, CMPIStatus *status,
                                                const CMPIObjectPath *reference, const char *systemName,
                                                const char **propertyList);

/* ---------------------------------------------------------------- instance operations */

/* A copy of the path's SystemName key (free with wsifree), or NULL. */
CCS_INTERNAL char *copySystemNameKey(const CMPIBroker *broker, CMPIStatus *status, const CMPIObjectPath *path);
/* Checks the target's keys and looks its storage system up. Non-zero when the keys matched. Once the
 * storage system is found, writes the instance (wantInstance set) or the filer record (clear). */
CCS_INTERNAL int lookupService(const CMPIBroker *broker, CMPIStatus *status, const CMPIContext *context,
                               const CMPIObjectPath *path, int wantInstance, const char **propertyList,
                               CMPIInstance **instance, KAVELFiler **filer);
/* An array of one element: the service of storageSystem, as instance or object path. */
CCS_INTERNAL CMPIArray *enumerateService(const CMPIBroker *broker, CMPIStatus *status,
                                         const CMPIObjectPath *reference, const char *storageSystem,
                                         int wantInstances, const char **propertyList);

/* ---------------------------------------------------------------- method dispatch */

/* The methods the service carries out, NULL-ended. */
CCS_INTERNAL extern const char *const supportedMethods[];

/* ---------------------------------------------------------------- method output and mapping state */

CCS_INTERNAL CMPIArray *buildProtocolControllerArray(const CMPIBroker *broker, CMPIStatus *status,
                                                     KAVELFiler *filer, const CMPIObjectPath *path,
                                                     const char *groupName);
/* Writes the output argument ProtocolControllers: the protocol controller of groupName. */
CCS_INTERNAL void setProtocolControllersOut(const CMPIBroker *broker, KAVELFiler *filer, const CMPIObjectPath *path,
                                            const char *groupName, CMPIArgs *out, CMPIStatus *status);
/* Adds an array made by buildProtocolControllerArray as the output argument ProtocolControllers; a refusal
 * is raised. The method bodies make the array before their requests, so that failing to make it changes
 * nothing on the storage system. */
CCS_INTERNAL void addProtocolControllersOut(CMPIArgs *out, CMPIArray *controllers, CMPIStatus *status);
/* Once a change is complete on the storage system, the mapping-state refresh only saves later look-ups a
 * question (the cache reads again what it does not know): its failure is traced here instead of turning
 * the answer into an error. The cache itself follows every change from the storage system's answers. */
CCS_INTERNAL void traceBookkeepingFailure(const CMPIBroker *broker, const CMPIStatus *bookkeeping);
/* Re-reads the cached mapping state of each LUN path; stops at the first failure. */
CCS_INTERNAL void refreshLUNMappingState(const CMPIBroker *broker, KAVELFiler *filer, WSIList *lunPaths,
                                         CMPIStatus *status);

/* ---------------------------------------------------------------- view builder */

/* Creates the group (groupName NULL) or extends the named one with the initiators and LUN paths, undoing
 * this call's requests on failure. Returns the group's name (free with wsifree, also on error), or NULL
 * when none was made. */
CCS_INTERNAL char *buildView(const CMPIBroker *broker, KAVELFiler *filer, KAVELServer *server,
                             const char *groupName, WSIList *lunPaths, WSIList *initiators, CMPIStatus *status);
/* A last step of a build, run once every request of it has passed; an error it raises undoes the build. */
typedef void (*ViewCompletion)(const CMPIBroker *broker, const char *groupName, void *context, CMPIStatus *status);
/* buildView with the LUN ids the client asked for (one for each LUN path, in list order; NULL: the storage
 * system's default ids) and a completion (NULL: none) that the undo covers. */
CCS_INTERNAL char *buildViewAndComplete(const CMPIBroker *broker, KAVELFiler *filer, KAVELServer *server,
                                        const char *groupName, WSIList *lunPaths, const unsigned *lunIds,
                                        WSIList *initiators, ViewCompletion complete, void *context,
                                        CMPIStatus *status);

/* ---------------------------------------------------------------- ExposePaths */

CCS_INTERNAL CMPIData exposePaths(const CMPIBroker *broker, CMPIStatus *status, KAVELFiler *filer,
                                  const CMPIObjectPath *path, const CMPIArgs *in, CMPIArgs *out);
CCS_INTERNAL uint32_t createView(const CMPIBroker *broker, CMPIStatus *status, PathParameters *params,
                                 const CMPIObjectPath *path, KAVELFiler *filer, KAVELServer *server, CMPIArgs *out);
CCS_INTERNAL uint32_t modifyView(const CMPIBroker *broker, CMPIStatus *status, PathParameters *params,
                                 const CMPIObjectPath *path, KAVELFiler *filer, KAVELServer *server, CMPIArgs *out);
/* deviceNumbers (NULL: not given): the LUN ids asked for, one for each LUN path, in list order. */
CCS_INTERNAL uint32_t addLogicalUnitsToView(const CMPIBroker *broker, CMPIStatus *status, const char *groupName,
                                            WSIList *lunPaths, WSIList *deviceAccesses, WSIList *deviceNumbers,
                                            const CMPIObjectPath *path, KAVELFiler *filer, KAVELServer *server,
                                            CMPIArgs *out);
CCS_INTERNAL uint32_t addInitiatorsToView(const CMPIBroker *broker, CMPIStatus *status, const char *groupName,
                                          WSIList *initiators, WSIList *deviceNumbers, const CMPIObjectPath *path,
                                          KAVELFiler *filer, KAVELServer *server, CMPIArgs *out);
/* Raises an error when the access values (NULL: not given) are not acceptable for the LUN paths. */
CCS_INTERNAL void checkDeviceAccesses(const CMPIBroker *broker, WSIList *deviceAccesses, WSIList *lunPaths,
                                      CMPIStatus *status);

/* ---------------------------------------------------------------- HidePaths */

CCS_INTERNAL CMPIData hidePaths(const CMPIBroker *broker, CMPIStatus *status, const CMPIObjectPath *path,
                                KAVELFiler *filer, const CMPIArgs *in, CMPIArgs *out);
CCS_INTERNAL uint32_t unmapLUNs(const CMPIBroker *broker, CMPIStatus *status, const CMPIObjectPath *path,
                                KAVELFiler *filer, KAVELServer *server, const char *groupName, WSIList *lunPaths,
                                CMPIArgs *out);
CCS_INTERNAL uint32_t removeInitiators(const CMPIBroker *broker, CMPIStatus *status, const CMPIObjectPath *path,
                                       KAVELFiler *filer, KAVELServer *server, const char *groupName,
                                       WSIList *initiators, CMPIArgs *out);

/* ---------------------------------------------------------------- DeleteProtocolController */

CCS_INTERNAL CMPIData deleteProtocolController(const CMPIBroker *broker, CMPIStatus *status, KAVELFiler *filer,
                                               const CMPIArgs *in);
/* The group name of the ProtocolController argument (free with wsifree), or NULL. */
CCS_INTERNAL char *extractProtocolControllerParam(const CMPIBroker *broker, CMPIStatus *status, int required,
                                                  const CMPIArgs *in);
/* The DeleteUnits argument's value; 0 when absent or on error. */
CCS_INTERNAL CMPIBoolean extractDeleteUnitsParam(const CMPIBroker *broker, CMPIStatus *status, int required,
                                                 const CMPIArgs *in);

/* ---------------------------------------------------------------- shared by the method bodies */

/* A server handle from the filer record's six connection values, or NULL. */
#define openFilerConnection(filer)                                                                            \
    createServerInfo((filer)->address, (filer)->port, (filer)->transport, (filer)->user, (filer)->password,  \
                     (filer)->verifyCertificate)

/* What an undo does to one element of a list the call worked through (index: its place in the list). */
typedef void (*ElementUndo)(const CMPIBroker *broker, KAVELServer *server, const char *groupName,
                            const void *element, size_t index, const void *context, CMPIStatus *undoStatus);
/* Undoes what the call did to the first count elements of the list, in list order. Every undo request
 * gets the same status of its own, never examined: a failed undo stops nothing, and the caller's status
 * keeps the first error. */
CCS_INTERNAL void undoFirstElements(const CMPIBroker *broker, KAVELServer *server, const char *groupName,
                                    WSIList *list, size_t count, ElementUndo undo, const void *context);

CCS_INTERNAL CMPIData methodResult(uint32_t value);
CCS_INTERNAL void traceProgress(const CMPIBroker *broker, const char *text);

#ifdef __cplusplus
}
#endif

#endif
