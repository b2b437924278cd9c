// The process-wide caches of storage systems: one per storage system name, shared by every filer
// record of that system, guarded by its own mutex, which is never held while a request is on the wire.
//
// Coherence: each cached section (groups, initiators, LUNs, maps, masking groups) shows the storage system exactly as it was
// at the section's generation. Every change request's answer carries a record of what it did at its
// generation (docs/storage-api.md), and so does the storage system's change log (change-list). A
// section takes a change only when it is the next one (its generation + 1); an answer that arrives
// ahead of its turn waits until the changes before it are known, from their own answers or from the
// change log. So the answers of concurrent calls may come back in any order, from this process or
// another, and the cache still only ever passes through states the storage system had; nobody's
// change makes it read whole lists again while the change log reaches back far enough.
//
// Freshness: a filer record stands for one call. Its first look-up asks the change log for what
// happened since (one small request); later look-ups of the same call use the cache, caught up with
// the answers this thread has seen. Look-ups that decide something destructive ask the change log
// again, right then.
#ifndef KAVEL_STORAGEAPI_FILER_CACHE_H
#define KAVEL_STORAGEAPI_FILER_CACHE_H

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/ascii.h"
#include "connection_values.h"
#include "element.h"
#include "storageapi.h"

namespace kavel::storageapi {

struct CachedGroup {
    std::string type;
    std::string osType;
    std::string elementName;
    std::vector<std::string> members;  // the storage system's names, in the order they were added
};

struct CachedInitiator {
    std::string name;  // as the storage system spells it
    std::string type;
    std::string osType;
    std::string elementName;  // empty when it was given none
    std::vector<std::string> groups;
};

enum class LunMapping { Unmapped, Mapped, Unknown };

struct CachedLun {
    std::string uuid;
    std::string naa;  // its NAA identifier (upper-case hex), the storage volume's Name; empty when not given
    LunMapping mapping = LunMapping::Unknown;
    std::uint64_t size = 0;
    std::string volume;
    bool thin = false;  // thinly provisioned: takes from its pools only the data it holds
    std::uint64_t used = 0;  // what it takes from its pools, as the storage system last said
};

// One LUN map as seen from either end: the group or LUN path at the other end and the LUN id. The name
// is a view of the other end's key in the other table of maps (mapsByGroup's of mapsByLun's keys and the
// other way round): a key stays as long as a map names it.
struct CachedMapEnd {
    std::string_view name;
    unsigned lunId = 0;
};

// A host, LUN or port group of the storage system (docs/storage-api.md, "Masking groups and views").
struct CachedMaskingGroup {
    std::string type;    // host groups: "fcp" or "iscsi"
    std::string osType;  // host groups
    std::string elementName;
    bool deleteOnEmpty = false;
    bool deleteWhenUnassociated = false;
    bool consistentLunIds = true;      // host groups
    std::vector<std::string> members;  // initiators, LUN paths (in their sequence) or port names
    std::vector<std::string> views;    // the initiator groups of the views it is in
};

// A masking view (kept by its initiator group's name): the three groups it is made of.
struct CachedView {
    std::string hostGroup;
    std::string portGroup;
    std::string lunGroup;
};

// A target port of the storage system, as port-list answers it.
struct CachedPort {
    std::string name;     // iSCSI node name, or FCP world-wide port name
    std::string type;     // "iscsi" or "fcp"
    std::string address;  // iSCSI portal "host:port"; FCP: the port name
    // iSCSI: the portal's IP address and TCP port, and the Ethernet port carrying it ("" when not known).
    std::string ipAddress;
    std::string tcpPort;
    std::string ethernetPort;
    std::string macAddress;
};

// Hashes a name kept as a string and one given as a view alike, so that a view finds it uncopied.
struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view name) const noexcept { return std::hash<std::string_view>{}(name); }
};
template <typename Value>
using NameTable = std::unordered_map<std::string, Value, NameHash, std::equal_to<>>;

// Hashes and compares names with ASCII letters folded to lower case.
struct FoldedNameHash {
    using is_transparent = void;
    size_t operator()(std::string_view name) const noexcept;
};
struct FoldedNameEqual {
    using is_transparent = void;
    bool operator()(std::string_view left, std::string_view right) const noexcept {
        return equalIgnoringAsciiCase(left, right);
    }
};
// A LUN's path by one of its identifiers: the key is a view of that identifier in the LUN's own record
// and the value a view of the LUN table's key, so an entry goes with its LUN and holds no copy.
template <typename Hash, typename Equal>
using LunIndex = std::unordered_map<std::string_view, std::string_view, Hash, Equal>;
// The masking groups of one kind each member is in, by the member's name whatever the case of its letters;
// the groups are views of their table's keys, so an entry holds no copy of a group's name.
using MemberIndex = std::unordered_map<std::string, std::vector<std::string_view>, FoldedNameHash, FoldedNameEqual>;

