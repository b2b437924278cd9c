// The storage settings volumes are made to, and the storage capabilities of each volume pool that offer
// them: one setting for each kind of volume a volume pool makes (thick and thin), fixed, which a client
// passes as the Goal of CreateOrModifyElementFromStoragePool.
#include "cmpi/array/array.h"

#include "cmpi/smis/cmpi_convert.h"
#include "cmpi/smis/names.h"

#include <string>
#include <vector>

namespace kavel::arrayprofile {
namespace {

using provutil::StoragePoolSpace;
using smis::CimObject;
using smis::ObjectName;
using smis::ObjectSink;
using smis::PairSink;
using smis::SystemScope;
using smis::Value;
namespace classes = smis::classes;

constexpr const char *capabilitiesKind = "SCAP";
constexpr const char *settingKind = "SS";

// CIM_StorageCapabilities.ElementType: the capabilities are those of a storage pool.
constexpr std::uint16_t capabilitiesOfStoragePool = 5;
// CIM_StorageSetting.ChangeableType: the settings are the storage system's own and cannot be changed.
constexpr std::uint16_t fixedNotChangeable = 0;
// CreateSetting's SettingType and its return values.
constexpr std::uint16_t settingTypeDefault = 2;
constexpr std::uint16_t settingTypeGoal = 3;
constexpr CMPIUint32 createSettingSuccess = 0;
// A volume pool keeps one copy of the data on one set of disks.
constexpr std::uint16_t dataRedundancy = 1;
constexpr std::uint16_t packageRedundancy = 0;

// The kinds of volume a volume pool makes, the first its default.
struct Provisioning {
    const char *id;
    std::uint16_t elementType;
    const char *description;
};
const Provisioning provisionings[] = {
    {"thick", elementStorageVolume, "Fully provisioned volumes: each takes its whole size from the pool when made"},
    {"thin", elementThinStorageVolume, "Thinly provisioned volumes: each takes from the pool only the data it holds"},
};

const Provisioning *provisioningOf(const std::string &id) {
    for (const Provisioning &provisioning : provisionings)
        if (id == provisioning.id) return &provisioning;
    return nullptr;
}

ObjectName capabilitiesName(SystemScope &scope, const std::string &pool) {
    return smis::instanceName(scope, classes::storageCapabilities, capabilitiesKind, {pool});
}

ObjectName settingName(SystemScope &scope, const std::string &pool, const Provisioning &provisioning) {
    return smis::instanceName(scope, classes::storageSetting, settingKind, {pool, provisioning.id});
}

// The volume pools of the system (the aggregate makes no volumes), or the one pool named when given.
std::vector<std::string> volumePools(SystemScope &scope, const std::optional<std::string> &only = std::nullopt) {
    std::vector<std::string> names;
    std::vector<StoragePoolSpace> pools;
    if (!scope.readPools(pools)) return names;
    for (const StoragePoolSpace &pool : pools)
        if (!pool.aggregate && (!only || *only == pool.name)) names.push_back(pool.name);
    return names;
}

bool isVolumePool(SystemScope &scope, const std::string &pool) { return !volumePools(scope, pool).empty(); }

std::optional<std::string> capabilitiesPool(SystemScope &scope, const ObjectName &name) {
    auto parts = smis::instanceIDOf(scope, name, classes::storageCapabilities, capabilitiesKind, 1);
    if (!parts || !isVolumePool(scope, (*parts)[0])) return std::nullopt;
    return (*parts)[0];
}

CimObject capabilitiesObject(SystemScope &scope, const std::string &pool) {
    CimObject object{capabilitiesName(scope, pool), {}};
    object.set("ElementName", Value::string("Volume capabilities of pool " + pool))
        .set("ElementType", Value::uint16(capabilitiesOfStoragePool))
        .set("NoSinglePointOfFailure", Value::boolean(false))
        .set("NoSinglePointOfFailureDefault", Value::boolean(false))
        .set("DataRedundancyMax", Value::uint16(dataRedundancy))
        .set("DataRedundancyMin", Value::uint16(dataRedundancy))
        .set("DataRedundancyDefault", Value::uint16(dataRedundancy))
        .set("PackageRedundancyMax", Value::uint16(packageRedundancy))
        .set("PackageRedundancyMin", Value::uint16(packageRedundancy))
        .set("PackageRedundancyDefault", Value::uint16(packageRedundancy));
    return object;
}

CimObject settingObject(SystemScope &scope, const VolumeSetting &setting) {
    const Provisioning &provisioning = *provisioningOf(setting.thin ? "thin" : "thick");
    CimObject object{settingName(scope, setting.pool, provisioning), {}};
    object.set("ElementName", Value::string(std::string(setting.thin ? "Thin" : "Thick") + " volume of pool " + setting.pool))
        .set("Description", Value::string(provisioning.description))
        .set("ChangeableType", Value::uint16(fixedNotChangeable))
        .set("NoSinglePointOfFailure", Value::boolean(false))
        .set("DataRedundancyMax", Value::uint16(dataRedundancy))
        .set("DataRedundancyMin", Value::uint16(dataRedundancy))
        .set("DataRedundancyGoal", Value::uint16(dataRedundancy))
        .set("PackageRedundancyMax", Value::uint16(packageRedundancy))
        .set("PackageRedundancyMin", Value::uint16(packageRedundancy))
        .set("PackageRedundancyGoal", Value::uint16(packageRedundancy));
    return object;
}

void listCapabilities(SystemScope &scope, const ObjectSink &sink) {
    for (const std::string &pool : volumePools(scope))
        if (!sink(capabilitiesObject(scope, pool))) return;
}

std::optional<CimObject> getCapabilities(SystemScope &scope, const ObjectName &name) {
    std::optional<std::string> pool = capabilitiesPool(scope, name);
    if (!pool) return std::nullopt;
    return capabilitiesObject(scope, *pool);
}

void listSettings(SystemScope &scope, const ObjectSink &sink) {
    for (const std::string &pool : volumePools(scope))
        for (const Provisioning &provisioning : provisionings)
            if (!sink(settingObject(scope, {pool, provisioning.elementType == elementThinStorageVolume}))) return;
}

std::optional<CimObject> getSetting(SystemScope &scope, const ObjectName &name) {
    std::optional<VolumeSetting> setting = volumeSettingNamed(scope, name);
    if (!setting) return std::nullopt;
    return settingObject(scope, *setting);
}

// Each pool's capabilities and its settings, the thick one the default.
void capabilitiesToSettings(SystemScope &scope, const ObjectName *capabilities, const ObjectName *setting,
                            const PairSink &sink) {
    std::optional<std::string> only;
    if (capabilities != nullptr && !(only = capabilitiesPool(scope, *capabilities))) return;
    std::optional<VolumeSetting> givenSetting;
    if (setting != nullptr) {
        if (!(givenSetting = volumeSettingNamed(scope, *setting))) return;
        if (only && *only != givenSetting->pool) return;
        only = givenSetting->pool;
    }
    for (const std::string &pool : volumePools(scope, only))
        for (const Provisioning &provisioning : provisionings) {
            const bool thin = provisioning.elementType == elementThinStorageVolume;
            if (givenSetting && givenSetting->thin != thin) continue;
            if (!sink(capabilitiesName(scope, pool), settingName(scope, pool, provisioning),
                      {{"DefaultSetting", Value::boolean(&provisioning == &provisionings[0])}}))
                return;
        }
}

// A client asking for a default or a goal setting gets the pool's default one: the settings are fixed,
// so a setting made for the client to change would be one it could not change either.
CMPIUint32 createSetting(SystemScope &scope, const ObjectName &target, const CMPIArgs *in, CMPIArgs *out) {
    auto refuse = [&](const std::string &reason) {
        raiseCMPIError(scope.broker(), &scope.status(), CMPI_RC_ERR_INVALID_PARAMETER,
                       (std::string(classes::storageCapabilities) + ": " + reason).c_str());
        return createSettingSuccess;
    };
    std::optional<std::string> pool = capabilitiesPool(scope, target);
    if (scope.failed()) return createSettingSuccess;
    if (!pool) return refuse("no such storage capabilities");
    std::optional<std::uint16_t> type = smis::uint16Arg(in, "SettingType");
    if (!type) return refuse(smis::argumentGiven(in, "SettingType") ? "SettingType is not of its declared type" : "SettingType is required");
    if (*type != settingTypeDefault && *type != settingTypeGoal)
        return refuse("SettingType " + std::to_string(*type) + " is not supported: 2 (Default) or 3 (Goal)");
    if (out == nullptr) return createSettingSuccess;
    CMPIStatus status{CMPI_RC_OK, nullptr};
    CMPIValue setting{};
    setting.ref = smis::toPath(scope.broker(), smis::nameSpaceOf(scope.reference()).c_str(),
                               settingName(scope, *pool, provisionings[0]), &status);
    if (status.rc == CMPI_RC_OK) status = out->ft->addArg(out, "NewSetting", &setting, CMPI_ref);
    if (status.rc != CMPI_RC_OK) scope.status() = status;
    return createSettingSuccess;
}

}  // namespace

std::optional<VolumeSetting> volumeSettingNamed(SystemScope &scope, const ObjectName &name) {
    auto parts = smis::instanceIDOf(scope, name, classes::storageSetting, settingKind, 2);
    if (!parts) return std::nullopt;
    const Provisioning *provisioning = provisioningOf((*parts)[1]);
    if (provisioning == nullptr || !isVolumePool(scope, (*parts)[0])) return std::nullopt;
    return VolumeSetting{(*parts)[0], provisioning->elementType == elementThinStorageVolume};
}

bool sinkPoolStorageCapabilities(SystemScope &scope, const std::string &pool, const ObjectName *capabilities,
                                 const PairSink &sink) {
    const ObjectName own = capabilitiesName(scope, pool);
    if (capabilities != nullptr && !smis::sameObject(*capabilities, own)) return true;
    return sink(poolName(scope, pool), own, {{"Characteristics", Value::uint16s({2, 3})}});
}

std::optional<std::string> goalRefusal(SystemScope &scope, const CMPIObjectPath *goal, const std::string &pool,
                                       std::optional<std::uint16_t> &elementType) {
    std::optional<VolumeSetting> setting = volumeSettingNamed(scope, smis::fromPath(goal));
    if (scope.failed()) return std::nullopt;
    if (!setting) return "Goal names no storage setting of this storage system";
    if (setting->pool != pool) return "Goal is a setting of pool " + setting->pool + ", not of pool " + pool;
    const std::uint16_t settingType = setting->thin ? elementThinStorageVolume : elementStorageVolume;
    if (elementType && *elementType != settingType)
        return "Goal is a setting for ElementType " + std::to_string(settingType) + ", not " + std::to_string(*elementType);
    elementType = settingType;
    return std::nullopt;
}

const smis::ClassDef storageCapabilitiesClassDef{classes::storageCapabilities, false, listCapabilities, getCapabilities};
const smis::ClassDef storageSettingClassDef{classes::storageSetting, false, listSettings, getSetting};
const smis::AssocDef settingsToCapabilities{classes::storageSettingsToCapabilities, {"Antecedent", "Dependent"},
                                            nullptr, capabilitiesToSettings};
const smis::MethodDef createSettingMethod{classes::storageCapabilities, "CreateSetting", createSetting};

}  // namespace kavel::arrayprofile
