// Host, LUN and port groups and masking views through the library, and the caches following them.
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "api_client.h"
#include "support/storageapi/filer_cache.h"
#include "storage_system_fixture.h"

namespace {

using namespace kavel::storageapi::testing;
using kavel::storageapi::LunMapping;
using Lines = std::vector<std::string>;

// Drives host, LUN and port group and masking view requests against the fixture's simulator and
// checks what the library makes of them. One test walks a table of steps over a single connection
// and compares error numbers; the others change groups and views, then look through newly made
// filer records, as a following call would. Cached and stored state are both turned into sorted
// text lines by groupLine, so they compare as plain lists. The request log is cleared once the
// caches are filled, and the later counts show which lists were read again.
constexpr const char *kHost1 = "iqn.1993-08.org.debian:host1";
constexpr const char *kIscsiPort = "iqn.2026-12.kavel.sn0001";

// The library names the storage system's error numbers as the simulator does.
constexpr bool same(KAVELStorageError library, kavel::array::ErrorNumber simulator) {
    // The two arguments have different types, so both go to unsigned before they are compared.
    // Being constexpr, the comparison can stand in a static_assert, and a number changed on one
    // side alone stops the build.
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
    // 0 stands for a request that must pass.
    int errorNumber;
};

// The name and type tie in with the rest: kMakeView refers to "hosts" by name, and the iscsi type
// is what makes the view need an iSCSI port in its port group.
const Params kMakeHostGroup = {{"host-group-name", "hosts"}, {"initiator-group-type", "iscsi"}, {"os-type", "linux"}};
// A view only names its three groups, so "hosts", "ports" and "luns" must have been created before
// this can pass.
const Params kMakeView = {{"initiator-group-name", "view"}, {"host-group", "hosts"}, {"port-group", "ports"},
                          {"lun-group", "luns"}, {"lun-ids", "4"}};

TEST_F(StorageSystemTest, EachGroupRequestPassesOrFailsWithItsErrorNumber) {
    simulator.seedLun({"/vol/vol0/lun0", "uuid-0", 1 << 20, ""});
    // The order matters, as each step meets the state the earlier ones left. The same view-create
    // is sent three times: refused while "ports" is still empty, passed once kIscsiPort is in it,
    // and refused again because the initiator group "view" now exists. The refused portgroup-add
    // must come before the passing one and leaves the group as it was. hostgroup-destroy is tried
    // while the view still uses "hosts", and the closing hostgroup-list shows that view-destroy
    // took the group along.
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
        // EXPECT lets the remaining steps run after a mismatch. As they build on one another, the
        // first failure reported is the one to look at; later ones may only follow from it.
        EXPECT_EQ(getResultErrorNum(response.get()), step.errorNumber) << step.request << ": " << errorText(response.get(), server.get());
    }
    // The simulator keeps masking groups apart from initiator groups, so both lists are checked:
    // the view's three groups and the initiator group "view" must all be gone.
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
    // The port has to be in its group before view-create, which is refused for a port group
    // without a port of the view's type. The host and LUN groups stay empty for now, so that their
    // members arrive through a view that already exists.
    sendPassing("portgroup-add", {{"port-group-name", "ports"}, {"port", kIscsiPort}});
    // Host, LUN and port groups are not initiator groups, so the count stays 0 until a view is
    // made.
    EXPECT_EQ(countGroups(), 0);
    // Takes the record as a parameter so that the same look-up serves the fixture's filer and each
    // later record. The result starts as Unknown, which matches neither expected value if the
    // look-up fails.
    auto mapping = [&](KAVELFiler *record) {
        KAVELStatus status = {1, 0, nullptr};
        LunMapping found = LunMapping::Unknown;
        EXPECT_TRUE(kavel::storageapi::cachedLunMapping(record, "/vol/vol0/lun0", &found, &status)) << status.message;
        clearKAVELStatus(&status);
        return found;
    };
    EXPECT_EQ(mapping(filer), LunMapping::Unmapped);

