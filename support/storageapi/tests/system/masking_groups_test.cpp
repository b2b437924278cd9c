// Host, LUN and port groups and masking views through the library, and the caches following them.
#include "support/storageapi/filer_cache.h"
#include "storage_system_fixture.h"

namespace {

using namespace kavel::storageapi::testing;
using kavel::storageapi::LunMapping;

constexpr const char *kHost1 = "iqn.1993-08.org.debian:host1";
constexpr const char *kIscsiPort = "iqn.2026-12.kavel.sn0001";

struct Step {
    const char *request;
    Params params;
    int errorNumber;
};

const Params kMakeHostGroup = {{"host-group-name", "hosts"}, {"initiator-group-type", "iscsi"}, {"os-type", "linux"}};
const Params kMakeView = {{"initiator-group-name", "view"}, {"host-group", "hosts"}, {"port-group", "ports"},
                          {"lun-group", "luns"}, {"lun-ids", "4"}};

TEST_F(StorageSystemTest, EachGroupRequestPassesOrFailsWithItsErrorNumber) {
    simulator.seedLun({"/vol/vol0/lun0", "uuid-0", 1 << 20, ""});
    const Step steps[] = {
        {"initiator-create", {{"name", kHost1}, {"type", "iscsi"}, {"os-type", "linux"}}, 0},
        {"hostgroup-create", kMakeHostGroup, 0},
        {"hostgroup-create", kMakeHostGroup, 9082},
        {"hostgroup-add", {{"host-group-name", "hosts"}, {"initiator", kHost1}}, 0},
        {"hostgroup-add", {{"host-group-name", "hosts"}, {"initiator", kHost1}}, 9083},
        {"lungroup-create", {{"lun-group-name", "luns"}}, 0},
        {"lungroup-add", {{"lun-group-name", "luns"}, {"path", "/vol/vol0/lun0"}}, 0},
        {"portgroup-create", {{"port-group-name", "ports"}}, 0},
        {"view-create", kMakeView, 9087},
        {"portgroup-add", {{"port-group-name", "ports"}, {"port", "iqn.2000-01.elsewhere"}}, 9089},
        {"portgroup-add", {{"port-group-name", "ports"}, {"port", kIscsiPort}}, 0},
        {"view-create", kMakeView, 0},
        {"view-create", kMakeView, 9004},
        {"hostgroup-destroy", {{"host-group-name", "hosts"}}, 9085},
        {"lungroup-remove", {{"lun-group-name", "luns"}, {"path", "/vol/vol0/lun1"}}, 9084},
        {"view-list", {}, 0},
        {"view-destroy", {{"initiator-group-name", "view"}, {"destroy-unassociated-groups", "true"}}, 0},
        {"hostgroup-list", {{"host-group-name", "hosts"}}, 9081},
    };
    ServerPtr server = connect();
    for (const Step &step : steps) {
        ElementPtr response = send(server.get(), step.request, step.params);
        EXPECT_EQ(getResultErrorNum(response.get()), step.errorNumber) << step.request << ": " << errorText(response.get(), server.get());
    }
    EXPECT_TRUE(simulator.dump().maskingGroups.empty());
    EXPECT_TRUE(simulator.dump().groups.empty());
}

// A view made, changed and destroyed through its groups is followed from the answers: no list is read again.
TEST_F(StorageSystemTest, CachesFollowViewsMadeFromGroupsWithoutReloading) {
    simulator.seedLun({"/vol/vol0/lun0", "uuid-0", 1 << 20, ""});
    sendPassing("initiator-create", {{"name", kHost1}, {"type", "iscsi"}, {"os-type", "linux"}});
    sendPassing("hostgroup-create", kMakeHostGroup);
    sendPassing("lungroup-create", {{"lun-group-name", "luns"}});
    sendPassing("portgroup-create", {{"port-group-name", "ports"}});
    sendPassing("portgroup-add", {{"port-group-name", "ports"}, {"port", kIscsiPort}});
    EXPECT_EQ(countGroups(), 0);
    auto mapping = [&](KAVELFiler *record) {
        KAVELStatus status = {1, 0, nullptr};
        LunMapping found = LunMapping::Unknown;
        EXPECT_TRUE(kavel::storageapi::cachedLunMapping(record, "/vol/vol0/lun0", &found, &status)) << status.message;
        clearKAVELStatus(&status);
        return found;
    };
    EXPECT_EQ(mapping(filer), LunMapping::Unmapped);

    simulator.clearLog();
    sendPassing("view-create", {{"initiator-group-name", "view"}, {"host-group", "hosts"}, {"port-group", "ports"},
                                {"lun-group", "luns"}});
    sendPassing("hostgroup-add", {{"host-group-name", "hosts"}, {"initiator", kHost1}});
    sendPassing("lungroup-add", {{"lun-group-name", "luns"}, {"path", "/vol/vol0/lun0"}});
    KAVELFiler *next = newFilerRecord();
    EXPECT_EQ(countRequests("change-list"), 0u);
    KAVELStatus status = {1, 0, nullptr};
    EXPECT_EQ(getAllGroups(next, "view", 0, nullptr, &status), 1);
    EXPECT_EQ(mapping(next), LunMapping::Mapped);
    clearKAVELStatus(&status);
    freeFiler(next);

    sendPassing("view-destroy", {{"initiator-group-name", "view"}});
    next = newFilerRecord();
    EXPECT_EQ(getAllGroups(next, nullptr, 0, nullptr, &status), 0);
    EXPECT_EQ(mapping(next), LunMapping::Unmapped);
    clearKAVELStatus(&status);
    freeFiler(next);
    for (const char *list : {"igroup-list", "lun-list", "lun-map-list", "initiator-list"})
        EXPECT_EQ(countRequests(list), 0u) << list << " was read again";
}

}  // namespace
