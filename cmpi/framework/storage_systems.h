// The KAVEL_StorageSystem objects of the configured storage systems and the hosting association
// between a system and its service.
#ifndef KAVEL_FRAMEWORK_STORAGE_SYSTEMS_H
#define KAVEL_FRAMEWORK_STORAGE_SYSTEMS_H

#include "cmpidt.h"
#include "cmpift.h"

#include <optional>
#include <string>
#include <vector>

namespace kavel::framework {

// Registry names of the configured storage systems, in registry order.
std::vector<std::string> configuredStorageSystems();

// The registry name of the configured storage system a KAVEL_StorageSystem path names.
std::optional<std::string> storageSystemNamedBy(const CMPIBroker *broker, const CMPIObjectPath *path);

// The path and instance of a configured storage system, in the namespace of reference.
CMPIObjectPath *storageSystemPath(const CMPIBroker *broker, const CMPIObjectPath *reference,
                                  const std::string &registryName, CMPIStatus *status);
CMPIInstance *storageSystemInstance(const CMPIBroker *broker, const CMPIObjectPath *reference,
                                    const std::string &registryName, const char **properties, CMPIStatus *status);

// The path and instance of the association between a system and its service.
CMPIObjectPath *hostingPath(const CMPIBroker *broker, const CMPIObjectPath *reference,
                            const CMPIObjectPath *system, const CMPIObjectPath *service, CMPIStatus *status);
CMPIInstance *hostingInstance(const CMPIBroker *broker, const CMPIObjectPath *reference,
                              const CMPIObjectPath *system, const CMPIObjectPath *service, const char **properties,
                              CMPIStatus *status);

} // namespace kavel::framework

#endif
