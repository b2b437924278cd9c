// The one reader of a storage system's state for every provider: groups, initiators, LUNs and their maps
// through the storage API library's caches (read under the cache's lock, never copied into a provider),
// and the target ports, pools and identity the storage system reports, asked over the cache's connection.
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
};

// Brings the asked-for parts up to date and runs reader on them; false with the failure in kstatus.
bool readStorageState(KAVELFiler *filer, unsigned parts, KAVELStatus *kstatus,
                      const std::function<void(const CacheData &)> &reader);

struct TargetPort {
    std::string name;     // iSCSI node name, or FCP world-wide port name
    std::string type;     // "iscsi" or "fcp"
    std::string address;  // iSCSI portal "host:port"; FCP: the port name
    // iSCSI: the portal's IP address and TCP port, and the Ethernet port carrying it ("" when not known).
    std::string ipAddress;
    std::string tcpPort;
    std::string ethernetPort;
    std::string macAddress;
};

struct StoragePoolSpace {
    std::string name;
    bool aggregate = false;  // the aggregate every volume is made from; otherwise a volume
    std::uint64_t totalBytes = 0;
    std::uint64_t freeBytes = 0;
    std::uint64_t usedBytes = 0;  // what its LUNs take from it
};

struct SystemIdentity {
    std::string name;
    std::string id;
    std::string version;  // the firmware version
};

// The storage system's host, LUN and port groups and the masking views made of them.
struct StoredMaskingGroup {
    std::string name;
    std::string type;    // host groups: "fcp" or "iscsi"
    std::string osType;  // host groups
    std::string elementName;
    bool deleteOnEmpty = false;
    bool deleteWhenUnassociated = false;
    bool consistentLunIds = true;      // host groups
    std::vector<std::string> members;  // initiators, LUN paths (in their sequence) or port names
    std::vector<std::string> views;    // the initiator groups of the views it is in
};

struct StoredMaskingView {
    std::string group;  // its initiator group
    std::string hostGroup;
    std::string portGroup;
    std::string lunGroup;
};

struct StoredMaskingGroups {
    std::vector<StoredMaskingGroup> hostGroups;
    std::vector<StoredMaskingGroup> lunGroups;
    std::vector<StoredMaskingGroup> portGroups;
    std::vector<StoredMaskingView> views;
};

bool readTargetPorts(KAVELFiler *filer, std::vector<TargetPort> &ports, KAVELStatus *kstatus);
bool readMaskingGroups(KAVELFiler *filer, StoredMaskingGroups &groups, KAVELStatus *kstatus);
bool readStoragePools(KAVELFiler *filer, std::vector<StoragePoolSpace> &pools, KAVELStatus *kstatus);
bool readSystemIdentity(KAVELFiler *filer, SystemIdentity &identity, KAVELStatus *kstatus);

}  // namespace kavel::provutil

#endif