    // The look-ups above came first so that any list they had to read is not counted; from here on
    // a list request means a reload.
    simulator.clearLog();
    // "luns" is still empty here, so the view maps nothing yet; lun0 becomes mapped only when the
    // lungroup-add below puts it into the group.
    sendPassing("view-create", {{"initiator-group-name", "view"}, {"host-group", "hosts"}, {"port-group", "ports"},
                                {"lun-group", "luns"}});
    sendPassing("hostgroup-add", {{"host-group-name", "hosts"}, {"initiator", kHost1}});
    sendPassing("lungroup-add", {{"lun-group-name", "luns"}, {"path", "/vol/vol0/lun0"}});
    KAVELFiler *next = newFilerRecord();
    // Checked before the look-ups below, so it covers just the three requests and the making of
    // the record: none of them may ask for the change log.
    EXPECT_EQ(countRequests("change-list"), 0u);
    KAVELStatus status = {1, 0, nullptr};
    EXPECT_EQ(getAllGroups(next, "view", 0, nullptr, &status), 1);
    EXPECT_EQ(mapping(next), LunMapping::Mapped);
    clearKAVELStatus(&status);
    freeFiler(next);

    // Without destroy-unassociated-groups only the view is asked to go. The initiator group count
    // falls back to 0 and lun0, which was mapped through this view alone, is unmapped again.
    sendPassing("view-destroy", {{"initiator-group-name", "view"}});
    next = newFilerRecord();
    EXPECT_EQ(getAllGroups(next, nullptr, 0, nullptr, &status), 0);
    EXPECT_EQ(mapping(next), LunMapping::Unmapped);
    clearKAVELStatus(&status);
    freeFiler(next);
    // The log was last cleared before view-create, so these counts cover making, filling and
    // destroying the view and both rounds of look-ups.
    for (const char *list : {"igroup-list", "lun-list", "lun-map-list", "initiator-list"})
        EXPECT_EQ(countRequests(list), 0u) << list << " was read again";
}

// The groups and views as lines that compare what a client sees: settings, members in their order, the views
// of each group as a set.
std::string groupLine(const std::string &kind, const std::string &name, const std::string &type,
                      const std::string &osType, const std::string &elementName, bool deleteOnEmpty,
                      bool deleteWhenUnassociated, bool consistent, const std::vector<std::string> &members,
                      std::set<std::string> views) {
    // The three flags print as digits in a fixed order: delete-on-empty true with the other two
    // false gives "flags=100". Both sides of a comparison must go through this function, or a
    // change of format would look like a difference in state.
    std::string line = kind + " " + name + " type=" + type + " os=" + osType + " element=" + elementName +
                       " flags=" + std::to_string(deleteOnEmpty) + std::to_string(deleteWhenUnassociated) +
                       std::to_string(consistent) + " members=";
    for (const std::string &member : members) line += member + ",";
    line += " views=";
    for (const std::string &view : views) line += view + ",";
    return line;
}

// The expected side, built from the simulator's own state without passing through the library's
// cache.
Lines storedMasking(const kavel::array::State &state) {
    Lines lines;
    for (const kavel::array::MaskingGroup &group : state.maskingGroups) {
        // The groups' views are worked out here from the view list, while the cached side prints
        // the views kept with each group, so a stale entry there shows up as a difference.
        std::set<std::string> views;
        for (const kavel::array::View &view : state.views)
            if ((group.kind == "host" ? view.hostGroup : group.kind == "lun" ? view.lunGroup : view.portGroup) == group.name)
                views.insert(view.group);
        // Consistent LUN ids count as a setting of host groups only. LUN and port groups print it
        // as true here, so the cache has to hold true for them as well.
        lines.push_back(groupLine(group.kind, group.name, group.type, group.osType, group.elementName, group.deleteOnEmpty,
                                  group.deleteWhenUnassociated, group.kind != "host" || group.consistentLunIds,
                                  group.members, views));
    }
    for (const kavel::array::View &view : state.views)
        lines.push_back("view " + view.group + " " + view.hostGroup + " " + view.portGroup + " " + view.lunGroup);
    // The state lists groups in its own order and the cache goes kind by kind; sorting leaves only
    // the content to compare.
    std::sort(lines.begin(), lines.end());
    return lines;
}

