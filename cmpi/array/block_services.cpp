// The Block Services package of the Array profile: the storage configuration service of each storage
// system, which creates volumes (LUNs) in a volume pool, resizes them and returns them to their pool, and
// the capabilities that say so. A call is carried out before it is answered (return value 0), but for a
// creation or resize the storage system carries on as a task (a large thick volume is zeroed), which is
// answered 4096 with its job (cmpi/array/jobs.h).
#include "cmpi/array/array.h"
#include "cmpi/array/jobs.h"

#include "cmpi/smis/cmpi_convert.h"
#include "cmpi/smis/mi.h"
#include "cmpi/smis/names.h"
#include "common/xml_text.h"
#include "support/provutil/intent_journal.h"
#include "support/storageapi/filer_cache.h"

#include <string>
#include <vector>

namespace kavel::arrayprofile {

// The error goes into the scope's status, and the 0 returned is only something to hand back. That
// lets a method write "return refuse(...)" in one step; a caller that must return something else,
// such as readElementArguments, drops the 0 and gives back nothing.
CMPIUint32 refuse(smis::SystemScope &scope, const std::string &reason) {
    raiseCMPIError(scope.broker(), &scope.status(), CMPI_RC_ERR_INVALID_PARAMETER,
                   (std::string(smis::classes::storageConfigurationService) + ": " + reason).c_str());
    return 0;
}

namespace {

using provutil::CacheData;
using provutil::StoragePoolSpace;
using smis::CimObject;
using smis::ObjectName;
using smis::ObjectSink;
using smis::PairSink;
using smis::SystemScope;
using smis::Value;
namespace classes = smis::classes;

// Kind and ID are fixed because there is one capabilities instance for each system, shared by the
// service and its volume pools. capabilitiesName builds the name from both, and getCapabilities
// compares against the same name.
constexpr const char *capabilitiesKind = "SCC";
constexpr const char *capabilitiesID = "volumes";

// Also returned after a failure: the status in the scope then carries the error, so 0 by itself
// does not say that the change was made.
constexpr CMPIUint32 methodSuccess = 0;
// Goes back with the scope's status still OK, since the client has to read both this value and the
// Size beside it.
constexpr CMPIUint32 sizeNotSupported = 4097;

// SupportedSynchronousActions.
constexpr std::uint16_t actionElementCreation = 5;
// Listed as synchronous only: returnToStoragePool asks sendChange for no task, so a return is
// never answered with a job.
constexpr std::uint16_t actionElementReturn = 6;
constexpr std::uint16_t actionElementModification = 7;
// SupportedStorageElementFeatures.
constexpr std::uint16_t featureVolumeCreation = 3;
// Stands for the resize path, which is taken when TheElement is given.
constexpr std::uint16_t featureVolumeModification = 5;
// One InPool reference is read for each call, so a volume comes from a single pool.
constexpr std::uint16_t featureSingleInPool = 6;
// Growth and reduction both hold because nearestSize uses the present size only to raise the upper
// limit and never as a lower one.
constexpr std::uint16_t featureCapacityExpansion = 12;
constexpr std::uint16_t featureCapacityReduction = 13;

// A LUN's name within its volume, as the storage system takes it.
constexpr std::size_t maxLunNameBytes = 64;

// ---------------------------------------------------------------- the service and its capabilities

CimObject serviceObject(SystemScope &scope) {
    // Built anew for each call from the scope; listServices and getService share it, so an
    // enumeration and a get show the same properties.
    return smis::runningService(smis::storageConfigurationServiceName(scope), "KAVEL storage configuration service");
}

// There is a single service, so the sink's answer whether it wants more does not matter here.
void listServices(SystemScope &scope, const ObjectSink &sink) { sink(serviceObject(scope)); }

// Any name but that of this system's own service is answered with nothing, not with an error.
std::optional<CimObject> getService(SystemScope &scope, const ObjectName &name) {
    if (!smis::sameObject(name, smis::storageConfigurationServiceName(scope))) return std::nullopt;
    return serviceObject(scope);
}

ObjectName capabilitiesName(SystemScope &scope) {
    return smis::instanceName(scope, classes::storageConfigurationCapabilities, capabilitiesKind, {capabilitiesID});
}

// What the methods below do: thick and thin volumes created in one volume pool, grown and shrunk, and
// returned, each before the call is answered.
CimObject capabilitiesObject(SystemScope &scope) {
    // These lists are promises to clients and have to change together with the methods below.
    // Creation and modification stand in both action lists because either may end at once (0) or
    // go on as a task (4096).
    CimObject object{capabilitiesName(scope), {}};
    object.set("ElementName", Value::string("KAVEL volume configuration capabilities"))
        .set("SupportedStorageElementTypes", Value::uint16s({elementStorageVolume, elementThinStorageVolume}))
        .set("SupportedSynchronousActions",
             Value::uint16s({actionElementCreation, actionElementReturn, actionElementModification}))
        .set("SupportedAsynchronousActions", Value::uint16s({actionElementCreation, actionElementModification}))
        .set("SupportedStorageElementFeatures",
             Value::uint16s({featureVolumeCreation, featureVolumeModification, featureSingleInPool,
                             featureCapacityExpansion, featureCapacityReduction}))
        .set("SupportedStoragePoolFeatures", Value::uint16s({}));
    return object;
}

void listCapabilities(SystemScope &scope, const ObjectSink &sink) { sink(capabilitiesObject(scope)); }

std::optional<CimObject> getCapabilities(SystemScope &scope, const ObjectName &name) {
    if (!smis::sameObject(name, capabilitiesName(scope))) return std::nullopt;
    return capabilitiesObject(scope);
}

// An end that is NULL is left open, and a given end must match. Since there is one system and one
// service, the result is one pair or none.
void systemToService(SystemScope &scope, const ObjectName *system, const ObjectName *service, const PairSink &sink) {
    if (system != nullptr && !smis::isSystem(scope, *system)) return;
    if (service != nullptr && !smis::sameObject(*service, smis::storageConfigurationServiceName(scope))) return;
    sink(smis::systemObjectName(scope), smis::storageConfigurationServiceName(scope), {});
}

// The service and every volume pool share the configuration capabilities, and each volume pool has its
// storage capabilities; the aggregate makes no volumes itself.
void elementsToCapabilities(SystemScope &scope, const ObjectName *element, const ObjectName *capabilities,
                            const PairSink &sink) {
    // True when the pairs with the shared configuration capabilities are wanted. When the given
    // capabilities are something else they may still be a pool's storage capabilities, so the
    // pools below are walked in either case.
    const bool configuration = capabilities == nullptr || smis::sameObject(*capabilities, capabilitiesName(scope));
    const ObjectName service = smis::storageConfigurationServiceName(scope);
    auto characteristics = [] { return std::vector<smis::NamedValue>{{"Characteristics", Value::uint16s({2, 3})}}; };
    // When the service itself is the given element its pair is all there is, so the function
    // returns before the pools are read. With no element given it goes on to the pools, unless the
    // sink has had enough.
    if (element == nullptr || smis::sameObject(*element, service))
        if ((configuration && !sink(service, capabilitiesName(scope), characteristics())) || element != nullptr) return;
    std::vector<StoragePoolSpace> pools;
    if (!scope.readPools(pools)) return;
    // A given element that is not the service has to be a pool of this system; otherwise it has no
    // capabilities here and nothing is handed on.
    std::optional<std::string> givenPool = element != nullptr ? poolOf(scope, *element) : std::nullopt;
    if (element != nullptr && !givenPool) return;
    for (const StoragePoolSpace &pool : pools) {
        // If the given element is the aggregate, this skips it as well, and the result is empty.
        if (pool.aggregate || (givenPool && *givenPool != pool.name)) continue;
        if (configuration && !sink(poolName(scope, pool.name), capabilitiesName(scope), characteristics())) return;
        // Gets the caller's capabilities filter unchanged and applies it itself, which is why this
        // call does not depend on configuration.
        if (!sinkPoolStorageCapabilities(scope, pool.name, capabilities, sink)) return;
    }
}

// ---------------------------------------------------------------- methods

bool isLunNamePart(const std::string &name) {
    // The name becomes the last part of a path "/vol/<pool>/<name>". Refusing '/' keeps it from
    // naming something outside the pool, and refusing a leading '.' also rules out "." and "..".
    // The length counts bytes, and the ranges are spelled out so that letters beyond ASCII are
    // refused.
    if (name.empty() || name.size() > maxLunNameBytes || name[0] == '.') return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
              c == '.'))
            return false;
    return true;
}

