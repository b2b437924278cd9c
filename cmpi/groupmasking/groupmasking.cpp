#include "cmpi/groupmasking/groupmasking.h"

#include "cmpi/masking/masking.h"
#include "cmpi/ports/ports.h"
#include "cmpi/smis/cmpi_convert.h"
#include "cmpi/smis/mi.h"
#include "cmpi/smis/names.h"
#include "common/ascii.h"
#include "common/xml_text.h"
#include "support/provutil/intent_journal.h"

#include <algorithm>
#include <map>
#include <set>

namespace kavel::groupmasking {
namespace {

using provutil::CacheData;
using provutil::TargetPort;
using smis::CimObject;
using smis::NamedValue;
using smis::ObjectName;
using smis::ObjectSink;
using smis::PairSink;
using smis::SystemScope;
using smis::Value;
namespace classes = smis::classes;

constexpr const char *initiatorGroupClass = "KAVEL_InitiatorMaskingGroup";
constexpr const char *targetGroupClass = "KAVEL_TargetMaskingGroup";
constexpr const char *deviceGroupClass = "KAVEL_DeviceMaskingGroup";
constexpr const char *capabilitiesClassName = "KAVEL_GroupMaskingMappingCapabilities";
constexpr const char *capabilitiesKind = "CAPS";
constexpr const char *capabilitiesID = "groupmasking";
constexpr std::uint16_t elementEffectsManages = 5;

enum class Kind { Initiator, Target, Device };

struct KindInfo {
    const char *className;
    const char *storedKind;   // InstanceID kind of a group the storage system keeps
    const char *derivedKind;  // ... of a group derived from a view made without groups
    const char *what;         // for descriptions
};

const KindInfo &infoOf(Kind kind) {
    static const KindInfo infos[] = {{initiatorGroupClass, "IMG", "VIMG", "hosts"},
                                     {targetGroupClass, "TMG", "VTMG", "target ports"},
                                     {deviceGroupClass, "DMG", "VDMG", "LUNs"}};
    return infos[static_cast<int>(kind)];
}

// A masking group as clients see it: one of the storage system's groups, or one derived from a view made
// without groups (an initiator group with its LUN maps), named after that view's initiator group.
struct Group {
    Kind kind;
    bool derived;
    std::string name;
    std::string elementName;
    bool deleteOnEmpty;
    bool deleteWhenUnassociated;
    bool consistentLunIds;
    std::vector<ObjectName> members;  // hardware IDs, protocol endpoints or volumes (in their sequence)
    std::vector<std::string> views;   // the initiator groups of the views it is in
};

ObjectName groupName(SystemScope &scope, const Group &group) {
    const KindInfo &info = infoOf(group.kind);
    return smis::instanceName(scope, info.className, group.derived ? info.derivedKind : info.storedKind, {group.name});
}

// Where a group is read from: the storage system's own groups and views, the initiator groups and LUNs behind
// them and their maps.
constexpr unsigned groupParts = provutil::kGroups | provutil::kLuns | provutil::kMaps | provutil::kMasking;

const TargetPort *portNamed(const std::vector<TargetPort> &ports, const std::string &name) {
    for (const TargetPort &port : ports)
        if (storageapi::equalIgnoringAsciiCase(port.name, name)) return &port;
    return nullptr;
}

std::vector<ObjectName> volumesOf(SystemScope &scope, const CacheData &data, const std::vector<std::string> &paths) {
    std::vector<ObjectName> volumes;
    for (const std::string &path : paths)
        if (auto lun = data.lunsByPath.find(path); lun != data.lunsByPath.end())
            volumes.push_back(smis::deviceName(scope, classes::volume, lun->second.uuid));
    return volumes;
}

std::vector<ObjectName> hostsOf(SystemScope &scope, const std::vector<std::string> &initiators) {
    std::vector<ObjectName> hosts;
    for (const std::string &initiator : initiators) hosts.push_back(masking::hardwareIDName(scope, initiator));
    return hosts;
}

const storageapi::NameTable<storageapi::CachedMaskingGroup> &storedGroupsOf(const CacheData &data, Kind kind) {
    if (kind == Kind::Initiator) return data.hostGroups;
    return kind == Kind::Target ? data.portGroups : data.lunGroups;
}

// A view's group of that kind.
const std::string &groupOfKind(const storageapi::CachedView &view, Kind kind) {
    return kind == Kind::Initiator ? view.hostGroup : kind == Kind::Target ? view.portGroup : view.lunGroup;
}

// The storage system's group of that kind and name (under the cache's lock).
std::optional<Group> storedGroup(SystemScope &scope, const CacheData &data, Kind kind, const std::string &name) {
    const auto &table = storedGroupsOf(data, kind);
    auto found = table.find(name);
    if (found == table.end()) return std::nullopt;
    const storageapi::CachedMaskingGroup &stored = found->second;
    std::vector<ObjectName> members;
    if (kind == Kind::Initiator) members = hostsOf(scope, stored.members);
    if (kind == Kind::Device) members = volumesOf(scope, data, stored.members);
    if (kind == Kind::Target)
        for (const std::string &portName : stored.members)
            if (const TargetPort *port = portNamed(data.ports, portName)) members.push_back(ports::targetEndpointName(scope, *port));
    return Group{kind,
                 false,
                 name,
                 stored.elementName.empty() ? name : stored.elementName,
                 stored.deleteOnEmpty,
                 stored.deleteWhenUnassociated,
                 stored.consistentLunIds,
                 std::move(members),
                 stored.views};
}

// The group of that kind derived from a view made without groups (an initiator group that is no masking
// view): its hosts, every port of its type, its LUNs in LUN id order. It goes with its view:
// DeleteWhenBecomesUnassociated is what the storage system does to it.
std::optional<Group> derivedGroup(SystemScope &scope, const CacheData &data, Kind kind, const std::string &view) {
    auto record = data.groups.find(view);
    if (record == data.groups.end() || data.views.count(view)) return std::nullopt;
    std::vector<ObjectName> members;
    if (kind == Kind::Initiator) members = hostsOf(scope, record->second.members);
    if (kind == Kind::Target)
        for (const TargetPort &port : data.ports)
            if (port.type == record->second.type) members.push_back(ports::targetEndpointName(scope, port));
    if (kind == Kind::Device) {
        std::vector<std::string> paths;
        if (auto maps = data.mapsByGroup.find(view); maps != data.mapsByGroup.end())
            for (const storageapi::CachedMapEnd &map : maps->second) paths.emplace_back(map.name);
        members = volumesOf(scope, data, paths);
    }
    const std::string &elementName = record->second.elementName;
    return Group{kind, true, view, elementName.empty() ? view : elementName, false, true, true, std::move(members), {view}};
}

std::optional<Group> groupOf(SystemScope &scope, const CacheData &data, Kind kind, bool derived, const std::string &name) {
    return derived ? derivedGroup(scope, data, kind, name) : storedGroup(scope, data, kind, name);
}

// What a group's name says: its kind, whether it is derived from a view, and its name on the storage system.
struct GroupKey {
    Kind kind;
    bool derived;
    std::string name;
};

std::optional<GroupKey> groupKeyOf(SystemScope &scope, const ObjectName &name) {
    for (Kind kind : {Kind::Initiator, Kind::Target, Kind::Device}) {
        const KindInfo &info = infoOf(kind);
        for (bool derived : {false, true})
            if (auto parts = smis::instanceIDOf(scope, name, info.className, derived ? info.derivedKind : info.storedKind, 1))
                return GroupKey{kind, derived, std::move(parts->front())};
    }
    return std::nullopt;
}

// The group a name names; nothing when it names none of this system's groups (or the cache could not be read).
std::optional<Group> namedGroup(SystemScope &scope, const ObjectName &name) {
    std::optional<GroupKey> key = groupKeyOf(scope, name);
    if (!key) return std::nullopt;
    std::optional<Group> found;
    scope.read(groupParts, [&](const CacheData &data) { found = groupOf(scope, data, key->kind, key->derived, key->name); });
    return found;
}

// Listings go through keys "<kind digit><S|D><name>": the stored groups of each kind asked for by name, then
// those derived from the views made without groups, by name.
std::string listingKey(Kind kind, bool derived, const std::string &name) {
    return std::string(1, static_cast<char>('0' + static_cast<int>(kind))) + (derived ? 'D' : 'S') + name;
}

void listingKeys(const CacheData &data, std::initializer_list<Kind> kinds, std::vector<std::string> &keys) {
    for (Kind kind : kinds) {
        std::vector<std::string> stored, derived;
        for (const auto &[name, group] : storedGroupsOf(data, kind)) stored.push_back(name);
        for (const auto &[name, group] : data.groups)
            if (!data.views.count(name)) derived.push_back(name);
        std::sort(stored.begin(), stored.end());
        std::sort(derived.begin(), derived.end());
        for (const std::string &name : stored) keys.push_back(listingKey(kind, false, name));
        for (const std::string &name : derived) keys.push_back(listingKey(kind, true, name));
    }
}

void groupOfListingKey(SystemScope &scope, const CacheData &data, const std::string &key, std::vector<Group> &batch) {
    if (std::optional<Group> group = groupOf(scope, data, static_cast<Kind>(key[0] - '0'), key[1] == 'D', key.substr(2)))
        batch.push_back(std::move(*group));
}

// The member's name on the storage system (a hardware ID's initiator, a volume's LUN path), under the cache's lock.
std::optional<std::string> storageNameOf(SystemScope &scope, const CacheData &data, Kind kind, const ObjectName &member) {
    if (kind == Kind::Initiator) return masking::initiatorOf(scope, member);
    std::optional<std::string> uuid = smis::deviceIDOf(scope, member, classes::volume);
    if (!uuid) return std::nullopt;
    auto path = data.lunPathsByUuid.find(*uuid);
    if (path == data.lunPathsByUuid.end()) return std::nullopt;
    return std::string(path->second);
}

// The initiator groups made without groups whose hosts or LUNs hold that storage name.
std::vector<std::string> derivedGroupsHolding(const CacheData &data, Kind kind, const std::string &storageName) {
    std::vector<std::string> groups;
    auto keep = [&](std::string_view group) {
        std::string name(group);
        if (data.groups.count(name) && !data.views.count(name)) groups.push_back(std::move(name));
    };
    if (kind == Kind::Initiator) {
        if (const storageapi::CachedInitiator *initiator = storageapi::findCachedInitiator(data, storageName))
            for (const std::string &group : initiator->groups) keep(group);
    } else if (auto maps = data.mapsByLun.find(storageName); maps != data.mapsByLun.end()) {
        for (const storageapi::CachedMapEnd &map : maps->second) keep(map.name);
    }
    return groups;
}

// The listing keys of the groups of those kinds that may hold member, in listing order: found through the
// section's member indexes, the initiators' groups and the LUNs' maps; target groups are walked whole
// (a view made without groups is served through every port of its type).
void memberListingKeys(SystemScope &scope, const CacheData &data, std::initializer_list<Kind> kinds,
                       const ObjectName &member, std::vector<std::string> &keys) {
    for (Kind kind : kinds) {
        if (kind == Kind::Target) {
            listingKeys(data, {kind}, keys);
            continue;
        }
        std::optional<std::string> storageName = storageNameOf(scope, data, kind, member);
        if (!storageName) continue;
        const storageapi::MemberIndex &index = kind == Kind::Initiator ? data.hostGroupsByMember : data.lunGroupsByMember;
        std::vector<std::string> stored;
        if (auto found = index.find(*storageName); found != index.end())
            stored.assign(found->second.begin(), found->second.end());
        std::vector<std::string> derived = derivedGroupsHolding(data, kind, *storageName);;
        std::sort(stored.begin(), stored.end());
        std::sort(derived.begin(), derived.end());
        for (const std::string &name : stored) keys.push_back(listingKey(kind, false, name));
        for (const std::string &name : derived) keys.push_back(listingKey(kind, true, name));
    }
}

// The groups of the listing keys, a batch at a time, until sink has enough.
void listGroupsByKeys(SystemScope &scope, const std::function<void(const CacheData &, std::vector<std::string> &)> &keys,
                      const std::function<bool(Group &&)> &sink) {
    smis::sinkInBatches<Group>(
        scope, groupParts, keys,
        [&](const CacheData &data, const std::string &key, std::vector<Group> &batch) {
            groupOfListingKey(scope, data, key, batch);
        },
        sink);
}

// Every group of the given kinds, a batch at a time, until sink has enough.
void listGroupsOf(SystemScope &scope, std::initializer_list<Kind> kinds, const std::function<bool(Group &&)> &sink) {
    listGroupsByKeys(scope, [&](const CacheData &data, std::vector<std::string> &keys) { listingKeys(data, kinds, keys); },
                     sink);
}

bool isGroupClass(const ObjectName &name) {
    return name.isOfClass(initiatorGroupClass) || name.isOfClass(targetGroupClass) || name.isOfClass(deviceGroupClass);
}

// ---------------------------------------------------------------- the groups

CimObject groupObject(SystemScope &scope, const Group &group) {
    const KindInfo &info = infoOf(group.kind);
    CimObject object{groupName(scope, group), {}};
    object.set("ElementName", Value::string(group.elementName))
        .set("Description", Value::string(group.derived ? std::string("The ") + info.what + " of view " + group.name
                                                        : std::string("Group of ") + info.what + " " + group.name))
        .set("DeleteOnEmpty", Value::boolean(group.deleteOnEmpty))
        .set("DeleteWhenBecomesUnassociated", Value::boolean(group.deleteWhenUnassociated));
    if (group.kind == Kind::Initiator)
        object.set("ConsistentLogicalUnitNumber", Value::boolean(group.consistentLunIds));
    return object;
}

template <Kind kind>
void listGroups(SystemScope &scope, const ObjectSink &sink) {
    listGroupsOf(scope, {kind}, [&](Group &&group) { return sink(groupObject(scope, group)); });
}

template <Kind kind>
std::optional<CimObject> getGroup(SystemScope &scope, const ObjectName &name) {
    std::optional<Group> group = namedGroup(scope, name);
    if (!group || group->kind != kind) return std::nullopt;
    return groupObject(scope, *group);
}

// ---------------------------------------------------------------- the service and its capabilities

CimObject serviceObject(SystemScope &scope) {
    return smis::runningService(smis::groupMaskingServiceName(scope), "KAVEL group masking and mapping service");
}

void listServices(SystemScope &scope, const ObjectSink &sink) { sink(serviceObject(scope)); }

std::optional<CimObject> getService(SystemScope &scope, const ObjectName &name) {
    if (!smis::sameObject(name, smis::groupMaskingServiceName(scope))) return std::nullopt;
    return serviceObject(scope);
}

ObjectName capabilitiesName(SystemScope &scope) {
    return smis::instanceName(scope, capabilitiesClassName, capabilitiesKind, {capabilitiesID});
}

// What the storage system's groups and views allow. A view needs one group of each kind and a port of its type
// in its port group (9087); a view's initiators always share LUN ids (it is one initiator group); host and LUN
// groups may be empty, also in a view; a group may be in many views, and a view's removal may take its groups
// with it (destroy-unassociated-groups).
CimObject capabilitiesObject(SystemScope &scope) {
    CimObject object{capabilitiesName(scope), {}};
    object.set("ElementName", Value::string("KAVEL group masking capabilities"))
        .set("ValidHardwareIdTypes", Value::uint16s({2, 5}))  // port WWN, iSCSI name
        .set("PortsPerView", Value::uint16(3))                 // multiple ports per view
        .set("ClientSelectableDeviceNumbers", Value::boolean(true))
        .set("AttachDeviceSupported", Value::boolean(false))
        .set("OneHardwareIDPerView", Value::boolean(false))
        .set("UniqueUnitNumbersPerPort", Value::boolean(false))
        .set("PrivilegeDeniedSupported", Value::boolean(false))
        .set("ProtocolControllerRequiresAuthorizedIdentity", Value::boolean(false))
        .set("ProtocolControllerSupportsCollections", Value::boolean(false))
        .set("ExposePathsSupported", Value::boolean(false))  // the controller configuration service's
        .set("CreateProtocolControllerSupported", Value::boolean(false))
        .set("MaximumMapCount", Value::uint16(0))
        .set("SPCAllowsNoLUs", Value::boolean(true))
        .set("SPCAllowsNoTargets", Value::boolean(false))
        .set("SPCAllowsNoInitiators", Value::boolean(true))
        .set("SPCSupportsDefaultViews", Value::boolean(false))
        .set("SupportedSynchronousActions", Value::uint16s({19, 20, 21, 22, 23, 24, 25}))
        .set("SupportedAsynchronousActions", Value::uint16s({}))
        .set("SupportedFeatures", Value::uint16s({2, 3, 4, 5, 6, 7, 8, 10}))
        .set("SupportedInitiatorGroupFeatures", Value::uint16s({2, 3, 5, 8, 9, 11}))
        .set("SupportedTargetGroupFeatures", Value::uint16s({2, 3, 4, 8, 9}))
        .set("SupportedDeviceGroupFeatures", Value::uint16s({2, 3, 4, 5, 8, 9}));
    return object;
}

void listCapabilities(SystemScope &scope, const ObjectSink &sink) { sink(capabilitiesObject(scope)); }

std::optional<CimObject> getCapabilities(SystemScope &scope, const ObjectName &name) {
    if (!smis::sameObject(name, capabilitiesName(scope))) return std::nullopt;
    return capabilitiesObject(scope);
}

// ---------------------------------------------------------------- associations

// The groups of the given kinds whose name is the given one (or every group), to visit with their names.
void forEachGroup(SystemScope &scope, std::initializer_list<Kind> kinds, const ObjectName *named,
                  const std::function<bool(const Group &, const ObjectName &)> &visit) {
    if (named != nullptr) {
        std::optional<Group> group = isGroupClass(*named) ? namedGroup(scope, *named) : std::nullopt;
        if (group && std::find(kinds.begin(), kinds.end(), group->kind) != kinds.end()) visit(*group, groupName(scope, *group));
        return;
    }
    listGroupsOf(scope, kinds, [&](Group &&group) { return visit(group, groupName(scope, group)); });
}

void groupsToMembers(SystemScope &scope, std::initializer_list<Kind> kinds, const ObjectName *collection,
                     const ObjectName *member, const PairSink &sink) {
    auto visit = [&](const Group &group, const ObjectName &name) {
        for (std::size_t index = 0; index < group.members.size(); ++index) {
            if (member != nullptr && !smis::sameObject(group.members[index], *member)) continue;
            std::vector<NamedValue> values;
            if (group.kind == Kind::Device) values.emplace_back("AssignedSequence", Value::uint64(index + 1));
            if (!sink(name, group.members[index], std::move(values))) return false;
        }
        return true;
    };
    if (member == nullptr || collection != nullptr) {
        forEachGroup(scope, kinds, collection, visit);
        return;
    }
    // From a member: only the groups that hold it, not a walk over every group.
    listGroupsByKeys(
        scope,
        [&](const CacheData &data, std::vector<std::string> &keys) { memberListingKeys(scope, data, kinds, *member, keys); },
        [&](Group &&group) { return visit(group, groupName(scope, group)); });
}

void collectionsToMembers(SystemScope &scope, const ObjectName *collection, const ObjectName *member,
                          const PairSink &sink) {
    groupsToMembers(scope, {Kind::Initiator, Kind::Target}, collection, member, sink);
}

void orderedCollectionsToMembers(SystemScope &scope, const ObjectName *collection, const ObjectName *member,
                                 const PairSink &sink) {
    groupsToMembers(scope, {Kind::Device}, collection, member, sink);
}

template <Kind kind>
void viewsToGroups(SystemScope &scope, const ObjectName *view, const ObjectName *group, const PairSink &sink) {
    std::optional<std::string> viewGroup;
    if (view != nullptr && !(viewGroup = smis::groupOfView(scope, *view))) return;
    if (viewGroup && group == nullptr) {
        // The view's own group of this kind: one look-up, not a walk over every group.
        std::optional<Group> found;
        scope.read(groupParts, [&](const CacheData &data) {
            auto made = data.views.find(*viewGroup);
            if (made == data.views.end()) {
                found = derivedGroup(scope, data, kind, *viewGroup);
                return;
            }
            found = storedGroup(scope, data, kind, groupOfKind(made->second, kind));
        });
        if (found) sink(smis::viewName(scope, *viewGroup), groupName(scope, *found), {});
        return;
    }
    forEachGroup(scope, {kind}, group, [&](const Group &found, const ObjectName &name) {
        for (const std::string &member : found.views)
            if ((!viewGroup || *viewGroup == member) && !sink(smis::viewName(scope, member), name, {})) return false;
        return true;
    });
}

void systemToGroups(SystemScope &scope, const ObjectName *system, const ObjectName *group, const PairSink &sink) {
    if (system != nullptr && !smis::isSystem(scope, *system)) return;
    const ObjectName host = smis::systemObjectName(scope);
    forEachGroup(scope, {Kind::Initiator, Kind::Target, Kind::Device}, group,
                 [&](const Group &, const ObjectName &name) { return sink(host, name, {}); });
}

void serviceToGroups(SystemScope &scope, const ObjectName *service, const ObjectName *group, const PairSink &sink) {
    if (service != nullptr && !smis::sameObject(*service, smis::groupMaskingServiceName(scope))) return;
    const ObjectName affecting = smis::groupMaskingServiceName(scope);
    forEachGroup(scope, {Kind::Initiator, Kind::Target, Kind::Device}, group, [&](const Group &, const ObjectName &name) {
        return sink(affecting, name, {{"ElementEffects", Value::uint16s({elementEffectsManages})}});
    });
}

void systemToService(SystemScope &scope, const ObjectName *system, const ObjectName *service, const PairSink &sink) {
    if (system != nullptr && !smis::isSystem(scope, *system)) return;
    if (service != nullptr && !smis::sameObject(*service, smis::groupMaskingServiceName(scope))) return;
    sink(smis::systemObjectName(scope), smis::groupMaskingServiceName(scope), {});
}

// The system and the service each have the capabilities.
void elementsToCapabilities(SystemScope &scope, const ObjectName *element, const ObjectName *capabilities,
                            const PairSink &sink) {
    if (capabilities != nullptr && !smis::sameObject(*capabilities, capabilitiesName(scope))) return;
    const std::vector<NamedValue> characteristics{{"Characteristics", Value::uint16s({2, 3})}};  // Default, Current
    for (const ObjectName &owner : {smis::systemObjectName(scope), smis::groupMaskingServiceName(scope)}) {
        if (element != nullptr && !smis::sameObject(*element, owner)) continue;
        if (!sink(owner, capabilitiesName(scope), std::vector<NamedValue>(characteristics))) return;
    }
}

// ---------------------------------------------------------------- methods of the service

constexpr CMPIUint32 methodSuccess = 0;
constexpr CMPIUint32 methodNotSupported = 1;
constexpr CMPIUint32 methodFailed = 4;
constexpr CMPIUint32 methodInvalidParameter = 5;
constexpr CMPIUint32 methodInUse = 6;
constexpr unsigned lunIdsPerView = 4096;
constexpr const char *viewNameStem = "view";

// The requests of each kind of stored group, in Kind order.
struct KindRequests {
    const char *prefix;     // "<prefix>-create", "-add", "-remove", "-destroy"
    const char *nameParam;
    const char *memberParam;
    const char *viewParam;  // the group's place in view-create and view-set-group
};

const KindRequests &requestsOf(Kind kind) {
    static const KindRequests requests[] = {{"hostgroup", "host-group-name", "initiator", "host-group"},
                                            {"portgroup", "port-group-name", "port", "port-group"},
                                            {"lungroup", "lun-group-name", "path", "lun-group"}};
    return requests[static_cast<int>(kind)];
}

std::string requestOf(Kind kind, const char *verb) { return std::string(requestsOf(kind).prefix) + "-" + verb; }

const char *flag(bool value) { return value ? "true" : "false"; }

struct Refusal {
    std::uint32_t errorNumber;
    std::string reason;
    std::vector<std::string> deviceNumbers;  // those the refused request asked for
};

// Sends one change; answers the storage system's refusal, if any.
std::optional<Refusal> send(SystemScope &scope, const std::string &request, const storageapi::NamedValues &params) {
    KAVELStatus kstatus = {1, 0, nullptr};
    std::optional<Refusal> refusal;
    if (!scope.sendChange(request, params, &kstatus))
        refusal = Refusal{kstatus.errorNumber, kstatus.message ? kstatus.message : request + " failed", {}};
    clearKAVELStatus(&kstatus);
    return refusal;
}

// Puts undone what a call did (newest first) after one of its requests failed; the call's failure stays. A
// LUN whose old id another client took meanwhile comes back at an id the storage system chooses.
void undo(SystemScope &scope, std::vector<std::pair<std::string, storageapi::NamedValues>> &done) {
    for (auto step = done.rbegin(); step != done.rend(); ++step) {
        std::optional<Refusal> refusal = send(scope, step->first, step->second);
        if (!refusal || refusal->errorNumber != KAVEL_ERR_LUN_ID_IN_USE) continue;
        std::erase_if(step->second, [](const auto &param) { return param.first == "lun-id"; });
        send(scope, step->first, step->second);
    }
    done.clear();
}

// The LUN id of each LUN of a device group in its one view (a group in several views may show a LUN at
// several ids; one in none shows none).
std::map<std::string, std::string> lunIdsInOnlyView(SystemScope &scope, const Group &group) {
    std::map<std::string, std::string> ids;
    if (group.kind != Kind::Device || group.views.size() != 1) return ids;
    scope.read(provutil::kMaps, [&](const CacheData &data) {
        if (auto maps = data.mapsByGroup.find(group.views.front()); maps != data.mapsByGroup.end())
            for (const storageapi::CachedMapEnd &map : maps->second) ids[std::string(map.name)] = std::to_string(map.lunId);
    });
    return ids;
}

bool answerReference(SystemScope &scope, CMPIArgs *out, const char *argument, const ObjectName &name) {
    if (out == nullptr) return true;
    CMPIStatus status{CMPI_RC_OK, nullptr};
    CMPIValue value{};
    value.ref = smis::toPath(scope.broker(), smis::nameSpaceOf(scope.reference()).c_str(), name, &status);
    if (status.rc == CMPI_RC_OK) status = out->ft->addArg(out, argument, &value, CMPI_ref);
    if (status.rc != CMPI_RC_OK) scope.status() = status;
    return status.rc == CMPI_RC_OK;
}

// The group a reference argument names; nothing when it names none of this system's groups.
std::optional<Group> groupArg(SystemScope &scope, const CMPIArgs *in, const char *argument) {
    const CMPIObjectPath *reference = smis::referenceArg(in, argument);
    if (reference == nullptr) return std::nullopt;
    return namedGroup(scope, smis::fromPath(reference));
}

// What a group's members are called on the storage system, with the type they share (hosts); nothing when one
// is not of the group's kind or not of this system.
struct StorageMembers {
    std::vector<std::string> names;
    std::string type;    // initiators: their type
    std::string osType;  // initiators: the first one's OS type
};

std::optional<StorageMembers> storageMembers(SystemScope &scope, Kind kind, const std::vector<ObjectName> &members) {
    StorageMembers answer;
    bool known = true;
    const unsigned parts = kind == Kind::Initiator ? provutil::kInitiators : kind == Kind::Device ? provutil::kLuns : provutil::kMasking;
    scope.read(parts, [&](const CacheData &data) {
        for (const ObjectName &member : members) {
            if (kind == Kind::Target) {
                auto port = std::find_if(data.ports.begin(), data.ports.end(), [&](const TargetPort &candidate) {
                    return smis::sameObject(ports::targetEndpointName(scope, candidate), member);
                });
                if (port == data.ports.end()) return void(known = false);
                answer.names.push_back(port->name);
                continue;
            }
            if (kind == Kind::Device) {
                std::optional<std::string> uuid = smis::deviceIDOf(scope, member, classes::volume);
                auto path = uuid ? data.lunPathsByUuid.find(*uuid) : data.lunPathsByUuid.end();
                if (path == data.lunPathsByUuid.end()) return void(known = false);
                answer.names.emplace_back(path->second);
                continue;
            }
            std::optional<std::string> initiator = masking::initiatorOf(scope, member);
            const storageapi::CachedInitiator *record =
                initiator ? storageapi::findCachedInitiator(data, *initiator) : nullptr;
            if (record == nullptr || (!answer.type.empty() && answer.type != record->type)) return void(known = false);
            if (answer.type.empty()) {
                answer.type = record->type;
                answer.osType = record->osType;
            }
            answer.names.push_back(record->name);
        }
    });
    if (scope.failed() || !known) return std::nullopt;
    return answer;
}

// How members are added to and taken from a group: a stored group's own requests, or for a group derived from a
// view made without groups, the requests on the view's initiator group.
struct MemberRequests {
    std::string add;
    std::string remove;
    const char *nameParam;
    const char *memberParam;
};

std::optional<MemberRequests> memberRequestsOf(const Group &group) {
    if (!group.derived) {
        const KindRequests &requests = requestsOf(group.kind);
        return MemberRequests{requestOf(group.kind, "add"), requestOf(group.kind, "remove"), requests.nameParam,
                              requests.memberParam};
    }
    if (group.kind == Kind::Initiator) return MemberRequests{"igroup-add", "igroup-remove", "initiator-group-name", "initiator"};
    if (group.kind == Kind::Device) return MemberRequests{"lun-map", "lun-unmap", "initiator-group", "path"};
    return std::nullopt;  // such a view is served through every port of its type
}

// Adds members, each undone when a later one fails; the refusal, if any.
std::optional<Refusal> addToGroup(SystemScope &scope, const MemberRequests &requests, const std::string &group,
                                  const std::vector<std::string> &members, const std::vector<std::string> &deviceNumbers,
                                  std::vector<std::pair<std::string, storageapi::NamedValues>> &done) {
    for (std::size_t index = 0; index < members.size(); ++index) {
        storageapi::NamedValues params{{requests.nameParam, group}, {requests.memberParam, members[index]}};
        if (!deviceNumbers.empty()) params.emplace_back("lun-id", deviceNumbers[index]);
        if (std::optional<Refusal> refusal = send(scope, requests.add, params)) {
            if (!deviceNumbers.empty()) refusal->deviceNumbers = {deviceNumbers[index]};
            return refusal;
        }
        done.emplace_back(requests.remove,
                          storageapi::NamedValues{{requests.nameParam, group}, {requests.memberParam, members[index]}});
    }
    return std::nullopt;
}

// A refusal of the method's arguments or of what the storage system made of them, told in the client's terms
// as the CIM error of the call; value is the method's return value for it.
CMPIUint32 refuse(SystemScope &scope, CMPIrc rc, const std::string &text, CMPIUint32 value) {
    const std::string message = std::string(classes::groupMaskingService) + ": " + text;
    scope.status() = CMPIStatus{rc, scope.broker()->eft->newString(scope.broker(), message.c_str(), nullptr)};
    return value;
}

// Device numbers: one decimal LUN id (below 4096) for each of the count LUNs, each at most once; none given
// is none asked for. Nothing, with the refusal in the scope, when they cannot be asked for.
std::optional<std::vector<std::string>> deviceNumbersArg(SystemScope &scope, const CMPIArgs *in, std::size_t count,
                                                         const char *countedAs) {
    if (!smis::argumentGiven(in, "DeviceNumbers")) return std::vector<std::string>{};
    std::optional<std::vector<std::string>> numbers = smis::stringsArg(in, "DeviceNumbers");
    if (!numbers || numbers->size() != count) {
        refuse(scope, CMPI_RC_ERR_INVALID_PARAMETER,
               std::string("DeviceNumbers size is not equal to ") + countedAs + " size.", methodInvalidParameter);
        return std::nullopt;
    }
    std::set<unsigned long> seen;
    for (std::string &number : *numbers) {
        const bool decimal = !number.empty() && number.size() <= 4 &&
                             std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (!decimal || std::stoul(number) >= lunIdsPerView) {
            refuse(scope, CMPI_RC_ERR_INVALID_PARAMETER,
                   "DeviceNumbers element \"" + number + "\" is not a number from 0 to " + std::to_string(lunIdsPerView - 1),
                   methodInvalidParameter);
            return std::nullopt;
        }
        if (!seen.insert(std::stoul(number)).second) {
            refuse(scope, CMPI_RC_ERR_INVALID_PARAMETER,
                   "DeviceNumbers gives " + std::to_string(std::stoul(number)) + " for more than one LUN",
                   methodInvalidParameter);
            return std::nullopt;
        }
        number = std::to_string(std::stoul(number));
    }
    return numbers;
}

// The storage system's refusal of device numbers the client asked for, in the client's terms.
std::optional<CMPIUint32> refusedDeviceNumbers(SystemScope &scope, const Refusal &refusal) {
    const std::vector<std::string> &numbers = refusal.deviceNumbers;
    if (numbers.empty()) return std::nullopt;
    const std::string which = numbers.size() == 1 ? "DeviceNumber " + numbers.front() : "a DeviceNumber asked for";
    // With several numbers asked for at once, the storage system's words tell which one.
    const std::string detail = numbers.size() == 1 ? "" : " (" + refusal.reason + ")";
    if (refusal.errorNumber == KAVEL_ERR_LUN_ID_IN_USE)
        return refuse(scope, CMPI_RC_ERR_ALREADY_EXISTS, which + " is already in use in the view" + detail, methodFailed);
    if (refusal.errorNumber == KAVEL_ERR_LUN_ID_CLASH)
        return refuse(scope, CMPI_RC_ERR_ALREADY_EXISTS,
                      which + " is already in use for a host of the view through another view" + detail, methodFailed);
    return std::nullopt;
}

// A refusal the method answers with a value of its own (In Use, a member there already), or the storage
// system's failure as the error.
CMPIUint32 answerRefusal(SystemScope &scope, const Refusal &refusal) {
    if (std::optional<CMPIUint32> answered = refusedDeviceNumbers(scope, refusal)) return *answered;
    if (refusal.errorNumber == KAVEL_ERR_IN_OTHER_HOST_GROUP) return methodInUse;
    if (refusal.errorNumber == KAVEL_ERR_ALREADY_IN_MASKING_GROUP || refusal.errorNumber == KAVEL_ERR_ALREADY_A_MEMBER ||
        refusal.errorNumber == KAVEL_ERR_LUN_ALREADY_MAPPED)
        return methodInvalidParameter;
    KAVELStatus kstatus = {1, 0, nullptr};
    setKAVELStatusError(&kstatus, refusal.errorNumber, refusal.reason.c_str());
    scope.fail(kstatus);
    clearKAVELStatus(&kstatus);
    return methodFailed;
}

bool validGroupName(const std::string &name) {
    return !name.empty() && name.size() <= 64 && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
               c == '.';
    });
}

