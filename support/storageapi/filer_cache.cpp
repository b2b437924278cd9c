// The filer record and the process-wide caches behind it.
#include "filer_cache.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <new>
#include <string_view>
#include <unordered_set>

#include "allocation.h"
#include "ascii.h"
#include "element.h"
#include "provutil.h"  // the initiator records of the cache updates
#include "server.h"
#include "storageapi_testing.h"

namespace kavel::storageapi {

namespace {

struct SectionState {
    bool loaded = false;
    uint64_t generation = 0;
};

struct FilerCache {
    std::mutex mutex;
    std::string name;
    ConnectionValues connection;
    KAVELServer *server = nullptr;  // the cache's own connection, kept alive between look-ups
    SectionState groups, initiators, luns;
    CacheData data;
    std::unordered_set<std::string> droppedInitiators;

    ~FilerCache() { destroyServerInfo(server); }

    void forgetEverything() {
        groups = initiators = luns = SectionState{};
        data = CacheData{};
        droppedInitiators.clear();
    }
    std::string endpoint() const { return endpointOf(connection); }
};

// Process-wide: caches outlive the short-lived filer records that share them.
std::mutex registryMutex;
std::unordered_map<std::string, std::shared_ptr<FilerCache>> registry;

std::shared_ptr<FilerCache> cacheFor(const std::string &name, const ConnectionValues &values) {
    std::lock_guard registryLock(registryMutex);
    std::shared_ptr<FilerCache> &cache = registry[name];
    if (!cache) {
        cache = std::make_shared<FilerCache>();
        cache->name = name;
    }
    std::lock_guard cacheLock(cache->mutex);
    if (!(cache->connection == values)) {
        // New connection values: a different address may be a different system.
        if (cache->endpoint() != endpointOf(values))
            cache->forgetEverything();
        cache->connection = values;
        destroyServerInfo(cache->server);
        cache->server = nullptr;
    }
    return cache;
}

// Connection values change only under the registry's lock (in cacheFor), so reading them here needs
// no cache lock and never waits for a look-up in progress.
std::vector<std::shared_ptr<FilerCache>> cachesAt(const std::string &endpoint) {
    std::vector<std::shared_ptr<FilerCache>> found;
    std::lock_guard registryLock(registryMutex);
    for (const auto &[name, cache] : registry)
        if (cache->endpoint() == endpoint) found.push_back(cache);
    return found;
}

}  // namespace

}  // namespace kavel::storageapi

struct KAVELFilerCache {
    std::shared_ptr<kavel::storageapi::FilerCache> cache;
};