// A LUN's path in a volume pool.
std::string lunPath(const std::string &pool, const std::string &name) { return "/vol/" + pool + "/" + name; }

// The LUN path and volume of the volume a reference names; nothing when it names none of this system.
struct Volume {
    // The key of lunsByPath, and what lun-resize and lun-destroy take as their path parameter.
    std::string path;
    // A copy taken while the cache was being read, so it stays usable after the read has ended but
    // may be older than the storage system's present state.
    storageapi::CachedLun lun;
};

// Goes from the reference to a uuid, from the uuid to a path and from the path to the LUN. Nothing
// comes back both when the volume is unknown and when the cache could not be read, so a caller
// must look at scope.failed() before it says that there is no such volume.
std::optional<Volume> volumeNamed(SystemScope &scope, const CMPIObjectPath *reference) {
    std::optional<std::string> uuid = smis::deviceIDOf(scope, smis::fromPath(reference), classes::volume);
    if (!uuid) return std::nullopt;
    std::optional<Volume> volume;
    scope.read(provutil::kLuns, [&](const CacheData &data) {
        // Both lookups are checked: a uuid whose path has no LUN entry counts as no volume.
        auto path = data.lunPathsByUuid.find(*uuid);
        if (path == data.lunPathsByUuid.end()) return;
        if (auto lun = data.lunsByPath.find(path->second); lun != data.lunsByPath.end())
            volume = Volume{lun->first, lun->second};
    });
    return volume;
}

