// The Array profile's read side: storage volumes (LUNs), storage pools (the aggregate and its volumes),
// the firmware's software identity, and the devices of the storage system.
#ifndef KAVEL_ARRAY_PROFILE_H
#define KAVEL_ARRAY_PROFILE_H

#include "cmpi/smis/model.h"

namespace kavel::arrayprofile {

extern const smis::ProviderDef provider;

constexpr std::uint64_t blockSize = 512;

}  // namespace kavel::arrayprofile

#endif
