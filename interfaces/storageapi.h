/*
 * Storage API library: memory, lists, the status record, connections and requests to a KAVEL
 * storage system, the filer record and its caches.
 *
 * All functions are C-callable and thread-safe. Process-wide state (the caches shared by every
 * filer record of the same storage system) lives inside the library.
 */
#ifndef KAVEL_STORAGEAPI_H
#define KAVEL_STORAGEAPI_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---------------------------------------------------------------- memory */

/* Zeroed block of count * size bytes, or NULL (also on overflow). */
void *wsicalloc(size_t count, size_t size);
/* Copy of string, or NULL (also for a NULL string). */
char *wsistrdup(const char *string);
/* Frees a block from wsicalloc or wsistrdup; NULL is allowed. */
void wsifree(void *pointer);

/* ---------------------------------------------------------------- lists */

typedef struct WSIList WSIList;
typedef struct WSIListNode WSIListNode;
typedef void (*WSIElementFree)(void *element);
typedef int (*WSIElementMatch)(const void *element, const void *key);

/* Empty list, or NULL when out of memory. */
WSIList *WSIList_new(void);
/* Appends in O(1); non-zero on success. On failure the caller keeps the element. */
int WSIList_append(WSIList *list, void *element);
/* First node; NULL for an empty or NULL list. */
WSIListNode *WSIList_getFirst(const WSIList *list);
/* Next node; NULL at the end (and for a NULL node). */
WSIListNode *WSIList_getNext(const WSIListNode *node);
/* The node's element; NULL for a NULL node. */
void *WSIList_getElement(const WSIListNode *node);
/* First element for which match(element, key) is non-zero; with a NULL match, the first element.
 * NULL for an empty or NULL list or when nothing matches. */
void *WSIList_getFirstElement(const WSIList *list, WSIElementMatch match, const void *key);
/* Number of elements in O(1); 0 for a NULL list. */
size_t WSIList_getLength(const WSIList *list);
/* Non-zero for an empty or NULL list. */
int WSIList_isEmpty(const WSIList *list);
/* Frees every element with freeElement (when not NULL), then the list; NULL list allowed. */
void WSIList_free(WSIList *list, WSIElementFree freeElement);

/* ---------------------------------------------------------------- status */

/* A caller's local record: set succeeded to 1 and errorNumber to 0 before use, e.g.
 *     KAVELStatus kstatus = {1, 0, NULL};
 * and release it with clearKAVELStatus on every path. */
typedef struct KAVELStatus {
    uint16_t succeeded;    /* 1: no failure recorded */
    uint32_t errorNumber;  /* the storage system's error number of a recorded failure, or 0 */
    char *message;         /* owned by the record; NULL when none */
} KAVELStatus;

/* Non-zero when a failure is recorded. */
int checkStatus(const KAVELStatus *status);
/* Records the outcome: succeeded 0 records a failure with a copy of message (replacing any). */
void setKAVELStatus(KAVELStatus *status, int succeeded, const char *message);
/* Records a failure with the storage system's error number and a copy of message. */
void setKAVELStatusError(KAVELStatus *status, uint32_t errorNumber, const char *message);
/* Frees the message and resets the record to succeeded 1, errorNumber 0. */
void clearKAVELStatus(KAVELStatus *status);

/* ---------------------------------------------------------------- the storage system's error numbers */