// The first name "volume<n>" from 1 that the pool does not hold.
std::string freeLunName(SystemScope &scope, const std::string &pool) {
    // With volume1 and volume3 in the pool the result is "volume2". The search ends because the
    // pool holds finitely many names. If the cache cannot be read the name stays empty, so
    // createVolume checks the scope before it builds a path from it.
    std::string name;
    scope.read(provutil::kLuns, [&](const CacheData &data) {
        for (unsigned number = 1;; ++number) {
            name = "volume" + std::to_string(number);
            if (data.lunsByPath.count(lunPath(pool, name)) == 0) return;
        }
    });
    return name;
}

// The size nearest to the one asked for that the pool can give a volume: whole blocks, at least one, at most
// what a volume may be and, for a thick volume, what the pool has left beside what it already takes (held).
std::uint64_t nearestSize(std::uint64_t asked, bool thin, const StoragePoolSpace &pool, std::uint64_t held) {
    // A thin volume is bounded by the pool's total size and not by its free space. A thick one may
    // take the free space plus what it already holds: with 5 GiB free and 10 GiB held the limit is
    // 15 GiB, if the pool is that large.
    std::uint64_t most = thin ? pool.totalBytes : std::min(pool.totalBytes, pool.freeBytes + held);
    // Rounded down, as rounding up would promise space the pool lacks: 1300 bytes become 1024.
    most -= most % blockSize;
    // Rounded up to whole blocks: 1000 leaves 488 over, so 24 are added to make 1024. The outer
    // remainder keeps a size that is already whole as it is; without it 1024 would become 1536.
    // Less than one block, also 0, becomes 512.
    std::uint64_t size = asked < blockSize ? blockSize : asked + (blockSize - asked % blockSize) % blockSize;
    // A pool with less than one block to give makes this 0, which the callers treat as not
    // supported.
    return size > most ? most : size;
}

