/*
 * Provider utility library: CMPI helpers, name encodings, the storage-system registry and look-ups
 * of a storage system's initiators, initiator groups and LUNs.
 *
 * Functions taking a CMPIStatus leave a non-zero rc in it on failure; those taking a KAVELStatus
 * record the failure there. All functions are C-callable and thread-safe.
 */
#ifndef KAVEL_PROVUTIL_H
#define KAVEL_PROVUTIL_H

#include "cmpidt.h"
#include "cmpift.h"
#include "storageapi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---------------------------------------------------------------- records */

typedef struct KAVELInitiator {
    char *name;    /* FCP port name in the storage system's form, or iSCSI name */
    char *type;    /* "fcp" or "iscsi" */
    char *osType;  /* operating-system type, e.g. "default", "linux" */
} KAVELInitiator;

typedef struct KAVELIGroup {
    char *name;
    char *type;         /* initiator-group type: "fcp" or "iscsi" */
    char *osType;
    char *elementName;  /* NULL when none was set */
} KAVELIGroup;

/* Table entry of a property carried without a value; a table ends with {0, NULL}. */
typedef struct KAVELPropertyType {
    CMPIType type;
    const char *name;
} KAVELPropertyType;

void freeKAVELInitiator(void *initiator); /* a KAVELInitiator; NULL allowed */
void freeKAVELIGroup(void *group);        /* a KAVELIGroup; NULL allowed */

/* ---------------------------------------------------------------- errors */

/* Set rc and message (a copy made through the broker), replacing what the status held. */
void raiseCMPIError(const CMPIBroker *broker, CMPIStatus *status, CMPIrc rc, const char *message);
void raiseFormattedError(const CMPIBroker *broker, CMPIStatus *status, CMPIrc rc, const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 4, 5)))
#endif
    ;
/* Raises the failure recorded in kstatus (rc CMPI_RC_ERR_FAILED and its message). */
void raiseCMPIErrorKAVEL(const CMPIBroker *broker, CMPIStatus *status, const KAVELStatus *kstatus);

/* ---------------------------------------------------------------- object paths, instances, arguments */

/* The key's string, borrowed from the path; NULL when absent or not a string. */
const char *getKeyAsConstChar(CMPIStatus *status, const CMPIObjectPath *path, const char *key);
/* A copy of the key's string (free with wsifree); NULL when absent. */
char *getKeyAsChar(CMPIStatus *status, const CMPIObjectPath *path, const char *key);
/* The key as a CMPIData of the given type (CMPI_string: a CMPIString made through the broker). */
CMPIData getObjectPathKey(const CMPIBroker *broker, CMPIStatus *status, const CMPIObjectPath *path,
                          const char *key, CMPIType type);
/* Non-zero when the method argument is present; data is filled in. */
int isParamPresent(const char *className, const CMPIBroker *broker, const CMPIArgs *in, const char *name,
                   CMPIData *data, CMPIStatus *status);
/* Non-zero when methodName is in the NULL-ended list names (CIM names: ASCII case is ignored). */
int isSupportedMethod(const char *methodName, const char **names);

/* A new object path of className in the reference's namespace. */
CMPIObjectPath *createCMPIObjectPath(const CMPIBroker *broker, CMPIStatus *status, const CMPIObjectPath *reference,
                                     const char *className);
/* A new instance of the path, filtered by propertyList (NULL-terminated, or NULL for all). */
CMPIInstance *newCMPIInstance(const CMPIBroker *broker, const CMPIObjectPath *path, CMPIStatus *status,
                              const char **propertyList);
/* Sets each property of the table that propertyList asks for to NULL; keeps an error already raised
 * (does nothing then); ignores a NULL instance. Returns non-zero on success. */
int addEmptyPropertyArray(const CMPIBroker *broker, CMPIStatus *status, CMPIInstance *instance,
                          const KAVELPropertyType *table, const char **propertyList);

/* ---------------------------------------------------------------- name encodings */

