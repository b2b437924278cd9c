/*
 * Follows the change logs of the registered storage systems and publishes what happened as CIM
 * indications. ChangeWatchers keeps one Watched entry per registry name, and the ChangeWatcher in
 * it has a thread that asks for the records after its cursor through a StorageLink, folds them
 * into object changes, reads the objects as they are now and hands the indications to the outlet.
 * LastSeenInstances supplies the earlier state that can no longer be read. The cursor is the
 * generation up to which changes have been told, and it means something only together with the
 * history it came from. Locks are taken in one order: ChangeWatchers, then WakeBoard, then a
 * single watcher.
 */
#include "server/indications/change_watcher.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <map>

#include "broker.h"
#include "provutil.h"
#include "server/indications/subscriptions.h"
#include "server/cimxml/cimxml.h"
#include "support/storageapi/element.h"
#include "support/storageapi/filer_cache.h"

namespace kavel::indications {

using cimom::CimType;
using cimom::Instance;
using cimom::ObjectPath;
using cimom::Value;

namespace {

// The error number of a change-list that starts before the oldest change the log still holds;
// poll() gives up its cursor on it.
constexpr uint32_t kChangesNotKept = 9070;
constexpr std::chrono::milliseconds kGatheringPause{20};

// ProbableCause of CIM_AlertIndication for each way a storage system stops answering, and for its return.
constexpr uint16_t kCauseConnectionEstablishment = 5;
constexpr uint16_t kCauseSecurityCredentialMismatch = 64;
constexpr uint16_t kCauseAuthenticationFailure = 117;
constexpr uint16_t kCausePreviousAlertCleared = 59;
constexpr uint16_t kAlertTypeCommunications = 2;
constexpr uint16_t kSeverityInformation = 2;
constexpr uint16_t kSeverityMajor = 5;
constexpr uint16_t kFormatCimObjectPath = 2;

Value text(const std::string &value) { return Value::scalar(CimType::String, value); }
Value uint16(uint16_t value) { return Value::scalar(CimType::Uint16, std::to_string(value)); }

// Puts a backslash before quotes and backslashes, so that a value such as a"b cannot end the key
// early: it becomes "a\"b".
std::string quoted(const std::string &value) {
    std::string out = "\"";
    for (char c : value) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// Strings, characters and datetimes are quoted, numbers and booleans stand bare, and a null or
// empty value is written NULL.
std::string keyText(const Value &value) {
    // A reference becomes a whole model path inside quotes. modelPath() calls back here for that
    // path's own keys, so their quotes are escaped once more at each level.
    if (value.type == CimType::Reference) return value.refs.empty() ? "\"\"" : quoted(modelPath("", value.refs.front()));
    if (value.isNull || value.items.empty()) return "NULL";
    if (value.type == CimType::String || value.type == CimType::Char16 || value.type == CimType::Datetime)
        return quoted(value.items.front());
    return value.items.front();
}

// Unique within this process and apart from every other's: a random stem and a counter.
std::string nextIdentifier() {
    static const std::string stem = generatedName("indication");
    // Atomic because the watchers publish from their own threads and share this counter.
    static std::atomic<uint64_t> counter{0};
    return stem + ":" + std::to_string(++counter);
}

uint16_t causeOf(KAVELContactState contact) {
    switch (contact) {
    case KAVEL_CONTACT_LOGIN_REFUSED:
        return kCauseAuthenticationFailure;
    case KAVEL_CONTACT_TLS_FAILED:
        return kCauseSecurityCredentialMismatch;
    default:
        // Any other state that is not an answer counts as a failure to connect.
        return kCauseConnectionEstablishment;
    }
}

bool answered(KAVELContactState contact) { return contact == KAVEL_CONTACT_ANSWERED; }

// The running watchers by registry name, which a change this process made on their storage system wakes.
class WakeBoard {
public:
    static WakeBoard &instance() {
        static WakeBoard board;
        return board;
    }

    void add(const std::string &storageSystem, ChangeWatcher *watcher) {
        std::lock_guard lock(mutex_);
        // The first watcher installs the process-wide observer and remove() takes it away with the
        // last. The lambda goes through instance() and holds no watcher, so it cannot keep a
        // pointer to one that has ended.
        if (watchers_.empty())
            storageapi::setChangeObserver([](const std::string &name) { WakeBoard::instance().wake(name); });
        watchers_.emplace(storageSystem, watcher);
    }

    // Once this returns, no wake-up can reach the watcher, since wake() runs under the same lock.
    // Removing a watcher that was never added erases nothing.
    void remove(ChangeWatcher *watcher) {
        std::lock_guard lock(mutex_);
        std::erase_if(watchers_, [&](const auto &entry) { return entry.second == watcher; });
        if (watchers_.empty()) storageapi::setChangeObserver({});
    }

private:
    void wake(const std::string &storageSystem) {
        std::lock_guard lock(mutex_);
        // Takes each watcher's lock while holding the board's. Code that holds a watcher's lock
        // must therefore not call into the board, or the two threads could wait for each other.
        for (auto [at, end] = watchers_.equal_range(storageSystem); at != end; ++at) at->second->wake();
    }

    std::mutex mutex_;
    // Not owned: a watcher has to leave the board before it is destroyed. Several watchers may
    // follow the same storage system.
    std::multimap<std::string, ChangeWatcher *> watchers_;
};

}  // namespace

// Stands in for an instance that can be neither read nor remembered: the class, the path and the
// keys repeated as properties.
Instance keysOnly(const ObjectPath &path) {
    Instance instance;
    instance.className = path.className;
    instance.path = path;
    for (const cimom::KeyBinding &key : path.keys) instance.properties.push_back(cimom::propertyOf(key.name, key.value));
    return instance;
}

// With host "h", namespace "root/x", class "C" and the keys A="1" and B=2 the result is
// //h/root/x:C.A="1",B=2. An empty host or namespace is left out along with its separator.
std::string modelPath(const std::string &host, const ObjectPath &path) {
    std::string uri = host.empty() ? "" : "//" + host + "/";
    if (!path.nameSpace.empty()) uri += path.nameSpace + ":";
    uri += path.className;
    for (size_t i = 0; i < path.keys.size(); ++i)
        uri += (i == 0 ? "." : ",") + path.keys[i].name + "=" + keyText(path.keys[i].value);
    return uri;
}

// ---------------------------------------------------------------- last-seen instances

void LastSeenInstances::remember(const Instance &instance) {
    const std::string key = instance.path.canonical();
    // The older entry has to go first: emplace() below does not overwrite, so the index would keep
    // pointing at the outdated instance.
    if (auto found = byPath_.find(key); found != byPath_.end()) {
        entries_.erase(found->second);
        byPath_.erase(found);
    }
    // A capacity of 0 switches the memory off, and later changes are told without a previous
    // instance.
    if (capacity_ == 0) return;
    entries_.push_front(instance);
    byPath_.emplace(key, entries_.begin());
    // The entry remembered longest ago sits at the back and goes first; find() does not renew an
    // entry. Its key is worked out from the entry, so the index is cleared before the entry is
    // dropped.
    if (entries_.size() > capacity_) {
        byPath_.erase(entries_.back().path.canonical());
        entries_.pop_back();
    }
}

// The pointer reaches into the store and ends when the entry is replaced, taken or pushed out.
const Instance *LastSeenInstances::find(const ObjectPath &path) const {
    auto found = byPath_.find(path.canonical());
    return found != byPath_.end() ? &*found->second : nullptr;
}

// Hands the instance over and forgets it, so that the next change of the object does not find an
// outdated state.
std::optional<Instance> LastSeenInstances::take(const ObjectPath &path) {
    auto found = byPath_.find(path.canonical());
    if (found == byPath_.end()) return std::nullopt;
    Instance instance = std::move(*found->second);
    entries_.erase(found->second);
    byPath_.erase(found);
    return instance;
}

// Goes through all entries, as there is no index by reference. It returns paths of its own, so the
// caller may change the store while using them.
std::vector<ObjectPath> LastSeenInstances::referring(const char *property, const ObjectPath &object) const {
    std::vector<ObjectPath> found;
    for (const Instance &instance : entries_)
        if (StorageObjectNames::refersTo(instance.path, property, object)) found.push_back(instance.path);
    return found;
}

// ---------------------------------------------------------------- one storage system

ChangeWatcher::ChangeWatcher(StorageObjectNames names, StorageLink &link, InstanceReader &reader,
                             IndicationOutlet outlet, WatchSettings settings)
    : names_(std::move(names)),
      link_(link),
      reader_(reader),
      outlet_(std::move(outlet)),
      settings_(std::move(settings)),
      lastSeen_(settings_.rememberedInstances) {}

// The thread uses this object's members, so it must have ended before they go.
ChangeWatcher::~ChangeWatcher() { stop(); }

void ChangeWatcher::start() {
    {
        std::lock_guard lock(mutex_);
        // A second start while the thread exists does nothing, and so does not put the watcher on
        // the board twice.
        if (thread_.joinable()) return;
        stopping_ = false;
        thread_ = std::thread([this] { run(); });
    }
    // Outside the watcher's lock: a wake-up holds the board's lock while it takes the watcher's.
    WakeBoard::instance().add(link_.storageSystemName(), this);
}

void ChangeWatcher::stop() {
    // Leaving the board comes first, so that no wake-up arrives during or after the shutdown.
    WakeBoard::instance().remove(this);
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    // Joined without holding the lock, because run() needs it to see stopping_ and leave. For the
    // same reason this must not be called from the watcher's own thread, which would wait for
    // itself.
    if (thread_.joinable()) thread_.join();
}

void ChangeWatcher::wake() {
    {
        std::lock_guard lock(mutex_);
        // The flag outlasts the notification: a wake-up that comes during a poll, when nobody
        // waits, is still seen at the next wait.
        woken_ = true;
    }
    wake_.notify_all();
}

void ChangeWatcher::run() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        // The lock covers the flags and the waits only. A poll makes requests that may take long,
        // and wake() and stop() must not wait for it.
        lock.unlock();
        try {
            poll();
        } catch (const std::exception &error) {
            // An exception leaving a thread's function would end the whole process; here it costs
            // one turn, and the loop goes on after the usual wait.
            spdlog::warn("indications: watching {} failed: {}", names_.systemName(), error.what());
        }
        lock.lock();
        // A call makes its changes in a few requests, and calls come in bursts: a short pause after each turn
        // gathers what a wake-up would bring one by one into the next turn's one look at the log.
        wake_.wait_for(lock, std::min(kGatheringPause, settings_.pollInterval), [this] { return stopping_; });
        // Returns at once if a wake-up came during the poll or the pause, otherwise after the poll
        // interval at the latest.
        wake_.wait_for(lock, settings_.pollInterval, [this] { return stopping_ || woken_; });
        woken_ = false;
    }
}

