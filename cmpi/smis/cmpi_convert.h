// Turning the providers' plain CIM objects into broker objects and object paths back into names.
#ifndef KAVEL_SMIS_CMPI_CONVERT_H
#define KAVEL_SMIS_CMPI_CONVERT_H

#include "cmpi/smis/cim_object.h"

#include "cmpidt.h"
#include "cmpift.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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

// Method arguments: the value of an argument given (not NULL) with that type; nothing when it is absent,
// NULL or of another type. argumentGiven tells an absent or NULL argument from one of another type.
bool argumentGiven(const CMPIArgs *in, const char *name);
std::optional<std::string> stringArg(const CMPIArgs *in, const char *name);
std::optional<std::uint16_t> uint16Arg(const CMPIArgs *in, const char *name);
std::optional<std::uint64_t> uint64Arg(const CMPIArgs *in, const char *name);
const CMPIObjectPath *referenceArg(const CMPIArgs *in, const char *name);
std::optional<bool> booleanArg(const CMPIArgs *in, const char *name);
// Arrays: every element must be of the type (an array holding a NULL or another type answers nothing).
std::optional<std::vector<ObjectName>> referencesArg(const CMPIArgs *in, const char *name);
std::optional<std::vector<std::string>> stringsArg(const CMPIArgs *in, const char *name);

// Properties of an instance a client gives (ModifyInstance), read as the arguments above.
bool propertyGiven(const CMPIInstance *instance, const char *name);
std::optional<std::string> stringProperty(const CMPIInstance *instance, const char *name);
std::optional<bool> booleanProperty(const CMPIInstance *instance, const char *name);

}  // namespace kavel::smis

#endif
