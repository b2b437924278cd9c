#include "engine.h"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

#include "portal.h"
#include "naa.h"
#include "store.h"

namespace kavel::array {

struct Context {
    const Options &options;
    AdminHooks &hooks;
    Changes changes;
    // What a change request did, in the change log's form (docs/storage-api.md, change-list); the
    // request's name alone for changes that no client follows (admin requests).
    Fields changeFields;
    // What the request did outside SQLite (backing files): taken back, latest first, when it does not commit.
    std::vector<std::function<void()>> undoOutside;
    // What it leaves to be done outside SQLite once it has committed.
    std::vector<std::function<void()>> afterCommit;
    // The id the client gave the change request (empty: none), kept with what became of it.
    std::string requestId;
    // False for a request that writes only what became of other requests (request-settle): the
    // configuration and its generation stay as they are.
    bool changesConfiguration = true;
};

namespace {

constexpr unsigned kMaxLunId = 4095;
constexpr size_t kMaxIscsiNameBytes = 223;
constexpr size_t kMaxRequestIdBytes = 128;

// The parameters of one request, checked against the names the request knows.
class Params {
public:
    Params(const Request &request, std::initializer_list<const char *> known)
        : Params(request, std::vector<const char *>(known)) {}
    Params(const Request &request, const std::vector<const char *> &known) : request_(request) {
        std::set<std::string> names(known.begin(), known.end());
        for (const auto &param : request.params)
            if (!names.count(param.first))
                throw RequestError(kBadRequest, "unknown parameter '" + param.first + "' for " + request.name);
    }

    const std::string &required(const char *name) const {
        const std::string *value = request_.find(name);
        if (!value) throw RequestError(kMissingParameter, std::string("missing parameter '") + name + "'");
        return *value;
    }

    // A required name that must not be empty.
    const std::string &name(const char *param) const {
        const std::string &value = required(param);
        if (value.empty()) throw RequestError(kBadRequest, std::string("parameter '") + param + "' is empty");
        return value;
    }

    const std::string *optional(const char *name) const { return request_.find(name); }

    bool flag(const char *name) const {
        const std::string *value = optional(name);
        if (!value || *value == "false") return false;
        if (*value == "true") return true;
        throw RequestError(kBadRequest, std::string("parameter '") + name + "' must be true or false");
    }

private:
    const Request &request_;
};

// The form a whole list is answered in (docs/storage-api.md, "Compact lists"): the XML answer, or
// its compact lines, which the HTTP front renders from the same records.
void checkListFormat(const Params &params) {
    const std::string *format = params.optional("format");
    if (format && *format != "xml" && *format != "lines")
        throw RequestError(kBadRequest, "parameter 'format' must be xml or lines");
}

using Handler = void (*)(Context &, sql::Connection &, const Request &, Answer &);

struct HandlerEntry {
    Handler handler;
    bool writes;
};

// ------------------------------------------------------------------ names and values

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool isFcpName(const std::string &name) {
    if (name.size() != 23) return false;
    for (size_t i = 0; i < name.size(); ++i) {
        bool separator = i % 3 == 2;
        if (separator ? name[i] != ':' : !isHexDigit(name[i])) return false;
    }
    return true;
}

bool startsWithNoCase(const std::string &text, const char *prefix) {
    size_t length = std::char_traits<char>::length(prefix);
    if (text.size() < length) return false;
    for (size_t i = 0; i < length; ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
    return true;
}

bool isIscsiName(const std::string &name) {
    return (startsWithNoCase(name, "iqn.") || startsWithNoCase(name, "eui.")) && name.size() > 4 &&
           name.size() <= kMaxIscsiNameBytes;
}

bool validForType(const std::string &name, const std::string &type) {
    return type == "fcp" ? isFcpName(name) : isIscsiName(name);
}

// FCP port names are kept in lower case; everything else exactly as given.
std::string storedInitiatorName(const std::string &name) {
    if (!isFcpName(name)) return name;
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return lower;
}

const std::string &groupType(const Params &params, const char *name) {
    const std::string &type = params.required(name);
    if (type != "fcp" && type != "iscsi")
        throw RequestError(kBadRequest, std::string("parameter '") + name + "' must be fcp or iscsi, not '" + type + "'");
    return type;
}

std::uint64_t parseUnsigned(const std::string &text, const char *name, std::uint64_t max) {
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value > max)
        throw RequestError(kBadRequest, std::string("parameter '") + name + "' is not a number from 0 to " +
                                            std::to_string(max) + ": '" + text + "'");
    return value;
}

InitiatorGroup requireGroup(sql::Connection &db, const std::string &name) {
    auto group = store::findGroup(db, name);
    if (!group) throw RequestError(kGroupNotFound, "initiator group '" + name + "' does not exist");
    return *group;
}

Lun requireLun(sql::Connection &db, const std::string &path) {
    auto lun = store::findLun(db, path);
    if (!lun) throw RequestError(kLunNotFound, "LUN '" + path + "' does not exist");
    return *lun;
}

// A LUN a task works on is changed by no other request until the task ends; one that a task is still making
// (whileMadeOnly) is not given to hosts either.
void refuseLunOfTask(sql::Connection &db, const std::string &path, bool whileMadeOnly) {
    std::optional<store::Task> task = store::runningTaskOf(db, path);
    if (!task || (whileMadeOnly && task->request != "lun-create")) return;
    throw RequestError(kLunBusy, "LUN '" + path + "' is being " + (task->request == "lun-create" ? "made" : "resized") +
                                     " by task " + std::to_string(task->id) + ": wait for it to end or cancel it");
}

// ------------------------------------------------------------------ records

using store::volumeOf;

// The LUN's NAA identifier is derived from the system's id: without one (the offline dump) it is left out.
Record lunRecord(const std::string &systemId, const Lun &lun, bool mapped) {
    Record record{"lun",
                  {{"path", lun.path},
                   {"uuid", lun.uuid},
                   {"size", std::to_string(lun.size)},
                   {"backing-file", lun.backingFile},
                   {"mapped", mapped ? "true" : "false"},
                   {"volume", volumeOf(lun.path)},
                   {"provisioning", lun.thin ? "thin" : "thick"},
                   {"used", std::to_string(store::reservedBytes(lun))}}};
    if (!systemId.empty()) record.fields.emplace_back("naa", lunNaa(systemId, lun.uuid));
    return record;
}

Record mapRecord(const LunMap &map) {
    return Record{"map", {{"initiator-group", map.group}, {"path", map.path}, {"lun-id", std::to_string(map.lunId)}}};
}

Record groupRecord(const InitiatorGroup &group) {
    Record record{"igroup",
                  {{"name", group.name}, {"type", group.type}, {"os-type", group.osType}, {"element-name", group.elementName}}};
    for (const std::string &member : group.members) record.fields.emplace_back("member", member);
    return record;
}

Record initiatorRecord(const Initiator &initiator, const std::vector<std::string> &groups) {
    Record record{"initiator",
                  {{"name", initiator.name}, {"type", initiator.type}, {"os-type", initiator.osType},
                   {"element-name", initiator.elementName}}};
    for (const std::string &group : groups) record.fields.emplace_back("initiator-group", group);
    return record;
}

// Whole listings ask one query for what every record needs, not one query per record.
void appendLunRecords(sql::Connection &db, const std::string &systemId, const std::vector<Lun> &luns,
                      std::vector<Record> &records) {
    if (luns.size() <= 1) {
        for (const Lun &lun : luns) records.push_back(lunRecord(systemId, lun, store::lunIsMapped(db, lun.path)));
        return;
    }
    const std::unordered_set<std::string> mapped = store::mappedLunPaths(db);
    for (const Lun &lun : luns) records.push_back(lunRecord(systemId, lun, mapped.count(lun.path) != 0));
}

void appendInitiatorRecords(sql::Connection &db, const std::vector<Initiator> &initiators,
                            std::vector<Record> &records) {
    if (initiators.size() <= 1) {
        for (const Initiator &initiator : initiators)
            records.push_back(initiatorRecord(initiator, store::groupsOf(db, initiator.name)));
        return;
    }
    const auto groups = store::groupsOfEveryInitiator(db);
    const std::vector<std::string> none;
    for (const Initiator &initiator : initiators) {
        auto found = groups.find(initiator.name);
        records.push_back(initiatorRecord(initiator, found != groups.end() ? found->second : none));
    }
}

// A path or an identifier names at most one LUN: it is read through its index, not sought among all.
std::vector<Lun> lunsAskedFor(sql::Connection &db, const std::string *uuid, const std::string *path) {
    if (!uuid && !path) return store::luns(db);
    std::optional<Lun> lun = path ? store::findLun(db, *path) : store::findLunByUuid(db, *uuid);
    if (!lun || (uuid && lun->uuid != *uuid)) return {};
    return {*lun};
}

// ------------------------------------------------------------------ read requests

void systemInfo(Context &context, sql::Connection &, const Request &request, Answer &answer) {
    Params params(request, {});
    answer.values = {{"system-name", context.options.systemName},
                     {"system-id", context.options.systemId},
                     {"version", context.options.version}};
}

void lunList(Context &context, sql::Connection &db, const Request &request, Answer &answer) {
    Params params(request, {"uuid", "path", "format"});
    checkListFormat(params);
    appendLunRecords(db, context.options.systemId, lunsAskedFor(db, params.optional("uuid"), params.optional("path")),
                     answer.records);
}

void lunMapList(Context &, sql::Connection &db, const Request &request, Answer &answer) {
    Params params(request, {"path", "initiator-group", "format"});
    checkListFormat(params);
    const std::string *path = params.optional("path");
    const std::string *group = params.optional("initiator-group");
    if (path) requireLun(db, *path);
    std::vector<LunMap> maps;
    if (path && group) {
        // Through the key: the answer does not grow with the groups the LUN is mapped to.
        if (std::optional<LunMap> map = store::findMap(db, *group, *path)) maps.push_back(*map);
    } else if (group) {
        maps = store::mapsOfGroup(db, *group);
    } else {
        maps = path ? store::mapsOfLun(db, *path) : store::maps(db);
    }
    for (const LunMap &map : maps) answer.records.push_back(mapRecord(map));
}

void appendPortRecords(const Options &options, std::vector<Record> &records) {
    for (const Portal &portal : portalsOf(options))
        records.push_back(Record{"port",
                                 {{"name", options.tgt.iqnPrefix + "." + options.systemId},
                                  {"type", "iscsi"},
                                  {"address", portal.address},
                                  {"ip-address", portal.ipAddress},
                                  {"tcp-port", portal.tcpPort},
                                  {"ethernet-port", portal.ethernetPort},
                                  {"mac-address", portal.macAddress}}});
    for (const std::string &wwpn : options.fcPorts)
        records.push_back(Record{"port", {{"name", wwpn}, {"type", "fcp"}, {"address", wwpn}}});
}

void portList(Context &context, sql::Connection &, const Request &request, Answer &answer) {
    Params params(request, {});
    appendPortRecords(context.options, answer.records);
}

std::uint64_t spaceLeft(std::uint64_t total, std::uint64_t used) { return used < total ? total - used : 0; }

// What the aggregate and the volumes hold and have left: each LUN takes from its volume and from the
// aggregate what store::reservedBytes says; a volume has left at most what the aggregate has.
struct Space {
    std::uint64_t aggregateUsed = 0;
    std::map<std::string, std::uint64_t> usedByVolume;  // every volume to report, with what its LUNs take