// The cache is read only inside the callback and copied out as text, so the result stays valid
// after the caller frees the record. The expectations here report a failure but do not end the
// calling test.
Lines cachedMasking(KAVELFiler *record) {
    Lines lines;
    KAVELStatus status = {1, 0, nullptr};
    EXPECT_TRUE(kavel::storageapi::readCurrentCache(
        record, kavel::storageapi::kMaskingSection, kavel::storageapi::Freshness::OncePerCall, &status,
        [&](const kavel::storageapi::CacheData &data) {
            for (const auto &[kind, table] : {std::pair{"host", &data.hostGroups}, std::pair{"lun", &data.lunGroups},
                                              std::pair{"port", &data.portGroups}})
                for (const auto &[name, group] : *table)
                    lines.push_back(groupLine(kind, name, group.type, group.osType, group.elementName, group.deleteOnEmpty,
                                              group.deleteWhenUnassociated, group.consistentLunIds, group.members,
                                              std::set<std::string>(group.views.begin(), group.views.end())));
            for (const auto &[name, view] : data.views)
                lines.push_back("view " + name + " " + view.hostGroup + " " + view.portGroup + " " + view.lunGroup);
            EXPECT_FALSE(data.ports.empty()) << "the target ports come with the groups";
            // Each member's index entry names exactly the groups it is in.
            for (const auto &[table, index] : {std::pair{&data.hostGroups, &data.hostGroupsByMember},
                                               std::pair{&data.lunGroups, &data.lunGroupsByMember},
                                               std::pair{&data.portGroups, &data.portGroupsByMember}}) {
                // The index is rebuilt from the groups' members and compared as maps of sets, so
                // the order of names within an entry does not matter.
                std::map<std::string, std::set<std::string>> expected, indexed;
                for (const auto &[name, group] : *table)
                    for (const std::string &member : group.members) expected[member].insert(name);
                // The subscript makes an entry even when the group list is empty. A member that
                // has left its last group must therefore vanish from the index: an empty entry
                // left behind would fail the comparison.
                for (const auto &[member, groups] : *index) indexed[member].insert(groups.begin(), groups.end());
                EXPECT_EQ(indexed, expected);
            }
        }))
        << (status.message ? status.message : "");
    clearKAVELStatus(&status);
    std::sort(lines.begin(), lines.end());
    return lines;
}

