// The process-wide caches of storage systems: one per storage system name, shared by every filer
// record of that system, guarded by its own mutex.
//
// Staleness: every response carries the storage system's configuration generation. A look-up asks
// for the current generation (one small request) and reloads only the sections (groups, initiators,
// LUNs) loaded at an older one, each with one list request. Our own changes keep the cache current
// without reloads: when the answer to one of our requests shows generation == section's + 1, that
// request was the only change in between, so its effect is applied to the section and the new
// generation adopted. Any other gap leaves the section stale, and the next look-up reloads it.
#ifndef KAVEL_STORAGEAPI_FILER_CACHE_H
#define KAVEL_STORAGEAPI_FILER_CACHE_H

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "element.h"
#include "storageapi.h"

namespace kavel::storageapi {

struct CachedGroup {
    std::string type;
    std::string osType;
    std::string elementName;
    std::vector<std::string> members;  // in the order they were added
};

struct CachedInitiator {
    std::string type;
    std::string osType;
    std::vector<std::string> groups;
};

enum class LunMapping { Unmapped, Mapped, Unknown };

struct CachedLun {
    std::string uuid;
    LunMapping mapping = LunMapping::Unknown;
};

struct CacheData {
    std::unordered_map<std::string, CachedGroup> groups;
    std::unordered_map<std::string, CachedInitiator> initiators;
    std::unordered_map<std::string, CachedLun> lunsByPath;
    std::unordered_map<std::string, std::string> lunPathsByUuid;
    // The LUNs known to be mapped, so that forgetting every mapping costs what is mapped, not all LUNs.
    std::unordered_set<std::string> mappedLunPaths;
};

// The name under which the cache keeps an initiator: as given when known, otherwise in lower case
// (the storage system keeps FCP port names in lower case).
std::string storedInitiatorName(const CacheData &data, const std::string &name);

enum CacheSection : unsigned { kGroupSection = 1, kInitiatorSection = 2, kLunSection = 4 };

// Brings the asked-for sections up to date (reloading them all when forceReload) and runs reader on
// the data under the cache's lock. False, with the failure in status, when the storage system could
// not be asked.
bool readCurrentCache(KAVELFiler *filer, unsigned sections, bool forceReload, KAVELStatus *status,
                      const std::function<void(const CacheData &)> &reader);

// Sends a change request over the cache's kept-alive connection (no connection of its own to open)
// and follows its effect in the cache. False, with the failure in status, when it did not pass.
bool sendCachedChange(KAVELFiler *filer, const char *request, const NamedValues &params, KAVELStatus *status);
// Sends initiator-create that way, so that the cache knows the new initiator.
bool createCachedInitiator(KAVELFiler *filer, const char *name, const char *type, const char *osType,
                           KAVELStatus *status);
// Forgets one initiator; the next look-up of it asks the storage system.
void dropCachedInitiator(KAVELFiler *filer, const char *name);

// The mapping state of a LUN as the cache holds it, re-read when unknown.
bool cachedLunMapping(KAVELFiler *filer, const char *lunPath, LunMapping *mapping, KAVELStatus *status);

// Told of every request sent through _invokeServerElement and its response.
void observeResponse(const KAVELServer &server, const KAVELElement &request, const KAVELElement &response);

}  // namespace kavel::storageapi

#endif
