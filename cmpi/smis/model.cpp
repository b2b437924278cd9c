/*
 * Gives one provider call its access to a storage system and turns storage failures into CMPI
 * errors. Reads go through readWith, which takes the filer record from filer(), runs a provutil
 * reader and, when that fails, has fail() put the error into the scope's status. Changes take
 * another path: sendChange opens a connection from the same record and reports a failed request in
 * its caller's kstatus instead. The free functions supply listing keys, the role test and a common
 * service object.
 */
#include "cmpi/smis/model.h"

#include "common/ascii.h"

#include <memory>

namespace kavel::smis {

SystemScope::SystemScope(const CMPIBroker *broker, const CMPIContext *context, const CMPIObjectPath *reference,
                         std::string registryName, std::string systemName)
    : broker_(broker), context_(context), reference_(reference), registryName_(std::move(registryName)),
      systemName_(std::move(systemName)) {}

// The scope owns the filer record, so a pointer from filer() must not be used once the scope is
// gone.
SystemScope::~SystemScope() { freeFiler(filer_); }

KAVELFiler *SystemScope::filer() {
    // Once status_ holds an error, a missing record is not looked up again, so the first error is
    // not overwritten by a second lookup.
    if (filer_ == nullptr && !failed())
        filer_ = getFilerByName(&status_, broker_, context_, reference_, registryName_.c_str(), 0);
    return filer_;
}

bool SystemScope::fail(const KAVELStatus &kstatus) {
    raiseCMPIErrorKAVEL(broker_, &status_, &kstatus);
    return false;
}

bool SystemScope::sendChange(const std::string &request, const storageapi::NamedValues &params, KAVELStatus *kstatus,
                             const std::function<void(const KAVELElement &)> &onAnswer) {
    KAVELFiler *record = filer();
    if (record == nullptr) {
        setKAVELStatusError(kstatus, 0, "the storage system is not configured");
        return false;
    }
    // Declared before the request and the answer, so it is destroyed after both, on every return
    // path.
    std::unique_ptr<KAVELServer, void (*)(KAVELServer *)> server(
        createServerInfo(record->address, record->port, record->transport, record->user, record->password,
                         record->verifyCertificate),
        destroyServerInfo);
    storageapi::ElementPtr element(storageapi::newRequestElement(request.c_str(), __FILE__, __LINE__));
    bool built = server && element;
    // After the first failure the && skips the remaining parameters, so a null element is not
    // passed on and a partly built request is never sent.
    for (const auto &[name, value] : params)
        built = built && storageapi::addRequestParameter(element.get(), name.c_str(), value.c_str());
    if (!built) {
        setKAVELStatusError(kstatus, 0,
                            server ? "out of memory building a storage request"
                                   : ("cannot open a connection to storage system " + registryName_).c_str());
        return false;
    }
    KAVELChangeOutcome outcome = KAVEL_CHANGE_UNKNOWN;
    storageapi::ElementPtr response(kavelSendChange(server.get(), element.get(), __FILE__, __LINE__, &outcome));
    if (checkResultStatus(response.get(), server.get(), element.get(), __FILE__, __LINE__) == 1) {
        if (onAnswer) onAnswer(*response);
        return true;
    }
    // Tested before any error text is fetched: a change settled as done leaves kstatus as it was,
    // even though the answer did not pass the check.
    if (outcome == KAVEL_CHANGE_DONE) return true;
    char *message = getErrorWithIP(response.get(), server.get());
    setKAVELStatusError(kstatus, getResultErrorNum(response.get()), message ? message : "storage request failed");
    wsifree(message);
    return false;
}

namespace {

// Runs one reader of provutil against the filer and turns its failure into the scope's status.
template <typename Read>
bool readWith(SystemScope &scope, Read read) {
    KAVELFiler *filer = scope.filer();
    if (filer == nullptr) return false;
    KAVELStatus kstatus = {1, 0, nullptr};
    // A reader can return true and still leave an error in kstatus, so both have to be good for
    // the read to pass.
    const bool passed = read(filer, &kstatus) && !checkStatus(&kstatus);
    if (!passed) scope.fail(kstatus);
    clearKAVELStatus(&kstatus);
    return passed;
}

}  // namespace

bool SystemScope::read(unsigned parts, const std::function<void(const provutil::CacheData &)> &reader) {
    return readWith(*this, [&](KAVELFiler *filer, KAVELStatus *kstatus) {
        return provutil::readStorageState(filer, parts, kstatus, reader);
    });
}

namespace {

template <typename Map>
void keysOf(const Map &map, std::vector<std::string> &keys) {
    // The keys are copied because sinkInBatches goes on using them in later reads, when the map
    // may have changed.
    keys.reserve(map.size());
    for (const auto &entry : map) keys.push_back(entry.first);
}

}  // namespace

void groupNames(const provutil::CacheData &data, std::vector<std::string> &keys) { keysOf(data.groups, keys); }
void initiatorKeys(const provutil::CacheData &data, std::vector<std::string> &keys) { keysOf(data.initiators, keys); }
void lunPaths(const provutil::CacheData &data, std::vector<std::string> &keys) { keysOf(data.lunsByPath, keys); }

bool SystemScope::readPorts(std::vector<provutil::TargetPort> &ports) {
    // Filled only by a read that passed, so a failure is not remembered as a list. A system with
    // no ports still counts as read, since the optional then holds an empty vector. The caller's
    // vector is appended to, not replaced.
    if (!ports_) {
        std::vector<provutil::TargetPort> read;
        if (!readWith(*this, [&](KAVELFiler *filer, KAVELStatus *kstatus) {
                return provutil::readTargetPorts(filer, read, kstatus);
            }))
            return false;
        ports_ = std::move(read);
    }
    ports.insert(ports.end(), ports_->begin(), ports_->end());
    return true;
}

bool SystemScope::readPools(std::vector<provutil::StoragePoolSpace> &pools) {
    return readWith(*this, [&](KAVELFiler *filer, KAVELStatus *kstatus) {
        return provutil::readStoragePools(filer, pools, kstatus);
    });
}

bool SystemScope::readDisks(std::vector<provutil::StorageDisk> &disks) {
    return readWith(*this, [&](KAVELFiler *filer, KAVELStatus *kstatus) { return provutil::readStorageDisks(filer, disks, kstatus); });
}

bool SystemScope::readIdentity(provutil::SystemIdentity &identity) {
    return readWith(*this, [&](KAVELFiler *filer, KAVELStatus *kstatus) {
        return provutil::readSystemIdentity(filer, identity, kstatus);
    });
}

// A null role passes only when there is no filter. With the filter "antecedent", the role
// "Antecedent" passes and "Dependent" does not.
bool passesRole(const char *role, const char *filter) {
    return filter == nullptr || *filter == '\0' || (role != nullptr && storageapi::equalIgnoringAsciiCase(role, filter));
}

CimObject runningService(ObjectName name, const std::string &elementName) {
    CimObject object{std::move(name), {}};
    object.set("ElementName", Value::string(elementName))
        .set("OperationalStatus", operationalStatusOK())
        .set("EnabledState", enabledStateEnabled())
        .set("Started", Value::boolean(true));
    return object;
}

}  // namespace kavel::smis
