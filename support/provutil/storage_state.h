// The one reader of a storage system's state for every provider: groups, initiators, LUNs and their maps,
// the host, LUN and port groups and their views, through the storage API library's caches (read under the
// cache's lock, never copied into a provider), and the target ports, pools and identity the storage system
// reports, asked over the cache's connection.
#ifndef KAVEL_PROVUTIL_STORAGE_STATE_H
#define KAVEL_PROVUTIL_STORAGE_STATE_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "support/storageapi/filer_cache.h"

namespace kavel::provutil {

using storageapi::CacheData;

enum StatePart : unsigned {
    kGroups = storageapi::kGroupSection,
    kInitiators = storageapi::kInitiatorSection,
    kLuns = storageapi::kLunSection,
    kMaps = storageapi::kMapSection,
    kMasking = storageapi::kMaskingSection,  // host, LUN and port groups, their views, the target ports
};

// Brings the asked-for parts up to date and runs reader on them; false with the failure in kstatus.
bool readStorageState(KAVELFiler *filer, unsigned parts, KAVELStatus *kstatus,
                      const std::function<void(const CacheData &)> &reader);

using TargetPort = storageapi::CachedPort;

struct StoragePoolSpace {
    std::string name;
    bool aggregate = false;  // the aggregate every volume is made from; otherwise a volume
    std::uint64_t totalBytes = 0;
    std::uint64_t freeBytes = 0;
    std::uint64_t usedBytes = 0;  // what its LUNs take from it
};

// A disk the aggregate is made of.
struct StorageDisk {
    std::string name;
    std::string aggregate;
    std::uint64_t sizeBytes = 0;
    std::uint64_t blockBytes = 0;
    std::string type;          // "ssd" or "hdd"
    std::string interconnect;  // "sas", "sata" or "nvme"
    std::string vendor;
    std::string model;
    std::string serial;
};

struct SystemIdentity {
    std::string name;
    std::string id;
    std::string version;  // the firmware version
};

bool readTargetPorts(KAVELFiler *filer, std::vector<TargetPort> &ports, KAVELStatus *kstatus);
bool readStoragePools(KAVELFiler *filer, std::vector<StoragePoolSpace> &pools, KAVELStatus *kstatus);
bool readStorageDisks(KAVELFiler *filer, std::vector<StorageDisk> &disks, KAVELStatus *kstatus);
bool readSystemIdentity(KAVELFiler *filer, SystemIdentity &identity, KAVELStatus *kstatus);

}  // namespace kavel::provutil

#endif
