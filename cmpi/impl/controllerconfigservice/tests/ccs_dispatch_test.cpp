// invokeMethodImpl: the supported-method gate, the target check and the dispatch to the method bodies.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ccs_method_fixture.h"

// The tests link with --wrap=isSupportedMethod, so that a test can widen the gate; by default the
// real gate answers.
namespace {
// While this is null the real gate answers. It is a plain function pointer, so a test can only
// assign it a lambda that captures nothing; whatever such a lambda has to record must live in
// static storage, as `asked` does further down.
int (*gateOverride)(const char *methodName, const char **names) = nullptr;
}
extern "C" int __real_isSupportedMethod(const char *methodName, const char **names);
// The linker sends undefined references to isSupportedMethod here and resolves
// __real_isSupportedMethod to the library's own definition. Both declarations need C linkage,
// because the linker matches the plain symbol names.
extern "C" int __wrap_isSupportedMethod(const char *methodName, const char **names) {
    return gateOverride != nullptr ? gateOverride(methodName, names) : __real_isSupportedMethod(methodName, names);
}

namespace {

using ccs_test::kClassName;
using ccs_test::kNamespace;
using ccs_test::MethodFixture;
using ccs_test::Outcome;
using Keys = std::vector<std::pair<std::string, std::string>>;
using Strings = std::vector<std::string>;

class DispatchTest : public MethodFixture {
  protected:
    // The override is a global that outlives the test object. Clearing it here also covers a test
    // that a fatal assertion ended early, so the next test starts with the real gate again.
    void TearDown() override {
        gateOverride = nullptr;
        MethodFixture::TearDown();
    }
    // Calls invokeMethodImpl directly, so that a test can choose the target path as well as the
    // method. The status is reset first, so rc and message belong to this call alone. The
    // allocation check is a non-fatal expectation: the caller still gets its Outcome when the
    // counts differ.
    Outcome invokeOn(const CMPIObjectPath *path, const char *method) {
        resetStatus();
        long before = wsiOutstandingAllocations();
        CMPIData result = invokeMethodImpl(mb(), nullptr, &status, path, method, newArgs(), newArgs());
        EXPECT_EQ(wsiOutstandingAllocations(), before) << method << ": the filer record and copies are freed";
        return {result, status.rc, message()};
    }
    // The path holds exactly the given keys, so a test can leave one out or give it a wrong value.
    CMPIObjectPath *target(const Keys &keys) { return broker.newObjectPath(kNamespace, kClassName, keys); }
    static bool isBadNull(const CMPIData &data) { return data.type == CMPI_null && data.state == CMPI_badValue; }
};

TEST_F(DispatchTest, MethodsNotCarriedOutAnswerOneWithoutReadingAKey) {
    for (const char *method : {"AttachDevice", "DetachDevice", "ExposeDefaultLUs", "RequestStateChange", ""}) {
        recorder.clear();
        // The fault is a tripwire: the first getKey of the call would fail and show up in rc and
        // message. It is disarmed after the call because it is expected not to fire, and would
        // otherwise still be waiting in the next round.
        broker.armFault("getKey", 1, CMPI_RC_ERR_FAILED, "a key was read");
        Outcome outcome = invokeOn(target({}), method);
        broker.disarmFaults();
        EXPECT_EQ(outcome.rc, CMPI_RC_OK) << method << ": " << outcome.message;
        EXPECT_EQ(outcome.result.type, CMPI_uint32) << method;
        EXPECT_EQ(outcome.result.state, CMPI_goodValue) << method;
        // The answer is a successful CMPI status with the method's own return value 1, not a CMPI
        // error. The empty name gets the same answer as a known but unsupported one.
        EXPECT_EQ(outcome.result.value.uint32, 1u) << method;
        EXPECT_EQ(traceTexts(), Strings{"invokeMethodImpl called"}) << method;
    }
}

// Runs each bad target against all three supported methods. The trace must stop at the
// dispatcher's own line: a body writes a second line when it starts, so a single line shows that
// no body was entered.
TEST_F(DispatchTest, WrongTargetsEndBeforeAnyBody) {
    struct Case {
        const char *what;
        Keys keys;
        const char *fault;  // broker function failing once, or nullptr
        CMPIrc rc;
        const char *message;  // nullptr: the library's
        // The two "unreadable" cases use the same keys and differ only here. Failing the first
        // getKey gives CMPI_RC_ERR_FAILED, while failing the second gives the same "Instance not
        // found" as a missing SystemName. The pair therefore depends on Name being read before
        // SystemName; swapping the reads would swap the answers.
        unsigned faultAt = 1; // which call of the fault's function fails
    };
    const Case cases[] = {
        {"no SystemName", {{"Name", "KAVEL:array1"}}, nullptr, CMPI_RC_ERR_NOT_FOUND,
         "KAVEL_ControllerConfigurationService Instance not found"},
        {"Name differs", {{"Name", "KAVEL:array2"}, {"SystemName", "KAVEL:array1"}}, nullptr, CMPI_RC_ERR_NOT_FOUND,
         "KAVEL_ControllerConfigurationService Instance not found"},
        {"unknown storage system", {{"Name", "KAVEL:array9"}, {"SystemName", "KAVEL:array9"}}, nullptr,
         CMPI_RC_ERR_NOT_FOUND, nullptr},
        {"another CreationClassName",
         {{"Name", "KAVEL:array1"}, {"SystemName", "KAVEL:array1"}, {"CreationClassName", "CIM_Nothing"}}, nullptr,
         CMPI_RC_ERR_NOT_FOUND, "KAVEL_ControllerConfigurationService Instance not found"},
        {"another SystemCreationClassName",
         {{"Name", "KAVEL:array1"}, {"SystemName", "KAVEL:array1"}, {"SystemCreationClassName", "CIM_Nothing"}},
         nullptr, CMPI_RC_ERR_NOT_FOUND, "KAVEL_ControllerConfigurationService Instance not found"},
        {"undecodable system name", {{"Name", "array1"}, {"SystemName", "array1"}}, nullptr, CMPI_RC_ERR_NOT_FOUND,
         nullptr},
        {"Name unreadable", {{"Name", "KAVEL:array1"}, {"SystemName", "KAVEL:array1"}}, "getKey", CMPI_RC_ERR_FAILED,
         nullptr},
        {"SystemName unreadable", {{"Name", "KAVEL:array1"}, {"SystemName", "KAVEL:array1"}}, "getKey",
         CMPI_RC_ERR_NOT_FOUND, "KAVEL_ControllerConfigurationService Instance not found", 2},
    };
    for (const Case &c : cases) {
        for (const char *method : {"ExposePaths", "HidePaths", "DeleteProtocolController"}) {
            recorder.clear();
            // A fault fails one call, so it is armed anew for each method. Disarming after the
            // call keeps an unused one out of the next round.
            if (c.fault) broker.armFault(c.fault, c.faultAt, CMPI_RC_ERR_FAILED, "key unreadable");
            Outcome outcome = invokeOn(target(c.keys), method);
            broker.disarmFaults();
            EXPECT_TRUE(isBadNull(outcome.result)) << c.what;
            EXPECT_EQ(outcome.rc, c.rc) << c.what << ": " << outcome.message;
            if (c.message) { EXPECT_EQ(outcome.message, c.message) << c.what; }
            EXPECT_EQ(traceTexts(), Strings{"invokeMethodImpl called"}) << c.what << " " << method;
        }
    }
    // The log is not cleared in the loops, so this covers all eight targets with all three
    // methods: a wrong target is refused without asking the storage system anything.
    EXPECT_TRUE(sim.requestLog().empty());
}

TEST_F(DispatchTest, NamesInAnotherCaseReachTheirBodyWhoseAnswerPassesUnchanged) {
    struct Case {
        const char *method;
        const char *bodyTrace;
        uint32_t result;
        CMPIrc rc;
    };
    // The calls carry no arguments, so each body refuses in its own way. The three pairs of result
    // and rc differ from one another, which shows both that the right body ran and that the
    // dispatcher returned its answer as it was. The leading space in the HidePaths trace is part
    // of the text compared.
    const Case cases[] = {
        {"exposepaths", "ExposePaths operation starting...", 5, CMPI_RC_ERR_INVALID_PARAMETER},
        {"HIDEPATHS", " HidePaths operation starting", 5, CMPI_RC_ERR_FAILED},
        {"deleteProtocolController", "DeleteProtocolController operation starting...", 4, CMPI_RC_ERR_NOT_FOUND},
    };
    for (const Case &c : cases) {
        recorder.clear();
        Outcome outcome = invokeOn(servicePath(), c.method);
        EXPECT_EQ(outcome.result.type, CMPI_uint32) << c.method;
        EXPECT_EQ(outcome.result.value.uint32, c.result) << c.method;
        EXPECT_EQ(outcome.rc, c.rc) << c.method << ": " << outcome.message;
        Strings traces = traceTexts();
        // Fatal, because the next lines index the first two entries.
        ASSERT_GE(traces.size(), 2u) << c.method;
        EXPECT_EQ(traces[0], "invokeMethodImpl called");
        EXPECT_EQ(traces[1], c.bodyTrace);
    }
}

TEST_F(DispatchTest, NameThatPassesTheGateButNoBodyEndsInMethodNotFound) {
    gateOverride = [](const char *, const char **) { return 1; };
    recorder.clear();
    // The name starts with "ExposePaths", so a dispatch that compared only a prefix would wrongly
    // enter that body. The message is expected to be the bare method name.
    Outcome outcome = invokeOn(servicePath(), "ExposePathsLater");
    EXPECT_TRUE(isBadNull(outcome.result));
    EXPECT_EQ(outcome.rc, CMPI_RC_ERR_METHOD_NOT_FOUND);
    EXPECT_EQ(outcome.message, "ExposePathsLater");
    EXPECT_EQ(traceTexts(), Strings{"invokeMethodImpl called"});
}

TEST_F(DispatchTest, GateIsAskedWithTheThreeSupportedMethods) {
    // Static so that the captureless lambda can reach it, and cleared first because it keeps its
    // contents when the test is repeated in one process.
    static Strings asked;
    asked.clear();
    // The list of names ends with a null pointer, which is what stops the loop. Returning 0 closes
    // the gate, so the call ends without a body and only the list is of interest. The comparison
    // below is on a vector, so the order of the names counts too.
    gateOverride = [](const char *, const char **names) {
        for (const char **name = names; *name != nullptr; ++name) asked.push_back(*name);
        return 0;
    };
    invokeOn(servicePath(), "ExposePaths");
    EXPECT_EQ(asked, (Strings{"ExposePaths", "HidePaths", "DeleteProtocolController"}));
}

TEST_F(DispatchTest, SurvivesEveryFailingAllocation) {
    CMPIObjectPath *path = servicePath();
    // Fails the first allocation of the call, then the second, and so on, until a run makes fewer
    // than n allocations and meets no failure. If the call made 6, rounds 1 to 6 would each lose
    // one, and round 7 would count 6, find 6 >= 7 false and end the loop. The limit of 50 keeps a
    // call that keeps failing from looping forever.
    for (unsigned long n = 1;; ++n) {
        ASSERT_LT(n, 50u) << "never succeeded";
        resetStatus();
        long before = wsiOutstandingAllocations();
        wsiFailAllocationAt(n);
        CMPIData result = invokeMethodImpl(mb(), nullptr, &status, path, "DeleteProtocolController", newArgs(),
                                           newArgs());
        // Tells whether the armed failure was reached. It has to be known before the checks,
        // because a run with a lost allocation must give a bad null value and an undisturbed one
        // the body's own 4.
        bool failed = wsiAllocationCount() >= n;
        wsiFailAllocationAt(0);
        EXPECT_EQ(wsiOutstandingAllocations(), before) << "allocation " << n;
        EXPECT_NE(status.rc, CMPI_RC_OK) << "allocation " << n;  // the body always refuses: no ProtocolController
        EXPECT_FALSE(message().empty()) << "allocation " << n << ": an error without a text";
        if (!failed) {
            EXPECT_EQ(result.value.uint32, 4u);
            break;
        }
        // This also fixes where the allocations are: each one that can fail in this call comes
        // before the body. A body that allocates before refusing a missing ProtocolController may
        // need a different expectation here.
        EXPECT_TRUE(isBadNull(result)) << "allocation " << n << " fails before the body";
    }
}

// A reference to a protocol controller of another class, namespace or storage system names the view of
// its DeviceID on this storage system too: it is refused before anything is read or changed.
TEST_F(DispatchTest, ReferencesToOtherControllersAreRefusedWithNothingDone) {
    seedLuns(2);
    seedView("hosts", {ccs_test::kHostA}, 1);
    // The DeviceID is taken from a reference to the real view, so each case below is wrong only in
    // its system, namespace or class. A made-up DeviceID could be refused for its own sake and
    // prove nothing.
    const std::string deviceID =
        kavel::broker::stringOf(CMGetKey(protocolControllerPath("hosts"), "DeviceID", nullptr)).value_or("");
    ASSERT_FALSE(deviceID.empty());
    const auto controllerKeys = [&](const std::string &systemName, const std::string &creationClass) {
        return Keys{{"SystemCreationClassName", "KAVEL_StorageSystem"},
                    {"SystemName", systemName},
                    {"CreationClassName", creationClass},
                    {"DeviceID", deviceID}};
    };
    const std::string prefix = "KAVEL_ControllerConfigurationService: Parameter '";
    struct Case {
        const char *what;
        std::string nameSpace;
        std::string className;
        Keys keys;
        std::string complaint;  // after "Parameter '<name>' "
    };
    const Case cases[] = {
        {"another storage system", kNamespace, "KAVEL_SCSIProtocolController",
         controllerKeys("KAVEL:array2", "KAVEL_SCSIProtocolController"),
         "must reference a protocol controller of storage system KAVEL:array1, not KAVEL:array2."},
        {"no storage system", kNamespace, "KAVEL_SCSIProtocolController", {{"DeviceID", deviceID}},
         "must reference a protocol controller of storage system KAVEL:array1, not (none)."},
        {"another namespace", "root/other", "KAVEL_SCSIProtocolController",
         controllerKeys("KAVEL:array1", "KAVEL_SCSIProtocolController"),
         "must reference a protocol controller in namespace root/kavel, not root/other."},
        {"another class", kNamespace, "KAVEL_StorageVolume", controllerKeys("KAVEL:array1", "KAVEL_StorageVolume"),
         "must reference a KAVEL_SCSIProtocolController."},
        {"another CreationClassName", kNamespace, "KAVEL_SCSIProtocolController",
         controllerKeys("KAVEL:array1", "CIM_Nothing"), "must reference a KAVEL_SCSIProtocolController."},
    };
    // `array` tells whether the method takes its reference as an array or as a single value, and
    // `more` adds the arguments the method needs besides it.
    struct Method {
        const char *name;
        const char *argument;
        bool array;
        std::function<void(CMPIArgs *in)> more;
    };
    // The LUNs are chosen so that each call would have an effect if its reference were accepted:
    // the view maps LUN 0 only, so exposing LUN 1 would add a map, hiding LUN 0 would remove one,
    // and the delete would remove the view.
    const Method methods[] = {
        {"ExposePaths", "ProtocolControllers", true, [&](CMPIArgs *in) { setStrings(in, "LUNames", {uuid(1)}); }},
        {"HidePaths", "ProtocolControllers", true, [&](CMPIArgs *in) { setStrings(in, "LUNames", {uuid(0)}); }},
        {"DeleteProtocolController", "ProtocolController", false, [](CMPIArgs *) {}},
    };
    // Compared again after all fifteen combinations, so a change made by any of them shows.
    const std::optional<ccs_test::View> before = view("hosts");
    for (const Method &method : methods) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(method.name) + ", " + c.what);
            sim.clearLog();
            CMPIArgs *in = newArgs();
            CMPIObjectPath *reference = broker.newObjectPath(c.nameSpace, c.className, c.keys);
            if (method.array) setRefs(in, method.argument, {reference});
            else ASSERT_EQ(kavel::broker::setArg(in, method.argument, reference), CMPI_RC_OK);
            method.more(in);
            CMPIArgs *out = newArgs();
            Outcome outcome = invoke(method.name, in, out);
            EXPECT_EQ(outcome.rc, CMPI_RC_ERR_INVALID_PARAMETER);
            EXPECT_EQ(outcome.message, prefix + method.argument + "' " + c.complaint);
            EXPECT_EQ(outcome.result.value.uint32, 4u);
            EXPECT_FALSE(hasOutput(out));
            EXPECT_TRUE(sim.requestLog().empty());
        }
    }
    EXPECT_EQ(view("hosts"), before);
    // A reference without a namespace is one of the call's own namespace.
    CMPIArgs *in = newArgs();
    // This is also the counter-check for the refusals above: the same DeviceID, with the right
    // system and class, does reach the view and deletes it.
    ASSERT_EQ(kavel::broker::setArg(in, "ProtocolController",
                                    broker.newObjectPath("", "KAVEL_SCSIProtocolController",
                                                         controllerKeys("KAVEL:array1", "KAVEL_SCSIProtocolController"))),
              CMPI_RC_OK);
    Outcome deleted = invoke("DeleteProtocolController", in, newArgs());
    EXPECT_EQ(deleted.rc, CMPI_RC_OK) << deleted.message;
    EXPECT_EQ(view("hosts"), std::nullopt);
}

}  // namespace

