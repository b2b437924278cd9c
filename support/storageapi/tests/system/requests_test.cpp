// Every request of the management API and its error numbers, through the library against the
// simulator, and the simulator's injected faults.
#include <cstdlib>

#include "storage_system_fixture.h"

namespace {

using namespace kavel::storageapi::testing;

constexpr const char *kHost1 = "iqn.1993-08.org.debian:host1";
constexpr const char *kHost2 = "iqn.1993-08.org.debian:host2";
constexpr const char *kFcpPort = "21:00:00:1b:32:01:23:45";

struct Step {
    const char *request;
    Params params;
    // The number expected in the answer, with 0 for a request that passes.
    int errorNumber;
};

TEST_F(StorageSystemTest, EachRequestPassesOrFailsWithItsErrorNumber) {
    simulator.seedLun({"/vol/vol0/lun0", "uuid-0", 1 << 20, ""});
    simulator.seedLun({"/vol/vol0/lun1", "uuid-1", 1 << 20, ""});
    // The steps run in order against one simulator and build on each other, so moving one changes
    // what later ones give. For example, mapping lun0 to g1 without an id takes id 0, so asking
    // for id 0 for lun1 gives 9039. Destroying g1 while lun0 is mapped gives 9020, with force it
    // passes, and a repeat gives 9003 because the group is gone.
    const Step steps[] = {
        {"system-info", {}, 0},
        {"initiator-create", {{"name", kHost1}, {"type", "iscsi"}, {"os-type", "linux"}}, 0},
        {"initiator-create", {{"name", kHost1}, {"type", "iscsi"}, {"os-type", "linux"}}, 9012},
        {"initiator-create", {{"name", "not-a-wwn"}, {"type", "fcp"}, {"os-type", "linux"}}, 9005},
        {"initiator-create", {{"name", kHost2}}, 9010},
        {"initiator-create", {{"name", kHost2}, {"type", "iscsi"}, {"os-type", "linux"}}, 0},
        {"initiator-create", {{"name", kFcpPort}, {"type", "fcp"}, {"os-type", "linux"}}, 0},
        {"igroup-create", {{"initiator-group-name", "g1"}, {"initiator-group-type", "iscsi"}, {"os-type", "linux"}}, 0},
        {"igroup-create", {{"initiator-group-name", "g1"}, {"initiator-group-type", "iscsi"}, {"os-type", "linux"}}, 9004},
        {"igroup-create", {{"initiator-group-name", "g2"}, {"initiator-group-type", "scsi"}, {"os-type", "linux"}}, 9001},
        {"igroup-add", {{"initiator-group-name", "none"}, {"initiator", kHost1}}, 9003},
        {"igroup-add", {{"initiator-group-name", "g1"}, {"initiator", "iqn.unknown"}}, 9011},
        {"igroup-add", {{"initiator-group-name", "g1"}, {"initiator", kHost1}}, 0},
        {"igroup-add", {{"initiator-group-name", "g1"}, {"initiator", kHost1}}, 9008},
        {"igroup-add", {{"initiator-group-name", "g1"}, {"initiator", kFcpPort}}, 9006},
        {"igroup-create", {{"initiator-group-name", "g3"}, {"initiator-group-type", "iscsi"}, {"os-type", "windows"}}, 0},
        {"igroup-add", {{"initiator-group-name", "g3"}, {"initiator", kHost1}}, 9051},
        {"igroup-remove", {{"initiator-group-name", "g1"}, {"initiator", kHost2}, {"force", "true"}}, 9007},
        {"igroup-set-element-name", {{"initiator-group-name", "g1"}, {"element-name", "view one"}}, 0},
        {"lun-map", {{"initiator-group", "g1"}, {"path", "/vol/none"}}, 9017},
        {"lun-map", {{"initiator-group", "g1"}, {"path", "/vol/vol0/lun0"}}, 0},
        {"lun-map", {{"initiator-group", "g1"}, {"path", "/vol/vol0/lun0"}}, 9023},
        {"lun-map", {{"initiator-group", "g1"}, {"path", "/vol/vol0/lun1"}, {"lun-id", "0"}}, 9039},
        {"lun-unmap", {{"initiator-group", "g1"}, {"path", "/vol/vol0/lun1"}}, 9016},
        {"lun-map-list", {{"path", "/vol/vol0/lun0"}}, 0},
        {"igroup-destroy", {{"initiator-group-name", "g1"}}, 9020},
        {"igroup-destroy", {{"initiator-group-name", "g1"}, {"force", "true"}}, 0},
        {"igroup-destroy", {{"initiator-group-name", "g1"}, {"force", "true"}}, 9003},
        {"no-such-request", {}, 9002},
    };
    ServerPtr server = connect();
    for (const Step &step : steps) {
        // One connection carries all the steps, so a refused request must leave it usable for the
        // next.
        ElementPtr response = send(server.get(), step.request, step.params);
        const std::string text = errorText(response.get(), server.get());
        EXPECT_EQ(getResultErrorNum(response.get()), step.errorNumber) << step.request << ": " << text;
        // checkResultStatus returns 1 for a passed request and 0 for a failed one, the opposite
        // sense of checkStatus, and has to agree with the error number.
        EXPECT_EQ(checkResultStatus(response.get(), server.get(), nullptr, __FILE__, __LINE__), step.errorNumber == 0)
            << step.request;
        if (step.errorNumber) {
            EXPECT_TRUE(text.ends_with(" (storage system " + systemName + ")")) << text;
        }
    }
    // g1 was destroyed with force and g2 was never created because its type was refused.
    EXPECT_EQ(simulator.dump().groups.size(), 1u);  // only g3 is left
}

TEST_F(StorageSystemTest, WrongPasswordIsRefusedWithoutRepeatingIt) {
    // The connection is made by hand because this test needs a password other than the
    // simulator's. Making it succeeds; the refusal comes with the first request, as error 9401.
    ServerPtr server(createServerInfo(simulator.address().c_str(), simulator.port(), KAVEL_TRANSPORT_HTTP,
                                      simulator.user().c_str(), "guessed-Pa55", 1));
    ElementPtr response = send(server.get(), "igroup-create",
                               {{"initiator-group-name", "g1"}, {"initiator-group-type", "iscsi"}, {"os-type", "linux"}});
    EXPECT_EQ(getResultErrorNum(response.get()), 9401);
    EXPECT_EQ(errorText(response.get(), server.get()).find("guessed-Pa55"), std::string::npos);
    // The refused request must not have been carried out either.
    EXPECT_TRUE(simulator.dump().groups.empty());
}

struct InjectedFault {
    kavel::array::FaultMode mode;
    // Text that the error message must contain, so that a fault is told apart from the others and
    // not just seen as some failure.
    const char *phrase;
};

TEST_F(StorageSystemTest, InjectedFaultsAreFailuresAndTheConnectionRecovers) {
    using kavel::array::FaultMode;
    // For Fail the phrase is the reason armed below and comes from the simulator's answer. The
    // other modes give no usable answer in time, so the library has to word the error itself.
    const InjectedFault faults[] = {
        {FaultMode::Fail, "disk on fire"},         {FaultMode::Close, "broke off"},
        {FaultMode::Malformed, "malformed answer"}, {FaultMode::Http500, "HTTP 500"},
        {FaultMode::Latency, "did not answer in time"},
    };
    for (const InjectedFault &fault : faults) {
        // A fresh connection each time: on a reused one, libcurl resends a request once when the
        // connection closes before any byte of an answer (a kept-alive connection that went stale).
        setenv("KAVEL_STORAGE_TIMEOUT_MS", "300", 1);
        kavelDropIdleConnections();
        // The 300 ms limit has to be taken up while connecting, since the variable is unset before
        // any request is sent.
        ServerPtr server = connect();
        unsetenv("KAVEL_STORAGE_TIMEOUT_MS");
        kavel::array::Fault armed;
        armed.request = "igroup-list";
        armed.mode = fault.mode;
        armed.errorNumber = 9500;
        armed.reason = "disk on fire";
        // Four times the 300 ms limit, so the Latency case runs out of time with a wide margin.
        // The fields are filled for all modes, although the reason is looked for only in the Fail
        // case.
        armed.latencyMs = 1200;
        simulator.armFault(armed);
        ElementPtr failed = send(server.get(), "igroup-list");
        EXPECT_EQ(checkResultStatus(failed.get(), server.get(), nullptr, __FILE__, __LINE__), 0) << fault.phrase;
        EXPECT_NE(errorText(failed.get(), server.get()).find(fault.phrase), std::string::npos)
            << errorText(failed.get(), server.get());
        // Uses the same server object again. The fault is spent after one request, so this one
        // must pass and shows that a broken, late or garbled answer does not spoil what follows.
        ElementPtr next = send(server.get(), "igroup-list");
        EXPECT_EQ(checkResultStatus(next.get(), server.get(), nullptr, __FILE__, __LINE__), 1) << fault.phrase;
    }
}

TEST_F(StorageSystemTest, NamesThatLookLikeMarkupStayNames) {
    // The name holds both kinds of quote, a whole param element and an entity. It must come back
    // character for character, so "&amp;" stays five characters and does not turn into "&".
    const std::string name = "g\"1'<param name=\"force\">true</param>&amp;";
    sendPassing("igroup-create", {{"initiator-group-name", name}, {"initiator-group-type", "iscsi"}, {"os-type", "linux"}});
    const auto groups = simulator.dump().groups;
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].name, name);
    const auto log = simulator.requestLog();
    ASSERT_FALSE(log.empty());
    // Had the name gone into the request unescaped, its inner element could have been read as a
    // real force parameter.
    EXPECT_FALSE(log.back().param("force").has_value());
}

}  // namespace