/* What a refusal's error number means (docs/storage-api.md, Error numbers). */
enum KAVELStorageError {
    KAVEL_ERR_GROUP_NOT_FOUND = 9003,
    KAVEL_ERR_GROUP_EXISTS = 9004,
    KAVEL_ERR_INITIATOR_NAME_INVALID = 9005,
    KAVEL_ERR_INITIATOR_TYPE_DIFFERS = 9006,
    KAVEL_ERR_NOT_A_MEMBER = 9007,
    KAVEL_ERR_ALREADY_A_MEMBER = 9008,
    KAVEL_ERR_INITIATOR_EXISTS = 9012,
    KAVEL_ERR_LUN_NOT_MAPPED = 9016,
    KAVEL_ERR_LUN_NOT_FOUND = 9017,
    KAVEL_ERR_LUN_EXISTS = 9018,
    KAVEL_ERR_GROUP_NOT_EMPTY = 9020,
    KAVEL_ERR_LUN_ALREADY_MAPPED = 9023,
    KAVEL_ERR_LUN_ID_IN_USE = 9039,
    KAVEL_ERR_LUN_ID_CLASH = 9041,             /* an initiator would see two LUNs at one LUN id */
    KAVEL_ERR_OS_TYPE_CONFLICT = 9051,
    /* request ids (docs/storage-api.md, Request ids) */
    KAVEL_ERR_REQUEST_SETTLED = 9071,
    KAVEL_ERR_REQUEST_ALREADY_DONE = 9072,
    /* host, LUN and port groups and masking views (docs/storage-api.md, Masking groups and views) */
    KAVEL_ERR_MASKING_GROUP_NOT_FOUND = 9081,
    KAVEL_ERR_MASKING_GROUP_EXISTS = 9082,
    KAVEL_ERR_ALREADY_IN_MASKING_GROUP = 9083,
    KAVEL_ERR_NOT_IN_MASKING_GROUP = 9084,
    KAVEL_ERR_MASKING_GROUP_IN_VIEW = 9085,
    KAVEL_ERR_IN_OTHER_HOST_GROUP = 9086,
    KAVEL_ERR_NO_PORT_OF_VIEW_TYPE = 9087,
    KAVEL_ERR_GROUP_IN_OTHER_VIEWS = 9088,
    KAVEL_ERR_PORT_NOT_FOUND = 9089,
    KAVEL_ERR_NOT_A_VIEW = 9090,
    /* LUNs created, resized and destroyed (docs/storage-api.md, LUNs) */
    KAVEL_ERR_SPACE_SHORT = 9101,
    KAVEL_ERR_THIN_DATA_BEYOND_SIZE = 9102,
    KAVEL_ERR_LUN_IN_USE = 9103
};

/* ---------------------------------------------------------------- connections and requests */

typedef struct KAVELServer KAVELServer;   /* an open connection, owned by one call */
typedef struct KAVELElement KAVELElement; /* a request or a response */

/* Transports of a connection. */
#define KAVEL_TRANSPORT_HTTP "http"
#define KAVEL_TRANSPORT_HTTPS "https"

/* A server handle from the six connection values, or NULL (bad values, no memory). verifyCertificate
 * non-zero checks the storage system's TLS certificate (the default of every configuration). */
KAVELServer *_createServerInfo(const char *address, unsigned port, const char *transport, const char *user,
                               const char *password, int verifyCertificate, const char *file, int line);
void destroyServerInfo(KAVELServer *server);

/* A request of the given name, or NULL. */
KAVELElement *_createElement(const char *name, const char *file, int line);
/* Adds a named string parameter; non-zero on success. Values are stored as given and escaped on the wire. */
int addStringElement(KAVELElement *element, const char *name, const char *value);
/* Sends the request and returns the response element. Never NULL except when out of memory: a transport
 * failure yields a failed response carrying the reason. */
KAVELElement *_invokeServerElement(KAVELServer *server, KAVELElement *request, const char *file, int line);
/* 1 when the response says the request passed; anything else is a failure (a NULL response too). */
int checkResultStatus(const KAVELElement *response, const KAVELServer *server, const KAVELElement *request,
                      const char *file, int line);
/* The storage system's error number of a failed response; 0 when none. */
int getResultErrorNum(const KAVELElement *response);