// The nearest size goes out as Size, so the client can repeat the call with a value that fits. If
// the argument cannot be added, that failure replaces the scope's status.
CMPIUint32 answerSizeNotSupported(SystemScope &scope, CMPIArgs *out, std::uint64_t nearest) {
    CMPIValue value{};
    value.uint64 = nearest;
    if (out != nullptr) {
        CMPIStatus status = out->ft->addArg(out, "Size", &value, CMPI_uint64);
        if (status.rc != CMPI_RC_OK) scope.status() = status;
    }
    return sizeNotSupported;
}

// Writes the volume and its size to the OUT arguments; false (with the failure in the scope) when it cannot.
bool answerVolume(SystemScope &scope, CMPIArgs *out, const std::string &path) {
    // The LUN is looked up again by path after the change, because the uuid of a new volume is
    // only known from there and the size reported should be the one the storage system shows.
    std::optional<storageapi::CachedLun> lun;
    if (!scope.read(provutil::kLuns, [&](const CacheData &data) {
            if (auto found = data.lunsByPath.find(path); found != data.lunsByPath.end()) lun = found->second;
        }))
        return false;
    // The read itself worked but has no such path. This is raised as an error of its own, since
    // the caller would otherwise have nothing to put into TheElement.
    if (!lun) {
        raiseCMPIError(scope.broker(), &scope.status(), CMPI_RC_ERR_FAILED,
                       (std::string(classes::storageConfigurationService) + ": the storage system does not show volume " + path).c_str());
        return false;
    }
    // A caller that passes no OUT arguments still gets the check above that the volume exists.
    if (out == nullptr) return true;
    CMPIStatus status{CMPI_RC_OK, nullptr};
    CMPIValue element{};
    element.ref = smis::toPath(scope.broker(), smis::nameSpaceOf(scope.reference()).c_str(),
                               smis::deviceName(scope, classes::volume, lun->uuid), &status);
    // Each step runs only while the status is OK, so the first failure is the one that reaches the
    // scope and no argument is added from a reference that could not be made.
    if (status.rc == CMPI_RC_OK) status = out->ft->addArg(out, "TheElement", &element, CMPI_ref);
    CMPIValue size{};
    size.uint64 = lun->size;
    if (status.rc == CMPI_RC_OK) status = out->ft->addArg(out, "Size", &size, CMPI_uint64);
    if (status.rc != CMPI_RC_OK) scope.status() = status;
    return status.rc == CMPI_RC_OK;
}

// A change request, through the intent journal; false with the storage system's refusal in the scope. task:
// the id of the task that carries a long request on (empty: none).
bool sendChange(SystemScope &scope, const char *request, const storageapi::NamedValues &params,
                std::uint32_t *errorNumber = nullptr, std::string *task = nullptr) {
    KAVELStatus kstatus = {1, 0, nullptr};
    const bool passed = scope.sendChange(request, params, &kstatus, [task](const KAVELElement &answer) {
        // The answer need not hold a task id; then the caller's string stays empty, which means
        // that the change is already complete.
        const char *id = getResponseValue(&answer, "task");
        if (task != nullptr && id != nullptr) *task = id;
    });
    // The error number and the failure are both taken from kstatus before it is cleared below. The
    // number lets a caller tell one refusal from another, as createVolume does for lack of space.
    if (errorNumber != nullptr) *errorNumber = passed ? 0 : kstatus.errorNumber;
    if (!passed) scope.fail(kstatus);
    clearKAVELStatus(&kstatus);
    return passed;
}

// The arguments of CreateOrModifyElementFromStoragePool, each checked before any request.
struct ElementArguments {
    std::optional<std::string> elementName;
    std::optional<std::uint16_t> elementType;
    std::optional<std::uint64_t> size;
    // For the three references a null pointer means not given, once readElementArguments has
    // returned. TheElement decides between the two operations: set, the call is a resize; null, a
    // creation.
    const CMPIObjectPath *inPool = nullptr;
    const CMPIObjectPath *theElement = nullptr;
    const CMPIObjectPath *goal = nullptr;
};

