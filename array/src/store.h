// The storage system's configuration in SQLite. Every function works inside the caller's transaction.
#ifndef KAVEL_ARRAY_STORE_H
#define KAVEL_ARRAY_STORE_H

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "simulator.h"
#include "sqlite.h"

namespace kavel::array::store {

void createSchema(sql::Connection &db);

std::uint64_t generation(sql::Connection &db);
// The configuration changed: the generation grows by one (once per request, whatever it changed).
void bumpGeneration(sql::Connection &db);

// The change log: what each generation's request did, for clients that follow changes instead of
// reading whole lists again. The last kChangesKept generations are kept.
constexpr std::uint64_t kChangesKept = 16384;
// Older changes are dropped this many at a time, not one with every change: at least kChangesKept stay.
constexpr std::uint64_t kChangesDroppedTogether = 256;
struct Change {
    std::uint64_t generation = 0;
    std::string request;
    std::vector<std::pair<std::string, std::string>> fields;
};
void recordChange(sql::Connection &db, std::uint64_t generation, const std::string &request,
                  const std::vector<std::pair<std::string, std::string>> &fields);
// The changes after generation since, oldest first; nullopt when the log no longer reaches back
// that far (or since lies in the future).
std::optional<std::vector<Change>> changesSince(sql::Connection &db, std::uint64_t since);

// The volume holding a LUN: the folder its path names last ("/vol/vol0/lun0" is in "vol0"); a LUN at the
// top ("/lun0") is in the volume "/".
std::string volumeOf(const std::string &path);
// What a LUN takes from its volume and the aggregate: its size when thick, the data it holds when thin.
std::uint64_t reservedBytes(const Lun &lun);

std::optional<Lun> findLun(sql::Connection &db, const std::string &path);
std::optional<Lun> findLunByUuid(sql::Connection &db, const std::string &uuid);
std::vector<Lun> luns(sql::Connection &db);
void insertLun(sql::Connection &db, const Lun &lun);
void deleteLun(sql::Connection &db, const Lun &lun);
// Writes after's size and data held over before's.
void resizeLun(sql::Connection &db, const Lun &before, const Lun &after);
// What the LUNs of each volume that holds one take (reservedBytes), by volume name.
std::vector<std::pair<std::string, std::uint64_t>> volumeSpace(sql::Connection &db);
bool lunIsMapped(sql::Connection &db, const std::string &path);
// Paths of every LUN mapped to some group: one query in place of one per LUN.
std::unordered_set<std::string> mappedLunPaths(sql::Connection &db);

std::optional<Initiator> findInitiator(sql::Connection &db, const std::string &name);
std::vector<Initiator> initiators(sql::Connection &db);
void insertInitiator(sql::Connection &db, const Initiator &initiator);
void deleteInitiator(sql::Connection &db, const std::string &name);
// Names of the groups an initiator is in, in the order it joined them.
std::vector<std::string> groupsOf(sql::Connection &db, const std::string &initiator);
// groupsOf for every initiator in one query; initiators in no group are absent.
std::unordered_map<std::string, std::vector<std::string>> groupsOfEveryInitiator(sql::Connection &db);

std::optional<InitiatorGroup> findGroup(sql::Connection &db, const std::string &name);
// The group's own fields, members left empty: for requests that need not read every member.
std::optional<InitiatorGroup> findGroupWithoutMembers(sql::Connection &db, const std::string &name);
bool isMember(sql::Connection &db, const std::string &group, const std::string &initiator);
std::vector<InitiatorGroup> groups(sql::Connection &db);
void insertGroup(sql::Connection &db, const InitiatorGroup &group);
void deleteGroup(sql::Connection &db, const std::string &name);
void setElementName(sql::Connection &db, const std::string &group, const std::string &elementName);
void addMember(sql::Connection &db, const std::string &group, const std::string &initiator);
void removeMember(sql::Connection &db, const std::string &group, const std::string &initiator);

std::vector<LunMap> maps(sql::Connection &db);
std::vector<LunMap> mapsOfGroup(sql::Connection &db, const std::string &group);
std::vector<LunMap> mapsOfLun(sql::Connection &db, const std::string &path);
// The map of one LUN to one group, through the primary key.
std::optional<LunMap> findMap(sql::Connection &db, const std::string &group, const std::string &path);
void insertMap(sql::Connection &db, const LunMap &map);

// A LUN map that an initiator sees through one of its groups.
struct SeenMap {
    std::string initiator;
    LunMap map;
};
// The maps of the other groups that share an initiator with group, with the initiator they share.
std::vector<SeenMap> mapsSharingInitiatorsWith(sql::Connection &db, const std::string &group);
// The maps of every group the initiator is in.
std::vector<SeenMap> mapsSeenBy(sql::Connection &db, const std::string &initiator);
void deleteMap(sql::Connection &db, const std::string &group, const std::string &path);

// Masking groups of one kind ("host", "lun", "port"), with their members.
std::optional<MaskingGroup> findMaskingGroup(sql::Connection &db, const std::string &kind, const std::string &name);
// Every group of a kind, or of every kind when kind is empty, in creation order.
std::vector<MaskingGroup> maskingGroups(sql::Connection &db, const std::string &kind);
void insertMaskingGroup(sql::Connection &db, const MaskingGroup &group);
// Writes the group's element name and settings.
void updateMaskingGroupSettings(sql::Connection &db, const MaskingGroup &group);
void deleteMaskingGroup(sql::Connection &db, const std::string &kind, const std::string &name);
void addMaskingGroupMember(sql::Connection &db, const std::string &kind, const std::string &group, const std::string &member);
void removeMaskingGroupMember(sql::Connection &db, const std::string &kind, const std::string &group,
                              const std::string &member);
// Names of the groups of a kind that hold member.
std::vector<std::string> maskingGroupsWithMember(sql::Connection &db, const std::string &kind, const std::string &member);

std::optional<View> findView(sql::Connection &db, const std::string &group);
std::vector<View> views(sql::Connection &db);
// The views that join the group of that kind.
std::vector<View> viewsOfMaskingGroup(sql::Connection &db, const std::string &kind, const std::string &name);
void insertView(sql::Connection &db, const View &view);
// Points the view at another group of that kind.
void setViewGroup(sql::Connection &db, const std::string &view, const std::string &kind, const std::string &name);

State dump(sql::Connection &db);
// What became of the change requests that carried an id: the generation each was carried out at, or 0
// for one settled before it was carried out (it never will be). The newest kRequestOutcomesKept are kept.
constexpr std::int64_t kRequestOutcomesKept = 65536;
std::optional<std::uint64_t> requestOutcome(sql::Connection &db, const std::string &requestId);
void recordRequestOutcome(sql::Connection &db, const std::string &requestId, std::uint64_t generation);

// A long request's work on a LUN (docs/storage-api.md, "Tasks"), carried on after its answer.
struct Task {
    std::uint64_t id = 0;
    std::string request;             // "lun-create" or "lun-resize"
    std::string path;
    std::string uuid;
    std::uint64_t size = 0;          // the size the request gives the LUN
    std::uint64_t previousSize = 0;  // lun-resize: the size it had before
    std::int64_t submittedMs = 0;    // milliseconds since the Unix epoch
    std::int64_t durationMs = 0;
    std::int64_t failsAfterMs = -1;  // an injected failure this long after it was submitted; -1: none
    unsigned failErrorNumber = 0;
    std::string failReason;
    std::string state = "running";   // running, done, failed, cancelled
    std::int64_t finishedMs = 0;
    unsigned percent = 0;            // once it has ended
    unsigned errorNumber = 0;        // failed: why
    std::string reason;
};
std::uint64_t insertTask(sql::Connection &db, const Task &task);  // answers its id
std::optional<Task> findTask(sql::Connection &db, std::uint64_t id);
std::optional<Task> runningTaskOf(sql::Connection &db, const std::string &path);
std::vector<Task> tasks(sql::Connection &db);
std::vector<Task> runningTasks(sql::Connection &db);
// Writes the task's end: state, finishedMs, percent, errorNumber and reason.
void endTask(sql::Connection &db, const Task &task);
void deleteTask(sql::Connection &db, std::uint64_t id);
// Drops the tasks that ended before ms; answers how many.
std::size_t deleteTasksFinishedBefore(sql::Connection &db, std::int64_t ms);

// Empties LUNs, initiators, groups, maps and tasks (the generation stays: it only grows).
void clear(sql::Connection &db);

}  // namespace kavel::array::store

#endif