/* What the last exchange with the storage system at address:port over transport showed, in this process. */
typedef enum {
    KAVEL_CONTACT_NONE = 0,           /* never contacted */
    KAVEL_CONTACT_ANSWERED = 1,       /* it answered (whatever the request's result) */
    KAVEL_CONTACT_UNREACHABLE = 2,    /* no connection, no answer in time, or the connection broke off */
    KAVEL_CONTACT_LOGIN_REFUSED = 3,  /* it refused the configured user and password */
    KAVEL_CONTACT_TLS_FAILED = 4      /* the TLS connection failed or its certificate is not trusted */
} KAVELContactState;
/* The last contact's state; with reason non-NULL, *reason gets a copy of why it failed (free with wsifree),
 * or NULL when it answered or was never contacted. */
KAVELContactState kavelLastContact(const char *address, unsigned port, const char *transport, char **reason);
/* Fresh message "<reason> (storage system <name>)", the name its filer records give it (its address when none
 * has), freed with wsifree; never NULL unless out of memory. */
char *getErrorWithIP(const KAVELElement *response, const KAVELServer *server);
/* Frees a request or a response; NULL allowed. */
void freeElement(KAVELElement *element);

/* Reading a response (for the support libraries and tests). */
/* A named string value of the response, borrowed; NULL when absent. */
const char *getResponseValue(const KAVELElement *response, const char *name);
/* The response's records (list answers): count, and a named field of record index. */
size_t getResponseRecordCount(const KAVELElement *response);
const char *getResponseRecordField(const KAVELElement *response, size_t index, const char *field);
/* The occurrence-th (0-based) value of a field that a record may carry more than once (an initiator
 * group's members); NULL past the last. */
const char *getResponseRecordFieldAt(const KAVELElement *response, size_t index, const char *field,
                                     size_t occurrence);
/* The configuration generation number the storage system answered with; 0 when none. */
uint64_t getResponseGeneration(const KAVELElement *response);

#define createServerInfo(address, port, transport, user, password, verify) \
    _createServerInfo((address), (port), (transport), (user), (password), (verify), __FILE__, __LINE__)
#define createElement(name) _createElement((name), __FILE__, __LINE__)
#define invokeServerElement(server, element) _invokeServerElement((server), (element), __FILE__, __LINE__)

/* ---------------------------------------------------------------- filer record and caches */

struct KAVELFilerCache; /* shared by all filer records of one storage system; opaque */

/* A storage system's record: its name, its six connection values and its shared cache. */
typedef struct KAVELFiler {
    char *name;
    char *address;
    unsigned port;
    char *transport;        /* KAVEL_TRANSPORT_HTTP or KAVEL_TRANSPORT_HTTPS */
    char *user;
    char *password;
    int verifyCertificate;
    struct KAVELFilerCache *cache;
} KAVELFiler;

/* A fresh filer record attached to the process-wide cache of that storage system name, or NULL. */
KAVELFiler *newFiler(const char *name, const char *address, unsigned port, const char *transport, const char *user,
                     const char *password, int verifyCertificate);
/* Frees the record and its strings (the shared cache stays); NULL allowed. */
void freeFiler(KAVELFiler *filer);

/* Bring the cache in step after a change this process made. Either list may be NULL.
 * lunPaths: LUN path strings; initiators: KAVELInitiator records (provutil.h). */
void updateCachedMappingInfo(KAVELFiler *filer, int groupCreated, const char *groupName, WSIList *lunPaths,
                             WSIList *initiators, KAVELStatus *status);
void updateCachedUnMappingInfo(KAVELFiler *filer, int groupDeleted, const char *groupName, WSIList *lunPaths,
                               WSIList *initiators, KAVELStatus *status);
/* Re-reads the mapping state of one LUN from the storage system into the cache. */
void FilerCache_updateLUNMappingState(KAVELFiler *filer, const char *lunPath, KAVELStatus *status);

/* ---------------------------------------------------------------- tests of names */

/* Non-zero when propertyList (NULL-terminated) asks for name; a NULL list asks for everything.
 * Names compare without regard to ASCII case, as CIM names do. */
int isPropertyPresent(const char *name, const char **propertyList);
/* Non-zero when value passes filter. */
int passesStringFilter(const char *value, const char *filter);

#ifdef __cplusplus
}
#endif

#endif