// Fixes the starting point in the caller's thread rather than at the next poll, so changes made
// right after a subscription are not missed. A cursor that is already set stays, since moving it
// would skip changes not yet told.
void ChangeWatcher::anchor() {
    std::lock_guard turn(turn_);
    if (!cursor_ && outlet_.anySubscription()) startFromNow();
}

void ChangeWatcher::poll() {
    // Keeps poll() and anchor() apart; both read and move the cursor, the history and the
    // last-seen instances.
    std::lock_guard turn(turn_);
    if (!outlet_.anySubscription()) {
        // What happens while nobody listens is nobody's: the next subscriber is told of changes from then on.
        cursor_.reset();
        return;
    }
    // The first turn only marks the position; changes are told from the next turn on.
    if (!cursor_) return startFromNow();
    StorageLink::Answer answer = link_.ask("change-list", {{"since", std::to_string(*cursor_)}});
    // Comes before the checks on the answer because a failed request is what reveals an
    // unreachable system.
    noteContact(answer);
    // Generations of different histories cannot be compared: a cursor of 500 says nothing about a
    // log that began anew. So the position is taken over and these records are not followed.
    if (answer.passed && answer.history != history_) {
        spdlog::warn("indications: the state of {} was replaced; its changes are told from generation {} on",
                     names_.systemName(), answer.generation);
        history_ = answer.history;
        cursor_ = answer.generation;
        return;
    }
    if (!answer.passed) {
        if (answer.errorNumber == kChangesNotKept) {
            spdlog::warn("indications: the change log of {} no longer reaches back to generation {}; the changes "
                         "since are not told",
                         names_.systemName(), *cursor_);
            // The next turn starts from the generation current then. After other failures the
            // cursor stays, and the same stretch is asked for again.
            cursor_.reset();
        }
        return;
    }
    follow(answer);
}

