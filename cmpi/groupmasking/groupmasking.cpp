#include "cmpi/groupmasking/groupmasking.h"

#include "cmpi/masking/masking.h"
#include "cmpi/ports/ports.h"
#include "cmpi/smis/mi.h"
#include "cmpi/smis/names.h"
#include "common/ascii.h"

#include <algorithm>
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

Group storedGroup(Kind kind, const provutil::StoredMaskingGroup &stored, std::vector<ObjectName> members) {
    return Group{kind,
                 false,
                 stored.name,
                 stored.elementName.empty() ? stored.name : stored.elementName,
                 stored.deleteOnEmpty,
                 stored.deleteWhenUnassociated,
                 stored.consistentLunIds,
                 std::move(members),
                 stored.views};
}

// A derived group goes with its view: DeleteWhenBecomesUnassociated is what the storage system does to it.
Group derivedGroup(Kind kind, const std::string &view, const storageapi::CachedGroup &record,
                   std::vector<ObjectName> members) {
    return Group{kind, true, view, record.elementName.empty() ? view : record.elementName, false, true, true,
                 std::move(members), {view}};
}

// Every masking group of the storage system, its stored groups first, then those of the other views by name.
bool readGroups(SystemScope &scope, std::vector<Group> &groups) {
    provutil::StoredMaskingGroups stored;
    std::vector<TargetPort> ports;
    if (!scope.readMaskingGroups(stored) || !scope.readPorts(ports)) return false;
    std::set<std::string> storedViews;
    for (const provutil::StoredMaskingView &view : stored.views) storedViews.insert(view.group);
    return scope.read(provutil::kGroups | provutil::kLuns | provutil::kMaps, [&](const CacheData &data) {
        for (const provutil::StoredMaskingGroup &host : stored.hostGroups) {
            std::vector<ObjectName> members;
            for (const std::string &initiator : host.members) members.push_back(masking::hardwareIDName(scope, initiator));
            groups.push_back(storedGroup(Kind::Initiator, host, std::move(members)));
        }
        for (const provutil::StoredMaskingGroup &portGroup : stored.portGroups) {
            std::vector<ObjectName> members;
            for (const std::string &name : portGroup.members)
                if (const TargetPort *port = portNamed(ports, name)) members.push_back(ports::targetEndpointName(scope, *port));
            groups.push_back(storedGroup(Kind::Target, portGroup, std::move(members)));
        }
        for (const provutil::StoredMaskingGroup &lunGroup : stored.lunGroups)
            groups.push_back(storedGroup(Kind::Device, lunGroup, volumesOf(scope, data, lunGroup.members)));
        std::vector<std::string> views;
        for (const auto &[name, record] : data.groups)
            if (!storedViews.count(name)) views.push_back(name);
        std::sort(views.begin(), views.end());
        for (const std::string &view : views) {
            const storageapi::CachedGroup &record = data.groups.at(view);
            std::vector<ObjectName> hosts, targets;
            for (const std::string &initiator : record.members) hosts.push_back(masking::hardwareIDName(scope, initiator));
            for (const TargetPort &port : ports)
                if (port.type == record.type) targets.push_back(ports::targetEndpointName(scope, port));
            std::vector<std::string> paths;
            if (auto maps = data.mapsByGroup.find(view); maps != data.mapsByGroup.end())
                for (const storageapi::CachedMapEnd &map : maps->second) paths.push_back(map.name);
            groups.push_back(derivedGroup(Kind::Initiator, view, record, std::move(hosts)));
            groups.push_back(derivedGroup(Kind::Target, view, record, std::move(targets)));
            groups.push_back(derivedGroup(Kind::Device, view, record, volumesOf(scope, data, paths)));
        }
    });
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
    std::vector<Group> groups;
    if (!readGroups(scope, groups)) return;
    for (const Group &group : groups)
        if (group.kind == kind && !sink(groupObject(scope, group))) return;
}

template <Kind kind>
std::optional<CimObject> getGroup(SystemScope &scope, const ObjectName &name) {
    if (!name.isOfClass(infoOf(kind).className)) return std::nullopt;
    std::vector<Group> groups;
    if (!readGroups(scope, groups)) return std::nullopt;
    for (const Group &group : groups)
        if (group.kind == kind && smis::sameObject(groupName(scope, group), name)) return groupObject(scope, group);
    return std::nullopt;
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
        .set("ClientSelectableDeviceNumbers", Value::boolean(false))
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
        .set("SupportedSynchronousActions", Value::uint16s({}))
        .set("SupportedAsynchronousActions", Value::uint16s({}))
        .set("SupportedFeatures", Value::uint16s({2, 3, 4, 5, 6, 7, 8, 10}))
        .set("SupportedInitiatorGroupFeatures", Value::uint16s({2, 3, 4, 5, 8, 9, 11}))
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
    if (named != nullptr && !isGroupClass(*named)) return;
    std::vector<Group> groups;
    if (!readGroups(scope, groups)) return;
    for (const Group &group : groups) {
        if (std::find(kinds.begin(), kinds.end(), group.kind) == kinds.end()) continue;
        const ObjectName name = groupName(scope, group);
        if (named != nullptr && !smis::sameObject(name, *named)) continue;
        if (!visit(group, name)) return;
    }
}

void groupsToMembers(SystemScope &scope, std::initializer_list<Kind> kinds, const ObjectName *collection,
                     const ObjectName *member, const PairSink &sink) {
    forEachGroup(scope, kinds, collection, [&](const Group &group, const ObjectName &name) {
        for (std::size_t index = 0; index < group.members.size(); ++index) {
            if (member != nullptr && !smis::sameObject(group.members[index], *member)) continue;
            std::vector<NamedValue> values;
            if (group.kind == Kind::Device) values.emplace_back("AssignedSequence", Value::uint64(index + 1));
            if (!sink(name, group.members[index], std::move(values))) return false;
        }
        return true;
    });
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

const smis::ClassDef initiatorGroupDef{initiatorGroupClass, false, listGroups<Kind::Initiator>,
                                       getGroup<Kind::Initiator>};
const smis::ClassDef targetGroupDef{targetGroupClass, false, listGroups<Kind::Target>, getGroup<Kind::Target>};
const smis::ClassDef deviceGroupDef{deviceGroupClass, false, listGroups<Kind::Device>, getGroup<Kind::Device>};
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
    {},
};

}  // namespace kavel::groupmasking

KAVEL_SMIS_FACTORIES(KAVEL_GroupMaskingProvider, kavel::groupmasking::provider)
