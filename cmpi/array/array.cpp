/*
 * Presents a storage system's LUNs, pools and firmware as CIM objects, and the links between them
 * as associations. List and get functions build the objects, while association functions pass
 * pairs of object names to a sink; the tables at the end tie both to their classes, and the
 * provider definition gathers them for the factory macro. What is read comes through the
 * SystemScope handed to each call, and no state is kept here between calls. In an association
 * function a null end is left open and a given end narrows the answer. A sink that returns false
 * wants no more, and the loops here stop on it.
 */
#include "cmpi/array/array.h"

#include "cmpi/smis/mi.h"
#include "cmpi/smis/names.h"

namespace kavel::arrayprofile {

// Shared by poolName and poolOf, which must agree on it for a name made by one to be understood by
// the other.
constexpr const char *poolKind = "POOL";

smis::ObjectName poolName(smis::SystemScope &scope, const std::string &pool) {
    return smis::instanceName(scope, smis::classes::pool, poolKind, {pool});
}

// Reads back the single part that poolName put in. This only takes the name apart; whether such a
// pool exists is for poolNamed to find out.
std::optional<std::string> poolOf(smis::SystemScope &scope, const smis::ObjectName &name) {
    auto parts = smis::instanceIDOf(scope, name, smis::classes::pool, poolKind, 1);
    return parts ? std::optional<std::string>((*parts)[0]) : std::nullopt;
}

// Gives nothing in three cases the caller cannot tell apart: the name is not a pool's, the pools
// could not be read, or no pool has that name.
std::optional<provutil::StoragePoolSpace> poolNamed(smis::SystemScope &scope, const smis::ObjectName &name) {
    std::optional<std::string> pool = poolOf(scope, name);
    if (!pool) return std::nullopt;
    std::vector<provutil::StoragePoolSpace> pools;
    if (!scope.readPools(pools)) return std::nullopt;
    for (const provutil::StoragePoolSpace &space : pools)
        if (space.name == *pool) return space;
    return std::nullopt;
}

namespace {

using provutil::CacheData;
using provutil::StoragePoolSpace;
using smis::CimObject;
using smis::NamedValue;
using smis::ObjectName;
using smis::ObjectSink;
using smis::PairSink;
using smis::SystemScope;
using smis::Value;
namespace classes = smis::classes;

constexpr const char *firmwareKind = "FW";
// Used for both NameFormat and NameNamespace. The value Other needs its companion property,
// OtherNameFormat or OtherNameNamespace, to say what is meant.
constexpr std::uint16_t nameFormatOther = 1;
constexpr std::uint16_t nameFormatNaa = 9;
constexpr std::uint16_t nameNamespaceVpd83Type3 = 2;
constexpr std::uint16_t accessReadWrite = 3;
constexpr std::uint16_t classificationFirmware = 10;

// ---------------------------------------------------------------- volumes

CimObject volumeObject(SystemScope &scope, const std::string &path, const storageapi::CachedLun &lun) {
    // The object is named by the LUN's uuid, not its path or NAA identifier. getVolume depends on
    // this, as it finds the LUN through lunPathsByUuid.
    CimObject object{smis::deviceName(scope, classes::volume, lun.uuid), {}};
    // Whole blocks only: the division drops any remainder. With 512-byte blocks, for example, a
    // LUN of 1 MiB would have 2048.
    const std::uint64_t blocks = lun.size / blockSize;
    // In the other branch, OtherIdentifyingInfo and IdentifyingDescriptions are parallel arrays:
    // entry i of the second describes entry i of the first, so change them together.
    if (lun.naa.empty()) {  // a storage system that gives no NAA identifier: the LUN's own identifier
        object.set("Name", Value::string(lun.uuid))
            .set("NameFormat", Value::uint16(nameFormatOther))
            .set("OtherNameFormat", Value::string("KAVEL LUN identifier"))
            .set("NameNamespace", Value::uint16(nameFormatOther))
            .set("OtherNameNamespace", Value::string("KAVEL storage system"));
    } else {
        // The identifier a host reads in VPD page 0x83 and as the unit serial number.
        object.set("Name", Value::string(lun.naa))
            .set("NameFormat", Value::uint16(nameFormatNaa))
            .set("NameNamespace", Value::uint16(nameNamespaceVpd83Type3))
            .set("OtherIdentifyingInfo", Value::strings({lun.naa, lun.uuid}))
            .set("IdentifyingDescriptions", Value::strings({"SCSI unit serial number", "KAVEL LUN identifier"}));
    }
    object.set("ElementName", Value::string(path))
        .set("Caption", Value::string("KAVEL LUN"))
        .set("BlockSize", Value::uint64(blockSize))
        .set("NumberOfBlocks", Value::uint64(blocks))
        .set("ConsumableBlocks", Value::uint64(blocks))
        .set("Access", Value::uint16(accessReadWrite))
        .set("Primordial", Value::boolean(false))
        .set("OperationalStatus", smis::operationalStatusOK())
        .set("EnabledState", smis::enabledStateEnabled());
    return object;
}

void listVolumes(SystemScope &scope, const ObjectSink &sink) {
    smis::sinkObjects(
        scope, provutil::kLuns, smis::lunPaths,
        [&](const CacheData &data, const std::string &path, std::vector<CimObject> &volumes) {
            // A path without an entry in lunsByPath adds nothing, so no half-filled volume reaches
            // the sink.
            if (auto lun = data.lunsByPath.find(path); lun != data.lunsByPath.end())
                volumes.push_back(volumeObject(scope, path, lun->second));
        },
        sink);
}

// Goes from the name to the uuid, from the uuid to the path, and from the path to the LUN. If a
// step finds nothing, or the callback does not run, volume stays empty and the caller gets
// nullopt.
std::optional<CimObject> getVolume(SystemScope &scope, const ObjectName &name) {
    std::optional<std::string> uuid = smis::deviceIDOf(scope, name, classes::volume);
    if (!uuid) return std::nullopt;
    std::optional<CimObject> volume;
    scope.read(provutil::kLuns, [&](const CacheData &data) {
        auto path = data.lunPathsByUuid.find(*uuid);
        if (path == data.lunPathsByUuid.end()) return;
        auto lun = data.lunsByPath.find(path->second);
        // The object is built inside the callback, where the references into the cached data are
        // at hand.
        if (lun != data.lunsByPath.end()) volume = volumeObject(scope, lun->first, lun->second);
    });
    return volume;
}

// ---------------------------------------------------------------- pools

CimObject poolObject(SystemScope &scope, const StoragePoolSpace &pool) {
    // Serves both kinds of pool. The aggregate is marked primordial because the volumes draw their
    // space from it, as poolsToElements reports; a volume named vol0 becomes "Volume vol0" in
    // ElementName but stays "vol0" in PoolID.
    CimObject object{poolName(scope, pool.name), {}};
    object.set("PoolID", Value::string(pool.name))
        .set("Name", Value::string(pool.name))
        .set("ElementName", Value::string(pool.aggregate ? "Aggregate " + pool.name : "Volume " + pool.name))
        .set("Primordial", Value::boolean(pool.aggregate))
        .set("TotalManagedSpace", Value::uint64(pool.totalBytes))
        .set("RemainingManagedSpace", Value::uint64(pool.freeBytes))
        .set("OperationalStatus", smis::operationalStatusOK());
    return object;
}

void listPools(SystemScope &scope, const ObjectSink &sink) {
    std::vector<StoragePoolSpace> pools;
    // A failed read ends the listing with nothing sent to the sink.
    if (!scope.readPools(pools)) return;
    for (const StoragePoolSpace &pool : pools)
        if (!sink(poolObject(scope, pool))) return;
}

std::optional<CimObject> getPool(SystemScope &scope, const ObjectName &name) {
    std::optional<StoragePoolSpace> pool = poolNamed(scope, name);
    if (!pool) return std::nullopt;
    return poolObject(scope, *pool);
}

// ---------------------------------------------------------------- firmware

ObjectName firmwareName(SystemScope &scope, const std::string &version) {
    // The version is part of the name, so the name changes when the system's firmware does.
    return smis::instanceName(scope, classes::softwareIdentity, firmwareKind, {version});
}

std::optional<CimObject> firmwareObject(SystemScope &scope) {
    provutil::SystemIdentity identity;
    if (!scope.readIdentity(identity)) return std::nullopt;
    CimObject object{firmwareName(scope, identity.version), {}};
    object.set("ElementName", Value::string("KAVEL storage system firmware"))
        .set("Name", Value::string("KAVEL firmware"))
        .set("VersionString", Value::string(identity.version))
        .set("Manufacturer", Value::string("KAVEL"))
        .set("Classifications", Value::uint16s({classificationFirmware}))
        .set("IsEntity", Value::boolean(true));
    return object;
}

void listFirmware(SystemScope &scope, const ObjectSink &sink) {
    // At most one object exists, so the sink's answer does not matter here.
    if (std::optional<CimObject> firmware = firmwareObject(scope)) sink(std::move(*firmware));
}

std::optional<CimObject> getFirmware(SystemScope &scope, const ObjectName &name) {
    // The class is tested first, so a name of another class costs no read of the system's
    // identity.
    if (!name.isOfClass(classes::softwareIdentity)) return std::nullopt;
    std::optional<CimObject> firmware = firmwareObject(scope);
    // The whole name is compared with that of the running firmware, so a name holding an earlier
    // version finds nothing.
    if (!firmware || !smis::sameObject(firmware->name, name)) return std::nullopt;
    return firmware;
}

// ---------------------------------------------------------------- associations

void systemToDevices(SystemScope &scope, const ObjectName *system, const ObjectName *device, const PairSink &sink) {
    // A given system that is not this one has no pairs here, so the function ends before listing
    // anything.
    if (system != nullptr && !smis::isSystem(scope, *system)) return;
    const ObjectName group = smis::systemObjectName(scope);
    if (device != nullptr) {
        // With a device given, its class definition is looked up and its own get confirms that the
        // device exists. This avoids listing every device, and classes not marked partOfSystem are
        // turned away.
        const smis::ClassDef *definition = smis::classDefNamed(device->className);
        if (definition == nullptr || !definition->partOfSystem) return;
        if (std::optional<CimObject> found = definition->get(scope, *device)) sink(group, found->name, {});
        return;
    }
    // The list functions return nothing, so the sink's last answer is kept here. Without it, a
    // sink that had asked to stop would be called again for the next class.
    bool more = true;
    for (const smis::ClassDef *definition : smis::systemDeviceClasses()) {
        definition->list(scope, [&](CimObject &&object) {
            // The scope holds a pointer to the whole object just while the sink runs. It must be
            // cleared before the callback returns, since the object does not outlive the listing;
            // the sink's answer is therefore saved first.
            scope.showWhole(&object);
            more = sink(group, object.name, {});
            scope.showWhole(nullptr);
            return more;
        });
        if (!more || scope.failed()) return;
    }
}

void systemToPools(SystemScope &scope, const ObjectName *system, const ObjectName *pool, const PairSink &sink) {
    if (system != nullptr && !smis::isSystem(scope, *system)) return;
    const ObjectName group = smis::systemObjectName(scope);
    if (pool != nullptr) {
        // poolNamed serves as the existence test, so a well-formed name of a pool that does not
        // exist gives no pair.
        if (poolNamed(scope, *pool)) sink(group, *pool, {});
        return;
    }
    listPools(scope, [&](CimObject &&object) { return sink(group, object.name, {}); });
}

// The aggregate gives each volume the space its LUNs take; each volume gives its LUNs theirs.
void poolsToElements(SystemScope &scope, const ObjectName *pool, const ObjectName *element, const PairSink &sink) {
    std::vector<StoragePoolSpace> pools;
    if (!scope.readPools(pools)) return;
    // Points into pools, which must not change from here on. It stays null when no pool is an
    // aggregate, and the aggregate's pairs are then skipped.
    const StoragePoolSpace *aggregate = nullptr;
    for (const StoragePoolSpace &space : pools)
        if (space.aggregate) aggregate = &space;
    std::optional<std::string> givenPool;
    if (pool != nullptr && !(givenPool = poolOf(scope, *pool))) return;
    // The element may be a pool or a LUN, so at most one of these two is set; a name that is
    // neither ends the call.
    std::optional<std::string> givenElementPool, givenUuid;
    if (element != nullptr) {
        givenElementPool = poolOf(scope, *element);
        if (!givenElementPool && !(givenUuid = smis::deviceIDOf(scope, *element, classes::volume))) return;
    }
    // Pairs of the aggregate with its volumes. They are left out when the element is a LUN or the
    // given pool is not the aggregate: for pool vol0 with an open element, just the LUN pairs
    // below remain.
    if (aggregate != nullptr && !givenUuid && (!givenPool || *givenPool == aggregate->name)) {
        for (const StoragePoolSpace &space : pools) {
            // The aggregate is not an element of itself, and a given element pool leaves only the
            // volume of that name.
            if (space.aggregate || (givenElementPool && *givenElementPool != space.name)) continue;
            if (!sink(poolName(scope, aggregate->name), poolName(scope, space.name),
                      {{"SpaceConsumed", Value::uint64(space.usedBytes)}}))
                return;
        }
    }
    // A pool given as the element cannot be a LUN, so reading the LUNs would be wasted.
    if (givenElementPool) return;
    using Allocation = std::tuple<std::string, std::string, std::uint64_t>;  // volume pool, uuid, space it takes
    // Works in three steps: choose the paths, copy out what each pair needs, then build the names
    // and call the sink. The tuples hold copies, so the last step does not depend on the cached
    // data.
    smis::sinkInBatches<Allocation>(
        scope, provutil::kLuns,
        [&](const CacheData &data, std::vector<std::string> &paths) {
            // A given LUN is looked up directly instead of going through all paths; an unknown
            // uuid leaves paths empty and so gives no pairs.
            if (!givenUuid) return smis::lunPaths(data, paths);
            if (auto path = data.lunPathsByUuid.find(*givenUuid); path != data.lunPathsByUuid.end())
                paths.emplace_back(path->second);
        },
        [&](const CacheData &data, const std::string &path, std::vector<Allocation> &allocations) {
            auto lun = data.lunsByPath.find(path);
            // The LUN's volume is the pool it draws from, so a given pool is matched against that.
            if (lun != data.lunsByPath.end() && (!givenPool || *givenPool == lun->second.volume))
                allocations.emplace_back(lun->second.volume, lun->second.uuid, lun->second.used);
        },
        [&](Allocation &&allocation) {
            // Here size is the LUN's used space, not the full size that volumeObject turns into
            // blocks; the two can differ.
            const auto &[volume, uuid, size] = allocation;
            return sink(poolName(scope, volume), smis::deviceName(scope, classes::volume, uuid),
                        {{"SpaceConsumed", Value::uint64(size)}});
        });
}

// Shared by two associations that hold the same pair in opposite order. systemFirst says which end
// is the system, both when reading the given ends and when passing the pair to the sink.
void firmwareOfSystem(SystemScope &scope, const ObjectName *end0, const ObjectName *end1, bool systemFirst,
                      const PairSink &sink) {
    const ObjectName *system = systemFirst ? end0 : end1;
    const ObjectName *software = systemFirst ? end1 : end0;
    // Both given ends are checked by name first, so a mismatch returns before the identity is
    // read.
    if (system != nullptr && !smis::isSystem(scope, *system)) return;
    if (software != nullptr && !software->isOfClass(classes::softwareIdentity)) return;
    std::optional<CimObject> firmware = firmwareObject(scope);
    if (!firmware || (software != nullptr && !smis::sameObject(firmware->name, *software))) return;
    const ObjectName systemName = smis::systemObjectName(scope);
    if (systemFirst)
        sink(systemName, firmware->name, {});
    else
        sink(firmware->name, systemName, {{"ElementSoftwareStatus", Value::uint16s({2})}});  // Current
}

void installedSoftware(SystemScope &scope, const ObjectName *system, const ObjectName *software, const PairSink &sink) {
    firmwareOfSystem(scope, system, software, true, sink);
}

void elementSoftware(SystemScope &scope, const ObjectName *software, const ObjectName *system, const PairSink &sink) {
    firmwareOfSystem(scope, software, system, false, sink);
}

// Volumes alone have the flag set here. Pools and firmware are tied to the system by associations
// of their own: hostedStoragePool and the two software ones.
const smis::ClassDef volumeClass{classes::volume, true, listVolumes, getVolume};
const smis::ClassDef poolClass{classes::pool, false, listPools, getPool};
const smis::ClassDef firmwareClass{classes::softwareIdentity, false, listFirmware, getFirmware};

// The order of the two role names must match the order of the function's ends and of the names it
// passes to the sink: here the system is first and the device second.
const smis::AssocDef systemDevice{classes::systemDevice, {"GroupComponent", "PartComponent"}, nullptr,
                                  systemToDevices};
const smis::AssocDef hostedStoragePool{classes::hostedStoragePool, {"GroupComponent", "PartComponent"}, nullptr,
                                       systemToPools};
const smis::AssocDef allocatedFromStoragePool{classes::allocatedFromStoragePool, {"Antecedent", "Dependent"},
                                              nullptr, poolsToElements};
const smis::AssocDef installedSoftwareIdentity{classes::installedSoftwareIdentity, {"System", "InstalledSoftware"},
                                               nullptr, installedSoftware};
// Antecedent is the software, so the ends are reversed from installedSoftwareIdentity and
// elementSoftware passes false for systemFirst.
const smis::AssocDef elementSoftwareIdentity{classes::elementSoftwareIdentity, {"Antecedent", "Dependent"}, nullptr,
                                             elementSoftware};

}  // namespace

// Holds pointers to the definitions above, so they must live as long as the provider does; being
// at namespace scope, they do. A new class or association has to be added to these lists as well
// as defined.
const smis::ProviderDef provider{
    "KAVEL_ArrayProvider",
    {&volumeClass, &poolClass, &firmwareClass},
    {&systemDevice, &hostedStoragePool, &allocatedFromStoragePool, &installedSoftwareIdentity,
     &elementSoftwareIdentity},
    {},
};

}  // namespace kavel::arrayprofile

// The storage providers benchmark looks up KAVEL_ArrayProvider_Create_AssociationMI by name with
// dlsym, so renaming the provider means changing that lookup too.
KAVEL_SMIS_FACTORIES(KAVEL_ArrayProvider, kavel::arrayprofile::provider)
