// What a host sees: LUN ids that no two of its views give to different LUNs.
#include <gtest/gtest.h>

#include "api_client.h"
#include "fixture.h"

#include <atomic>
#include <map>
#include <set>
#include <thread>

namespace kavel::array::testing {
namespace {

// Checks which LUNs and ids a host sees through initiator groups, and through views made of a host
// group, a port group and a LUN group. Tests seed a state, send requests and compare dumps:
// runSteps walks a table of steps in order, while realised and findGroup read the two sides of a
// view, its initiator group with its maps and the masking groups it is made from. Those two sides
// must stay in step through each change, a restart and concurrent clients. Two LUNs at one id for
// a host must be refused, where one LUN reached twice is fine.
constexpr const char *kHost1 = "iqn.1994-05.com.example:host1";
constexpr const char *kHost2 = "iqn.1994-05.com.example:host2";

using MaskingTest = SimulatorTest;

// Unlike RefusedCase, a step may also pass and so change the state for the steps after it. The
// default for the id lets a row leave it out.
struct Step {
    const char *what;
    const char *request;
    Params params;
    unsigned errorNumber;     // 0: passes
    const char *lunId = "";   // the id a passing lun-map answers
};

// Runs each step: a refused one answers its error number and changes nothing, a passing one grows the
// generation by one.
void runSteps(ApiClient &client, Simulator &simulator, const std::vector<Step> &steps) {
    // The steps share one simulator, so their order is part of the test: a passing step sets the
    // scene for the next. A failed check does not stop the loop, so later failures may only follow
    // from an earlier one.
    for (const Step &step : steps) {
        SCOPED_TRACE(step.what);
        // Taken anew for each step, because a passing step before it may have changed the state.
        const State before = simulator.dump();
        const std::uint64_t generation = simulator.generation();
        Reply reply = client.call(step.request, step.params);
        EXPECT_EQ(reply.errorNumber, step.errorNumber) << reply.reason;
        // Comparing whole dumps catches a refusal that came after part of the change was made,
        // such as one of two views updated.
        if (step.errorNumber) {
            EXPECT_EQ(reply.generation, generation);
            EXPECT_EQ(simulator.dump(), before);
        } else {
            EXPECT_EQ(reply.generation, generation + 1);
        }
        // Tests the first character, so an empty string means there is no id to check. The id "0"
        // is still compared, because the character '0' is not the terminating zero.
        if (*step.lunId) {
            EXPECT_EQ(reply.values["lun-id"], step.lunId);
        }
    }
}

// Groups a (host1: lun0 at 0), b (host2: lun1 at 0) and c (host1, nothing mapped), all iSCSI.
void seedTwoHosts(Simulator &simulator) {
    State state;
    // lun2 is mapped nowhere at first, so it is free to show which default id is picked.
    for (int i = 0; i < 3; ++i)
        state.luns.push_back({"/vol/vol0/lun" + std::to_string(i), "uuid-" + std::to_string(i), 1 << 20, ""});
    state.initiators = {{kHost1, "iscsi", "linux"}, {kHost2, "iscsi", "linux"}};
    state.groups = {{"a", "iscsi", "linux", "", {kHost1}}, {"b", "iscsi", "linux", "", {kHost2}},
                    {"c", "iscsi", "linux", "", {kHost1}}};
    // Two LUNs at id 0 are allowed here because no host is in both groups. Bringing host1 into b,
    // or host2 into a, is what would make them clash.
    state.maps = {{"a", "/vol/vol0/lun0", 0}, {"b", "/vol/vol0/lun1", 0}};
    simulator.seed(state);
}

TEST_F(MaskingTest, NoChangeGivesAHostTwoLunsAtOneId) {
    seedTwoHosts(*simulator);
    // host1 is in both a and c, so their ids are weighed together. Once c shows lun0 at 0, lun2
    // gets 1 by default, and from then on a can show lun2 at 1 but not lun1. host2 is kept out of
    // a while b shows lun1 at 0, where a shows lun0, and joins after that map is removed.
    runSteps(*client, *simulator,
             {
                 {"host1 into b would see lun0 and lun1 at 0", "igroup-add",
                  {{"initiator-group-name", "b"}, {"initiator", kHost1}}, kLunIdClash},
                 {"lun1 at 0 in c clashes with lun0 of a", "lun-map",
                  {{"initiator-group", "c"}, {"path", "/vol/vol0/lun1"}, {"lun-id", "0"}}, kLunIdClash},
                 {"the same LUN at the same id through two groups is one LUN", "lun-map",
                  {{"initiator-group", "c"}, {"path", "/vol/vol0/lun0"}, {"lun-id", "0"}}, 0, "0"},
                 {"the default id skips what host1 sees already", "lun-map",
                  {{"initiator-group", "c"}, {"path", "/vol/vol0/lun2"}}, 0, "1"},
                 {"lun1 at 1 in a clashes with lun2 of c", "lun-map",
                  {{"initiator-group", "a"}, {"path", "/vol/vol0/lun1"}, {"lun-id", "1"}}, kLunIdClash},
                 {"lun2 at 1 in a is what c shows already", "lun-map",
                  {{"initiator-group", "a"}, {"path", "/vol/vol0/lun2"}, {"lun-id", "1"}}, 0, "1"},
                 {"host2 into a: a's ids 0 and 1 against b's lun1 at 0", "igroup-add",
                  {{"initiator-group-name", "a"}, {"initiator", kHost2}}, kLunIdClash},
                 {"once b's LUN is gone host2 may join", "lun-unmap", {{"initiator-group", "b"}, {"path", "/vol/vol0/lun1"}}, 0},
                 {"host2 into a", "igroup-add", {{"initiator-group-name", "a"}, {"initiator", kHost2}}, 0},
             });
}

constexpr const char *kHost3 = "iqn.1994-05.com.example:host3";
// In lower case, the form in which the simulator keeps it: a later test adds the same name with a
// capital B and expects this spelling back.
constexpr const char *kFcpHost = "21:00:00:1b:32:01:23:45";
// No test seeds ports, so these three names must match ports the simulator has of its own accord.
// Any other name is refused with kPortNotFound.
constexpr const char *kIscsiPort = "iqn.2026-12.kavel.sn0001";
constexpr const char *kFcPort1 = "50:0a:09:81:00:00:00:01";
constexpr const char *kFcPort2 = "50:0a:09:82:00:00:00:01";

// The values are given by position, so they must follow the order of MaskingGroup's fields. The
// members are taken by value and moved in, which lets callers pass a braced list.
MaskingGroup hostGroup(const std::string &name, std::vector<std::string> members, const std::string &type = "iscsi") {
    return MaskingGroup{"host", name, type, "linux", "", false, false, true, std::move(members)};
}

// Serves LUN groups and port groups, which carry no initiator type and no OS type; both are left
// empty.
MaskingGroup memberGroup(const char *kind, const std::string &name, std::vector<std::string> members) {
    return MaskingGroup{kind, name, "", "", "", false, false, true, std::move(members)};
}

// Views v1 (host group hg1 = host1, port group pg = the iSCSI port, LUN group lg1 = lun0 at 0) and v2
// (hg2 = host3, pg, lg1 at 0); plain group "plain" (host1, lun1 at 1); empty groups hgf (FCP) and pgf
// (FC port 1).
void seedViews(Simulator &simulator) {
    // Seeding writes both sides of each view by hand, so they must agree: v1 has the members of
    // hg1 and the LUN of lg1, and v2 those of hg2 and lg1. A change to one list needs the same
    // change in the other.
    State state;
    for (int i = 0; i < 3; ++i)
        state.luns.push_back({"/vol/vol0/lun" + std::to_string(i), "uuid-" + std::to_string(i), 1 << 20, ""});
    state.initiators = {{kHost1, "iscsi", "linux"}, {kHost2, "iscsi", "linux"}, {kHost3, "iscsi", "linux"},
                        {kFcpHost, "fcp", "linux"}};
    state.groups = {{"v1", "iscsi", "linux", "", {kHost1}}, {"v2", "iscsi", "linux", "", {kHost3}},
                    {"plain", "iscsi", "linux", "", {kHost1}}};
    // host1 is in v1 and plain, so it sees lun0 at 0 and lun1 at 1, while host3 sees only lun0 at
    // 0. Later tests rely on this difference to get different default ids in the two views.
    state.maps = {{"v1", "/vol/vol0/lun0", 0}, {"v2", "/vol/vol0/lun0", 0}, {"plain", "/vol/vol0/lun1", 1}};
    state.maskingGroups = {hostGroup("hg1", {kHost1}), hostGroup("hg2", {kHost3}), hostGroup("hgf", {}, "fcp"),
                           memberGroup("lun", "lg1", {"/vol/vol0/lun0"}), memberGroup("port", "pg", {kIscsiPort}),
                           memberGroup("port", "pgf", {kFcPort1})};
    // The first name is the initiator group that realises the view, followed by its host, port and
    // LUN groups. Both views share pg and lg1, and only the host groups differ.
    state.views = {{"v1", "hg1", "pg", "lg1"}, {"v2", "hg2", "pg", "lg1"}};
    simulator.seed(state);
}

TEST_F(MaskingTest, RefusedGroupRequestsAnswerTheirErrorNumberAndChangeNothing) {
    seedViews(*simulator);
    // Each of these steps is refused, so they all meet the seeded state. Id 0 is taken inside the
    // views of lg1 and answers kLunIdInUse, while id 1 is free there but is where host1 sees lun1
    // through plain, which answers kLunIdClash. That clash is in v1 alone, yet the request is
    // refused for v2 too. The ids "4,5" fail because lg1 holds one LUN.
    runSteps(*client, *simulator,
             {
                 {"host group exists", "hostgroup-create",
                  {{"host-group-name", "hg1"}, {"initiator-group-type", "iscsi"}, {"os-type", "linux"}}, kMaskingGroupExists},
                 {"host group without OS type", "hostgroup-create",
                  {{"host-group-name", "h"}, {"initiator-group-type", "iscsi"}}, kMissingParameter},
                 {"host group of type sas", "hostgroup-create",
                  {{"host-group-name", "h"}, {"initiator-group-type", "sas"}, {"os-type", "linux"}}, kBadRequest},
                 {"host group with an empty name", "hostgroup-create",
                  {{"host-group-name", ""}, {"initiator-group-type", "iscsi"}, {"os-type", "linux"}}, kBadRequest},
                 {"LUN group with a host group's setting", "lungroup-create",
                  {{"lun-group-name", "l"}, {"consistent-lun-ids", "true"}}, kBadRequest},
                 {"flag neither true nor false", "portgroup-create", {{"port-group-name", "p"}, {"delete-on-empty", "1"}},
                  kBadRequest},
                 {"add to an unknown group", "hostgroup-add", {{"host-group-name", "none"}, {"initiator", kHost2}},
                  kMaskingGroupNotFound},
                 {"add an unknown initiator", "hostgroup-add",
                  {{"host-group-name", "hg1"}, {"initiator", "iqn.1994-05.com.example:nohost"}}, kInitiatorNotFound},
                 {"add an FCP initiator to an iSCSI host group", "hostgroup-add",
                  {{"host-group-name", "hg1"}, {"initiator", kFcpHost}}, kInitiatorTypeDiffers},
                 {"an initiator is in one host group", "hostgroup-add", {{"host-group-name", "hg2"}, {"initiator", kHost1}},
                  kInOtherHostGroup},
                 {"already a member", "hostgroup-add", {{"host-group-name", "hg1"}, {"initiator", kHost1}},
                  kAlreadyInMaskingGroup},
                 {"remove a non-member", "hostgroup-remove", {{"host-group-name", "hg1"}, {"initiator", kHost2}},
                  kNotInMaskingGroup},
                 {"add an unknown LUN", "lungroup-add", {{"lun-group-name", "lg1"}, {"path", "/vol/vol0/lun9"}}, kLunNotFound},
                 {"LUN id used in a view of the group", "lungroup-add",
                  {{"lun-group-name", "lg1"}, {"path", "/vol/vol0/lun1"}, {"lun-id", "0"}}, kLunIdInUse},
                 {"LUN id at which host1 sees lun1 through plain", "lungroup-add",
                  {{"lun-group-name", "lg1"}, {"path", "/vol/vol0/lun2"}, {"lun-id", "1"}}, kLunIdClash},
                 {"not a port of this system", "portgroup-add", {{"port-group-name", "pg"}, {"port", "iqn.2000-01.other"}},
                  kPortNotFound},
                 {"the last iSCSI port of iSCSI views", "portgroup-remove", {{"port-group-name", "pg"}, {"port", kIscsiPort}},
                  kNoPortOfViewType},
                 {"destroy a group in views", "hostgroup-destroy", {{"host-group-name", "hg1"}}, kMaskingGroupInView},
                 {"nothing to set", "lungroup-set", {{"lun-group-name", "lg1"}}, kMissingParameter},
                 {"view over an existing initiator group", "view-create",
                  {{"initiator-group-name", "plain"}, {"host-group", "hg1"}, {"port-group", "pg"}, {"lun-group", "lg1"}},
                  kGroupExists},
                 {"view of iSCSI hosts through FC ports", "view-create",
                  {{"initiator-group-name", "v3"}, {"host-group", "hg1"}, {"port-group", "pgf"}, {"lun-group", "lg1"}},
                  kNoPortOfViewType},
                 {"view with two ids for one LUN", "view-create",
                  {{"initiator-group-name", "v3"}, {"host-group", "hg1"}, {"port-group", "pg"}, {"lun-group", "lg1"},
                   {"lun-ids", "4,5"}}, kBadRequest},
                 {"view of an unknown LUN group", "view-create",
                  {{"initiator-group-name", "v3"}, {"host-group", "hg1"}, {"port-group", "pg"}, {"lun-group", "none"}},
                  kMaskingGroupNotFound},
                 {"destroy an unknown view", "view-destroy", {{"initiator-group-name", "none"}}, kGroupNotFound},
                 {"destroy a plain group as a view", "view-destroy", {{"initiator-group-name", "plain"}}, kNotAView},
                 {"FCP hosts for an iSCSI view", "view-set-group", {{"initiator-group-name", "v1"}, {"host-group", "hgf"}},
                  kInitiatorTypeDiffers},
                 {"two groups at once", "view-set-group",
                  {{"initiator-group-name", "v1"}, {"host-group", "hg2"}, {"lun-group", "lg1"}}, kBadRequest},
                 {"no group", "view-set-group", {{"initiator-group-name", "v1"}}, kMissingParameter},
                 {"map a LUN the view shows already", "lun-map", {{"initiator-group", "v1"}, {"path", "/vol/vol0/lun0"}},
                  kLunAlreadyMapped},
                 {"map to a view whose LUN group is in another view", "lun-map",
                  {{"initiator-group", "v1"}, {"path", "/vol/vol0/lun2"}}, kGroupInOtherViews},
                 {"an initiator of a host group stays", "initiator-destroy", {{"name", kHost3}}, kInitiatorInGroup},
                 {"list an unknown group", "portgroup-list", {{"port-group-name", "none"}}, kMaskingGroupNotFound},
             });
}

// The groups of a realised view, as the storage system shows them.
struct Realised {
    // Kept in the order of the initiator group, since the tests compare it as a sequence with the
    // members of the host group.
    std::vector<std::string> members;
    std::map<std::string, unsigned> lunIds;  // path -> id
};

// Reads the initiator groups and maps and not the masking groups, so comparing its result with
// findGroup checks one side of a view against the other. An unknown name gives an empty result,
// the same as a group without members or maps.
Realised realised(const State &state, const std::string &view) {
    Realised result;
    for (const InitiatorGroup &group : state.groups)
        if (group.name == view) result.members = group.members;
    for (const LunMap &map : state.maps)
        if (map.group == view) result.lunIds[map.path] = map.lunId;
    return result;
}

// A group is found by kind and name together. The pointer leads into the given state, so it lasts
// only as long as that does; on a dump passed in directly it may be used within the same
// expression but not kept. The result is null if there is no such group.
const MaskingGroup *findGroup(const State &state, const std::string &kind, const std::string &name) {
    for (const MaskingGroup &group : state.maskingGroups)
        if (group.kind == kind && group.name == name) return &group;
    return nullptr;
}

TEST_F(MaskingTest, AGroupChangeChangesEveryViewOfTheGroupInOneRequest) {
    seedViews(*simulator);
    const std::uint64_t generation = simulator->generation();
    // No id is asked for, so each view picks its own lowest id that is free for its hosts.
    Reply add = client->call("lungroup-add", {{"lun-group-name", "lg1"}, {"path", "/vol/vol0/lun2"}});
    ASSERT_TRUE(add.passed) << add.reason;
    // Two views change, but the request counts as one change.
    EXPECT_EQ(add.generation, generation + 1);
    State state = simulator->dump();
    // host1 sees lun0 at 0 (v1) and lun1 at 1 (plain): lun2 takes 2 in v1; host3 sees only lun0 at 0.
    EXPECT_EQ(realised(state, "v1").lunIds, (std::map<std::string, unsigned>{{"/vol/vol0/lun0", 0}, {"/vol/vol0/lun2", 2}}));
    EXPECT_EQ(realised(state, "v2").lunIds, (std::map<std::string, unsigned>{{"/vol/vol0/lun0", 0}, {"/vol/vol0/lun2", 1}}));
    ASSERT_EQ(add.records.size(), 1u);
    const auto &change = add.records[0].second;
    std::vector<std::string> steps;
    // The name "step" occurs once for each view changed, so all its values are collected and not
    // just the first.
    for (const auto &[name, value] : change)
        if (name == "step") steps.push_back(value);
    EXPECT_EQ(steps, (std::vector<std::string>{"lun-map", "lun-map"})) << "the change log says what each view got";

    ASSERT_TRUE(client->call("lungroup-remove", {{"lun-group-name", "lg1"}, {"path", "/vol/vol0/lun0"}}).passed);
    state = simulator->dump();
    // lun2 keeps its ids 2 and 1 although id 0 is free now: removing a LUN does not renumber those
    // that stay.
    EXPECT_EQ(realised(state, "v1").lunIds, (std::map<std::string, unsigned>{{"/vol/vol0/lun2", 2}}));
    EXPECT_EQ(realised(state, "v2").lunIds, (std::map<std::string, unsigned>{{"/vol/vol0/lun2", 1}}));

    // The existing requests on a view change its group with it while the group is in that view alone.
    ASSERT_TRUE(client->call("igroup-add", {{"initiator-group-name", "v1"}, {"initiator", kHost2}}).passed);
    // hg1 is in v1 alone at this point, so a request on the view may change the group behind it.
    // The next request goes the other way, from the group to the view.
    EXPECT_EQ(findGroup(simulator->dump(), "host", "hg1")->members, (std::vector<std::string>{kHost1, kHost2}));
    ASSERT_TRUE(client->call("hostgroup-remove", {{"host-group-name", "hg1"}, {"initiator", kHost1}}).passed);
    EXPECT_EQ(realised(simulator->dump(), "v1").members, std::vector<std::string>{kHost2});

    // Another host group for v2: hg2, asked to go once in no view, goes.
    ASSERT_TRUE(client->call("hostgroup-set", {{"host-group-name", "hg2"}, {"delete-when-unassociated", "true"}}).passed);
    // The flag has to be set before this request, which takes hg2 out of its only view. Host2 now
    // sees lun2 at 2 through v1 and at 1 through v2. That is allowed: the rule is against two LUNs
    // at one id, not one LUN at two ids.
    ASSERT_TRUE(client->call("view-set-group", {{"initiator-group-name", "v2"}, {"host-group", "hg1"}}).passed);
    state = simulator->dump();
    EXPECT_EQ(realised(state, "v2").members, std::vector<std::string>{kHost2});
    EXPECT_EQ(findGroup(state, "host", "hg2"), nullptr);

    // Groups still in another view stay, whatever the request asks.
    Reply destroy = client->call("view-destroy", {{"initiator-group-name", "v2"}, {"destroy-unassociated-groups", "true"}});
    ASSERT_TRUE(destroy.passed) << destroy.reason;
    state = simulator->dump();
    // hg1, pg and lg1 were shared with v1, which still uses them, so the request to destroy
    // unassociated groups finds none to remove.
    EXPECT_EQ(state.views, (std::vector<View>{{"v1", "hg1", "pg", "lg1"}}));
    EXPECT_NE(findGroup(state, "host", "hg1"), nullptr);
    EXPECT_NE(findGroup(state, "lun", "lg1"), nullptr);
    EXPECT_EQ(client->call("lun-map", {{"initiator-group", "v1"}, {"path", "/vol/vol0/lun2"}}).errorNumber,
              unsigned{kLunAlreadyMapped})
        << "a LUN the view and its LUN group hold already";

    // Forced, a group goes with the views it is in; their other groups stay.
    ASSERT_TRUE(client->call("lungroup-destroy", {{"lun-group-name", "lg1"}, {"force", "true"}}).passed);
    state = simulator->dump();
    EXPECT_TRUE(state.views.empty());
    // Destroying the LUN group by force ended v1, and the initiator group that realised the view
    // went with it.
    EXPECT_EQ(state.groups.size(), 1u) << "only plain is left";
    EXPECT_EQ(findGroup(state, "lun", "lg1"), nullptr);
    EXPECT_NE(findGroup(state, "host", "hg1"), nullptr);
}

TEST_F(MaskingTest, AViewIsMadeFromItsThreeGroupsWithTheLunIdsAskedFor) {
    seedViews(*simulator);
    // The order matters: the view needs its three groups, and the LUN ids are matched to the LUNs
    // in the sequence they were added. lun2 is added before lun1 so that "7,3" must give lun2 the
    // 7 and lun1 the 3, which sorting by path would turn round. The FCP initiator and the port are
    // sent with capital letters.
    const std::vector<std::pair<std::string, Params>> requests = {
        {"hostgroup-create", {{"host-group-name", "fcp-host"}, {"initiator-group-type", "fcp"}, {"os-type", "linux"},
                              {"element-name", "FC host"}, {"consistent-lun-ids", "false"}}},
        {"hostgroup-add", {{"host-group-name", "fcp-host"}, {"initiator", "21:00:00:1B:32:01:23:45"}}},
        {"lungroup-create", {{"lun-group-name", "disks"}, {"delete-when-unassociated", "true"}}},
        {"lungroup-add", {{"lun-group-name", "disks"}, {"path", "/vol/vol0/lun2"}}},
        {"lungroup-add", {{"lun-group-name", "disks"}, {"path", "/vol/vol0/lun1"}}},
        {"portgroup-add", {{"port-group-name", "pgf"}, {"port", "50:0A:09:82:00:00:00:01"}}},
        {"view-create", {{"initiator-group-name", "fc-view"}, {"host-group", "fcp-host"}, {"port-group", "pgf"},
                         {"lun-group", "disks"}, {"lun-ids", "7,3"}, {"element-name", "FC view"}}},
    };
    for (const auto &[name, params] : requests) {
        Reply reply = client->call(name, params);
        // Fatal, because each later request builds on the groups made before it.
        ASSERT_TRUE(reply.passed) << name << ": " << reply.reason;
    }
    State state = simulator->dump();
    Realised view = realised(state, "fc-view");
    // The initiator was added with a capital B and comes back in lower case.
    EXPECT_EQ(view.members, std::vector<std::string>{kFcpHost});
    EXPECT_EQ(view.lunIds, (std::map<std::string, unsigned>{{"/vol/vol0/lun2", 7}, {"/vol/vol0/lun1", 3}}));
    EXPECT_EQ(findGroup(state, "lun", "disks")->members, (std::vector<std::string>{"/vol/vol0/lun2", "/vol/vol0/lun1"}))
        << "a LUN group keeps its sequence";
    // pgf had the first port from the seed; the added one follows it, in lower case as well.
    EXPECT_EQ(findGroup(state, "port", "pgf")->members, (std::vector<std::string>{kFcPort1, kFcPort2}));
    EXPECT_FALSE(findGroup(state, "host", "fcp-host")->consistentLunIds);

    Reply list = client->call("hostgroup-list", {{"host-group-name", "fcp-host"}});
    ASSERT_EQ(list.records.size(), 1u);
    EXPECT_EQ(list.records[0].first, "hostgroup");
    EXPECT_EQ(list.field(0, "element-name"), "FC host");
    EXPECT_EQ(list.field(0, "type"), "fcp");
    EXPECT_EQ(list.field(0, "consistent-lun-ids"), "false");
    // fields gives every value under the name, so this also shows that the group is in no second
    // view.
    EXPECT_EQ(list.fields(0, "view"), std::vector<std::string>{"fc-view"});
    Reply views = client->call("view-list", {{"initiator-group-name", "fc-view"}});
    ASSERT_EQ(views.records.size(), 1u);
    EXPECT_EQ(views.field(0, "lun-group"), "disks");
    // The view's element name is kept with its initiator group, apart from the "FC host" of the
    // host group.
    EXPECT_EQ(client->call("igroup-list", {{"initiator-group-name", "fc-view"}}).field(0, "element-name"), "FC view");

    // Its LUN group asked to go with its last view.
    ASSERT_TRUE(client->call("view-destroy", {{"initiator-group-name", "fc-view"}}).passed);
    state = simulator->dump();
    // Only this group was created with delete-when-unassociated, and the request does not ask for
    // unused groups to go, so the host group below stays.
    EXPECT_EQ(findGroup(state, "lun", "disks"), nullptr);
    EXPECT_NE(findGroup(state, "host", "fcp-host"), nullptr);
    EXPECT_EQ(realised(state, "fc-view").members.size(), 0u);

    // A group asked to go when emptied goes with its last member while it is in no view.
    ASSERT_TRUE(client->call("hostgroup-remove", {{"host-group-name", "fcp-host"}, {"initiator", kFcpHost},
                                                  {"destroy-if-empty", "true"}}).passed);
    // The group was created without delete-on-empty, so it is the destroy-if-empty of this one
    // request that removes it.
    EXPECT_EQ(findGroup(simulator->dump(), "host", "fcp-host"), nullptr);
}

// Views whose port groups share no port do not show their LUNs side by side.
TEST_F(MaskingTest, PortGroupsDecideWhichLunIdsAHostSeesTogether) {
    State state;
    state.luns = {{"/vol/vol0/lun0", "uuid-0", 512, ""}, {"/vol/vol0/lun1", "uuid-1", 512, ""}};
    state.initiators = {{kFcpHost, "fcp", "linux"}, {"21:00:00:1b:32:09:09:09", "fcp", "linux"}};
    state.maskingGroups = {hostGroup("host", {kFcpHost}, "fcp"), hostGroup("other", {"21:00:00:1b:32:09:09:09"}, "fcp"),
                           memberGroup("port", "port1", {kFcPort1}), memberGroup("port", "port2", {kFcPort2}),
                           memberGroup("lun", "l0", {"/vol/vol0/lun0"}), memberGroup("lun", "l1", {"/vol/vol0/lun1"})};
    simulator->seed(state);
    // View a gets lun0 at 0 by default and view b asks for lun1 at 0. Both pass because the host
    // reaches a through port 1 and b through port 2. If b were also shown on port 1, the host
    // would find two LUNs at 0 there, so adding the port to the group and giving the view another
    // port group are both refused.
    runSteps(*client, *simulator,
             {
                 {"view through port 1", "view-create",
                  {{"initiator-group-name", "a"}, {"host-group", "host"}, {"port-group", "port1"}, {"lun-group", "l0"}}, 0},
                 {"view through port 2 at the same id", "view-create",
                  {{"initiator-group-name", "b"}, {"host-group", "host"}, {"port-group", "port2"}, {"lun-group", "l1"},
                   {"lun-ids", "0"}}, 0},
                 {"port 1 for b too would show lun0 and lun1 at 0", "portgroup-add", {{"port-group-name", "port2"}, {"port", kFcPort1}},
                  kLunIdClash},
                 {"the same through view-set-group", "view-set-group", {{"initiator-group-name", "b"}, {"port-group", "port1"}},
                  kLunIdClash},
             });
}

TEST_F(MaskingTest, GroupsAndViewsSurviveARestart) {
    seedViews(*simulator);
    // A change made by request on top of the seed, so that both kinds are put to the test by the
    // restart. lg1 holds a LUN, so delete-on-empty does not remove it.
    ASSERT_TRUE(client->call("lungroup-set", {{"lun-group-name", "lg1"}, {"element-name", "Disks"}, {"delete-on-empty", "true"}}).passed);
    const State before = simulator->dump();
    Options options;
    options.databasePath = simulator->databasePath();
    // The first simulator must stop before the second starts, as both use the same database. The
    // fixture's client belongs to the stopped one and must not be used after this.
    simulator->stop();
    Simulator restarted(options);
    restarted.start();
    EXPECT_EQ(restarted.dump(), before);
    // Makes sure the compared state held the flag at all; two dumps that both lacked it would be
    // equal too.
    EXPECT_TRUE(findGroup(before, "lun", "lg1")->deleteOnEmpty);
}

// Clients changing one host group and one LUN group of two views at once: every view ends in step with its
// groups, no host sees two LUNs at one id, and the generation counts every change once.
TEST_F(MaskingTest, ConcurrentChangesOfSharedGroupsLeaveEveryViewInStep) {
    constexpr int kClients = 4;
    // Must be even: even rounds add and odd ones remove, so round 29 leaves each client's
    // initiator and LUN outside the groups. After an odd number of rounds the closing adds would
    // be refused as already members.
    constexpr int kRounds = 30;
    State seed;
    for (int i = 0; i < kClients; ++i) {
        // Each client has an initiator and a LUN of its own. The groups are shared, but no client
        // touches another's members, so the answer to each request is known however the threads
        // interleave.
        seed.initiators.push_back({"iqn.1994-05.com.example:c" + std::to_string(i), "iscsi", "linux"});
        seed.luns.push_back({"/vol/vol0/c" + std::to_string(i), "uuid-c" + std::to_string(i), 512, ""});
    }
    seed.groups = {{"v1", "iscsi", "linux", "", {}}, {"v2", "iscsi", "linux", "", {}}};
    seed.maskingGroups = {hostGroup("hg", {}), memberGroup("lun", "lg", {}), memberGroup("port", "pg", {kIscsiPort})};
    seed.views = {{"v1", "hg", "pg", "lg"}, {"v2", "hg", "pg", "lg"}};
    simulator->seed(seed);
    // Read after seeding, so that only the clients' requests are counted.
    const std::uint64_t start = simulator->generation();
    std::atomic<int> passed{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
            // Each thread has its own client, and only the simulator is shared.
            ApiClient mine(*simulator);
            const std::string initiator = "iqn.1994-05.com.example:c" + std::to_string(c);
            const std::string path = "/vol/vol0/c" + std::to_string(c);
            for (int round = 0; round < kRounds; ++round) {
                const bool add = round % 2 == 0;
                Reply host = mine.call(add ? "hostgroup-add" : "hostgroup-remove", {{"host-group-name", "hg"}, {"initiator", initiator}});
                Reply lun = mine.call(add ? "lungroup-add" : "lungroup-remove", {{"lun-group-name", "lg"}, {"path", path}});
                EXPECT_TRUE(host.passed) << host.reason;
                EXPECT_TRUE(lun.passed) << lun.reason;
                // Adds 0, 1 or 2, as each bool counts as one. Only successful changes are counted,
                // to be held against the generation later.
                passed += host.passed + lun.passed;
                // Through the view itself: refused, the LUN group is in two views.
                EXPECT_EQ(mine.call("lun-unmap", {{"initiator-group", "v1"}, {"path", path}}).errorNumber,
                          add ? unsigned{kGroupInOtherViews} : unsigned{kLunNotMapped});
            }
            EXPECT_TRUE(mine.call("hostgroup-add", {{"host-group-name", "hg"}, {"initiator", initiator}}).passed);
            // Leaves each member in its group, so that the final state has four hosts and four
            // LUNs to compare.
            EXPECT_TRUE(mine.call("lungroup-add", {{"lun-group-name", "lg"}, {"path", path}}).passed);
            passed += 2;
        });
    }
    // Joined before the dump, so that no request is still running when the state and the counter
    // are read.
    for (std::thread &client : clients) client.join();