CMPIUint32 createGroup(SystemScope &scope, const ObjectName &, const CMPIArgs *in, CMPIArgs *out) {
    std::optional<std::string> name = smis::stringArg(in, "GroupName");
    std::optional<std::uint16_t> type = smis::uint16Arg(in, "Type");
    if (!name || !validGroupName(*name) || !type || *type < 2 || *type > 4) return methodInvalidParameter;
    const Kind kind = static_cast<Kind>(*type - 2);
    std::vector<ObjectName> members;
    if (smis::argumentGiven(in, "Members")) {
        std::optional<std::vector<ObjectName>> given = smis::referencesArg(in, "Members");
        if (!given) return methodInvalidParameter;
        members = std::move(*given);
    }
    auto optionalFlag = [&](const char *argument, bool fallback) -> std::optional<bool> {
        if (!smis::argumentGiven(in, argument)) return fallback;
        return smis::booleanArg(in, argument);
    };
    std::optional<bool> deleteOnEmpty = optionalFlag("DeleteOnEmpty", false);
    std::optional<bool> deleteWhenUnassociated = optionalFlag("DeleteWhenBecomesUnassociated", false);
    std::optional<bool> consistent = optionalFlag("ConsistentLogicalUnitNumber", true);
    // A view is one initiator group: its hosts always share LUN ids.
    if (!deleteOnEmpty || !deleteWhenUnassociated || !consistent || (kind == Kind::Initiator && !*consistent))
        return methodInvalidParameter;
    // An initiator group takes its type from its members: it needs one.
    if (kind == Kind::Initiator && members.empty()) return methodInvalidParameter;
    std::optional<StorageMembers> storage = storageMembers(scope, kind, members);
    if (scope.failed()) return methodFailed;
    if (!storage) return methodInvalidParameter;

    const KindRequests &requests = requestsOf(kind);
    storageapi::NamedValues params{{requests.nameParam, *name}, {"element-name", *name},
                                   {"delete-on-empty", flag(*deleteOnEmpty)},
                                   {"delete-when-unassociated", flag(*deleteWhenUnassociated)}};
    if (kind == Kind::Initiator) {
        params.insert(params.begin() + 1, {{"initiator-group-type", storage->type}, {"os-type", storage->osType}});
        params.emplace_back("consistent-lun-ids", "true");
    }
    if (std::optional<Refusal> refusal = send(scope, requestOf(kind, "create"), params)) {
        if (refusal->errorNumber == KAVEL_ERR_MASKING_GROUP_EXISTS)
            return refuse(scope, CMPI_RC_ERR_ALREADY_EXISTS,
                          "GroupName \"" + *name + "\" is already the name of a " + infoOf(kind).className, methodFailed);
        return answerRefusal(scope, *refusal);
    }
    std::vector<std::pair<std::string, storageapi::NamedValues>> done;
    if (std::optional<Refusal> refusal =
            addToGroup(scope, *memberRequestsOf(Group{kind, false, *name, *name, false, false, true, {}, {}}), *name,
                       storage->names, {}, done)) {
        undo(scope, done);
        send(scope, requestOf(kind, "destroy"), {{requests.nameParam, *name}, {"force", "true"}});
        return answerRefusal(scope, *refusal);
    }
    answerReference(scope, out, "MaskingGroup",
                    groupName(scope, Group{kind, false, *name, *name, false, false, true, {}, {}}));
    return methodSuccess;
}