namespace kavel::storageapi {

namespace {

FilerCache *cacheOf(KAVELFiler *filer) { return filer && filer->cache ? filer->cache->cache.get() : nullptr; }

void recordFailure(KAVELStatus *status, uint32_t errorNumber, const std::string &message) {
    setKAVELStatusError(status, errorNumber, message.c_str());
}

void recordFailedResponse(KAVELStatus *status, const KAVELElement *response, const KAVELServer *server) {
    char *message = getErrorWithIP(response, server);
    setKAVELStatusError(status, static_cast<uint32_t>(getResultErrorNum(response)),
                        message ? message : "storage request failed");
    wsifree(message);
}

bool failNoCache(KAVELFiler *filer, KAVELStatus *status) {
    if (cacheOf(filer)) return false;
    recordFailure(status, 0, "no storage system record given");
    return true;
}

// One request over the cache's own connection (cache locked). NULL, with the failure in status,
// when the request failed.
ElementPtr requestFromCache(FilerCache &cache, const char *name, const NamedValues &params, KAVELStatus *status) {
    if (!cache.server) {
        const ConnectionValues &values = cache.connection;
        cache.server = _createServerInfo(values.address.c_str(), values.port, values.transport.c_str(),
                                         values.user.c_str(), values.password.c_str(), values.verifyCertificate,
                                         __FILE__, __LINE__);
        if (!cache.server) {
            recordFailure(status, 0, "cannot open a connection to storage system " + cache.name +
                                         ": its connection values are not valid");
            return nullptr;
        }
    }
    ElementPtr request(_createElement(name, __FILE__, __LINE__));
    if (!request) {
        recordFailure(status, 0, "out of memory building a storage request");
        return nullptr;
    }
    for (const auto &[paramName, value] : params) addStringElement(request.get(), paramName.c_str(), value.c_str());
    ElementPtr response(exchange(*cache.server, *request));
    if (!checkResultStatus(response.get(), cache.server, request.get(), __FILE__, __LINE__)) {
        recordFailedResponse(status, response.get(), cache.server);
        return nullptr;
    }
    return response;
}

// A field's value, or empty when the record or request does not carry it.
std::string valueOf(const NamedValues &values, std::string_view name) {
    const std::string *value = findValue(values, name);
    return value ? *value : std::string();
}

void eraseValue(std::vector<std::string> &values, const std::string &value) {
    values.erase(std::remove(values.begin(), values.end(), value), values.end());
}

// Adds value once (keeping the order of addition) or removes it.
void setPresence(std::vector<std::string> &values, const std::string &value, bool present) {
    if (!present)
        eraseValue(values, value);
    else if (std::find(values.begin(), values.end(), value) == values.end())
        values.push_back(value);
}

void loadGroups(CacheData &data, const KAVELElement &response) {
    data.groups.clear();
    data.groups.reserve(response.records.size());
    for (const ResponseRecord &record : response.records) {
        const std::string *name = findValue(record.fields, "name");
        if (!name) continue;
        data.groups[*name] = CachedGroup{valueOf(record.fields, "type"), valueOf(record.fields, "os-type"),
                                         valueOf(record.fields, "element-name"), allValues(record.fields, "member")};
    }
}

void storeInitiatorRecord(CacheData &data, const ResponseRecord &record) {
    const std::string *name = findValue(record.fields, "name");
    if (!name) return;
    data.initiators[*name] = CachedInitiator{valueOf(record.fields, "type"), valueOf(record.fields, "os-type"),
                                             allValues(record.fields, "initiator-group")};
}

void loadInitiators(CacheData &data, const KAVELElement &response) {
    data.initiators.clear();
    data.initiators.reserve(response.records.size());
    for (const ResponseRecord &record : response.records) storeInitiatorRecord(data, record);
}

void noteLunMapping(CacheData &data, const std::string &path, CachedLun &lun, LunMapping mapping) {
    lun.mapping = mapping;
    if (mapping == LunMapping::Mapped)
        data.mappedLunPaths.insert(path);
    else
        data.mappedLunPaths.erase(path);
}

void eraseLun(CacheData &data, const std::string &path) {
    auto lun = data.lunsByPath.find(path);
    if (lun == data.lunsByPath.end()) return;
    data.lunPathsByUuid.erase(lun->second.uuid);
    data.mappedLunPaths.erase(path);
    data.lunsByPath.erase(lun);
}

void storeLunRecord(CacheData &data, const ResponseRecord &record) {
    const std::string *path = findValue(record.fields, "path");
    if (!path) return;
    eraseLun(data, *path);
    CachedLun &lun = data.lunsByPath[*path];
    lun.uuid = valueOf(record.fields, "uuid");
    data.lunPathsByUuid[lun.uuid] = *path;
    const std::string *mapped = findValue(record.fields, "mapped");
    noteLunMapping(data, *path, lun,
                   !mapped ? LunMapping::Unknown : *mapped == "true" ? LunMapping::Mapped : LunMapping::Unmapped);
}

void loadLuns(CacheData &data, const KAVELElement &response) {
    data.lunsByPath.clear();
    data.lunPathsByUuid.clear();
    data.mappedLunPaths.clear();
    data.lunsByPath.reserve(response.records.size());
    data.lunPathsByUuid.reserve(response.records.size());
    for (const ResponseRecord &record : response.records) storeLunRecord(data, record);
}

struct SectionLoader {
    CacheSection section;
    SectionState FilerCache::*state;
    const char *listRequest;
    void (*load)(CacheData &, const KAVELElement &);
};

constexpr SectionLoader kLoaders[] = {
    {kGroupSection, &FilerCache::groups, "igroup-list", loadGroups},
    {kInitiatorSection, &FilerCache::initiators, "initiator-list", loadInitiators},
    {kLunSection, &FilerCache::luns, "lun-list", loadLuns},
};

bool rereadDroppedInitiators(FilerCache &cache, KAVELStatus *status) {
    for (auto name = cache.droppedInitiators.begin(); name != cache.droppedInitiators.end();) {
        ElementPtr response = requestFromCache(cache, "initiator-list", {{"name", *name}}, status);
        if (!response) return false;
        for (const ResponseRecord &record : response->records) storeInitiatorRecord(cache.data, record);
        name = cache.droppedInitiators.erase(name);
    }
    return true;
}

bool bringSectionsUpToDate(FilerCache &cache, unsigned sections, bool forceReload, KAVELStatus *status) {
    ElementPtr info = requestFromCache(cache, "system-info", {}, status);
    if (!info) return false;
    const uint64_t current = info->generation;
    for (const SectionLoader &loader : kLoaders) {
        if (!(sections & loader.section)) continue;
        SectionState &state = cache.*loader.state;
        // Generation 0 means the answer carried none: nothing then proves the section current.
        if (!forceReload && state.loaded && current != 0 && state.generation == current) continue;
        ElementPtr list = requestFromCache(cache, loader.listRequest, {}, status);
        if (!list) return false;
        loader.load(cache.data, *list);
        state = SectionState{true, list->generation};
        if (loader.section == kInitiatorSection) cache.droppedInitiators.clear();
    }
    if (sections & kInitiatorSection) return rereadDroppedInitiators(cache, status);
    return true;
}

// ---- effects of our own requests

using Params = NamedValues;

void removeGroupFromInitiators(CacheData &data, const std::string &group) {
    for (auto &[name, initiator] : data.initiators) eraseValue(initiator.groups, group);
}

// When both sections describe the same generation, the group's members are exactly the initiators
// that name it, which spares a walk over every initiator.
void forgetGroup(CacheData &data, const std::string &group, bool sectionsAgree) {
    auto found = data.groups.find(group);
    if (sectionsAgree && found != data.groups.end()) {
        for (const std::string &member : found->second.members)
            if (auto initiator = data.initiators.find(member); initiator != data.initiators.end())
                eraseValue(initiator->second.groups, group);
    } else {
        removeGroupFromInitiators(data, group);
    }
    if (found != data.groups.end()) data.groups.erase(found);
}

void markMappedLunsUnknown(CacheData &data) {
    for (const std::string &path : data.mappedLunPaths) data.lunsByPath[path].mapping = LunMapping::Unknown;
    data.mappedLunPaths.clear();
}

void setLunMapping(CacheData &data, const std::string &path, LunMapping mapping) {
    if (auto lun = data.lunsByPath.find(path); lun != data.lunsByPath.end()) noteLunMapping(data, path, lun->second, mapping);
}

void applyMembership(CacheData &data, const std::string &group, const std::string &initiatorName, bool member) {
    const std::string name = storedInitiatorName(data, initiatorName);
    if (auto found = data.groups.find(group); found != data.groups.end()) setPresence(found->second.members, name, member);
    if (auto found = data.initiators.find(name); found != data.initiators.end())
        setPresence(found->second.groups, group, member);
}

// Applies a passed request's effect; false for requests whose effect the cache cannot follow.
bool applyEffect(FilerCache &cache, const std::string &request, const Params &params) {
    CacheData &data = cache.data;
    if (request == "initiator-create") {
        std::string name = valueOf(params, "name");
        if (valueOf(params, "type") == "fcp") name = asciiLowered(name);
        data.initiators[name] = CachedInitiator{valueOf(params, "type"), valueOf(params, "os-type"), {}};
    } else if (request == "igroup-create") {
        data.groups[valueOf(params, "initiator-group-name")] =
            CachedGroup{valueOf(params, "initiator-group-type"), valueOf(params, "os-type"), "", {}};
    } else if (request == "igroup-set-element-name") {
        if (auto group = data.groups.find(valueOf(params, "initiator-group-name")); group != data.groups.end())
            group->second.elementName = valueOf(params, "element-name");
    } else if (request == "igroup-add" || request == "igroup-remove") {
        applyMembership(data, valueOf(params, "initiator-group-name"), valueOf(params, "initiator"),
                        request == "igroup-add");
    } else if (request == "igroup-destroy") {
        const bool sectionsAgree = cache.groups.loaded && cache.initiators.loaded &&
                                   cache.groups.generation == cache.initiators.generation;
        forgetGroup(data, valueOf(params, "initiator-group-name"), sectionsAgree);
        markMappedLunsUnknown(data);  // which LUNs it had mapped is not cached
    } else if (request == "lun-map") {
        setLunMapping(data, valueOf(params, "path"), LunMapping::Mapped);
    } else if (request == "lun-unmap") {
        setLunMapping(data, valueOf(params, "path"), LunMapping::Unknown);  // may be mapped elsewhere
    } else {
        return false;
    }
    return true;
}

// The destroy's answer was followed at its generation when it came in. A group of that name the cache
// still shows is either in a section that is behind (and reloads anyway) or another call's new group of
// the same name, made since: dropping it here would leave a cache that claims to be current without it.
// So the groups are read again instead, which can neither hide a group nor keep a deleted one.
void askAgainAboutDeletedGroup(FilerCache &cache, const std::string &group) {
    if (cache.data.groups.count(group)) cache.groups = SectionState{};
}

bool isReadOnlyRequest(const std::string &request) {
    return request == "system-info" || request.ends_with("-list");
}

// An effect changes the data of several sections at once (a group's members are also its initiators'
// groups). It is applied only while no loaded section is already at or past the change: such a section
// holds the effect together with later changes, which applying it once more could undo (another call's
// group of the same name, created after ours was destroyed). Sections it leaves behind reload when next read.
void followOwnChange(FilerCache &cache, const std::string &request, const Params &params, uint64_t generation) {
    SectionState *const sections[] = {&cache.groups, &cache.initiators, &cache.luns};
    bool anyNext = false;
    for (const SectionState *state : sections) {
        if (!state->loaded) continue;
        if (state->generation >= generation) return;
        anyNext = anyNext || state->generation + 1 == generation;
    }
    if (!anyNext || !applyEffect(cache, request, params)) return;
    for (SectionState *state : sections)
        if (state->loaded && state->generation + 1 == generation) state->generation = generation;
}

}  // namespace

std::string storedInitiatorName(const CacheData &data, const std::string &name) {
    if (data.initiators.count(name)) return name;
    return asciiLowered(name);
}

void observeResponse(const KAVELServer &server, const KAVELElement &request, const KAVELElement &response) {
    if (!response.passed || isReadOnlyRequest(request.name)) return;
    for (const std::shared_ptr<FilerCache> &cache : cachesAt(endpointOf(server.values))) {
        std::lock_guard lock(cache->mutex);
        followOwnChange(*cache, request.name, request.params, response.generation);
    }
}

bool readCurrentCache(KAVELFiler *filer, unsigned sections, bool forceReload, KAVELStatus *status,
                      const std::function<void(const CacheData &)> &reader) {
    if (failNoCache(filer, status)) return false;
    FilerCache &cache = *cacheOf(filer);
    std::lock_guard lock(cache.mutex);
    if (!bringSectionsUpToDate(cache, sections, forceReload, status)) return false;
    reader(cache.data);
    return true;
}

bool sendCachedChange(KAVELFiler *filer, const char *request, const NamedValues &params, KAVELStatus *status) {
    if (failNoCache(filer, status)) return false;
    FilerCache &cache = *cacheOf(filer);
    std::lock_guard lock(cache.mutex);
    ElementPtr response = requestFromCache(cache, request, params, status);
    if (!response) return false;
    followOwnChange(cache, request, params, response->generation);
    return true;
}

bool createCachedInitiator(KAVELFiler *filer, const char *name, const char *type, const char *osType,
                           KAVELStatus *status) {
    if (failNoCache(filer, status)) return false;
    if (!name || !type || !osType) {
        recordFailure(status, 0, "an initiator needs a name, a type and an OS type");
        return false;
    }
    return sendCachedChange(filer, "initiator-create", {{"name", name}, {"type", type}, {"os-type", osType}}, status);
}

void dropCachedInitiator(KAVELFiler *filer, const char *name) {
    FilerCache *cache = cacheOf(filer);
    if (!cache || !name) return;
    std::lock_guard lock(cache->mutex);
    const std::string stored = storedInitiatorName(cache->data, name);
    cache->data.initiators.erase(stored);
    if (cache->initiators.loaded) cache->droppedInitiators.insert(stored);
}

bool cachedLunMapping(KAVELFiler *filer, const char *lunPath, LunMapping *mapping, KAVELStatus *status) {
    bool known = false;
    bool ok = readCurrentCache(filer, kLunSection, false, status, [&](const CacheData &data) {
        auto lun = data.lunsByPath.find(lunPath ? lunPath : "");
        if (lun == data.lunsByPath.end()) return;
        known = true;
        *mapping = lun->second.mapping;
    });
    if (!ok) return false;
    if (known && *mapping != LunMapping::Unknown) return true;
    FilerCache_updateLUNMappingState(filer, lunPath, status);
    if (checkStatus(status)) return false;
    FilerCache &cache = *cacheOf(filer);
    std::lock_guard lock(cache.mutex);
    auto lun = cache.data.lunsByPath.find(lunPath);
    *mapping = lun != cache.data.lunsByPath.end() ? lun->second.mapping : LunMapping::Unknown;
    return true;
}

}  // namespace kavel::storageapi