namespace {

// A storage system whose connection values cannot make a connection: each method body says so in its
// own words, after reading its arguments and before any request.
TEST_F(DispatchTest, EachMethodReportsAConnectionThatCannotBeOpened) {
    // The host has a space and a slash in it. The record is made by the test and handed straight
    // to the bodies, bypassing invokeMethodImpl and its look-up of the storage system by name.
    KAVELFiler *unreachable = newFiler("unreachable", "no such/host", sim.port(), KAVEL_TRANSPORT_HTTP,
                                       sim.user().c_str(), sim.password().c_str(), 0);
    ASSERT_NE(unreachable, nullptr);
    struct Case {
        const char *method;
        // The bodies take their parameters in different orders (hidePaths has the path before the
        // filer) and deleteProtocolController takes no output, so each call is wrapped to give the
        // loop one signature.
        std::function<CMPIData(CMPIArgs *in, CMPIArgs *out)> body;
        std::function<void(CMPIArgs *in)> arguments;
        const char *message;
    };
    // ExposePaths gets no arguments. Over a working connection that is refused with result 5 for
    // the missing InitiatorPortIDs; here the connection message and result 4 are expected, so the
    // connection has to be tried before that check. The other two refuse a missing view reference
    // earlier, so they are given one.
    const Case cases[] = {
        {"ExposePaths",
         [&](CMPIArgs *in, CMPIArgs *out) { return exposePaths(mb(), &status, unreachable, servicePath(), in, out); },
         [](CMPIArgs *) {}, "KAVEL_ControllerConfigurationService Unable to create server connection"},
        {"HidePaths",
         [&](CMPIArgs *in, CMPIArgs *out) { return hidePaths(mb(), &status, servicePath(), unreachable, in, out); },
         [&](CMPIArgs *in) { setController(in, "ProtocolControllers", "hosts"); },
         "KAVEL_ControllerConfigurationService Unable to create server connection"},
        {"DeleteProtocolController",
         [&](CMPIArgs *in, CMPIArgs *) { return deleteProtocolController(mb(), &status, unreachable, in); },
         [&](CMPIArgs *in) { kavel::broker::setArg(in, "ProtocolController", protocolControllerPath("hosts")); },
         "KAVEL_ControllerConfigurationService: Unable to create server connection."},
    };
    for (const Case &c : cases) {
        resetStatus();
        CMPIArgs *in = newArgs();
        c.arguments(in);
        CMPIArgs *out = newArgs();
        CMPIData result = c.body(in, out);
        EXPECT_EQ(status.rc, CMPI_RC_ERR_FAILED) << c.method;
        EXPECT_EQ(message(), c.message) << c.method;
        EXPECT_EQ(result.type, CMPI_uint32) << c.method;
        EXPECT_EQ(result.value.uint32, 4u) << c.method;
        EXPECT_FALSE(hasOutput(out)) << c.method;
    }
    // The test made this record and has to free it; the bodies only borrow it.
    freeFiler(unreachable);
    EXPECT_TRUE(sim.requestLog().empty());
}

}  // namespace