    std::uint64_t aggregateLeft(const Options &options) const { return spaceLeft(options.aggregateBytes, aggregateUsed); }
    std::uint64_t volumeLeft(const Options &options, const std::string &volume) const {
        auto used = usedByVolume.find(volume);
        return std::min(spaceLeft(options.volumeBytes, used == usedByVolume.end() ? 0 : used->second), aggregateLeft(options));
    }
};

Space spaceOf(const Options &options, sql::Connection &db) {
    Space space;
    for (const std::string &volume : options.volumes) space.usedByVolume[volume] = 0;
    for (const auto &[volume, used] : store::volumeSpace(db)) {
        space.usedByVolume[volume] = used;
        space.aggregateUsed += used;
    }
    return space;
}

constexpr std::uint64_t kDiskBlockBytes = 512;

Record poolRecord(const std::string &name, const char *kind, std::uint64_t total, std::uint64_t used, std::uint64_t free) {
    return Record{"pool",
                  {{"name", name},
                   {"kind", kind},
                   {"total", std::to_string(total)},
                   {"free", std::to_string(free)},
                   {"used", std::to_string(used)}}};
}

// The aggregate, then each volume (those configured and those holding a LUN).
void poolList(Context &context, sql::Connection &db, const Request &request, Answer &answer) {
    Params params(request, {});
    const Options &options = context.options;
    const Space space = spaceOf(options, db);
    answer.records.push_back(
        poolRecord("aggr0", "aggregate", options.aggregateBytes, space.aggregateUsed, space.aggregateLeft(options)));
    for (const auto &[volume, used] : space.usedByVolume)
        answer.records.push_back(poolRecord(volume, "volume", options.volumeBytes, used, space.volumeLeft(options, volume)));
}

// The disks the aggregate is made of, of equal size but for the last, which takes what the division
// leaves, so that together they hold the aggregate's bytes.
void diskList(Context &context, sql::Connection &, const Request &request, Answer &answer) {
    Params params(request, {});
    const Options &options = context.options;
    const unsigned count = std::max(1u, options.aggregateDisks);
    const std::uint64_t each = options.aggregateBytes / count / kDiskBlockBytes * kDiskBlockBytes;
    for (unsigned index = 0; index < count; ++index) {
        const std::string name = "disk" + std::to_string(index);
        const std::uint64_t size = index + 1 < count ? each : options.aggregateBytes - each * (count - 1);
        answer.records.push_back(Record{"disk",
                                        {{"name", name},
                                         {"aggregate", "aggr0"},
                                         {"size", std::to_string(size)},
                                         {"block-size", std::to_string(kDiskBlockBytes)},
                                         {"type", "ssd"},
                                         {"interconnect", "sas"},
                                         {"vendor", "KAVEL"},
                                         {"model", "KAVEL SSD"},
                                         {"serial", options.systemId + "-" + name}}});
    }
}

// The change log from a generation on; a client that cannot be given every change since reads the
// lists again.
void changeList(Context &, sql::Connection &db, const Request &request, Answer &answer) {
    Params params(request, {"since"});
    const std::uint64_t since = parseUnsigned(params.required("since"), "since", INT64_MAX);
    std::optional<std::vector<store::Change>> changes = store::changesSince(db, since);
    if (!changes)
        throw RequestError(kChangesNotKept, "the change log does not reach back to generation " + std::to_string(since));
    for (store::Change &change : *changes) {
        Record record{"change", {{"generation", std::to_string(change.generation)}, {"request", change.request}}};
        for (auto &field : change.fields) record.fields.push_back(std::move(field));
        answer.records.push_back(std::move(record));
    }
}

void igroupList(Context &, sql::Connection &db, const Request &request, Answer &answer) {
    Params params(request, {"initiator-group-name", "format"});
    checkListFormat(params);
    if (const std::string *name = params.optional("initiator-group-name")) {
        answer.records.push_back(groupRecord(requireGroup(db, *name)));
        return;
    }
    for (const InitiatorGroup &group : store::groups(db)) answer.records.push_back(groupRecord(group));
}

void initiatorList(Context &, sql::Connection &db, const Request &request, Answer &answer) {
    Params params(request, {"name", "type", "format"});
    checkListFormat(params);
    const std::string *name = params.optional("name");
    const std::string *type = params.optional("type");
    if (type) groupType(params, "type");
    std::vector<Initiator> initiators;
    if (!name)
        initiators = store::initiators(db);
    else if (auto found = store::findInitiator(db, storedInitiatorName(*name)))
        initiators.push_back(*found);
    std::erase_if(initiators, [&](const Initiator &initiator) { return type && initiator.type != *type; });
    appendInitiatorRecords(db, initiators, answer.records);
}

// ------------------------------------------------------------------ one LUN at each LUN id of a host

// A group is served through every target port of its type (a masking view through the ports of its port
// group of that type), and an initiator has one type: a host sees the LUNs of its groups that share a port
// side by side, so two of them must not give it two different LUNs at one id. The same LUN at the same id
// through two groups is one LUN to the host.

// The type of a target port of this system; empty when it is none.
std::string portType(const Options &options, const std::string &port) {
    if (port == options.tgt.iqnPrefix + "." + options.systemId) return "iscsi";
    if (std::find(options.fcPorts.begin(), options.fcPorts.end(), port) != options.fcPorts.end()) return "fcp";
    return "";
}

std::set<std::string> portsServing(const Options &options, sql::Connection &db, const std::string &group,
                                   const std::string &type) {
    std::set<std::string> ports;
    if (auto view = store::findView(db, group)) {
        if (auto portGroup = store::findMaskingGroup(db, "port", view->portGroup))
            for (const std::string &port : portGroup->members)
                if (portType(options, port) == type) ports.insert(port);
        return ports;
    }
    if (type == "iscsi") ports.insert(options.tgt.iqnPrefix + "." + options.systemId);
    if (type == "fcp") ports.insert(options.fcPorts.begin(), options.fcPorts.end());
    return ports;
}

// The seen maps of groups that share a target port with the group.
std::vector<store::SeenMap> throughSharedPorts(const Options &options, sql::Connection &db, const InitiatorGroup &group,
                                               std::vector<store::SeenMap> seen) {
    const std::set<std::string> mine = portsServing(options, db, group.name, group.type);
    std::map<std::string, bool> shares;
    std::erase_if(seen, [&](const store::SeenMap &other) {
        auto known = shares.find(other.map.group);
        if (known == shares.end()) {
            const std::set<std::string> theirs = portsServing(options, db, other.map.group, group.type);
            bool any = std::any_of(theirs.begin(), theirs.end(), [&](const std::string &port) { return mine.count(port) != 0; });
            known = shares.emplace(other.map.group, any).first;
        }
        return !known->second;
    });
    return seen;
}

bool clashes(const LunMap &map, const store::SeenMap &seen) {
    return seen.map.group != map.group && seen.map.lunId == map.lunId && seen.map.path != map.path;
}

void refuseLunIdClash(const std::vector<LunMap> &adding, const std::vector<store::SeenMap> &seen) {
    for (const LunMap &map : adding)
        for (const store::SeenMap &other : seen)
            if (clashes(map, other))
                throw RequestError(kLunIdClash, "initiator '" + other.initiator + "' would see two LUNs at LUN id " +
                                                    std::to_string(map.lunId) + ": '" + map.path + "' of initiator group '" +
                                                    map.group + "' and '" + other.map.path + "' of initiator group '" +
                                                    other.map.group + "'");
}

}  // namespace

unsigned lowestFreeLunId(const LunMap &adding, const std::vector<LunMap> &maps, const std::vector<store::SeenMap> &seen,
                         unsigned first) {
    std::vector<bool> used(kMaxLunId + 1, false);
    for (const LunMap &map : maps) used[map.lunId] = true;
    for (const store::SeenMap &other : seen)
        if (other.map.path != adding.path) used[other.map.lunId] = true;
    auto free = std::find(used.begin() + first, used.end(), false);
    if (free == used.end())
        throw RequestError(kLunIdInUse, "every LUN id of the initiator group is in use or shows another LUN to one of its initiators");
    return static_cast<unsigned>(free - used.begin());
}

namespace {

// Masking views (below). The requests on a view's initiator group change the view's host or LUN group with it:
// the fields that say so in the change log.
Fields changeViewGroupWith(sql::Connection &db, const std::string &initiatorGroup, const char *kind,
                           const std::string &member, bool add);
// A view is gone: destroys each of its groups that is now in no view and asks for it (or asked is true).
void dropGroupsOfForgottenView(sql::Connection &db, const View &view, bool asked, Fields &fields);

// ------------------------------------------------------------------ changes

void initiatorCreate(Context &context, sql::Connection &db, const Request &request, Answer &) {
    Params params(request, {"name", "type", "os-type", "element-name"});
    const std::string &name = params.required("name");
    const std::string &type = groupType(params, "type");
    const std::string &osType = params.required("os-type");
    const std::string *elementName = params.optional("element-name");
    if (!validForType(name, type))
        throw RequestError(kInitiatorNameInvalid, "'" + name + "' is not a valid " + type + " initiator name");
    std::string stored = storedInitiatorName(name);
    if (store::findInitiator(db, stored)) throw RequestError(kInitiatorExists, "initiator '" + stored + "' already exists");
    store::insertInitiator(db, Initiator{stored, type, osType, elementName ? *elementName : ""});
    context.changeFields = {{"name", stored}, {"type", type}, {"os-type", osType}};
    if (elementName) context.changeFields.emplace_back("element-name", *elementName);
}

void initiatorDestroy(Context &context, sql::Connection &db, const Request &request, Answer &) {
    Params params(request, {"name"});
    const std::string stored = storedInitiatorName(params.required("name"));
    if (!store::findInitiator(db, stored)) throw RequestError(kInitiatorNotFound, "initiator '" + stored + "' does not exist");
    if (!store::groupsOf(db, stored).empty())
        throw RequestError(kInitiatorInGroup, "initiator '" + stored + "' is a member of an initiator group");
    if (!store::maskingGroupsWithMember(db, "host", stored).empty())
        throw RequestError(kInitiatorInGroup, "initiator '" + stored + "' is a member of a host group");
    store::deleteInitiator(db, stored);
    context.changeFields = {{"name", stored}};
}

// An initiator that exists and has the type that the group named by groupLabel asks for; its stored name.
std::string requireInitiatorOfType(sql::Connection &db, const std::string &name, const std::string &type,
                                   const std::string &groupLabel) {
    const std::string stored = storedInitiatorName(name);
    auto initiator = store::findInitiator(db, stored);
    if (!initiator) {
        if (!validForType(name, type))
            throw RequestError(kInitiatorNameInvalid, "'" + name + "' is not a valid " + type + " initiator name");
        throw RequestError(kInitiatorNotFound, "initiator '" + name + "' does not exist");
    }
    if (initiator->type != type)
        throw RequestError(kInitiatorTypeDiffers, "initiator '" + stored + "' is of type " + initiator->type + ", " +
                                                      groupLabel + " of type " + type);
    return stored;
}

// Adds an initiator of the group's type to the group, refusing what its other groups forbid.
void joinInitiatorGroup(Context &context, sql::Connection &db, const InitiatorGroup &group, const std::string &initiator) {
    for (const std::string &otherName : store::groupsOf(db, initiator)) {
        auto other = store::findGroupWithoutMembers(db, otherName);
        if (other && other->osType != group.osType)
            throw RequestError(kOsTypeConflict, "initiator '" + initiator + "' is already in initiator group '" + otherName +
                                                    "' of OS type " + other->osType);
    }
    refuseLunIdClash(store::mapsOfGroup(db, group.name),
                     throughSharedPorts(context.options, db, group, store::mapsSeenBy(db, initiator)));
    store::addMember(db, group.name, initiator);
    context.changes.groups.push_back(group.name);
}

void igroupCreate(Context &context, sql::Connection &db, const Request &request, Answer &) {
    Params params(request, {"initiator-group-name", "initiator-group-type", "os-type"});
    const std::string &name = params.name("initiator-group-name");
    const std::string &type = groupType(params, "initiator-group-type");
    const std::string &osType = params.required("os-type");
    if (store::findGroup(db, name)) throw RequestError(kGroupExists, "initiator group '" + name + "' already exists");
    store::insertGroup(db, InitiatorGroup{name, type, osType, "", {}});
    context.changes.groups.push_back(name);
    context.changeFields = {{"initiator-group-name", name}, {"initiator-group-type", type}, {"os-type", osType}};
}

void igroupAdd(Context &context, sql::Connection &db, const Request &request, Answer &) {
    Params params(request, {"initiator-group-name", "initiator"});
    const std::string &groupName = params.required("initiator-group-name");
    const std::string &initiatorName = params.required("initiator");
    // The checks read one member row, not the whole group: adding stays as cheap in a group of thousands.
    auto found = store::findGroupWithoutMembers(db, groupName);
    if (!found) throw RequestError(kGroupNotFound, "initiator group '" + groupName + "' does not exist");
    const InitiatorGroup &group = *found;
    const std::string stored = requireInitiatorOfType(db, initiatorName, group.type, "initiator group '" + groupName + "'");
    if (store::isMember(db, groupName, stored))
        throw RequestError(kAlreadyAMember, "initiator '" + stored + "' is already in initiator group '" + groupName + "'");
    Fields viewGroup = changeViewGroupWith(db, groupName, "host", stored, true);
    joinInitiatorGroup(context, db, group, stored);
    context.changeFields = {{"initiator-group-name", groupName}, {"initiator", stored}};
    context.changeFields.insert(context.changeFields.end(), viewGroup.begin(), viewGroup.end());
}

void igroupRemove(Context &context, sql::Connection &db, const Request &request, Answer &) {
    Params params(request, {"initiator-group-name", "initiator", "force"});
    const std::string &groupName = params.required("initiator-group-name");
    const std::string &initiatorName = params.required("initiator");
    bool force = params.flag("force");
    InitiatorGroup group = requireGroup(db, groupName);
    std::string stored = storedInitiatorName(initiatorName);
    if (std::find(group.members.begin(), group.members.end(), stored) == group.members.end())
        throw RequestError(kNotAMember, "initiator '" + initiatorName + "' is not in initiator group '" + groupName + "'");
    if (!force && group.members.size() == 1 && !store::mapsOfGroup(db, groupName).empty())
        throw RequestError(kGroupNotEmpty, "initiator '" + stored + "' is the last of initiator group '" + groupName +
                                               "', which has LUNs mapped; use force");
    Fields viewGroup = changeViewGroupWith(db, groupName, "host", stored, false);
    store::removeMember(db, groupName, stored);
    context.changes.groups.push_back(groupName);
    context.changeFields = {{"initiator-group-name", groupName}, {"initiator", stored}};
    context.changeFields.insert(context.changeFields.end(), viewGroup.begin(), viewGroup.end());
}

// Destroys a group with its members and maps (and the masking view it realises); what the change log says of it.
Fields destroyInitiatorGroup(Context &context, sql::Connection &db, const InitiatorGroup &group) {
    Fields fields = {{"initiator-group-name", group.name}};
    for (const std::string &member : group.members) fields.emplace_back("member", member);
    const std::vector<LunMap> maps = store::mapsOfGroup(db, group.name);
    const std::optional<View> view = store::findView(db, group.name);
    store::deleteGroup(db, group.name);  // members, maps and its view go with it
    for (const LunMap &map : maps)
        if (!store::lunIsMapped(db, map.path)) fields.emplace_back("unmapped", map.path);
    context.changes.groups.push_back(group.name);
    if (view) dropGroupsOfForgottenView(db, *view, false, fields);
    return fields;
}

void igroupDestroy(Context &context, sql::Connection &db, const Request &request, Answer &) {
    Params params(request, {"initiator-group-name", "force", "unless-members"});
    const std::string &groupName = params.required("initiator-group-name");
    bool force = params.flag("force");
    InitiatorGroup group = requireGroup(db, groupName);
    // A client that emptied a view asks for it to go only while it is still empty of initiators: an
    // initiator added by someone else meanwhile keeps the view and its LUN maps.
    if (params.flag("unless-members") && !group.members.empty())
        throw RequestError(kGroupNotEmpty, "initiator group '" + groupName + "' has initiators; it is kept");
    if (!force && (!group.members.empty() || !store::mapsOfGroup(db, groupName).empty()))
        throw RequestError(kGroupNotEmpty, "initiator group '" + groupName + "' is not empty; use force");
    context.changeFields = destroyInitiatorGroup(context, db, group);
}

void igroupSetElementName(Context &context, sql::Connection &db, const Request &request, Answer &) {
    Params params(request, {"initiator-group-name", "element-name"});
    const std::string &groupName = params.required("initiator-group-name");
    const std::string &elementName = params.required("element-name");
    requireGroup(db, groupName);
    store::setElementName(db, groupName, elementName);
    context.changeFields = {{"initiator-group-name", groupName}, {"element-name", elementName}};
}

// Maps a LUN to a group at the id asked for, or at the lowest one that cannot clash; the id.
unsigned mapToInitiatorGroup(Context &context, sql::Connection &db, const InitiatorGroup &group, const std::string &path,
                             std::optional<unsigned> lunId) {
    // On tgtd, LUN 0 of every target is its controller: an iSCSI group's LUNs start at 1 there.
    unsigned firstId = context.options.tgt.enabled && group.type == "iscsi" ? 1 : 0;
    if (lunId && *lunId < firstId)
        throw RequestError(kTargetRefused, "LUN id 0 of an iSCSI target is tgtd's controller LUN; use 1 or higher");
    std::vector<LunMap> maps = store::mapsOfGroup(db, group.name);
    for (const LunMap &map : maps) {
        if (map.path == path)
            throw RequestError(kLunAlreadyMapped, "LUN '" + path + "' is already mapped to initiator group '" + group.name + "'");
        if (lunId && map.lunId == *lunId)
            throw RequestError(kLunIdInUse, "LUN id " + std::to_string(*lunId) + " is already used in initiator group '" +
                                                group.name + "'");
    }
    const std::vector<store::SeenMap> seen =
        throughSharedPorts(context.options, db, group, store::mapsSharingInitiatorsWith(db, group.name));
    LunMap map{group.name, path, lunId.value_or(0)};
    if (lunId)
        refuseLunIdClash({map}, seen);
    else
        map.lunId = lowestFreeLunId(map, maps, seen, firstId);
    store::insertMap(db, map);
    context.changes.groups.push_back(group.name);
    return map.lunId;
}

void lunMap(Context &context, sql::Connection &db, const Request &request, Answer &answer) {
    Params params(request, {"initiator-group", "path", "lun-id"});
    const std::string &groupName = params.required("initiator-group");
    const std::string &path = params.required("path");
    const std::string *lunIdText = params.optional("lun-id");
    std::optional<unsigned> lunId;
    if (lunIdText) lunId = static_cast<unsigned>(parseUnsigned(*lunIdText, "lun-id", kMaxLunId));
    InitiatorGroup group = requireGroup(db, groupName);
    requireLun(db, path);
    refuseLunOfTask(db, path, true);
    const unsigned id = mapToInitiatorGroup(context, db, group, path, lunId);
    Fields viewGroup = changeViewGroupWith(db, groupName, "lun", path, true);
    answer.values.emplace_back("lun-id", std::to_string(id));
    context.changeFields = {{"initiator-group", groupName}, {"path", path}, {"lun-id", std::to_string(id)}};
    context.changeFields.insert(context.changeFields.end(), viewGroup.begin(), viewGroup.end());
}

// Unmaps a LUN from a group; what the change log says of it.
Fields unmapFromInitiatorGroup(Context &context, sql::Connection &db, const std::string &group, const std::string &path) {
    store::deleteMap(db, group, path);
    context.changes.groups.push_back(group);
    return {{"initiator-group", group}, {"path", path}, {"mapped", store::lunIsMapped(db, path) ? "true" : "false"}};
}

void lunUnmap(Context &context, sql::Connection &db, const Request &request, Answer &) {
    Params params(request, {"initiator-group", "path"});
    const std::string &groupName = params.required("initiator-group");
    const std::string &path = params.required("path");
    requireGroup(db, groupName);
    requireLun(db, path);
    if (!store::findMap(db, groupName, path))
        throw RequestError(kLunNotMapped, "LUN '" + path + "' is not mapped to initiator group '" + groupName + "'");
    Fields viewGroup = changeViewGroupWith(db, groupName, "lun", path, false);
    context.changeFields = unmapFromInitiatorGroup(context, db, groupName, path);
    context.changeFields.insert(context.changeFields.end(), viewGroup.begin(), viewGroup.end());
}

// ------------------------------------------------------------------ masking groups and views
//
// Host groups (initiators), LUN groups (LUN paths, in sequence) and port groups (target ports) are objects
// of their own; a masking view joins one of each and is realised as an initiator group whose members are
// its host group's initiators and whose maps are its LUN group's LUNs. Every change of a group in views
// brings each of those initiator groups in step in the same request; the change log lists what that did
// to them as steps, each in the form of the existing request's record.

struct GroupKind {
    const char *kind;         // as stored: "host", "lun", "port"
    const char *record;       // record kind of the lists
    const char *nameParam;    // the parameter that names the group
    const char *memberParam;  // the parameter that names a member
    const char *noun;
};

constexpr GroupKind kHostGroups{"host", "hostgroup", "host-group-name", "initiator", "host group"};
constexpr GroupKind kLunGroups{"lun", "lungroup", "lun-group-name", "path", "LUN group"};
constexpr GroupKind kPortGroups{"port", "portgroup", "port-group-name", "port", "port group"};

const GroupKind &groupKind(const std::string &kind) {
    if (kind == "host") return kHostGroups;
    if (kind == "lun") return kLunGroups;
    return kPortGroups;
}

bool isHostKind(const GroupKind &kind) { return &kind == &kHostGroups; }

std::string label(const GroupKind &kind, const std::string &name) { return std::string(kind.noun) + " '" + name + "'"; }

MaskingGroup requireMaskingGroup(sql::Connection &db, const GroupKind &kind, const std::string &name) {
    auto group = store::findMaskingGroup(db, kind.kind, name);
    if (!group) throw RequestError(kMaskingGroupNotFound, label(kind, name) + " does not exist");
    return *group;
}

View requireView(sql::Connection &db, const std::string &group) {
    requireGroup(db, group);
    auto view = store::findView(db, group);
    if (!view) throw RequestError(kNotAView, "initiator group '" + group + "' is not a masking view");
    return *view;
}

bool contains(const std::vector<std::string> &values, const std::string &value) {
    return std::find(values.begin(), values.end(), value) != values.end();
}

void addStep(Fields &fields, const char *request, const Fields &stepFields) {
    fields.emplace_back("step", request);
    fields.insert(fields.end(), stepFields.begin(), stepFields.end());
}

const char *flagText(bool flag) { return flag ? "true" : "false"; }

// The settings a request gives (element name and the group's switches); the fields it changed.
Fields readSettings(const Params &params, const GroupKind &kind, MaskingGroup &group) {
    Fields changed;
    if (const std::string *name = params.optional("element-name")) {
        group.elementName = *name;
        changed.emplace_back("element-name", *name);
    }
    auto flag = [&](const char *name, bool &value) {
        if (!params.optional(name)) return;
        value = params.flag(name);
        changed.emplace_back(name, flagText(value));
    };
    flag("delete-on-empty", group.deleteOnEmpty);
    flag("delete-when-unassociated", group.deleteWhenUnassociated);
    if (isHostKind(kind)) flag("consistent-lun-ids", group.consistentLunIds);
    return changed;
}

std::vector<const char *> settingParams(const GroupKind &kind, std::vector<const char *> params) {
    params.insert(params.end(), {kind.nameParam, "element-name", "delete-on-empty", "delete-when-unassociated"});
    if (isHostKind(kind)) params.push_back("consistent-lun-ids");
    return params;
}

// "lun-ids": one id for each LUN of the LUN group, in its sequence, comma-separated.
std::map<std::string, unsigned> parseLunIds(const std::string *text, const std::vector<std::string> &paths) {
    std::map<std::string, unsigned> ids;
    if (!text) return ids;
    std::vector<std::string> parts;
    for (size_t start = 0;;) {
        size_t comma = text->find(',', start);
        parts.push_back(text->substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    if (text->empty()) parts.clear();
    if (parts.size() != paths.size())
        throw RequestError(kBadRequest, "parameter 'lun-ids' gives " + std::to_string(parts.size()) + " ids for " +
                                            std::to_string(paths.size()) + " LUNs");
    std::set<unsigned> seen;
    for (size_t i = 0; i < parts.size(); ++i) {
        unsigned id = static_cast<unsigned>(parseUnsigned(parts[i], "lun-ids", kMaxLunId));
        if (!seen.insert(id).second) throw RequestError(kBadRequest, "parameter 'lun-ids' gives id " + parts[i] + " twice");
        ids[paths[i]] = id;
    }
    return ids;
}

// A view's port group must serve it through at least one port of its type.
void refuseNoPortOfType(const Options &options, const MaskingGroup &ports, const std::string &type, const std::string &view) {
    bool any = std::any_of(ports.members.begin(), ports.members.end(),
                           [&](const std::string &port) { return portType(options, port) == type; });
    if (!any)
        throw RequestError(kNoPortOfViewType, label(kPortGroups, ports.name) + " would serve masking view '" + view +
                                                  "' through no " + type + " port");
}

// Brings the view's initiator group in step with its host and LUN groups; lunIds holds the ids asked for
// LUNs that join. The steps go to the change log's fields.
void realiseView(Context &context, sql::Connection &db, const View &view, const std::map<std::string, unsigned> &lunIds,
                 Fields &fields) {
    InitiatorGroup group = requireGroup(db, view.group);
    const MaskingGroup hosts = requireMaskingGroup(db, kHostGroups, view.hostGroup);
    const MaskingGroup luns = requireMaskingGroup(db, kLunGroups, view.lunGroup);
    const std::set<std::string> wantedPaths(luns.members.begin(), luns.members.end());
    const std::set<std::string> wantedMembers(hosts.members.begin(), hosts.members.end());
    const std::set<std::string> members(group.members.begin(), group.members.end());
    std::set<std::string> mapped;
    for (const LunMap &map : store::mapsOfGroup(db, view.group)) {
        if (wantedPaths.count(map.path))
            mapped.insert(map.path);
        else
            addStep(fields, "lun-unmap", unmapFromInitiatorGroup(context, db, view.group, map.path));
    }
    for (const std::string &member : group.members) {
        if (wantedMembers.count(member)) continue;
        store::removeMember(db, view.group, member);
        addStep(fields, "igroup-remove", {{"initiator-group-name", view.group}, {"initiator", member}});
    }
    for (const std::string &member : hosts.members) {
        if (members.count(member)) continue;
        joinInitiatorGroup(context, db, group, member);
        addStep(fields, "igroup-add", {{"initiator-group-name", view.group}, {"initiator", member}});
    }
    for (const std::string &path : luns.members) {
        if (mapped.count(path)) continue;
        auto asked = lunIds.find(path);
        const unsigned id = mapToInitiatorGroup(context, db, group, path,
                                                asked == lunIds.end() ? std::nullopt : std::optional<unsigned>(asked->second));
        addStep(fields, "lun-map", {{"initiator-group", view.group}, {"path", path}, {"lun-id", std::to_string(id)}});
    }
    // The ports may have changed under LUNs that stayed: nothing the view shows may clash.
    refuseLunIdClash(store::mapsOfGroup(db, view.group),
                     throughSharedPorts(context.options, db, group, store::mapsSharingInitiatorsWith(db, view.group)));
    context.changes.groups.push_back(view.group);
}

void realiseViewsOf(Context &context, sql::Connection &db, const GroupKind &kind, const std::string &name,
                    const std::map<std::string, unsigned> &lunIds, Fields &fields) {
    for (const View &view : store::viewsOfMaskingGroup(db, kind.kind, name)) realiseView(context, db, view, lunIds, fields);
}

void dropIfUnassociated(sql::Connection &db, const GroupKind &kind, const std::string &name, bool asked, Fields &fields) {
    auto group = store::findMaskingGroup(db, kind.kind, name);
    if (!group || !(asked || group->deleteWhenUnassociated)) return;
    if (!store::viewsOfMaskingGroup(db, kind.kind, name).empty()) return;
    store::deleteMaskingGroup(db, kind.kind, name);
    fields.emplace_back(std::string("destroyed-") + kind.kind + "-group", name);
}

// An initiator is in one host group at the most.
void refuseOtherHostGroup(sql::Connection &db, const std::string &initiator, const std::string &hostGroup) {
    for (const std::string &other : store::maskingGroupsWithMember(db, "host", initiator))
        if (other != hostGroup)
            throw RequestError(kInOtherHostGroup, "initiator '" + initiator + "' is in " + label(kHostGroups, other));
}

void dropGroupsOfForgottenView(sql::Connection &db, const View &view, bool asked, Fields &fields) {
    dropIfUnassociated(db, kHostGroups, view.hostGroup, asked, fields);
    dropIfUnassociated(db, kPortGroups, view.portGroup, asked, fields);
    dropIfUnassociated(db, kLunGroups, view.lunGroup, asked, fields);
}

Fields changeViewGroupWith(sql::Connection &db, const std::string &initiatorGroup, const char *kindName,
                           const std::string &member, bool add) {
    auto view = store::findView(db, initiatorGroup);
    if (!view) return {};
    const GroupKind &kind = groupKind(kindName);
    const std::string &name = isHostKind(kind) ? view->hostGroup : view->lunGroup;
    if (store::viewsOfMaskingGroup(db, kind.kind, name).size() > 1)
        throw RequestError(kGroupInOtherViews, "initiator group '" + initiatorGroup + "' is a masking view whose " +
                                                   label(kind, name) + " is in other views too: change the group");
    if (add && isHostKind(kind)) refuseOtherHostGroup(db, member, name);
    if (add)
        store::addMaskingGroupMember(db, kind.kind, name, member);
    else
        store::removeMaskingGroupMember(db, kind.kind, name, member);
    return {{std::string(kind.kind) + "-group", name}};
}

// A member as the group keeps it, checked for the kind: an existing initiator of the host group's type in no
// other host group, an existing LUN, or a target port of this system.
std::string checkedMember(Context &context, sql::Connection &db, const GroupKind &kind, const MaskingGroup &group,
                          const std::string &member) {
    if (isHostKind(kind)) {
        const std::string stored = requireInitiatorOfType(db, member, group.type, label(kind, group.name));
        refuseOtherHostGroup(db, stored, group.name);
        return stored;
    }
    if (&kind == &kLunGroups) {
        const std::string path = requireLun(db, member).path;
        refuseLunOfTask(db, path, true);
        return path;
    }
    const std::string stored = storedInitiatorName(member);  // WWPNs in lower case, like initiators
    if (portType(context.options, stored).empty())
        throw RequestError(kPortNotFound, "'" + member + "' is not a target port of this system");
    return stored;
}

template <const GroupKind &kind>
void maskingGroupCreate(Context &context, sql::Connection &db, const Request &request, Answer &) {
    Params params(request, settingParams(kind, isHostKind(kind) ? std::vector<const char *>{"initiator-group-type", "os-type"}
                                                               : std::vector<const char *>{}));
    MaskingGroup group;
    group.kind = kind.kind;
    group.name = params.name(kind.nameParam);
    Fields fields = {{kind.nameParam, group.name}};
    if (isHostKind(kind)) {
        group.type = groupType(params, "initiator-group-type");
        group.osType = params.required("os-type");
        fields.insert(fields.end(), {{"initiator-group-type", group.type}, {"os-type", group.osType}});
    }
    readSettings(params, kind, group);
    if (store::findMaskingGroup(db, kind.kind, group.name))
        throw RequestError(kMaskingGroupExists, label(kind, group.name) + " already exists");
    store::insertMaskingGroup(db, group);
    fields.insert(fields.end(), {{"element-name", group.elementName},
                                 {"delete-on-empty", flagText(group.deleteOnEmpty)},
                                 {"delete-when-unassociated", flagText(group.deleteWhenUnassociated)}});
    if (isHostKind(kind)) fields.emplace_back("consistent-lun-ids", flagText(group.consistentLunIds));
    context.changeFields = std::move(fields);
}

template <const GroupKind &kind>
void maskingGroupSet(Context &context, sql::Connection &db, const Request &request, Answer &) {
    Params params(request, settingParams(kind, {}));
    MaskingGroup group = requireMaskingGroup(db, kind, params.required(kind.nameParam));
    Fields changed = readSettings(params, kind, group);
    if (changed.empty()) throw RequestError(kMissingParameter, std::string("nothing to set for ") + label(kind, group.name));
    store::updateMaskingGroupSettings(db, group);
    context.changeFields = {{kind.nameParam, group.name}};
    context.changeFields.insert(context.changeFields.end(), changed.begin(), changed.end());
}

template <const GroupKind &kind>
void maskingGroupAdd(Context &context, sql::Connection &db, const Request &request, Answer &) {
    Params params(request, &kind == &kLunGroups ? std::initializer_list<const char *>{kind.nameParam, kind.memberParam, "lun-id"}
                                                : std::initializer_list<const char *>{kind.nameParam, kind.memberParam});
    const MaskingGroup group = requireMaskingGroup(db, kind, params.required(kind.nameParam));
    const std::string member = checkedMember(context, db, kind, group, params.required(kind.memberParam));
    if (contains(group.members, member))
        throw RequestError(kAlreadyInMaskingGroup, "'" + member + "' is already in " + label(kind, group.name));
    std::map<std::string, unsigned> lunIds;
    if (const std::string *lunId = params.optional("lun-id"))
        lunIds[member] = static_cast<unsigned>(parseUnsigned(*lunId, "lun-id", kMaxLunId));
    store::addMaskingGroupMember(db, kind.kind, group.name, member);
    Fields fields = {{kind.nameParam, group.name}, {kind.memberParam, member}};
    realiseViewsOf(context, db, kind, group.name, lunIds, fields);
    context.changeFields = std::move(fields);
}

template <const GroupKind &kind>
void maskingGroupRemove(Context &context, sql::Connection &db, const Request &request, Answer &) {
    Params params(request, {kind.nameParam, kind.memberParam, "destroy-if-empty"});
    const MaskingGroup group = requireMaskingGroup(db, kind, params.required(kind.nameParam));
    const std::string &given = params.required(kind.memberParam);
    const std::string member = &kind == &kLunGroups ? given : storedInitiatorName(given);
    const bool destroyIfEmpty = params.flag("destroy-if-empty") || group.deleteOnEmpty;
    if (!contains(group.members, member))
        throw RequestError(kNotInMaskingGroup, "'" + given + "' is not in " + label(kind, group.name));
    store::removeMaskingGroupMember(db, kind.kind, group.name, member);
    const std::vector<View> views = store::viewsOfMaskingGroup(db, kind.kind, group.name);
    if (&kind == &kPortGroups) {
        const MaskingGroup left = requireMaskingGroup(db, kind, group.name);
        for (const View &view : views) refuseNoPortOfType(context.options, left, requireGroup(db, view.group).type, view.group);
    }
    Fields fields = {{kind.nameParam, group.name}, {kind.memberParam, member}};
    realiseViewsOf(context, db, kind, group.name, {}, fields);
    if (destroyIfEmpty && group.members.size() == 1 && views.empty()) {
        store::deleteMaskingGroup(db, kind.kind, group.name);
        fields.emplace_back("destroyed", "true");
    }
    context.changeFields = std::move(fields);
}

template <const GroupKind &kind>
void maskingGroupDestroy(Context &context, sql::Connection &db, const Request &request, Answer &) {
    Params params(request, {kind.nameParam, "force"});
    const MaskingGroup group = requireMaskingGroup(db, kind, params.required(kind.nameParam));
    const std::vector<View> views = store::viewsOfMaskingGroup(db, kind.kind, group.name);
    if (!views.empty() && !params.flag("force"))
        throw RequestError(kMaskingGroupInView, label(kind, group.name) + " is in masking view '" + views.front().group +
                                                    "'; use force");
    Fields fields = {{kind.nameParam, group.name}};
    for (const std::string &member : group.members) fields.emplace_back(kind.memberParam, member);
    // Forced: the views it is in go first, as igroup-destroy would take them.
    for (const View &view : views)
        addStep(fields, "igroup-destroy", destroyInitiatorGroup(context, db, requireGroup(db, view.group)));
    store::deleteMaskingGroup(db, kind.kind, group.name);
    context.changeFields = std::move(fields);
}

Record maskingGroupRecord(const GroupKind &kind, const MaskingGroup &group, const std::vector<std::string> &views) {
    Record record{kind.record, {{"name", group.name}}};
    if (isHostKind(kind)) record.fields.insert(record.fields.end(), {{"type", group.type}, {"os-type", group.osType}});
    record.fields.insert(record.fields.end(), {{"element-name", group.elementName},
                                               {"delete-on-empty", flagText(group.deleteOnEmpty)},
                                               {"delete-when-unassociated", flagText(group.deleteWhenUnassociated)}});
    if (isHostKind(kind)) record.fields.emplace_back("consistent-lun-ids", flagText(group.consistentLunIds));
    for (const std::string &member : group.members) record.fields.emplace_back("member", member);
    for (const std::string &view : views) record.fields.emplace_back("view", view);
    return record;
}

// The groups of a kind (or of every kind, for the dump), each with the views it is in.
void appendMaskingGroupRecords(sql::Connection &db, const std::vector<MaskingGroup> &groups, std::vector<Record> &records) {
    if (groups.size() == 1) {  // one group reads its own views through their index, not every view
        std::vector<std::string> names;
        for (const View &view : store::viewsOfMaskingGroup(db, groups[0].kind, groups[0].name)) names.push_back(view.group);
        records.push_back(maskingGroupRecord(groupKind(groups[0].kind), groups[0], names));
        return;
    }
    std::map<std::pair<std::string, std::string>, std::vector<std::string>> viewsOf;
    for (const View &view : store::views(db)) {
        viewsOf[{"host", view.hostGroup}].push_back(view.group);
        viewsOf[{"port", view.portGroup}].push_back(view.group);
        viewsOf[{"lun", view.lunGroup}].push_back(view.group);
    }
    for (const MaskingGroup &group : groups)
        records.push_back(maskingGroupRecord(groupKind(group.kind), group, viewsOf[{group.kind, group.name}]));
}

template <const GroupKind &kind>
void maskingGroupList(Context &, sql::Connection &db, const Request &request, Answer &answer) {
    Params params(request, {kind.nameParam});
    std::vector<MaskingGroup> groups;
    if (const std::string *name = params.optional(kind.nameParam))
        groups.push_back(requireMaskingGroup(db, kind, *name));
    else
        groups = store::maskingGroups(db, kind.kind);
    appendMaskingGroupRecords(db, groups, answer.records);
}

Record viewRecord(const View &view) {
    return Record{"view",
                  {{"initiator-group", view.group},
                   {"host-group", view.hostGroup},
                   {"port-group", view.portGroup},
                   {"lun-group", view.lunGroup}}};
}

void viewCreate(Context &context, sql::Connection &db, const Request &request, Answer &) {
    Params params(request, {"initiator-group-name", "host-group", "port-group", "lun-group", "lun-ids", "element-name"});
    const std::string &name = params.name("initiator-group-name");
    const MaskingGroup hosts = requireMaskingGroup(db, kHostGroups, params.required("host-group"));
    const MaskingGroup ports = requireMaskingGroup(db, kPortGroups, params.required("port-group"));
    const MaskingGroup luns = requireMaskingGroup(db, kLunGroups, params.required("lun-group"));
    const std::map<std::string, unsigned> lunIds = parseLunIds(params.optional("lun-ids"), luns.members);
    if (store::findGroup(db, name)) throw RequestError(kGroupExists, "initiator group '" + name + "' already exists");
    refuseNoPortOfType(context.options, ports, hosts.type, name);
    const std::string *elementName = params.optional("element-name");
    store::insertGroup(db, InitiatorGroup{name, hosts.type, hosts.osType, elementName ? *elementName : "", {}});
    const View view{name, hosts.name, ports.name, luns.name};
    store::insertView(db, view);
    Fields fields = {{"initiator-group-name", name}, {"host-group", hosts.name}, {"port-group", ports.name},
                     {"lun-group", luns.name}};
    addStep(fields, "igroup-create",
            {{"initiator-group-name", name}, {"initiator-group-type", hosts.type}, {"os-type", hosts.osType}});
    if (elementName) addStep(fields, "igroup-set-element-name", {{"initiator-group-name", name}, {"element-name", *elementName}});
    realiseView(context, db, view, lunIds, fields);
    context.changeFields = std::move(fields);
}

void viewDestroy(Context &context, sql::Connection &db, const Request &request, Answer &) {
    Params params(request, {"initiator-group-name", "destroy-unassociated-groups"});
    const View view = requireView(db, params.required("initiator-group-name"));
    const bool destroyGroups = params.flag("destroy-unassociated-groups");
    Fields fields = {{"initiator-group-name", view.group}};
    Fields destroyed = destroyInitiatorGroup(context, db, requireGroup(db, view.group));
    // The groups it destroyed belong to this request's own fields; the rest is igroup-destroy's record.
    std::erase_if(destroyed, [&](const auto &field) {
        if (!field.first.starts_with("destroyed-")) return false;
        fields.push_back(field);
        return true;
    });
    dropGroupsOfForgottenView(db, view, destroyGroups, fields);
    addStep(fields, "igroup-destroy", destroyed);
    context.changeFields = std::move(fields);
}

// Points a view at another host, port or LUN group and brings it in step.
void viewSetGroup(Context &context, sql::Connection &db, const Request &request, Answer &) {
    Params params(request, {"initiator-group-name", "host-group", "port-group", "lun-group", "lun-ids"});
    const View view = requireView(db, params.required("initiator-group-name"));
    const InitiatorGroup group = requireGroup(db, view.group);
    std::vector<const GroupKind *> given;
    for (const GroupKind *kind : {&kHostGroups, &kPortGroups, &kLunGroups})
        if (params.optional((std::string(kind->kind) + "-group").c_str())) given.push_back(kind);
    if (given.size() != 1)
        throw RequestError(given.empty() ? kMissingParameter : kBadRequest,
                           "give one of the parameters 'host-group', 'port-group' and 'lun-group'");
    const GroupKind &kind = *given.front();
    const MaskingGroup chosen = requireMaskingGroup(db, kind, params.required((std::string(kind.kind) + "-group").c_str()));
    if (isHostKind(kind) && chosen.type != group.type)
        throw RequestError(kInitiatorTypeDiffers, label(kind, chosen.name) + " is of type " + chosen.type +
                                                      ", masking view '" + view.group + "' of type " + group.type);
    if (&kind == &kPortGroups) refuseNoPortOfType(context.options, chosen, group.type, view.group);
    std::map<std::string, unsigned> lunIds;
    if (&kind == &kLunGroups) lunIds = parseLunIds(params.optional("lun-ids"), chosen.members);
    else if (params.optional("lun-ids")) throw RequestError(kBadRequest, "parameter 'lun-ids' goes with 'lun-group'");
    View changed = view;
    std::string &slot = isHostKind(kind) ? changed.hostGroup : &kind == &kPortGroups ? changed.portGroup : changed.lunGroup;
    const std::string before = slot;
    slot = chosen.name;
    store::setViewGroup(db, view.group, kind.kind, chosen.name);
    Fields fields = {{"initiator-group-name", view.group}, {std::string(kind.kind) + "-group", chosen.name}};
    realiseView(context, db, changed, lunIds, fields);
    if (before != chosen.name) dropIfUnassociated(db, kind, before, false, fields);
    context.changeFields = std::move(fields);
}

void viewList(Context &, sql::Connection &db, const Request &request, Answer &answer) {
    Params params(request, {"initiator-group-name"});
    if (const std::string *name = params.optional("initiator-group-name")) {
        answer.records.push_back(viewRecord(requireView(db, *name)));
        return;
    }
    for (const View &view : store::views(db)) answer.records.push_back(viewRecord(view));
}

// Every host, LUN and port group, every view and every target port at one generation: what a client keeping
// a copy of the groups reads whole.
void maskingList(Context &context, sql::Connection &db, const Request &request, Answer &answer) {
    Params params(request, {"format"});
    checkListFormat(params);
    appendMaskingGroupRecords(db, store::maskingGroups(db, ""), answer.records);
    for (const View &view : store::views(db)) answer.records.push_back(viewRecord(view));
    appendPortRecords(context.options, answer.records);
}

// ------------------------------------------------------------------ LUN creation, resize and deletion

constexpr std::uint64_t kLunBlockBytes = 512;
constexpr size_t kMaxLunNamePartBytes = 64;

bool isThin(const Params &params) {
    const std::string *provisioning = params.optional("provisioning");
    if (!provisioning || *provisioning == "thick") return false;
    if (*provisioning == "thin") return true;
    throw RequestError(kBadRequest, "parameter 'provisioning' must be thick or thin, not '" + *provisioning + "'");
}

// What the change log says of a LUN that came to be (created or seeded).
Fields lunChangeFields(const Options &options, const Lun &lun) {
    return {{"path", lun.path},
            {"uuid", lun.uuid},
            {"size", std::to_string(lun.size)},
            {"volume", volumeOf(lun.path)},
            {"naa", lunNaa(options.systemId, lun.uuid)},
            {"provisioning", lun.thin ? "thin" : "thick"},
            {"used", std::to_string(store::reservedBytes(lun))},
            {"backing-file", lun.backingFile}};
}

bool isLunNamePart(const std::string &part) {
    if (part.empty() || part.size() > kMaxLunNamePartBytes || part[0] == '.') return false;
    return std::all_of(part.begin(), part.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
               c == '.';
    });
}

// A LUN is created at "/vol/<volume>/<name>".
void requireCreatablePath(const std::string &path) {
    constexpr std::string_view prefix = "/vol/";
    const size_t slash = path.find('/', prefix.size());
    if (!path.starts_with(prefix) || slash == std::string::npos ||
        !isLunNamePart(path.substr(prefix.size(), slash - prefix.size())) || !isLunNamePart(path.substr(slash + 1)))
        throw RequestError(kBadRequest, "parameter 'path' must be /vol/<volume>/<name>, each of at most 64 letters, digits, "
                                        "'_', '-' and '.' (not first): '" + path + "'");
}

std::uint64_t lunSize(const Params &params) {
    const std::string &text = params.required("size");
    const std::uint64_t size = parseUnsigned(text, "size", static_cast<std::uint64_t>(INT64_MAX));
    if (size == 0 || size % kLunBlockBytes != 0)
        throw RequestError(kBadRequest, "parameter 'size' must be a positive multiple of 512 bytes: '" + text + "'");
    return size;
}

// The LUN fits its volume, and the further bytes it takes (taking) fit what its volume and the aggregate have left.
void requireSpace(const Options &options, sql::Connection &db, const Lun &lun, std::uint64_t taking) {
    const std::string volume = volumeOf(lun.path);
    if (lun.size > options.volumeBytes)
        throw RequestError(kSpaceShort, "a LUN of " + std::to_string(lun.size) + " bytes does not fit in volume '" + volume +
                                            "' of " + std::to_string(options.volumeBytes) + " bytes");
    if (taking == 0) return;
    const std::uint64_t left = spaceOf(options, db).volumeLeft(options, volume);
    if (taking > left)
        throw RequestError(kSpaceShort, "LUN '" + lun.path + "' needs " + std::to_string(taking) + " more bytes; volume '" +
                                            volume + "' and aggregate 'aggr0' have " + std::to_string(left) + " left");
}

std::string newLunUuid(sql::Connection &db) {
    std::random_device source;
    for (;;) {
        std::array<std::uint32_t, 4> bits{source(), source(), source(), source()};
        bits[1] = (bits[1] & 0xffff0fffu) | 0x00004000u;  // version 4
        bits[2] = (bits[2] & 0x3fffffffu) | 0x80000000u;  // variant 1
        char text[37];
        std::snprintf(text, sizeof text, "%08x-%04x-%04x-%04x-%04x%08x", bits[0], bits[1] >> 16, bits[1] & 0xffffu,
                      bits[2] >> 16, bits[2] & 0xffffu, bits[3]);
        if (!store::findLunByUuid(db, text)) return text;
    }
}

// ---- backing files (tgt mode)

std::string backingFileFor(const Options &options, const std::string &uuid) { return options.lunFolder + "/" + uuid + ".img"; }

[[noreturn]] void fileFailed(const char *what, const std::string &path, int error) {
    throw RequestError(kInternalError, std::string("cannot ") + what + " backing file '" + path + "': " + std::strerror(error));
}

void makeSparseFile(const std::string &path, std::uint64_t size) {
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) fileFailed("create", path, errno);
    const int failed = ::ftruncate(fd, static_cast<off_t>(size)) != 0 ? errno : 0;
    ::close(fd);
    if (failed != 0) {
        ::unlink(path.c_str());
        fileFailed("size", path, failed);
    }
}

void setFileSize(const std::string &path, std::uint64_t size) {
    if (::truncate(path.c_str(), static_cast<off_t>(size)) != 0) fileFailed("resize", path, errno);
}

// Copies the data of in from inFrom to its end to out at outFrom on, leaving holes as holes.
void copyData(int in, off_t inFrom, int out, off_t outFrom) {
    std::vector<char> buffer(1 << 20);
    for (off_t data = ::lseek(in, inFrom, SEEK_DATA); data >= 0; data = ::lseek(in, data, SEEK_DATA)) {
        const off_t hole = ::lseek(in, data, SEEK_HOLE);
        if (hole < 0) throw std::system_error(errno, std::generic_category());
        while (data < hole) {
            const ssize_t got = ::pread(in, buffer.data(), std::min<off_t>(hole - data, buffer.size()), data);
            if (got <= 0) throw std::system_error(got < 0 ? errno : EIO, std::generic_category());
            for (ssize_t written = 0; written < got;) {
                const ssize_t put = ::pwrite(out, buffer.data() + written, got - written, outFrom + (data - inFrom) + written);
                if (put < 0) throw std::system_error(errno, std::generic_category());
                written += put;
            }
            data += got;
        }
    }
    if (errno != ENXIO) throw std::system_error(errno, std::generic_category());
}

// What a shrink cuts off a backing file, kept in a file beside it until the shrink is committed, so that a
// shrink that fails or is not committed gives the LUN its data back.
std::string keepTail(const std::string &path, std::uint64_t from) {
    const std::string tail = path + ".tail";
    const int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) fileFailed("read", path, errno);
    const int out = ::open(tail.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) {
        const int error = errno;
        ::close(in);
        fileFailed("keep the end of", path, error);
    }
    int failed = 0;
    try {
        copyData(in, static_cast<off_t>(from), out, 0);
    } catch (const std::system_error &error) {
        failed = error.code().value();
    }
    if (::fsync(out) != 0 && failed == 0) failed = errno;
    ::close(in);
    ::close(out);
    if (failed != 0) {
        ::unlink(tail.c_str());
        fileFailed("keep the end of", path, failed);
    }
    return tail;
}

// Puts a kept end back at from (the file already has its old size again) and drops the kept copy.
void restoreTail(const std::string &path, const std::string &tail, std::uint64_t from) {
    const int in = ::open(tail.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    try {
        if (in < 0 || out < 0) throw std::system_error(errno, std::generic_category());
        copyData(in, 0, out, static_cast<off_t>(from));
        ::unlink(tail.c_str());
    } catch (const std::system_error &error) {
        spdlog::error("cannot give backing file '{}' back its end from '{}': {}", path, tail, error.what());
    }
    if (in >= 0) ::close(in);
    if (out >= 0) ::close(out);
}

// Whether the file holds data (blocks that are not holes) at or after offset.
bool holdsDataFrom(const std::string &path, std::uint64_t offset) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fileFailed("read", path, errno);
    const off_t found = ::lseek(fd, static_cast<off_t>(offset), SEEK_DATA);
    const int error = errno;
    ::close(fd);
    if (found < 0 && error != ENXIO) fileFailed("read", path, error);
    return found >= 0;
}

void removeFile(const std::string &path) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

// ---- requests

// ---- tasks

std::int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// How long a request that makes a LUN larger by gained bytes works on after its answer, in milliseconds (0:
// it is done when answered): a thick LUN's zeroing of what it gains beyond the threshold, or the simulator's
// slow setting for every LUN.
std::int64_t taskMilliseconds(const TaskOptions &options, const Lun &lun, std::uint64_t gained) {
    std::int64_t milliseconds = 0;
    const std::uint64_t rate = std::max<std::uint64_t>(options.zeroingBytesPerSecond, 1);
    if (!lun.thin && gained > options.zeroingThresholdBytes)
        milliseconds = static_cast<std::int64_t>(gained / rate * 1000 + gained % rate * 1000 / rate);
    if (gained > 0) milliseconds = std::max<std::int64_t>(milliseconds, options.slowMilliseconds);
    return milliseconds;
}

// Starts the task that carries on a request that made lun out of a LUN of previousSize bytes (0: a new one),
// when the request is long: its id goes into the answer and the change record.
void startTaskIfLong(Context &context, sql::Connection &db, const std::string &request, const Lun &lun,
                     std::uint64_t previousSize, Answer &answer) {
    const std::int64_t duration =
        taskMilliseconds(context.options.tasks, lun, lun.size > previousSize ? lun.size - previousSize : 0);
    if (duration == 0) return;
    store::Task task;
    task.request = request;
    task.path = lun.path;
    task.uuid = lun.uuid;
    task.size = lun.size;
    task.previousSize = previousSize;
    task.submittedMs = nowMs();
    task.durationMs = duration;
    if (std::optional<Fault> fault = context.hooks.taskFault()) {
        if (fault->mode == FaultMode::Latency) {
            task.durationMs += fault->latencyMs;
        } else {
            task.failsAfterMs = task.durationMs / 2;
            task.failErrorNumber = fault->errorNumber;
            task.failReason = fault->reason;
        }
    }
    const std::string id = std::to_string(store::insertTask(db, task));
    answer.values.emplace_back("task", id);
    context.changeFields.emplace_back("task", id);
    context.afterCommit.push_back([&hooks = context.hooks] { hooks.tasksChanged(); });
}

unsigned percentAt(const store::Task &task, std::int64_t now) {
    if (task.state != "running") return task.percent;
    if (task.durationMs <= 0) return 99;
    return static_cast<unsigned>(std::clamp<std::int64_t>((now - task.submittedMs) * 100 / task.durationMs, 0, 99));
}

Record taskRecord(const TaskOptions &options, const store::Task &task, std::int64_t now) {
    const std::int64_t end = task.state == "running" ? now : task.finishedMs;
    return Record{"task",
                  {{"id", std::to_string(task.id)},
                   {"request", task.request},
                   {"path", task.path},
                   {"uuid", task.uuid},
                   {"size", std::to_string(task.size)},
                   {"state", task.state},
                   {"percent", std::to_string(percentAt(task, now))},
                   {"submitted", std::to_string(task.submittedMs)},
                   {"elapsed", std::to_string(std::max<std::int64_t>(end - task.submittedMs, 0))},
                   {"finished", std::to_string(task.finishedMs)},
                   {"errno", std::to_string(task.errorNumber)},
                   {"reason", task.reason},
                   {"kept-seconds", std::to_string(options.keptSeconds)}}};
}

store::Task requireTask(sql::Connection &db, const Params &params) {
    const std::string &text = params.required("id");
    std::optional<store::Task> task = store::findTask(db, parseUnsigned(text, "id", INT64_MAX));
    if (!task) throw RequestError(kTaskNotFound, "task " + text + " does not exist");
    return *task;
}

// ---- requests

void lunCreate(Context &context, sql::Connection &db, const Request &request, Answer &answer) {
    Params params(request, {"path", "size", "provisioning"});
    const Options &options = context.options;
    Lun lun;
    lun.path = params.name("path");
    requireCreatablePath(lun.path);
    lun.size = lunSize(params);
    lun.thin = isThin(params);
    if (store::findLun(db, lun.path)) throw RequestError(kLunExists, "a LUN with path '" + lun.path + "' already exists");
    requireSpace(options, db, lun, store::reservedBytes(lun));
    lun.uuid = newLunUuid(db);
    if (options.tgt.enabled) {
        lun.backingFile = backingFileFor(options, lun.uuid);
        makeSparseFile(lun.backingFile, lun.size);
        context.undoOutside.push_back([file = lun.backingFile] { removeFile(file); });
    }
    store::insertLun(db, lun);
    answer.values = {{"uuid", lun.uuid}, {"naa", lunNaa(options.systemId, lun.uuid)}};
    context.changeFields = lunChangeFields(options, lun);
    startTaskIfLong(context, db, "lun-create", lun, 0, answer);
}

// Data a thin LUN holds is never cut off: neither what it is known to hold nor, with a backing file, any
// block past the new end.
void refuseCuttingThinData(const Lun &before, const Lun &after) {
    if (!before.thin || after.size >= before.size) return;
    if (before.used > after.size || (!before.backingFile.empty() && holdsDataFrom(before.backingFile, after.size)))
        throw RequestError(kThinDataBeyondSize, "thin LUN '" + before.path + "' holds data beyond " +
                                                    std::to_string(after.size) + " bytes");
}

// Gives a LUN after's size; what the change log says of it.
Fields resizeLunTo(Context &context, sql::Connection &db, const Lun &before, const Lun &after) {
    store::resizeLun(db, before, after);
    // tgtd reads a LUN's size from its backing file when the LUN is made: the file is resized first, then
    // every target serving the LUN is given it anew.
    if (context.options.tgt.enabled && !before.backingFile.empty() && after.size != before.size) {
        // A shrink keeps what it cuts off until it is committed.
        const std::string tail = after.size < before.size ? keepTail(before.backingFile, after.size) : "";
        setFileSize(before.backingFile, after.size);
        context.undoOutside.push_back([file = before.backingFile, size = before.size, tail, from = after.size] {
            setFileSize(file, size);
            if (!tail.empty()) restoreTail(file, tail, from);
        });
        if (!tail.empty()) context.afterCommit.push_back([tail] { removeFile(tail); });
        for (const LunMap &map : store::mapsOfLun(db, before.path)) context.changes.groups.push_back(map.group);
    }
    return {{"path", before.path},
            {"uuid", before.uuid},
            {"size", std::to_string(after.size)},
            {"used", std::to_string(store::reservedBytes(after))}};
}

void lunResize(Context &context, sql::Connection &db, const Request &request, Answer &answer) {
    Params params(request, {"path", "size"});
    const Options &options = context.options;
    const Lun before = requireLun(db, params.required("path"));
    refuseLunOfTask(db, before.path, false);
    Lun after = before;
    after.size = lunSize(params);
    refuseCuttingThinData(before, after);
    const std::uint64_t reservedBefore = store::reservedBytes(before), reservedAfter = store::reservedBytes(after);
    requireSpace(options, db, after, reservedAfter > reservedBefore ? reservedAfter - reservedBefore : 0);
    context.changeFields = resizeLunTo(context, db, before, after);
    startTaskIfLong(context, db, "lun-resize", after, before.size, answer);
}

void refuseLunInUse(sql::Connection &db, const std::string &path) {
    std::string names;
    for (const LunMap &map : store::mapsOfLun(db, path)) names += (names.empty() ? "'" : ", '") + map.group + "'";
    if (!names.empty())
        throw RequestError(kLunInUse, "LUN '" + path + "' is mapped to initiator group " + names + ": unmap it first");
    for (const std::string &group : store::maskingGroupsWithMember(db, "lun", path))
        names += (names.empty() ? "'" : ", '") + group + "'";
    if (!names.empty())
        throw RequestError(kLunInUse, "LUN '" + path + "' is in LUN group " + names + ": remove it first");
}

// Takes a LUN away; what the change log says of it.
Fields destroyLun(Context &context, sql::Connection &db, const Lun &lun) {
    const Options &options = context.options;
    store::deleteLun(db, lun);
    // Only a backing file lun-create made goes with the LUN, once that is committed.
    if (options.tgt.enabled && !lun.backingFile.empty() && lun.backingFile == backingFileFor(options, lun.uuid))
        context.afterCommit.push_back([file = lun.backingFile] { removeFile(file); });
    return {{"path", lun.path}, {"uuid", lun.uuid}};
}

void lunDestroy(Context &context, sql::Connection &db, const Request &request, Answer &) {
    Params params(request, {"path"});
    const Lun lun = requireLun(db, params.required("path"));
    refuseLunOfTask(db, lun.path, false);
    refuseLunInUse(db, lun.path);
    context.changeFields = destroyLun(context, db, lun);
}

enum class TaskEnd { Done, Failed, Cancelled };

// Ends a running task. One that does not end done takes back what its request did: a LUN it made goes, a LUN
// it grew gets its old size back. Its change record: the task's id and state, then the steps that took the
// request back.
void finishTask(Context &context, sql::Connection &db, store::Task task, TaskEnd end, std::int64_t now) {
    task.percent = end == TaskEnd::Done     ? 100
                   : end == TaskEnd::Failed ? static_cast<unsigned>(task.failsAfterMs * 100 / std::max<std::int64_t>(task.durationMs, 1))
                                            : percentAt(task, now);
    task.state = end == TaskEnd::Done ? "done" : end == TaskEnd::Failed ? "failed" : "cancelled";
    task.finishedMs = now;
    if (end == TaskEnd::Failed) {
        task.errorNumber = task.failErrorNumber;
        task.reason = task.failReason;
    }
    store::endTask(db, task);
    Fields fields = {{"id", std::to_string(task.id)}, {"state", task.state}};
    std::optional<Lun> lun = store::findLun(db, task.path);
    if (end != TaskEnd::Done && lun && lun->uuid == task.uuid) {
        if (task.request == "lun-create") {
            addStep(fields, "lun-destroy", destroyLun(context, db, *lun));
        } else {
            Lun after = *lun;
            after.size = task.previousSize;
            after.used = std::min(after.used, after.size);
            addStep(fields, "lun-resize", resizeLunTo(context, db, *lun, after));
        }
    }
    context.changeFields = std::move(fields);
    context.afterCommit.push_back([&hooks = context.hooks] { hooks.tasksChanged(); });
}

void taskList(Context &context, sql::Connection &db, const Request &request, Answer &answer) {
    Params params(request, {"id"});
    const std::int64_t now = nowMs();
    if (params.optional("id")) {
        answer.records.push_back(taskRecord(context.options.tasks, requireTask(db, params), now));
        return;
    }
    for (const store::Task &task : store::tasks(db)) answer.records.push_back(taskRecord(context.options.tasks, task, now));
}

void taskCancel(Context &context, sql::Connection &db, const Request &request, Answer &) {
    Params params(request, {"id"});
    const store::Task task = requireTask(db, params);
    if (task.state != "running")
        throw RequestError(kTaskState, "task " + std::to_string(task.id) + " has ended (" + task.state + ")");
    finishTask(context, db, task, TaskEnd::Cancelled, nowMs());
}

void taskDelete(Context &context, sql::Connection &db, const Request &request, Answer &) {
    Params params(request, {"id"});
    const store::Task task = requireTask(db, params);
    if (task.state == "running")
        throw RequestError(kTaskState, "task " + std::to_string(task.id) + " is running: cancel it first");
    store::deleteTask(db, task.id);
    context.changeFields = {{"id", std::to_string(task.id)}};
}

// Tells what became of the change request with the id, and makes the answer final: a request not carried
// out by now never will be (it is refused with kRequestSettled should it still arrive).
void requestSettle(Context &context, sql::Connection &db, const Request &request, Answer &answer) {
    Params params(request, {"request-id"});
    const std::string &requestId = params.name("request-id");
    context.changesConfiguration = false;
    std::optional<std::uint64_t> outcome = store::requestOutcome(db, requestId);
    if (!outcome) {
        store::recordRequestOutcome(db, requestId, 0);
        outcome = 0;
    }
    answer.values.emplace_back("outcome", *outcome != 0 ? "done" : "not-done");
    if (*outcome != 0) answer.values.emplace_back("done-generation", std::to_string(*outcome));
}

// Takes the request id off a change request, so that its handler sees only its own parameters, and
// refuses a request whose id was settled before it ran or that was carried out already (a request sent
// again).
Request withoutRequestId(Context &context, sql::Connection &db, const Request &request) {
    Request stripped = request;
    auto id = std::find_if(stripped.params.begin(), stripped.params.end(),
                           [](const auto &param) { return param.first == "request-id"; });
    if (id == stripped.params.end()) return stripped;
    context.requestId = id->second;
    stripped.params.erase(id);
    if (context.requestId.empty() || context.requestId.size() > kMaxRequestIdBytes)
        throw RequestError(kBadRequest, "parameter 'request-id' must have 1 to " + std::to_string(kMaxRequestIdBytes) +
                                            " bytes");
    if (std::optional<std::uint64_t> outcome = store::requestOutcome(db, context.requestId)) {
        if (*outcome == 0)
            throw RequestError(kRequestSettled, "request " + context.requestId +
                                                    " was settled as not carried out; nothing was done");
        throw RequestError(kRequestAlreadyDone,
                           "request " + context.requestId + " was carried out at generation " + std::to_string(*outcome));
    }
    return stripped;
}

// ------------------------------------------------------------------ admin requests

void adminReset(Context &context, sql::Connection &db, const Request &request, Answer &) {
    Params params(request, {});
    store::clear(db);
    context.hooks.resetVolatile();
    context.changes.everything = true;
}

void adminSeedLun(Context &context, sql::Connection &db, const Request &request, Answer &) {
    Params params(request, {"path", "uuid", "size", "backing-file", "provisioning", "used"});
    Lun lun;
    lun.path = params.name("path");
    lun.uuid = params.name("uuid");
    lun.size = parseUnsigned(params.required("size"), "size", static_cast<std::uint64_t>(INT64_MAX));
    if (const std::string *backing = params.optional("backing-file")) lun.backingFile = *backing;
    lun.thin = isThin(params);
    if (const std::string *used = params.optional("used")) lun.used = parseUnsigned(*used, "used", lun.size);
    if (store::findLun(db, lun.path)) throw RequestError(kLunExists, "a LUN with path '" + lun.path + "' already exists");
    if (store::findLunByUuid(db, lun.uuid))
        throw RequestError(kLunExists, "a LUN with identifier '" + lun.uuid + "' already exists");
    store::insertLun(db, lun);
    context.changeFields = lunChangeFields(context.options, lun);
}

void adminDump(Context &context, sql::Connection &db, const Request &request, Answer &answer) {
    Params params(request, {});
    answer.records = dumpRecords(db, context.options.systemId);
}

void adminLog(Context &context, sql::Connection &, const Request &request, Answer &answer) {
    Params params(request, {});
    for (const LoggedRequest &logged : context.hooks.log()) {
        Record record{"request", {{"name", logged.name}}};
        for (const auto &[name, value] : logged.params) record.fields.emplace_back("param:" + name, value);
        answer.records.push_back(std::move(record));
    }
}

void adminClearLog(Context &context, sql::Connection &, const Request &request, Answer &) {
    Params params(request, {});
    context.hooks.clearLog();
}

void adminFault(Context &context, sql::Connection &, const Request &request, Answer &) {
    Params params(request, {"request", "nth", "mode", "errno", "reason", "latency-ms"});
    Fault fault;
    fault.request = params.name("request");
    fault.nth = static_cast<unsigned>(parseUnsigned(params.required("nth"), "nth", UINT32_MAX));
    if (fault.nth == 0) throw RequestError(kBadRequest, "parameter 'nth' counts from 1");
    auto mode = parseFaultMode(params.required("mode"));
    if (!mode) throw RequestError(kBadRequest, "unknown fault mode '" + params.required("mode") + "'");
    fault.mode = *mode;
    if (const std::string *number = params.optional("errno"))
        fault.errorNumber = static_cast<unsigned>(parseUnsigned(*number, "errno", UINT32_MAX));
    if (const std::string *reason = params.optional("reason")) fault.reason = *reason;
    if (const std::string *latency = params.optional("latency-ms"))
        fault.latencyMs = static_cast<unsigned>(parseUnsigned(*latency, "latency-ms", 600000));
    context.hooks.armFault(fault);
}

void adminClearFaults(Context &context, sql::Connection &, const Request &request, Answer &) {
    Params params(request, {});
    context.hooks.clearFaults();
}

const std::map<std::string, HandlerEntry> &handlers(Endpoint endpoint) {
    static const std::map<std::string, HandlerEntry> api = {
        {"system-info", {systemInfo, false}},
        {"lun-list", {lunList, false}},
        {"lun-map-list", {lunMapList, false}},
        {"igroup-list", {igroupList, false}},
        {"initiator-list", {initiatorList, false}},
        {"change-list", {changeList, false}},
        {"port-list", {portList, false}},
        {"pool-list", {poolList, false}},
        {"disk-list", {diskList, false}},
        {"initiator-create", {initiatorCreate, true}},
        {"initiator-destroy", {initiatorDestroy, true}},
        {"igroup-create", {igroupCreate, true}},
        {"igroup-add", {igroupAdd, true}},
        {"igroup-remove", {igroupRemove, true}},
        {"igroup-destroy", {igroupDestroy, true}},
        {"igroup-set-element-name", {igroupSetElementName, true}},
        {"lun-map", {lunMap, true}},
        {"lun-unmap", {lunUnmap, true}},
        {"lun-create", {lunCreate, true}},
        {"lun-resize", {lunResize, true}},
        {"lun-destroy", {lunDestroy, true}},
        {"task-list", {taskList, false}},
        {"task-cancel", {taskCancel, true}},
        {"task-delete", {taskDelete, true}},
        {"hostgroup-list", {maskingGroupList<kHostGroups>, false}},
        {"hostgroup-create", {maskingGroupCreate<kHostGroups>, true}},
        {"hostgroup-set", {maskingGroupSet<kHostGroups>, true}},
        {"hostgroup-add", {maskingGroupAdd<kHostGroups>, true}},
        {"hostgroup-remove", {maskingGroupRemove<kHostGroups>, true}},
        {"hostgroup-destroy", {maskingGroupDestroy<kHostGroups>, true}},
        {"lungroup-list", {maskingGroupList<kLunGroups>, false}},
        {"lungroup-create", {maskingGroupCreate<kLunGroups>, true}},
        {"lungroup-set", {maskingGroupSet<kLunGroups>, true}},
        {"lungroup-add", {maskingGroupAdd<kLunGroups>, true}},
        {"lungroup-remove", {maskingGroupRemove<kLunGroups>, true}},
        {"lungroup-destroy", {maskingGroupDestroy<kLunGroups>, true}},
        {"portgroup-list", {maskingGroupList<kPortGroups>, false}},
        {"portgroup-create", {maskingGroupCreate<kPortGroups>, true}},
        {"portgroup-set", {maskingGroupSet<kPortGroups>, true}},
        {"portgroup-add", {maskingGroupAdd<kPortGroups>, true}},
        {"portgroup-remove", {maskingGroupRemove<kPortGroups>, true}},
        {"portgroup-destroy", {maskingGroupDestroy<kPortGroups>, true}},
        {"view-list", {viewList, false}},
        {"masking-list", {maskingList, false}},
        {"view-create", {viewCreate, true}},
        {"view-set-group", {viewSetGroup, true}},
        {"view-destroy", {viewDestroy, true}},
        {"request-settle", {requestSettle, true}},
    };
    static const std::map<std::string, HandlerEntry> admin = {
        {"admin-reset", {adminReset, true}},
        {"admin-seed-lun", {adminSeedLun, true}},
        {"admin-dump", {adminDump, false}},
        {"admin-log", {adminLog, false}},
        {"admin-clear-log", {adminClearLog, false}},
        {"admin-fault", {adminFault, false}},
        {"admin-clear-faults", {adminClearFaults, false}},
    };
    return endpoint == Endpoint::Api ? api : admin;
}

}  // namespace

