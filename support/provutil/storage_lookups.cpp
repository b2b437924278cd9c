// The provider utility library's storage side: look-ups of groups, initiators and LUNs through the
// storage API library's caches, and the few changes the provider makes outside its own requests.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "common/ascii.h"
#include "support/storageapi/element.h"
#include "support/storageapi/filer_cache.h"
#include "provutil.h"

using kavel::storageapi::CachedGroup;
using kavel::storageapi::CachedInitiator;
using kavel::storageapi::CacheData;
using kavel::storageapi::ElementPtr;
using kavel::storageapi::Freshness;

namespace {

void recordOutOfMemory(KAVELStatus *kstatus) { setKAVELStatus(kstatus, 0, "out of memory copying storage records"); }

// Keys of a hash map in a stable (sorted) order, so that listings do not depend on hashing.
template <typename Map>
std::vector<const typename Map::value_type *> sortedEntries(const Map &map) {
    std::vector<const typename Map::value_type *> entries;
    entries.reserve(map.size());
    for (const auto &entry : map) entries.push_back(&entry);
    std::sort(entries.begin(), entries.end(), [](auto *left, auto *right) { return left->first < right->first; });
    return entries;
}

KAVELInitiator *newInitiatorRecord(const std::string &name, const std::string &type, const std::string &osType) {
    auto *record = static_cast<KAVELInitiator *>(wsicalloc(1, sizeof(KAVELInitiator)));
    if (!record) return nullptr;
    record->name = wsistrdup(name.c_str());
    record->type = wsistrdup(type.c_str());
    record->osType = wsistrdup(osType.c_str());
    if (!record->name || !record->type || !record->osType) {
        freeKAVELInitiator(record);
        return nullptr;
    }
    return record;
}

KAVELIGroup *newGroupRecord(const std::string &name, const CachedGroup &group) {
    auto *record = static_cast<KAVELIGroup *>(wsicalloc(1, sizeof(KAVELIGroup)));
    if (!record) return nullptr;
    record->name = wsistrdup(name.c_str());
    record->type = wsistrdup(group.type.c_str());
    record->osType = wsistrdup(group.osType.c_str());
    record->elementName = group.elementName.empty() ? nullptr : wsistrdup(group.elementName.c_str());
    if (!record->name || !record->type || !record->osType || (!group.elementName.empty() && !record->elementName)) {
        freeKAVELIGroup(record);
        return nullptr;
    }
    return record;
}

// Appends a fresh record (or only counts, without a list); false when out of memory.
template <typename Record>
bool appendRecord(WSIList *list, Record *record, void (*freeRecord)(void *), int &count, KAVELStatus *kstatus) {
    if (!list) {
        ++count;
        return true;
    }
    if (!record || !WSIList_append(list, record)) {
        freeRecord(record);
        recordOutOfMemory(kstatus);
        return false;
    }
    ++count;
    return true;
}

bool memberOf(const CachedInitiator &initiator, const char *groupName) {
    return !groupName ||
           std::find(initiator.groups.begin(), initiator.groups.end(), groupName) != initiator.groups.end();
}

// Initiator names compare without regard to case (iSCSI names are case-blind, FCP port names kept in
// lower case); a NULL filter passes every name.
bool initiatorPasses(const std::string &name, const char *filter) {
    return !filter || kavel::storageapi::equalIgnoringAsciiCase(name, filter);
}

CMPIrc rcForGroupRequest(int errorNumber) {
    return errorNumber == KAVEL_ERR_GROUP_NOT_FOUND ? CMPI_RC_ERR_NOT_FOUND : CMPI_RC_ERR_FAILED;
}

// Sends a group request; 0 when it passed, otherwise the storage system's error number (-1 for a
// failure without one), with the refusal raised unless it is the tolerated one.
int sendGroupRequest(const CMPIBroker *broker, KAVELServer *server, KAVELElement *request, CMPIStatus *status,
                     int tolerated = 0) {
    ElementPtr response(_invokeServerElement(server, request, __FILE__, __LINE__));
    if (checkResultStatus(response.get(), server, request, __FILE__, __LINE__) == 1) return 0;
    const int errorNumber = getResultErrorNum(response.get());
    if (tolerated != 0 && errorNumber == tolerated) return errorNumber;
    char *message = getErrorWithIP(response.get(), server);
    raiseCMPIError(broker, status, rcForGroupRequest(errorNumber), message ? message : "storage request failed");
    wsifree(message);
    return errorNumber != 0 ? errorNumber : -1;
}

// igroup-destroy with force "true", and "unless-members" "true" when asked; the answer's error number
// as sendGroupRequest gives it.
int destroyGroup(const CMPIBroker *broker, KAVELServer *server, const char *groupName, CMPIStatus *status,
                 const char *className, bool unlessMembers) {
    const std::string head = className ? std::string(className) + " " : std::string();
    ElementPtr request(createElement("igroup-destroy"));
    if (!request) {
        raiseCMPIError(broker, status, CMPI_RC_ERR_FAILED, (head + "Could not create the 'igroup-destroy' api").c_str());
        return -1;
    }
    if (!groupName || !addStringElement(request.get(), "initiator-group-name", groupName)) {
        raiseCMPIError(broker, status, CMPI_RC_ERR_FAILED, (head + "Could not add 'initiator-group-name' parameter").c_str());
        return -1;
    }
    if (!addStringElement(request.get(), "force", "true")) {
        raiseCMPIError(broker, status, CMPI_RC_ERR_FAILED, (head + "Could not add 'force' parameter").c_str());
        return -1;
    }
    if (unlessMembers && !addStringElement(request.get(), "unless-members", "true")) {
        raiseCMPIError(broker, status, CMPI_RC_ERR_FAILED, (head + "Could not add 'unless-members' parameter").c_str());
        return -1;
    }
    return sendGroupRequest(broker, server, request.get(), status, unlessMembers ? KAVEL_ERR_GROUP_NOT_EMPTY : 0);
}

}  // namespace