using namespace kavel::storageapi;

namespace {

bool allPresent(std::initializer_list<const char *> values) {
    return std::all_of(values.begin(), values.end(), [](const char *value) { return value != nullptr; });
}

bool failWithoutGroup(KAVELFiler *filer, const char *groupName, KAVELStatus *status) {
    if (failNoCache(filer, status)) return true;
    if (groupName) return false;
    setKAVELStatus(status, 0, "no initiator group named for the cache update");
    return true;
}

std::vector<std::string> stringsOf(WSIList *list) {
    std::vector<std::string> strings;
    for (WSIListNode *node = WSIList_getFirst(list); node; node = WSIList_getNext(node))
        if (auto *text = static_cast<const char *>(WSIList_getElement(node))) strings.emplace_back(text);
    return strings;
}

std::vector<const KAVELInitiator *> initiatorsOf(WSIList *list) {
    std::vector<const KAVELInitiator *> records;
    for (WSIListNode *node = WSIList_getFirst(list); node; node = WSIList_getNext(node))
        if (auto *record = static_cast<const KAVELInitiator *>(WSIList_getElement(node)); record && record->name)
            records.push_back(record);
    return records;
}

}  // namespace

extern "C" {

KAVELFiler *newFiler(const char *name, const char *address, unsigned port, const char *transport, const char *user,
                     const char *password, int verifyCertificate) {
    if (!allPresent({name, address, transport, user, password}) || !*name) return nullptr;
    auto *filer = static_cast<KAVELFiler *>(internalCalloc(1, sizeof(KAVELFiler)));
    if (!filer) return nullptr;
    filer->name = internalStrdup(name);
    filer->address = internalStrdup(address);
    filer->transport = internalStrdup(transport);
    filer->user = internalStrdup(user);
    filer->password = internalStrdup(password);
    filer->port = port;
    filer->verifyCertificate = verifyCertificate;
    filer->cache = new (std::nothrow) KAVELFilerCache;
    if (!filer->cache || !allPresent({filer->name, filer->address, filer->transport, filer->user, filer->password})) {
        freeFiler(filer);
        return nullptr;
    }
    try {
        filer->cache->cache = cacheFor(name, {address, port, transport, user, password, verifyCertificate != 0});
    } catch (const std::bad_alloc &) {
        freeFiler(filer);
        return nullptr;
    }
    return filer;
}

void freeFiler(KAVELFiler *filer) {
    if (!filer) return;
    wsifree(filer->name);
    wsifree(filer->address);
    wsifree(filer->transport);
    wsifree(filer->user);
    wsifree(filer->password);
    delete filer->cache;
    wsifree(filer);
}

// Whether the group was created by this call changes nothing here: a group the cache does not know
// has details only the storage system can give.
void updateCachedMappingInfo(KAVELFiler *filer, int /*groupCreated*/, const char *groupName, WSIList *lunPaths,
                             WSIList *initiators, KAVELStatus *status) {
    if (failWithoutGroup(filer, groupName, status)) return;
    FilerCache &cache = *cacheOf(filer);
    std::lock_guard lock(cache.mutex);
    CacheData &data = cache.data;
    if (!data.groups.count(groupName) && cache.groups.loaded) cache.groups = SectionState{};
    for (const KAVELInitiator *record : initiatorsOf(initiators)) {
        const std::string name = storedInitiatorName(data, record->name);
        if (cache.initiators.loaded && !data.initiators.count(name))
            data.initiators[name] =
                CachedInitiator{record->type ? record->type : "", record->osType ? record->osType : "", {}};
        applyMembership(data, groupName, name, true);
    }
    for (const std::string &path : stringsOf(lunPaths)) {
        if (!data.lunsByPath.count(path) && cache.luns.loaded) cache.luns = SectionState{};
        setLunMapping(data, path, LunMapping::Mapped);
    }
}

void updateCachedUnMappingInfo(KAVELFiler *filer, int groupDeleted, const char *groupName, WSIList *lunPaths,
                               WSIList *initiators, KAVELStatus *status) {
    if (failWithoutGroup(filer, groupName, status)) return;
    FilerCache &cache = *cacheOf(filer);
    std::lock_guard lock(cache.mutex);
    CacheData &data = cache.data;
    for (const KAVELInitiator *record : initiatorsOf(initiators)) applyMembership(data, groupName, record->name, false);
    for (const std::string &path : stringsOf(lunPaths)) setLunMapping(data, path, LunMapping::Unknown);
    if (groupDeleted) {
        askAgainAboutDeletedGroup(cache, groupName);
        markMappedLunsUnknown(data);
    }
}

void FilerCache_updateLUNMappingState(KAVELFiler *filer, const char *lunPath, KAVELStatus *status) {
    if (failNoCache(filer, status)) return;
    if (!lunPath) {
        setKAVELStatus(status, 0, "no LUN path given");
        return;
    }
    FilerCache &cache = *cacheOf(filer);
    std::lock_guard lock(cache.mutex);
    ElementPtr response = requestFromCache(cache, "lun-list", {{"path", lunPath}}, status);
    if (!response) return;
    if (response->records.empty()) {
        eraseLun(cache.data, lunPath);
        setKAVELStatusError(status, 9017,
                            (std::string("LUN ") + lunPath + " does not exist (storage system " + cache.connection.address + ")").c_str());
        return;
    }
    storeLunRecord(cache.data, response->records.front());
}

void kavelResetCaches(void) {
    std::lock_guard registryLock(registryMutex);
    for (const auto &[name, cache] : registry) {
        std::lock_guard cacheLock(cache->mutex);
        cache->forgetEverything();
    }
}

}  // extern "C"