void ChangeWatcher::startFromNow() {
    StorageLink::Answer answer = link_.ask("system-info", {});
    noteContact(answer);
    // The cursor stays empty on failure, so a later turn tries again.
    if (!answer.passed) return;
    cursor_ = answer.generation;
    history_ = answer.history;
    // The system as it is when the watching begins: the previous instance of its first change of status.
    if (std::optional<Instance> system = reader_.read(names_.system())) lastSeen_.remember(*system);
}

void ChangeWatcher::follow(const StorageLink::Answer &answer) {
    for (const ChangeRecord &record : answer.records) {
        if (replacesState(record))
            spdlog::warn("indications: {} at generation {} of {} replaced its state; what it changed is not told",
                         record.request, record.generation, names_.systemName());
    }
    // The warnings above do not hold anything back: what can be named in the records is still
    // told.
    for (const Pending &change : coalesced(answer.records)) tell(change);
    // Moved on only when all changes have been told. If one of them throws, the next turn reads
    // the same records again.
    cursor_ = answer.generation;
}

// The changes of the records in order, each object's told once for a run of changes: a modification of an
// object created or modified before it in the same records is not told again (its instance is read once,
// as it is now).
std::vector<ChangeWatcher::Pending> ChangeWatcher::coalesced(const std::vector<ChangeRecord> &records) {
    std::vector<Pending> changes;
    std::unordered_map<std::string, Lifecycle> last;
    LunUuidOfPath uuidOf = [this](const std::string &path) { return link_.lunUuid(path); };
    auto add = [&](Lifecycle what, ObjectPath path) {
        const std::string key = path.canonical();
        auto before = last.find(key);
        // Only modifications are dropped. One that follows a deletion is kept, as are all
        // creations and deletions.
        if (what == Lifecycle::Modified && before != last.end() && before->second != Lifecycle::Deleted) return;
        last[key] = what;
        changes.push_back({what, std::move(path)});
    };
    for (const ChangeRecord &record : records) {
        for (ObjectChange &change : objectChangesOf(names_, record, uuidOf)) {
            // A view's units go with it; the log names only the LUNs it left mapped to no group.
            if (change.what == Lifecycle::Deleted && StorageObjectNames::isView(change.path)) {
                std::vector<ObjectPath> units = lastSeen_.referring("Antecedent", change.path);
                // A unit mapped earlier in these same records is not among the last-seen instances
                // yet, because telling starts after this function. They are collected before being
                // added, since add() appends to the list being walked here.
                for (const Pending &earlier : changes)
                    if (StorageObjectNames::refersTo(earlier.path, "Antecedent", change.path)) units.push_back(earlier.path);
                for (ObjectPath &unit : units) {
                    auto before = last.find(unit.canonical());
                    // A unit can come from both sources, or have been unmapped before; the check
                    // lets its deletion through once. The units go ahead of the view they belong
                    // to.
                    if (before == last.end() || before->second != Lifecycle::Deleted) add(Lifecycle::Deleted, std::move(unit));
                }
            }
            add(change.what, std::move(change.path));
        }
    }
    return changes;
}