std::vector<Record> dumpRecords(sql::Connection &db, const std::string &systemId) {
    State state = store::dump(db);
    std::vector<Record> records;
    appendLunRecords(db, systemId, state.luns, records);
    appendInitiatorRecords(db, state.initiators, records);
    for (const InitiatorGroup &group : state.groups) records.push_back(groupRecord(group));
    for (const LunMap &map : state.maps) records.push_back(mapRecord(map));
    appendMaskingGroupRecords(db, state.maskingGroups, records);
    for (const View &view : state.views) records.push_back(viewRecord(view));
    return records;
}

Answer Engine::serve(Endpoint endpoint, const Request &request) {
    const auto &table = handlers(endpoint);
    auto entry = table.find(request.name);
    if (entry == table.end()) return refuse(kUnknownRequest, "unknown request '" + request.name + "'");
    Handler handler = entry->second.handler;
    const bool change = endpoint == Endpoint::Api && entry->second.writes && handler != requestSettle;
    return execute(request.name, entry->second.writes, [&](Context &context, sql::Connection &db, Answer &answer) {
        if (change)
            handler(context, db, withoutRequestId(context, db, request), answer);
        else
            handler(context, db, request, answer);
    });
}

Answer Engine::seed(const State &state) {
    return execute("seed", true, [&](Context &context, sql::Connection &db, Answer &) {
        try {
            for (const Lun &lun : state.luns) {
                if (store::findLun(db, lun.path) || store::findLunByUuid(db, lun.uuid))
                    throw RequestError(kLunExists, "LUN '" + lun.path + "' or its identifier already exists");
                store::insertLun(db, lun);
            }
            for (const Initiator &initiator : state.initiators)
                store::insertInitiator(db, Initiator{storedInitiatorName(initiator.name), initiator.type, initiator.osType,
                                                     initiator.elementName});
            for (InitiatorGroup group : state.groups) {
                for (std::string &member : group.members) member = storedInitiatorName(member);
                store::insertGroup(db, group);
            }
            for (const LunMap &map : state.maps) store::insertMap(db, map);
            for (MaskingGroup group : state.maskingGroups) {
                for (std::string &member : group.members)
                    if (group.kind != "lun") member = storedInitiatorName(member);
                store::insertMaskingGroup(db, group);
            }
            for (const View &view : state.views) store::insertView(db, view);
        } catch (const sql::Error &error) {
            throw RequestError(kBadRequest, std::string("the seed does not fit the state: ") + error.what());
        }
        context.changes.everything = true;
    });
}

