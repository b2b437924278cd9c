// The intent journal, the one place where change requests go out and where what failed is undone
// (support/provutil/README.md tells it step by step, in the order of this file):
// - every change request gets an id, is written down before it leaves, and its outcome is classified
//   as done, refused or unknown; an unknown one is settled at once with the storage system, after which
//   the request can no longer land (docs/storage-api.md, Request ids);
// - the call's record is dropped when the call ends, unless it failed with an outcome still unknown; a
//   record that outlives its process (killed in the middle of a call) is left too;
// - such a record is undone before the next call on that storage system begins (reads never do it):
//   first its unknown outcomes are settled, then every object the call touched goes back to its state
//   before the call's first request on it, except where the storage system's change log shows that
//   another request changed it since. Groups the call created are destroyed only once empty, so that
//   what others added to them meanwhile stays.
#include "support/provutil/intent_journal.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/ascii.h"
#include "common/group_commit.h"
#include "common/wal_checkpoints.h"
#include "provutil.h"
#include "storageapi.h"
#include "support/provutil/percent_codec.h"
#include "support/storageapi/element.h"
#include "support/storageapi/request_journal.h"
#include "support/storageapi/server.h"

namespace kavel::provutil {
namespace {

using kavel::storageapi::RequestOutcome;
using Clock = std::chrono::steady_clock;

constexpr const char *kStateDirectoryVariable = "KAVEL_STATE_DIRECTORY";
constexpr const char *kDefaultStateDirectory = "/var/lib/kavel";
constexpr const char *kJournalFileName = "intent-journal.db";
constexpr const char *kLogComponent = "KAVEL_IntentJournal";
constexpr auto kRetryInterval = std::chrono::seconds(5);
// A token that asks only to see the answer (the LUN ids of a lun-map-list), nothing is written.
constexpr uint64_t kObserveOnly = UINT64_MAX;

// ------------------------------------------------------------------ what a change request names

struct Change {
    std::string request;
    std::string group;      // the initiator group; of a host, LUN or port group request, that group
    std::string initiator;
    std::string path;
    std::string port;       // a port group's member
    std::string lunId;      // lun-map: the id given or answered; lun-unmap: the id it had, when known
    std::string requestId;  // the id the request carried (empty: none, it cannot be settled)
    std::string outcome;    // as written: sent, refused, not-sent, undo
    int64_t row = 0;        // its row in the journal
    // A change of the call: the settings it replaced (a *-set's, the group a view-set-group replaced), which
    // its undo gives back. An undo step: the settings it gives.
    storageapi::NamedValues settings;
};

// The requests of a kind of masking group, and of masking views: "<prefix>-<verb>", the parameter naming
// the group (a view: its initiator group) and the one naming a member.
struct GroupForm {
    const char *prefix;
    const char *nameParam;
    const char *memberParam;  // empty for views
    std::string Change::*member;
};

const GroupForm kViewForm{"view", "initiator-group-name", "", nullptr};

const GroupForm *groupFormOf(const std::string &request) {
    static const GroupForm forms[] = {{"hostgroup", "host-group-name", "initiator", &Change::initiator},
                                      {"lungroup", "lun-group-name", "path", &Change::path},
                                      {"portgroup", "port-group-name", "port", &Change::port}};
    const std::string prefix = request.substr(0, request.find('-'));
    for (const GroupForm &form : forms)
        if (prefix == form.prefix) return &form;
    return prefix == kViewForm.prefix ? &kViewForm : nullptr;
}

std::string verbOf(const std::string &request) {
    const size_t dash = request.find('-');
    return dash == std::string::npos ? std::string() : request.substr(dash + 1);
}

const std::set<std::string> &undoableRequests() {
    static const std::set<std::string> names = {
        "igroup-create",   "igroup-destroy",   "igroup-add",       "igroup-remove",   "lun-map",
        "lun-unmap",       "hostgroup-create", "hostgroup-set",    "hostgroup-add",   "hostgroup-remove",
        "hostgroup-destroy", "lungroup-create", "lungroup-set",    "lungroup-add",    "lungroup-remove",
        "lungroup-destroy", "portgroup-create", "portgroup-set",   "portgroup-add",   "portgroup-remove",
        "portgroup-destroy", "view-create",     "view-set-group",  "view-destroy",
        "lun-create",      "lun-resize",       "lun-destroy"};
    return names;
}

// The requests that make, resize and destroy a LUN (a volume), named by its path.
bool isVolumeRequest(const std::string &request) {
    return request == "lun-create" || request == "lun-resize" || request == "lun-destroy";
}

std::string valueOf(const storageapi::NamedValues &values, const char *name) {
    const std::string *value = storageapi::findValue(values, name);
    return value ? *value : std::string();
}

Change changeOf(const KAVELElement &request) {
    Change change;
    change.request = request.name;
    change.lunId = valueOf(request.params, "lun-id");
    change.requestId = valueOf(request.params, "request-id");
    if (const GroupForm *form = groupFormOf(request.name)) {
        change.group = valueOf(request.params, form->nameParam);
        if (form->member) change.*form->member = valueOf(request.params, form->memberParam);
        return change;
    }
    const bool lunRequest = request.name.rfind("lun-", 0) == 0;
    change.group = valueOf(request.params, lunRequest ? "initiator-group" : "initiator-group-name");
    change.initiator = valueOf(request.params, "initiator");
    change.path = valueOf(request.params, "path");
    return change;
}

std::string describe(const Change &change) {
    std::string text = change.request;
    if (!change.group.empty()) text += " " + change.group;
    for (const std::string *member : {&change.initiator, &change.path, &change.port})
        if (!member->empty()) text += " " + *member;
    for (const auto &[name, value] : change.settings) text += " " + name + "=" + value;
    if (!change.lunId.empty()) text += " (LUN id " + change.lunId + ")";
    return text;
}

// Settings as one journal column: name=value pairs joined by '&', each part percent-encoded.
std::string encodeSettings(const storageapi::NamedValues &settings) {
    std::string text;
    for (const auto &[name, value] : settings)
        text += (text.empty() ? "" : "&") + percentEncode(name) + "=" + percentEncode(value);
    return text;
}

storageapi::NamedValues decodeSettings(const std::string &text) {
    storageapi::NamedValues settings;
    for (size_t start = 0; start < text.size();) {
        const size_t end = std::min(text.find('&', start), text.size());
        const std::string pair = text.substr(start, end - start);
        const size_t equals = pair.find('=');
        std::string name, value, why;
        if (equals != std::string::npos && percentDecode(pair.substr(0, equals), name, why) &&
            percentDecode(pair.substr(equals + 1), value, why))
            settings.emplace_back(std::move(name), std::move(value));
        start = end + 1;
    }
    return settings;
}

const char *outcomeName(RequestOutcome outcome) {
    switch (outcome) {
    case RequestOutcome::Passed: return "passed";
    case RequestOutcome::Refused: return "refused";
    case RequestOutcome::NotSent: return "not-sent";
    case RequestOutcome::Unknown: break;
    }
    return "unknown";
}

// A request that was sent and not answered "refused" may have been carried out ("undo": a step of an
// earlier recovery, not a change of the call).
bool mayHaveActed(const std::string &outcome) { return outcome == "sent" || outcome == "passed" || outcome == "unknown"; }

// ------------------------------------------------------------------ process identity

// "pid:start time", so that a later process with the same pid is not taken for the one that wrote.
std::string processIdentity(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return {};
    const size_t end = line.rfind(')');
    if (end == std::string::npos) return {};
    std::istringstream fields(line.substr(end + 2));
    std::string field;
    for (int index = 3; index <= 22 && fields >> field; ++index)
        if (index == 22) return std::to_string(pid) + ":" + field;
    return {};
}

const std::string &ownIdentity() {
    static const std::string identity = processIdentity(getpid());
    return identity;
}

bool ownerIsGone(const std::string &owner) {
    const size_t colon = owner.find(':');
    if (colon == std::string::npos) return true;
    const pid_t pid = static_cast<pid_t>(std::strtol(owner.substr(0, colon).c_str(), nullptr, 10));
    return processIdentity(pid) != owner;
}

std::string localTimeNow() {
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    localtime_r(&now, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
    return text;
}

// ------------------------------------------------------------------ the database

// A statement prepared once per connection and kept: the journal writes on every change request, and
// parsing its SQL each time cost more than the write.
class PreparedStatements {
public:
    ~PreparedStatements() { clear(); }
    sqlite3_stmt *get(sqlite3 *db, const char *sql) {
        auto found = statements_.find(sql);
        if (found != statements_.end()) return found->second;
        sqlite3_stmt *statement = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) return nullptr;
        statements_.emplace(sql, statement);
        return statement;
    }
    void clear() {
        for (auto &entry : statements_) sqlite3_finalize(entry.second);
        statements_.clear();
    }

private:
    std::map<const char *, sqlite3_stmt *> statements_;  // keyed by the SQL text's address
};

// One use of a kept statement; reset for the next use when it ends.
class Statement {
public:
    Statement(PreparedStatements &prepared, sqlite3 *db, const char *sql) : statement_(prepared.get(db, sql)) {}
    ~Statement() {
        if (!statement_) return;
        sqlite3_reset(statement_);
        sqlite3_clear_bindings(statement_);
    }
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;