// Reads the object where it can still exist and falls back on what was last seen where it cannot.
// Each case also leaves the last-seen store ready for the object's next change.
void ChangeWatcher::tell(const Pending &change) {
    switch (change.what) {
    case Lifecycle::Created: {
        std::optional<Instance> now = reader_.read(change.path);
        if (now) lastSeen_.remember(*now);
        // An object that is already gone, or cannot be read, is still told as created, with its
        // keys alone.
        publish("CIM_InstCreation", now ? *now : keysOnly(change.path), nullptr);
        return;
    }
    case Lifecycle::Modified: {
        std::optional<Instance> now = reader_.read(change.path);
        if (!now) return;  // gone since: its deletion is told where the log says so
        // Taken before the new state is remembered, which would otherwise replace the one to be
        // told as previous.
        std::optional<Instance> before = lastSeen_.take(change.path);
        lastSeen_.remember(*now);
        publish("CIM_InstModification", *now, before ? &*before : nullptr);
        return;
    }
    case Lifecycle::Deleted: {
        std::optional<Instance> before = lastSeen_.take(change.path);
        // A deleted object cannot be read any more, so its last-seen state is sent, or just its
        // keys if it was never seen.
        publish("CIM_InstDeletion", before ? *before : keysOnly(change.path), nullptr);
        return;
    }
    }
}

