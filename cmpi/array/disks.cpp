// The Disk Drive Lite profile: the disks the storage system's aggregate is made of. Each disk is a disk
// drive of the system, realised by its package, with its medium a primordial extent that is a component
// of the primordial pool (the aggregate).
#include "cmpi/array/array.h"

#include "cmpi/smis/mi.h"
#include "cmpi/smis/names.h"

#include <functional>
#include <string>
#include <vector>

namespace kavel::arrayprofile {
namespace {

using provutil::StorageDisk;
using smis::CimObject;
using smis::ObjectName;
using smis::ObjectSink;
using smis::PairSink;
using smis::SystemScope;
using smis::Value;
namespace classes = smis::classes;

// Used both to build a package's name and to read it back in diskOfPackage. The two must agree, or
// packages that are listed could not be fetched by name.
constexpr const char *packageKind = "DISK";
// MediaAccessDevice.Capabilities: random access, supports writing.
constexpr std::uint16_t capabilityRandomAccess = 3;
// Given for each disk alike, together with random access; nothing read from the disk decides it.
constexpr std::uint16_t capabilitySupportsWriting = 4;
// PhysicalPackage.RemovalConditions: removable when on or off.
constexpr std::uint16_t removableWhenOnOrOff = 4;

// The callers simply loop over the result, so an empty list makes enumerations and associations
// empty and makes a get answer nothing.
std::vector<StorageDisk> disksOf(SystemScope &scope) {
    std::vector<StorageDisk> disks;
    scope.readDisks(disks);
    return disks;
}

// Drive, extent and package are all named after disk.name. The diskOf functions below turn such
// names back into it, so a change to one side needs the same change on the other.
ObjectName driveName(SystemScope &scope, const StorageDisk &disk) { return smis::deviceName(scope, classes::diskDrive, disk.name); }
ObjectName extentName(SystemScope &scope, const StorageDisk &disk) { return smis::deviceName(scope, classes::diskExtent, disk.name); }
ObjectName packageName(SystemScope &scope, const StorageDisk &disk) {
    return smis::physicalElementName(scope, classes::diskPackage, packageKind, disk.name);
}

// Vendor "V", type "SSD" and name "d1" give "V SSD disk d1".
std::string describe(const StorageDisk &disk) { return disk.vendor + " " + disk.type + " disk " + disk.name; }

// MaxMediaSize is divided down to whole kilobytes, so up to 1023 bytes are dropped; the extent's
// block count tells the size in the disk's own blocks.
CimObject driveObject(SystemScope &scope, const StorageDisk &disk) {
    CimObject object{driveName(scope, disk), {}};
    object.set("Name", Value::string(disk.name))
        .set("ElementName", Value::string(disk.name))
        .set("Caption", Value::string(describe(disk)))
        .set("Capabilities", Value::uint16s({capabilityRandomAccess, capabilitySupportsWriting}))
        .set("DefaultBlockSize", Value::uint64(disk.blockBytes))
        .set("MaxMediaSize", Value::uint64(disk.sizeBytes / 1024))  // in kilobytes
        .set("OperationalStatus", smis::operationalStatusOK())
        .set("EnabledState", smis::enabledStateEnabled());
    return object;
}

CimObject extentObject(SystemScope &scope, const StorageDisk &disk) {
    CimObject object{extentName(scope, disk), {}};
    // A disk that reports no block size gets 0 blocks, which avoids a division by zero. Otherwise
    // only whole blocks count: 1000000 bytes in blocks of 4096 make 244.
    const std::uint64_t blocks = disk.blockBytes == 0 ? 0 : disk.sizeBytes / disk.blockBytes;
    object.set("Name", Value::string(disk.name))
        .set("ElementName", Value::string("Medium of disk " + disk.name))
        .set("Primordial", Value::boolean(true))
        .set("BlockSize", Value::uint64(disk.blockBytes))
        .set("NumberOfBlocks", Value::uint64(blocks))
        .set("ConsumableBlocks", Value::uint64(blocks))
        .set("OperationalStatus", smis::operationalStatusOK())
        .set("EnabledState", smis::enabledStateEnabled());
    return object;
}

// Identity data such as model and serial number is shown here and not on the drive, which carries
// the vendor only within its caption.
CimObject packageObject(SystemScope &scope, const StorageDisk &disk) {
    CimObject object{packageName(scope, disk), {}};
    object.set("ElementName", Value::string("Package of disk " + disk.name))
        .set("Manufacturer", Value::string(disk.vendor))
        .set("Model", Value::string(disk.model))
        .set("SerialNumber", Value::string(disk.serial))
        .set("RemovalConditions", Value::uint16(removableWhenOnOrOff))
        .set("OperationalStatus", smis::operationalStatusOK());
    return object;
}

// The disk an object of a disk's class names; nothing when it names none of this system.
using DiskOf = std::optional<std::string> (*)(SystemScope &scope, const ObjectName &name);
// This and the next two share one signature, so getOne and endOf can take any of them as a DiskOf.
std::optional<std::string> diskOfDrive(SystemScope &scope, const ObjectName &name) {
    return smis::deviceIDOf(scope, name, classes::diskDrive);
}
std::optional<std::string> diskOfExtent(SystemScope &scope, const ObjectName &name) {
    return smis::deviceIDOf(scope, name, classes::diskExtent);
}
std::optional<std::string> diskOfPackage(SystemScope &scope, const ObjectName &name) {
    return smis::physicalElementOf(scope, name, classes::diskPackage, packageKind);
}

using Build = CimObject (*)(SystemScope &scope, const StorageDisk &disk);

// Stops as soon as the sink answers false, so the remaining objects are not built.
void listEach(SystemScope &scope, const ObjectSink &sink, Build build) {
    for (const StorageDisk &disk : disksOf(scope))
        if (!sink(build(scope, disk))) return;
}

// Works in two steps: diskOf takes the disk's name out of the object name, or rejects it, and the
// loop then checks that the aggregate has such a disk. A well-formed name of a disk that is not in
// the list therefore gives nothing.
std::optional<CimObject> getOne(SystemScope &scope, const ObjectName &name, DiskOf diskOf, Build build) {
    std::optional<std::string> wanted = diskOf(scope, name);
    if (!wanted) return std::nullopt;
    for (const StorageDisk &disk : disksOf(scope))
        if (disk.name == *wanted) return build(scope, disk);
    return std::nullopt;
}

void listDrives(SystemScope &scope, const ObjectSink &sink) { listEach(scope, sink, driveObject); }
void listExtents(SystemScope &scope, const ObjectSink &sink) { listEach(scope, sink, extentObject); }
void listPackages(SystemScope &scope, const ObjectSink &sink) { listEach(scope, sink, packageObject); }
std::optional<CimObject> getDrive(SystemScope &scope, const ObjectName &name) { return getOne(scope, name, diskOfDrive, driveObject); }
std::optional<CimObject> getExtent(SystemScope &scope, const ObjectName &name) { return getOne(scope, name, diskOfExtent, extentObject); }
std::optional<CimObject> getPackage(SystemScope &scope, const ObjectName &name) {
    return getOne(scope, name, diskOfPackage, packageObject);
}

// One end of a pair of each disk: how it is named, and whether a given end is it.
struct DiskEnd {
    // Builds the name of this end for a given disk, for use in the pair handed on.
    std::function<ObjectName(SystemScope &, const StorageDisk &)> name;
    // A std::function, as the test made by endOf captures its diskOf and so could not be a plain
    // function pointer.
    std::function<bool(SystemScope &, const ObjectName &, const StorageDisk &)> is;
};

// Joins a naming function with its reverse. The two must belong to the same class, or a given end
// would never match the name that is handed on.
DiskEnd endOf(ObjectName (*name)(SystemScope &, const StorageDisk &), DiskOf diskOf) {
    return {name, [diskOf](SystemScope &scope, const ObjectName &given, const StorageDisk &disk) {
                // diskOf gives an empty optional for a name of another class or system, and that
                // equals no disk name, so such an end simply matches nothing.
                return diskOf(scope, given) == disk.name;
            }};
}

// The pairs of each disk whose given ends (when given) are its own.
void pairsOfDisks(SystemScope &scope, const ObjectName *end0, const ObjectName *end1, const PairSink &sink,
                  const DiskEnd &first, const DiskEnd &second, const std::vector<smis::NamedValue> &properties = {}) {
    // One loop serves every direction: with both ends NULL each disk gives a pair, with one end
    // given only the disks it belongs to, and with both given the pair only if they are of the
    // same disk.
    for (const StorageDisk &disk : disksOf(scope)) {
        if ((end0 != nullptr && !first.is(scope, *end0, disk)) || (end1 != nullptr && !second.is(scope, *end1, disk)))
            continue;
        // Each pair gets its own copy of the properties, so the list is still whole for the next
        // disk.
        if (!sink(first.name(scope, disk), second.name(scope, disk), std::vector<smis::NamedValue>(properties))) return;
    }
}

// Drive and extent are matched by disk, one to one. FixedMedia is the same for each pair, as the
// medium cannot be taken out of its drive.
void driveToMedium(SystemScope &scope, const ObjectName *drive, const ObjectName *extent, const PairSink &sink) {
    pairsOfDisks(scope, drive, extent, sink, endOf(driveName, diskOfDrive), endOf(extentName, diskOfExtent),
                 {{"FixedMedia", Value::boolean(true)}});
}

// The package comes first, as it is the Antecedent of the association; swapping the ends would
// turn the relation round.
void packageToDrive(SystemScope &scope, const ObjectName *package, const ObjectName *drive, const PairSink &sink) {
    pairsOfDisks(scope, package, drive, sink, endOf(packageName, diskOfPackage), endOf(driveName, diskOfDrive));
}

void aggregateToMedia(SystemScope &scope, const ObjectName *pool, const ObjectName *extent, const PairSink &sink) {
    // Written out by hand instead of through endOf, because this end is a pool found by
    // disk.aggregate and not by the disk's name. Many disks share it: given the aggregate, the
    // loop yields one pair for each of its disks; given an extent, it yields the one pool that
    // disk is in.
    const DiskEnd aggregate{[](SystemScope &at, const StorageDisk &disk) { return poolName(at, disk.aggregate); },
                            [](SystemScope &at, const ObjectName &given, const StorageDisk &disk) {
                                // A name that is no pool gives an empty optional and so matches no
                                // disk.
                                return poolOf(at, given) == disk.aggregate;
                            }};
    pairsOfDisks(scope, pool, extent, sink, aggregate, endOf(extentName, diskOfExtent));
}

const smis::ClassDef driveClass{classes::diskDrive, true, listDrives, getDrive};
const smis::ClassDef extentClass{classes::diskExtent, true, listExtents, getExtent};
const smis::ClassDef packageClass{classes::diskPackage, false, listPackages, getPackage};
// In this and the next two definitions the role names follow the order of the first and second end
// in the function beside them, so both have to be changed together.
const smis::AssocDef mediaPresent{classes::mediaPresent, {"Antecedent", "Dependent"}, nullptr, driveToMedium};
const smis::AssocDef realizes{classes::realizes, {"Antecedent", "Dependent"}, nullptr, packageToDrive};
const smis::AssocDef componentExtent{classes::associatedComponentExtent, {"GroupComponent", "PartComponent"}, nullptr,
                                     aggregateToMedia};

}  // namespace

// The last list is empty because this profile offers no methods: the disks can be read but not
// changed through it.
const smis::ProviderDef diskDriveLiteProvider{
    "KAVEL_DiskDriveLiteProvider",
    {&driveClass, &extentClass, &packageClass},
    {&mediaPresent, &realizes, &componentExtent},
    {},
};

}  // namespace kavel::arrayprofile

KAVEL_SMIS_FACTORIES(KAVEL_DiskDriveLiteProvider, kavel::arrayprofile::diskDriveLiteProvider)
