// The admin interface: seeding, dump, request log, faults and reset, over /admin and through the C++ API.
#include <gtest/gtest.h>

#include "api_client.h"
#include "fixture.h"

namespace kavel::array::testing {
namespace {

using AdminTest = SimulatorTest;

const Params kCreateGroup = {{"initiator-group-name", "g1"}, {"initiator-group-type", "iscsi"}, {"os-type", "linux"}};

TEST_F(AdminTest, SeedLunOverTheWireAndItsRefusals) {
    Reply seeded = client->admin("admin-seed-lun", {{"path", "/vol/a"}, {"uuid", "u-a"}, {"size", "4096"}, {"backing-file", "/f"}});
    ASSERT_TRUE(seeded.passed) << seeded.body;
    EXPECT_EQ(simulator->dump().luns, (std::vector<Lun>{{"/vol/a", "u-a", 4096, "/f"}}));

    const std::vector<std::pair<Params, unsigned>> refused = {
        {{{"path", "/vol/a"}, {"uuid", "u-b"}, {"size", "1"}}, 9018},
        {{{"path", "/vol/b"}, {"uuid", "u-a"}, {"size", "1"}}, 9018},
        {{{"path", "/vol/b"}, {"uuid", "u-b"}}, 9010},
        {{{"path", "/vol/b"}, {"uuid", "u-b"}, {"size", "12k"}}, 9001},
        {{{"path", ""}, {"uuid", "u-b"}, {"size", "1"}}, 9001},
    };
    for (const auto &[params, errorNumber] : refused)
        EXPECT_EQ(client->admin("admin-seed-lun", params).errorNumber, errorNumber) << params[0].second << params[1].second;
    EXPECT_EQ(simulator->dump().luns.size(), 1u);

    try {
        simulator->seedLun({"/vol/c", "u-a", 1, ""});
        FAIL() << "a duplicate uuid must be refused";
    } catch (const SimulatorError &error) {
        EXPECT_EQ(error.errorNumber(), 9018u);
    }
}

TEST_F(AdminTest, BulkSeedIsAllOrNothing) {
    State state;
    state.luns = {{"/vol/a", "u-a", 1, ""}};
    state.groups = {{"g", "iscsi", "linux", "", {"iqn.2000-01.com.example:nobody"}}};  // member unknown
    EXPECT_THROW(simulator->seed(state), SimulatorError);
    EXPECT_EQ(simulator->dump(), State{});
}

TEST_F(AdminTest, DumpListsEveryObjectKind) {
    seedSmallConfiguration();
    Reply dump = client->admin("admin-dump");
    ASSERT_TRUE(dump.passed) << dump.body;
    std::map<std::string, int> kinds;
    for (const auto &record : dump.records) ++kinds[record.first];
    EXPECT_EQ(kinds, (std::map<std::string, int>{{"lun", 2}, {"initiator", 3}, {"igroup", 3}, {"map", 1}}));
    EXPECT_EQ(dump.generation, simulator->generation());
}

TEST_F(AdminTest, LogKeepsApiRequestsInOrderWithTheirParameters) {
    client->call("igroup-create", kCreateGroup);
    client->call("igroup-create", kCreateGroup);  // refused 9004, logged all the same
    client->admin("admin-dump");                  // admin requests are not logged
    client->call("lun-list", {{"path", "a<&\"b"}});

    std::vector<LoggedRequest> log = simulator->requestLog();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].name, "igroup-create");
    EXPECT_EQ(log[0].params, kCreateGroup);
    EXPECT_EQ(log[1].name, "igroup-create");
    EXPECT_EQ(log[2].param("path"), "a<&\"b");
    EXPECT_EQ(log[2].param("uuid"), std::nullopt);

    Reply wire = client->admin("admin-log");
    ASSERT_EQ(wire.records.size(), 3u);
    EXPECT_EQ(wire.records[0].first, "request");
    EXPECT_EQ(wire.records[0].second,
              (std::vector<std::pair<std::string, std::string>>{{"name", "igroup-create"},
                                                                {"param:initiator-group-name", "g1"},
                                                                {"param:initiator-group-type", "iscsi"},
                                                                {"param:os-type", "linux"}}));
    EXPECT_EQ(wire.field(2, "param:path"), "a<&\"b");

    ASSERT_TRUE(client->admin("admin-clear-log").passed);
    EXPECT_TRUE(simulator->requestLog().empty());
}

// A long run must not grow the simulator without bound: the log keeps the newest requests only.
TEST(RequestLogCapacityTest, KeepsTheNewestRequestsUpToItsCapacity) {
    Options options;
    options.requestLogCapacity = 3;
    Simulator simulator(options);
    simulator.start();
    ApiClient client(simulator);
    for (int index = 0; index < 5; ++index) client.call("lun-list", {{"path", "/vol/" + std::to_string(index)}});
    std::vector<std::string> kept;
    for (const LoggedRequest &request : simulator.requestLog()) kept.push_back(request.param("path").value_or(""));
    EXPECT_EQ(kept, (std::vector<std::string>{"/vol/2", "/vol/3", "/vol/4"}));
}