struct CacheData {
    std::unordered_map<std::string, CachedGroup> groups;
    // Keyed by initiatorKey: iSCSI names (RFC 3720) and FCP port names do not depend on case.
    std::unordered_map<std::string, CachedInitiator> initiators;
    NameTable<CachedLun> lunsByPath;
    // The LUN's path as lunsByPath keeps it (its key lives as long as the LUN's entry), by uuid and by
    // NAA whatever the case of its letters: no second copy of a path, uuid or NAA.
    LunIndex<NameHash, std::equal_to<>> lunPathsByUuid;
    LunIndex<FoldedNameHash, FoldedNameEqual> lunPathsByNaa;
    // Every LUN map, by group (LUN paths in LUN id order) and by LUN path (groups): the map section.
    NameTable<std::vector<CachedMapEnd>> mapsByGroup;
    NameTable<std::vector<CachedMapEnd>> mapsByLun;
    // The masking section: the host, LUN and port groups, the views made of them (not the initiator groups
    // made without groups: what clients see of those is derived from the group section), and the target
    // ports port groups are made of, which change only with the storage system's own configuration.
    NameTable<CachedMaskingGroup> hostGroups;
    NameTable<CachedMaskingGroup> lunGroups;
    NameTable<CachedMaskingGroup> portGroups;
    NameTable<CachedView> views;
    std::vector<CachedPort> ports;
    // The groups of each kind by member (initiator, LUN path, port name), kept with every change of members.
    MemberIndex hostGroupsByMember;
    MemberIndex lunGroupsByMember;
    MemberIndex portGroupsByMember;
};

// The one form in which initiator names are compared: ASCII letters folded to lower case.
std::string initiatorKey(std::string_view name);
// The initiator of that name, whatever the case of its letters; NULL when the cache has none.
const CachedInitiator *findCachedInitiator(const CacheData &data, std::string_view name);

enum CacheSection : unsigned {
    kGroupSection = 1,
    kInitiatorSection = 2,
    kLunSection = 4,
    kMapSection = 8,
    kMaskingSection = 16,
};

enum class Freshness {
    Cached,       // the cache as it stands, caught up with the answers this thread has seen
    OncePerCall,  // as Cached, after one look at the change log per filer record
    Now,          // after a look at the change log made for this look-up
};

// Brings the asked-for sections to the freshness asked for and runs reader on the data under the
// cache's lock. False, with the failure in status, when the storage system could not be asked.
bool readCurrentCache(KAVELFiler *filer, unsigned sections, Freshness freshness, KAVELStatus *status,
                      const std::function<void(const CacheData &)> &reader);

// Sends a read-only request (port-list, pool-list, system-info) over a kept-alive connection of the
// storage system and runs reader on its answer; what it answers is not kept. False, with the failure in
// status, when it failed.
bool readThroughCacheConnection(KAVELFiler *filer, const char *request, KAVELStatus *status,
                                const std::function<void(const KAVELElement &)> &reader);

// The generation the cache's groups show, after a look at the storage system as OncePerCall asks: the
// storage system's configuration generation as this call knows it. False, with the failure in status,
// when the storage system could not be asked.
bool readCurrentGeneration(KAVELFiler *filer, uint64_t *generation, KAVELStatus *status);

// Sends a change request over a kept-alive connection of the storage system and follows its effect
// in the cache; runs reader, when given, on the answer of a change that passed (its values). False, with the
// failure in status, when it did not pass.
bool sendCachedChange(KAVELFiler *filer, const char *request, const NamedValues &params, KAVELStatus *status,
                      const std::function<void(const KAVELElement &)> &reader = nullptr);
// Sends initiator-create that way, so that the cache knows the new initiator; with its element name
// unless that is NULL or empty.
bool createCachedInitiator(KAVELFiler *filer, const char *name, const char *type, const char *osType,
                           const char *elementName, KAVELStatus *status);

// The mapping state of a LUN as the cache holds it, read from the storage system when the cache does
// not know the LUN.
bool cachedLunMapping(KAVELFiler *filer, const char *lunPath, LunMapping *mapping, KAVELStatus *status);

// New group names "<stem>-<number>": the lowest number from lowest on whose name no other call of this
// process is creating and the cache does not show, reserved until released.
uint32_t reserveGroupName(KAVELFiler *filer, const std::string &stem, uint32_t lowest);
void releaseGroupName(KAVELFiler *filer, const std::string &name);

// The registry name of the storage system these values reach, as its filer records name it; its
// address when no filer record has named it.
std::string storageSystemName(const ConnectionValues &values);

// Told of every request sent through _invokeServerElement and its response.
void observeResponse(const KAVELServer &server, const KAVELElement &request, const KAVELElement &response);

// Told, on the thread that sent it, of every change request of this process that passed, with the registry
// name of each storage system whose cache follows it (the indication service looks at the change log at once
// then). It must only take note. One observer at a time; an empty function for none.
void setChangeObserver(std::function<void(const std::string &storageSystemName)> observer);

}  // namespace kavel::storageapi

#endif
