// The filer record and the process-wide caches behind it.
#include "filer_cache.h"

#include <malloc.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <thread>

#include "allocation.h"
#include "common/ascii.h"
#include "common/group_names.h"
#include "element.h"
#include "list_stream.h"
#include "server.h"
#include "storageapi_testing.h"

namespace kavel::storageapi {

namespace {

constexpr uint32_t kUnknownRequest = 9002;
constexpr uint32_t kChangesNotKept = 9070;
// Lists longer than this leave enough freed memory behind to be worth handing back to the system.
constexpr size_t kTrimAfterRecords = 10'000;

struct SectionState {
    bool loaded = false;
    uint64_t generation = 0;  // the storage system's generation the section shows
};

// What one change request did at its generation, from its answer or from the change log.
struct Change {
    uint64_t generation = 0;
    std::string request;
    NamedValues fields;
};

// A reader/writer lock that lets a waiting writer in before readers that come after it, so that a steady
// stream of listings cannot hold off the changes and lists the cache takes in. Not recursive.
class SharedMutex {
public:
    SharedMutex() {
        pthread_rwlockattr_t attributes;
        pthread_rwlockattr_init(&attributes);
        pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
        pthread_rwlock_init(&lock_, &attributes);
        pthread_rwlockattr_destroy(&attributes);
    }
    ~SharedMutex() { pthread_rwlock_destroy(&lock_); }
    SharedMutex(const SharedMutex &) = delete;
    SharedMutex &operator=(const SharedMutex &) = delete;

    void lock() { pthread_rwlock_wrlock(&lock_); }
    void unlock() { pthread_rwlock_unlock(&lock_); }
    void lock_shared() { pthread_rwlock_rdlock(&lock_); }
    void unlock_shared() { pthread_rwlock_unlock(&lock_); }

private:
    pthread_rwlock_t lock_;
};

struct FilerCache {
    // Never held across a request. Look-ups the cache answers as it is read side by side under the shared
    // lock; everything that changes the cache or claims a load takes it exclusively.
    SharedMutex mutex;
    std::string name;
    ConnectionValues connection;
    SectionState groups, initiators, luns, maps, masking;
    CacheData data;
    // Answers that came in ahead of their turn, by generation, until the changes before them are known.
    std::map<uint64_t, Change> waiting;
    // Grows whenever the cache is emptied, so that a list asked for before that is not taken in after.
    uint64_t epoch = 0;
    // The history the sections' generations count in (docs/storage-api.md); none until an answer tells.
    std::optional<std::string> history;
    // Sections a look-up is reading whole: others wait for that list instead of asking for it again.
    unsigned sectionsLoading = 0;
    std::condition_variable_any sectionsLoaded;
    std::unordered_set<std::string> namesBeingCreated;  // reserved by calls that create a group

