// The classes of the storage providers and how their objects are named: every name carries the CIM
// system name of its storage system, so that an object of another system is told apart, and names a
// group, LUN, initiator, pool or port in a form that reads back to exactly that object.
#ifndef KAVEL_SMIS_NAMES_H
#define KAVEL_SMIS_NAMES_H

#include "cmpi/smis/cim_object.h"

#include <optional>
#include <string>
#include <vector>

namespace kavel::smis {

class SystemScope;

namespace classes {
constexpr const char *storageSystem = "KAVEL_StorageSystem";
constexpr const char *controllerService = "KAVEL_ControllerConfigurationService";
constexpr const char *view = "KAVEL_SCSIProtocolController";
constexpr const char *volume = "KAVEL_StorageVolume";
constexpr const char *pool = "KAVEL_StoragePool";
constexpr const char *softwareIdentity = "KAVEL_SoftwareIdentity";
constexpr const char *hardwareID = "KAVEL_StorageHardwareID";
constexpr const char *hardwareIDService = "KAVEL_StorageHardwareIDManagementService";
constexpr const char *groupMaskingService = "KAVEL_GroupMaskingMappingService";
constexpr const char *privilege = "KAVEL_AuthorizedPrivilege";
constexpr const char *maskingCapabilities = "KAVEL_ProtocolControllerMaskingCapabilities";
constexpr const char *iscsiEndpoint = "KAVEL_iSCSIProtocolEndpoint";
constexpr const char *fcEndpoint = "KAVEL_SCSIProtocolEndpoint";
constexpr const char *fcPort = "KAVEL_FCPort";
constexpr const char *tcpEndpoint = "KAVEL_TCPProtocolEndpoint";
constexpr const char *ipEndpoint = "KAVEL_IPProtocolEndpoint";
constexpr const char *ethernetPort = "KAVEL_EthernetPort";
constexpr const char *storageConfigurationService = "KAVEL_StorageConfigurationService";
constexpr const char *storageConfigurationCapabilities = "KAVEL_StorageConfigurationCapabilities";
constexpr const char *storageCapabilities = "KAVEL_StorageCapabilities";
constexpr const char *storageSetting = "KAVEL_StorageSetting";
constexpr const char *diskDrive = "KAVEL_DiskDrive";
constexpr const char *diskExtent = "KAVEL_DiskExtent";
constexpr const char *diskPackage = "KAVEL_DiskPackage";

constexpr const char *systemDevice = "KAVEL_SystemDevice";
constexpr const char *hostedStoragePool = "KAVEL_HostedStoragePool";
constexpr const char *allocatedFromStoragePool = "KAVEL_AllocatedFromStoragePool";
constexpr const char *installedSoftwareIdentity = "KAVEL_InstalledSoftwareIdentity";
constexpr const char *elementSoftwareIdentity = "KAVEL_ElementSoftwareIdentity";
constexpr const char *concreteDependency = "KAVEL_ConcreteDependency";
constexpr const char *serviceAffectsElement = "KAVEL_ServiceAffectsElement";
constexpr const char *controllerForUnit = "KAVEL_ProtocolControllerForUnit";
constexpr const char *controllerForPort = "KAVEL_ProtocolControllerForPort";
constexpr const char *authorizedSubject = "KAVEL_AuthorizedSubject";
constexpr const char *authorizedTarget = "KAVEL_AuthorizedTarget";
constexpr const char *associatedPrivilege = "KAVEL_AssociatedPrivilege";
constexpr const char *elementCapabilities = "KAVEL_ElementCapabilities";
constexpr const char *hostedHardwareIDService = "KAVEL_HostedStorageHardwareIDManagementService";
constexpr const char *hostedAccessPoint = "KAVEL_HostedAccessPoint";
constexpr const char *sapAvailableForElement = "KAVEL_SAPAvailableForElement";
constexpr const char *deviceSAPImplementation = "KAVEL_DeviceSAPImplementation";
constexpr const char *bindsTo = "KAVEL_BindsTo";
constexpr const char *hostedStorageConfigurationService = "KAVEL_HostedStorageConfigurationService";
constexpr const char *storageElementCapabilities = "KAVEL_StorageElementCapabilities";
constexpr const char *storageSettingsToCapabilities = "KAVEL_StorageSettingsAssociatedToCapabilities";
constexpr const char *concreteJob = "KAVEL_ConcreteJob";
constexpr const char *affectedJobElement = "KAVEL_AffectedJobElement";
constexpr const char *owningJobElement = "KAVEL_OwningJobElement";
constexpr const char *mediaPresent = "KAVEL_MediaPresent";
constexpr const char *realizes = "KAVEL_Realizes";
constexpr const char *associatedComponentExtent = "KAVEL_AssociatedComponentExtent";
}  // namespace classes

// The storage system and its controller configuration service (served by the first provider).
ObjectName systemObjectName(const SystemScope &scope);
ObjectName controllerServiceName(const SystemScope &scope);
ObjectName hardwareIDServiceName(const SystemScope &scope);
ObjectName storageConfigurationServiceName(const SystemScope &scope);
ObjectName groupMaskingServiceName(const SystemScope &scope);

// Devices (views, volumes, FC ports): SystemCreationClassName, SystemName, CreationClassName, DeviceID.
ObjectName deviceName(const SystemScope &scope, const char *className, const std::string &deviceID);
// The DeviceID of name when it is a device of className on the scope's system.
std::optional<std::string> deviceIDOf(const SystemScope &scope, const ObjectName &name, const char *className);

// Service access points (endpoints): keyed like devices, with Name in place of DeviceID.
ObjectName accessPointName(const SystemScope &scope, const char *className, const std::string &name);
std::optional<std::string> accessPointOf(const SystemScope &scope, const ObjectName &name, const char *className);

// Objects keyed by InstanceID alone: "<system name>:<kind>:<id>", the id's parts percent-encoded and
// joined by ':'.
ObjectName instanceName(const SystemScope &scope, const char *className, const char *kind,
                        const std::vector<std::string> &parts);
// The id's parts when name is of className and kind on the scope's system and has parts of them.
std::optional<std::vector<std::string>> instanceIDOf(const SystemScope &scope, const ObjectName &name,
                                                     const char *className, const char *kind, size_t parts);

// Physical elements (a disk's package): Tag "<system name>:<kind>:<id>" as an InstanceID above, and
// CreationClassName.
ObjectName physicalElementName(const SystemScope &scope, const char *className, const char *kind, const std::string &id);
std::optional<std::string> physicalElementOf(const SystemScope &scope, const ObjectName &name, const char *className,
                                             const char *kind);

// Views: the initiator group their DeviceID encodes.
ObjectName viewName(const SystemScope &scope, const std::string &group);
std::optional<std::string> groupOfView(const SystemScope &scope, const ObjectName &name);
bool isSystem(const SystemScope &scope, const ObjectName &name);
bool isControllerService(const SystemScope &scope, const ObjectName &name);

// The CIM system name an object of these providers belongs to, read from its keys (for an association,
// from its first reference); nothing when its keys name no system.
std::optional<std::string> systemNameOf(const ObjectName &name);

}  // namespace kavel::smis

#endif