// Another client changes groups and views in every way the change log records, deletions and a replaced state
// included: after each change the next call's cache shows exactly what the storage system holds, and the
// masking list is read whole only where the log cannot be followed (the reset and the bulk seed).
TEST_F(StorageSystemTest, TheMaskingSectionFollowsEveryGroupAndViewChangeOfAnotherClient) {
    constexpr const char *kHost2 = "iqn.1993-08.org.debian:host2";
    simulator.seedLun({"/vol/vol0/lun0", "uuid-0", 1 << 20, ""});
    simulator.seedLun({"/vol/vol0/lun1", "uuid-1", 1 << 20, ""});
    // This client talks to the simulator directly, so the library can learn of its changes only
    // from the storage system.
    kavel::array::testing::ApiClient other(simulator);
    // Each look through a filer record of its own, as the next call makes it.
    auto nextCallSees = [&] {
        KAVELFiler *record = newFilerRecord();
        Lines seen = cachedMasking(record);
        freeFiler(record);
        return seen;
    };
    for (const char *host : {kHost1, kHost2})
        ASSERT_TRUE(other.call("initiator-create", {{"name", host}, {"type", "iscsi"}, {"os-type", "linux"}}).passed);
    // Both sides are empty, but this look fills the masking section before the log is cleared.
    // Without it the first look in the loop would have to read the list whole and the count of 0
    // below would fail.
    EXPECT_EQ(nextCallSees(), storedMasking(simulator.dump()));
    simulator.clearLog();

    const Params hosts{{"host-group-name", "hosts"}};
    const Params luns{{"lun-group-name", "luns"}};
    const Params ports{{"port-group-name", "ports"}};
    // Takes the parameters by value and appends to the copy, so hosts, luns and ports can be
    // reused unchanged by later entries.
    auto with = [](Params params, const Params &more) {
        params.insert(params.end(), more.begin(), more.end());
        return params;
    };
    // Each entry relies on the ones before it. For example, kHost2 joins through the initiator
    // group before kHost1 leaves, so "hosts", by then set to delete-on-empty, is not emptied
    // midway. "second" shares its groups with "view", which puts a group in two views at once.
    // Groups that went with a view are created again before a later view names them.
    const std::pair<const char *, Params> changes[] = {
        {"hostgroup-create", with(kMakeHostGroup, {{"element-name", "Hosts"}})},
        {"lungroup-create", with(luns, {{"delete-when-unassociated", "true"}})},
        {"portgroup-create", ports},
        {"hostgroup-add", with(hosts, {{"initiator", kHost1}})},
        {"lungroup-add", with(luns, {{"path", "/vol/vol0/lun0"}})},
        {"portgroup-add", with(ports, {{"port", kIscsiPort}})},
        {"hostgroup-set", with(hosts, {{"delete-on-empty", "true"}, {"consistent-lun-ids", "false"}})},
        {"view-create", {{"initiator-group-name", "view"}, {"host-group", "hosts"}, {"port-group", "ports"},
                         {"lun-group", "luns"}, {"element-name", "View"}}},
        {"lungroup-add", with(luns, {{"path", "/vol/vol0/lun1"}, {"lun-id", "7"}})},
        {"igroup-add", {{"initiator-group-name", "view"}, {"initiator", kHost2}}},  // the host group with it
        {"igroup-remove", {{"initiator-group-name", "view"}, {"initiator", kHost1}}},
        {"lun-unmap", {{"initiator-group", "view"}, {"path", "/vol/vol0/lun0"}}},  // the LUN group with it
        {"lun-map", {{"initiator-group", "view"}, {"path", "/vol/vol0/lun0"}}},
        {"lungroup-create", {{"lun-group-name", "spare"}}},
        {"view-set-group", {{"initiator-group-name", "view"}, {"lun-group", "spare"}}},  // "luns" goes with it
        {"view-set-group", {{"initiator-group-name", "view"}, {"lun-group", "spare"}}},
        {"view-create", {{"initiator-group-name", "second"}, {"host-group", "hosts"}, {"port-group", "ports"},
                         {"lun-group", "spare"}}},
        {"view-destroy", {{"initiator-group-name", "second"}}},
        {"lungroup-set", {{"lun-group-name", "spare"}, {"delete-when-unassociated", "true"}}},
        {"igroup-destroy", {{"initiator-group-name", "view"}, {"force", "true"}}},  // "spare" goes with it
        {"view-create", {{"initiator-group-name", "third"}, {"host-group", "hosts"}, {"port-group", "ports"},
                         {"lun-group", "luns2"}}},  // refused: no such LUN group
        {"lungroup-create", {{"lun-group-name", "luns2"}}},
        {"view-create", {{"initiator-group-name", "third"}, {"host-group", "hosts"}, {"port-group", "ports"},
                         {"lun-group", "luns2"}}},
        {"view-destroy", {{"initiator-group-name", "third"}, {"destroy-unassociated-groups", "true"}}},
        {"hostgroup-create", kMakeHostGroup},
        {"portgroup-create", ports},
        {"portgroup-add", with(ports, {{"port", kIscsiPort}})},
        {"lungroup-create", luns},
        {"view-create", {{"initiator-group-name", "fourth"}, {"host-group", "hosts"}, {"port-group", "ports"},
                         {"lun-group", "luns"}}},
        {"hostgroup-add", with(hosts, {{"initiator", kHost1}})},
        {"portgroup-destroy", with(ports, {{"force", "true"}})},  // the view goes first
        {"hostgroup-remove", with(hosts, {{"initiator", kHost1}, {"destroy-if-empty", "true"}})},  // the group goes
        {"lungroup-destroy", luns},
    };
    for (const auto &[request, params] : changes) {
        // The reply is not checked, since one view-create is meant to be refused; a refused
        // request must leave cache and stored state equal too.
        other.call(request, params);
        // Stops at the first difference, because every later change builds on this state. Looking
        // after each change, not once at the end, ties a failure to its request.
        ASSERT_EQ(nextCallSees(), storedMasking(simulator.dump())) << "after " << request;
    }
    EXPECT_EQ(countRequests("masking-list"), 0u) << "followed from the change log";

    simulator.reset();
    EXPECT_EQ(nextCallSees(), storedMasking(simulator.dump())) << "after a reset";
    // A group that arrives with a whole new state and not by a lungroup-create request.
    kavel::array::State seeded;
    seeded.maskingGroups.push_back({"lun", "seeded", "", "", "", false, false, true, {}});
    simulator.seed(seeded);
    EXPECT_EQ(nextCallSees(), storedMasking(simulator.dump())) << "after a bulk seed";
    // The log has not been cleared since before the loop, which added none, so the reset and the
    // seed account for one read each.
    EXPECT_EQ(countRequests("masking-list"), 2u) << "read whole after the reset and after the seed";
}

}  // namespace
