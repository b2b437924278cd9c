// HidePaths: unmapping LUNs, removing initiators (and the view they leave empty), deleting a view, and
// the undo of a failed series.
#include <gtest/gtest.h>

#include <chrono>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ccs_method_fixture.h"

namespace {

using ccs_test::kHostA;
using ccs_test::kHostB;
using ccs_test::kHostC;
using ccs_test::MethodFixture;
using ccs_test::Outcome;
using ccs_test::View;
using kavel::array::Fault;
using kavel::array::FaultMode;
using Strings = std::vector<std::string>;

// Fixture for HidePaths calls against the simulated storage system. Each test starts with one
// view, "hosts", holding three initiators and LUNs 0 to 2, so whatever a test does not name must
// still be there afterwards.
class HideTest : public MethodFixture {
  protected:
    // The base SetUp has to run first, since the seeding works on what it prepares. The log is
    // cleared last so that the request lists the tests compare hold nothing from the seeding.
    void SetUp() override {
        MethodFixture::SetUp();
        seedLuns(3);
        seedView("hosts", {kHostA, kHostB, kHostC}, 3);
        sim.clearLog();
    }
    Outcome hide(const CMPIArgs *in, CMPIArgs *out) { return invoke("HidePaths", in, out); }
    // Arguments that name the view and nothing else. Passed on as they are, they ask for the whole
    // view to be deleted; a test that wants less must add a list of LUNs or initiators.
    CMPIArgs *onHosts() {
        CMPIArgs *in = newArgs();
        setController(in, "ProtocolControllers", "hosts");
        return in;
    }
};

TEST_F(HideTest, UnmapsTheNamedLUNs) {
    CMPIArgs *in = onHosts();
    // The LUNs are named by uuid and out of order: the requests must carry the matching paths in
    // the caller's order, 2 then 0, which leaves only LUN 1 mapped.
    setStrings(in, "LUNames", {uuid(2), uuid(0)});
    CMPIArgs *out = newArgs();
    Outcome outcome = hide(in, out);
    ASSERT_EQ(outcome.rc, CMPI_RC_OK) << outcome.message;
    EXPECT_EQ(outcome.result.type, CMPI_uint32);
    EXPECT_EQ(outcome.result.value.uint32, 0u);
    EXPECT_EQ(changeRequestNames(), (Strings{"lun-unmap", "lun-unmap"}));
    EXPECT_EQ(paramsOf("lun-unmap", "path"), (Strings{lunPath(2), lunPath(0)}));
    EXPECT_EQ(view("hosts")->lunPaths, Strings{lunPath(1)});
    EXPECT_EQ(outputControllers(out), Strings{"hosts"});
    EXPECT_EQ(refreshedPaths(), Strings{}) << "the cache followed each unmap's answer";
    Strings traces = traceTexts();
    // A fatal check, because the two lines below index into the vector and would read past its end
    // if fewer traces had been written.
    ASSERT_GE(traces.size(), 2u);
    EXPECT_EQ(traces[0], "invokeMethodImpl called");
    EXPECT_EQ(traces[1], " HidePaths operation starting");
}

TEST_F(HideTest, RemovesSomeInitiatorsAndKeepsTheView) {
    CMPIArgs *in = onHosts();
    setStrings(in, "InitiatorPortIDs", {kHostC, kHostA});
    CMPIArgs *out = newArgs();
    Outcome outcome = hide(in, out);
    ASSERT_EQ(outcome.rc, CMPI_RC_OK) << outcome.message;
    EXPECT_EQ(outcome.result.value.uint32, 0u);
    EXPECT_EQ(changeRequestNames(), (Strings{"igroup-remove", "igroup-remove"}));
    // Each remove carries force, once per initiator, so two names give two "true" values.
    EXPECT_EQ(paramsOf("igroup-remove", "force"), (Strings{"true", "true"}));
    // Of A, B and C only B is left, and all three LUN mappings stay: removing initiators does not
    // touch the LUNs while a member remains.
    EXPECT_EQ(view("hosts"), (View{"iscsi", "linux", {kHostB}, {lunPath(0), lunPath(1), lunPath(2)}}));
    EXPECT_EQ(outputControllers(out), Strings{"hosts"});
    EXPECT_TRUE(refreshedPaths().empty());
}

TEST_F(HideTest, RemovingTheLastInitiatorsDeletesTheViewAndStillNamesIt) {
    CMPIArgs *in = onHosts();
    setStrings(in, "InitiatorPortIDs", {kHostA, kHostB, kHostC});
    CMPIArgs *out = newArgs();
    Outcome outcome = hide(in, out);
    ASSERT_EQ(outcome.rc, CMPI_RC_OK) << outcome.message;
    EXPECT_EQ(outcome.result.value.uint32, 0u);
    // One remove is sent per initiator, and the destroy follows only after the third has emptied
    // the group. No lun-unmap is sent; the mappings go with the group, which the check on maps
    // below confirms.
    EXPECT_EQ(changeRequestNames(), (Strings{"igroup-remove", "igroup-remove", "igroup-remove", "igroup-destroy"}));
    EXPECT_FALSE(view("hosts").has_value());
    EXPECT_TRUE(sim.dump().maps.empty());
    EXPECT_EQ(outputControllers(out), Strings{"hosts"});
    EXPECT_EQ(initiatorNames().size(), 3u) << "initiators stay on the storage system";

    EXPECT_EQ(cachedGroupCount("hosts"), 0) << "the cache forgot the group";
}

// With neither list given, the call means the view itself. The LUNs are only unmapped, not
// destroyed, so the three seeded ones must still exist.
TEST_F(HideTest, ControllerAloneDeletesTheWholeView) {
    CMPIArgs *out = newArgs();
    Outcome outcome = hide(onHosts(), out);
    ASSERT_EQ(outcome.rc, CMPI_RC_OK) << outcome.message;
    EXPECT_EQ(outcome.result.value.uint32, 0u);
    EXPECT_FALSE(view("hosts").has_value());
    EXPECT_TRUE(sim.dump().maps.empty());
    EXPECT_EQ(sim.dump().luns.size(), 3u);
    EXPECT_EQ(outputControllers(out), Strings{"hosts"});
    EXPECT_EQ(cachedGroupCount("hosts"), 0) << "the cache forgot the group";
}

TEST_F(HideTest, EmptyListsSendNothingButAnEmptiedViewGoes) {
    CMPIArgs *in = onHosts();
    // A list that is present but empty differs from an absent one: with LUNames absent as well,
    // the same arguments would delete the view. Here the call succeeds, does nothing and still
    // names the controller.
    setStrings(in, "LUNames", {});
    CMPIArgs *out = newArgs();
    Outcome outcome = hide(in, out);
    ASSERT_EQ(outcome.rc, CMPI_RC_OK) << outcome.message;
    EXPECT_EQ(outcome.result.value.uint32, 0u);
    EXPECT_TRUE(changeRequests().empty());
    EXPECT_EQ(outputControllers(out), Strings{"hosts"});

    in = onHosts();
    setStrings(in, "InitiatorPortIDs", {});
    outcome = hide(in, newArgs());
    ASSERT_EQ(outcome.rc, CMPI_RC_OK) << outcome.message;
    EXPECT_TRUE(changeRequests().empty()) << "members remain: the view stays";

    // A group with no members and no LUNs. Naming no initiators still triggers the check for an
    // emptied view, so this one is destroyed where "hosts", with three members, stayed. The calls
    // before sent no change, so the single igroup-destroy expected below belongs to this call.
    seedView("empty", {}, 0);
    in = newArgs();
    setController(in, "ProtocolControllers", "empty");
    setStrings(in, "InitiatorPortIDs", {});
    outcome = hide(in, newArgs());
    ASSERT_EQ(outcome.rc, CMPI_RC_OK) << outcome.message;
    EXPECT_EQ(changeRequestNames(), Strings{"igroup-destroy"});
    EXPECT_FALSE(view("empty").has_value());
}

TEST_F(HideTest, RefusedArgumentsChangeNothing) {
    // One row per refused call. The flags say which arguments are built, so a row with none of
    // them set sends no arguments at all.
    struct Case {
        const char *what;
        bool controller;
        bool emptyControllerArray;
        bool bothLists;
        const char *portID;  // nullptr: none
        CMPIrc rc;
        const char *message;  // nullptr: the argument reader's
        uint32_t result;
    };
    const Case cases[] = {
        {"no ProtocolControllers", false, false, false, nullptr, CMPI_RC_ERR_FAILED,
         "KAVEL_ControllerConfigurationService: One ProtocolController must be specified", 5},
        {"ProtocolControllers without element", false, true, false, nullptr, CMPI_RC_ERR_FAILED,
         "KAVEL_ControllerConfigurationService: One ProtocolController must be specified", 5},
        {"both lists, empty", true, false, true, nullptr, CMPI_RC_ERR_INVALID_PARAMETER,
         "KAVEL_ControllerConfigurationService: InitiatorPortIDs and LUNames cannot both be NULL", 4},
        {"unknown initiator", true, false, false, "iqn.2026-01.example:stranger", CMPI_RC_ERR_NOT_FOUND, nullptr,
         4},
    };
    // One snapshot serves all rows, since none may change the state; a row that did would also
    // show in its own check for change requests.
    const kavel::array::State before = sim.dump();
    for (const Case &c : cases) {
        sim.clearLog();
        CMPIArgs *in = newArgs();
        if (c.controller) setController(in, "ProtocolControllers", "hosts");
        // Passes the argument with zero elements, which must be refused just like an argument that
        // is missing altogether, with result 5.
        if (c.emptyControllerArray) setRefs(in, "ProtocolControllers", {});
        if (c.bothLists) {
            setStrings(in, "LUNames", {});
            setStrings(in, "InitiatorPortIDs", {});
        }
        if (c.portID) setStrings(in, "InitiatorPortIDs", {c.portID});
        CMPIArgs *out = newArgs();
        Outcome outcome = hide(in, out);
        EXPECT_EQ(outcome.result.value.uint32, c.result) << c.what;
        if (c.message) {
            EXPECT_EQ(outcome.rc, c.rc) << c.what;
            EXPECT_EQ(outcome.message, c.message) << c.what;
        } else {
            // Without a fixed message the row asks only for some error status; the result number
            // is compared for every row above.
            EXPECT_NE(outcome.rc, CMPI_RC_OK) << c.what;
        }
        EXPECT_TRUE(changeRequests().empty()) << c.what;
        EXPECT_FALSE(hasOutput(out)) << c.what;
    }
    EXPECT_EQ(sim.dump(), before);
}

// The second of three unmaps is refused, so LUN 0 is mapped again and LUN 2 is never tried. The
// round with the failing undo must come last: it leaves LUN 0 unmapped, while the first round
// restores the view that the second starts from.
TEST_F(HideTest, FailedUnmapRemapsWhatThisCallUnmapped) {
    for (bool undoFailsToo : {false, true}) {
        sim.clearLog();
        sim.armFault({"lun-unmap", 2, FaultMode::Fail, 9500, "unmap refused"});
        if (undoFailsToo) sim.armFault({"lun-map", 1, FaultMode::Fail, 9500, "map refused"});
        CMPIArgs *in = onHosts();
        setStrings(in, "LUNames", {uuid(0), uuid(1), uuid(2)});
        CMPIArgs *out = newArgs();
        Outcome outcome = hide(in, out);
        EXPECT_EQ(outcome.result.value.uint32, 4u);
        EXPECT_EQ(outcome.rc, CMPI_RC_ERR_FAILED);
        // The caller must be told of the failure that stopped the call. In the second round the
        // undo fails with "map refused", yet the message still has to carry the unmap's text.
        EXPECT_NE(outcome.message.find("unmap refused"), std::string::npos) << outcome.message;
        EXPECT_EQ(changeRequestNames(), (Strings{"lun-unmap", "lun-unmap", "lun-map"}));
        EXPECT_EQ(paramsOf("lun-map", "path"), Strings{lunPath(0)});
        EXPECT_FALSE(hasOutput(out));
        Strings expected = {lunPath(0), lunPath(1), lunPath(2)};
        // With the undo refused, LUN 0 stays unmapped; LUN 1 keeps its mapping because its unmap
        // failed, and LUN 2 because it was not reached.
        if (undoFailsToo) expected = {lunPath(1), lunPath(2)};
        EXPECT_EQ(view("hosts")->lunPaths, expected) << "undo failing too: " << undoFailsToo;
    }
}

// The undo maps each LUN again under the id it had: mapped to the lowest free ids instead, lun0 and
// lun1 would change places and a host would find another disk at the same LUN number.
TEST_F(HideTest, FailedUnmapGivesTheLUNsBackTheirIds) {
    const auto before = sim.dump();
    sim.armFault({"lun-unmap", 3, FaultMode::Fail, 9500, "unmap refused"});
    CMPIArgs *in = onHosts();
    // LUN 1 goes before LUN 0 on purpose. In the order 0, 1, an undo that took the lowest free id
    // would hand back 0 and 1 correctly by chance, and the test could not tell the difference.
    setStrings(in, "LUNames", {uuid(1), uuid(0), uuid(2)});
    CMPIArgs *out = newArgs();
    Outcome outcome = hide(in, out);
    EXPECT_EQ(outcome.result.value.uint32, 4u);
    EXPECT_NE(outcome.message.find("unmap refused"), std::string::npos) << outcome.message;
    EXPECT_EQ(paramsOf("lun-map", "path"), (Strings{lunPath(1), lunPath(0)}));
    EXPECT_EQ(paramsOf("lun-map", "lun-id"), (Strings{"1", "0"}));
    EXPECT_EQ(sim.dump().maps, before.maps);
}

// On a warm cache an unmap costs the unmap and the call's one look at the storage system's changes: the
// id a LUN had (for an undo) comes from that look, not from a question of its own.
TEST_F(HideTest, UnmappingALUNOnAWarmCacheAsksNothingElse) {
    // This first call warms the cache. It unmaps LUN 0 so that the measured call can unmap LUN 1,
    // which is still mapped.
    CMPIArgs *warm = onHosts();
    setStrings(warm, "LUNames", {uuid(0)});
    ASSERT_EQ(hide(warm, newArgs()).rc, CMPI_RC_OK);
    sim.clearLog();
    CMPIArgs *in = onHosts();
    setStrings(in, "LUNames", {uuid(1)});
    Outcome outcome = hide(in, newArgs());
    ASSERT_EQ(outcome.rc, CMPI_RC_OK) << outcome.message;
    Strings asked;
    // The look at the storage system's changes is allowed for, so it is left out; anything else
    // besides the unmap, such as a query for the LUN's id, would show up here.
    for (const std::string &name : requestNames())
        if (name != "change-list") asked.push_back(name);
    EXPECT_EQ(asked, Strings{"lun-unmap"});
}

// Another client maps a LUN at the id that this call's unmap freed; the undo then maps the LUN back at
// another free id instead of leaving it unmapped.
TEST_F(HideTest, FailedUnmapMapsALUNBackAtAnotherIdWhenItsOwnIsTaken) {
    seedLun("/vol/vol0/other", "uuid-other");
    // Two faults on the same request: the second unmap is first held up, then refused. The delay
    // keeps the call between freeing id 0 and starting its undo, which is the gap the other client
    // needs.
    sim.armFault({"lun-unmap", 2, FaultMode::Latency, 0, "", 400});
    sim.armFault({"lun-unmap", 2, FaultMode::Fail, 9500, "unmap refused"});
    // The other client sleeps 150 ms so that the first unmap has already freed id 0, then maps its
    // LUN there while the second unmap is still delayed. It opens and destroys a connection of its
    // own, so nothing is shared with the call under test.
    std::thread otherClient([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        KAVELServer *other = openFilerConnection(filer);
        CMPIStatus otherStatus = {CMPI_RC_OK, nullptr};
        const unsigned freedId = 0;
        lunMapAgain(mb(), other, "hosts", "/vol/vol0/other", &freedId, &otherStatus);
        EXPECT_EQ(otherStatus.rc, CMPI_RC_OK);
        destroyServerInfo(other);
    });
    CMPIArgs *in = onHosts();
    setStrings(in, "LUNames", {uuid(0), uuid(1)});
    Outcome outcome = hide(in, newArgs());
    // The thread must be joined before any fatal check could leave the test: it uses locals and
    // the fixture by reference, and destroying a joinable std::thread ends the program. Joining
    // also ensures its mapping is finished before the state is read.
    otherClient.join();
    EXPECT_EQ(outcome.result.value.uint32, 4u);
    EXPECT_NE(outcome.message.find("unmap refused"), std::string::npos) << outcome.message;
    std::map<std::string, unsigned> ids;
    // Keyed by path, so the order of the dump does not matter. The other LUN holds 0, and LUNs 1
    // and 2 still hold their own ids, so the lowest id left for LUN 0 is 3.
    for (const auto &map : sim.dump().maps) ids[map.path] = map.lunId;
    EXPECT_EQ(ids, (std::map<std::string, unsigned>{
                       {"/vol/vol0/other", 0}, {lunPath(0), 3}, {lunPath(1), 1}, {lunPath(2), 2}}));
}

TEST_F(HideTest, FailedRemoveAddsBackWhatThisCallRemoved) {
    // The third remove fails after A and B are gone, so those two are added back in the order they
    // were removed. C was never removed, so the group was not emptied and no destroy is sent.
    sim.armFault({"igroup-remove", 3, FaultMode::Fail, 9007, "not a member"});
    CMPIArgs *in = onHosts();
    setStrings(in, "InitiatorPortIDs", {kHostA, kHostB, kHostC});
    CMPIArgs *out = newArgs();
    Outcome outcome = hide(in, out);
    EXPECT_EQ(outcome.result.value.uint32, 4u);
    // The storage system's error number decides the status: 9007 becomes "not found" here, while
    // the 9500 of the refused unmap gives the general failure.
    EXPECT_EQ(outcome.rc, CMPI_RC_ERR_NOT_FOUND);
    EXPECT_EQ(changeRequestNames(),
              (Strings{"igroup-remove", "igroup-remove", "igroup-remove", "igroup-add", "igroup-add"}));
    EXPECT_EQ(paramsOf("igroup-add", "initiator"), (Strings{kHostA, kHostB}));
    EXPECT_EQ(view("hosts"), (View{"iscsi", "linux", {kHostA, kHostB, kHostC}, {lunPath(0), lunPath(1), lunPath(2)}}));
    EXPECT_FALSE(hasOutput(out));
}

// Calls the two helpers directly with a null list element. Each has its own result, 4097 for a LUN
// and 4098 for an initiator, so a caller can tell which list was bad.
TEST_F(HideTest, NullListElementsAreRefusedWithTheirOwnResult) {
    WSIList *paths = WSIList_new();
    // The element is a heap copy because the list frees its strings with wsifree; the test keeps
    // ownership of the list and frees it after the call.
    WSIList_append(paths, wsistrdup(lunPath(0).c_str()));
    WSIList_append(paths, nullptr);
    CMPIArgs *out = newArgs();
    EXPECT_EQ(unmapLUNs(mb(), &status, servicePath(), filer, openServer(), "hosts", paths, out), 4097u);
    EXPECT_EQ(message(), "KAVEL_ControllerConfigurationService:  Invalid Logial Unit specified. ");
    EXPECT_EQ(status.rc, CMPI_RC_ERR_INVALID_PARAMETER);
    WSIList_free(paths, wsifree);

    // Clears the first call's error, so that the message checked next can only come from the
    // second call.
    resetStatus();
    WSIList *initiators = WSIList_new();
    WSIList_append(initiators, nullptr);
    EXPECT_EQ(removeInitiators(mb(), &status, servicePath(), filer, openServer(), "hosts", initiators, out), 4098u);
    EXPECT_EQ(message(), "KAVEL_ControllerConfigurationService:  Invalid Initiator specified. ");
    // Both calls were given the same output arguments, so this one check covers the two of them.
    EXPECT_FALSE(hasOutput(out));
    WSIList_free(initiators, freeKAVELInitiator);
}

}  // namespace

