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

constexpr std::uint64_t blockSize = 512;

// A pool's name, and the pool a name names (its PoolID) when it is a pool of the scope's system.
smis::ObjectName poolName(smis::SystemScope &scope, const std::string &pool);
std::optional<std::string> poolOf(smis::SystemScope &scope, const smis::ObjectName &name);
// The space of the pool a name names, read from the storage system; nothing when there is none.
std::optional<provutil::StoragePoolSpace> poolNamed(smis::SystemScope &scope, const smis::ObjectName &name);

}  // namespace kavel::arrayprofile

#endif
