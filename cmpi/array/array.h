// The Array profile's read side: storage volumes (LUNs), storage pools (the aggregate and its volumes),
// the firmware's software identity, and the devices of the storage system.
#ifndef KAVEL_ARRAY_PROFILE_H
#define KAVEL_ARRAY_PROFILE_H

#include "cmpi/smis/model.h"

#include <cstdint>
#include <optional>
#include <string>

namespace kavel::arrayprofile {

extern const smis::ProviderDef provider;
// The Block Services package: volumes created, resized and returned to their pool (block_services.cpp).
extern const smis::ProviderDef blockServicesProvider;
// The Disk Drive Lite profile: the disks of the aggregate (disks.cpp).
extern const smis::ProviderDef diskDriveLiteProvider;

constexpr std::uint64_t blockSize = 512;

// ElementType of CreateOrModifyElementFromStoragePool and SupportedStorageElementTypes.
constexpr std::uint16_t elementStorageVolume = 2;
constexpr std::uint16_t elementThinStorageVolume = 5;

// A pool's name, and the pool a name names (its PoolID) when it is a pool of the scope's system.
smis::ObjectName poolName(smis::SystemScope &scope, const std::string &pool);
std::optional<std::string> poolOf(smis::SystemScope &scope, const smis::ObjectName &name);
// The space of the pool a name names, read from the storage system; nothing when there is none.
std::optional<provutil::StoragePoolSpace> poolNamed(smis::SystemScope &scope, const smis::ObjectName &name);

// Refuses an argument of a method of the storage configuration service: the call answers
// CIM_ERR_INVALID_PARAMETER with the reason; returns 0 for the caller to hand back (the error, not the value,
// is what the client sees).
CMPIUint32 refuse(smis::SystemScope &scope, const std::string &reason);

// GetElementsBasedOnUsage (elements_by_usage.cpp).
extern const smis::MethodDef elementsBasedOnUsageMethod;

// ---- the storage settings and storage capabilities of the volume pools (storage_settings.cpp)

extern const smis::ClassDef storageCapabilitiesClassDef;
extern const smis::ClassDef storageSettingClassDef;
extern const smis::AssocDef settingsToCapabilities;
extern const smis::MethodDef createSettingMethod;

// The kind of volume a setting makes, and the volume pool that offers it.
struct VolumeSetting {
    std::string pool;
    bool thin = false;
};
std::optional<VolumeSetting> volumeSettingNamed(smis::SystemScope &scope, const smis::ObjectName &name);

// Hands on the pair of a volume pool and its storage capabilities (when capabilities is NULL or names them);
// false when the sink has enough.
bool sinkPoolStorageCapabilities(smis::SystemScope &scope, const std::string &pool, const smis::ObjectName *capabilities,
                                 const smis::PairSink &sink);

// Why a Goal does not fit a volume of pool with elementType (nothing when it fits, or when reading failed:
// see the scope); a Goal that fits gives elementType when it was not given.
std::optional<std::string> goalRefusal(smis::SystemScope &scope, const CMPIObjectPath *goal, const std::string &pool,
                                       std::optional<std::uint16_t> &elementType);

}  // namespace kavel::arrayprofile

#endif