    void forgetEverything() {
        groups = initiators = luns = maps = masking = SectionState{};
        data = CacheData{};
        waiting.clear();
        history.reset();
        ++epoch;
    }
    std::string endpoint() const { return endpointOf(connection); }
};

// Process-wide: caches outlive the short-lived filer records that share them.
std::mutex registryMutex;
using ChangeObserver = std::function<void(const std::string &)>;
std::mutex changeObserverMutex;
std::shared_ptr<const ChangeObserver> changeObserver;  // copied out before it is called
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
        if (cache->endpoint() != endpointOf(values)) cache->forgetEverything();
        cache->connection = values;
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

std::string storageSystemName(const ConnectionValues &values) {
    std::string name;
    for (const std::shared_ptr<FilerCache> &cache : cachesAt(endpointOf(values)))
        if (!cache->name.empty() && (name.empty() || cache->name < name)) name = cache->name;
    return name.empty() ? values.address : name;
}

namespace {

// The newest generation each cache has seen answered to a request of this thread: the calls of one
// thread see their own changes, without waiting for other threads' answers. It counts only while the
// cache is not emptied: after that (a name moved to another storage system, a replaced state) it may be
// a generation the storage system behind the cache never reaches.
struct SeenByThread {
    uint64_t epoch = 0;
    uint64_t generation = 0;
};
thread_local std::unordered_map<const FilerCache *, SeenByThread> newestSeenByThread;

// Both with the cache locked.
void noteSeenByThread(const FilerCache &cache, uint64_t generation) {
    SeenByThread &newest = newestSeenByThread[&cache];
    if (newest.epoch != cache.epoch) newest = SeenByThread{cache.epoch, 0};
    newest.generation = std::max(newest.generation, generation);
}

uint64_t seenByThread(const FilerCache &cache) {
    auto found = newestSeenByThread.find(&cache);
    return found != newestSeenByThread.end() && found->second.epoch == cache.epoch ? found->second.generation : 0;
}

// Takes in the generation an answer was given at (cache locked). An answer under another history than
// the one the cache shows comes from a state that may have replaced it whole: nothing cached is known
// to hold there, so the cache starts again from that answer's history.
void takeAnswerGeneration(FilerCache &cache, const KAVELElement &answer) {
    if (answer.generation == 0) return;
    if (cache.history && *cache.history != answer.history) cache.forgetEverything();
    cache.history = answer.history;
    noteSeenByThread(cache, answer.generation);
}

}  // namespace

}  // namespace kavel::storageapi

// One per filer record, that is, per call (a record may still be shared by threads).
struct KAVELFilerCache {
    std::shared_ptr<kavel::storageapi::FilerCache> cache;
    std::atomic<bool> lookedAtChanges{false};
};

namespace kavel::storageapi {

namespace {

FilerCache *cacheOf(KAVELFiler *filer) { return filer && filer->cache ? filer->cache->cache.get() : nullptr; }

void recordFailure(KAVELStatus *status, uint32_t errorNumber, const std::string &message) {
    setKAVELStatusError(status, errorNumber, message.c_str());
}

bool failNoCache(KAVELFiler *filer, KAVELStatus *status) {
    if (cacheOf(filer)) return false;
    recordFailure(status, 0, "no storage system record given");
    return true;
}

ConnectionValues connectionOf(FilerCache &cache) {
    std::lock_guard lock(cache.mutex);
    return cache.connection;
}

// One request of the cache's own over a kept-alive connection, with no lock held. NULL, with the
// failure in status, when the request failed; errorNumber, when given, receives the storage system's
// error number.
ElementPtr requestFromCache(FilerCache &cache, const char *name, const NamedValues &params, KAVELStatus *status,
                            uint32_t *errorNumber = nullptr, ListSink *sink = nullptr) {
    ConnectionValues values;
    uint64_t sentInEpoch = 0;
    {
        std::lock_guard lock(cache.mutex);
        values = cache.connection;
        sentInEpoch = cache.epoch;
    }
    std::unique_ptr<KAVELServer, void (*)(KAVELServer *)> server(
        _createServerInfo(values.address.c_str(), values.port, values.transport.c_str(), values.user.c_str(),
                          values.password.c_str(), values.verifyCertificate, __FILE__, __LINE__),
        destroyServerInfo);
    if (!server) {
        recordFailure(status, 0, "cannot open a connection to storage system " + cache.name +
                                     ": its connection values are not valid");
        return nullptr;
    }
    ElementPtr request(newRequestElement(name, __FILE__, __LINE__));
    if (!request) {
        recordFailure(status, 0, "out of memory building a storage request");
        return nullptr;
    }
    for (const auto &[paramName, value] : params) addRequestParameter(request.get(), paramName.c_str(), value.c_str());
    ElementPtr response(exchange(*server, *request, sink));
    if (response) {
        std::lock_guard lock(cache.mutex);
        // An answer to a request sent before the cache was emptied may come from what it was emptied of.
        if (cache.epoch == sentInEpoch) takeAnswerGeneration(cache, *response);
    }
    if (!checkResultStatus(response.get(), server.get(), request.get(), __FILE__, __LINE__)) {
        char *message = getErrorWithIP(response.get(), server.get());
        const uint32_t number = response ? response->errorNumber : 0;
        if (errorNumber) *errorNumber = number;
        recordFailure(status, number, message ? message : "storage request failed");
        wsifree(message);
        return nullptr;
    }
    return response;
}

// A field's value, or empty when the record or request does not carry it.
std::string valueOf(const NamedValues &values, std::string_view name) {
    const std::string *value = findValue(values, name);
    return value ? *value : std::string();
}

void eraseValue(std::vector<std::string> &values, std::string_view value) {
    std::erase_if(values, [&](const std::string &present) { return present == value; });
}

// Adds value once (keeping the order of addition) or removes it.
void setPresence(std::vector<std::string> &values, const std::string &value, bool present) {
    if (!present)
        eraseValue(values, value);
    else if (std::find(values.begin(), values.end(), value) == values.end())
        values.push_back(value);
}

// ---- whole sections, record by record as their lists arrive

std::vector<std::string> allFields(const FieldViews &fields, std::string_view name) {
    std::vector<std::string> found;
    for (const auto &[field, value] : fields)
        if (field == name) found.emplace_back(value);
    return found;
}

void takeGroupRecord(CacheData &data, std::string_view, const FieldViews &fields) {
    const std::string_view name = fieldOf(fields, "name");
    if (name.empty()) return;
    data.groups.insert_or_assign(std::string(name),
                                 CachedGroup{std::string(fieldOf(fields, "type")), std::string(fieldOf(fields, "os-type")),
                                             std::string(fieldOf(fields, "element-name")), allFields(fields, "member")});
}

void takeInitiatorRecord(CacheData &data, std::string_view, const FieldViews &fields) {
    const std::string_view name = fieldOf(fields, "name");
    if (name.empty()) return;
    data.initiators.insert_or_assign(
        initiatorKey(name),
        CachedInitiator{std::string(name), std::string(fieldOf(fields, "type")), std::string(fieldOf(fields, "os-type")),
                        std::string(fieldOf(fields, "element-name")), allFields(fields, "initiator-group")});
}

uint64_t numberOf(std::string_view text) {
    uint64_t number = 0;
    std::from_chars(text.data(), text.data() + text.size(), number);
    return number;
}

uint64_t numberOf(const NamedValues &values, std::string_view name) { return numberOf(valueOf(values, name)); }

LunMapping mappingFromFlag(const std::string_view *flag) {
    if (!flag) return LunMapping::Unknown;
    return *flag == "true" ? LunMapping::Mapped : LunMapping::Unmapped;
}

LunMapping mappingFromFlag(const std::string *flag) {
    const std::string_view view = flag ? std::string_view(*flag) : std::string_view();
    return mappingFromFlag(flag ? &view : nullptr);
}

// An entry that another LUN of the same identifier left is replaced, not reused: its key would stay a
// view into that other LUN's record.
template <typename Index>
void indexLun(Index &index, const std::string &identifier, std::string_view path) {
    index.erase(identifier);
    index.emplace(identifier, path);
}

// A LUN's identity (path, uuid, NAA) from a lun-list record or an admin-seed-lun change, with its indexes.
CachedLun &storeLunIdentity(CacheData &data, std::string_view path, const FieldViews &fields) {
    auto [at, made] = data.lunsByPath.try_emplace(std::string(path));
    CachedLun &lun = at->second;
    data.lunPathsByUuid.erase(lun.uuid);
    if (!lun.naa.empty()) data.lunPathsByNaa.erase(lun.naa);
    lun.uuid = fieldOf(fields, "uuid");
    lun.naa = fieldOf(fields, "naa");
    lun.size = numberOf(fieldOf(fields, "size"));
    lun.volume = fieldOf(fields, "volume");
    lun.thin = fieldOf(fields, "provisioning") == "thin";
    lun.used = numberOf(fieldOf(fields, "used"));
    indexLun(data.lunPathsByUuid, lun.uuid, at->first);
    if (!lun.naa.empty()) indexLun(data.lunPathsByNaa, lun.naa, at->first);
    return lun;
}

void takeLunRecord(CacheData &data, std::string_view, const FieldViews &fields) {
    const std::string_view *path = findField(fields, "path");
    if (!path) return;
    storeLunIdentity(data, *path, fields).mapping = mappingFromFlag(findField(fields, "mapped"));
}

using MapEnds = NameTable<std::vector<CachedMapEnd>>;

MapEnds::iterator mapEndsOf(MapEnds &ends, std::string_view key) {
    auto found = ends.find(key);
    return found != ends.end() ? found : ends.try_emplace(std::string(key)).first;
}

void addMap(CacheData &data, std::string_view group, std::string_view path, unsigned lunId) {
    auto ofGroup = mapEndsOf(data.mapsByGroup, group);
    auto ofLun = mapEndsOf(data.mapsByLun, path);
    std::vector<CachedMapEnd> &groupEnds = ofGroup->second;
    auto at = std::find_if(groupEnds.begin(), groupEnds.end(), [&](const CachedMapEnd &end) { return end.lunId > lunId; });
    groupEnds.insert(at, CachedMapEnd{ofLun->first, lunId});
    ofLun->second.push_back(CachedMapEnd{ofGroup->first, lunId});
}

// Takes the maps of a group (those of one LUN path when onlyPath is given) out of both tables, and an
// entry with its last map. An entry goes only once its maps' ends are out of the other table too: those
// ends are views of its key.
void removeMaps(CacheData &data, std::string_view groupName, const std::string_view *onlyPath) {
    auto group = data.mapsByGroup.find(groupName);
    if (group == data.mapsByGroup.end()) return;
    auto taken = [&](const CachedMapEnd &end) { return !onlyPath || end.name == *onlyPath; };
    std::vector<MapEnds::iterator> emptied;
    for (const CachedMapEnd &end : group->second) {
        if (!taken(end)) continue;
        auto lun = data.mapsByLun.find(end.name);
        if (lun == data.mapsByLun.end()) continue;
        std::erase_if(lun->second, [&](const CachedMapEnd &back) { return back.name == group->first; });
        if (lun->second.empty() && std::find(emptied.begin(), emptied.end(), lun) == emptied.end()) emptied.push_back(lun);
    }
    std::erase_if(group->second, taken);
    if (group->second.empty()) data.mapsByGroup.erase(group);
    for (MapEnds::iterator lun : emptied) data.mapsByLun.erase(lun);
}

void takeMapRecord(CacheData &data, std::string_view, const FieldViews &fields) {
    addMap(data, fieldOf(fields, "initiator-group"), fieldOf(fields, "path"),
           static_cast<unsigned>(numberOf(fieldOf(fields, "lun-id"))));
}

// ---- the masking section: host, LUN and port groups, views, target ports

// How each kind of group is named in list records and change records.
struct MaskingGroupKind {
    std::string_view prefix;  // "<prefix>-list", "<prefix>-create", ... and the list's record kind
    std::string_view kind;    // as change fields name it: "<kind>-group", "destroyed-<kind>-group"
    std::string_view nameField;
    std::string_view memberField;
    NameTable<CachedMaskingGroup> CacheData::*table;
    MemberIndex CacheData::*byMember;
};

constexpr MaskingGroupKind kMaskingGroupKinds[] = {
    {"hostgroup", "host", "host-group-name", "initiator", &CacheData::hostGroups, &CacheData::hostGroupsByMember},
    {"lungroup", "lun", "lun-group-name", "path", &CacheData::lunGroups, &CacheData::lunGroupsByMember},
    {"portgroup", "port", "port-group-name", "port", &CacheData::portGroups, &CacheData::portGroupsByMember},
};

// The member index's entry of one member of a group (the group's name as its table keeps it).
void indexMember(CacheData &data, const MaskingGroupKind &kind, std::string_view group, const std::string &member,
                 bool present) {
    MemberIndex &index = data.*kind.byMember;
    if (present) {
        index[member].push_back(group);
        return;
    }
    auto found = index.find(member);
    if (found == index.end()) return;
    std::erase(found->second, group);
    if (found->second.empty()) index.erase(found);
}

// Puts a group in its table in place of any of that name, its members in the member index.
void putMaskingGroup(CacheData &data, const MaskingGroupKind &kind, const std::string &name, CachedMaskingGroup &&group) {
    NameTable<CachedMaskingGroup> &table = data.*kind.table;
    auto found = table.find(name);
    if (found == table.end()) {
        found = table.emplace(name, std::move(group)).first;
    } else {
        for (const std::string &member : found->second.members) indexMember(data, kind, found->first, member, false);
        found->second = std::move(group);
    }
    for (const std::string &member : found->second.members) indexMember(data, kind, found->first, member, true);
}

void eraseMaskingGroup(CacheData &data, const MaskingGroupKind &kind, const std::string &name) {
    NameTable<CachedMaskingGroup> &table = data.*kind.table;
    auto found = table.find(name);
    if (found == table.end()) return;
    for (const std::string &member : found->second.members) indexMember(data, kind, found->first, member, false);
    table.erase(found);
}

// Adds a member to the group of that name, if there is one, or removes it.
void setMaskingGroupMember(CacheData &data, const MaskingGroupKind &kind, const std::string &name,
                           const std::string &member, bool present) {
    NameTable<CachedMaskingGroup> &table = data.*kind.table;
    auto found = table.find(name);
    if (found == table.end()) return;
    std::vector<std::string> &members = found->second.members;
    const bool was = std::find(members.begin(), members.end(), member) != members.end();
    if (was == present) return;
    setPresence(members, member, present);
    indexMember(data, kind, found->first, member, present);
}

const MaskingGroupKind *maskingGroupKindOf(std::string_view prefix) {
    for (const MaskingGroupKind &kind : kMaskingGroupKinds)
        if (kind.prefix == prefix) return &kind;
    return nullptr;
}

// The view's group of that kind.
std::string &viewSlot(CachedView &view, const MaskingGroupKind &kind) {
    if (kind.kind == "host") return view.hostGroup;
    return kind.kind == "lun" ? view.lunGroup : view.portGroup;
}

void takeMaskingRecord(CacheData &data, std::string_view kind, const FieldViews &fields) {
    if (kind == "view") {
        const std::string_view group = fieldOf(fields, "initiator-group");
        if (group.empty()) return;
        data.views.insert_or_assign(std::string(group),
                                    CachedView{std::string(fieldOf(fields, "host-group")),
                                               std::string(fieldOf(fields, "port-group")),
                                               std::string(fieldOf(fields, "lun-group"))});
    } else if (kind == "port") {
        data.ports.push_back(CachedPort{std::string(fieldOf(fields, "name")), std::string(fieldOf(fields, "type")),
                                        std::string(fieldOf(fields, "address")), std::string(fieldOf(fields, "ip-address")),
                                        std::string(fieldOf(fields, "tcp-port")),
                                        std::string(fieldOf(fields, "ethernet-port")),
                                        std::string(fieldOf(fields, "mac-address"))});
    } else if (const MaskingGroupKind *groupKind = maskingGroupKindOf(kind)) {
        const std::string_view name = fieldOf(fields, "name");
        if (name.empty()) return;
        putMaskingGroup(data, *groupKind, std::string(name),
                              CachedMaskingGroup{std::string(fieldOf(fields, "type")), std::string(fieldOf(fields, "os-type")),
                                                 std::string(fieldOf(fields, "element-name")),
                                                 fieldOf(fields, "delete-on-empty") == "true",
                                                 fieldOf(fields, "delete-when-unassociated") == "true",
                                                 fieldOf(fields, "consistent-lun-ids") != "false",
                                                 allFields(fields, "member"), allFields(fields, "view")});
    }
}

// Each section's tables are sized once, for the records its list announces.
void reserveGroups(CacheData &data, size_t records) { data.groups.reserve(records); }
void reserveInitiators(CacheData &data, size_t records) { data.initiators.reserve(records); }
void reserveLuns(CacheData &data, size_t records) {
    data.lunsByPath.reserve(records);
    data.lunPathsByUuid.reserve(records);
    data.lunPathsByNaa.reserve(records);
}
void reserveMaps(CacheData &data, size_t records) {
    data.mapsByGroup.reserve(records);
    data.mapsByLun.reserve(records);
}
// The masking list's records are of five kinds in one count: its tables grow as they come.
void reserveMasking(CacheData &, size_t) {}

// A section's tables, taken whole from a copy read apart (or emptied, from an empty one).
void adoptGroups(CacheData &data, CacheData &&from) { data.groups = std::move(from.groups); }
void adoptInitiators(CacheData &data, CacheData &&from) { data.initiators = std::move(from.initiators); }
void adoptLuns(CacheData &data, CacheData &&from) {
    data.lunsByPath = std::move(from.lunsByPath);
    data.lunPathsByUuid = std::move(from.lunPathsByUuid);
    data.lunPathsByNaa = std::move(from.lunPathsByNaa);
}
void adoptMaps(CacheData &data, CacheData &&from) {
    data.mapsByGroup = std::move(from.mapsByGroup);
    data.mapsByLun = std::move(from.mapsByLun);
}
void adoptMasking(CacheData &data, CacheData &&from) {
    data.hostGroups = std::move(from.hostGroups);
    data.lunGroups = std::move(from.lunGroups);
    data.portGroups = std::move(from.portGroups);
    data.views = std::move(from.views);
    data.ports = std::move(from.ports);
    data.hostGroupsByMember = std::move(from.hostGroupsByMember);
    data.lunGroupsByMember = std::move(from.lunGroupsByMember);
    data.portGroupsByMember = std::move(from.portGroupsByMember);
}

// ---- one change, applied to one section

// Requests that change LUNs themselves and nothing else: only the LUN section follows them.
bool changesLunsOnly(const std::string &request) {
    return request == "admin-seed-lun" || request == "lun-create" || request == "lun-resize" || request == "lun-destroy";
}

void forgetLun(CacheData &data, const std::string &path) {
    auto lun = data.lunsByPath.find(path);
    if (lun == data.lunsByPath.end()) return;
    data.lunPathsByUuid.erase(lun->second.uuid);
    if (!lun->second.naa.empty()) data.lunPathsByNaa.erase(lun->second.naa);
    data.lunsByPath.erase(lun);
}

// The effect of a change on the groups; false when the change is not one the cache can follow.
bool applyToGroups(CacheData &data, const Change &change) {
    const std::string &request = change.request;
    const NamedValues &fields = change.fields;
    if (request == "igroup-create") {
        data.groups[valueOf(fields, "initiator-group-name")] =
            CachedGroup{valueOf(fields, "initiator-group-type"), valueOf(fields, "os-type"), "", {}};
    } else if (request == "igroup-set-element-name") {
        if (auto group = data.groups.find(valueOf(fields, "initiator-group-name")); group != data.groups.end())
            group->second.elementName = valueOf(fields, "element-name");
    } else if (request == "igroup-add" || request == "igroup-remove") {
        if (auto group = data.groups.find(valueOf(fields, "initiator-group-name")); group != data.groups.end())
            setPresence(group->second.members, valueOf(fields, "initiator"), request == "igroup-add");
    } else if (request == "igroup-destroy") {
        data.groups.erase(valueOf(fields, "initiator-group-name"));
    } else if (request != "initiator-create" && request != "lun-map" && request != "lun-unmap" &&
               !changesLunsOnly(request) && request != "initiator-destroy") {
        return false;
    }
    return true;
}

bool applyToInitiators(CacheData &data, const Change &change) {
    const std::string &request = change.request;
    const NamedValues &fields = change.fields;
    if (request == "initiator-create") {
        std::string name = valueOf(fields, "name");
        data.initiators[initiatorKey(name)] =
            CachedInitiator{name, valueOf(fields, "type"), valueOf(fields, "os-type"), valueOf(fields, "element-name"), {}};
    } else if (request == "igroup-add" || request == "igroup-remove") {
        auto initiator = data.initiators.find(initiatorKey(valueOf(fields, "initiator")));
        if (initiator != data.initiators.end())
            setPresence(initiator->second.groups, valueOf(fields, "initiator-group-name"), request == "igroup-add");
    } else if (request == "igroup-destroy") {
        const std::string group = valueOf(fields, "initiator-group-name");
        for (const std::string &member : allValues(fields, "member"))
            if (auto initiator = data.initiators.find(initiatorKey(member)); initiator != data.initiators.end())
                eraseValue(initiator->second.groups, group);
    } else if (request == "initiator-destroy") {
        data.initiators.erase(initiatorKey(valueOf(fields, "name")));
    } else if (request != "igroup-create" && request != "igroup-set-element-name" && request != "lun-map" &&
               request != "lun-unmap" && !changesLunsOnly(request)) {
        return false;
    }
    return true;
}

void setLunMapping(CacheData &data, const std::string &path, LunMapping mapping) {
    if (auto lun = data.lunsByPath.find(path); lun != data.lunsByPath.end()) lun->second.mapping = mapping;
}

bool applyToLuns(CacheData &data, const Change &change) {
    const std::string &request = change.request;
    const NamedValues &fields = change.fields;
    if (request == "lun-map") {
        setLunMapping(data, valueOf(fields, "path"), LunMapping::Mapped);
    } else if (request == "lun-unmap") {
        setLunMapping(data, valueOf(fields, "path"), mappingFromFlag(findValue(fields, "mapped")));
    } else if (request == "igroup-destroy") {
        for (const std::string &path : allValues(fields, "unmapped")) setLunMapping(data, path, LunMapping::Unmapped);
    } else if (request == "admin-seed-lun" || request == "lun-create") {
        storeLunIdentity(data, valueOf(fields, "path"), fieldViewsOf(fields)).mapping = LunMapping::Unmapped;
    } else if (request == "lun-resize") {
        if (auto lun = data.lunsByPath.find(valueOf(fields, "path")); lun != data.lunsByPath.end()) {
            lun->second.size = numberOf(fields, "size");
            lun->second.used = numberOf(fields, "used");
        }
    } else if (request == "lun-destroy") {
        forgetLun(data, valueOf(fields, "path"));
    } else if (request != "initiator-create" && request != "igroup-create" && request != "igroup-set-element-name" &&
               request != "igroup-add" && request != "igroup-remove" && request != "initiator-destroy") {
        return false;
    }
    return true;
}

bool applyToMaps(CacheData &data, const Change &change) {
    const std::string &request = change.request;
    const NamedValues &fields = change.fields;
    if (request == "lun-map") {
        addMap(data, valueOf(fields, "initiator-group"), valueOf(fields, "path"),
               static_cast<unsigned>(numberOf(fields, "lun-id")));
    } else if (request == "lun-unmap") {
        const std::string path = valueOf(fields, "path");
        const std::string_view onlyPath = path;
        removeMaps(data, valueOf(fields, "initiator-group"), &onlyPath);
    } else if (request == "igroup-destroy") {
        removeMaps(data, valueOf(fields, "initiator-group-name"), nullptr);
    } else if (request != "initiator-create" && request != "igroup-create" && request != "igroup-set-element-name" &&
               request != "igroup-add" && request != "igroup-remove" && !changesLunsOnly(request) &&
               request != "initiator-destroy") {
        return false;
    }
    return true;
}

// ---- one change, applied to the masking section

CachedMaskingGroup *findMaskingGroup(CacheData &data, const MaskingGroupKind &kind, const std::string &name) {
    auto found = (data.*kind.table).find(name);
    return found != (data.*kind.table).end() ? &found->second : nullptr;
}

void setViewOfGroup(CacheData &data, const MaskingGroupKind &kind, const std::string &group, const std::string &view,
                    bool present) {
    if (CachedMaskingGroup *found = findMaskingGroup(data, kind, group)) setPresence(found->views, view, present);
}

// A view that is gone (its initiator group destroyed), and the groups the request destroyed with it.
void forgetView(CacheData &data, const std::string &view) {
    auto found = data.views.find(view);
    if (found == data.views.end()) return;
    for (const MaskingGroupKind &kind : kMaskingGroupKinds) setViewOfGroup(data, kind, viewSlot(found->second, kind), view, false);
    data.views.erase(found);
}

void forgetDestroyedGroups(CacheData &data, const NamedValues &fields) {
    for (const MaskingGroupKind &kind : kMaskingGroupKinds)
        for (const std::string &name : allValues(fields, "destroyed-" + std::string(kind.kind) + "-group"))
            eraseMaskingGroup(data, kind, name);
}

// A change's own fields and its steps (docs/storage-api.md, "Steps"), each in its request's record form.
struct StepsOf {
    NamedValues own;
    std::vector<Change> steps;
};

StepsOf splitSteps(const Change &change) {
    StepsOf split;
    for (const auto &[name, value] : change.fields) {
        if (name == "step")
            split.steps.push_back(Change{change.generation, value, {}});
        else
            (split.steps.empty() ? split.own : split.steps.back().fields).emplace_back(name, value);
    }
    return split;
}

// The requests on initiator groups and maps: what they do to views (only a view's own initiator group's
// changes name the host or LUN group they changed with it).
bool applyInitiatorGroupChangeToMasking(CacheData &data, const std::string &request, const NamedValues &fields) {
    if (request == "igroup-destroy") {
        forgetView(data, valueOf(fields, "initiator-group-name"));
        forgetDestroyedGroups(data, fields);
    } else if (request == "igroup-add" || request == "igroup-remove") {
        setMaskingGroupMember(data, kMaskingGroupKinds[0], valueOf(fields, "host-group"), valueOf(fields, "initiator"),
                              request == "igroup-add");
    } else if (request == "lun-map" || request == "lun-unmap") {
        setMaskingGroupMember(data, kMaskingGroupKinds[1], valueOf(fields, "lun-group"), valueOf(fields, "path"),
                              request == "lun-map");
    } else if (request != "initiator-create" && request != "initiator-destroy" && request != "igroup-create" &&
               request != "igroup-set-element-name" && !changesLunsOnly(request)) {
        return false;
    }
    return true;
}

void applySettings(CachedMaskingGroup &group, const NamedValues &fields) {
    for (const auto &[name, value] : fields) {
        if (name == "element-name") group.elementName = value;
        else if (name == "delete-on-empty") group.deleteOnEmpty = value == "true";
        else if (name == "delete-when-unassociated") group.deleteWhenUnassociated = value == "true";
        else if (name == "consistent-lun-ids") group.consistentLunIds = value != "false";
    }
}

bool applyGroupChangeToMasking(CacheData &data, const MaskingGroupKind &kind, std::string_view verb,
                               const StepsOf &change) {
    const std::string name = valueOf(change.own, kind.nameField);
    if (verb == "create") {
        CachedMaskingGroup group{valueOf(change.own, "initiator-group-type"), valueOf(change.own, "os-type"), "", false,
                                 false, true, {}, {}};
        applySettings(group, change.own);
        putMaskingGroup(data, kind, name, std::move(group));
    } else if (verb == "set") {
        if (CachedMaskingGroup *group = findMaskingGroup(data, kind, name)) applySettings(*group, change.own);
    } else if (verb == "add" || verb == "remove") {
        setMaskingGroupMember(data, kind, name, valueOf(change.own, kind.memberField), verb == "add");
        if (valueOf(change.own, "destroyed") == "true") eraseMaskingGroup(data, kind, name);
    } else if (verb == "destroy") {
        eraseMaskingGroup(data, kind, name);
    } else {
        return false;
    }
    return true;
}

bool applyViewChangeToMasking(CacheData &data, std::string_view verb, const StepsOf &change) {
    const std::string view = valueOf(change.own, "initiator-group-name");
    if (verb == "create") {
        CachedView made{valueOf(change.own, "host-group"), valueOf(change.own, "port-group"),
                        valueOf(change.own, "lun-group")};
        for (const MaskingGroupKind &kind : kMaskingGroupKinds) setViewOfGroup(data, kind, viewSlot(made, kind), view, true);
        data.views.insert_or_assign(view, std::move(made));
    } else if (verb == "set-group") {
        auto found = data.views.find(view);
        for (const MaskingGroupKind &kind : kMaskingGroupKinds) {
            const std::string *chosen = findValue(change.own, std::string(kind.kind) + "-group");
            if (!chosen || found == data.views.end()) continue;
            setViewOfGroup(data, kind, viewSlot(found->second, kind), view, false);
            viewSlot(found->second, kind) = *chosen;
            setViewOfGroup(data, kind, *chosen, view, true);
        }
    } else if (verb == "destroy") {
        forgetView(data, view);
    } else {
        return false;
    }
    return true;
}

// The masking section follows a group request's record whole, its steps included.
bool applyToMasking(CacheData &data, const Change &change) {
    const std::string &request = change.request;
    const size_t dash = request.find('-');
    const std::string_view prefix = std::string_view(request).substr(0, dash);
    const std::string_view verb = dash == std::string::npos ? std::string_view() : std::string_view(request).substr(dash + 1);
    const MaskingGroupKind *kind = maskingGroupKindOf(prefix);
    if (!kind && prefix != "view") return applyInitiatorGroupChangeToMasking(data, request, change.fields);
    const StepsOf split = splitSteps(change);
    if (!(kind ? applyGroupChangeToMasking(data, *kind, verb, split) : applyViewChangeToMasking(data, verb, split)))
        return false;
    // The steps are what the request did to the views' initiator groups: a view destroyed with a group goes.
    for (const Change &step : split.steps)
        if (!applyInitiatorGroupChangeToMasking(data, step.request, step.fields)) return false;
    // A group that went with a view it left is named where the record comes to it, among the steps or after them.
    forgetDestroyedGroups(data, change.fields);
    return true;
}

struct Section {
    CacheSection id;
    SectionState FilerCache::*state;
    const char *listRequest;
    void (*reserve)(CacheData &, size_t);
    void (*take)(CacheData &, std::string_view kind, const FieldViews &);
    void (*adopt)(CacheData &, CacheData &&);
    bool (*apply)(CacheData &, const Change &);
};

constexpr Section kSections[] = {
    {kGroupSection, &FilerCache::groups, "igroup-list", reserveGroups, takeGroupRecord, adoptGroups, applyToGroups},
    {kInitiatorSection, &FilerCache::initiators, "initiator-list", reserveInitiators, takeInitiatorRecord,
     adoptInitiators, applyToInitiators},
    {kLunSection, &FilerCache::luns, "lun-list", reserveLuns, takeLunRecord, adoptLuns, applyToLuns},
    {kMapSection, &FilerCache::maps, "lun-map-list", reserveMaps, takeMapRecord, adoptMaps, applyToMaps},
    {kMaskingSection, &FilerCache::masking, "masking-list", reserveMasking, takeMaskingRecord, adoptMasking,
     applyToMasking},
};

void dropSection(FilerCache &cache, const Section &section) {
    cache.*section.state = SectionState{};
    section.adopt(cache.data, CacheData{});
}

// A request on host, LUN or port groups or views changes initiator groups and maps, and the end of a task
// changes LUNs, only through the steps its record lists, each in the form of an earlier request's record
// (docs/storage-api.md, "Steps").
bool changesThroughSteps(const std::string &request) {
    return request.starts_with("hostgroup-") || request.starts_with("lungroup-") || request.starts_with("portgroup-") ||
           request.starts_with("view-") || request.starts_with("task-");
}

bool applyChange(const Section &section, CacheData &data, const Change &change) {
    // The masking section follows the group and view requests themselves; the others follow them, and every
    // section the end of a task, through the steps they list.
    const bool throughSteps = changesThroughSteps(change.request) &&
                              (section.id != kMaskingSection || change.request.starts_with("task-"));
    if (!throughSteps) return section.apply(data, change);
    for (const Change &step : splitSteps(change).steps)
        if (!section.apply(data, step)) return false;
    return true;
}

// Applies the changes that waited for this section's turn and forgets those every section is past.
void takeWaitingChanges(FilerCache &cache, const Section &section) {
    SectionState &state = cache.*section.state;
    for (auto next = cache.waiting.find(state.generation + 1); state.loaded && next != cache.waiting.end();
         next = cache.waiting.find(state.generation + 1)) {
        if (!applyChange(section, cache.data, next->second)) {
            dropSection(cache, section);
            break;
        }
        state.generation = next->first;
    }
    uint64_t oldest = UINT64_MAX;
    for (const Section &any : kSections)
        if (const SectionState &other = cache.*any.state; other.loaded) oldest = std::min(oldest, other.generation);
    cache.waiting.erase(cache.waiting.begin(), cache.waiting.upper_bound(oldest));
}

// A change at its generation: taken by each section whose turn it is, kept for those behind it.
void followChange(FilerCache &cache, Change change) {
    bool anyBehind = false;
    for (const Section &section : kSections) {
        SectionState &state = cache.*section.state;
        if (!state.loaded || state.generation == 0 || state.generation >= change.generation) continue;
        if (state.generation + 1 == change.generation) {
            if (applyChange(section, cache.data, change))
                state.generation = change.generation;
            else
                dropSection(cache, section);
        } else {
            anyBehind = true;
        }
    }
    if (anyBehind) cache.waiting.emplace(change.generation, std::move(change));
    for (const Section &section : kSections) takeWaitingChanges(cache, section);
}

std::optional<Change> changeOf(ResponseRecord &record) {
    if (record.kind != "change") return std::nullopt;
    Change change;
    const std::string *generation = findValue(record.fields, "generation");
    if (!generation) return std::nullopt;
    auto [end, error] = std::from_chars(generation->data(), generation->data() + generation->size(), change.generation);
    if (error != std::errc() || end != generation->data() + generation->size()) return std::nullopt;
    change.request = valueOf(record.fields, "request");
    for (auto &field : record.fields)
        if (field.first != "generation" && field.first != "request") change.fields.push_back(std::move(field));
    return change;
}

// ---- bringing sections up to date, with no lock held while asking

struct Plan {
    unsigned toLoad = 0;              // sections to read whole
    std::optional<uint64_t> since;    // ask the change log from this generation on
    uint64_t epoch = 0;
};

bool wanted(unsigned sections, const Section &section) { return (sections & section.id) != 0; }

// What a look-up still needs, or an empty plan when the cache can answer it (cache locked).
// justLoaded: sections this look-up has read whole already, which are then as current as they get.
Plan planLookUp(FilerCache &cache, unsigned sections, bool askChanges, unsigned justLoaded) {
    Plan plan;
    plan.epoch = cache.epoch;
    const uint64_t seen = seenByThread(cache);
    std::optional<uint64_t> oldest, newest;
    for (const Section &section : kSections) {
        if (!wanted(sections, section)) continue;
        const SectionState &state = cache.*section.state;
        // Generation 0 means the answer carried none: nothing then proves the section current.
        if (!state.loaded || state.generation == 0) {
            if (!state.loaded || !(justLoaded & section.id)) plan.toLoad |= section.id;
            continue;
        }
        oldest = std::min(oldest.value_or(UINT64_MAX), state.generation);
        newest = std::max(newest.value_or(0), state.generation);
    }
    // The masking section comes with the first whole lists a look-up reads, side by side with them, so that
    // the first group method finds it there.
    if (plan.toLoad && !cache.masking.loaded && !(cache.sectionsLoading & kMaskingSection)) plan.toLoad |= kMaskingSection;
    if (plan.toLoad || !oldest) return plan;
    // Sections at different generations would together show a state the storage system never had.
    if (askChanges || *oldest < seen || *oldest != *newest) plan.since = *oldest;
    return plan;
}

// One section's list, read whole into tables of its own as it arrives, with no lock held.
struct SectionRead final : ListSink {
    explicit SectionRead(const Section &section) : section(section) {}
    ~SectionRead() override { clearKAVELStatus(&failure); }
    void expect(size_t records) override {
        section.reserve(fresh, records);
        count = records;
    }
    void take(std::string_view kind, const FieldViews &fields) override { section.take(fresh, kind, fields); }