// Returns nothing after a refusal, with the reason already in the scope, so the caller only has to
// hand back. Whether InPool or ElementType is needed depends on the operation and is left to
// createVolume.
std::optional<ElementArguments> readElementArguments(SystemScope &scope, const CMPIArgs *in) {
    ElementArguments arguments{smis::stringArg(in, "ElementName"), smis::uint16Arg(in, "ElementType"),
                               smis::uint64Arg(in, "Size"), smis::referenceArg(in, "InPool"),
                               smis::referenceArg(in, "TheElement"), smis::referenceArg(in, "Goal")};
    const std::pair<const char *, bool> typed[] = {{"ElementName", arguments.elementName.has_value()},
                                                   {"ElementType", arguments.elementType.has_value()},
                                                   {"Size", arguments.size.has_value()},
                                                   {"InPool", arguments.inPool != nullptr},
                                                   {"TheElement", arguments.theElement != nullptr},
                                                   {"Goal", arguments.goal != nullptr}};
    // The readers give nothing both for an absent argument and for one of another type. Telling
    // these apart matters most for TheElement: a wrongly typed one would otherwise pass as absent,
    // and a resize would turn into a creation.
    for (const auto &[name, read] : typed)
        if (!read && smis::argumentGiven(in, name)) {
            refuse(scope, std::string(name) + " is not of its declared type");
            return std::nullopt;
        }
    if (arguments.elementType && *arguments.elementType != elementStorageVolume &&
        *arguments.elementType != elementThinStorageVolume) {
        refuse(scope, "ElementType " + std::to_string(*arguments.elementType) +
                          " is not supported: 2 (StorageVolume, thick) or 5 (thinly provisioned StorageVolume)");
        return std::nullopt;
    }
    // Needed for a resize as well as for a creation; both functions read the value without
    // checking again.
    if (!arguments.size) {
        refuse(scope, "Size is required");
        return std::nullopt;
    }
    return arguments;
}