// DeleteGroup of a group in a view, not forced: the views that hold it, and that Force deletes them with it.
CMPIUint32 refuseInView(SystemScope &scope, const Group &group) {
    std::string views;
    for (const std::string &view : group.views) views += (views.empty() ? "\"" : ", \"") + view + "\"";
    return refuse(scope, CMPI_RC_ERR_FAILED,
                  "MaskingGroup is in the masking view " + views + ": Force true deletes the view with the group",
                  methodFailed);
}

CMPIUint32 deleteGroup(SystemScope &scope, const ObjectName &, const CMPIArgs *in, CMPIArgs *) {
    std::optional<Group> group = groupArg(scope, in, "MaskingGroup");
    if (scope.failed()) return methodFailed;
    std::optional<bool> force = smis::argumentGiven(in, "Force") ? smis::booleanArg(in, "Force") : false;
    // A group derived from a view goes with its view.
    if (!group || group->derived || !force) return methodInvalidParameter;
    if (!group->views.empty() && !*force) return refuseInView(scope, *group);  // DeleteGroup has no In Use
    const KindRequests &requests = requestsOf(group->kind);
    storageapi::NamedValues params{{requests.nameParam, group->name}};
    if (*force) params.emplace_back("force", "true");
    if (std::optional<Refusal> refusal = send(scope, requestOf(group->kind, "destroy"), params))
        return refusal->errorNumber == KAVEL_ERR_MASKING_GROUP_IN_VIEW ? methodFailed : answerRefusal(scope, *refusal);
    return methodSuccess;
}