    const Section &section;
    CacheData fresh;
    size_t count = 0;
    ElementPtr answer;  // NULL when the list could not be read, the failure then in failure
    KAVELStatus failure = {1, 0, nullptr};
};

void readSection(FilerCache &cache, SectionRead &read) {
    try {
        read.answer = requestFromCache(cache, read.section.listRequest, {{"format", "lines"}}, &read.failure, nullptr, &read);
    } catch (const std::bad_alloc &) {
        read.answer.reset();
        recordFailure(&read.failure, 0, std::string("out of memory reading ") + read.section.listRequest);
    }
}

// Reads the planned sections whole (claimed in sectionsLoading by the caller) and hands the claim back.
// The lists are asked for at once, each on a connection of its own: the storage system answers them
// side by side and each is taken in as it arrives.
bool loadSections(FilerCache &cache, const Plan &plan, KAVELStatus *status) {
    std::vector<std::unique_ptr<SectionRead>> reads;
    for (const Section &section : kSections)
        if (wanted(plan.toLoad, section)) reads.push_back(std::make_unique<SectionRead>(section));
    std::vector<std::thread> helpers;
    for (size_t i = 1; i < reads.size(); ++i) helpers.emplace_back(readSection, std::ref(cache), std::ref(*reads[i]));
    readSection(cache, *reads.front());
    for (std::thread &helper : helpers) helper.join();
    bool loaded = true;
    size_t records = 0;
    {
        std::lock_guard lock(cache.mutex);
        for (const std::unique_ptr<SectionRead> &read : reads) {
            if (!read->answer) {
                if (loaded) setKAVELStatusError(status, read->failure.errorNumber, read->failure.message);
                loaded = false;
                continue;
            }
            records += read->count;
            if (cache.epoch != plan.epoch) continue;
            // Read on other threads: the calling thread has seen these answers too.
            if (read->answer->generation != 0) noteSeenByThread(cache, read->answer->generation);
            SectionState &state = cache.*read->section.state;
            if (!state.loaded || state.generation == 0 || read->answer->generation > state.generation) {
                read->section.adopt(cache.data, std::move(read->fresh));
                state = SectionState{true, read->answer->generation};
                takeWaitingChanges(cache, read->section);
            }
        }
        cache.sectionsLoading &= ~plan.toLoad;
    }
    cache.sectionsLoaded.notify_all();
    reads.clear();
    if (records > kTrimAfterRecords) malloc_trim(0);
    return loaded;
}

// Asks the change log; false with the failure in status. When the log no longer reaches back (or the
// storage system keeps none), the sections behind it are dropped and read whole next.
bool followChangeLog(FilerCache &cache, const Plan &plan, unsigned sections, KAVELStatus *status) {
    uint32_t errorNumber = 0;
    KAVELStatus failure = {1, 0, nullptr};
    ElementPtr answer = requestFromCache(cache, "change-list", {{"since", std::to_string(*plan.since)}}, &failure,
                                         &errorNumber);
    if (!answer) {
        const bool notKept = errorNumber == kChangesNotKept || errorNumber == kUnknownRequest;
        if (!notKept) setKAVELStatusError(status, failure.errorNumber, failure.message);
        clearKAVELStatus(&failure);
        if (!notKept) return false;
        std::lock_guard lock(cache.mutex);
        if (cache.epoch != plan.epoch) return true;
        for (const Section &section : kSections)
            if (wanted(sections, section) && (cache.*section.state).generation <= *plan.since) dropSection(cache, section);
        return true;
    }
    std::lock_guard lock(cache.mutex);
    if (cache.epoch != plan.epoch) return true;
    for (ResponseRecord &record : answer->records)
        if (std::optional<Change> change = changeOf(record)) followChange(cache, std::move(*change));
    return true;
}

bool answersAsItIs(const Plan &plan) { return !plan.toLoad && !plan.since; }

bool lookUp(KAVELFiler *filer, unsigned sections, Freshness freshness, KAVELStatus *status,
            const std::function<void(const CacheData &)> &reader) {
    FilerCache &cache = *cacheOf(filer);
    bool askChanges = freshness == Freshness::Now ||
                      (freshness == Freshness::OncePerCall && !filer->cache->lookedAtChanges);
    // A few rounds: whole lists first, then the changes that bring them to one generation. Other
    // calls' changes can only move the sections forward together, so this ends quickly.
    constexpr int kRounds = 4;
    unsigned justLoaded = 0;
    for (int round = 0;; ++round) {
        Plan plan;
        {
            std::shared_lock lock(cache.mutex);
            plan = planLookUp(cache, sections, askChanges, justLoaded);
            if (answersAsItIs(plan)) {
                reader(cache.data);
                return true;
            }
        }
        {
            std::unique_lock lock(cache.mutex);
            for (;;) {
                plan = planLookUp(cache, sections, askChanges, justLoaded);
                // Another call is reading these lists whole: their answer will do for this one too.
                if (!(plan.toLoad & cache.sectionsLoading)) break;
                cache.sectionsLoaded.wait(lock);
            }
            if (answersAsItIs(plan) || round == kRounds) {
                reader(cache.data);
                return true;
            }
            cache.sectionsLoading |= plan.toLoad;
        }
        if (plan.toLoad) {
            if (!loadSections(cache, plan, status)) return false;
            justLoaded |= plan.toLoad;
            askChanges = false;  // the lists are as current as a look at the changes
        } else {
            if (!followChangeLog(cache, plan, sections, status)) return false;
            askChanges = false;
        }
        filer->cache->lookedAtChanges = true;
    }
}

}  // namespace

std::string initiatorKey(std::string_view name) { return asciiLowered(name); }

size_t FoldedNameHash::operator()(std::string_view name) const noexcept {
    size_t hash = 14695981039346656037ull;  // FNV-1a
    for (char c : name) hash = (hash ^ static_cast<unsigned char>(asciiLower(c))) * 1099511628211ull;
    return hash;
}

const CachedInitiator *findCachedInitiator(const CacheData &data, std::string_view name) {
    auto found = data.initiators.find(initiatorKey(name));
    return found != data.initiators.end() ? &found->second : nullptr;
}

void observeResponse(const KAVELServer &server, const KAVELElement &request, const KAVELElement &response) {
    if (response.generation == 0) return;
    // A change request's own record, or every record of a look at the change log that another part of the
    // process made (the indication service's): the caches take them as they would their own.
    std::vector<Change> changes;
    const bool changeLog = request.name == "change-list";
    if (response.passed && (changeLog || isChangeRequest(request.name))) {
        for (const ResponseRecord &record : response.records) {
            ResponseRecord copy = record;
            if (std::optional<Change> change = changeOf(copy)) {
                changes.push_back(std::move(*change));
                if (!changeLog) break;
            }
        }
    }
    std::vector<std::string> followedBy;
    for (const std::shared_ptr<FilerCache> &cache : cachesAt(endpointOf(server.values))) {
        std::lock_guard lock(cache->mutex);
        takeAnswerGeneration(*cache, response);
        for (const Change &change : changes) followChange(*cache, change);
        followedBy.push_back(cache->name);
    }
    if (changeLog || changes.empty()) return;
    std::shared_ptr<const ChangeObserver> observer;
    {
        std::lock_guard lock(changeObserverMutex);
        observer = changeObserver;
    }
    if (observer)
        for (const std::string &name : followedBy) (*observer)(name);
}

void setChangeObserver(std::function<void(const std::string &storageSystemName)> observer) {
    std::lock_guard lock(changeObserverMutex);
    changeObserver = observer ? std::make_shared<const ChangeObserver>(std::move(observer)) : nullptr;
}

bool readCurrentCache(KAVELFiler *filer, unsigned sections, Freshness freshness, KAVELStatus *status,
                      const std::function<void(const CacheData &)> &reader) {
    if (failNoCache(filer, status)) return false;
    return lookUp(filer, sections, freshness, status, reader);
}

bool readThroughCacheConnection(KAVELFiler *filer, const char *request, KAVELStatus *status,
                                const std::function<void(const KAVELElement &)> &reader) {
    if (failNoCache(filer, status)) return false;
    ElementPtr response = requestFromCache(*cacheOf(filer), request, {}, status);
    if (!response) return false;
    reader(*response);
    return true;
}

bool readCurrentGeneration(KAVELFiler *filer, uint64_t *generation, KAVELStatus *status) {
    if (failNoCache(filer, status)) return false;
    FilerCache &cache = *cacheOf(filer);
    // The reader runs under the cache's lock, so the section's generation is the one its data shows.
    return lookUp(filer, kGroupSection, Freshness::OncePerCall, status,
                  [&](const CacheData &) { *generation = cache.groups.generation; });
}

bool sendCachedChange(KAVELFiler *filer, const char *request, const NamedValues &params, KAVELStatus *status,
                      const std::function<void(const KAVELElement &)> &reader) {
    if (failNoCache(filer, status)) return false;
    FilerCache &cache = *cacheOf(filer);
    const ConnectionValues values = connectionOf(cache);
    std::unique_ptr<KAVELServer, void (*)(KAVELServer *)> server(
        _createServerInfo(values.address.c_str(), values.port, values.transport.c_str(), values.user.c_str(),
                          values.password.c_str(), values.verifyCertificate, __FILE__, __LINE__),
        destroyServerInfo);
    ElementPtr element(newRequestElement(request, __FILE__, __LINE__));
    if (!server || !element) {
        recordFailure(status, 0, server ? "out of memory building a storage request"
                                        : "cannot open a connection to storage system " + cache.name);
        return false;
    }
    for (const auto &[name, value] : params) addRequestParameter(element.get(), name.c_str(), value.c_str());
    // Sent like the provider's own requests, so that its answer is followed the same way.
    ElementPtr response(_invokeServerElement(server.get(), element.get(), __FILE__, __LINE__));
    if (checkResultStatus(response.get(), server.get(), element.get(), __FILE__, __LINE__) == 1) {
        if (reader) reader(*response);
        return true;
    }
    char *message = getErrorWithIP(response.get(), server.get());
    recordFailure(status, static_cast<uint32_t>(getResultErrorNum(response.get())),
                  message ? message : "storage request failed");
    wsifree(message);
    return false;
}

bool createCachedInitiator(KAVELFiler *filer, const char *name, const char *type, const char *osType,
                           const char *elementName, KAVELStatus *status) {
    if (failNoCache(filer, status)) return false;
    if (!name || !type || !osType) {
        recordFailure(status, 0, "an initiator needs a name, a type and an OS type");
        return false;
    }
    NamedValues params{{"name", name}, {"type", type}, {"os-type", osType}};
    if (elementName && *elementName) params.emplace_back("element-name", elementName);
    return sendCachedChange(filer, "initiator-create", params, status);
}

bool cachedLunMapping(KAVELFiler *filer, const char *lunPath, LunMapping *mapping, KAVELStatus *status) {
    bool known = false;
    bool ok = readCurrentCache(filer, kLunSection, Freshness::Cached, status, [&](const CacheData &data) {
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

uint32_t reserveGroupName(KAVELFiler *filer, const std::string &stem, uint32_t lowest) {
    FilerCache *cache = cacheOf(filer);
    if (!cache) return lowest;
    std::lock_guard lock(cache->mutex);
    // A name another call is creating, or one the cache already shows (its count may have been read
    // before that group was made), is passed over.
    uint32_t number = lowest;
    for (;; ++number) {
        std::string name = kavel::common::generatedGroupName(stem, number);
        if (cache->namesBeingCreated.count(name) || cache->data.groups.count(name)) continue;
        cache->namesBeingCreated.insert(std::move(name));
        return number;
    }
}

void releaseGroupName(KAVELFiler *filer, const std::string &name) {
    FilerCache *cache = cacheOf(filer);
    if (!cache) return;
    std::lock_guard lock(cache->mutex);
    cache->namesBeingCreated.erase(name);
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

// The cache has already followed every change from the storage system's own answers, in the order of
// their generations; a note made afterwards could only put an older state over a newer one (another
// call's change to the same group in between). So these check their arguments and change nothing.
void updateCachedMappingInfo(KAVELFiler *filer, int /*groupCreated*/, const char *groupName, WSIList * /*lunPaths*/,
                             WSIList * /*initiators*/, KAVELStatus *status) {
    failWithoutGroup(filer, groupName, status);
}

void updateCachedUnMappingInfo(KAVELFiler *filer, int /*groupDeleted*/, const char *groupName, WSIList * /*lunPaths*/,
                               WSIList * /*initiators*/, KAVELStatus *status) {
    failWithoutGroup(filer, groupName, status);
}

// The cache knows every LUN's mapping state from the answers it followed; the storage system is asked
// only about a LUN the cache does not know.
void FilerCache_updateLUNMappingState(KAVELFiler *filer, const char *lunPath, KAVELStatus *status) {
    if (failNoCache(filer, status)) return;
    if (!lunPath) {
        setKAVELStatus(status, 0, "no LUN path given");
        return;
    }
    bool known = false;
    if (!readCurrentCache(filer, kLunSection, Freshness::Cached, status, [&](const CacheData &data) {
            auto lun = data.lunsByPath.find(lunPath);
            known = lun != data.lunsByPath.end() && lun->second.mapping != LunMapping::Unknown;
        }))
        return;
    if (known) return;
    FilerCache &cache = *cacheOf(filer);
    ElementPtr response = requestFromCache(cache, "lun-list", {{"path", lunPath}}, status);
    if (!response) return;
    std::lock_guard lock(cache.mutex);
    if (response->records.empty()) {
        setKAVELStatusError(status, 9017,
                            (std::string("LUN ") + lunPath + " does not exist (storage system " + cache.connection.address + ")").c_str());
        return;
    }
    // A LUN is never changed once made, only its mapping: a section that shows the answer's generation
    // or a later one takes the record, as the answer cannot undo a later change of it there.
    if (cache.luns.loaded && cache.luns.generation <= response->generation) takeLunRecord(cache.data, "lun", fieldViewsOf(response->records.front().fields));
}

void kavelResetCaches(void) {
    std::lock_guard registryLock(registryMutex);
    for (const auto &[name, cache] : registry) {
        std::lock_guard cacheLock(cache->mutex);
        cache->forgetEverything();
    }
}

}  // extern "C"
