// The sources of lifecycle indications: one watcher per storage system reads its change log (changes made
// through this object manager, another one, or on the storage system itself) once for every subscriber,
// and turns each change into CIM_InstCreation, CIM_InstModification or CIM_InstDeletion of the objects it
// changed, as GetInstance answers them; a storage system that stops answering, or answers again, gives an
// InstModification of the system and a CIM_AlertIndication. While nobody subscribes it asks nothing.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "server/indications/change_records.h"
#include "server/indications/provider_instances.h"
#include "storageapi.h"

namespace kavel::broker {
class Broker;
}

namespace kavel::indications {

// Where indications go: the dispatcher's two functions.
struct IndicationOutlet {
    std::function<bool()> anySubscription;
    std::function<void(const std::string &sourceNamespace, cimom::Instance indication)> publish;
};

struct WatchSettings {
    std::chrono::milliseconds pollInterval{1000};
    size_t rememberedInstances = 4096;  // per storage system: the previous instances of modifications and deletions
    std::string hostName;               // SourceInstanceHost
};

// The instances last seen of objects indications told of, by path; the least recently seen go first.
class LastSeenInstances {
public:
    explicit LastSeenInstances(size_t capacity) : capacity_(capacity) {}
    void remember(const cimom::Instance &instance);
    const cimom::Instance *find(const cimom::ObjectPath &path) const;
    std::optional<cimom::Instance> take(const cimom::ObjectPath &path);
    // The paths of the remembered instances whose reference property names the object.
    std::vector<cimom::ObjectPath> referring(const char *property, const cimom::ObjectPath &object) const;
    size_t size() const { return byPath_.size(); }

private:
    using Entries = std::list<cimom::Instance>;
    size_t capacity_;
    Entries entries_;  // most recently seen first
    std::unordered_map<std::string, Entries::iterator> byPath_;
};

// Where a watcher reaches its storage system: a request answered (a failure carries the reason) and the
// contact state the last one left.
class StorageLink {
public:
    virtual ~StorageLink() = default;
    struct Answer {
        bool passed = false;
        uint32_t errorNumber = 0;
        uint64_t generation = 0;
        std::string history;
        std::string reason;
        std::vector<ChangeRecord> records;  // of a change-list
        KAVELContactState contact = KAVEL_CONTACT_NONE;
    };
    virtual Answer ask(const std::string &request, const std::vector<std::pair<std::string, std::string>> &params) = 0;
    // The uuid of the LUN at a path, as the storage API library's cache knows it.
    virtual std::optional<std::string> lunUuid(const std::string &path) = 0;
    // Its registry name, under which the storage API library tells of changes this process made on it.
    virtual const std::string &storageSystemName() const = 0;
};

// A storage system of the registry, reached as the providers reach it (its filer record and cache).
std::unique_ptr<StorageLink> registryStorageLink(broker::Broker &broker, std::string registryName);
// Its CIM system name ("KAVEL:<encoded registry name>"); nothing when it cannot be made.
std::optional<std::string> cimSystemName(broker::Broker &broker, const std::string &registryName);

class ChangeWatcher {
public:
    ChangeWatcher(StorageObjectNames names, StorageLink &link, InstanceReader &reader, IndicationOutlet outlet,
                  WatchSettings settings);
    ~ChangeWatcher();
    ChangeWatcher(const ChangeWatcher &) = delete;
    ChangeWatcher &operator=(const ChangeWatcher &) = delete;

    // Runs poll on a thread of its own every poll interval until stop.
    void start();
    // Ends the thread (after the request it may have on the wire).
    void stop();
    // The next turn now, not after the rest of the poll interval: a change this process made is told at once.
    void wake();
    // One turn: nothing while nobody subscribes. Else the changes since the last turn (the first turn after
    // nobody subscribed only learns where the log stands) and the contact the request found.
    void poll();
    // Fixes where the telling starts, now, if nobody fixed it since the last subscriber: every change after
    // this returns is told (to the subscriptions there are then).
    void anchor();

private:
    struct Pending {
        Lifecycle what;
        cimom::ObjectPath path;
    };
    void startFromNow();
    void follow(const StorageLink::Answer &answer);
    void noteContact(const StorageLink::Answer &answer);
    std::vector<Pending> coalesced(const std::vector<ChangeRecord> &records);
    void tell(const Pending &change);
    void publish(const char *className, const cimom::Instance &source, const cimom::Instance *previous);
    void run();

    StorageObjectNames names_;
    StorageLink &link_;
    InstanceReader &reader_;
    IndicationOutlet outlet_;
    WatchSettings settings_;
    LastSeenInstances lastSeen_;
    std::optional<uint64_t> cursor_;  // the generation whose changes were told; none while nobody listens
    std::string history_;
    std::optional<bool> reachable_;  // as the last request found it; unknown before the first

    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    bool woken_ = false;
    std::thread thread_;
    std::mutex turn_;  // one turn at a time: the thread's or an anchor's
};

// The watchers of every configured storage system, with their links and the reader they share. The registry
// is read when the first subscription is there, not before: until then nothing of the storage systems is
// touched (a server that nobody subscribes to reads its registry at its first call, as without indications).
// From then on it is read again every poll interval: a storage system added to it is watched, and the
// watcher of one removed from it is stopped.
class ChangeWatchers {
public:
    // nameSpace: where the storage providers serve the systems' objects.
    ChangeWatchers(broker::Broker &broker, const cimom::Repository &repository, std::string nameSpace,
                   IndicationOutlet outlet, WatchSettings settings);
    ~ChangeWatchers();
    ChangeWatchers(const ChangeWatchers &) = delete;
    ChangeWatchers &operator=(const ChangeWatchers &) = delete;
    void start();
    void stop();
    // A subscription was made: the storage systems are watched from now on, before its maker is answered, so
    // that it is told of everything after the answer.
    void anchor();

private:
    struct Watched;
    broker::Broker &broker_;
    ProviderInstanceReader reader_;
    std::string nameSpace_;
    IndicationOutlet outlet_;
    WatchSettings settings_;
    std::vector<std::unique_ptr<Watched>> watched_;  // the registry's systems, once the first subscription is there

    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    bool watching_ = false;
    std::thread waiting_;  // for the first subscription, then following the registry

    void followRegistryFromFirstSubscription();
    // Under the lock: reads the registry, starts the watchers of the systems new to it and ends those of the
    // systems it no longer holds.
    void followRegistry();
};

// An instance whose properties are its path's keys: what is known of an object read too late.
cimom::Instance keysOnly(const cimom::ObjectPath &path);
// The untyped WBEM URI of a path on a host: //host/namespace:Class.Key="value",...
std::string modelPath(const std::string &host, const cimom::ObjectPath &path);

}  // namespace kavel::indications