CMPIUint32 addMembers(SystemScope &scope, const ObjectName &, const CMPIArgs *in, CMPIArgs *) {
    std::optional<Group> group = groupArg(scope, in, "MaskingGroup");
    if (scope.failed()) return methodFailed;
    std::optional<std::vector<ObjectName>> members = smis::referencesArg(in, "Members");
    if (!group || !members || members->empty()) return methodInvalidParameter;
    std::optional<MemberRequests> requests = memberRequestsOf(*group);
    if (!requests) return methodNotSupported;
    if (smis::argumentGiven(in, "DeviceNumbers") && group->kind != Kind::Device)
        return refuse(scope, CMPI_RC_ERR_INVALID_PARAMETER, "DeviceNumbers are given for a group of volumes only",
                      methodInvalidParameter);
    std::optional<std::vector<std::string>> deviceNumbers = deviceNumbersArg(scope, in, members->size(), "Members");
    if (!deviceNumbers) return methodInvalidParameter;
    std::optional<StorageMembers> storage = storageMembers(scope, group->kind, *members);
    if (scope.failed()) return methodFailed;
    if (!storage) return methodInvalidParameter;
    std::vector<std::pair<std::string, storageapi::NamedValues>> done;
    if (std::optional<Refusal> refusal = addToGroup(scope, *requests, group->name, storage->names, *deviceNumbers, done)) {
        undo(scope, done);
        return answerRefusal(scope, *refusal);
    }
    return methodSuccess;
}

