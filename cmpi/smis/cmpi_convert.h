// Turning the providers' plain CIM objects into broker objects and object paths back into names.
#ifndef KAVEL_SMIS_CMPI_CONVERT_H
#define KAVEL_SMIS_CMPI_CONVERT_H

#include "cmpi/smis/cim_object.h"

#include "cmpidt.h"
#include "cmpift.h"

namespace kavel::smis {

// NULL with the broker's error in status when it fails.
CMPIObjectPath *toPath(const CMPIBroker *broker, const char *nameSpace, const ObjectName &name, CMPIStatus *status);
// Keys are always set; other properties only when properties (NULL-terminated; NULL: all) asks for them.
CMPIInstance *toInstance(const CMPIBroker *broker, const char *nameSpace, const CimObject &object,
                         const char **properties, CMPIStatus *status);

// The class and the string and reference keys of a path (keys of other types are left out).
ObjectName fromPath(const CMPIObjectPath *path);
// The namespace of a path, or "".
std::string nameSpaceOf(const CMPIObjectPath *path);

}  // namespace kavel::smis

#endif
