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

namespace {

std::vector<std::string> repeatedFieldOf(const KAVELElement &response, size_t record, const char *field) {
    std::vector<std::string> values;
    for (size_t occurrence = 0;; ++occurrence) {
        const char *value = getResponseRecordFieldAt(&response, record, field, occurrence);
        if (value == nullptr) return values;
        values.emplace_back(value);
    }
}

bool readGroupsOfKind(KAVELFiler *filer, const char *request, std::vector<StoredMaskingGroup> &groups,
                      KAVELStatus *kstatus) {
    return storageapi::readThroughCacheConnection(filer, request, kstatus, [&](const KAVELElement &response) {
        for (size_t index = 0; index < getResponseRecordCount(&response); ++index) {
            auto field = [&](const char *name) { return fieldOf(response, index, name); };
            groups.push_back(StoredMaskingGroup{field("name"), field("type"), field("os-type"), field("element-name"),
                                                field("delete-on-empty") == "true",
                                                field("delete-when-unassociated") == "true",
                                                field("consistent-lun-ids") != "false",
                                                repeatedFieldOf(response, index, "member"),
                                                repeatedFieldOf(response, index, "view")});
        }
    });
}

}  // namespace

bool readMaskingGroups(KAVELFiler *filer, StoredMaskingGroups &groups, KAVELStatus *kstatus) {
    return readGroupsOfKind(filer, "hostgroup-list", groups.hostGroups, kstatus) &&
           readGroupsOfKind(filer, "lungroup-list", groups.lunGroups, kstatus) &&
           readGroupsOfKind(filer, "portgroup-list", groups.portGroups, kstatus) &&
           storageapi::readThroughCacheConnection(filer, "view-list", kstatus, [&](const KAVELElement &response) {
               for (size_t index = 0; index < getResponseRecordCount(&response); ++index) {
                   auto field = [&](const char *name) { return fieldOf(response, index, name); };
                   groups.views.push_back(StoredMaskingView{field("initiator-group"), field("host-group"),
                                                            field("port-group"), field("lun-group")});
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
