#include "cmpi/masking/masking.h"

#include "cmpi/ports/ports.h"
#include "cmpi/smis/cmpi_convert.h"
#include "cmpi/smis/mi.h"
#include "cmpi/smis/names.h"
#include "common/iscsi_names.h"
#include "common/xml_text.h"

#include <algorithm>

namespace kavel::masking {
namespace {

using provutil::CacheData;
using smis::CimObject;
using smis::NamedValue;
using smis::ObjectName;
using smis::ObjectSink;
using smis::PairSink;
using smis::SystemScope;
using smis::Value;
namespace classes = smis::classes;

constexpr const char *hardwareIDKind = "HWID";
constexpr const char *privilegeKind = "PRIV";
constexpr const char *capabilitiesKind = "CAPS";
constexpr const char *capabilitiesID = "masking";
constexpr std::uint16_t idTypePortWWN = 2;
constexpr std::uint16_t idTypeISCSIName = 5;
constexpr std::uint16_t accessReadWrite = 2;
constexpr std::uint32_t lunIdsPerView = 4096;
constexpr std::uint16_t nameFormatISCSIName = 3;

// ---------------------------------------------------------------- views

// An iSCSI view is served as an iSCSI target of the portal's node: its Name is that target's name.
CimObject viewObject(SystemScope &scope, const std::string &group, const storageapi::CachedGroup &record,
                     const std::optional<std::string> &iscsiNode) {
    CimObject object{smis::viewName(scope, group), {}};
    if (record.type == "iscsi" && iscsiNode)
        object.set("Name", Value::string(iscsi::targetNameOfGroup(*iscsiNode, group)))
            .set("NameFormat", Value::uint16(nameFormatISCSIName));
    else
        object.set("Name", Value::string(group));
    object.set("ElementName", Value::string(record.elementName.empty() ? group : record.elementName))
        .set("Caption", Value::string("KAVEL view"))
        .set("Description", Value::string("Initiator group " + group + " (" + record.type + ")"))
        .set("OperationalStatus", smis::operationalStatusOK())
        .set("EnabledState", smis::enabledStateEnabled())
        .set("MaxUnitsControlled", Value::uint32(lunIdsPerView));
    return object;
}

void listViews(SystemScope &scope, const ObjectSink &sink) {
    const std::optional<std::string> iscsiNode = ports::iscsiNodeName(scope);
    if (scope.failed()) return;
    smis::sinkObjects(
        scope, provutil::kGroups, smis::groupNames,
        [&](const CacheData &data, const std::string &name, std::vector<CimObject> &views) {
            if (auto group = data.groups.find(name); group != data.groups.end())
                views.push_back(viewObject(scope, name, group->second, iscsiNode));
        },
        sink);
}

std::optional<CimObject> getView(SystemScope &scope, const ObjectName &name) {
    std::optional<std::string> group = smis::groupOfView(scope, name);
    if (!group) return std::nullopt;
    std::optional<std::string> type;
    scope.read(provutil::kGroups, [&](const CacheData &data) {
        if (auto found = data.groups.find(*group); found != data.groups.end()) type = found->second.type;
    });
    if (!type) return std::nullopt;
    // Only an iSCSI view needs the portal (asked outside the cache's lock).
    std::optional<std::string> iscsiNode;
    if (*type == "iscsi" && !(iscsiNode = ports::iscsiNodeName(scope)) && scope.failed()) return std::nullopt;
    std::optional<CimObject> view;
    scope.read(provutil::kGroups, [&](const CacheData &data) {
        auto found = data.groups.find(*group);
        if (found != data.groups.end()) view = viewObject(scope, found->first, found->second, iscsiNode);
    });
    return view;
}

// ---------------------------------------------------------------- hardware IDs

CimObject hardwareIDObject(SystemScope &scope, const std::string &name, const storageapi::CachedInitiator &record) {
    CimObject object{hardwareIDName(scope, name), {}};
    object.set("StorageID", Value::string(storageIDOf(name, record.type)))
        .set("IDType", Value::uint16(idTypeOf(record.type)))
        .set("ElementName", Value::string(record.elementName.empty() ? name : record.elementName))
        .set("Caption", Value::string("KAVEL initiator"))
        .set("Description", Value::string(record.type + " initiator, OS type " + record.osType));
    return object;
}

void listHardwareIDs(SystemScope &scope, const ObjectSink &sink) {
    smis::sinkObjects(
        scope, provutil::kInitiators, smis::initiatorKeys,
        [&](const CacheData &data, const std::string &key, std::vector<CimObject> &objects) {
            if (auto initiator = data.initiators.find(key); initiator != data.initiators.end())
                objects.push_back(hardwareIDObject(scope, initiator->second.name, initiator->second));
        },
        sink);
}

// The initiator the storage system spells exactly so (a hardware ID names one spelling only).
const storageapi::CachedInitiator *cachedInitiatorNamed(const CacheData &data, const std::string &name) {
    const storageapi::CachedInitiator *found = storageapi::findCachedInitiator(data, name);
    return found != nullptr && found->name == name ? found : nullptr;
}

std::optional<CimObject> getHardwareID(SystemScope &scope, const ObjectName &name) {
    std::optional<std::string> initiator = initiatorOf(scope, name);
    if (!initiator) return std::nullopt;
    std::optional<CimObject> object;
    scope.read(provutil::kInitiators, [&](const CacheData &data) {
        if (const storageapi::CachedInitiator *found = cachedInitiatorNamed(data, *initiator))
            object = hardwareIDObject(scope, found->name, *found);
    });
    return object;
}

// ---------------------------------------------------------------- privileges: one per initiator of a view

ObjectName privilegeName(SystemScope &scope, const std::string &group, const std::string &initiator) {
    return smis::instanceName(scope, classes::privilege, privilegeKind, {group, initiator});
}

CimObject privilegeObject(SystemScope &scope, const std::string &group, const std::string &initiator) {
    CimObject object{privilegeName(scope, group, initiator), {}};
    object.set("ElementName", Value::string(initiator + " on " + group))
        .set("PrivilegeGranted", Value::boolean(true))
        .set("Activities", Value::uint16s({5, 6}));  // Read, Write
    return object;
}

std::optional<std::pair<std::string, std::string>> privilegeOf(SystemScope &scope, const ObjectName &name) {
    auto parts = smis::instanceIDOf(scope, name, classes::privilege, privilegeKind, 2);
    if (!parts) return std::nullopt;
    return std::make_pair((*parts)[0], (*parts)[1]);
}

bool isMember(const CacheData &data, const std::string &group, const std::string &initiator) {
    auto found = data.groups.find(group);
    if (found == data.groups.end()) return false;
    const auto &members = found->second.members;
    return std::find(members.begin(), members.end(), initiator) != members.end();
}

// Every (group, initiator) membership, or those of one group or one initiator.
void forEachMembership(SystemScope &scope, const std::optional<std::string> &group,
                       const std::optional<std::string> &initiator,
                       const std::function<bool(const std::string &, const std::string &)> &visit) {
    using Membership = std::pair<std::string, std::string>;
    auto groupKeys = [&](const CacheData &data, std::vector<std::string> &keys) {
        if (initiator) {
            keys.push_back(*initiator);
        } else if (group) {
            keys.push_back(*group);
        } else {
            smis::groupNames(data, keys);
        }
    };
    auto build = [&](const CacheData &data, const std::string &key, std::vector<Membership> &found) {
        if (initiator) {
            const storageapi::CachedInitiator *record = cachedInitiatorNamed(data, key);
            if (record == nullptr) return;
            for (const std::string &member : record->groups)
                if ((!group || *group == member) && isMember(data, member, key)) found.emplace_back(member, key);
            return;
        }
        auto record = data.groups.find(key);
        if (record == data.groups.end()) return;
        for (const std::string &member : record->second.members) found.emplace_back(key, member);
    };
    smis::sinkInBatches<Membership>(scope, provutil::kGroups | provutil::kInitiators, groupKeys, build,
                                    [&](Membership &&pair) { return visit(pair.first, pair.second); });
}

void listPrivileges(SystemScope &scope, const ObjectSink &sink) {
    forEachMembership(scope, std::nullopt, std::nullopt, [&](const std::string &group, const std::string &initiator) {
        return sink(privilegeObject(scope, group, initiator));
    });
}

std::optional<CimObject> getPrivilege(SystemScope &scope, const ObjectName &name) {
    auto pair = privilegeOf(scope, name);
    if (!pair) return std::nullopt;
    std::optional<CimObject> object;
    forEachMembership(scope, pair->first, pair->second, [&](const std::string &group, const std::string &initiator) {
        object = privilegeObject(scope, group, initiator);
        return false;
    });
    return object;
}

// ---------------------------------------------------------------- capabilities and the hardware ID service

ObjectName capabilitiesName(SystemScope &scope) {
    return smis::instanceName(scope, classes::maskingCapabilities, capabilitiesKind, {capabilitiesID});
}

// What ExposePaths does: views of FCP port WWNs or iSCSI names, many initiators per view, on every
// target port (TargetPortIDs are not used), LUN ids the client chooses with DeviceNumbers (the storage
// system's lowest free id without), read-write access only, and a view needs an initiator but no LUN.
CimObject capabilitiesObject(SystemScope &scope) {
    CimObject object{capabilitiesName(scope), {}};
    object.set("ElementName", Value::string("KAVEL masking capabilities"))
        .set("ValidHardwareIdTypes", Value::uint16s({idTypePortWWN, idTypeISCSIName}))
        .set("PortsPerView", Value::uint16(4))  // all ports share the same view
        .set("ClientSelectableDeviceNumbers", Value::boolean(true))
        .set("AttachDeviceSupported", Value::boolean(false))
        .set("OneHardwareIDPerView", Value::boolean(false))
        .set("UniqueUnitNumbersPerPort", Value::boolean(false))
        .set("PrivilegeDeniedSupported", Value::boolean(false))
        .set("ProtocolControllerRequiresAuthorizedIdentity", Value::boolean(true))
        .set("ProtocolControllerSupportsCollections", Value::boolean(false))
        .set("ExposePathsSupported", Value::boolean(true))
        .set("CreateProtocolControllerSupported", Value::boolean(false))
        .set("MaximumMapCount", Value::uint16(0))  // no limit of its own beyond the LUN ids of a view
        .set("SPCAllowsNoLUs", Value::boolean(true))
        .set("SPCAllowsNoTargets", Value::boolean(false))
        .set("SPCAllowsNoInitiators", Value::boolean(false))
        .set("SPCSupportsDefaultViews", Value::boolean(false));
    return object;
}

void listCapabilities(SystemScope &scope, const ObjectSink &sink) { sink(capabilitiesObject(scope)); }

std::optional<CimObject> getCapabilities(SystemScope &scope, const ObjectName &name) {
    if (!smis::sameObject(name, capabilitiesName(scope))) return std::nullopt;
    return capabilitiesObject(scope);
}

CimObject hardwareIDServiceObject(SystemScope &scope) {
    return smis::runningService(smis::hardwareIDServiceName(scope), "KAVEL hardware ID management service");
}

void listHardwareIDServices(SystemScope &scope, const ObjectSink &sink) { sink(hardwareIDServiceObject(scope)); }

std::optional<CimObject> getHardwareIDService(SystemScope &scope, const ObjectName &name) {
    if (!smis::sameObject(name, smis::hardwareIDServiceName(scope))) return std::nullopt;
    return hardwareIDServiceObject(scope);
}

// ---------------------------------------------------------------- associations

// The names of the views (all, or the one a name names when it exists) to visit.
void forEachViewNamed(SystemScope &scope, const ObjectName *name, const std::function<bool(ObjectName &&)> &visit) {
    std::optional<std::string> group;
    if (name != nullptr && !(group = smis::groupOfView(scope, *name))) return;
    smis::sinkInBatches<ObjectName>(
        scope, provutil::kGroups,
        [&](const CacheData &data, std::vector<std::string> &keys) {
            if (group) keys.push_back(*group);
            else smis::groupNames(data, keys);
        },
        [&](const CacheData &data, const std::string &key, std::vector<ObjectName> &views) {
            if (data.groups.count(key)) views.push_back(smis::viewName(scope, key));
        },
        visit);
}

// The names of the hardware IDs (all, or the one a name names when it exists) to visit.
void forEachHardwareIDNamed(SystemScope &scope, const ObjectName *name,
                            const std::function<bool(ObjectName &&)> &visit) {
    std::optional<std::string> initiator;
    if (name != nullptr && !(initiator = initiatorOf(scope, *name))) return;
    smis::sinkInBatches<ObjectName>(
        scope, provutil::kInitiators,
        [&](const CacheData &data, std::vector<std::string> &keys) {
            if (initiator) keys.push_back(*initiator);
            else smis::initiatorKeys(data, keys);
        },
        [&](const CacheData &data, const std::string &key, std::vector<ObjectName> &names) {
            if (initiator) {
                if (cachedInitiatorNamed(data, key)) names.push_back(hardwareIDName(scope, key));
            } else if (auto record = data.initiators.find(key); record != data.initiators.end()) {
                names.push_back(hardwareIDName(scope, record->second.name));
            }
        },
        visit);
}

// What each service manages: the controller configuration service its views, the hardware ID service
// its hardware IDs.
void servicesToWhatTheyManage(SystemScope &scope, const ObjectName *service, const ObjectName *dependent,
                              const PairSink &sink) {
    if (service == nullptr || smis::isControllerService(scope, *service)) {
        const ObjectName antecedent = smis::controllerServiceName(scope);
        bool more = true;
        forEachViewNamed(scope, dependent, [&](ObjectName &&name) { return more = sink(antecedent, name, {}); });
        if (!more) return;
    }
    if (service == nullptr || smis::sameObject(*service, smis::hardwareIDServiceName(scope))) {
        const ObjectName antecedent = smis::hardwareIDServiceName(scope);
        forEachHardwareIDNamed(scope, dependent, [&](ObjectName &&name) { return sink(antecedent, name, {}); });
    }
}

// The same pairs as what the services manage, each saying so (ElementEffects 5: Manages).
void servicesToWhatTheyAffect(SystemScope &scope, const ObjectName *service, const ObjectName *element,
                              const PairSink &sink) {
    servicesToWhatTheyManage(scope, service, element,
                             [&](const ObjectName &affecting, const ObjectName &affected, std::vector<NamedValue> &&) {
                                 return sink(affecting, affected, {{"ElementEffects", Value::uint16s({5})}});
                             });
}

struct Unit {
    std::string group;
    std::string uuid;
    unsigned lunId;
};

// The LUN maps of one view, of one volume, or all of them, to visit.
void forEachUnit(SystemScope &scope, const std::optional<std::string> &group, const std::optional<std::string> &uuid,
                 const std::function<bool(Unit &&)> &visit) {
    auto groupKeys = [&](const CacheData &data, std::vector<std::string> &keys) {
        if (group) {
            keys.push_back(*group);
        } else if (uuid) {
            auto path = data.lunPathsByUuid.find(*uuid);
            if (path == data.lunPathsByUuid.end()) return;
            auto maps = data.mapsByLun.find(path->second);
            if (maps == data.mapsByLun.end()) return;
            for (const storageapi::CachedMapEnd &map : maps->second) keys.emplace_back(map.name);
        } else {
            keys.reserve(data.mapsByGroup.size());
            for (const auto &[name, maps] : data.mapsByGroup) keys.push_back(name);
        }
    };
    auto build = [&](const CacheData &data, const std::string &name, std::vector<Unit> &units) {
        if (!data.groups.count(name)) return;
        auto maps = data.mapsByGroup.find(name);
        if (maps == data.mapsByGroup.end()) return;
        for (const storageapi::CachedMapEnd &map : maps->second) {
            auto lun = data.lunsByPath.find(map.name);
            if (lun != data.lunsByPath.end() && (!uuid || *uuid == lun->second.uuid))
                units.push_back(Unit{name, lun->second.uuid, map.lunId});
        }
    };
    smis::sinkInBatches<Unit>(scope, provutil::kGroups | provutil::kLuns | provutil::kMaps, groupKeys, build, visit);
}

void viewsToVolumes(SystemScope &scope, const ObjectName *view, const ObjectName *volume, const PairSink &sink) {
    std::optional<std::string> group, uuid;
    if (view != nullptr && !(group = smis::groupOfView(scope, *view))) return;
    if (volume != nullptr && !(uuid = smis::deviceIDOf(scope, *volume, classes::volume))) return;
    forEachUnit(scope, group, uuid, [&](Unit &&unit) {
        std::vector<NamedValue> values{{"DeviceNumber", Value::string(std::to_string(unit.lunId))},
                                       {"DeviceAccess", Value::uint16(accessReadWrite)}};
        return sink(smis::viewName(scope, unit.group), smis::deviceName(scope, classes::volume, unit.uuid),
                    std::move(values));
    });
}

// Privileges and what they join: each membership of an initiator in a group.
struct Membership {
    std::optional<std::string> group;
    std::optional<std::string> initiator;
    bool none = false;  // the given end names nothing of ours
};

Membership membershipFromPrivilege(SystemScope &scope, const ObjectName *privilege) {
    Membership membership;
    if (privilege == nullptr) return membership;
    auto pair = privilegeOf(scope, *privilege);
    if (!pair) return Membership{std::nullopt, std::nullopt, true};
    membership.group = pair->first;
    membership.initiator = pair->second;
    return membership;
}

void privilegesToHardwareIDs(SystemScope &scope, const ObjectName *privilege, const ObjectName *hardwareID,
                             const PairSink &sink) {
    Membership membership = membershipFromPrivilege(scope, privilege);
    if (membership.none) return;
    if (hardwareID != nullptr) {
        std::optional<std::string> initiator = initiatorOf(scope, *hardwareID);
        if (!initiator || (membership.initiator && *membership.initiator != *initiator)) return;
        membership.initiator = initiator;
    }
    forEachMembership(scope, membership.group, membership.initiator, [&](const std::string &group, const std::string &initiator) {
        return sink(privilegeName(scope, group, initiator), hardwareIDName(scope, initiator), {});
    });
}

void privilegesToViews(SystemScope &scope, const ObjectName *privilege, const ObjectName *view, const PairSink &sink) {
    Membership membership = membershipFromPrivilege(scope, privilege);
    if (membership.none) return;
    if (view != nullptr) {
        std::optional<std::string> group = smis::groupOfView(scope, *view);
        if (!group || (membership.group && *membership.group != *group)) return;
        membership.group = group;
    }
    forEachMembership(scope, membership.group, membership.initiator, [&](const std::string &group, const std::string &initiator) {
        return sink(privilegeName(scope, group, initiator), smis::viewName(scope, group), {});
    });
}

void hardwareIDsToViews(SystemScope &scope, const ObjectName *hardwareID, const ObjectName *view, const PairSink &sink) {
    std::optional<std::string> group, initiator;
    if (hardwareID != nullptr && !(initiator = initiatorOf(scope, *hardwareID))) return;
    if (view != nullptr && !(group = smis::groupOfView(scope, *view))) return;
    forEachMembership(scope, group, initiator, [&](const std::string &groupName, const std::string &initiatorName) {
        ObjectName privilege = privilegeName(scope, groupName, initiatorName);
        std::vector<NamedValue> values{{"UseKey", Value::string(*privilege.stringKey("InstanceID"))},
                                       {"PrivilegeGranted", Value::boolean(true)},
                                       {"Activities", Value::uint16s({5, 6})}};
        return sink(hardwareIDName(scope, initiatorName), smis::viewName(scope, groupName), std::move(values));
    });
}

void serviceToCapabilities(SystemScope &scope, const ObjectName *service, const ObjectName *capabilities,
                           const PairSink &sink) {
    if (service != nullptr && !smis::isControllerService(scope, *service)) return;
    if (capabilities != nullptr && !smis::sameObject(*capabilities, capabilitiesName(scope))) return;
    sink(smis::controllerServiceName(scope), capabilitiesName(scope),
         {{"Characteristics", Value::uint16s({2, 3})}});  // Default, Current
}

void systemToHardwareIDService(SystemScope &scope, const ObjectName *system, const ObjectName *service,
                               const PairSink &sink) {
    if (system != nullptr && !smis::isSystem(scope, *system)) return;
    if (service != nullptr && !smis::sameObject(*service, smis::hardwareIDServiceName(scope))) return;
    sink(smis::systemObjectName(scope), smis::hardwareIDServiceName(scope), {});
}

// ---------------------------------------------------------------- methods of the hardware ID service

using smis::referenceArg;
using smis::stringArg;
using smis::uint16Arg;

constexpr CMPIUint32 methodSuccess = 0;
constexpr CMPIUint32 methodNotSupported = 1;
constexpr CMPIUint32 methodFailed = 4;
constexpr CMPIUint32 methodInvalidParameter = 5;
constexpr CMPIUint32 idAlreadyCreated = 0x1000;
constexpr CMPIUint32 idTypeNotSupported = 0x1001;
constexpr CMPIUint32 instanceNotFound = 0x1000;
constexpr std::uint32_t storageInitiatorExists = 9012;
constexpr std::uint32_t storageInitiatorNotFound = 9011;
constexpr std::uint32_t storageNameNotValid = 9005;

// The storage system's name of an initiator a client names by StorageID; nothing when it is malformed.
std::optional<std::string> initiatorNamed(SystemScope &scope, const std::string &storageID, const char *type) {
    // A name the storage system could not be sent is as malformed as one of the wrong form.
    if (std::string(type) == "iscsi") return common::isXmlText(storageID) ? std::optional(storageID) : std::nullopt;
    CMPIStatus status{CMPI_RC_OK, nullptr};
    char *name = decodeWWN(scope.broker(), &status, storageID.c_str());
    std::optional<std::string> answer;
    if (name != nullptr && status.rc == CMPI_RC_OK) answer = name;
    wsifree(name);
    return answer;
}

CMPIUint32 answerOfStorage(const KAVELStatus &kstatus, CMPIUint32 alreadyThere, std::uint32_t alreadyThereNumber) {
    if (!checkStatus(&kstatus)) return methodSuccess;
    if (kstatus.errorNumber == alreadyThereNumber) return alreadyThere;
    if (kstatus.errorNumber == storageNameNotValid) return methodInvalidParameter;
    return methodFailed;
}

CMPIUint32 createStorageHardwareID(SystemScope &scope, const smis::ObjectName &target, const CMPIArgs *in,
                                   CMPIArgs *out) {
    if (!smis::sameObject(target, smis::hardwareIDServiceName(scope))) return methodInvalidParameter;
    std::optional<std::string> storageID = stringArg(in, "StorageID");
    std::optional<std::uint16_t> idType = uint16Arg(in, "IDType");
    if (!storageID || !idType) return methodInvalidParameter;
    const char *type = *idType == idTypePortWWN ? "fcp" : *idType == idTypeISCSIName ? "iscsi" : nullptr;
    if (type == nullptr) return idTypeNotSupported;
    std::optional<std::string> initiator = initiatorNamed(scope, *storageID, type);
    if (!initiator) return methodInvalidParameter;
    KAVELFiler *filer = scope.filer();
    if (filer == nullptr) return methodFailed;
    // The storage system keeps the name for people with the initiator; the hardware ID answers with it.
    std::optional<std::string> elementName = stringArg(in, "ElementName");
    if (elementName && !common::isXmlText(*elementName)) return methodInvalidParameter;
    KAVELStatus kstatus = {1, 0, nullptr};
    storageapi::createCachedInitiator(filer, initiator->c_str(), type, "default",
                                      elementName ? elementName->c_str() : nullptr, &kstatus);
    const CMPIUint32 answer = answerOfStorage(kstatus, idAlreadyCreated, storageInitiatorExists);
    clearKAVELStatus(&kstatus);
    if (answer != methodSuccess || out == nullptr) return answer;
    CMPIStatus status{CMPI_RC_OK, nullptr};
    CMPIValue value{};
    value.ref = smis::toPath(scope.broker(), smis::nameSpaceOf(scope.reference()).c_str(),
                             hardwareIDName(scope, *initiator), &status);
    if (status.rc == CMPI_RC_OK) status = out->ft->addArg(out, "HardwareID", &value, CMPI_ref);
    if (status.rc != CMPI_RC_OK) scope.status() = status;
    return answer;
}

CMPIUint32 deleteStorageHardwareID(SystemScope &scope, const smis::ObjectName &target, const CMPIArgs *in, CMPIArgs *) {
    if (!smis::sameObject(target, smis::hardwareIDServiceName(scope))) return methodInvalidParameter;
    const CMPIObjectPath *reference = referenceArg(in, "HardwareID");
    if (reference == nullptr) return methodInvalidParameter;
    std::optional<std::string> initiator = initiatorOf(scope, smis::fromPath(reference));
    if (!initiator) return instanceNotFound;
    KAVELFiler *filer = scope.filer();
    if (filer == nullptr) return methodFailed;
    KAVELStatus kstatus = {1, 0, nullptr};
    storageapi::sendCachedChange(filer, "initiator-destroy", {{"name", *initiator}}, &kstatus);
    const CMPIUint32 answer = answerOfStorage(kstatus, instanceNotFound, storageInitiatorNotFound);
    clearKAVELStatus(&kstatus);
    return answer;
}

const smis::ClassDef viewClass{classes::view, true, listViews, getView};
const smis::ClassDef hardwareIDClass{classes::hardwareID, false, listHardwareIDs, getHardwareID};
const smis::ClassDef privilegeClass{classes::privilege, false, listPrivileges, getPrivilege};
const smis::ClassDef capabilitiesClass{classes::maskingCapabilities, false, listCapabilities, getCapabilities};
const smis::ClassDef hardwareIDServiceClass{classes::hardwareIDService, false, listHardwareIDServices,
                                            getHardwareIDService};

const smis::AssocDef concreteDependency{classes::concreteDependency, {"Antecedent", "Dependent"}, nullptr,
                                        servicesToWhatTheyManage};
const smis::AssocDef serviceAffectsElement{classes::serviceAffectsElement, {"AffectingElement", "AffectedElement"},
                                           nullptr, servicesToWhatTheyAffect};
const smis::AssocDef controllerForUnit{classes::controllerForUnit, {"Antecedent", "Dependent"}, nullptr,
                                       viewsToVolumes};
const smis::AssocDef authorizedSubject{classes::authorizedSubject, {"Privilege", "PrivilegedElement"}, nullptr,
                                       privilegesToHardwareIDs};
const smis::AssocDef authorizedTarget{classes::authorizedTarget, {"Privilege", "TargetElement"}, nullptr,
                                      privilegesToViews};
const smis::AssocDef associatedPrivilege{classes::associatedPrivilege, {"Subject", "Target"}, "UseKey",
                                         hardwareIDsToViews};
const smis::AssocDef elementCapabilities{classes::elementCapabilities, {"ManagedElement", "Capabilities"}, nullptr,
                                         serviceToCapabilities};
const smis::AssocDef hostedHardwareIDService{classes::hostedHardwareIDService, {"Antecedent", "Dependent"}, nullptr,
                                             systemToHardwareIDService};

}  // namespace

std::string storageIDOf(const std::string &initiator, const std::string &type) {
    if (type != "fcp") return initiator;
    std::string digits;
    for (char c : initiator)
        if (c != ':') digits += static_cast<char>(c >= 'a' && c <= 'f' ? c - 'a' + 'A' : c);
    return digits;
}

std::uint16_t idTypeOf(const std::string &type) { return type == "fcp" ? idTypePortWWN : idTypeISCSIName; }

ObjectName hardwareIDName(SystemScope &scope, const std::string &initiator) {
    return smis::instanceName(scope, classes::hardwareID, hardwareIDKind, {initiator});
}

std::optional<std::string> initiatorOf(SystemScope &scope, const ObjectName &name) {
    auto parts = smis::instanceIDOf(scope, name, classes::hardwareID, hardwareIDKind, 1);
    // Percent-decoding makes any bytes: a name XML cannot carry is no initiator's, and no request may send it.
    if (!parts || !common::isXmlText((*parts)[0])) return std::nullopt;
    return (*parts)[0];
}

const smis::ProviderDef provider{
    "KAVEL_MaskingProvider",
    {&viewClass, &hardwareIDClass, &privilegeClass, &capabilitiesClass, &hardwareIDServiceClass},
    {&concreteDependency, &serviceAffectsElement, &controllerForUnit, &authorizedSubject, &authorizedTarget,
     &associatedPrivilege, &elementCapabilities, &hostedHardwareIDService},
    {{classes::hardwareIDService, "CreateStorageHardwareID", createStorageHardwareID},
     {classes::hardwareIDService, "DeleteStorageHardwareID", deleteStorageHardwareID}},
};

}  // namespace kavel::masking

KAVEL_SMIS_FACTORIES(KAVEL_MaskingProvider, kavel::masking::provider)