CMPIUint32 removeMembers(SystemScope &scope, const ObjectName &, const CMPIArgs *in, CMPIArgs *) {
    std::optional<Group> group = groupArg(scope, in, "MaskingGroup");
    if (scope.failed()) return methodFailed;
    std::optional<std::vector<ObjectName>> members = smis::referencesArg(in, "Members");
    std::optional<bool> deleteOnEmpty =
        smis::argumentGiven(in, "DeleteOnEmpty") ? smis::booleanArg(in, "DeleteOnEmpty") : false;
    if (!group || !members || members->empty() || !deleteOnEmpty) return methodInvalidParameter;
    std::optional<MemberRequests> requests = memberRequestsOf(*group);
    if (!requests) return methodNotSupported;
    for (const ObjectName &member : *members)
        if (std::none_of(group->members.begin(), group->members.end(),
                         [&](const ObjectName &held) { return smis::sameObject(held, member); }))
            return methodInvalidParameter;
    std::optional<StorageMembers> storage = storageMembers(scope, group->kind, *members);
    if (scope.failed()) return methodFailed;
    if (!storage) return methodInvalidParameter;
    const std::map<std::string, std::string> lunIds = lunIdsInOnlyView(scope, *group);
    if (scope.failed()) return methodFailed;
    std::vector<std::pair<std::string, storageapi::NamedValues>> done;
    for (std::size_t index = 0; index < storage->names.size(); ++index) {
        const bool last = index + 1 == storage->names.size();
        const storageapi::NamedValues member{{requests->nameParam, group->name},
                                             {requests->memberParam, storage->names[index]}};
        storageapi::NamedValues params = member, again = member;
        if (last && *deleteOnEmpty && !group->derived) params.emplace_back("destroy-if-empty", "true");
        // The hosts of a view made without groups may all go: its LUNs stay, as a view may have no hosts.
        if (group->derived && group->kind == Kind::Initiator) params.emplace_back("force", "true");
        // Taken back, a LUN is mapped again at the id its host saw it at, also by a late undo.
        if (auto id = lunIds.find(storage->names[index]); id != lunIds.end()) {
            again.emplace_back("lun-id", id->second);
            if (group->derived)
                kavelJournalNoteLunId(group->name.c_str(), id->first.c_str(), static_cast<unsigned>(std::stoul(id->second)));
            else
                provutil::noteReplacedSettings({{"lun-id", id->second}});
        }
        if (std::optional<Refusal> refusal = send(scope, requests->remove, params)) {
            undo(scope, done);
            return answerRefusal(scope, *refusal);
        }
        done.emplace_back(requests->add, again);
    }
    return methodSuccess;
}

