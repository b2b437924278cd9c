// ExposePaths and its view builder: creating a view, adding LUNs or initiators to one, the argument
// checks of each mode and the undo of a failed build.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ccs_method_fixture.h"
#include "ccsimpl_testing.h"

namespace {

using ccs_test::kHostA;
using ccs_test::kHostB;
using ccs_test::kHostC;
using ccs_test::MethodFixture;
using ccs_test::Outcome;
using ccs_test::View;
using Strings = std::vector<std::string>;

class ExposeTest : public MethodFixture {
  protected:
    Outcome expose(const CMPIArgs *in, CMPIArgs *out) { return invoke("ExposePaths", in, out); }

    // The provider's trace lines without those of the argument readers.
    Strings methodTraces() const {
        Strings texts;
        // rfind with position 0 can match only at the start of the text, so a line that has the
        // words further in is kept.
        for (const std::string &text : traceTexts())
            if (text.rfind("Extracting ", 0) != 0) texts.push_back(text);
        return texts;
    }
};

TEST_F(ExposeTest, CreatesAViewWithEveryInitiatorAndLUNInListOrder) {
    seedLuns(2);
    CMPIArgs *in = newArgs();
    setStrings(in, "InitiatorPortIDs", {kHostA, kHostB, kHostC});
    // The LUNs are listed against their seeding order, so a build that followed the storage
    // system's order instead of the list would show in the view's paths.
    setStrings(in, "LUNames", {uuid(1), uuid(0)});
    // 0 and 2 are the accepted access values, one for each LUN; a different count would be
    // refused.
    setUint16s(in, "DeviceAccesses", {0, 2});
    CMPIArgs *out = newArgs();
    const std::uint64_t generationBefore = sim.generation();

    Outcome outcome = expose(in, out);
    ASSERT_EQ(outcome.rc, CMPI_RC_OK) << outcome.message;
    EXPECT_EQ(outcome.result.type, CMPI_uint32);
    EXPECT_EQ(outcome.result.state, CMPI_goodValue);
    EXPECT_EQ(outcome.result.value.uint32, 0u);

    Strings groups = groupNames();
    ASSERT_EQ(groups.size(), 1u);
    const std::string &name = groups[0];
    EXPECT_EQ(name.rfind("KAVEL_PATH_", 0), 0u) << name;
    // The digits after the last '-' are the group's number.
    EXPECT_GT(std::stoull(name.substr(name.rfind('-') + 1)), generationBefore)
        << "above every number the storage system's generation has passed";
    EXPECT_EQ(outputControllers(out), Strings{name});
    // The three hosts are unknown to the storage system beforehand. They are created on the way,
    // and the new group ends up with the OS type "default"; seeded hosts, by contrast, pass theirs
    // on.
    EXPECT_EQ(view(name), (View{"iscsi", "default", {kHostA, kHostB, kHostC}, {lunPath(1), lunPath(0)}}));
    EXPECT_EQ(sim.dump().groups[0].elementName, name);

    // The order matters: an initiator has to exist before the group takes its type from it, the
    // group before its members are added, and the members are complete before the first LUN is
    // mapped.
    EXPECT_EQ(changeRequestNames(), (Strings{"initiator-create", "initiator-create", "initiator-create",
                                             "igroup-create", "igroup-set-element-name", "igroup-add", "igroup-add",
                                             "igroup-add", "lun-map", "lun-map"}));
    EXPECT_EQ(paramsOf("igroup-create", "initiator-group-type"), Strings{"iscsi"});
    EXPECT_EQ(paramsOf("igroup-add", "initiator"), (Strings{kHostA, kHostB, kHostC}));
    // The refresh after the last map is answered by the cache, which followed each map's answer.
    EXPECT_EQ(refreshedPaths(), Strings{});

    EXPECT_EQ(methodTraces(), (Strings{"invokeMethodImpl called", "ExposePaths operation starting...",
                                       "Invoking igroup-create operation", " Invoking igroup-add operation",
                                       " Invoking igroup-add operation", " Invoking igroup-add operation",
                                       "Invoking lun-map operation", "Invoking lun-map operation"}));

    // The cache followed: the group's members are answered without reloading the groups.
    sim.clearLog();
    // The list and the initiator records put into it belong to the test, so the list is freed
    // together with its elements.
    WSIList *members = WSIList_new();
    KAVELStatus kstatus = {1, 0, nullptr};
    EXPECT_EQ(getFilerInitiators(filer, name.c_str(), nullptr, nullptr, 0, members, &kstatus), 3);
    for (const std::string &request : requestNames()) EXPECT_NE(request, "igroup-list");
    clearKAVELStatus(&kstatus);
    WSIList_free(members, freeKAVELInitiator);
}

TEST_F(ExposeTest, CreateWithInitiatorsOnlyMapsNothing) {
    CMPIArgs *in = newArgs();
    // A port name given as 16 hex digits is brought into lower-case pairs joined by colons, and
    // makes the group an fcp one. The view below is therefore compared with the converted form,
    // not with the text sent.
    setStrings(in, "InitiatorPortIDs", {"2100001B32012345"});
    CMPIArgs *out = newArgs();
    Outcome outcome = expose(in, out);
    ASSERT_EQ(outcome.rc, CMPI_RC_OK) << outcome.message;
    EXPECT_EQ(outcome.result.value.uint32, 0u);
    ASSERT_EQ(groupNames().size(), 1u);
    EXPECT_EQ(view(groupNames()[0]), (View{"fcp", "default", {"21:00:00:1b:32:01:23:45"}, {}}));
    EXPECT_EQ(outputControllers(out), groupNames());
    EXPECT_TRUE(refreshedPaths().empty());
}

// The number is one above the storage system's generation when the group is made (here after the
// implicit creation of kHostC), which is above the count of groups too.
TEST_F(ExposeTest, NewGroupIsNumberedOneAboveTheStorageSystemsGeneration) {
    seedView("first", {kHostA}, 0);
    seedView("second", {kHostB}, 0);
    CMPIArgs *in = newArgs();
    setStrings(in, "InitiatorPortIDs", {kHostC});
    CMPIArgs *out = newArgs();
    // Read after both seeds and just before the call, so that only the call's own changes lie
    // between this number and the one in the name.
    const std::uint64_t generationBefore = sim.generation();
    Outcome outcome = expose(in, out);
    ASSERT_EQ(outcome.rc, CMPI_RC_OK) << outcome.message;
    Strings created = outputControllers(out);
    ASSERT_EQ(created.size(), 1u);
    // With a generation of 5 before the call, creating kHostC makes it 6 and the group gets 7,
    // that is 5 + 2. The substring starts at the '-' itself, so the whole suffix "-7" is compared.
    EXPECT_EQ(created[0].substr(created[0].rfind('-')), "-" + std::to_string(generationBefore + 2)) << created[0];
}

// Two calls that count the same groups in the same second make the same name: the one that finds its
// name taken numbers its group one further, up to a bound, instead of failing.
class ExposeAtAFixedTimeTest : public ExposeTest {
  protected:
    // The name contains the time as well as the number. With the time fixed, a test can work out
    // the exact name a call will use, and two names can differ only in their number.
    static std::time_t fixedClock() { return 1766400000; }
    void SetUp() override {
        ExposeTest::SetUp();
        ccsSetClockForTesting(fixedClock);
    }
    // The clock is set outside the test object, so it is handed back before the base class cleans
    // up; later tests would otherwise run at the fixed time.
    void TearDown() override {
        ccsSetClockForTesting(nullptr);
        ExposeTest::TearDown();
    }
    // Builds a name with the same function the provider uses, so the tests don't repeat its
    // format. generateGroupName takes the number by address; passing the local copy keeps the
    // caller's value as it was. The name it returns is freed here once it is copied into a string.
    std::string generatedName(uint32_t counter) {
        CMPIStatus ignored = {CMPI_RC_OK, nullptr};
        char *name = generateGroupName(mb(), &ignored, "KAVEL_PATH_", &counter);
        std::string text = name;
        wsifree(name);
        return text;
    }
    Outcome exposeTo(const char *host, CMPIArgs *out) {
        CMPIArgs *in = newArgs();
        setStrings(in, "InitiatorPortIDs", {host});
        return expose(in, out);
    }
};

// A name the cache shows is passed over without asking; a name another client of the storage system took
// meanwhile is refused there, and the next number is tried.
TEST_F(ExposeAtAFixedTimeTest, NewGroupTakesTheNextNumberWhenItsNameIsTaken) {
    // One seed raises the generation by one, to g + 1: the first number tried is g + 2, which a concurrent
    // call of ours has made already (the cache shows it).
    const std::uint32_t g = static_cast<std::uint32_t>(sim.generation());
    kavel::array::State state;
    // Both hosts are seeded, so the call doesn't have to create kHostB. That creation would raise
    // the generation once more and shift all the expected numbers by one.
    state.initiators = {{kHostA, "iscsi", "linux"}, {kHostB, "iscsi", "linux"}};
    state.groups.push_back({generatedName(g + 2), "iscsi", "linux", generatedName(g + 2), {kHostA}});
    seed(state);
    // Plays the other client: the first igroup-create that is sent gets the storage system's
    // "already exists" answer although the cache knows of no such group.
    sim.armFault({"igroup-create", 1, kavel::array::FaultMode::Fail, 9004, "initiator group already exists"});
    CMPIArgs *out = newArgs();
    Outcome outcome = exposeTo(kHostB, out);
    ASSERT_EQ(outcome.rc, CMPI_RC_OK) << outcome.message;
    EXPECT_EQ(outcome.result.value.uint32, 0u);
    EXPECT_EQ(outputControllers(out), Strings{generatedName(g + 4)});
    // With g = 10, number 12 is in the cache and is skipped without a request, 13 is sent and
    // refused, and 14 is made. Only 13 and 14 may appear among the requests.
    EXPECT_EQ(paramsOf("igroup-create", "initiator-group-name"), (Strings{generatedName(g + 3), generatedName(g + 4)}));
    EXPECT_EQ(view(generatedName(g + 2))->members, Strings{kHostA}) << "the other call's group is left alone";
}

// A view deleted and another made in the same second get different names, so that a reference a client
// kept to the first never reaches the second.
TEST_F(ExposeAtAFixedTimeTest, AReferenceToADeletedViewNeverNamesALaterOne) {
    CMPIArgs *firstOut = newArgs();
    ASSERT_EQ(exposeTo(kHostA, firstOut).rc, CMPI_RC_OK);
    const Strings first = outputControllers(firstOut);
    ASSERT_EQ(first.size(), 1u);
    CMPIArgs *removal = newArgs();
    ASSERT_EQ(kavel::broker::setArg(removal, "ProtocolController", protocolControllerPath(first[0])), CMPI_RC_OK);
    ASSERT_EQ(invoke("DeleteProtocolController", removal, newArgs()).rc, CMPI_RC_OK);

    // No group exists when either view is made, so a number taken from the count of groups would
    // be the same both times and, at the same second, give the same name. The storage system's
    // generation has moved on through the first view's creation and deletion, which keeps the
    // names apart.
    CMPIArgs *secondOut = newArgs();
    ASSERT_EQ(exposeTo(kHostB, secondOut).rc, CMPI_RC_OK);
    const Strings second = outputControllers(secondOut);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_NE(second[0], first[0]);

    CMPIArgs *stale = newArgs();
    // The call names the view and nothing else, so accepting the stale name would act on the view
    // as a whole. It must fail, and the second view must still have its member.
    setController(stale, "ProtocolControllers", first[0]);
    Outcome outcome = invoke("HidePaths", stale, newArgs());
    EXPECT_NE(outcome.rc, CMPI_RC_OK);
    ASSERT_TRUE(view(second[0]).has_value()) << "the stale reference deleted the later view";
    EXPECT_EQ(view(second[0])->members, Strings{kHostB});
}

TEST_F(ExposeAtAFixedTimeTest, GivesUpWhenEveryNextNameIsTakenToo) {
    // One fault for each of the sixteen attempts. The count checked below works both ways: fewer
    // requests would mean the call gave up early, more that the bound had grown.
    for (unsigned nth = 1; nth <= 16; ++nth)
        sim.armFault({"igroup-create", nth, kavel::array::FaultMode::Fail, 9004, "initiator group already exists"});
    const kavel::array::State before = sim.dump();
    CMPIArgs *out = newArgs();
    Outcome outcome = exposeTo(kHostB, out);
    EXPECT_EQ(outcome.rc, CMPI_RC_ERR_ALREADY_EXISTS);
    EXPECT_EQ(outcome.result.value.uint32, 4u);
    EXPECT_EQ(paramsOf("igroup-create", "initiator-group-name").size(), 16u);
    EXPECT_TRUE(outputControllers(out).empty());
    kavel::array::State after = sim.dump();
    // Only the groups are compared. kHostB is not seeded, so the call may create it before it
    // looks for a group name.
    EXPECT_EQ(after.groups, before.groups);
}

TEST_F(ExposeTest, NewGroupTakesTheFirstInitiatorsOSTypeInLowerCase) {
    kavel::array::State state;
    // The capital letter is the point of the test: the type is stored as "Windows", and the group
    // must be asked for with "windows".
    state.initiators.push_back({kHostA, "iscsi", "Windows"});
    seed(state);
    CMPIArgs *in = newArgs();
    setStrings(in, "InitiatorPortIDs", {kHostA});
    Outcome outcome = expose(in, newArgs());
    ASSERT_EQ(outcome.rc, CMPI_RC_OK) << outcome.message;
    EXPECT_EQ(paramsOf("igroup-create", "os-type"), Strings{"windows"});
}

// A name the storage system cannot be sent (a control character) fails its call and leaves nothing behind
// that would fail the calls after it.
TEST_F(ExposeTest, ARefusedInitiatorNameDoesNotBlockLaterCalls) {
    CMPIArgs *refused = newArgs();
    // The escape ends after \x01 because 'n' is not a hexadecimal digit. A following letter from a
    // to f would be taken into it and change the name.
    setStrings(refused, "InitiatorPortIDs", {"iqn.2026-01.example:bad\x01name"});
    Outcome failed = expose(refused, newArgs());
    EXPECT_NE(failed.rc, CMPI_RC_OK);
    EXPECT_EQ(failed.result.value.uint32, 4u);
    for (const char *host : {kHostA, kHostB}) {
        CMPIArgs *in = newArgs();
        setStrings(in, "InitiatorPortIDs", {host});
        Outcome outcome = expose(in, newArgs());
        EXPECT_EQ(outcome.rc, CMPI_RC_OK) << host << ": " << outcome.message;
    }
    // The refused name is missing from the storage system, and both later hosts were created, each
    // by its own call.
    EXPECT_EQ(initiatorNames(), (Strings{kHostA, kHostB}));
}

// One refused combination of arguments. The with... flags tell an argument left out from one given
// as an empty list, because the method treats the two differently when it picks its mode.
struct ArgumentCase {
    const char *what;
    bool modify;  // ProtocolControllers names the seeded view "hosts"
    Strings luns;
    bool withLuns;
    Strings initiators;
    bool withInitiators;
    std::vector<std::uint16_t> accesses;
    bool withAccesses;
    CMPIrc rc;
    const char *message;
    uint32_t result;
};

// Access values 0 and 2 are accepted, 1 and 3 are refused. The result code depends on how far the
// call came: 5 for the checks on creating a view and on choosing exactly one list for a modify, 4
// for the access checks made once a modify has settled on LUNames. The same count message
// therefore appears with 5 in one row and 4 in another.
const ArgumentCase kArgumentCases[] = {
    {"no arguments", false, {}, false, {}, false, {}, false, CMPI_RC_ERR_INVALID_PARAMETER,
     "KAVEL_ControllerConfigurationService: InitiatorPortIDs cannot be empty creating a view", 5},
    {"empty InitiatorPortIDs", false, {"uuid-0"}, true, {}, true, {}, false, CMPI_RC_ERR_INVALID_PARAMETER,
     "KAVEL_ControllerConfigurationService: InitiatorPortIDs cannot be empty creating a view", 5},
    {"fewer accesses than LUNs", false, {"uuid-0", "uuid-1"}, true, {kHostA}, true, {2}, true,
     CMPI_RC_ERR_INVALID_PARAMETER,
     "KAVEL_ControllerConfigurationService LUNames size is not equal to DeviceAccesses size.", 5},
    {"read-only access", false, {"uuid-0", "uuid-1"}, true, {kHostA}, true, {0, 3}, true, CMPI_RC_ERR_ACCESS_DENIED,
     "KAVEL_ControllerConfigurationService 'Read Only' and 'No Access' are not supported.", 5},
    // Without LUNames there are no LUN paths to count: only an empty DeviceAccesses matches.
    {"accesses without LUNames", false, {}, false, {kHostA}, true, {0}, true, CMPI_RC_ERR_INVALID_PARAMETER,
     "KAVEL_ControllerConfigurationService LUNames size is not equal to DeviceAccesses size.", 5},
    {"modify with both lists", true, {"uuid-0"}, true, {kHostA}, true, {}, false, CMPI_RC_ERR_INVALID_PARAMETER,
     "KAVEL_ControllerConfigurationService Modify operation can only specify ONE of the following "
     "parameters:LUNames, InitiatorPortIDs",
     5},
    {"modify with neither list", true, {}, false, {}, false, {}, false, CMPI_RC_ERR_INVALID_PARAMETER,
     "KAVEL_ControllerConfigurationService Modify operation can only specify ONE of the following "
     "parameters:LUNames, InitiatorPortIDs",
     5},
    {"modify: fewer accesses than LUNs", true, {"uuid-0"}, true, {}, false, {0, 0}, true,
     CMPI_RC_ERR_INVALID_PARAMETER,
     "KAVEL_ControllerConfigurationService LUNames size is not equal to DeviceAccesses size.", 4},
    {"modify: no-access", true, {"uuid-0"}, true, {}, false, {1}, true, CMPI_RC_ERR_ACCESS_DENIED,
     "KAVEL_ControllerConfigurationService 'Read Only' and 'No Access' are not supported.", 4},
};

TEST_F(ExposeTest, RefusedArgumentsSendNoViewRequest) {
    seedLuns(2);
    seedView("hosts", {kHostA}, 0);
    const kavel::array::State before = sim.dump();
    for (const ArgumentCase &c : kArgumentCases) {
        sim.clearLog();
        CMPIArgs *in = newArgs();
        if (c.modify) setController(in, "ProtocolControllers", "hosts");
        if (c.withLuns) setStrings(in, "LUNames", c.luns);
        if (c.withInitiators) setStrings(in, "InitiatorPortIDs", c.initiators);
        if (c.withAccesses) setUint16s(in, "DeviceAccesses", c.accesses);
        CMPIArgs *out = newArgs();
        Outcome outcome = expose(in, out);
        EXPECT_EQ(outcome.rc, c.rc) << c.what;
        EXPECT_EQ(outcome.message, c.message) << c.what;
        EXPECT_EQ(outcome.result.value.uint32, c.result) << c.what;
        // Only requests that change something are ruled out; a refused call may still have looked
        // things up.
        EXPECT_TRUE(changeRequests().empty()) << c.what;
        EXPECT_FALSE(hasOutput(out)) << c.what;
    }
    // The dump is taken before the first case, so this covers all of them together, including a
    // change that a later case had reversed in the log but not in the state.
    EXPECT_EQ(sim.dump(), before);
}

TEST_F(ExposeTest, AcceptedAccessValuesChangeNothingInWhatIsSent) {
    seedLuns(2);
    seedView("hosts", {kHostA}, 0);
    CMPIArgs *in = newArgs();
    setController(in, "ProtocolControllers", "hosts");
    setStrings(in, "LUNames", {uuid(0), uuid(1)});
    // The values are checked and then dropped: nothing of them, or of TargetPortIDs, may reach the
    // storage system. Without DeviceNumbers no LUN id is sent either, which leaves two parameters
    // in each lun-map.
    setUint16s(in, "DeviceAccesses", {2, 0});
    setStrings(in, "TargetPortIDs", {"anything"});
    Outcome outcome = expose(in, newArgs());
    ASSERT_EQ(outcome.rc, CMPI_RC_OK) << outcome.message;
    for (const auto &request : changeRequests())
        EXPECT_EQ(request.params.size(), 2u) << request.name << ": only the group and the path";
}

// DeviceNumbers: the LUN id each LUN of LUNames is mapped at, in list order. Each case has a host, LUNs
// and views of its own: the view it names (modes other than create) maps LUNs at viewIds already, and
// its host sees LUNs at otherViewIds through another view.
enum class ExposeMode { Create, AddLUNs, AddInitiators };

// One call with DeviceNumbers and what it must lead to. `numbers` without a value leaves the
// argument out, while an empty list passes it with no elements. `ids` is checked only when rc is
// CMPI_RC_OK.
struct DeviceNumberCase {
    const char *what;
    ExposeMode mode;
    std::vector<unsigned> viewIds;
    std::vector<unsigned> otherViewIds;
    int luns;  // asked for in LUNames
    std::optional<Strings> numbers;
    CMPIrc rc;
    const char *message;
    uint32_t result;
    std::vector<unsigned> ids;  // on success: the ids the asked-for LUNs are mapped at, in order
};

// In these rows, numbers refused as arguments give 5 and numbers found to be in use give 4. An
// example of the latter: the view has a LUN at 2 and the call asks for 8 and 2. The map at 8 is
// made, 2 is found taken, and the map at 8 has to be removed again so that the state equals the
// one before the call.
const DeviceNumberCase kDeviceNumberCases[] = {
    {"create at the numbers asked for", ExposeMode::Create, {}, {}, 2, Strings{"5", "3"}, CMPI_RC_OK, "", 0, {5, 3}},
    {"create without DeviceNumbers", ExposeMode::Create, {}, {}, 2, std::nullopt, CMPI_RC_OK, "", 0, {0, 1}},
    {"add to a view at the number asked for", ExposeMode::AddLUNs, {0}, {}, 1, Strings{"7"}, CMPI_RC_OK, "", 0, {7}},
    {"the highest number", ExposeMode::AddLUNs, {0}, {}, 1, Strings{"4095"}, CMPI_RC_OK, "", 0, {4095}},
    {"add initiators with an empty DeviceNumbers", ExposeMode::AddInitiators, {0}, {}, 0, Strings{}, CMPI_RC_OK, "",
     0, {}},
    {"a number the view uses", ExposeMode::AddLUNs, {0}, {}, 1, Strings{"0"}, CMPI_RC_ERR_ALREADY_EXISTS,
     "KAVEL_ControllerConfigurationService: DeviceNumber 0 is already in use in the view", 4, {}},
    {"the second number in use: the first map is undone", ExposeMode::AddLUNs, {2}, {}, 2, Strings{"8", "2"},
     CMPI_RC_ERR_ALREADY_EXISTS, "KAVEL_ControllerConfigurationService: DeviceNumber 2 is already in use in the view",
     4, {}},
    {"a number the host sees another LUN at: the new view is undone", ExposeMode::Create, {}, {4}, 1, Strings{"4"},
     CMPI_RC_ERR_ALREADY_EXISTS,
     "KAVEL_ControllerConfigurationService: DeviceNumber 4 is already in use for a host of the view through "
     "another view",
     4, {}},
    {"above the highest", ExposeMode::Create, {}, {}, 1, Strings{"4096"}, CMPI_RC_ERR_INVALID_PARAMETER,
     "KAVEL_ControllerConfigurationService: DeviceNumbers element \"4096\" is not a number from 0 to 4095", 5, {}},
    {"negative", ExposeMode::AddLUNs, {0}, {}, 1, Strings{"-1"}, CMPI_RC_ERR_INVALID_PARAMETER,
     "KAVEL_ControllerConfigurationService: DeviceNumbers element \"-1\" is not a number from 0 to 4095", 5, {}},
    {"not decimal", ExposeMode::Create, {}, {}, 1, Strings{"0x5"}, CMPI_RC_ERR_INVALID_PARAMETER,
     "KAVEL_ControllerConfigurationService: DeviceNumbers element \"0x5\" is not a number from 0 to 4095", 5, {}},
    {"empty", ExposeMode::Create, {}, {}, 1, Strings{""}, CMPI_RC_ERR_INVALID_PARAMETER,
     "KAVEL_ControllerConfigurationService: DeviceNumbers element \"\" is not a number from 0 to 4095", 5, {}},
    {"fewer numbers than LUNs", ExposeMode::Create, {}, {}, 2, Strings{"5"}, CMPI_RC_ERR_INVALID_PARAMETER,
     "KAVEL_ControllerConfigurationService: DeviceNumbers size is not equal to LUNames size.", 5, {}},
    {"more numbers than LUNs in a view", ExposeMode::AddLUNs, {0}, {}, 1, Strings{"5", "6"},
     CMPI_RC_ERR_INVALID_PARAMETER,
     "KAVEL_ControllerConfigurationService: DeviceNumbers size is not equal to LUNames size.", 5, {}},
    {"numbers with initiators only", ExposeMode::AddInitiators, {0}, {}, 0, Strings{"5"},
     CMPI_RC_ERR_INVALID_PARAMETER,
     "KAVEL_ControllerConfigurationService: DeviceNumbers size is not equal to LUNames size.", 5, {}},
    {"one number for two LUNs", ExposeMode::Create, {}, {}, 2, Strings{"5", "5"}, CMPI_RC_ERR_INVALID_PARAMETER,
     "KAVEL_ControllerConfigurationService: DeviceNumbers gives 5 for more than one LUN", 5, {}},
};

TEST_F(ExposeTest, DeviceNumbersAreTheLUNIdsOrRefusedWithNothingChanged) {
    int index = 0;
    for (const DeviceNumberCase &c : kDeviceNumberCases) {
        SCOPED_TRACE(c.what);
        // Seeds add to what the storage system already holds and the cases run one after another
        // on it, so every host, group, LUN and path carries the case's tag to keep them from
        // meeting.
        const std::string tag = "case" + std::to_string(index++);
        const std::string host = "iqn.2026-01.example:" + tag;
        const std::string joining = host + "-joining";
        const std::string viewName = tag + "-view";
        auto path = [&](size_t j) { return "/vol/vol0/" + tag + "-" + std::to_string(j); };
        kavel::array::State state;
        state.initiators = {{host, "iscsi", "linux"}, {joining, "iscsi", "linux"}};
        // Counts the paths used for maps that exist before the call. Once both seedMaps calls are
        // done, paths below `next` are taken and the LUNs asked for start at path(next), so `next`
        // must not change after that.
        size_t next = 0;
        auto seedMaps = [&](const std::string &group, const std::vector<unsigned> &ids) {
            state.groups.push_back({group, "iscsi", "linux", group, {host}});
            for (unsigned id : ids) state.maps.push_back({group, path(next++), id});
        };
        if (c.mode != ExposeMode::Create) seedMaps(viewName, c.viewIds);
        if (!c.otherViewIds.empty()) seedMaps(tag + "-other", c.otherViewIds);
        Strings asked;
        for (int j = 0; j < c.luns; ++j) asked.push_back(tag + "-uuid-" + std::to_string(next + j));
        // With viewIds {2} and two LUNs asked for, next is 1: path 0 gets a "-seeded-" name, and
        // paths 1 and 2 get asked[0] and asked[1]. These are the names sent in LUNames, so the
        // call finds its LUNs by them.
        for (size_t j = 0; j < next + static_cast<size_t>(c.luns); ++j)
            state.luns.push_back({path(j), j < next ? tag + "-seeded-" + std::to_string(j) : asked[j - next], 1 << 20, ""});
        seed(state);
        const kavel::array::State before = sim.dump();
        sim.clearLog();

        CMPIArgs *in = newArgs();
        if (c.mode != ExposeMode::Create) setController(in, "ProtocolControllers", viewName);
        // A new view is made for `host`, the one that already sees the LUNs of the "-other" view;
        // that is how a number can clash through another view. When initiators are added,
        // `joining` is used because `host` is a member already.
        if (c.mode != ExposeMode::AddLUNs) setStrings(in, "InitiatorPortIDs", {c.mode == ExposeMode::Create ? host : joining});
        if (c.mode != ExposeMode::AddInitiators) setStrings(in, "LUNames", asked);
        if (c.numbers) setStrings(in, "DeviceNumbers", *c.numbers);
        CMPIArgs *out = newArgs();
        Outcome outcome = expose(in, out);
        EXPECT_EQ(outcome.rc, c.rc);
        EXPECT_EQ(outcome.message, c.message);
        EXPECT_EQ(outcome.result.value.uint32, c.result);
        if (c.rc != CMPI_RC_OK) {
            // Holds for both kinds of refusal: for an argument error because nothing was sent, and
            // for a number in use because the changes made so far were undone. Only the first kind
            // is also required to send no change request, as checked below.
            EXPECT_EQ(sim.dump(), before) << "a refused call changed the storage system";
            EXPECT_FALSE(hasOutput(out));
            if (c.rc == CMPI_RC_ERR_INVALID_PARAMETER) {
                EXPECT_TRUE(changeRequests().empty());
            }
            continue;
        }
        const Strings views = outputControllers(out);
        ASSERT_EQ(views.size(), 1u);
        std::vector<unsigned> mappedAt;
        // The outer loop goes through the LUNs in the order asked for, so the ids come out in list
        // order whatever the order of the maps in the dump.
        for (int j = 0; j < c.luns; ++j)
            for (const auto &map : sim.dump().maps)
                if (map.group == views[0] && map.path == path(next + j)) mappedAt.push_back(map.lunId);
        EXPECT_EQ(mappedAt, c.ids);
        const Strings sentIds = paramsOf("lun-map", "lun-id");
        EXPECT_EQ(sentIds, c.numbers && c.luns > 0 ? *c.numbers : Strings(c.luns, "<none>"));
    }
}

TEST_F(ExposeTest, AddsLUNsToAView) {
    seedLuns(3);
    seedView("hosts", {kHostA}, 1);
    CMPIArgs *in = newArgs();
    setController(in, "ProtocolControllers", "hosts");
    // The view has LUN 0 already, and the new ones are asked for as 2, 1. They must come after the
    // existing one and in that order, which tells list order from sorted order.
    setStrings(in, "LUNames", {uuid(2), uuid(1)});
    CMPIArgs *out = newArgs();
    Outcome outcome = expose(in, out);
    ASSERT_EQ(outcome.rc, CMPI_RC_OK) << outcome.message;
    EXPECT_EQ(outcome.result.value.uint32, 0u);
    EXPECT_EQ(changeRequestNames(), (Strings{"lun-map", "lun-map"}));
    EXPECT_EQ(paramsOf("lun-map", "initiator-group"), (Strings{"hosts", "hosts"}));
    EXPECT_EQ(view("hosts"), (View{"iscsi", "linux", {kHostA}, {lunPath(0), lunPath(2), lunPath(1)}}));
    EXPECT_EQ(outputControllers(out), Strings{"hosts"});
    EXPECT_EQ(refreshedPaths(), Strings{});
}

TEST_F(ExposeTest, EmptyLUNamesOnAViewSendsNothingAndNamesTheView) {
    seedView("hosts", {kHostA}, 0);
    CMPIArgs *in = newArgs();
    setController(in, "ProtocolControllers", "hosts");
    // An empty list still counts as the one list a modify needs. Leaving LUNames out altogether
    // would be refused, as the "modify with neither list" case shows.
    setStrings(in, "LUNames", {});
    CMPIArgs *out = newArgs();
    Outcome outcome = expose(in, out);
    ASSERT_EQ(outcome.rc, CMPI_RC_OK) << outcome.message;
    EXPECT_EQ(outcome.result.value.uint32, 0u);
    EXPECT_TRUE(changeRequests().empty());
    EXPECT_EQ(outputControllers(out), Strings{"hosts"});
}

TEST_F(ExposeTest, AddsInitiatorsToAViewAndIgnoresAccessValues) {
    seedLuns(1);
    seedView("hosts", {kHostA}, 1);
    CMPIArgs *in = newArgs();
    setController(in, "ProtocolControllers", "hosts");
    setStrings(in, "InitiatorPortIDs", {kHostB, kHostC});
    // The value 3 would be refused next to LUNames, and so would a count that doesn't match. When
    // only initiators are added to an existing view, neither check is made. Creating a view is
    // stricter: there, accesses without LUNames are an error.
    setUint16s(in, "DeviceAccesses", {3});
    CMPIArgs *out = newArgs();
    Outcome outcome = expose(in, out);
    ASSERT_EQ(outcome.rc, CMPI_RC_OK) << outcome.message;
    EXPECT_EQ(view("hosts"), (View{"iscsi", "linux", {kHostA, kHostB, kHostC}, {lunPath(0)}}));
    EXPECT_EQ(changeRequestNames(), (Strings{"initiator-create", "initiator-create", "igroup-add", "igroup-add"}));
    EXPECT_TRUE(refreshedPaths().empty()) << "no LUN changed";
    EXPECT_EQ(outputControllers(out), Strings{"hosts"});
}

TEST_F(ExposeTest, UnknownViewIsRefusedBeforeAnyRequest) {
    seedLuns(1);
    CMPIArgs *in = newArgs();
    setController(in, "ProtocolControllers", "nosuch");
    setStrings(in, "LUNames", {uuid(0)});
    Outcome outcome = expose(in, newArgs());
    EXPECT_EQ(outcome.rc, CMPI_RC_ERR_FAILED);
    // The leading space belongs to the message. The two checks around it hold the rc,
    // CMPI_RC_ERR_FAILED, and the result, 4.
    EXPECT_EQ(outcome.message, " SPC doesn't exist.");
    EXPECT_EQ(outcome.result.value.uint32, 4u);
    EXPECT_TRUE(changeRequests().empty());
}

// The view's group is there; the storage system only failed to list it. The answer names that failure,
// not a missing view, and nothing is sent.
TEST_F(ExposeTest, AFailingGroupLookUpIsReportedAsTheStorageFailure) {
    seedLuns(1);
    seedView("hosts", {kHostA}, 0);
    // Without this the cache could answer for the group, and the armed igroup-list failure would
    // not be met.
    kavelResetCaches();
    sim.clearLog();
    sim.armFault({"igroup-list", 1, kavel::array::FaultMode::Fail, 9500, "listing refused"});
    CMPIArgs *in = newArgs();
    setController(in, "ProtocolControllers", "hosts");
    setStrings(in, "LUNames", {uuid(0)});
    Outcome outcome = expose(in, newArgs());
    EXPECT_EQ(outcome.result.value.uint32, 4u);
    // Both directions are checked: the storage system's own words must be in the message, and the
    // text for a missing view must not, since a client might take that as leave to create the view
    // again.
    EXPECT_NE(outcome.message.find("listing refused"), std::string::npos) << outcome.message;
    EXPECT_EQ(outcome.message.find("SPC doesn't exist"), std::string::npos) << outcome.message;
    EXPECT_TRUE(changeRequests().empty());
}

// The warning of a failed request names the code that asked for it, by its place in the repository.
TEST_F(ExposeTest, AFailedRequestsWarningNamesTheCallersPlaceInTheRepository) {
    seedLuns(1);
    seedView("hosts", {kHostA}, 0);
    sim.armFault({"lun-map", 1, kavel::array::FaultMode::Fail, 9500, "map refused"});
    CMPIArgs *in = newArgs();
    setController(in, "ProtocolControllers", "hosts");
    setStrings(in, "LUNames", {uuid(0)});
    Outcome outcome = expose(in, newArgs());
    ASSERT_EQ(outcome.result.value.uint32, 4u);
    Strings warnings;
    for (const auto &line : recorder.traceLines())
        if (line.level == CMPI_LEV_WARNING) warnings.push_back(line.text);
    // One failed request gives exactly one warning. The assertion is fatal because the entry is
    // read below.
    ASSERT_EQ(warnings.size(), 1u);
    const std::string place = "request made at cmpi/impl/controllerconfigservice/ccs_view.cpp:";
    // The match has to begin at the start of the line, so the path must be relative to the
    // repository; a build directory in front of it would fail. The text after the colon is left
    // open, so moving code within ccs_view.cpp doesn't break the test.
    EXPECT_EQ(warnings[0].rfind(place, 0), 0u) << warnings[0];
    EXPECT_NE(warnings[0].find("map refused"), std::string::npos) << warnings[0];
}

TEST_F(ExposeTest, MalformedPortIDFailsBeforeAnyViewRequest) {
    CMPIArgs *in = newArgs();
    // The valid name comes first, so the call can't stop at the first element. No group may exist
    // afterwards, although the test makes no claim about the initiator kHostA itself.
    setStrings(in, "InitiatorPortIDs", {kHostA, "not-a-port"});
    CMPIArgs *out = newArgs();
    Outcome outcome = expose(in, out);
    EXPECT_EQ(outcome.rc, CMPI_RC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(outcome.result.value.uint32, 4u);
    EXPECT_TRUE(groupNames().empty());
    EXPECT_FALSE(hasOutput(out));
}

TEST_F(ExposeTest, MixedInitiatorTypesUndoTheNewView) {
    kavel::array::State state;
    state.initiators.push_back({kHostA, "iscsi", "linux"});
    state.initiators.push_back({"21:00:00:1b:32:01:23:45", "fcp", "linux"});
    seed(state);
    CMPIArgs *in = newArgs();
    // The second port is written without colons and in capitals but is the same as the seeded one.
    // Both initiators are therefore known, and no initiator-create appears among the requests.
    setStrings(in, "InitiatorPortIDs", {kHostA, "2100001B32012345"});
    CMPIArgs *out = newArgs();
    Outcome outcome = expose(in, out);
    EXPECT_EQ(outcome.rc, CMPI_RC_ERR_FAILED);
    EXPECT_EQ(outcome.message, " Initiators have different types.");
    EXPECT_EQ(outcome.result.value.uint32, 4u);
    // The group takes the type of the first initiator, iscsi, and adds it. The second is fcp, so
    // it is not sent at all. The undo then runs backwards: the member is removed first, with
    // force, and the group is destroyed after it.
    EXPECT_EQ(changeRequestNames(), (Strings{"igroup-create", "igroup-set-element-name", "igroup-add",
                                             "igroup-remove", "igroup-destroy"}));
    EXPECT_EQ(paramsOf("igroup-remove", "force"), Strings{"true"});
    EXPECT_TRUE(groupNames().empty());
    EXPECT_FALSE(hasOutput(out));
}

TEST_F(ExposeTest, InitiatorTypeComparisonIgnoresCase) {
    seedView("hosts", {kHostA}, 0);
    WSIList *initiators = WSIList_new();
    // buildView is called directly so that the record can hold a type in capitals. wsicalloc
    // leaves the remaining fields zero, and the strings are copied with wsistrdup because
    // freeKAVELInitiator releases them together with the record.
    auto *record = static_cast<KAVELInitiator *>(wsicalloc(1, sizeof(KAVELInitiator)));
    record->name = wsistrdup(kHostB);
    record->type = wsistrdup("ISCSI");
    record->osType = wsistrdup("linux");
    WSIList_append(initiators, record);
    kavel::array::State more;
    // The host has to exist on the storage system as well, because buildView is handed finished
    // records and here only adds them to the group.
    more.initiators.push_back({kHostB, "iscsi", "linux"});
    seed(more);

    char *name = buildView(mb(), filer, openServer(), "hosts", nullptr, initiators, &status);
    EXPECT_EQ(status.rc, CMPI_RC_OK) << message();
    EXPECT_STREQ(name, "hosts");
    EXPECT_EQ(view("hosts")->members, (Strings{kHostA, kHostB}));
    // The name comes back in memory of its own, which the caller frees; the initiator list stays
    // the caller's too.
    wsifree(name);
    WSIList_free(initiators, freeKAVELInitiator);
}

// An output argument that cannot be written after a complete build: the client is told of a failure,
// so the view must not stay behind.
TEST_F(ExposeTest, RefusedAddArgFailsTheCallAndUndoesTheView) {
    CMPIArgs *in = newArgs();
    setStrings(in, "InitiatorPortIDs", {kHostA});
    CMPIArgs *out = newArgs();
    // Armed only after the input is filled, so that putting the input together can't use the fault
    // up and it meets the writing of the result.
    broker.armFault("addArg", 1, CMPI_RC_ERR_FAILED, "no room for an argument");
    Outcome outcome = expose(in, out);
    EXPECT_EQ(outcome.rc, CMPI_RC_ERR_FAILED);
    EXPECT_EQ(outcome.message, "no room for an argument");
    EXPECT_EQ(outcome.result.value.uint32, 4u);
    EXPECT_TRUE(groupNames().empty()) << "the view is deleted again";
}

// The mapping-state refresh after a complete build only saves the cache a question: its failure leaves
// the answer a success, with the output argument, and the next look-up reads the LUN's state afresh.
TEST_F(ExposeTest, FailedRefreshAfterABuildStillAnswersSuccess) {
    seedLuns(1);
    seedView("hosts", {kHostA}, 0);
    // modifyView is called directly with a LUN path, so no LUNames have to be looked up first and
    // the failing lun-list is left for the refresh. The strings are allocated because
    // freePathParameters releases them at the end.
    PathParameters params = {wsistrdup("hosts"), WSIList_new(), nullptr, nullptr, nullptr, nullptr};
    WSIList_append(params.lunPaths, wsistrdup(lunPath(0).c_str()));
    sim.armFault({"lun-list", 1, kavel::array::FaultMode::Fail, 9500, "lun list down"});
    CMPIArgs *out = newArgs();
    uint32_t result = modifyView(mb(), &status, &params, servicePath(), filer, openServer(), out);
    EXPECT_EQ(result, 0u);
    EXPECT_EQ(status.rc, CMPI_RC_OK) << message();
    EXPECT_EQ(view("hosts")->lunPaths, Strings{lunPath(0)});
    EXPECT_EQ(outputControllers(out), Strings{"hosts"});
    bool traced = false;
    // The failure must not appear in the status, so the trace is the one place where it can be
    // seen; any line containing the storage system's text will do.
    for (const std::string &text : traceTexts()) traced = traced || text.find("lun list down") != std::string::npos;
    EXPECT_TRUE(traced) << "the refresh's failure is traced";
    freePathParameters(&params);
}

// Each array argument is bounded (KAVEL_METHOD_ARRAY_LIMIT) before any of its elements is looked up or
// created: a call naming too many is refused and changes nothing.
TEST_F(ExposeTest, ArraysLongerThanTheLimitAreRefusedBeforeAnyRequest) {
    // The variable is set for the whole process and removed on the last line of the test. Keep the
    // checks in between non-fatal, so that the removal is reached.
    setenv("KAVEL_METHOD_ARRAY_LIMIT", "2", 1);
    seedLuns(3);
    kavel::array::State known;  // the one initiator every case names exists, so only the case's array counts
    known.initiators.push_back({kHostA, "iscsi", "linux"});
    seed(known);
    const auto before = sim.dump();
    struct Case {
        const char *argument;
        std::function<void(CMPIArgs *)> set;
    };
    const Case cases[] = {
        {"InitiatorPortIDs", [&](CMPIArgs *in) { setStrings(in, "InitiatorPortIDs", {kHostA, kHostB, kHostC}); }},
        {"LUNames", [&](CMPIArgs *in) { setStrings(in, "LUNames", {uuid(0), uuid(1), uuid(2)}); }},
        {"TargetPortIDs", [&](CMPIArgs *in) { setStrings(in, "TargetPortIDs", {"a", "b", "c"}); }},
        {"DeviceNumbers", [&](CMPIArgs *in) { setStrings(in, "DeviceNumbers", {"1", "2", "3"}); }},
        {"DeviceAccesses", [&](CMPIArgs *in) { setUint16s(in, "DeviceAccesses", {0, 0, 0}); }},
    };
    for (const Case &c : cases) {
        sim.clearLog();
        CMPIArgs *in = newArgs();
        // Gives every case a valid initiator, so that only the long array can be refused. In the
        // InitiatorPortIDs case the next line sets the same argument again, this time with three
        // names.
        setStrings(in, "InitiatorPortIDs", {kHostA});
        c.set(in);
        Outcome outcome = expose(in, newArgs());
        EXPECT_EQ(outcome.rc, CMPI_RC_ERR_INVALID_PARAMETER) << c.argument;
        // The message must name the argument, the count and the limit, here 3 and 2.
        EXPECT_EQ(outcome.message, std::string("KAVEL_ControllerConfigurationService: Parameter ") + c.argument +
                                       " has 3 elements, more than the 2 a call may give (KAVEL_METHOD_ARRAY_LIMIT)");
        EXPECT_EQ(outcome.result.value.uint32, 4u) << c.argument;
        EXPECT_TRUE(changeRequests().empty()) << c.argument;
    }
    EXPECT_EQ(sim.dump(), before);
    unsetenv("KAVEL_METHOD_ARRAY_LIMIT");
}

// A call that runs past its time budget (KAVEL_METHOD_TIME_BUDGET_MS) stops before its next change and
// undoes what it did, so that the client's error means the view was not made.
TEST_F(ExposeTest, ACallPastItsTimeBudgetStopsAndUndoes) {
    setenv("KAVEL_METHOD_TIME_BUDGET_MS", "300", 1);
    seedLuns(2);
    const auto before = sim.dump();
    // The first igroup-add answers at once and the second takes 400 ms, more than the budget of
    // 300. That request still completes; the budget is noticed before the third one, so two adds
    // are expected and no lun-map.
    sim.armFault({"igroup-add", 2, kavel::array::FaultMode::Latency, 0, "", 400});
    CMPIArgs *in = newArgs();
    setStrings(in, "InitiatorPortIDs", {kHostA, kHostB, kHostC});
    setStrings(in, "LUNames", {uuid(0), uuid(1)});
    CMPIArgs *out = newArgs();
    Outcome outcome = expose(in, out);
    // Removed right after the call, before any check, so that the budget doesn't apply to what
    // follows.
    unsetenv("KAVEL_METHOD_TIME_BUDGET_MS");
    EXPECT_EQ(outcome.rc, CMPI_RC_ERR_FAILED);
    EXPECT_EQ(outcome.message, "KAVEL_ControllerConfigurationService: The call used up its time budget "
                               "(KAVEL_METHOD_TIME_BUDGET_MS, 300 ms); what it changed is undone");
    EXPECT_EQ(outcome.result.value.uint32, 4u);
    EXPECT_EQ(paramsOf("igroup-add", "initiator").size(), 2u) << "no change after the budget ran out";
    EXPECT_TRUE(paramsOf("lun-map", "path").empty());
    // The undo has to run although the budget is already spent: the group and its two members are
    // gone again. The maps are compared with those before the call, while initiators the call
    // created are not looked at.
    EXPECT_TRUE(groupNames().empty());
    EXPECT_FALSE(hasOutput(out));
    EXPECT_EQ(sim.dump().maps, before.maps);
}

}  // namespace
