// What a storage provider serves, as tables: the classes it lists and reads, the associations it
// follows, and the storage system each call works on. The CMPI side (mi.cpp) turns the tables into the
// instance, association and method interfaces.
#ifndef KAVEL_SMIS_MODEL_H
#define KAVEL_SMIS_MODEL_H

#include "cmpi/smis/cim_object.h"
#include "support/provutil/storage_state.h"
#include "support/storageapi/element.h"

#include "cmpidt.h"
#include "cmpift.h"
#include "provutil.h"

#include <algorithm>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kavel::smis {

// One configured storage system during one call: its names and its filer record, opened on first use.
// A storage request that fails leaves its error in status() and every later read answers nothing.
class SystemScope {
public:
    SystemScope(const CMPIBroker *broker, const CMPIContext *context, const CMPIObjectPath *reference,
                std::string registryName, std::string systemName);
    ~SystemScope();
    SystemScope(const SystemScope &) = delete;
    SystemScope &operator=(const SystemScope &) = delete;

    const std::string &registryName() const { return registryName_; }
    const std::string &systemName() const { return systemName_; }  // the CIM system name, "KAVEL:..."
    const CMPIBroker *broker() const { return broker_; }
    const CMPIContext *context() const { return context_; }
    const CMPIObjectPath *reference() const { return reference_; }
    CMPIStatus &status() { return status_; }
    bool failed() const { return status_.rc != CMPI_RC_OK; }

    // NULL, with the failure in status(), when the storage system is not configured any more.
    KAVELFiler *filer();
    // Reads the storage state (provutil::StatePart bits) through the caches; false after a failure.
    bool read(unsigned parts, const std::function<void(const provutil::CacheData &)> &reader);
    // The target ports are asked of the storage system once in a call (an association's far ends each need them).
    bool readPorts(std::vector<provutil::TargetPort> &ports);
    bool readPools(std::vector<provutil::StoragePoolSpace> &pools);
    bool readIdentity(provutil::SystemIdentity &identity);
    bool readDisks(std::vector<provutil::StorageDisk> &disks);
    // Records a storage failure (CMPI_RC_ERR_FAILED with its message); false.
    bool fail(const KAVELStatus &kstatus);
    // Sends one change request the one way changes go out, through the intent journal (kavelSendChange):
    // true when it is in place, also when its answer was lost and the storage system settled it as carried
    // out; else false with the refusal, or what could not be told, in kstatus (the scope's status is kept).
    // onAnswer reads the answer of a change that passed (none comes when its answer was lost).
    bool sendChange(const std::string &request, const storageapi::NamedValues &params, KAVELStatus *kstatus,
                    const std::function<void(const KAVELElement &)> &onAnswer = {});

    // A pairs function that has built an end whole (listing it) shows it here while it hands on the pair, so
    // that Associators answers that object as it is and does not read it again, one storage-cache look-up
    // per answer that every concurrent call would queue for. NULL takes it back.
    void showWhole(const CimObject *object) { whole_ = object; }
    // The object shown, when name is its name (the very object, not an equal one); else NULL.
    const CimObject *wholeOf(const ObjectName &name) const {
        return whole_ != nullptr && &whole_->name == &name ? whole_ : nullptr;
    }

private:
    const CMPIBroker *broker_;
    const CMPIContext *context_;
    const CMPIObjectPath *reference_;
    std::string registryName_;
    std::string systemName_;
    KAVELFiler *filer_ = nullptr;
    CMPIStatus status_{CMPI_RC_OK, nullptr};
    std::optional<std::vector<provutil::TargetPort>> ports_;
    const CimObject *whole_ = nullptr;
};

using ObjectSink = std::function<bool(CimObject &&)>;  // false: enough

// How many items of a listing are built at a time.
constexpr std::size_t kListingBatch = 256;

