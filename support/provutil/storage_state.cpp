#include "support/provutil/storage_state.h"

#include <cstdlib>

#include "support/storageapi/element.h"

namespace kavel::provutil {
namespace {

std::string fieldOf(const KAVELElement &response, size_t record, const char *field) {
    const char *value = getResponseRecordField(&response, record, field);
    return value ? value : "";
}

std::uint64_t numberOf(const std::string &text) { return std::strtoull(text.c_str(), nullptr, 10); }

}  // namespace

bool readStorageState(KAVELFiler *filer, unsigned parts, KAVELStatus *kstatus,
                      const std::function<void(const CacheData &)> &reader) {
    return storageapi::readCurrentCache(filer, parts, storageapi::Freshness::OncePerCall, kstatus, reader);
}

bool readTargetPorts(KAVELFiler *filer, std::vector<TargetPort> &ports, KAVELStatus *kstatus) {
    return storageapi::readThroughCacheConnection(filer, "port-list", kstatus, [&](const KAVELElement &response) {
        for (size_t index = 0; index < getResponseRecordCount(&response); ++index) {
            auto field = [&](const char *name) { return fieldOf(response, index, name); };
            ports.push_back(TargetPort{field("name"), field("type"), field("address"), field("ip-address"),
                                       field("tcp-port"), field("ethernet-port"), field("mac-address")});
        }
    });
}

bool readStoragePools(KAVELFiler *filer, std::vector<StoragePoolSpace> &pools, KAVELStatus *kstatus) {
    return storageapi::readThroughCacheConnection(filer, "pool-list", kstatus, [&](const KAVELElement &response) {
        for (size_t index = 0; index < getResponseRecordCount(&response); ++index)
            pools.push_back(StoragePoolSpace{fieldOf(response, index, "name"),
                                             fieldOf(response, index, "kind") == "aggregate",
                                             numberOf(fieldOf(response, index, "total")),
                                             numberOf(fieldOf(response, index, "free")),
                                             numberOf(fieldOf(response, index, "used"))});
    });
}

bool readStorageDisks(KAVELFiler *filer, std::vector<StorageDisk> &disks, KAVELStatus *kstatus) {
    return storageapi::readThroughCacheConnection(filer, "disk-list", kstatus, [&](const KAVELElement &response) {
        for (size_t index = 0; index < getResponseRecordCount(&response); ++index) {
            auto field = [&](const char *name) { return fieldOf(response, index, name); };
            disks.push_back(StorageDisk{field("name"), field("aggregate"), numberOf(field("size")),
                                        numberOf(field("block-size")), field("type"), field("interconnect"),
                                        field("vendor"), field("model"), field("serial")});
        }
    });
}

bool readSystemIdentity(KAVELFiler *filer, SystemIdentity &identity, KAVELStatus *kstatus) {
    return storageapi::readThroughCacheConnection(filer, "system-info", kstatus, [&](const KAVELElement &response) {
        auto value = [&](const char *name) {
            const char *text = getResponseValue(&response, name);
            return std::string(text ? text : "");
        };
        identity = SystemIdentity{value("system-name"), value("system-id"), value("version")};
    });
}

}  // namespace kavel::provutil
