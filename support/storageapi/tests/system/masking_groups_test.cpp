// Host, LUN and port groups and masking views through the library, and the caches following them.
#include "support/storageapi/filer_cache.h"
#include "storage_system_fixture.h"

namespace {

using namespace kavel::storageapi::testing;
using kavel::storageapi::LunMapping;

constexpr const char *kHost1 = "iqn.1993-08.org.debian:host1";
constexpr const char *kIscsiPort = "iqn.2026-12.kavel.sn0001";

// The library names the storage system's error numbers as the simulator does.
constexpr bool same(KAVELStorageError library, kavel::array::ErrorNumber simulator) {
    return static_cast<unsigned>(library) == static_cast<unsigned>(simulator);
}
static_assert(same(KAVEL_ERR_LUN_ID_CLASH, kavel::array::kLunIdClash));
static_assert(same(KAVEL_ERR_MASKING_GROUP_NOT_FOUND, kavel::array::kMaskingGroupNotFound));
static_assert(same(KAVEL_ERR_MASKING_GROUP_EXISTS, kavel::array::kMaskingGroupExists));
static_assert(same(KAVEL_ERR_ALREADY_IN_MASKING_GROUP, kavel::array::kAlreadyInMaskingGroup));
static_assert(same(KAVEL_ERR_NOT_IN_MASKING_GROUP, kavel::array::kNotInMaskingGroup));
static_assert(same(KAVEL_ERR_MASKING_GROUP_IN_VIEW, kavel::array::kMaskingGroupInView));
static_assert(same(KAVEL_ERR_IN_OTHER_HOST_GROUP, kavel::array::kInOtherHostGroup));
static_assert(same(KAVEL_ERR_NO_PORT_OF_VIEW_TYPE, kavel::array::kNoPortOfViewType));
static_assert(same(KAVEL_ERR_GROUP_IN_OTHER_VIEWS, kavel::array::kGroupInOtherViews));
static_assert(same(KAVEL_ERR_PORT_NOT_FOUND, kavel::array::kPortNotFound));
static_assert(same(KAVEL_ERR_NOT_A_VIEW, kavel::array::kNotAView));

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
        {"hostgroup-create", kMakeHostGroup, KAVEL_ERR_MASKING_GROUP_EXISTS},
        {"hostgroup-add", {{"host-group-name", "hosts"}, {"initiator", kHost1}}, 0},
        {"hostgroup-add", {{"host-group-name", "hosts"}, {"initiator", kHost1}}, KAVEL_ERR_ALREADY_IN_MASKING_GROUP},
        {"lungroup-create", {{"lun-group-name", "luns"}}, 0},
        {"lungroup-add", {{"lun-group-name", "luns"}, {"path", "/vol/vol0/lun0"}}, 0},
        {"portgroup-create", {{"port-group-name", "ports"}}, 0},
        {"view-create", kMakeView, KAVEL_ERR_NO_PORT_OF_VIEW_TYPE},
        {"portgroup-add", {{"port-group-name", "ports"}, {"port", "iqn.2000-01.elsewhere"}}, KAVEL_ERR_PORT_NOT_FOUND},
        {"portgroup-add", {{"port-group-name", "ports"}, {"port", kIscsiPort}}, 0},
        {"view-create", kMakeView, 0},
        {"view-create", kMakeView, KAVEL_ERR_GROUP_EXISTS},
        {"hostgroup-destroy", {{"host-group-name", "hosts"}}, KAVEL_ERR_MASKING_GROUP_IN_VIEW},
        {"lungroup-remove", {{"lun-group-name", "luns"}, {"path", "/vol/vol0/lun1"}}, KAVEL_ERR_NOT_IN_MASKING_GROUP},
        {"view-list", {}, 0},
        {"view-destroy", {{"initiator-group-name", "view"}, {"destroy-unassociated-groups", "true"}}, 0},
        {"hostgroup-list", {{"host-group-name", "hosts"}}, KAVEL_ERR_MASKING_GROUP_NOT_FOUND},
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