void ChangeWatcher::publish(const char *className, const Instance &source, const Instance *previous) {
    Instance indication;
    indication.className = className;
    indication.path = ObjectPath{"", names_.nameSpace(), className, {}};
    auto set = [&](const char *name, Value value) {
        indication.properties.push_back(cimom::propertyOf(name, std::move(value)));
    };
    set("IndicationIdentifier", text(nextIdentifier()));
    set("IndicationTime", Value::scalar(CimType::Datetime, cimNow()));
    set("SourceInstance", cimom::embeddedInstance(source));
    // Left out altogether when the earlier state is unknown, rather than sent empty.
    if (previous) set("PreviousInstance", cimom::embeddedInstance(*previous));
    set("SourceInstanceModelPath", text(modelPath(settings_.hostName, source.path)));
    set("SourceInstanceHost", text(settings_.hostName));
    outlet_.publish(names_.nameSpace(), std::move(indication));
}

// A change of the storage system's reachability: the system as it is read now (its OperationalStatus tells
// the contact) and an alert saying what happened.
void ChangeWatcher::noteContact(const StorageLink::Answer &answer) {
    // Nothing was learnt about the contact, so the last known state stays.
    if (answer.contact == KAVEL_CONTACT_NONE) return;
    const bool now = answered(answer.contact);
    // Before the first contact the system counts as reachable: a first good answer is no news,
    // while a first failure raises the alert.
    const bool before = reachable_.value_or(true);
    reachable_ = now;
    // Only a change of state is told. Three failed polls in a row bring one alert, and the next
    // answer brings one that clears it.
    if (now == before) return;
    // The modification goes out ahead of the alert, and tell() skips it if the system cannot be
    // read.
    tell({Lifecycle::Modified, names_.system()});

    Instance alert;
    alert.className = "CIM_AlertIndication";
    alert.path = ObjectPath{"", names_.nameSpace(), alert.className, {}};
    auto set = [&](const char *name, Value value) { alert.properties.push_back(cimom::propertyOf(name, std::move(value))); };
    const std::string description = now ? "storage system " + names_.systemName() + " answers again"
                                        : "storage system " + names_.systemName() + " cannot be reached: " + answer.reason;
    set("IndicationIdentifier", text(nextIdentifier()));
    set("IndicationTime", Value::scalar(CimType::Datetime, cimNow()));
    set("AlertType", uint16(kAlertTypeCommunications));
    set("PerceivedSeverity", uint16(now ? kSeverityInformation : kSeverityMajor));
    set("ProbableCause", uint16(now ? kCausePreviousAlertCleared : causeOf(answer.contact)));
    set("Description", text(description));
    set("AlertingManagedElement", text(modelPath(settings_.hostName, names_.system())));
    set("AlertingElementFormat", uint16(kFormatCimObjectPath));
    set("SystemCreationClassName", text(names_.system().className));
    set("SystemName", text(names_.systemName()));
    outlet_.publish(names_.nameSpace(), std::move(alert));
}

// ---------------------------------------------------------------- every configured storage system

namespace {

// A storage system of the registry, reached as the providers reach it: its filer record, its cache.
class FilerLink final : public StorageLink {
public:
    FilerLink(broker::Broker &broker, std::string registryName) : broker_(broker), registryName_(std::move(registryName)) {}