namespace {

// Logs a passed change and gives its answer the same record, so that the client that made the change
// follows it exactly as others do from the log.
void recordChange(sql::Connection &db, const std::string &request, Answer &answer, const Fields &fields) {
    store::recordChange(db, answer.generation, request, fields);
    Record record{"change", {{"generation", std::to_string(answer.generation)}, {"request", request}}};
    record.fields.insert(record.fields.end(), fields.begin(), fields.end());
    answer.records.push_back(std::move(record));
}

}  // namespace

Engine::Engine(const Options &options, sql::Pool &pool, AdminHooks &hooks, std::string history)
    : options_(options),
      pool_(pool),
      hooks_(hooks),
      history_(std::move(history)),
      writer_(pool.dedicated()),
      checkpoints_(writer_->handle(), pool.path(), [](const std::string &reason) { spdlog::warn("{}", reason); }) {}

Answer Engine::execute(const std::string &name, bool writes, const Body &body) {
    try {
        if (writes) return executeWrite(name, body);
        Context context{options_, hooks_, {}, {}, {}, {}, {}, true};
        Answer answer;
        auto db = pool_.acquire();
        sql::Transaction tx(*db, false);
        body(context, *db, answer);
        stamp(answer, store::generation(*db));
        tx.commit();
        return answer;
    } catch (const RequestError &error) {
        return refuse(error.errorNumber, error.what());
    } catch (const std::exception &error) {
        spdlog::error("request {} failed: {}", name, error.what());
        return refuse(kInternalError, std::string("internal error: ") + error.what());
    }
}

