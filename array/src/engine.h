// Serves one parsed request: finds its handler, runs it in one SQLite transaction, builds the answer.
#ifndef KAVEL_ARRAY_ENGINE_H
#define KAVEL_ARRAY_ENGINE_H

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/group_commit.h"
#include "common/wal_checkpoints.h"
#include "protocol.h"
#include "simulator.h"
#include "sqlite.h"
#include "store.h"

namespace kavel::array {

enum class Endpoint { Api, Admin };

// What the handlers of one request changed, for carrying it to iSCSI targets.
struct Changes {
    std::vector<std::string> groups;  // groups whose members, maps or existence changed
    bool everything = false;          // the whole configuration (reset, bulk seed)
};

// Carries a committed change of groups and maps to the outside world (tgtd). apply() runs inside the
// request's transaction, after the handler; a refusal throws RequestError and the transaction rolls back.
class ChangeSink {
public:
    virtual ~ChangeSink() = default;
    // Leaves in undo an action that takes back what it did, run when the transaction does not commit. A
    // refusal takes back nothing itself: undo then holds what it did before it, run after the request's own
    // outside changes are taken back.
    virtual void apply(sql::Connection &db, const Changes &changes, std::function<void()> &undo) = 0;
    // Brings the outside world in step with the whole state (at start).
    virtual void synchronise(sql::Connection &db) = 0;
};

// Admin side effects that live outside SQLite (request log and faults).
class AdminHooks {
public:
    virtual ~AdminHooks() = default;
    virtual void resetVolatile() = 0;
    virtual std::vector<LoggedRequest> log() const = 0;
    virtual void clearLog() = 0;
    virtual void armFault(const Fault &fault) = 0;
    virtual void clearFaults() = 0;
    // The fault armed for tasks (request "task") that fires for the task starting now, spent.
    virtual std::optional<Fault> taskFault() = 0;
    // A task started or ended: the runner looks again when the next one is due.
    virtual void tasksChanged() = 0;
};

struct Context;

// Records of every object, kinds lun, initiator, igroup and map (the admin dump).
std::vector<Record> dumpRecords(sql::Connection &db, const std::string &systemId);

// The lowest id from first that the group of adding does not use (maps: the group's) and at which none of
// its initiators sees another LUN (seen); throws RequestError when there is none.
unsigned lowestFreeLunId(const LunMap &adding, const std::vector<LunMap> &maps, const std::vector<store::SeenMap> &seen,
                         unsigned first);

class Engine {
public:
    // history: the identity every answer carries beside its generation (docs/storage-api.md), new
    // each time the database is opened, so that no client takes another state for the one it knew.
    Engine(const Options &options, sql::Pool &pool, AdminHooks &hooks, std::string history);
    void setChangeSink(ChangeSink *sink) { sink_ = sink; }

    Answer serve(Endpoint endpoint, const Request &request);
    // Adds a whole state (bulk seeding) in one transaction.
    Answer seed(const State &state);
    // A failed answer carrying the current generation (faults, malformed requests).
    Answer refuse(unsigned errorNumber, const std::string &reason);
    std::uint64_t generation();
    // Ends every task whose time has come by nowMs (done, or failed and undone) and drops ended tasks kept long
    // enough; answers when the next task is due to end or to be dropped (nothing: none is).
    std::optional<std::int64_t> advanceTasks(std::int64_t nowMs);

private:
    using Body = std::function<void(Context &, sql::Connection &, Answer &)>;
    // Runs body in one transaction (a writer's with writes) and carries its changes outside.
    Answer execute(const std::string &name, bool writes, const Body &body);
    Answer executeWrite(const std::string &name, const Body &body);
    void stamp(Answer &answer, std::uint64_t generation) const;

    const Options &options_;
    sql::Pool &pool_;
    AdminHooks &hooks_;
    const std::string history_;
    ChangeSink *sink_ = nullptr;
    std::unique_ptr<sql::Connection> writer_;  // every change goes through this one connection
    common::WalCheckpoints checkpoints_;       // of writer_'s log
    common::GroupCommit commits_;              // of writer_
    bool batchLost_ = false;                   // the open batch must be rolled back (under commits_)
};

}  // namespace kavel::array

#endif