// iSCSI names do not depend on case (RFC 3720): every method finds a host whatever case it is named in,
// the storage system is always told the name as it keeps it, and a view emptied one host at a time goes
// as it does with lower-case names.
class MixedCaseTest : public MethodFixture {};

// The steps build on each other. Steps 0 and 1 create two views; steps 2 and 3 empty the first one
// host at a time until it goes; step 4 adds the second host to the other view and step 5 removes
// both at once. Expected members are always in the spelling first used, never the step's own.
TEST_F(MixedCaseTest, EveryMethodTakesAnISCSINameInAnyCase) {
    const std::string hostA = "iqn.2026-01.example:HostA";
    const std::string hostB = "iqn.2026-01.example:HostB";
    seedLuns(1);
    struct Step {
        const char *method;
        Strings portIDs;
        int view;  // -1: a new view; otherwise the view made by that step
        std::optional<Strings> membersAfter;  // of the step's view; nullopt: the view is gone
    } steps[] = {
        {"ExposePaths", {hostA, hostB}, -1, Strings{hostA, hostB}},
        {"ExposePaths", {"IQN.2026-01.EXAMPLE:HOSTA"}, -1, Strings{hostA}},
        {"HidePaths", {"iqn.2026-01.example:hosta"}, 0, Strings{hostB}},
        {"HidePaths", {"IQN.2026-01.example:hostB"}, 0, std::nullopt},
        {"ExposePaths", {"iqn.2026-01.example:hostb"}, 1, Strings{hostA, hostB}},
        {"HidePaths", {"iqn.2026-01.EXAMPLE:hosta", "Iqn.2026-01.example:HOSTB"}, 1, std::nullopt},
    };
    // Holds one view name per step, including steps that reuse a view, so that a step's number is
    // also its index here: step 4 names view 1 and finds the name stored by step 1.
    std::vector<std::string> made;
    for (size_t i = 0; i < std::size(steps); ++i) {
        const Step &step = steps[i];
        SCOPED_TRACE("step " + std::to_string(i));
        CMPIArgs *in = newArgs();
        setStrings(in, "InitiatorPortIDs", step.portIDs);
        if (step.view >= 0) setController(in, "ProtocolControllers", made.at(static_cast<size_t>(step.view)));
        // LUNs are named only when a view is created. Steps on an existing view pass just the
        // controller and the initiators.
        if (step.view < 0) setStrings(in, "LUNames", {uuid(0)});
        CMPIArgs *out = newArgs();
        Outcome outcome = invoke(step.method, in, out);
        // Fatal, since later steps rely on the view this one leaves behind.
        ASSERT_EQ(outcome.rc, CMPI_RC_OK) << outcome.message;
        EXPECT_EQ(outcome.result.value.uint32, 0u);
        // The name of a new view is not chosen by the test, so it is read from the method's
        // output; for an existing view the stored name is used again.
        const std::string name = step.view < 0 ? outputControllers(out).at(0) : made.at(static_cast<size_t>(step.view));
        made.push_back(name);
        std::optional<View> now = view(name);
        if (!step.membersAfter) {
            EXPECT_FALSE(now.has_value()) << name << " stayed behind";
        } else {
            ASSERT_TRUE(now.has_value()) << name;
            EXPECT_EQ(now->members, *step.membersAfter);
        }
    }
    // Step 1 names the first host in capitals and must find the existing initiator rather than
    // create another. Both initiators also outlive the two views, which are gone by now.
    EXPECT_EQ(initiatorNames(), (Strings{hostA, hostB})) << "one initiator per host, whatever the case";
}