    const State state = simulator->dump();
    const MaskingGroup *hosts = findGroup(state, "host", "hg");
    const MaskingGroup *luns = findGroup(state, "lun", "lg");
    // Fatal, because both pointers are used below. They lead into the state dumped above, which
    // lives to the end of the test.
    ASSERT_TRUE(hosts && luns);
    EXPECT_EQ(hosts->members.size(), static_cast<size_t>(kClients));
    for (const char *view : {"v1", "v2"}) {
        Realised now = realised(state, view);
        // Compares the order too: the views must have taken the hosts in the same sequence as the
        // group, whichever client came first.
        EXPECT_EQ(now.members, hosts->members) << view;
        std::vector<std::string> paths;
        std::set<unsigned> ids;
        for (const auto &[path, id] : now.lunIds) {
            paths.push_back(path);
            ids.insert(id);
        }
        // Compared as sets because the map of ids is sorted by path, while the LUN group keeps the
        // sequence in which its LUNs were added.
        EXPECT_EQ(std::set<std::string>(paths.begin(), paths.end()), std::set<std::string>(luns->members.begin(), luns->members.end()))
            << view;
        // A set drops duplicates, so two LUNs at one id in this view would leave fewer ids than
        // paths.
        EXPECT_EQ(ids.size(), paths.size()) << view;
    }
    // Both views show every host every LUN: one id means one LUN across them.
    std::map<unsigned, std::set<std::string>> byId;
    // A LUN mapped at the same id in both views counts once in the set, so a size above 1 means
    // two different LUNs at that id.
    for (const LunMap &map : state.maps) byId[map.lunId].insert(map.path);
    for (const auto &[id, paths] : byId) EXPECT_EQ(paths.size(), 1u) << "LUN id " << id;
    // If all goes well this is 4 * (30 * 2 + 2) = 248. The refused lun-unmap requests are not
    // counted and must not have raised the generation; a lost or doubled count would show here.
    EXPECT_EQ(simulator->generation() - start, static_cast<std::uint64_t>(passed.load()));
}

}  // namespace
}  // namespace kavel::array::testing