void addLunIds(storageapi::NamedValues &params, const std::vector<std::string> &deviceNumbers) {
    if (deviceNumbers.empty()) return;
    std::string ids;
    for (const std::string &number : deviceNumbers) ids += (ids.empty() ? "" : ",") + number;
    params.emplace_back("lun-ids", ids);
}

CMPIUint32 createMaskingView(SystemScope &scope, const ObjectName &, const CMPIArgs *in, CMPIArgs *out) {
    std::optional<std::string> elementName =
        smis::argumentGiven(in, "ElementName") ? smis::stringArg(in, "ElementName") : std::string();
    std::optional<Group> hosts = groupArg(scope, in, "InitiatorMaskingGroup");
    std::optional<Group> ports = groupArg(scope, in, "TargetMaskingGroup");
    std::optional<Group> luns = groupArg(scope, in, "DeviceMaskingGroup");
    if (scope.failed()) return methodFailed;
    if (!hosts && !smis::argumentGiven(in, "InitiatorMaskingGroup"))
        return refuse(scope, CMPI_RC_ERR_INVALID_PARAMETER, "a view needs an InitiatorMaskingGroup", methodInvalidParameter);
    if (!luns && !smis::argumentGiven(in, "DeviceMaskingGroup"))
        return refuse(scope, CMPI_RC_ERR_INVALID_PARAMETER, "a view needs a DeviceMaskingGroup", methodInvalidParameter);
    auto usable = [](const std::optional<Group> &group, Kind kind) { return group && group->kind == kind && !group->derived; };
    if (!elementName || !common::isXmlText(*elementName) || !usable(hosts, Kind::Initiator) ||
        !usable(ports, Kind::Target) || !usable(luns, Kind::Device))
        return methodInvalidParameter;
    std::optional<std::vector<std::string>> deviceNumbers =
        deviceNumbersArg(scope, in, luns->members.size(), "DeviceMaskingGroup");
    if (!deviceNumbers) return methodInvalidParameter;
    KAVELFiler *filer = scope.filer();
    if (filer == nullptr) return methodFailed;
    const std::string view = std::string(viewNameStem) + "-" + std::to_string(storageapi::reserveGroupName(filer, viewNameStem, 1));
    storageapi::NamedValues params{{"initiator-group-name", view}, {"host-group", hosts->name},
                                   {"port-group", ports->name}, {"lun-group", luns->name}};
    if (!elementName->empty()) params.emplace_back("element-name", *elementName);
    addLunIds(params, *deviceNumbers);
    std::optional<Refusal> refusal = send(scope, "view-create", params);
    storageapi::releaseGroupName(filer, view);
    if (refusal) {
        refusal->deviceNumbers = *deviceNumbers;
        return answerRefusal(scope, *refusal);
    }
    answerReference(scope, out, "ProtocolController", smis::viewName(scope, view));
    return methodSuccess;
}

