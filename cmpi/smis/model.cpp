#include "cmpi/smis/model.h"

#include "common/ascii.h"

namespace kavel::smis {

SystemScope::SystemScope(const CMPIBroker *broker, const CMPIContext *context, const CMPIObjectPath *reference,
                         std::string registryName, std::string systemName)
    : broker_(broker), context_(context), reference_(reference), registryName_(std::move(registryName)),
      systemName_(std::move(systemName)) {}

SystemScope::~SystemScope() { freeFiler(filer_); }

KAVELFiler *SystemScope::filer() {
    if (filer_ == nullptr && !failed())
        filer_ = getFilerByName(&status_, broker_, context_, reference_, registryName_.c_str(), 0);
    return filer_;
}

bool SystemScope::fail(const KAVELStatus &kstatus) {
    raiseCMPIErrorKAVEL(broker_, &status_, &kstatus);
    return false;
}

namespace {

// Runs one reader of provutil against the filer and turns its failure into the scope's status.
template <typename Read>
bool readWith(SystemScope &scope, Read read) {
    KAVELFiler *filer = scope.filer();
    if (filer == nullptr) return false;
    KAVELStatus kstatus = {1, 0, nullptr};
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
    keys.reserve(map.size());
    for (const auto &entry : map) keys.push_back(entry.first);
}

}  // namespace

void groupNames(const provutil::CacheData &data, std::vector<std::string> &keys) { keysOf(data.groups, keys); }
void initiatorKeys(const provutil::CacheData &data, std::vector<std::string> &keys) { keysOf(data.initiators, keys); }
void lunPaths(const provutil::CacheData &data, std::vector<std::string> &keys) { keysOf(data.lunsByPath, keys); }

bool SystemScope::readPorts(std::vector<provutil::TargetPort> &ports) {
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

bool SystemScope::readIdentity(provutil::SystemIdentity &identity) {
    return readWith(*this, [&](KAVELFiler *filer, KAVELStatus *kstatus) {
        return provutil::readSystemIdentity(filer, identity, kstatus);
    });
}

bool SystemScope::readMaskingGroups(provutil::StoredMaskingGroups &groups) {
    return readWith(*this, [&](KAVELFiler *filer, KAVELStatus *kstatus) {
        return provutil::readMaskingGroups(filer, groups, kstatus);
    });
}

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