// Takes the arguments by value because goalRefusal may fill in elementType from the Goal.
CMPIUint32 createVolume(SystemScope &scope, ElementArguments arguments, CMPIArgs *out) {
    if (arguments.inPool == nullptr) return refuse(scope, "InPool is required to create a volume");
    std::optional<StoragePoolSpace> pool = poolNamed(scope, smis::fromPath(arguments.inPool));
    // Checked before the pool is, so that a failed read is not reported as a pool that does not
    // exist.
    if (scope.failed()) return methodSuccess;
    if (!pool) return refuse(scope, "InPool names no storage pool of this storage system");
    if (pool->aggregate)
        return refuse(scope, "InPool is the primordial pool " + pool->name + "; volumes are made in a volume pool");
    // Must come before the test for ElementType, since a Goal that fits supplies the type when the
    // client gave none.
    if (arguments.goal != nullptr)
        if (std::optional<std::string> refusal = goalRefusal(scope, arguments.goal, pool->name, arguments.elementType))
            return refuse(scope, *refusal);
    if (scope.failed()) return methodSuccess;
    if (!arguments.elementType) return refuse(scope, "ElementType (or a Goal) is required to create a volume");
    // An empty ElementName counts as not given, and freeLunName picks a name instead.
    if (arguments.elementName && !arguments.elementName->empty() && !isLunNamePart(*arguments.elementName))
        return refuse(scope, "ElementName '" + *arguments.elementName +
                                 "' is not a volume name: at most 64 letters, digits, '_', '-' and '.', not beginning with '.'");
    const bool thin = *arguments.elementType == elementThinStorageVolume;
    const std::uint64_t nearest = nearestSize(*arguments.size, thin, *pool, 0);
    // The size is never adjusted silently: a client asking for 1000 bytes gets 4097 with Size 1024
    // and must ask again. The test for 0 is needed for a request of 0 in a full pool, where
    // nearest equals what was asked.
    if (nearest != *arguments.size || nearest == 0) return answerSizeNotSupported(scope, out, nearest);
    const std::string name = arguments.elementName && !arguments.elementName->empty()
                                 ? *arguments.elementName
                                 : freeLunName(scope, pool->name);
    if (scope.failed()) return methodSuccess;
    const std::string path = lunPath(pool->name, name);
    // Kept apart from the scope's status because lack of space is answered differently from every
    // other refusal.
    std::uint32_t refusal = 0;
    std::string task;
    if (!sendChange(scope, "lun-create",
                    {{"path", path}, {"size", std::to_string(nearest)}, {"provisioning", thin ? "thin" : "thick"}},
                    &refusal, &task)) {
        // Someone took the space meanwhile: the size the pool can give now.
        if (refusal != KAVEL_ERR_SPACE_SHORT) return methodSuccess;
        // sendChange has put the refusal into the scope. It has to go, or the client would see an
        // error in place of 4097 and the new size.
        scope.status() = CMPIStatus{CMPI_RC_OK, nullptr};
        // The pool is read again because the figures used above turned out to be too old. If it
        // has vanished by now, the Size answered is 0.
        std::optional<StoragePoolSpace> now = poolNamed(scope, smis::fromPath(arguments.inPool));
        if (scope.failed()) return methodSuccess;
        return answerSizeNotSupported(scope, out, now ? nearestSize(nearest, thin, *now, 0) : 0);
    }
    // The volume is written to the OUT arguments first, also when a task is still running, so a
    // client that gets a job already knows which volume it concerns.
    if (answerVolume(scope, out, path)) return task.empty() ? methodSuccess : answerJob(scope, out, task);
    // The client could not be told of the volume: it goes again, so that none is left that nobody asked for.
    CMPIStatus failure = scope.status();
    // The first failure is kept aside and put back at the end, so that the client learns why the
    // call failed and not how the undo went. A creation still under way is undone through its
    // task, a finished one by destroying the LUN.
    scope.status() = CMPIStatus{CMPI_RC_OK, nullptr};
    if (task.empty())
        sendChange(scope, "lun-destroy", {{"path", path}});
    else
        cancelTask(scope, task);
    scope.status() = failure;
    return methodSuccess;
}

// Nothing is sent until the volume, its pool, the Goal and the size have all been checked.
CMPIUint32 resizeVolume(SystemScope &scope, const ElementArguments &arguments, CMPIArgs *out) {
    std::optional<Volume> volume = volumeNamed(scope, arguments.theElement);
    if (scope.failed()) return methodSuccess;
    if (!volume) return refuse(scope, "TheElement names no storage volume of this storage system");
    // InPool is optional here. A reference that names no pool of this system gives an empty
    // optional, which differs from every pool name and is refused too.
    if (arguments.inPool != nullptr && poolOf(scope, smis::fromPath(arguments.inPool)) != volume->lun.volume)
        return refuse(scope, "InPool is not the pool of TheElement");
    std::vector<StoragePoolSpace> pools;
    if (!scope.readPools(pools)) return methodSuccess;
    const StoragePoolSpace *pool = nullptr;
    // The pool is found by the volume's own record and not by InPool. The pointer leads into
    // pools, so that vector has to stay unchanged while it is used.
    for (const StoragePoolSpace &space : pools)
        if (!space.aggregate && space.name == volume->lun.volume) pool = &space;
    if (pool == nullptr) return refuse(scope, "the pool of TheElement is not a volume pool");
    // Preset to the volume's present kind, so that the Goal is judged against it: a resize does
    // not turn a thick volume into a thin one or back.
    std::optional<std::uint16_t> elementType = volume->lun.thin ? elementThinStorageVolume : elementStorageVolume;
    if (arguments.goal != nullptr)
        if (std::optional<std::string> refusal = goalRefusal(scope, arguments.goal, pool->name, elementType))
            return refuse(scope, *refusal + " (the volume's own)");
    if (scope.failed()) return methodSuccess;
    // Only a thick volume brings its present size as held, since its space is already missing from
    // freeBytes. The limit for a thin one does not look at free space, so it passes 0.
    const std::uint64_t nearest =
        nearestSize(*arguments.size, volume->lun.thin, *pool, volume->lun.thin ? 0 : volume->lun.size);
    if (nearest != *arguments.size || nearest == 0) return answerSizeNotSupported(scope, out, nearest);
    std::string task;
    // An undo of the resize, also a late one after an interruption, gives the volume this size back.
    provutil::noteReplacedSettings({{"size", std::to_string(volume->lun.size)}});
    // The order counts: the volume is reported only after the request has passed, and a job is
    // answered only after the volume was reported. If any part is not met, 0 goes back and the
    // scope's status tells success from failure.
    if (sendChange(scope, "lun-resize", {{"path", volume->path}, {"size", std::to_string(nearest)}}, nullptr, &task) &&
        answerVolume(scope, out, volume->path) && !task.empty())
        return answerJob(scope, out, task);
    return methodSuccess;
}