    // Every outcome comes back as an Answer. If the request could not be built or sent, passed is
    // not set here and the reason says which request it was.
    Answer ask(const std::string &request, const std::vector<std::pair<std::string, std::string>> &params) override {
        Answer answer;
        broker::Broker::CallScope scope = broker_.beginCall();
        KAVELFiler *filer = openFiler(answer);
        if (!filer) return answer;
        KAVELServer *server = createServerInfo(filer->address, filer->port, filer->transport, filer->user,
                                               filer->password, filer->verifyCertificate);
        KAVELElement *element = server ? createElement(request.c_str()) : nullptr;
        bool built = element != nullptr;
        // After one failed parameter the rest are skipped, and the incomplete request is not sent.
        for (const auto &[name, value] : params) built = built && addStringElement(element, name.c_str(), value.c_str());
        KAVELElement *response = built ? invokeServerElement(server, element) : nullptr;
        if (response) take(*response, answer);
        else answer.reason = "the request " + request + " could not be made";
        // Asked after the request, so that it reflects this attempt, and before the filer record
        // with the address is freed.
        answer.contact = kavelLastContact(filer->address, filer->port, filer->transport, nullptr);
        // Freed only now because take() above reads from the response. Success and failure share
        // this clean-up.
        freeElement(response);
        freeElement(element);
        destroyServerInfo(server);
        freeFiler(filer);
        return answer;
    }

    // Answers from the cache, which knows the LUNs of the present, not those at the time of the
    // record. For a path it does not hold the result is empty, and the unit concerned is then not
    // told.
    std::optional<std::string> lunUuid(const std::string &path) override {
        Answer unused;
        broker::Broker::CallScope scope = broker_.beginCall();
        KAVELFiler *filer = openFiler(unused);
        if (!filer) return std::nullopt;
        std::optional<std::string> uuid;
        KAVELStatus status = {1, 0, nullptr};
        storageapi::readCurrentCache(filer, storageapi::kLunSection, storageapi::Freshness::Cached, &status,
                                     [&](const storageapi::CacheData &data) {
                                         // The uuid is taken out within the callback, the only
                                         // place where the cache data is at hand.
                                         auto found = data.lunsByPath.find(path);
                                         if (found != data.lunsByPath.end()) uuid = found->second.uuid;
                                     });
        clearKAVELStatus(&status);
        freeFiler(filer);
        return uuid;
    }

    const std::string &storageSystemName() const override { return registryName_; }

private:
    // The caller owns the record and frees it with freeFiler(). Null means the name is not in the
    // registry, and the reason is then filled in.
    KAVELFiler *openFiler(Answer &answer) {
        CMPIStatus status{CMPI_RC_OK, nullptr};
        KAVELFiler *filer = getFilerByName(&status, broker_.cmpi(), nullptr, nullptr, registryName_.c_str(), 0);
        if (!filer) answer.reason = "storage system " + registryName_ + " is not configured";
        return filer;
    }

    static void take(const KAVELElement &response, Answer &answer) {
        answer.passed = response.passed;
        answer.errorNumber = response.errorNumber;
        answer.generation = response.generation;
        answer.history = response.history;
        answer.reason = response.reason;
        for (const storageapi::ResponseRecord &record : response.records) {
            if (record.kind != "change") continue;
            ChangeRecord change;
            // Generation and request become members of their own. The other fields keep their
            // order, which ChangeReader needs to tell which step each belongs to.
            for (const auto &[name, value] : record.fields) {
                if (name == "generation")
                    std::from_chars(value.data(), value.data() + value.size(), change.generation);
                else if (name == "request")
                    change.request = value;
                else
                    change.fields.emplace_back(name, value);
            }
            answer.records.push_back(std::move(change));
        }
    }

    broker::Broker &broker_;
    std::string registryName_;
};

}  // namespace

std::unique_ptr<StorageLink> registryStorageLink(broker::Broker &broker, std::string registryName) {
    return std::make_unique<FilerLink>(broker, std::move(registryName));
}

// Empty when the name cannot be encoded; the caller then goes without a watcher for that system.
std::optional<std::string> cimSystemName(broker::Broker &broker, const std::string &registryName) {
    broker::Broker::CallScope scope = broker.beginCall();
    CMPIStatus status{CMPI_RC_OK, nullptr};
    char *encoded = encodeSystemName(broker.cmpi(), &status, registryName.c_str());
    std::optional<std::string> name;
    if (status.rc == CMPI_RC_OK && encoded) name = encoded;
    wsifree(encoded);
    return name;
}