// The view a reference argument names, made of groups (with its groups) or not; nothing when there is none.
struct NamedView {
    std::string group;
    std::optional<storageapi::CachedView> ofGroups;
};

std::optional<NamedView> viewArg(SystemScope &scope, const CMPIArgs *in, const char *argument) {
    const CMPIObjectPath *reference = smis::referenceArg(in, argument);
    std::optional<std::string> group = reference ? smis::groupOfView(scope, smis::fromPath(reference)) : std::nullopt;
    if (!group) return std::nullopt;
    std::optional<NamedView> found;
    scope.read(provutil::kGroups | provutil::kMasking, [&](const CacheData &data) {
        if (!data.groups.count(*group)) return;
        auto made = data.views.find(*group);
        found = NamedView{*group, made != data.views.end() ? std::optional(made->second) : std::nullopt};
    });
    return found;
}

CMPIUint32 deleteMaskingView(SystemScope &scope, const ObjectName &, const CMPIArgs *in, CMPIArgs *) {
    std::optional<NamedView> view = viewArg(scope, in, "ProtocolController");
    if (scope.failed()) return methodFailed;
    std::optional<bool> deleteGroups = smis::argumentGiven(in, "DeleteWhenBecomesUnassociated")
                                           ? smis::booleanArg(in, "DeleteWhenBecomesUnassociated")
                                           : false;
    if (!view || !deleteGroups) return methodInvalidParameter;
    const bool ofGroups = view->ofGroups.has_value();
    const std::string request = ofGroups ? "view-destroy" : "igroup-destroy";
    storageapi::NamedValues params{{"initiator-group-name", view->group}};
    params.emplace_back(ofGroups ? "destroy-unassociated-groups" : "force", ofGroups ? flag(*deleteGroups) : "true");
    if (std::optional<Refusal> refusal = send(scope, request, params)) return answerRefusal(scope, *refusal);
    return methodSuccess;
}

constexpr std::uint16_t operationAddGroup = 2;
constexpr std::uint16_t operationRemoveGroup = 3;

// A view holds one group of each kind. Add Group puts the group in the place of the view's group of its kind,
// which another group holds (In Use) unless Force says to take it; Remove Group cannot leave that place empty.
CMPIUint32 modifyMaskingView(SystemScope &scope, const ObjectName &, const CMPIArgs *in, CMPIArgs *) {
    std::optional<std::uint16_t> operation = smis::uint16Arg(in, "Operation");
    std::optional<NamedView> view = viewArg(scope, in, "ProtocolController");
    std::optional<Group> group = groupArg(scope, in, "MaskingGroup");
    if (scope.failed()) return methodFailed;
    std::optional<bool> force = smis::argumentGiven(in, "Force") ? smis::booleanArg(in, "Force") : false;
    if (!operation || (*operation != operationAddGroup && *operation != operationRemoveGroup) || !view || !group ||
        group->derived || !force)
        return methodInvalidParameter;
    if (!view->ofGroups) return methodNotSupported;  // a view made without groups has none to change
    const std::string &current = groupOfKind(*view->ofGroups, group->kind);
    if (*operation == operationRemoveGroup) return current == group->name ? methodNotSupported : methodInvalidParameter;
    if (current == group->name) return methodInvalidParameter;  // in the view already
    if (!*force) return methodInUse;
    if (smis::argumentGiven(in, "DeviceNumbers") && group->kind != Kind::Device)
        return refuse(scope, CMPI_RC_ERR_INVALID_PARAMETER, "DeviceNumbers are given for a group of volumes only",
                      methodInvalidParameter);
    std::optional<std::vector<std::string>> deviceNumbers =
        deviceNumbersArg(scope, in, group->members.size(), "MaskingGroup");
    if (!deviceNumbers) return methodInvalidParameter;
    const char *place = requestsOf(group->kind).viewParam;
    storageapi::NamedValues params{{"initiator-group-name", view->group}, {place, group->name}};
    addLunIds(params, *deviceNumbers);
    provutil::noteReplacedSettings({{place, current}});
    if (std::optional<Refusal> refusal = send(scope, "view-set-group", params)) {
        refusal->deviceNumbers = *deviceNumbers;
        return answerRefusal(scope, *refusal);
    }
    return methodSuccess;
}

// ---------------------------------------------------------------- ModifyInstance of a group

// A group's writable properties and the settings of the storage system's *-set that they are: the element
// name (text) or a flag.
struct Setting {
    const char *property;
    const char *param;
    std::string storageapi::CachedMaskingGroup::*text;
    bool storageapi::CachedMaskingGroup::*flag;
    bool initiatorGroupsOnly;
};

const Setting groupSettings[] = {
    {"ElementName", "element-name", &storageapi::CachedMaskingGroup::elementName, nullptr, false},
    {"DeleteOnEmpty", "delete-on-empty", nullptr, &storageapi::CachedMaskingGroup::deleteOnEmpty, false},
    {"DeleteWhenBecomesUnassociated", "delete-when-unassociated", nullptr,
     &storageapi::CachedMaskingGroup::deleteWhenUnassociated, false},
    {"ConsistentLogicalUnitNumber", "consistent-lun-ids", nullptr, &storageapi::CachedMaskingGroup::consistentLunIds,
     true}};

// The value of a setting as the storage system keeps it, and as the group shows it (an element name left
// empty shows the group's name).
std::string storedSetting(const storageapi::CachedMaskingGroup &stored, const Setting &setting) {
    return setting.text ? stored.*setting.text : flag(stored.*setting.flag);
}

std::string shownSetting(const Group &group, const storageapi::CachedMaskingGroup &stored, const Setting &setting) {
    return setting.text ? group.elementName : storedSetting(stored, setting);
}

