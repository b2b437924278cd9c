// What a host sees: LUN ids that no two of its views give to different LUNs.
#include <gtest/gtest.h>

#include "api_client.h"
#include "fixture.h"

namespace kavel::array::testing {
namespace {

constexpr const char *kHost1 = "iqn.1994-05.com.example:host1";
constexpr const char *kHost2 = "iqn.1994-05.com.example:host2";

using MaskingTest = SimulatorTest;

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
    for (const Step &step : steps) {
        SCOPED_TRACE(step.what);
        const State before = simulator.dump();
        const std::uint64_t generation = simulator.generation();
        Reply reply = client.call(step.request, step.params);
        EXPECT_EQ(reply.errorNumber, step.errorNumber) << reply.reason;
        if (step.errorNumber) {
            EXPECT_EQ(reply.generation, generation);
            EXPECT_EQ(simulator.dump(), before);
        } else {
            EXPECT_EQ(reply.generation, generation + 1);
        }
        if (*step.lunId) {
            EXPECT_EQ(reply.values["lun-id"], step.lunId);
        }
    }
}

// Groups a (host1: lun0 at 0), b (host2: lun1 at 0) and c (host1, nothing mapped), all iSCSI.
void seedTwoHosts(Simulator &simulator) {
    State state;
    for (int i = 0; i < 3; ++i)
        state.luns.push_back({"/vol/vol0/lun" + std::to_string(i), "uuid-" + std::to_string(i), 1 << 20, ""});
    state.initiators = {{kHost1, "iscsi", "linux"}, {kHost2, "iscsi", "linux"}};
    state.groups = {{"a", "iscsi", "linux", "", {kHost1}}, {"b", "iscsi", "linux", "", {kHost2}},
                    {"c", "iscsi", "linux", "", {kHost1}}};
    state.maps = {{"a", "/vol/vol0/lun0", 0}, {"b", "/vol/vol0/lun1", 0}};
    simulator.seed(state);
}

TEST_F(MaskingTest, NoChangeGivesAHostTwoLunsAtOneId) {
    seedTwoHosts(*simulator);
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

}  // namespace
}  // namespace kavel::array::testing
