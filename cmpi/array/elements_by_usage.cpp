// GetElementsBasedOnUsage of the storage configuration service: the volumes of the system, or of one pool,
// that are free to use or in use. Every volume of a KAVEL storage system is unrestricted (Usage 2); one is
// in use while it is mapped to a view or in a LUN group, as long as the storage system would refuse to
// return it to its pool.
#include "cmpi/array/array.h"

#include "cmpi/smis/cmpi_convert.h"
#include "cmpi/smis/names.h"

#include <set>
#include <string>
#include <vector>

namespace kavel::arrayprofile {
namespace {

using provutil::CacheData;
using smis::ObjectName;
using smis::SystemScope;
namespace classes = smis::classes;

constexpr CMPIUint32 completedWithNoError = 0;
constexpr std::uint16_t usageUnrestricted = 2;
// Criteria.
constexpr std::uint16_t criteriaAll = 2;
constexpr std::uint16_t criteriaAvailableOnly = 3;
constexpr std::uint16_t criteriaInUseOnly = 4;

// A uint16 argument that may be left out: nothing when it is; false (refused) when it is not a uint16.
bool readOptional(SystemScope &scope, const CMPIArgs *in, const char *name, std::optional<std::uint16_t> &value) {
    value = smis::uint16Arg(in, name);
    if (value || !smis::argumentGiven(in, name)) return true;
    refuse(scope, std::string(name) + " is not of its declared type");
    return false;
}

// The LUN paths that the storage system keeps from being returned to their pool.
bool lunsInUse(SystemScope &scope, std::set<std::string> &paths) {
    return scope.read(provutil::kMaps | provutil::kMasking, [&](const CacheData &data) {
        for (const auto &[name, group] : data.lunGroups) paths.insert(group.members.begin(), group.members.end());
        for (const auto &[path, maps] : data.mapsByLun)
            if (!maps.empty()) paths.emplace(path);
    });
}

bool answerElements(SystemScope &scope, CMPIArgs *out, const std::vector<std::string> &uuids) {
    if (out == nullptr) return true;
    CMPIStatus status{CMPI_RC_OK, nullptr};
    CMPIArray *array = scope.broker()->eft->newArray(scope.broker(), static_cast<CMPICount>(uuids.size()), CMPI_ref, &status);
    const std::string nameSpace = smis::nameSpaceOf(scope.reference());
    for (CMPICount index = 0; status.rc == CMPI_RC_OK && index < uuids.size(); ++index) {
        CMPIValue element{};
        element.ref = smis::toPath(scope.broker(), nameSpace.c_str(), smis::deviceName(scope, classes::volume, uuids[index]),
                                   &status);
        if (status.rc == CMPI_RC_OK) status = array->ft->setElementAt(array, index, &element, CMPI_ref);
    }
    CMPIValue elements{};
    elements.array = array;
    if (status.rc == CMPI_RC_OK) status = out->ft->addArg(out, "TheElements", &elements, CMPI_refA);
    if (status.rc != CMPI_RC_OK) scope.status() = status;
    return status.rc == CMPI_RC_OK;
}

CMPIUint32 elementsBasedOnUsage(SystemScope &scope, const ObjectName &target, const CMPIArgs *in, CMPIArgs *out) {
    if (!smis::sameObject(target, smis::storageConfigurationServiceName(scope)))
        return refuse(scope, "no such storage configuration service");
    std::optional<std::uint16_t> elementType, usage, criteria;
    if (!readOptional(scope, in, "ElementType", elementType) || !readOptional(scope, in, "Usage", usage) ||
        !readOptional(scope, in, "Criteria", criteria))
        return completedWithNoError;
    if (!elementType) return refuse(scope, "ElementType is required");
    if (*elementType != elementStorageVolume)
        return refuse(scope, "ElementType " + std::to_string(*elementType) + " is not supported: 2 (StorageVolume)");
    const std::uint16_t wanted = criteria.value_or(criteriaAll);
    if (wanted != criteriaAll && wanted != criteriaAvailableOnly && wanted != criteriaInUseOnly)
        return refuse(scope, "Criteria " + std::to_string(wanted) + " is not supported: 2 (All), 3 (Available Only) or 4 (In Use Only)");
    const CMPIObjectPath *poolReference = smis::referenceArg(in, "ThePool");
    if (poolReference == nullptr && smis::argumentGiven(in, "ThePool")) return refuse(scope, "ThePool is not a reference");
    std::optional<std::string> pool;
    if (poolReference != nullptr) {
        std::optional<provutil::StoragePoolSpace> space = poolNamed(scope, smis::fromPath(poolReference));
        if (scope.failed()) return completedWithNoError;
        if (!space) return refuse(scope, "ThePool names no storage pool of this storage system");
        pool = space->name;
    }
    std::set<std::string> inUse;
    if (wanted != criteriaAll && !lunsInUse(scope, inUse)) return completedWithNoError;
    std::vector<std::string> uuids;
    if (!usage || *usage == usageUnrestricted) {
        if (!scope.read(provutil::kLuns, [&](const CacheData &data) {
                for (const auto &[path, lun] : data.lunsByPath) {
                    if (pool && lun.volume != *pool) continue;
                    if (wanted != criteriaAll && (inUse.count(path) > 0) != (wanted == criteriaInUseOnly)) continue;
                    uuids.push_back(lun.uuid);
                }
            }))
            return completedWithNoError;
    }
    answerElements(scope, out, uuids);
    return completedWithNoError;
}

}  // namespace

const smis::MethodDef elementsBasedOnUsageMethod{classes::storageConfigurationService, "GetElementsBasedOnUsage",
                                                 elementsBasedOnUsage};

}  // namespace kavel::arrayprofile
