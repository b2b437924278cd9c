/*
 * The seven entry points of the controller configuration service provider library, called by the
 * provider framework. Everything else in the library is hidden.
 *
 * Ownership: instances, object paths and arrays returned are made through the broker and reclaimed by
 * it. The filer record that existsImpl hands out belongs to the caller (free it with freeFiler).
 * storageSystem is the storage system's registry name (a filer record's name), as encodeSystemName takes.
 * Property lists are NULL-terminated arrays of property names, or NULL for all properties.
 */
#ifndef KAVEL_CONTROLLERCONFIGSERVICEIMPL_H
#define KAVEL_CONTROLLERCONFIGSERVICEIMPL_H

#include "cmpidt.h"
#include "cmpift.h"
#include "storageapi.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define CCS_EXPORT __attribute__((visibility("default")))
#else
#define CCS_EXPORT
#endif

/* The service instance the target path names; NULL with the error in status. */
CCS_EXPORT CMPIInstance *getInstanceImpl(const CMPIBroker *broker, const CMPIContext *context, CMPIStatus *status,
                                         const CMPIObjectPath *path, const char **propertyList);

/* Non-zero when the target path's keys name this service. On full success *filer receives the storage
 * system's filer record, which the caller frees; otherwise *filer is left as it was. */
CCS_EXPORT int existsImpl(const CMPIBroker *broker, const CMPIContext *context, const CMPIObjectPath *path,
                          KAVELFiler **filer);

/* One object path: the service of storageSystem, in the reference's namespace. */
CCS_EXPORT CMPIArray *enumInstNamesImpl(const CMPIBroker *broker, const CMPIContext *context, CMPIStatus *status,
                                        const CMPIObjectPath *reference, const char *storageSystem);

/* One instance: the service of storageSystem. */
CCS_EXPORT CMPIArray *enumInstancesImpl(const CMPIBroker *broker, const CMPIContext *context, CMPIStatus *status,
                                        const CMPIObjectPath *reference, const char *storageSystem,
                                        const char **propertyList);

/* The service associated with storageSystem: as enumInstNamesImpl. */
CCS_EXPORT CMPIArray *getAssociatorPathImpl(const CMPIBroker *broker, const CMPIContext *context,
                                            CMPIStatus *status, const CMPIObjectPath *reference,
                                            const char *storageSystem);

/* As enumInstancesImpl; resultClass and role are accepted and not used. */
CCS_EXPORT CMPIArray *getAssociatorInstanceImpl(const CMPIBroker *broker, const CMPIContext *context,
                                                CMPIStatus *status, const CMPIObjectPath *reference,
                                                const char *storageSystem, const char *resultClass,
                                                const char *role, const char **propertyList);

/* Runs ExposePaths, HidePaths or DeleteProtocolController on the service the target path names and
 * returns the method's result (CMPI_uint32), or type CMPI_null with state CMPI_badValue when an error
 * was raised before the method ran. Methods the service declares but does not carry out answer 1. */
CCS_EXPORT CMPIData invokeMethodImpl(const CMPIBroker *broker, const CMPIContext *context, CMPIStatus *status,
                                     const CMPIObjectPath *path, const char *methodName, const CMPIArgs *in,
                                     CMPIArgs *out);

#ifdef __cplusplus
}
#endif

#endif