    Statement &bind(int index, const std::string &text) {
        sqlite3_bind_text(statement_, index, text.c_str(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Statement &bind(int index, int64_t number) {
        sqlite3_bind_int64(statement_, index, number);
        return *this;
    }
    bool step() { return statement_ && sqlite3_step(statement_) == SQLITE_ROW; }
    bool run() { return statement_ && sqlite3_step(statement_) == SQLITE_DONE; }
    std::string text(int column) const {
        const unsigned char *value = sqlite3_column_text(statement_, column);
        return value ? reinterpret_cast<const char *>(value) : "";
    }
    int64_t number(int column) const { return sqlite3_column_int64(statement_, column); }

private:
    sqlite3_stmt *statement_ = nullptr;
};

struct UnfinishedCall {
    int64_t id = 0;
    std::string method;
    std::string started;
    std::string state;
    uint64_t sinceGeneration = 0;  // the storage system's generation before the call's first change; 0: unknown
    std::vector<Change> changes;   // those that may have acted, in the order sent
    std::set<std::string> ownRequestIds;  // of every request of the call and of its earlier undo steps
    bool everyChangeHasAnId = true;
};

constexpr const char *kSchema =
    "CREATE TABLE IF NOT EXISTS calls("
    " id INTEGER PRIMARY KEY, storage_system TEXT NOT NULL, method TEXT NOT NULL,"
    " owner TEXT NOT NULL, started TEXT NOT NULL, state TEXT NOT NULL,"
    " since_generation INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE IF NOT EXISTS requests("
    " id INTEGER PRIMARY KEY, call_id INTEGER NOT NULL REFERENCES calls(id) ON DELETE CASCADE,"
    " request TEXT NOT NULL, initiator_group TEXT NOT NULL, initiator TEXT NOT NULL, path TEXT NOT NULL,"
    " lun_id TEXT NOT NULL, outcome TEXT NOT NULL, request_id TEXT NOT NULL DEFAULT '',"
    " port TEXT NOT NULL DEFAULT '', settings TEXT NOT NULL DEFAULT '');"
    "CREATE INDEX IF NOT EXISTS requests_of_call ON requests(call_id);";
// Journals written before requests carried ids get the columns (an error says they are there already).
constexpr const char *kColumnsAdded[] = {
    "ALTER TABLE calls ADD COLUMN since_generation INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE requests ADD COLUMN request_id TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE requests ADD COLUMN port TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE requests ADD COLUMN settings TEXT NOT NULL DEFAULT ''",
};

// One connection for the process, opened on first use; every use is short and local.
class JournalDatabase {
public:
    static JournalDatabase &instance() {
        static JournalDatabase database;
        return database;
    }

    // False, with the reason, when there is no usable journal. Without create, a journal that was
    // never written is not made (looking for unfinished calls needs none): false with no reason.
    bool open(std::string &reason, bool create) {
        reason.clear();
        if (ready_.load(std::memory_order_acquire)) return true;
        std::unique_lock lock = commits_.exclusive();
        if (!db_ && failure_.empty()) {
            struct stat existing{};
            if (!create && ::stat(journalFile().c_str(), &existing) != 0) return false;
            openLocked();
        }
        reason = failure_;
        ready_.store(db_ != nullptr, std::memory_order_release);
        return db_ != nullptr;
    }
    void close() {
        std::unique_lock lock = commits_.quiet();
        ready_.store(false, std::memory_order_release);
        statements_.clear();
        checkpoints_.reset();
        sqlite3_close(db_);
        db_ = nullptr;
        failure_.clear();
    }

    // The call's record and its first request, written at once; the request's id, 0 when not written.
    int64_t beginCall(const std::string &storageSystem, const std::string &method, const Change &first,
                      int64_t &callId) {
        int64_t call = 0, requestId = 0;
        const bool written = write([&] {
            Statement insert(statements_, db_,
                             "INSERT INTO calls(storage_system, method, owner, started, state) VALUES(?,?,?,?,'running')");
            if (!insert.bind(1, storageSystem).bind(2, method).bind(3, ownIdentity()).bind(4, localTimeNow()).run())
                return;
            call = sqlite3_last_insert_rowid(db_);
            requestId = insertRequestLocked(call, first);
        });
        callId = written && requestId != 0 ? call : 0;
        return callId != 0 ? requestId : 0;
    }
    int64_t recordRequest(int64_t callId, const Change &change, const char *outcome = "sent") {
        int64_t requestId = 0;
        const bool written = write([&] { requestId = insertRequestLocked(callId, change, outcome); });
        return written ? requestId : 0;
    }
    // Lowers the call's known generation before its first change to since.
    void recordSinceGeneration(int64_t callId, uint64_t since) {
        write([&] {
            Statement(statements_, db_,
                      "UPDATE calls SET since_generation = ? WHERE id = ? AND (since_generation = 0 OR since_generation > ?)")
                .bind(1, static_cast<int64_t>(since))
                .bind(2, callId)
                .bind(3, static_cast<int64_t>(since))
                .run();
        });
    }
    void recordOutcome(int64_t requestId, const char *outcome) {
        write([&] {
            Statement(statements_, db_, "UPDATE requests SET outcome = ? WHERE id = ?")
                .bind(1, std::string(outcome))
                .bind(2, requestId)
                .run();
        });
    }
    void dropCall(int64_t callId) {
        write([&] { Statement(statements_, db_, "DELETE FROM calls WHERE id = ?").bind(1, callId).run(); });
    }
    void markPending(int64_t callId) {
        write([&] { Statement(statements_, db_, "UPDATE calls SET state = 'pending' WHERE id = ?").bind(1, callId).run(); });
    }

    // Calls on the storage system that will not finish: left pending, or their process is gone.
    std::vector<UnfinishedCall> unfinishedCalls(const std::string &storageSystem) {
        std::unique_lock lock = commits_.exclusive();
        std::vector<UnfinishedCall> calls;
        if (!db_) return calls;
        Statement select(statements_, db_,
                         "SELECT id, method, started, state, owner, since_generation FROM calls WHERE storage_system = ?"
                         " ORDER BY id");
        select.bind(1, storageSystem);
        while (select.step()) {
            const bool pending = select.text(3) == "pending";
            if (!pending && !ownerIsGone(select.text(4))) continue;
            UnfinishedCall call;
            call.id = select.number(0);
            call.method = select.text(1);
            call.started = select.text(2);
            call.state = select.text(3);
            call.sinceGeneration = static_cast<uint64_t>(select.number(5));
            calls.push_back(std::move(call));
        }
        for (UnfinishedCall &call : calls) {
            Statement requests(statements_, db_,
                               "SELECT request, initiator_group, initiator, path, port, lun_id, request_id, outcome,"
                               " id, settings FROM requests WHERE call_id = ? ORDER BY id");
            requests.bind(1, call.id);
            while (requests.step()) {
                Change change{requests.text(0), requests.text(1), requests.text(2), requests.text(3),
                              requests.text(4), requests.text(5), requests.text(6), requests.text(7),
                              requests.number(8), decodeSettings(requests.text(9))};
                if (!change.requestId.empty()) call.ownRequestIds.insert(change.requestId);
                if (!mayHaveActed(change.outcome)) continue;
                if (change.requestId.empty()) call.everyChangeHasAnId = false;
                call.changes.push_back(std::move(change));
            }
        }
        return calls;
    }

private:
    static std::string stateDirectory() {
        const char *setting = std::getenv(kStateDirectoryVariable);
        return (setting && *setting) ? setting : kDefaultStateDirectory;
    }
    static std::string journalFile() { return stateDirectory() + "/" + kJournalFileName; }

    // Concurrent calls share one commit; each write returns once its rows are committed (WAL with
    // synchronous=NORMAL: they outlive the process), true when they were.
    template <class Body>
    bool write(Body &&body) {
        return commits_.write([&] { return db_ && sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK; },
                              body, [&] {
                                  if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK) return true;
                                  sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
                                  return false;
                              });
    }

    int64_t insertRequestLocked(int64_t callId, const Change &change, const char *outcome = "sent") {
        Statement insert(statements_, db_,
                         "INSERT INTO requests(call_id, request, initiator_group, initiator, path, lun_id, outcome,"
                         " request_id, port, settings) VALUES(?,?,?,?,?,?,?,?,?,?)");
        insert.bind(1, callId).bind(2, change.request).bind(3, change.group).bind(4, change.initiator);
        insert.bind(5, change.path).bind(6, change.lunId).bind(7, std::string(outcome)).bind(8, change.requestId);
        insert.bind(9, change.port).bind(10, encodeSettings(change.settings));
        if (!insert.run()) return 0;
        return sqlite3_last_insert_rowid(db_);
    }

    void openLocked() {
        const std::string directory = stateDirectory();
        if (mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
            failure_ = "cannot make the state directory " + directory + ": " + std::strerror(errno);
            return;
        }
        const std::string file = journalFile();
        // Made owner-only before SQLite writes to it; its -wal and -shm files take the same mode.
        const int descriptor = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (descriptor < 0) {
            failure_ = "cannot open " + file + ": " + std::strerror(errno);
            return;
        }
        ::close(descriptor);
        if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
            failure_ = "cannot open " + file + ": " + sqlite3_errmsg(db_);
            sqlite3_close(db_);
            db_ = nullptr;
            return;
        }
        sqlite3_busy_timeout(db_, 5000);
        char *error = nullptr;
        const std::string setup = std::string("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
                                              " PRAGMA foreign_keys=ON;") + kSchema;
        if (sqlite3_exec(db_, setup.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
            failure_ = "cannot prepare " + file + ": " + (error ? error : "unknown error");
            sqlite3_free(error);
            sqlite3_close(db_);
            db_ = nullptr;
            return;
        }
        for (const char *column : kColumnsAdded) sqlite3_exec(db_, column, nullptr, nullptr, nullptr);
        checkpoints_ = std::make_unique<common::WalCheckpoints>(db_, file);
    }

    common::GroupCommit commits_;  // every use of db_
    std::atomic<bool> ready_{false};
    sqlite3 *db_ = nullptr;
    PreparedStatements statements_;
    std::unique_ptr<common::WalCheckpoints> checkpoints_;
    std::string failure_;
};

// ------------------------------------------------------------------ logging

void log(const CMPIBroker *broker, CMPISeverity severity, const std::string &text) {
    if (broker && broker->eft && broker->eft->logMessage)
        broker->eft->logMessage(broker, severity, kLogComponent, text.c_str(), nullptr);
}

// The journal's own trouble is told once per process, not at every call.
void reportUnusableJournal(const CMPIBroker *broker, const std::string &reason) {
    static std::once_flag told;
    std::call_once(told, [&] {
        log(broker, CMPI_SEV_WARNING,
            "The intent journal cannot be used (" + reason + "); changes of interrupted calls are not undone");
    });
}

// ------------------------------------------------------------------ the call in flight on this thread

struct CallInFlight {
    const CMPIBroker *broker = nullptr;
    std::string storageSystem;
    std::string method;
    int64_t id = 0;  // 0 until its first change request
    std::set<uint64_t> unsettled;  // rows of requests whose outcome is not known (yet)
    uint64_t sinceGeneration = 0;  // written once known: the generation before the call's first change
    std::map<std::pair<std::string, std::string>, std::string> lunIds;  // (group, path) -> LUN id
    storageapi::NamedValues replacedSettings;  // what the next change request replaces (noteReplacedSettings)
};

thread_local CallInFlight *callInFlight = nullptr;
thread_local bool recovering = false;
// What the transport made of the last request that carried an id, and its journal row (0: none).
thread_local RequestOutcome lastOutcome = RequestOutcome::Unknown;
thread_local uint64_t lastRow = 0;

void learnLunIds(const KAVELElement &response) {
    for (const storageapi::ResponseRecord &record : response.records) {
        if (record.kind != "map") continue;
        callInFlight->lunIds[{valueOf(record.fields, "initiator-group"), valueOf(record.fields, "path")}] =
            valueOf(record.fields, "lun-id");
    }
}

// The call's first change that is known carried out tells the generation before the call.
void learnSinceGeneration(uint64_t doneAt) {
    if (!callInFlight || callInFlight->id == 0 || doneAt == 0) return;
    if (callInFlight->sinceGeneration != 0 && callInFlight->sinceGeneration <= doneAt - 1) return;
    callInFlight->sinceGeneration = doneAt - 1;
    JournalDatabase::instance().recordSinceGeneration(callInFlight->id, doneAt - 1);
}

uint64_t journalRow(const Change &change) {
    JournalDatabase &database = JournalDatabase::instance();
    if (callInFlight->id == 0) {
        std::string reason;
        if (!database.open(reason, true)) {
            reportUnusableJournal(callInFlight->broker, reason);
            return 0;
        }
        return static_cast<uint64_t>(
            database.beginCall(callInFlight->storageSystem, callInFlight->method, change, callInFlight->id));
    }
    return static_cast<uint64_t>(database.recordRequest(callInFlight->id, change));
}

uint64_t beforeSend(const KAVELServer &, const KAVELElement &request) {
    lastRow = 0;
    const bool identified = storageapi::findValue(request.params, "request-id") != nullptr &&
                            undoableRequests().count(request.name);
    if (recovering || !callInFlight) return identified ? kObserveOnly : 0;
    if (request.name == "lun-map-list") return kObserveOnly;
    if (!undoableRequests().count(request.name)) return 0;
    Change change = changeOf(request);
    change.settings = std::move(callInFlight->replacedSettings);
    callInFlight->replacedSettings.clear();
    if (change.request == "lun-unmap") {
        auto known = callInFlight->lunIds.find({change.group, change.path});
        if (known != callInFlight->lunIds.end()) change.lunId = known->second;
    }
    lastRow = journalRow(change);
    return lastRow != 0 ? lastRow : identified ? kObserveOnly : 0;
}

void afterAnswer(uint64_t token, RequestOutcome outcome, const KAVELElement &response) {
    if (response.name != "lun-map-list") lastOutcome = outcome;
    if (!callInFlight || recovering) return;
    if (token == kObserveOnly) {
        if (outcome == RequestOutcome::Passed && response.name == "lun-map-list") learnLunIds(response);
        return;
    }
    // A request stays written as sent, which recovery treats as carried out, unless it surely was not.
    if (outcome == RequestOutcome::Refused || outcome == RequestOutcome::NotSent)
        JournalDatabase::instance().recordOutcome(static_cast<int64_t>(token), outcomeName(outcome));
    if (outcome == RequestOutcome::Unknown) callInFlight->unsettled.insert(token);
    if (outcome == RequestOutcome::Passed) learnSinceGeneration(response.generation);
}

const storageapi::RequestJournal kJournal = {beforeSend, afterAnswer};

void installJournal() {
    static std::once_flag installed;
    std::call_once(installed, [] { storageapi::setRequestJournal(&kJournal); });
}

// ------------------------------------------------------------------ sending a change and settling it

// Unique across processes and restarts: a random prefix per process and a counter. A process forked
// from one that sent changes is a process of its own: it draws a prefix of its own.
std::string newRequestId() {
    static std::mutex mutex;
    static pid_t prefixOwner = 0;
    static std::string prefix;
    static uint64_t counter = 0;
    std::lock_guard lock(mutex);
    if (prefixOwner != getpid()) {
        std::random_device random;
        const uint64_t bits = (static_cast<uint64_t>(random()) << 32) ^ random();
        char text[17];
        std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(bits));
        prefix = text;
        prefixOwner = getpid();
        counter = 0;
    }
    return prefix + "-" + std::to_string(++counter);
}

struct Settled {
    KAVELChangeOutcome outcome = KAVEL_CHANGE_UNKNOWN;
    uint64_t doneAt = 0;  // the generation a done change was carried out at
};

// Asks the storage system what became of the request with the id; from the answer on, a request not
// carried out by then never will be.
Settled settle(KAVELServer *server, const std::string &requestId) {
    Settled settled;
    storageapi::ElementPtr request(storageapi::newRequestElement("request-settle", __FILE__, __LINE__));
    if (!request || !storageapi::addRequestParameter(request.get(), "request-id", requestId.c_str())) return settled;
    storageapi::ElementPtr answer(_invokeServerElement(server, request.get(), __FILE__, __LINE__));
    if (!answer || !answer->passed) return settled;
    const std::string outcome = valueOf(answer->values, "outcome");
    if (outcome == "done") {
        settled.outcome = KAVEL_CHANGE_DONE;
        settled.doneAt = std::strtoull(valueOf(answer->values, "done-generation").c_str(), nullptr, 10);
    } else if (outcome == "not-done") {
        settled.outcome = KAVEL_CHANGE_REFUSED;
    }
    return settled;
}

KAVELChangeOutcome outcomeOf(RequestOutcome transport, const KAVELElement *response) {
    if (!response) return KAVEL_CHANGE_UNKNOWN;
    switch (transport) {
    case RequestOutcome::Passed: return KAVEL_CHANGE_DONE;
    case RequestOutcome::NotSent: return KAVEL_CHANGE_REFUSED;
    case RequestOutcome::Refused:
        // A request that reached the storage system once already (sent again) was carried out then.
        return response->errorNumber == KAVEL_ERR_REQUEST_ALREADY_DONE ? KAVEL_CHANGE_DONE : KAVEL_CHANGE_REFUSED;
    case RequestOutcome::Unknown: break;
    }
    return KAVEL_CHANGE_UNKNOWN;
}

// The one way a change request goes out: with an id, written to the journal before it leaves (through
// the transport's journal hook), its outcome classified, and an unknown outcome settled at once.
KAVELElement *sendChange(KAVELServer *server, KAVELElement *request, const char *file, int line,
                         const std::string &requestId, KAVELChangeOutcome &outcome, uint64_t &doneAt) {
    installJournal();
    doneAt = 0;
    if (!storageapi::addRequestParameter(request, "request-id", requestId.c_str())) {
        outcome = KAVEL_CHANGE_REFUSED;
        return nullptr;
    }
    lastOutcome = RequestOutcome::Unknown;
    KAVELElement *response = _invokeServerElement(server, request, file, line);
    const uint64_t row = lastRow;
    outcome = outcomeOf(lastOutcome, response);
    if (outcome == KAVEL_CHANGE_DONE && response) doneAt = response->passed ? response->generation : 0;
    if (outcome != KAVEL_CHANGE_UNKNOWN) return response;
    const Settled settled = settle(server, requestId);
    outcome = settled.outcome;
    doneAt = settled.doneAt;
    if (callInFlight && !recovering && row != 0 && outcome != KAVEL_CHANGE_UNKNOWN) {
        callInFlight->unsettled.erase(row);
        if (outcome == KAVEL_CHANGE_REFUSED) JournalDatabase::instance().recordOutcome(static_cast<int64_t>(row), "refused");
        else learnSinceGeneration(doneAt);
    }
    return response;
}

// ------------------------------------------------------------------ when each storage system is looked at

// A storage system is looked at before the first call in this process that may change it, and again
// after a call left something to undo or an undo could not reach it. A call that starts while another
// thread looks waits for it: it never changes what is being undone.
class RecoverySchedule {
public:
    static RecoverySchedule &instance() {
        static RecoverySchedule schedule;
        return schedule;
    }
    // True when this thread should look now; the caller then calls finished(). Waits while another
    // thread looks at the same storage system.
    bool start(const std::string &storageSystem) {
        std::unique_lock lock(mutex_);
        lookedAt_.wait(lock, [&] { return !running_.count(storageSystem); });
        auto due = due_.find(storageSystem);
        const bool firstUse = !looked_.count(storageSystem);
        if (!firstUse && (due == due_.end() || Clock::now() < due->second)) return false;
        running_.insert(storageSystem);
        return true;
    }
    void finished(const std::string &storageSystem, bool somethingLeft) {
        std::lock_guard lock(mutex_);
        running_.erase(storageSystem);
        looked_.insert(storageSystem);
        if (somethingLeft)
            due_[storageSystem] = Clock::now() + kRetryInterval;
        else
            due_.erase(storageSystem);
        lookedAt_.notify_all();
    }
    void dueNow(const std::string &storageSystem) {
        std::lock_guard lock(mutex_);
        due_[storageSystem] = Clock::now();
    }
    void forget() {
        std::lock_guard lock(mutex_);
        looked_.clear();
        due_.clear();
    }

private:
    std::mutex mutex_;
    std::condition_variable lookedAt_;  // a look has finished
    std::set<std::string> looked_;
    std::set<std::string> running_;
    std::map<std::string, Clock::time_point> due_;
};

// ------------------------------------------------------------------ undoing

Change undoStep(const char *request, const std::string &group, const std::string &initiator, const std::string &path,
               const std::string &lunId) {
    Change step;
    step.request = request;
    step.group = group;
    step.initiator = initiator;
    step.path = path;
    step.lunId = lunId;
    return step;
}

// The request of the kind of change that undoes a group or view change (the same group and member).
Change groupUndoStep(const Change &change, const char *verb) {
    Change step;
    step.request = std::string(groupFormOf(change.request)->prefix) + "-" + verb;
    step.group = change.group;
    step.initiator = change.initiator;
    step.path = change.path;
    step.port = change.port;
    return step;
}

// For every view, host, LUN or port group and member the call's group requests touched, the request that
// takes it back to its state before the call's first request on it: the view's groups and the views the call
// made first (they give access), then members it added, groups it created, members it took away and
// settings it replaced. What it destroyed cannot be made again.
std::vector<Change> groupUndoPlan(const std::vector<Change> &changes, std::vector<std::string> &notes) {
    using GroupKey = std::pair<std::string, std::string>;  // (request prefix, group)
    std::map<GroupKey, const Change *> lifetimes;           // its first create or destroy
    std::set<GroupKey> settings;                            // of its set requests, (prefix, group)
    std::set<std::tuple<std::string, std::string, std::string>> members;  // (prefix, group, member)
    std::set<GroupKey> viewGroups;                          // (view, the setting of its view-set-group)
    std::vector<const Change *> firsts;                     // the first request on each, in the order sent
    for (const Change &change : changes) {
        const GroupForm *form = groupFormOf(change.request);
        if (!form) continue;
        const std::string verb = verbOf(change.request);
        const GroupKey key{form->prefix, change.group};
        bool first = false;
        if (verb == "create" || verb == "destroy")
            first = lifetimes.emplace(key, &change).second;
        else if (verb == "set")
            first = settings.insert(key).second;
        else if (verb == "set-group")
            first = viewGroups.emplace(change.group, change.settings.empty() ? "" : change.settings.front().first).second;
        else if (form->member)
            first = members.emplace(form->prefix, change.group, change.*form->member).second;
        if (first) firsts.push_back(&change);
    }
    auto lifetimeOf = [&](const Change &change) {
        auto found = lifetimes.find({groupFormOf(change.request)->prefix, change.group});
        return found == lifetimes.end() ? std::string() : verbOf(found->second->request);
    };
    auto isView = [](const Change &change) { return groupFormOf(change.request) == &kViewForm; };
    std::vector<Change> plan;
    auto giveBack = [&](const Change &change, const char *verb) {
        if (change.settings.empty()) {
            notes.push_back("what " + describe(change) + " replaced is not known and is left as it is");
            return;
        }
        Change step = groupUndoStep(change, verb);
        step.settings = change.settings;
        plan.push_back(std::move(step));
    };
    for (const Change *change : firsts)
        if (verbOf(change->request) == "set-group" && lifetimeOf(*change).empty()) giveBack(*change, "set-group");
    for (const Change *change : firsts)
        if (isView(*change) && verbOf(change->request) == "create") plan.push_back(groupUndoStep(*change, "destroy"));
    for (const Change *change : firsts)
        if (verbOf(change->request) == "add" && lifetimeOf(*change) != "destroy")
            plan.push_back(groupUndoStep(*change, "remove"));
    for (const Change *change : firsts)
        if (!isView(*change) && verbOf(change->request) == "create") plan.push_back(groupUndoStep(*change, "destroy"));
    for (const Change *change : firsts) {
        if (verbOf(change->request) != "remove" || !lifetimeOf(*change).empty()) continue;
        Change step = groupUndoStep(*change, "add");
        step.lunId = valueOf(change->settings, "lun-id");  // a LUN goes back to its view at the id it had
        plan.push_back(std::move(step));
    }
    for (const Change *change : firsts)
        if (verbOf(change->request) == "set" && lifetimeOf(*change).empty()) giveBack(*change, "set");
    for (const Change *change : firsts)
        if (verbOf(change->request) == "destroy")
            notes.push_back("the " + std::string(isView(*change) ? "masking view " : groupFormOf(change->request)->prefix + std::string(" ")) +
                            change->group + " was destroyed and cannot be restored");
    return plan;
}

// For every LUN the call's volume requests touched, the request that takes it back to its state before the
// call's first request on it: a LUN it made is destroyed, a LUN it resized gets back the size the resize
// replaced. A LUN it destroyed cannot be made again (its data is gone).
std::vector<Change> volumeUndoPlan(const std::vector<Change> &changes, std::vector<std::string> &notes) {
    struct Requests {
        const Change *first;
        const Change *last;
        bool destroyed;
    };
    std::map<std::string, Requests> byPath;
    std::vector<std::string> order;
    for (const Change &change : changes) {
        if (!isVolumeRequest(change.request)) continue;
        auto [entry, first] = byPath.try_emplace(change.path, Requests{&change, &change, false});
        if (first) order.push_back(change.path);
        entry->second.last = &change;
        entry->second.destroyed |= change.request == "lun-destroy";
    }
    std::vector<Change> plan;
    for (const std::string &path : order) {
        const Requests &requests = byPath[path];
        if (requests.first->request == "lun-create") {
            if (requests.last->request != "lun-destroy") plan.push_back(undoStep("lun-destroy", "", "", path, ""));
        } else if (requests.destroyed) {
            notes.push_back("the LUN " + path + " was destroyed and cannot be restored");
        } else if (requests.first->settings.empty()) {
            notes.push_back("the size " + describe(*requests.first) + " replaced is not known and is left as it is");
        } else {
            Change step = undoStep("lun-resize", "", "", path, "");
            step.settings = requests.first->settings;
            plan.push_back(std::move(step));
        }
    }
    return plan;
}

// For every object the call touched, the request that takes it back to its state before the call.
std::vector<Change> undoPlan(const std::vector<Change> &changes, std::vector<std::string> &notes) {
    std::map<std::string, std::string> groups;                              // group -> first request
    std::map<std::pair<std::string, std::string>, std::string> members;     // (group, initiator) -> first
    std::map<std::pair<std::string, std::string>, const Change *> maps;     // (group, path) -> first
    std::vector<std::pair<std::string, std::string>> memberOrder, mapOrder;
    for (const Change &change : changes) {
        if (groupFormOf(change.request) || isVolumeRequest(change.request)) continue;  // groupUndoPlan's, volumeUndoPlan's
        if (change.request == "igroup-create" || change.request == "igroup-destroy") {
            groups.emplace(change.group, change.request);
        } else if (change.request == "igroup-add" || change.request == "igroup-remove") {
            if (members.emplace(std::make_pair(change.group, change.initiator), change.request).second)
                memberOrder.emplace_back(change.group, change.initiator);
        } else if (maps.emplace(std::make_pair(change.group, change.path), &change).second) {
            mapOrder.emplace_back(change.group, change.path);
        }
    }
    auto groupFirst = [&](const std::string &group) {
        auto found = groups.find(group);
        return found == groups.end() ? std::string() : found->second;
    };
    std::vector<Change> plan = groupUndoPlan(changes, notes);
    // Access goes first (unmaps, removals), then what the call created, then what it took away.
    for (const auto &key : mapOrder)
        if (maps[key]->request == "lun-map" && groupFirst(key.first) != "igroup-destroy")
            plan.push_back(undoStep("lun-unmap", key.first, "", key.second, ""));
    for (const auto &key : memberOrder)
        if (members[key] == "igroup-add" && groupFirst(key.first) != "igroup-destroy")
            plan.push_back(undoStep("igroup-remove", key.first, key.second, "", ""));
    for (const auto &[group, first] : groups)
        if (first == "igroup-create") plan.push_back(undoStep("igroup-destroy", group, "", "", ""));
    for (const auto &key : memberOrder)
        if (members[key] == "igroup-remove" && groupFirst(key.first).empty())
            plan.push_back(undoStep("igroup-add", key.first, key.second, "", ""));
    for (const auto &key : mapOrder)
        if (maps[key]->request == "lun-unmap" && groupFirst(key.first).empty())
            plan.push_back(undoStep("lun-map", key.first, "", key.second, maps[key]->lunId));
    for (const auto &[group, first] : groups)
        if (first == "igroup-destroy")
            notes.push_back("the initiator group " + group + " was destroyed and cannot be restored");
    // The LUNs last: a LUN the call made goes once the call's maps of it are gone.
    for (Change &step : volumeUndoPlan(changes, notes)) plan.push_back(std::move(step));
    return plan;
}

// Refusals that say the object is already as it was before the call.
bool alreadyRestored(const std::string &request, uint32_t errorNumber) {
    if (const GroupForm *form = groupFormOf(request)) {
        const std::string verb = verbOf(request);
        if (form == &kViewForm)
            return verb == "destroy" && (errorNumber == KAVEL_ERR_GROUP_NOT_FOUND || errorNumber == KAVEL_ERR_NOT_A_VIEW);
        if (verb == "remove")
            return errorNumber == KAVEL_ERR_NOT_IN_MASKING_GROUP || errorNumber == KAVEL_ERR_MASKING_GROUP_NOT_FOUND;
        if (verb == "add") return errorNumber == KAVEL_ERR_ALREADY_IN_MASKING_GROUP;
        return verb == "destroy" && errorNumber == KAVEL_ERR_MASKING_GROUP_NOT_FOUND;
    }
    if (request == "lun-unmap") return errorNumber == KAVEL_ERR_GROUP_NOT_FOUND || errorNumber == KAVEL_ERR_LUN_NOT_MAPPED || errorNumber == KAVEL_ERR_LUN_NOT_FOUND;
    if (request == "igroup-remove") return errorNumber == KAVEL_ERR_GROUP_NOT_FOUND || errorNumber == KAVEL_ERR_NOT_A_MEMBER;
    if (request == "igroup-destroy") return errorNumber == KAVEL_ERR_GROUP_NOT_FOUND;
    if (request == "igroup-add") return errorNumber == KAVEL_ERR_ALREADY_A_MEMBER;
    if (request == "lun-map") return errorNumber == KAVEL_ERR_LUN_ALREADY_MAPPED;
    if (request == "lun-destroy") return errorNumber == KAVEL_ERR_LUN_NOT_FOUND;
    return false;
}

// The parameters of an undo step's request.
storageapi::NamedValues requestParams(const Change &step) {
    storageapi::NamedValues params;
    auto add = [&](const char *name, const std::string &value) {
        if (!value.empty()) params.emplace_back(name, value);
    };
    if (const GroupForm *form = groupFormOf(step.request)) {
        add(form->nameParam, step.group);
        if (form->member) add(form->memberParam, step.*form->member);
    } else {
        const bool lunRequest = step.request.rfind("lun-", 0) == 0;
        add(lunRequest ? "initiator-group" : "initiator-group-name", step.group);
        add("initiator", step.initiator);
        add("path", step.path);
    }
    add("lun-id", step.lunId);
    params.insert(params.end(), step.settings.begin(), step.settings.end());
    return params;
}

KAVELElement *newUndoRequest(const Change &step) {
    KAVELElement *request = storageapi::newRequestElement(step.request.c_str(), __FILE__, __LINE__);
    if (!request) return nullptr;
    for (const auto &[name, value] : requestParams(step)) {
        if (storageapi::addRequestParameter(request, name.c_str(), value.c_str())) continue;
        freeElement(request);
        return nullptr;
    }
    return request;
}

// Sends one undo step of the call, written to its journal record first so that a later recovery knows
// the step as the call's own; false when what became of it is not known (to be tried again).
bool runUndoStep(KAVELServer *server, const UnfinishedCall &call, const Change &step, std::string &line) {
    storageapi::ElementPtr request(newUndoRequest(step));
    if (!request) {
        line = "not sent (out of memory): " + describe(step);
        return false;
    }
    Change written = step;
    written.requestId = newRequestId();
    JournalDatabase::instance().recordRequest(call.id, written, "undo");
    KAVELChangeOutcome outcome = KAVEL_CHANGE_UNKNOWN;
    uint64_t doneAt = 0;
    storageapi::ElementPtr response(sendChange(server, request.get(), __FILE__, __LINE__, written.requestId, outcome, doneAt));
    const bool answered = response && response->generation != 0;
    if (outcome == KAVEL_CHANGE_DONE) {
        line = "undone: " + describe(step);
    } else if (outcome == KAVEL_CHANGE_REFUSED && answered && alreadyRestored(step.request, response->errorNumber)) {
        line = "already as before: " + describe(step);
    } else if (outcome == KAVEL_CHANGE_REFUSED && answered && (step.request == "lun-map" || step.request == "lungroup-add") &&
               !step.lunId.empty() && response->errorNumber == KAVEL_ERR_LUN_ID_IN_USE) {
        // Another client took the LUN's old id meanwhile: it comes back under the lowest free one.
        Change anyId = step;
        anyId.lunId.clear();
        return runUndoStep(server, call, anyId, line);
    } else if (outcome == KAVEL_CHANGE_REFUSED && answered) {
        line = "left as it is: " + describe(step) + " (" + response->reason + ")";
    } else {
        line = "not reached: " + describe(step) + " (" + (response ? response->reason : "no answer") + ")";
        return false;
    }
    return true;
}

// The group a change record names, and the initiator or path it changed in it.
struct RecordedChange {
    std::string request;
    std::string group;
    std::string member;  // initiator or LUN path; empty for the group itself
    uint64_t generation = 0;
};

// What a request of the change log did, from its fields (of a record, or of one of its steps).
RecordedChange recordedChange(const std::string &request, const storageapi::NamedValues &fields, uint64_t generation) {
    RecordedChange change;
    change.request = request;
    change.generation = generation;
    // A record's own fields come before those of its steps.
    if (const GroupForm *form = groupFormOf(change.request)) {
        change.group = valueOf(fields, form->nameParam);
        if (form->member) change.member = valueOf(fields, form->memberParam);
        return change;
    }
    const bool lunRequest = change.request.rfind("lun-", 0) == 0;
    change.group = valueOf(fields, lunRequest ? "initiator-group" : "initiator-group-name");
    change.member = valueOf(fields, lunRequest ? "path" : "initiator");
    return change;
}

// A record and each of its steps (what a group request did to the initiator groups of its views, written
// as the earlier requests' records: docs/storage-api.md, Steps), as changes of one generation.
void addRecordedChanges(const storageapi::ResponseRecord &record, std::vector<RecordedChange> &changes) {
    const uint64_t generation = std::strtoull(valueOf(record.fields, "generation").c_str(), nullptr, 10);
    changes.push_back(recordedChange(valueOf(record.fields, "request"), record.fields, generation));
    std::string step;  // the request of the step being read; empty before the first
    storageapi::NamedValues fields;
    auto endStep = [&] {
        if (!step.empty()) changes.push_back(recordedChange(step, fields, generation));
        fields.clear();
    };
    for (const auto &[name, value] : record.fields) {
        if (name == "step") {
            endStep();
            step = value;
        } else if (!step.empty()) {
            fields.emplace_back(name, value);
        }
    }
    endStep();
}

// touches() for an undo step of a group or view request: a view is touched by any later change of it or
// of its initiator group; a group by its being made or destroyed again, a group the call created by any
// change (what others did to it keeps it), its settings by a later set, a member by a later add or remove
// of it.
bool touchesGroup(const RecordedChange &later, const Change &step, const GroupForm &form) {
    const GroupForm *laterForm = groupFormOf(later.request);
    if (later.group != step.group) return false;
    if (&form == &kViewForm) return laterForm == &kViewForm || !laterForm;
    if (laterForm != &form) return false;
    const std::string laterVerb = verbOf(later.request), stepVerb = verbOf(step.request);
    if (laterVerb == "create" || laterVerb == "destroy" || stepVerb == "destroy") return true;
    if (stepVerb == "set") return laterVerb == "set";
    if (laterVerb != "add" && laterVerb != "remove") return false;
    const std::string &member = step.*form.member;
    return form.member == &Change::path ? later.member == member : storageapi::equalIgnoringAsciiCase(later.member, member);
}

// Whether a change of another request touched what the undo step would change: the same member of the
// same group, or the group itself made or taken away. A group the call created goes only while empty
// (its destroy is not forced), so what others put in it keeps it without a check here.
bool touches(const RecordedChange &later, const Change &step) {
    if (const GroupForm *form = groupFormOf(step.request)) return touchesGroup(later, step, *form);
    if (groupFormOf(later.request)) return false;  // a group request's own fields name no initiator group
    // A LUN the call made or resized is another's once a later request made, resized or destroyed it.
    if (isVolumeRequest(step.request)) return isVolumeRequest(later.request) && later.member == step.path;
    if (later.group != step.group) return false;
    if (later.request == "igroup-create" || later.request == "igroup-destroy") return true;
    if (step.request == "igroup-add" || step.request == "igroup-remove")
        return (later.request == "igroup-add" || later.request == "igroup-remove") &&
               storageapi::equalIgnoringAsciiCase(later.member, step.initiator);
    if (step.request == "lun-map" || step.request == "lun-unmap")
        return (later.request == "lun-map" || later.request == "lun-unmap") && later.member == step.path;
    return false;
}

enum class LaterChanges { Known, NotKept, Unreachable };

// The changes since the generation before the call that other requests made (the call's own, and its
// earlier undo steps, are known by their ids).
LaterChanges changesByOthers(KAVELServer *server, const UnfinishedCall &call, uint64_t since,
                             std::vector<RecordedChange> &others) {
    storageapi::ElementPtr request(storageapi::newRequestElement("change-list", __FILE__, __LINE__));
    const std::string from = std::to_string(since);
    if (!request || !storageapi::addRequestParameter(request.get(), "since", from.c_str())) return LaterChanges::Unreachable;
    storageapi::ElementPtr answer(_invokeServerElement(server, request.get(), __FILE__, __LINE__));
    if (!answer || (!answer->passed && answer->generation == 0)) return LaterChanges::Unreachable;
    if (!answer->passed) return LaterChanges::NotKept;
    for (const storageapi::ResponseRecord &record : answer->records) {
        if (record.kind != "change" || call.ownRequestIds.count(valueOf(record.fields, "request-id"))) continue;
        addRecordedChanges(record, others);
    }
    return LaterChanges::Known;
}

const RecordedChange *laterChangeOf(const std::vector<RecordedChange> &others, const Change &step) {
    for (const RecordedChange &later : others)
        if (touches(later, step)) return &later;
    return nullptr;
}

// Settles every change whose outcome is not known: what may still land is stopped from landing, and
// only what landed is undone. False when the storage system could not tell.
bool settleChanges(KAVELServer *server, const UnfinishedCall &call, std::vector<Change> &acted, uint64_t &since,
                   std::string &line) {
    for (const Change &change : call.changes) {
        if (change.requestId.empty()) {
            acted.push_back(change);
            continue;
        }
        const Settled settled = settle(server, change.requestId);
        if (settled.outcome == KAVEL_CHANGE_UNKNOWN) {
            line = "not reached: what became of " + describe(change) + " cannot be told yet";
            return false;
        }
        if (settled.outcome == KAVEL_CHANGE_REFUSED) {
            JournalDatabase::instance().recordOutcome(change.row, "refused");
            continue;
        }
        acted.push_back(change);
        if (settled.doneAt != 0 && (since == 0 || settled.doneAt - 1 < since)) since = settled.doneAt - 1;
    }
    return true;
}

// True when the call is undone as far as it can be.
bool undoCall(const CMPIBroker *broker, KAVELServer *server, const std::string &storageSystem,
              const UnfinishedCall &call) {
    const std::string which = "the unfinished " + call.method + " call started " + call.started +
                              " on storage system \"" + storageSystem + "\"";
    const std::string why = call.state == "pending" ? "a request got no answer" : "its process ended";
    const std::string unfinished = "Could not finish undoing " + which + "; it is tried again before a later call";
    log(broker, CMPI_SEV_WARNING, "Undoing " + which + " (" + why + ")");
    std::vector<Change> acted;
    uint64_t since = call.sinceGeneration;
    std::string line;
    if (!settleChanges(server, call, acted, since, line)) {
        log(broker, CMPI_SEV_WARNING, "  " + line);
        log(broker, CMPI_SEV_WARNING, unfinished);
        return false;
    }
    std::vector<std::string> notes;
    std::vector<Change> plan = undoPlan(acted, notes);
    std::vector<RecordedChange> others;
    // Without every change's id (a journal of an older release) the call's own changes cannot be told
    // from others' in the change log: its steps are then sent unchecked, as before.
    if (!plan.empty() && call.everyChangeHasAnId && since != 0) {
        switch (changesByOthers(server, call, since, others)) {
        case LaterChanges::Known: break;
        case LaterChanges::Unreachable:
            log(broker, CMPI_SEV_WARNING, "  not reached: the change log since generation " + std::to_string(since));
            log(broker, CMPI_SEV_WARNING, unfinished);
            return false;
        case LaterChanges::NotKept:
            for (const Change &step : plan)
                log(broker, CMPI_SEV_WARNING, "  left as it is: " + describe(step) +
                                                  " (the change log no longer reaches back to the call, so a later"
                                                  " change to it cannot be ruled out)");
            plan.clear();
            break;
        }
    }
    bool complete = true;
    for (const Change &step : plan) {
        if (!complete) {
            line = "not tried: " + describe(step);
        } else if (const RecordedChange *later = laterChangeOf(others, step)) {
            line = "left as it is: " + describe(step) + " (changed since by another request: " + later->request +
                   " at generation " + std::to_string(later->generation) + ")";
        } else {
            complete = runUndoStep(server, call, step, line);
        }
        log(broker, CMPI_SEV_WARNING, "  " + line);
    }
    for (const std::string &note : notes) log(broker, CMPI_SEV_WARNING, "  " + note);
    log(broker, CMPI_SEV_WARNING, complete ? "Undid " + which : unfinished);
    return complete;
}

}  // namespace

void recoverUnfinishedCalls(const CMPIBroker *broker, const std::string &storageSystem,
                            const storageapi::ConnectionValues &connection) {
    if (recovering) return;
    RecoverySchedule &schedule = RecoverySchedule::instance();
    if (!schedule.start(storageSystem)) return;
    std::string reason;
    JournalDatabase &database = JournalDatabase::instance();
    if (!database.open(reason, false)) {
        if (!reason.empty()) reportUnusableJournal(broker, reason);
        schedule.finished(storageSystem, false);
        return;
    }
    const std::vector<UnfinishedCall> calls = database.unfinishedCalls(storageSystem);
    bool somethingLeft = false;
    if (!calls.empty()) {
        KAVELServer *server =
            _createServerInfo(connection.address.c_str(), connection.port, connection.transport.c_str(),
                              connection.user.c_str(), connection.password.c_str(),
                              connection.verifyCertificate ? 1 : 0, __FILE__, __LINE__);
        recovering = true;
        for (const UnfinishedCall &call : calls) {
            if (server && undoCall(broker, server, storageSystem, call)) {
                database.dropCall(call.id);
            } else {
                database.markPending(call.id);
                somethingLeft = true;
            }
        }
        recovering = false;
        destroyServerInfo(server);
    }
    schedule.finished(storageSystem, somethingLeft);
}

void noteReplacedSettings(const storageapi::NamedValues &settings) {
    if (callInFlight) callInFlight->replacedSettings = settings;
}

void closeJournalForTesting() {
    JournalDatabase::instance().close();
    RecoverySchedule::instance().forget();
}

}  // namespace kavel::provutil

using namespace kavel::provutil;

extern "C" {

void kavelJournalBeginCall(const CMPIBroker *broker, const char *storageSystem, const char *method) {
    if (callInFlight || !storageSystem || !method) return;
    installJournal();
    // What earlier calls left unfinished is undone before this call changes anything, and before its
    // time budget starts; reads never wait for it.
    if (std::optional<kavel::storageapi::ConnectionValues> connection = registeredConnection(storageSystem))
        recoverUnfinishedCalls(broker, storageSystem, *connection);
    callInFlight = new (std::nothrow) CallInFlight{broker, storageSystem, method, 0, {}, 0, {}, {}};
}

void kavelJournalEndCall(int failed) {
    CallInFlight *call = callInFlight;
    callInFlight = nullptr;
    if (!call) return;
    if (call->id != 0) {
        JournalDatabase &database = JournalDatabase::instance();
        if (failed && !call->unsettled.empty()) {
            database.markPending(call->id);
            RecoverySchedule::instance().dueNow(call->storageSystem);
            log(call->broker, CMPI_SEV_WARNING,
                "The failed " + call->method + " call on storage system \"" + call->storageSystem +
                    "\" may have left changes (a request got no answer); they are undone before the next call");
        } else {
            database.dropCall(call->id);
        }
    }
    delete call;
}

void kavelJournalNoteLunId(const char *groupName, const char *lunPath, unsigned lunId) {
    if (!callInFlight || !groupName || !lunPath) return;
    callInFlight->lunIds[{groupName, lunPath}] = std::to_string(lunId);
}

KAVELElement *kavelSendChange(KAVELServer *server, KAVELElement *request, const char *file, int line,
                              KAVELChangeOutcome *outcome) {
    KAVELChangeOutcome classified = KAVEL_CHANGE_UNKNOWN;
    uint64_t doneAt = 0;
    KAVELElement *response = request ? sendChange(server, request, file, line, newRequestId(), classified, doneAt) : nullptr;
    if (outcome) *outcome = request ? classified : KAVEL_CHANGE_REFUSED;
    return response;
}

}  // extern "C"