extern "C" {

void freeKAVELInitiator(void *initiator) {
    auto *record = static_cast<KAVELInitiator *>(initiator);
    if (!record) return;
    wsifree(record->name);
    wsifree(record->type);
    wsifree(record->osType);
    wsifree(record);
}

void freeKAVELIGroup(void *group) {
    auto *record = static_cast<KAVELIGroup *>(group);
    if (!record) return;
    wsifree(record->name);
    wsifree(record->type);
    wsifree(record->osType);
    wsifree(record->elementName);
    wsifree(record);
}

// A NULL list only counts, which costs nothing per group.
int getAllGroups(KAVELFiler *filer, const char *groupName, int, WSIList *list, KAVELStatus *kstatus) {
    int count = 0;
    bool missing = false;
    auto reader = [&](const CacheData &data) {
        if (groupName) {
            auto group = data.groups.find(groupName);
            missing = group == data.groups.end();
            if (!missing)
                appendRecord(list, list ? newGroupRecord(group->first, group->second) : nullptr, freeKAVELIGroup,
                             count, kstatus);
            return;
        }
        if (!list) {
            count = static_cast<int>(data.groups.size());
            return;
        }
        for (const auto *group : sortedEntries(data.groups))
            if (!appendRecord(list, newGroupRecord(group->first, group->second), freeKAVELIGroup, count, kstatus))
                return;
    };
    // A group the call names but the cache does not show may be new: that is worth asking about.
    if (kavel::storageapi::readCurrentCache(filer, kavel::storageapi::kGroupSection, Freshness::OncePerCall, kstatus,
                                            reader) &&
        missing)
        kavel::storageapi::readCurrentCache(filer, kavel::storageapi::kGroupSection, Freshness::Now, kstatus, reader);
    return count;
}

int getAllInitiators(KAVELFiler *filer, const char *groupName, const char *initiatorName, const char *initiatorType,
                     int useCache, WSIList *list, KAVELStatus *kstatus) {
    int count = 0;
    auto passes = [&](const CachedInitiator &initiator) {
        return memberOf(initiator, groupName) && passesStringFilter(initiator.type.c_str(), initiatorType);
    };
    auto append = [&](const CachedInitiator &initiator) {
        return appendRecord(list, list ? newInitiatorRecord(initiator.name, initiator.type, initiator.osType) : nullptr,
                            freeKAVELInitiator, count, kstatus);
    };
    const unsigned section = kavel::storageapi::kInitiatorSection;
    // Another client may have destroyed an initiator, or replaced the whole state, since the last call:
    // even one initiator by name is looked up after the call's look at the changes. A miss is not asked
    // about again: creating the initiator then tells ("already exists") if another client has made it.
    kavel::storageapi::readCurrentCache(filer, section, useCache ? Freshness::OncePerCall : Freshness::Now, kstatus,
                                        [&](const CacheData &data) {
        if (initiatorName) {
            const CachedInitiator *initiator = kavel::storageapi::findCachedInitiator(data, initiatorName);
            if (initiator && passes(*initiator)) append(*initiator);
            return;
        }
        for (const auto *initiator : sortedEntries(data.initiators))
            if (passes(initiator->second) && !append(initiator->second)) return;
    });
    return count;
}

int getFilerInitiators(KAVELFiler *filer, const char *groupName, const char *initiatorName,
                       const char *initiatorType, int, WSIList *list, KAVELStatus *kstatus) {
    if (!groupName) {
        setKAVELStatus(kstatus, 0, "no initiator group named");
        return 0;
    }
    int count = 0;
    const unsigned sections = kavel::storageapi::kGroupSection | kavel::storageapi::kInitiatorSection;
    // Who is in a group decides whether it is deleted: asked of the storage system right then.
    kavel::storageapi::readCurrentCache(filer, sections, Freshness::Now, kstatus, [&](const CacheData &data) {
        auto group = data.groups.find(groupName);
        if (group == data.groups.end()) {
            const std::string message = std::string("initiator group ") + groupName + " does not exist (storage system " +
                                        (filer->address ? filer->address : "") + ")";
            setKAVELStatusError(kstatus, KAVEL_ERR_GROUP_NOT_FOUND, message.c_str());
            return;
        }
        for (const std::string &member : group->second.members) {
            if (!initiatorPasses(member, initiatorName)) continue;
            const CachedInitiator *initiator = kavel::storageapi::findCachedInitiator(data, member);
            const std::string &type = initiator ? initiator->type : group->second.type;
            const std::string &osType = initiator ? initiator->osType : group->second.osType;
            if (!passesStringFilter(type.c_str(), initiatorType)) continue;
            if (!appendRecord(list, list ? newInitiatorRecord(member, type, osType) : nullptr, freeKAVELInitiator,
                              count, kstatus))
                return;
        }
    });
    return count;
}

void addInitiator(KAVELFiler *filer, const char *name, const char *type, const char *osType, KAVELStatus *kstatus) {
    kavel::storageapi::createCachedInitiator(filer, name, type, osType, nullptr, kstatus);
}

// The cache follows initiator-create from its answer, so it never holds an initiator the storage system
// has not made; and a name the storage system refused never enters it. Nothing is left to drop.
void deleteCachedInitiator(KAVELFiler *, const char *, KAVELStatus *) {}

char *getLUNPathByStorageVolumeName(const CMPIBroker *broker, KAVELFiler *filer, const char *volumeName,
                                    CMPIStatus *status) {
    if (!filer || !volumeName) {
        raiseCMPIError(broker, status, CMPI_RC_ERR_INVALID_PARAMETER, "no storage system or storage volume name given");
        return nullptr;
    }
    KAVELStatus kstatus = {1, 0, nullptr};
    std::string path;
    bool found = false;
    // A storage volume's Name is its LUN's NAA identifier; the LUN's uuid (its DeviceID) names it too.
    auto reader = [&](const CacheData &data) {
        auto byUuid = data.lunPathsByUuid.find(volumeName);
        auto byNaa = data.lunPathsByNaa.find(kavel::storageapi::asciiLowered(volumeName));
        if (byUuid != data.lunPathsByUuid.end()) {
            found = true;
            path = byUuid->second;
        } else if (byNaa != data.lunPathsByNaa.end()) {
            found = true;
            path = byNaa->second;
        }
    };
    // After the call's look at the changes, as the state may have been replaced since the last call (the
    // identifier may name another LUN now). A miss ends the call with an error, so it is asked about
    // once more: the LUN may be newer than that look.
    const unsigned section = kavel::storageapi::kLunSection;
    if (kavel::storageapi::readCurrentCache(filer, section, Freshness::OncePerCall, &kstatus, reader) && !found)
        kavel::storageapi::readCurrentCache(filer, section, Freshness::Now, &kstatus, reader);
    char *copy = nullptr;
    if (checkStatus(&kstatus))
        raiseCMPIErrorKAVEL(broker, status, &kstatus);
    else if (!found)
        raiseFormattedError(broker, status, CMPI_RC_ERR_NOT_FOUND, "storage volume %s does not exist on storage system %s",
                            volumeName, filer->name ? filer->name : "");
    else if (!(copy = wsistrdup(path.c_str())))
        raiseCMPIError(broker, status, CMPI_RC_ERR_FAILED, "out of memory copying a LUN path");
    clearKAVELStatus(&kstatus);
    return copy;
}

int setIGroupElementName(const CMPIBroker *broker, KAVELFiler *filer, const char *groupName,
                         const char *elementName, CMPIStatus *status) {
    if (!filer || !groupName || !elementName) {
        raiseCMPIError(broker, status, CMPI_RC_ERR_INVALID_PARAMETER, "no storage system, group or element name given");
        return 0;
    }
    KAVELStatus kstatus = {1, 0, nullptr};
    const bool passed = kavel::storageapi::sendCachedChange(
        filer, "igroup-set-element-name", {{"initiator-group-name", groupName}, {"element-name", elementName}},
        &kstatus);
    if (!passed)
        raiseCMPIError(broker, status, rcForGroupRequest(static_cast<int>(kstatus.errorNumber)),
                       kstatus.message ? kstatus.message : "storage request failed");
    clearKAVELStatus(&kstatus);
    return passed ? 1 : 0;
}

void deleteIGroupForcibly(const CMPIBroker *broker, KAVELServer *server, const char *groupName, CMPIStatus *status,
                          const char *className) {
    destroyGroup(broker, server, groupName, status, className, false);
}

int deleteIGroupUnlessInitiators(const CMPIBroker *broker, KAVELServer *server, const char *groupName,
                                 CMPIStatus *status, const char *className) {
    return destroyGroup(broker, server, groupName, status, className, true) == 0 ? 1 : 0;
}

int getLUNMapId(KAVELFiler *filer, const char *groupName, const char *lunPath, unsigned *lunId, KAVELStatus *kstatus) {
    if (!groupName || !lunPath) {
        setKAVELStatus(kstatus, 0, "no initiator group or LUN path named");
        return 0;
    }
    int mapped = 0;
    kavel::storageapi::readCurrentCache(filer, kavel::storageapi::kMapSection, Freshness::OncePerCall, kstatus,
                                        [&](const CacheData &data) {
        auto maps = data.mapsByGroup.find(groupName);
        if (maps == data.mapsByGroup.end()) return;
        for (const kavel::storageapi::CachedMapEnd &map : maps->second) {
            if (map.name != lunPath) continue;
            if (lunId) *lunId = map.lunId;
            mapped = 1;
            return;
        }
    });
    return mapped;
}

uint32_t reserveGroupName(KAVELFiler *filer, const char *nameStem, uint32_t lowest) {
    return nameStem ? kavel::storageapi::reserveGroupName(filer, nameStem, lowest) : lowest;
}

uint64_t getStorageGeneration(KAVELFiler *filer, KAVELStatus *kstatus) {
    uint64_t generation = 0;
    kavel::storageapi::readCurrentGeneration(filer, &generation, kstatus);
    return generation;
}

void releaseGroupName(KAVELFiler *filer, const char *name) {
    if (name) kavel::storageapi::releaseGroupName(filer, name);
}

}  // extern "C"