/* The CIM system name of the storage system whose registry name (a filer record's name) is storageSystem
 * (fresh, free with wsifree). */
char *encodeSystemName(const CMPIBroker *broker, CMPIStatus *status, const char *storageSystem);
/* Decodes the writable copy of a system name in place; filerName points into copy. */
void decodeSystemName(const CMPIBroker *broker, CMPIStatus *status, char *copy, char **filerName);
/* The group name encoded in a protocol controller's DeviceID (fresh) through groupName, or NULL with
 * the failure in kstatus. */
void decodeProtocolControllerDeviceID(const char *deviceID, char **groupName, KAVELStatus *kstatus);
/* The object path of the protocol controller (KAVEL_SCSIProtocolController) of groupName on the storage
 * system systemName, in the reference's namespace. */
CMPIObjectPath *newProtocolControllerObjectPath(const CMPIBroker *broker, const CMPIObjectPath *reference,
                                                const char *groupName, const char *systemName, CMPIStatus *status);
/* The storage system's initiator name for a 16-hex-digit FCP port ID (fresh); NULL with an error. */
char *decodeWWN(const CMPIBroker *broker, CMPIStatus *status, const char *portID);

/* ---------------------------------------------------------------- storage-system registry */

/* The filer record of filerName (free with freeFiler); NULL with CMPI_RC_ERR_NOT_FOUND naming it. */
KAVELFiler *getFilerByName(CMPIStatus *status, const CMPIBroker *broker, const CMPIContext *context,
                           const CMPIObjectPath *path, const char *filerName, int flags);

/* Loads the registry of storage systems from a TOML file, replacing the one loaded before.
 * Returns 0 on success; otherwise non-zero and *error (free with wsifree) says why.
 * Without an explicit load, the first look-up loads the file named by the environment variable
 * KAVEL_STORAGE_SYSTEMS, or /etc/kavel/storage-systems.toml. */
int kavelRegistryLoad(const char *path, char **error);
/* The number of configured storage systems and the name of one (borrowed, valid until the next load). */
size_t kavelRegistryCount(void);
const char *kavelRegistryNameAt(size_t index);
/* Why the registry file was refused while no load has succeeded yet, as a copy (free with wsifree); NULL
 * once a load succeeded. Tries the lazy load first, as a look-up does. */
char *kavelRegistryProblem(void);

/* ---------------------------------------------------------------- intent journal */

/* A method call that may change a storage system runs between these two, on one thread. Its change
 * requests are written down before they leave, so that what a call left unfinished (its process was
 * killed, or a request got no answer and the call failed) is undone when the next call on the storage
 * system begins, before it sends anything (a call that begins meanwhile waits), by this process or the
 * next; the undoing is logged through the broker. The journal is the
 * file intent-journal.db in the directory named by KAVEL_STATE_DIRECTORY (default /var/lib/kavel);
 * when it cannot be used, calls run as without it and that is logged once. */
void kavelJournalBeginCall(const CMPIBroker *broker, const char *storageSystem, const char *method);
/* Ends the calling thread's call; failed is non-zero when the call answered an error. */
void kavelJournalEndCall(int failed);

/* Tells the calling thread's call the LUN id lunPath has in groupName before the call unmaps it, so that
 * an undo of the unmap (also a late one) maps the LUN back under the same id. */
void kavelJournalNoteLunId(const char *groupName, const char *lunPath, unsigned lunId);

/* What became of a change request: carried out, not carried out (refused, never sent, or settled as not
 * carried out), or not known (the storage system could not be asked). */
typedef enum KAVELChangeOutcome { KAVEL_CHANGE_DONE = 0, KAVEL_CHANGE_REFUSED = 1, KAVEL_CHANGE_UNKNOWN = 2 } KAVELChangeOutcome;
/* The one way a change request goes out (docs/storage-api.md, request ids; support/provutil/README.md):
 * the request gets an id, is written to the calling thread's intent journal before it leaves, and an
 * answer that was lost is settled at once with the storage system (request-settle), so that a change
 * still on its way can no longer land once the outcome is told. Returns the response (free it with
 * freeElement; for a change settled as done it is the failed response of the lost answer) and sets
 * *outcome. file and line name the code that asked for the request. */