// The target is checked first, as the call may name an instance other than this system's service.
CMPIUint32 createOrModifyElement(SystemScope &scope, const ObjectName &target, const CMPIArgs *in, CMPIArgs *out) {
    if (!smis::sameObject(target, smis::storageConfigurationServiceName(scope)))
        return refuse(scope, "no such storage configuration service");
    std::optional<ElementArguments> arguments = readElementArguments(scope, in);
    if (!arguments) return methodSuccess;
    return arguments->theElement != nullptr ? resizeVolume(scope, *arguments, out) : createVolume(scope, *arguments, out);
}

// A volume mapped to a view, or in a LUN group, is refused by the storage system with the views it is in.
CMPIUint32 returnToStoragePool(SystemScope &scope, const ObjectName &target, const CMPIArgs *in, CMPIArgs *) {
    if (!smis::sameObject(target, smis::storageConfigurationServiceName(scope)))
        return refuse(scope, "no such storage configuration service");
    const CMPIObjectPath *element = smis::referenceArg(in, "TheElement");
    if (element == nullptr)
        return refuse(scope, smis::argumentGiven(in, "TheElement") ? "TheElement is not a reference" : "TheElement is required");
    // A caller who passes Job as input is told so before anything is destroyed.
    if (smis::argumentGiven(in, "Job")) return refuse(scope, "Job is an output argument");
    std::optional<Volume> volume = volumeNamed(scope, element);
    if (scope.failed()) return methodSuccess;
    if (!volume) return refuse(scope, "TheElement names no storage volume of this storage system");
    // The result needs no check: a refusal is already in the scope, and 0 goes back either way.
    sendChange(scope, "lun-destroy", {{"path", volume->path}});
    return methodSuccess;
}

const smis::ClassDef serviceClassDef{classes::storageConfigurationService, false, listServices, getService};
const smis::ClassDef capabilitiesClassDef{classes::storageConfigurationCapabilities, false, listCapabilities,
                                          getCapabilities};
// The role names stand in the order in which systemToService hands on its ends: the system first,
// then the service.
const smis::AssocDef hostedService{classes::hostedStorageConfigurationService, {"Antecedent", "Dependent"}, nullptr,
                                   systemToService};
const smis::AssocDef elementCapabilities{classes::storageElementCapabilities, {"ManagedElement", "Capabilities"},
                                         nullptr, elementsToCapabilities};

}  // namespace

const smis::ProviderDef blockServicesProvider{
    "KAVEL_BlockServicesProvider",
    {&serviceClassDef, &capabilitiesClassDef, &storageCapabilitiesClassDef, &storageSettingClassDef},
    {&hostedService, &elementCapabilities, &settingsToCapabilities},
    {{classes::storageConfigurationService, "CreateOrModifyElementFromStoragePool", createOrModifyElement},
     {classes::storageConfigurationService, "ReturnToStoragePool", returnToStoragePool},
     createSettingMethod, elementsBasedOnUsageMethod},
};

}  // namespace kavel::arrayprofile

KAVEL_SMIS_FACTORIES(KAVEL_BlockServicesProvider, kavel::arrayprofile::blockServicesProvider)