// Hands on what a listing makes of the storage state, a batch at a time: keys reads the keys of what it lists
// (say the group names), build appends the items of one key (none when it is gone by then). Each batch is
// built under the cache's lock and handed to sink outside it, until sink has enough. So a listing holds one
// batch however large the storage system is, and a sink that waits (a client pulling slowly) never holds the
// lock.
template <typename Item>
void sinkInBatches(SystemScope &scope, unsigned parts,
                   const std::function<void(const provutil::CacheData &, std::vector<std::string> &)> &keys,
                   const std::function<void(const provutil::CacheData &, const std::string &, std::vector<Item> &)> &build,
                   const std::function<bool(Item &&)> &sink) {
    std::vector<std::string> all;
    std::vector<Item> batch;
    auto buildFrom = [&](const provutil::CacheData &data, std::size_t first) {
        for (std::size_t index = first; index < std::min(all.size(), first + kListingBatch); ++index)
            build(data, all[index], batch);
    };
    bool read = scope.read(parts, [&](const provutil::CacheData &data) {
        keys(data, all);
        buildFrom(data, 0);
    });
    for (std::size_t first = 0; read && first < all.size(); first += kListingBatch) {
        if (first > 0) {
            batch.clear();
            if (!scope.read(parts, [&](const provutil::CacheData &data) { buildFrom(data, first); })) return;
        }
        for (Item &item : batch)
            if (!sink(std::move(item))) return;
    }
}

// The keys listings go through: every group name, initiator key (the cache's key of each initiator) or LUN path.
void groupNames(const provutil::CacheData &data, std::vector<std::string> &keys);
void initiatorKeys(const provutil::CacheData &data, std::vector<std::string> &keys);
void lunPaths(const provutil::CacheData &data, std::vector<std::string> &keys);

// The same for the objects of a class.
inline void sinkObjects(SystemScope &scope, unsigned parts,
                        const std::function<void(const provutil::CacheData &, std::vector<std::string> &)> &keys,
                        const std::function<void(const provutil::CacheData &, const std::string &,
                                                 std::vector<CimObject> &)> &build,
                        const ObjectSink &sink) {
    sinkInBatches<CimObject>(scope, parts, keys, build, sink);
}
using PairSink = std::function<bool(const ObjectName &, const ObjectName &, std::vector<NamedValue> &&)>;

struct ClassDef {
    const char *name;
    bool partOfSystem;  // a logical device of the storage system (its SystemDevice association)
    // Every object of the class on the system.
    void (*list)(SystemScope &scope, const ObjectSink &sink);
    // The object name names on the system, or nothing when there is none.
    std::optional<CimObject> (*get)(SystemScope &scope, const ObjectName &name);
    // ModifyInstance: changes the object's writable properties that instance gives (those of properties when
    // it is not NULL), its failure in the scope's status; NULL: objects of the class cannot be changed.
    void (*modify)(SystemScope &scope, const ObjectName &name, const CMPIInstance *instance,
                   const char **properties) = nullptr;
    // DeleteInstance: deletes the object name names, a refusal in the scope's status; false when there is
    // none. NULL: objects of the class are not deleted.
    bool (*remove)(SystemScope &scope, const ObjectName &name) = nullptr;
};

struct AssocDef {
    const char *name;
    const char *roles[2];
    const char *extraKey;  // a key besides the two references, given with the pair's properties; or NULL
    // The pairs (end 0, end 1, properties) of the system: all of them, or those whose given end is that
    // object (which may be of any class; a name it does not know has no pairs).
    void (*pairs)(SystemScope &scope, const ObjectName *end0, const ObjectName *end1, const PairSink &sink);
};

// An extrinsic method of a served class; answers the method's return value or sets status.
struct MethodDef {
    const char *className;
    const char *methodName;
    CMPIUint32 (*invoke)(SystemScope &scope, const ObjectName &target, const CMPIArgs *in, CMPIArgs *out);
};

struct ProviderDef {
    const char *name;
    std::vector<const ClassDef *> classes;
    std::vector<const AssocDef *> associations;
    std::vector<MethodDef> methods;
};

// An object-manager role filter: NULL or empty lets every role through (ASCII case ignored).
bool passesRole(const char *role, const char *filter);

// Property values many classes share.
inline Value operationalStatusOK() { return Value::uint16s({2}); }  // OK
inline Value enabledStateEnabled() { return Value::uint16(2); }
// A service of a storage system, enabled and started.
CimObject runningService(ObjectName name, const std::string &elementName);

// Every library class that is a logical device of the storage system.
const std::vector<const ClassDef *> &systemDeviceClasses();
const ClassDef *classDefNamed(const std::string &className);

}  // namespace kavel::smis

#endif