// The settings asked to change: those PropertyList names (each must be writable), or every writable property
// the instance gives.
std::optional<std::vector<const Setting *>> askedSettings(SystemScope &scope, Kind kind, const CMPIInstance *instance,
                                                          const char **properties) {
    auto applies = [&](const Setting &setting) { return !setting.initiatorGroupsOnly || kind == Kind::Initiator; };
    std::vector<const Setting *> asked;
    if (properties == nullptr) {
        for (const Setting &setting : groupSettings)
            if (applies(setting) && smis::propertyGiven(instance, setting.property)) asked.push_back(&setting);
        return asked;
    }
    for (const char **property = properties; *property != nullptr; ++property) {
        const Setting *found = nullptr;
        for (const Setting &setting : groupSettings)
            if (applies(setting) && storageapi::equalIgnoringAsciiCase(setting.property, *property)) found = &setting;
        if (found == nullptr) {
            refuse(scope, CMPI_RC_ERR_NOT_SUPPORTED,
                   std::string(*property) + " cannot be changed: the writable properties of " + infoOf(kind).className +
                       " are ElementName, DeleteOnEmpty, DeleteWhenBecomesUnassociated" +
                       (kind == Kind::Initiator ? " and ConsistentLogicalUnitNumber" : ""),
                   0);
            return std::nullopt;
        }
        asked.push_back(found);
    }
    return asked;
}

// The value the instance gives a setting, in the storage system's terms; nothing, refused, when it cannot be.
std::optional<std::string> givenSetting(SystemScope &scope, const CMPIInstance *instance, const Setting &setting) {
    if (setting.text) {
        std::optional<std::string> text = smis::stringProperty(instance, setting.property);
        if (text && common::isXmlText(*text)) return text;
        refuse(scope, CMPI_RC_ERR_INVALID_PARAMETER, std::string(setting.property) + " must be a text", 0);
        return std::nullopt;
    }
    std::optional<bool> value = smis::booleanProperty(instance, setting.property);
    if (!value) {
        refuse(scope, CMPI_RC_ERR_INVALID_PARAMETER, std::string(setting.property) + " must be true or false", 0);
        return std::nullopt;
    }
    // A view is one initiator group: its hosts always share LUN ids.
    if (setting.initiatorGroupsOnly && !*value) {
        refuse(scope, CMPI_RC_ERR_INVALID_PARAMETER,
               "ConsistentLogicalUnitNumber must be true: the hosts of a view always share their LUN ids", 0);
        return std::nullopt;
    }
    return std::string(flag(*value));
}

// Changes the settings of one of the storage system's groups with its *-set, undone by the journal with the
// settings it replaced. Groups derived from a view made without groups have no settings of their own.
template <Kind kind>
void modifyGroup(SystemScope &scope, const ObjectName &name, const CMPIInstance *instance, const char **properties) {
    std::optional<Group> group;
    forEachGroup(scope, {kind}, &name, [&](const Group &found, const ObjectName &) {
        group = found;
        return false;
    });
    if (scope.failed()) return;
    if (!group) return void(refuse(scope, CMPI_RC_ERR_NOT_FOUND, "no " + name.className + " of that name", 0));
    if (group->derived)
        return void(refuse(scope, CMPI_RC_ERR_NOT_SUPPORTED,
                           "the groups of a view made without groups have no settings of their own", 0));
    std::optional<std::vector<const Setting *>> asked = askedSettings(scope, kind, instance, properties);
    std::optional<storageapi::CachedMaskingGroup> current;
    if (!asked || !scope.read(provutil::kMasking, [&](const CacheData &data) {
            const auto &table = storedGroupsOf(data, kind);
            if (auto found = table.find(group->name); found != table.end()) current = found->second;
        }))
        return;
    if (!current) return void(refuse(scope, CMPI_RC_ERR_NOT_FOUND, "no " + name.className + " of that name", 0));
    const KindRequests &requests = requestsOf(kind);
    storageapi::NamedValues params{{requests.nameParam, group->name}}, replaced;
    for (const Setting *setting : *asked) {
        std::optional<std::string> value = givenSetting(scope, instance, *setting);
        if (!value) return;
        if (*value == shownSetting(*group, *current, *setting)) continue;
        params.emplace_back(setting->param, *value);
        replaced.emplace_back(setting->param, storedSetting(*current, *setting));
    }
    if (replaced.empty()) return;  // nothing to change
    provutil::noteReplacedSettings(replaced);
    if (std::optional<Refusal> refusal = send(scope, requestOf(kind, "set"), params)) {
        answerRefusal(scope, *refusal);
        if (!scope.failed()) refuse(scope, CMPI_RC_ERR_FAILED, refusal->reason, 0);
    }
}

const smis::ClassDef initiatorGroupDef{initiatorGroupClass, false, listGroups<Kind::Initiator>,
                                       getGroup<Kind::Initiator>, modifyGroup<Kind::Initiator>};
const smis::ClassDef targetGroupDef{targetGroupClass, false, listGroups<Kind::Target>, getGroup<Kind::Target>,
                                    modifyGroup<Kind::Target>};
const smis::ClassDef deviceGroupDef{deviceGroupClass, false, listGroups<Kind::Device>, getGroup<Kind::Device>,
                                    modifyGroup<Kind::Device>};
const smis::ClassDef serviceDef{classes::groupMaskingService, false, listServices, getService};
const smis::ClassDef capabilitiesDef{capabilitiesClassName, false, listCapabilities, getCapabilities};

const smis::AssocDef memberOfCollection{"KAVEL_MemberOfCollection", {"Collection", "Member"}, nullptr,
                                        collectionsToMembers};
const smis::AssocDef orderedMemberOfCollection{"KAVEL_OrderedMemberOfCollection", {"Collection", "Member"}, nullptr,
                                               orderedCollectionsToMembers};
const smis::AssocDef associatedInitiatorGroup{"KAVEL_AssociatedInitiatorMaskingGroup", {"Antecedent", "Dependent"},
                                              nullptr, viewsToGroups<Kind::Initiator>};
const smis::AssocDef associatedTargetGroup{"KAVEL_AssociatedTargetMaskingGroup", {"Antecedent", "Dependent"},
                                           nullptr, viewsToGroups<Kind::Target>};
const smis::AssocDef associatedDeviceGroup{"KAVEL_AssociatedDeviceMaskingGroup", {"Antecedent", "Dependent"},
                                           nullptr, viewsToGroups<Kind::Device>};
const smis::AssocDef hostedCollection{"KAVEL_HostedMaskingGroup", {"Antecedent", "Dependent"}, nullptr,
                                      systemToGroups};
const smis::AssocDef serviceAffectsGroup{"KAVEL_ServiceAffectsMaskingGroup", {"AffectingElement", "AffectedElement"},
                                         nullptr, serviceToGroups};
const smis::AssocDef hostedService{"KAVEL_HostedGroupMaskingMappingService", {"Antecedent", "Dependent"}, nullptr,
                                   systemToService};
const smis::AssocDef elementCapabilities{"KAVEL_GroupMaskingMappingElementCapabilities",
                                         {"ManagedElement", "Capabilities"}, nullptr, elementsToCapabilities};

}  // namespace

const smis::ProviderDef provider{
    "KAVEL_GroupMaskingProvider",
    {&initiatorGroupDef, &targetGroupDef, &deviceGroupDef, &serviceDef, &capabilitiesDef},
    {&memberOfCollection, &orderedMemberOfCollection, &associatedInitiatorGroup, &associatedTargetGroup,
     &associatedDeviceGroup, &hostedCollection, &serviceAffectsGroup, &hostedService, &elementCapabilities},
    {{classes::groupMaskingService, "CreateGroup", createGroup},
     {classes::groupMaskingService, "DeleteGroup", deleteGroup},
     {classes::groupMaskingService, "AddMembers", addMembers},
     {classes::groupMaskingService, "RemoveMembers", removeMembers},
     {classes::groupMaskingService, "CreateMaskingView", createMaskingView},
     {classes::groupMaskingService, "DeleteMaskingView", deleteMaskingView},
     {classes::groupMaskingService, "ModifyMaskingView", modifyMaskingView}},
};

}  // namespace kavel::groupmasking

KAVEL_SMIS_FACTORIES(KAVEL_GroupMaskingProvider, kavel::groupmasking::provider)