// One change in the writer's open transaction, as a savepoint of its own: a refusal takes back this
// request alone, and concurrent changes share the transaction's commit.
Answer Engine::executeWrite(const std::string &name, const Body &body) {
    sql::Connection &db = *writer_;
    std::optional<Answer> refusal;
    Answer answer;
    std::vector<std::function<void()>> afterCommit;
    auto change = [&] {
        Context context{options_, hooks_, {}, {}, {}, {}, {}, true};
        std::function<void()> undoOutside;
        // SQLite rolls a whole transaction back on some failures (a full disk, I/O errors): the changes
        // before this one in the batch are gone, and this one must not run outside a transaction.
        if (sqlite3_get_autocommit(db.handle())) {
            batchLost_ = true;
            throw std::runtime_error("the open transaction was rolled back by SQLite");
        }
        sql::Statement(db, "SAVEPOINT request").run();
        try {
            body(context, db, answer);
            bool changed = !context.changes.groups.empty() || context.changes.everything;
            if (changed && sink_) sink_->apply(db, context.changes, undoOutside);
            if (context.changesConfiguration) {
                store::bumpGeneration(db);
                stamp(answer, store::generation(db));
                if (!context.requestId.empty()) {
                    store::recordRequestOutcome(db, context.requestId, answer.generation);
                    context.changeFields.emplace_back("request-id", context.requestId);
                }
                recordChange(db, name, answer, context.changeFields);
            } else {
                stamp(answer, store::generation(db));
            }
            sql::Statement(db, "RELEASE request").run();
        } catch (...) {
            // Undone while this request still holds the writer, so no other change sees the outside half done.
            // The files first: tgtd, given a LUN back, reads its size from its file.
            for (auto undo = context.undoOutside.rbegin(); undo != context.undoOutside.rend(); ++undo) (*undo)();
            if (undoOutside) undoOutside();
            try {
                sql::Statement(db, "ROLLBACK TO request").run();
                sql::Statement(db, "RELEASE request").run();
            } catch (const std::exception &) {
                batchLost_ = true;  // half of this change may stay: the batch must not commit
            }
            throw;
        }
        if (undoOutside) commits_.undoIfNotCommitted(std::move(undoOutside));
        for (std::function<void()> &undo : context.undoOutside) commits_.undoIfNotCommitted(std::move(undo));
        afterCommit = std::move(context.afterCommit);
    };
    auto guarded = [&] {
        try {
            change();
        } catch (const RequestError &error) {
            refusal = failedAnswer(error.errorNumber, error.what());
        } catch (const std::exception &error) {
            spdlog::error("request {} failed: {}", name, error.what());
            refusal = failedAnswer(kInternalError, std::string("internal error: ") + error.what());
        }
    };
    auto begin = [&] {
        try {
            db.exec("BEGIN IMMEDIATE");
            return true;
        } catch (const std::exception &error) {
            spdlog::error("request {} failed: {}", name, error.what());
            return false;
        }
    };
    auto commit = [&] {
        try {
            if (std::exchange(batchLost_, false)) throw std::runtime_error("a change of the batch could not be taken back");
            db.exec("COMMIT");
            return true;
        } catch (const std::exception &error) {
            spdlog::error("a commit failed: {}", error.what());
            sqlite3_exec(db.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
            return false;
        }
    };
    const bool committed = commits_.write(begin, guarded, commit);
    if (refusal) return refuse(refusal->errorNumber, refusal->reason);
    if (!committed) return refuse(kInternalError, "internal error: the change could not be committed");
    for (const std::function<void()> &action : afterCommit) action();
    return answer;
}

Answer Engine::refuse(unsigned errorNumber, const std::string &reason) {
    Answer answer = failedAnswer(errorNumber, reason);
    try {
        stamp(answer, generation());
    } catch (const std::exception &error) {
        spdlog::error("cannot read the generation: {}", error.what());
    }
    return answer;
}

void Engine::stamp(Answer &answer, std::uint64_t generation) const {
    answer.generation = generation;
    answer.history = history_;
}

std::optional<std::int64_t> Engine::advanceTasks(std::int64_t now) {
    std::vector<store::Task> tasks;
    {
        auto db = pool_.acquire();
        sql::Transaction tx(*db, false);
        tasks = store::tasks(*db);
        tx.commit();
    }
    std::optional<std::int64_t> next;
    auto dueAt = [&next](std::int64_t at) {
        if (!next || at < *next) next = at;
    };
    const std::int64_t kept = std::int64_t{options_.tasks.keptSeconds} * 1000;
    bool dropping = false;
    for (const store::Task &task : tasks) {
        if (task.state != "running") {
            if (task.finishedMs + kept <= now)
                dropping = true;
            else
                dueAt(task.finishedMs + kept);
            continue;
        }
        const bool failing = task.failsAfterMs >= 0;
        const std::int64_t due = task.submittedMs + (failing ? task.failsAfterMs : task.durationMs);
        if (due > now) {
            dueAt(due);
            continue;
        }
        Answer ended = executeWrite("task-end", [&](Context &context, sql::Connection &db, Answer &) {
            std::optional<store::Task> current = store::findTask(db, task.id);
            if (!current || current->state != "running") {
                context.changesConfiguration = false;  // cancelled meanwhile
                return;
            }
            finishTask(context, db, *current, failing ? TaskEnd::Failed : TaskEnd::Done, now);
        });
        if (!ended.passed) spdlog::error("task {} could not be ended: {}", task.id, ended.reason);
        dueAt(ended.passed ? now + kept : now + 1000);
    }
    if (dropping)
        executeWrite("task-drop", [&](Context &context, sql::Connection &db, Answer &) {
            context.changesConfiguration = false;
            store::deleteTasksFinishedBefore(db, now - kept + 1);
        });
    return next;
}

std::uint64_t Engine::generation() {
    auto db = pool_.acquire();
    return store::generation(*db);
}

}  // namespace kavel::array