TEST_F(AdminTest, FaultFiresOnTheNthMatchingRequestOnly) {
    ASSERT_TRUE(client->admin("admin-fault", {{"request", "lun-list"}, {"nth", "2"}, {"mode", "fail"}, {"errno", "9017"},
                                             {"reason", "no such <LUN>"}})
                    .passed);
    EXPECT_TRUE(client->call("system-info").passed) << "another name does not count";
    EXPECT_TRUE(client->call("lun-list").passed);
    Reply failed = client->call("lun-list");
    EXPECT_FALSE(failed.passed);
    EXPECT_EQ(failed.errorNumber, 9017u);
    EXPECT_EQ(failed.reason, "no such <LUN>");
    EXPECT_EQ(failed.generation, simulator->generation());
    EXPECT_TRUE(client->call("lun-list").passed) << "a fault is spent once it fired";
    EXPECT_EQ(simulator->requestLog().size(), 4u) << "a failed-by-fault request is logged";
}

TEST_F(AdminTest, WildcardFaultCountsEveryRequestAndFailChangesNothing) {
    simulator->armFault({"*", 2, FaultMode::Fail, 9500, "broken", 0});
    EXPECT_TRUE(client->call("system-info").passed);
    Reply failed = client->call("igroup-create", kCreateGroup);
    EXPECT_EQ(failed.errorNumber, 9500u);
    EXPECT_TRUE(simulator->dump().groups.empty());
    EXPECT_TRUE(client->call("igroup-create", kCreateGroup).passed);
}

TEST_F(AdminTest, TransportFaultModes) {
    struct Case {
        const char *mode;
        void (*check)(const Reply &);
    };
    const std::vector<Case> cases = {
        {"close", [](const Reply &r) { EXPECT_TRUE(r.transportFailed) << r.body; }},
        {"malformed",
         [](const Reply &r) {
             EXPECT_EQ(r.httpStatus, 200);
             EXPECT_FALSE(r.wellFormed) << r.body;
         }},
        {"http500",
         [](const Reply &r) {
             EXPECT_EQ(r.httpStatus, 500);
             EXPECT_FALSE(r.wellFormed);
         }},
    };
    for (const Case &c : cases) {
        ASSERT_TRUE(client->admin("admin-fault", {{"request", "igroup-create"}, {"nth", "1"}, {"mode", c.mode}}).passed);
        // A fresh connection: libcurl silently resends a request whose reused connection closed unanswered.
        ApiClient fresh(*simulator);
        Reply reply = fresh.call("igroup-create", kCreateGroup);
        SCOPED_TRACE(c.mode);
        c.check(reply);
        EXPECT_TRUE(simulator->dump().groups.empty()) << c.mode << " must not apply the request";
        Reply next = client->call("system-info");
        EXPECT_TRUE(next.passed) << c.mode << ": the next request is served normally";
    }
}

TEST_F(AdminTest, LatencyDelaysTheAnswerThenServes) {
    simulator->armFault({"igroup-create", 1, FaultMode::Latency, 0, "", 1500});
    ApiClient impatient(*simulator);
    impatient.setTimeoutMs(200);
    EXPECT_TRUE(impatient.call("igroup-create", kCreateGroup).transportFailed) << "the answer comes only after the latency";
    simulator->armFault({"igroup-create", 1, FaultMode::Latency, 0, "", 50});
    Reply reply = client->call("igroup-create", {{"initiator-group-name", "g2"}, {"initiator-group-type", "iscsi"}, {"os-type", "linux"}});
    EXPECT_TRUE(reply.passed) << reply.body;
}

TEST_F(AdminTest, BadFaultsAreRefused) {
    const std::vector<Params> refused = {
        {{"request", "*"}, {"nth", "1"}, {"mode", "explode"}},
        {{"request", "*"}, {"nth", "0"}, {"mode", "fail"}},
        {{"request", "*"}, {"mode", "fail"}},
        {{"request", "*"}, {"nth", "1"}, {"mode", "fail"}, {"errno", "many"}},
    };
    for (const Params &params : refused) EXPECT_FALSE(client->admin("admin-fault", params).passed);
    EXPECT_TRUE(client->call("system-info").passed);
}

TEST_F(AdminTest, ClearFaultsAndResetDisarmEverything) {
    seedSmallConfiguration();
    simulator->armFault({"*", 1, FaultMode::Fail, 9500, "x", 0});
    ASSERT_TRUE(client->admin("admin-clear-faults").passed);
    EXPECT_TRUE(client->call("system-info").passed);

    simulator->armFault({"*", 1, FaultMode::Fail, 9500, "x", 0});
    std::uint64_t before = simulator->generation();
    Reply reset = client->admin("admin-reset");
    ASSERT_TRUE(reset.passed);
    EXPECT_EQ(reset.generation, before + 1) << "caches must see that everything changed";
    EXPECT_EQ(simulator->dump(), State{});
    EXPECT_TRUE(simulator->requestLog().empty());
    EXPECT_TRUE(client->call("system-info").passed) << "reset disarms faults";
}

}  // namespace
}  // namespace kavel::array::testing