KAVELElement *kavelSendChange(KAVELServer *server, KAVELElement *request, const char *file, int line,
                              KAVELChangeOutcome *outcome);

/* ---------------------------------------------------------------- look-ups and changes */

/* Appends the initiator records matching groupName (members of that group; NULL: any), initiatorName
 * (NULL: any) and initiatorType (NULL: any) to list and returns how many. useCache non-zero answers
 * from the filer's cache when it is current. */
int getAllInitiators(KAVELFiler *filer, const char *groupName, const char *initiatorName, const char *initiatorType,
                     int useCache, WSIList *list, KAVELStatus *kstatus);
/* The LUN id under which lunPath is mapped to groupName, from the cache as current as the call's look at
 * the storage system's changes: 1 with *lunId set; 0 when it is not mapped there, or on failure (in
 * kstatus). */
int getLUNMapId(KAVELFiler *filer, const char *groupName, const char *lunPath, unsigned *lunId, KAVELStatus *kstatus);
/* Appends the group records (all, or the one named groupName) to list and returns how many.
 * flags: 0 (reserved). */
int getAllGroups(KAVELFiler *filer, const char *groupName, int flags, WSIList *list, KAVELStatus *kstatus);
/* Appends the member initiators of groupName, optionally only those named initiatorName and of
 * initiatorType (0/NULL: any), and returns how many. flags: 0 (reserved). */
int getFilerInitiators(KAVELFiler *filer, const char *groupName, const char *initiatorName,
                       const char *initiatorType, int flags, WSIList *list, KAVELStatus *kstatus);
/* Creates an initiator on the storage system. */
void addInitiator(KAVELFiler *filer, const char *name, const char *type, const char *osType, KAVELStatus *kstatus);
/* Drops the initiator from the filer's cache. */
void deleteCachedInitiator(KAVELFiler *filer, const char *name, KAVELStatus *kstatus);
/* The LUN path of the storage volume whose Name (the LUN's unique identifier) is volumeName (fresh). */
char *getLUNPathByStorageVolumeName(const CMPIBroker *broker, KAVELFiler *filer, const char *volumeName,
                                    CMPIStatus *status);
/* Sets the group's element name; 0 on failure with the error in status. */
int setIGroupElementName(const CMPIBroker *broker, KAVELFiler *filer, const char *groupName,
                         const char *elementName, CMPIStatus *status);
/* Destroys the group, LUNs mapped or not; className heads the messages. */
void deleteIGroupForcibly(const CMPIBroker *broker, KAVELServer *server, const char *groupName, CMPIStatus *status,
                          const char *className);
/* Destroys the group with its LUN maps, but only while no initiator is in it: the check and the destroy
 * are one step on the storage system, so an initiator that another client adds meanwhile keeps the group.
 * Returns 1 when the group was destroyed; 0 when it was kept because it has initiators (status untouched)
 * or on failure (the error in status). */
int deleteIGroupUnlessInitiators(const CMPIBroker *broker, KAVELServer *server, const char *groupName,
                                 CMPIStatus *status, const char *className);
/* Reserves the name "<nameStem>-<number>" of a group a call is about to create: returns the lowest number
 * from lowest on whose name no other call of this process has reserved and the cache does not show.
 * The call releases the name once its igroup-create has been answered. */
uint32_t reserveGroupName(KAVELFiler *filer, const char *nameStem, uint32_t lowest);
/* The storage system's configuration generation (it grows with every change and never goes back) as the
 * call's look at the storage system found it, with the changes the call followed since: no request
 * beyond the call's one look. 0 with the failure in kstatus when it could not be asked. */
uint64_t getStorageGeneration(KAVELFiler *filer, KAVELStatus *kstatus);
void releaseGroupName(KAVELFiler *filer, const char *name);

#ifdef __cplusplus
}
#endif

#endif