// The link is declared before the watcher because the watcher is built on a reference to it.
// Members are destroyed in reverse order, so the watcher's thread has ended before the link goes.
struct ChangeWatchers::Watched {
    Watched(broker::Broker &broker, const std::string &registryName, StorageObjectNames names, InstanceReader &reader,
            IndicationOutlet outlet, WatchSettings settings)
        : registryName(registryName),
          link(registryStorageLink(broker, registryName)),
          watcher(std::move(names), *link, reader, std::move(outlet), std::move(settings)) {}
    std::string registryName;
    std::unique_ptr<StorageLink> link;
    ChangeWatcher watcher;
};

ChangeWatchers::ChangeWatchers(broker::Broker &broker, const cimom::Repository &repository, std::string nameSpace,
                               IndicationOutlet outlet, WatchSettings settings)
    : broker_(broker),
      reader_(broker, repository),
      nameSpace_(std::move(nameSpace)),
      outlet_(std::move(outlet)),
      settings_(std::move(settings)) {}

ChangeWatchers::~ChangeWatchers() { stop(); }

void ChangeWatchers::start() {
    std::lock_guard lock(mutex_);
    // A second call while the thread exists changes nothing.
    if (waiting_.joinable()) return;
    stopping_ = false;
    waiting_ = std::thread([this] { followRegistryFromFirstSubscription(); });
}

void ChangeWatchers::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    // Joined without the lock, which the thread needs in order to see stopping_. Once it has
    // ended, and with anchor() turning back on the flag, no new watcher can appear while the
    // existing ones are stopped.
    if (waiting_.joinable()) waiting_.join();
    std::lock_guard lock(mutex_);
    for (const auto &entry : watched_) entry->watcher.stop();
}

void ChangeWatchers::anchor() {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    // Brings the list up to date first, so that a storage system registered since the last round
    // gets its starting point too.
    followRegistry();
    for (const auto &entry : watched_) entry->watcher.anchor();
}

void ChangeWatchers::followRegistryFromFirstSubscription() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        // Nothing is watched before the first subscription. After that watching_ keeps the
        // registry followed even when all subscriptions are gone; the watchers then idle by
        // themselves in poll().
        if (watching_ || outlet_.anySubscription()) followRegistry();
        // Gives up the lock while waiting, so that anchor() and stop() can get in between rounds.
        wake_.wait_for(lock, settings_.pollInterval, [this] { return stopping_; });
    }
}

namespace {

// The names the registry holds now.
std::vector<std::string> registryNames() {
    std::vector<std::string> names;
    const size_t count = kavelRegistryCount();
    for (size_t index = 0; index < count; ++index)
        if (const char *name = kavelRegistryNameAt(index)) names.emplace_back(name);
    return names;
}

}  // namespace

// The caller must hold mutex_, since the list of watchers is changed here.
void ChangeWatchers::followRegistry() {
    watching_ = true;
    const std::vector<std::string> names = registryNames();
    // A watcher ends with its entry: its thread is stopped before its link goes.
    std::erase_if(watched_, [&](const std::unique_ptr<Watched> &entry) {
        return std::find(names.begin(), names.end(), entry->registryName) == names.end();
    });
    // Systems already watched are passed over, which keeps their cursors and last-seen instances.
    for (const std::string &name : names) {
        if (std::any_of(watched_.begin(), watched_.end(),
                        [&](const std::unique_ptr<Watched> &entry) { return entry->registryName == name; }))
            continue;
        std::optional<std::string> systemName = cimSystemName(broker_, name);
        // Not added to the list, so the next round tries the name again.
        if (!systemName) continue;
        watched_.push_back(std::make_unique<Watched>(broker_, name, StorageObjectNames(nameSpace_, *systemName),
                                                     reader_, outlet_, settings_));
        // Started once it has its place in the list. The entry lives on the heap, so the addresses
        // held by its thread and the wake board stay valid when the list grows.
        watched_.back()->watcher.start();
    }
}

}  // namespace kavel::indications
