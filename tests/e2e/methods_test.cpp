// ExposePaths, HidePaths and DeleteProtocolController through wbemcli, each checked against what the
// storage system holds afterwards. Output arguments are read from the XML answer of wbemcli cmx.
#include "cimxml_client.h"
#include "method_answer.h"
#include "product.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <chrono>
#include <thread>

namespace {

using kavel::array::FaultMode;
using kavel::array::State;
using kavel::e2e::CommandResult;
using kavel::e2e::MethodAnswer;
using kavel::e2e::controllerArgument;
using kavel::e2e::Product;

// The first test expects a name of this form to be stored unchanged in a group of type "iscsi".
// Both are C strings, so comparisons with stored members go through std::string and compare
// contents, not pointers.
constexpr const char *host1 = "iqn.1994-05.com.example:host1";
constexpr const char *host2 = "iqn.1994-05.com.example:host2";

// Paths come back in the order in which the state lists its maps, and callers compare them with
// ordered vectors, so that order counts. A group without maps and a group that does not exist both
// give an empty vector, so an empty result alone does not prove that the group is there.
std::vector<std::string> mappedPaths(const State &state, const std::string &group) {
    std::vector<std::string> paths;
    for (const auto &map : state.maps)
        if (map.group == group) paths.push_back(map.path);
    return paths;
}

// GoogleTest builds a new fixture object for each test, so a test starts with its own product,
// three LUNs and no views. Within one test the state carries over from call to call and from case
// to case.
class Methods : public ::testing::Test {
protected:
    void SetUp() override {
        kavel::e2e::ProductOptions options;
        // Index 0 gives path /vol/vol0/lun0 with name uuid-0, and so on up to 2. The tests ask for
        // a LUN by its uuid and check for the path with the same number, and some expect exactly
        // three LUNs, so pairing and count must stay as they are.
        for (int index = 0; index < 3; ++index)
            options.luns.push_back({"/vol/vol0/lun" + std::to_string(index), "uuid-" + std::to_string(index),
                                    1 << 20, ""});
        product_ = std::make_unique<Product>(options);
    }

    // This also runs after an ASSERT has ended the test body early, so a server that stops with a
    // nonzero exit code is still reported, together with its log.
    void TearDown() override { EXPECT_EQ(product_->stopServer(), 0) << product_->serverLog(); }

    // A method call with its arguments in wbemcli's form: Method.name=value,...
    MethodAnswer call(const std::string &methodAndArguments) {
        // Two kinds of failure are kept apart here: text in failure fails the test at once, while
        // an error answered by the method itself stays in the returned answer, since many tests
        // expect one.
        std::string failure;
        MethodAnswer answer = kavel::e2e::callService(*product_, methodAndArguments, &failure);
        EXPECT_EQ(failure, "") << methodAndArguments;
        return answer;
    }

    // A new view for the initiators with the LUNs mapped; returns its protocol controller's DeviceID.
    std::string createView(const std::string &initiators, const std::string &luns) {
        // Both parameters arrive as lists already quoted for wbemcli: "uuid-0","uuid-1" with its
        // quotes is appended as it stands after LUNames=. A caller that forgets the quotes changes
        // what wbemcli gets to parse.
        std::string arguments = "ExposePaths.InitiatorPortIDs=" + initiators;
        // An empty list leaves the argument out altogether instead of sending LUNames with no
        // value; this is how a test gets a view without LUNs.
        if (!luns.empty()) arguments += ",LUNames=" + luns;
        MethodAnswer answer = call(arguments);
        EXPECT_EQ(answer.returnValue, 0u) << answer.errorDescription;
        EXPECT_EQ(answer.deviceIDs.size(), 1u);
        // The ASSERT macros work only in functions returning void, so the expectations above let
        // the code run on. The check for an empty list keeps a failed creation from indexing into
        // nothing; the caller then gets an empty DeviceID.
        return answer.deviceIDs.empty() ? "" : answer.deviceIDs[0];
    }

    // Takes a new snapshot from the simulator itself, not through the service under test, so a
    // wrong answer of the service cannot hide a wrong result. A snapshot kept in a variable does
    // not follow later calls.
    State state() { return product_->array().dump(); }

    std::unique_ptr<Product> product_;
};

// Both cases run against the same product, so the second view is created beside the first and maps
// the same two LUNs. The group is therefore looked up by the name taken from the DeviceID, not by
// its position.
TEST_F(Methods, ExposePathsCreatesAViewForIscsiAndFcpInitiators) {
    struct Case {
        // portID is the name as the client sends it, member the form the storage system must hold.
        // The iSCSI name is kept as it is; 2100001B32012345 becomes lower-case pairs joined by
        // colons, 21:00:00:1b:32:01:23:45.
        const char *portID;
        const char *member;
        const char *type;
    } cases[] = {
        {host1, host1, "iscsi"},
        {"2100001B32012345", "21:00:00:1b:32:01:23:45", "fcp"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type);
        // The two DeviceAccesses values match the two LUNs in number, as the service refuses lists
        // of different length. Leaving out uuid-1 shows that LUNs are chosen by name: the maps
        // must be lun0 and lun2, not the first two.
        MethodAnswer answer = call(std::string("ExposePaths.LUNames=\"uuid-0\",\"uuid-2\",InitiatorPortIDs=\"") +
                                   c.portID + "\",DeviceAccesses=2,0");
        ASSERT_EQ(answer.returnValue, 0u) << answer.errorDescription;
        ASSERT_EQ(answer.deviceIDs.size(), 1u);
        std::string group = kavel::e2e::groupOfDeviceID(answer.deviceIDs[0]);
        State now = state();
        auto found = std::find_if(now.groups.begin(), now.groups.end(), [&](auto &g) { return g.name == group; });
        // This has to be fatal, because the lines below dereference the iterator.
        ASSERT_NE(found, now.groups.end()) << group;
        EXPECT_EQ(found->type, c.type);
        EXPECT_EQ(found->members, std::vector<std::string>{c.member});
        EXPECT_EQ(mappedPaths(now, group), (std::vector<std::string>{"/vol/vol0/lun0", "/vol/vol0/lun2"}));
    }
}

TEST_F(Methods, ExposePathsModifiesAViewWithLunsOrInitiatorsButNotBoth) {
    // The view starts without LUNs, so the one map expected further down can come only from the
    // modifying call.
    std::string view = createView(std::string("\"") + host1 + "\"", "");
    std::string group = kavel::e2e::groupOfDeviceID(view);
    EXPECT_TRUE(mappedPaths(state(), group).empty());

    // Passing ProtocolControllers makes ExposePaths change that view instead of creating one,
    // which is why InitiatorPortIDs may be missing here although a creating call needs it.
    MethodAnswer addLun = call("ExposePaths.LUNames=\"uuid-1\"," + controllerArgument("ProtocolControllers", view));
    EXPECT_EQ(addLun.returnValue, 0u) << addLun.errorDescription;
    // The answer must name the same view again; a different DeviceID would mean that a second view
    // had been made.
    EXPECT_EQ(addLun.deviceIDs, std::vector<std::string>{view});
    EXPECT_EQ(mappedPaths(state(), group), std::vector<std::string>{"/vol/vol0/lun1"});

    MethodAnswer addInitiator = call(std::string("ExposePaths.InitiatorPortIDs=\"") + host2 + "\"," +
                                     controllerArgument("ProtocolControllers", view));
    EXPECT_EQ(addInitiator.returnValue, 0u) << addInitiator.errorDescription;
    // The members are compared in order, with the added host after the first one. at(0) throws if
    // no group is left, where plain indexing would be undefined.
    EXPECT_EQ(state().groups.at(0).members, (std::vector<std::string>{host1, host2}));

    // uuid-2 is not mapped in this view yet, so if the service carried out the LUN half before
    // refusing the combination, lun2 would show up in the maps checked below.
    MethodAnswer both = call(std::string("ExposePaths.LUNames=\"uuid-2\",InitiatorPortIDs=\"iqn.2000-01.com.example:x\",") +
                             controllerArgument("ProtocolControllers", view));
    EXPECT_EQ(both.errorCode, 4u);
    EXPECT_EQ(both.errorDescription, "KAVEL_ControllerConfigurationService Modify operation can only specify ONE of "
                                     "the following parameters:LUNames, InitiatorPortIDs");
    EXPECT_EQ(mappedPaths(state(), group), std::vector<std::string>{"/vol/vol0/lun1"});
}

// The steps build on one another: the first takes away one of two LUNs, the next one of two
// initiators, and the view must outlive both. Reordering them changes what the later expectations
// mean.
TEST_F(Methods, HidePathsUnmapsLunsRemovesInitiatorsAndRemovesTheView) {
    std::string view = createView(std::string("\"") + host1 + "\",\"" + host2 + "\"", "\"uuid-0\",\"uuid-1\"");
    std::string group = kavel::e2e::groupOfDeviceID(view);

    MethodAnswer unmap = call("HidePaths.LUNames=\"uuid-0\"," + controllerArgument("ProtocolControllers", view));
    EXPECT_EQ(unmap.returnValue, 0u) << unmap.errorDescription;
    EXPECT_EQ(unmap.deviceIDs, std::vector<std::string>{view});
    EXPECT_EQ(mappedPaths(state(), group), std::vector<std::string>{"/vol/vol0/lun1"});

    MethodAnswer removeOne =
        call(std::string("HidePaths.InitiatorPortIDs=\"") + host1 + "\"," + controllerArgument("ProtocolControllers", view));
    EXPECT_EQ(removeOne.returnValue, 0u) << removeOne.errorDescription;
    ASSERT_EQ(state().groups.size(), 1u);
    EXPECT_EQ(state().groups[0].members, std::vector<std::string>{host2});

    // Removing the last initiator removes the view with it.
    MethodAnswer removeLast =
        call(std::string("HidePaths.InitiatorPortIDs=\"") + host2 + "\"," + controllerArgument("ProtocolControllers", view));
    EXPECT_EQ(removeLast.returnValue, 0u) << removeLast.errorDescription;
    // The answer still names the view, although the storage system no longer holds a group for it.
    EXPECT_EQ(removeLast.deviceIDs, std::vector<std::string>{view});
    EXPECT_TRUE(state().groups.empty());
    // The map of lun1 was never hidden by name, so it has to disappear together with the view.
    EXPECT_TRUE(state().maps.empty());

    // The first view is gone by now, so a new one is needed to try HidePaths with nothing but the
    // controller. Without LUNames and InitiatorPortIDs the call removes the whole view, although
    // it still has an initiator and a LUN.
    std::string second = createView(std::string("\"") + host1 + "\"", "\"uuid-2\"");
    MethodAnswer removeView = call("HidePaths." + controllerArgument("ProtocolControllers", second));
    EXPECT_EQ(removeView.returnValue, 0u) << removeView.errorDescription;
    EXPECT_TRUE(state().groups.empty());
    EXPECT_TRUE(state().maps.empty());
    // Hiding takes away maps and groups but leaves the LUNs themselves, so the three from SetUp
    // must still be there.
    EXPECT_EQ(state().luns.size(), 3u);
}

TEST_F(Methods, DeleteProtocolControllerRemovesAViewWithEverythingInItButKeepsTheLuns) {
    std::string view = createView(std::string("\"") + host1 + "\",\"" + host2 + "\"", "\"uuid-0\",\"uuid-1\"");
    // A second view with its own initiator and LUN shows that the deletion is confined to the view
    // named: one group and one map must remain, and the group must be this one.
    std::string other = createView("\"iqn.2000-01.com.example:other\"", "\"uuid-2\"");
    // DeleteUnits=true is the value that could cost LUNs, and the test still expects three
    // afterwards. The argument here is ProtocolController with a single reference, unlike the
    // ProtocolControllers array of the other two methods.
    MethodAnswer answer =
        call("DeleteProtocolController.DeleteUnits=true," + controllerArgument("ProtocolController", view));
    EXPECT_EQ(answer.returnValue, 0u) << answer.errorDescription;
    EXPECT_TRUE(answer.deviceIDs.empty());
    State now = state();
    ASSERT_EQ(now.groups.size(), 1u);
    EXPECT_EQ(now.groups[0].name, kavel::e2e::groupOfDeviceID(other));
    EXPECT_EQ(now.maps.size(), 1u);
    EXPECT_EQ(now.luns.size(), 3u);
}

TEST_F(Methods, ErrorsReachTheClientWithTheMethodsCodeAndMessageAndChangeNothing) {
    struct Case {
        std::string arguments;
        unsigned code;
        std::string description;
    } cases[] = {
        {"ExposePaths.LUNames=\"uuid-0\"", 4,
         "KAVEL_ControllerConfigurationService: InitiatorPortIDs cannot be empty creating a view"},
        {std::string("ExposePaths.LUNames=\"uuid-0\",InitiatorPortIDs=\"") + host1 + "\",DeviceAccesses=3", 2,
         "KAVEL_ControllerConfigurationService 'Read Only' and 'No Access' are not supported."},
        {std::string("ExposePaths.LUNames=\"uuid-0\",\"uuid-1\",InitiatorPortIDs=\"") + host1 + "\",DeviceAccesses=2", 4,
         "KAVEL_ControllerConfigurationService LUNames size is not equal to DeviceAccesses size."},
        {"HidePaths.LUNames=\"uuid-0\"", 1, "KAVEL_ControllerConfigurationService: One ProtocolController must be specified"},
        {"DeleteProtocolController.DeleteUnits=false", 6,
         "KAVEL_ControllerConfigurationService: Parameter 'ProtocolController' is missing."},
    };
    // No case may leave a view behind. They share one storage system, so a group created by
    // mistake would also make the cases after it fail.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.arguments);
        MethodAnswer answer = call(c.arguments);
        // errorCode is empty when the method answered without an error, and an empty optional
        // equals no number, so a call that wrongly succeeds fails here too.
        EXPECT_EQ(answer.errorCode, c.code);
        EXPECT_EQ(answer.errorDescription, c.description);
        EXPECT_TRUE(state().groups.empty());
    }
    // A method the class declares but the service does not carry out answers "not supported" without error.
    CommandResult unsupported = product_->wbemcli("cm", Product::serviceObjectPath(), {"StartService"});
    // The 1 is the method's return value and not a CIM error, so wbemcli itself still exits with 0
    // and prints the value on its standard output.
    EXPECT_EQ(unsupported.exitCode, 0) << unsupported.err;
    EXPECT_NE(unsupported.out.find("StartService: 1"), std::string::npos) << unsupported.out;
}

// A null element of a reference array reaches the provider as a null, not as a missing element; an
// untyped empty array is typed from the method's declaration.
TEST_F(Methods, NullAndUntypedArrayElementsReachTheServiceAsTheClientSentThem) {
    // These two arguments make a complete creating call on their own, so the ProtocolControllers
    // parameter appended by a case alone decides between refusal and a new view.
    const std::string exposeArguments = "<PARAMVALUE NAME=\"LUNames\" PARAMTYPE=\"string\"><VALUE.ARRAY>"
                                        "<VALUE>uuid-0</VALUE></VALUE.ARRAY></PARAMVALUE>"
                                        "<PARAMVALUE NAME=\"InitiatorPortIDs\" PARAMTYPE=\"string\"><VALUE.ARRAY>"
                                        "<VALUE>" + std::string(host1) + "</VALUE></VALUE.ARRAY></PARAMVALUE>";
    // groups is the total after the case, not the number it adds. The two refused cases come first
    // and leave 0, then the empty array creates the one view; in another order the totals would no
    // longer hold.
    struct Case {
        const char *what;
        std::string controllers;
        std::string answered;
        size_t groups;
    } cases[] = {
        {"a typed null reference",
         "<PARAMVALUE NAME=\"ProtocolControllers\" PARAMTYPE=\"reference\"><VALUE.REFARRAY><VALUE.NULL/>"
         "</VALUE.REFARRAY></PARAMVALUE>",
         "<ERROR CODE=\"4\" DESCRIPTION=\"KAVEL_ControllerConfigurationService: ProtocolControllers element is NULL\"",
         0},
        {"an untyped null", "<PARAMVALUE NAME=\"ProtocolControllers\"><VALUE.ARRAY><VALUE.NULL/></VALUE.ARRAY>"
                            "</PARAMVALUE>",
         "<ERROR CODE=\"4\" DESCRIPTION=\"KAVEL_ControllerConfigurationService: ProtocolControllers element is NULL\"",
         0},
        {"an untyped empty array", "<PARAMVALUE NAME=\"ProtocolControllers\"><VALUE.ARRAY></VALUE.ARRAY></PARAMVALUE>",
         "<RETURNVALUE PARAMTYPE=\"uint32\"><VALUE>0</VALUE></RETURNVALUE>", 1},
    };
    // The parameters are written out as XML so that a VALUE.NULL element or a missing PARAMTYPE
    // goes out just as the case has it.
    kavel::e2e::CimXmlClient client(product_->cimUrl(), product_->user(), product_->password());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        kavel::e2e::HttpAnswer answer =
            client.call("ExposePaths", "root/kavel:KAVEL_ControllerConfigurationService",
                        kavel::e2e::methodRequest("ExposePaths", "root/kavel", Product::serviceInstanceNameXml(),
                                                  exposeArguments + c.controllers));
        EXPECT_NE(answer.body.find(c.answered), std::string::npos) << answer.body << answer.error;
        EXPECT_EQ(state().groups.size(), c.groups);
    }
    // A null initiator name is skipped, not taken for an empty name.
    kavel::e2e::HttpAnswer skipped = client.call(
        "ExposePaths", "root/kavel:KAVEL_ControllerConfigurationService",
        kavel::e2e::methodRequest("ExposePaths", "root/kavel", Product::serviceInstanceNameXml(),
                                  "<PARAMVALUE NAME=\"LUNames\" PARAMTYPE=\"string\"><VALUE.ARRAY><VALUE>uuid-1"
                                  "</VALUE></VALUE.ARRAY></PARAMVALUE><PARAMVALUE NAME=\"InitiatorPortIDs\" "
                                  "PARAMTYPE=\"string\"><VALUE.ARRAY><VALUE>" + std::string(host2) +
                                      "</VALUE><VALUE.NULL/></VALUE.ARRAY></PARAMVALUE>"));
    EXPECT_NE(skipped.body.find("<RETURNVALUE PARAMTYPE=\"uint32\"><VALUE>0</VALUE></RETURNVALUE>"), std::string::npos)
        << skipped.body;
    State now = state();
    // One group comes from the untyped empty array above, the other from the call just made. They
    // are told apart by their member, since the first was created for host1 and this one for
    // host2.
    ASSERT_EQ(now.groups.size(), 2u);
    auto withHost2 = std::find_if(now.groups.begin(), now.groups.end(), [](auto &g) {
        return std::find(g.members.begin(), g.members.end(), host2) != g.members.end();
    });
    ASSERT_NE(withHost2, now.groups.end());
    // Comparing the whole list matters: had the null been taken for an empty name, a second member
    // would stand beside host2.
    EXPECT_EQ(withHost2->members, std::vector<std::string>{host2});
}

// Two clients at once on one view: a HidePaths of host1 and host2, slowed down on its second removal,
// while another client puts host1 back. host1 stays, and the HidePaths of host3 that follows keeps the
// view with its LUN for host1.
TEST_F(Methods, AHostPutBackDuringAnotherClientsHidePathsKeepsItsView) {
    const std::string host3 = "iqn.1994-05.com.example:host3";
    std::string view = createView(std::string("\"") + host1 + "\",\"" + host2 + "\",\"" + host3 + "\"", "\"uuid-0\"");
    std::string group = kavel::e2e::groupOfDeviceID(view);
    // The loop below counts igroup-remove requests in the log, so requests from before the slowed
    // call must not be in it.
    product_->array().clearLog();
    // The delay falls on the second removal. By then host1 has been taken out and the removal of
    // host2 is still under way, which leaves a gap in which the other client can put host1 back.
    product_->array().armFault({"igroup-remove", 2, FaultMode::Latency, 0, "", 3000});
    MethodAnswer hide;
    // The thread writes hide and uses locals of this test by reference, so hide may be read only
    // after the join. No ASSERT may stand between here and the join: it would return from the test
    // and destroy a running thread, which ends the process.
    std::thread slowHide([&] {
        hide = call(std::string("HidePaths.InitiatorPortIDs=\"") + host1 + "\",\"" + host2 + "\"," +
                    controllerArgument("ProtocolControllers", view));
    });
    // Waits until the second removal shows in the log, so that host1 is not put back too early. It
    // looks up to 500 times with 10 ms between looks, about five seconds in all, and then goes on
    // in either case.
    for (int wait = 0; wait < 500; ++wait) {
        size_t removals = 0;
        for (const auto &request : product_->array().requestLog()) removals += request.name == "igroup-remove";
        if (removals >= 2) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    MethodAnswer putBack = call(std::string("ExposePaths.InitiatorPortIDs=\"") + host1 + "\"," +
                                controllerArgument("ProtocolControllers", view));
    slowHide.join();
    EXPECT_EQ(putBack.returnValue, 0u) << putBack.errorDescription;
    EXPECT_EQ(hide.returnValue, 0u) << hide.errorDescription;

    // host3 and the returned host1 should be the members now. Removing the last initiator removes
    // the view, so if the service went by a member list without host1, this call would take the
    // view and its LUN away from host1.
    MethodAnswer hideLast = call(std::string("HidePaths.InitiatorPortIDs=\"") + host3 + "\"," +
                                 controllerArgument("ProtocolControllers", view));
    EXPECT_EQ(hideLast.returnValue, 0u) << hideLast.errorDescription;
    State now = state();
    ASSERT_EQ(now.groups.size(), 1u) << "host1 lost its view";
    EXPECT_EQ(now.groups[0].members, std::vector<std::string>{host1});
    EXPECT_EQ(mappedPaths(now, group), std::vector<std::string>{"/vol/vol0/lun0"});
}

// A reference names its object with its namespace and storage system: one of another namespace or system
// (wbemcli reads "root/kavel:..." as host root and namespace kavel) is refused and the view is left as it was.
TEST_F(Methods, ReferencesToAnotherNamespaceOrSystemAreRefused) {
    std::string view = createView(std::string("\"") + host1 + "\"", "\"uuid-0\"");
    // keys and rest surround the SystemName, so a case varies just the namespace and the system.
    // Class and DeviceID fit the existing view, which leaves the varied part as the reason for a
    // refusal.
    const std::string keys = ":KAVEL_SCSIProtocolController.SystemCreationClassName=\"KAVEL_StorageSystem\",SystemName=\"";
    const std::string rest = "\",CreationClassName=\"KAVEL_SCSIProtocolController\",DeviceID=\"" + view + "\"";
    struct Case {
        std::string reference;
        std::string complaint;
    } cases[] = {
        {"root/kavel" + keys + "KAVEL:array1" + rest, "in namespace root/kavel, not kavel."},
        {"localhost/root/other" + keys + "KAVEL:array1" + rest, "in namespace root/kavel, not root/other."},
        {"localhost/root/kavel" + keys + "KAVEL:array2" + rest, "of storage system KAVEL:array1, not KAVEL:array2."},
    };
    const State before = state();
    for (const Case &c : cases) {
        // The reference is the last argument in all three texts, so it can simply be appended;
        // with three references this makes nine calls. Each would change something if accepted:
        // unmap lun0, map lun1 or delete the view.
        for (const std::string &method : {std::string("HidePaths.LUNames=\"uuid-0\",ProtocolControllers="),
                                          std::string("ExposePaths.LUNames=\"uuid-1\",ProtocolControllers="),
                                          std::string("DeleteProtocolController.ProtocolController=")}) {
            SCOPED_TRACE(method + c.reference);
            MethodAnswer answer = call(method + c.reference);
            EXPECT_EQ(answer.errorCode, 4u);
            EXPECT_NE(answer.errorDescription.find("must reference a protocol controller " + c.complaint),
                      std::string::npos)
                << answer.errorDescription;
            EXPECT_EQ(mappedPaths(state(), kavel::e2e::groupOfDeviceID(view)), mappedPaths(before, kavel::e2e::groupOfDeviceID(view)));
            EXPECT_EQ(state().groups.size(), 1u);
        }
    }
}

// A type the client gives a value is the type the service checks: a string where a uint16 array or a
// boolean is declared is refused, not converted.
TEST_F(Methods, ArgumentsTypedByTheClientAreCheckedAsTyped) {
    kavel::e2e::CimXmlClient client(product_->cimUrl(), product_->user(), product_->password());
    // Returns the answer's body unparsed, so the expectations below search for XML text.
    const auto invoke = [&](const std::string &method, const std::string &arguments) {
        return client.call(method, "root/kavel:KAVEL_ControllerConfigurationService",
                           kavel::e2e::methodRequest(method, "root/kavel", Product::serviceInstanceNameXml(), arguments))
            .body;
    };
    const std::string initiator = kavel::e2e::stringArrayParameter("InitiatorPortIDs", {host1});
    struct Case {
        const char *method;
        std::string arguments;
        std::string error;
    } cases[] = {
        {"ExposePaths",
         kavel::e2e::stringArrayParameter("LUNames", {"uuid-0"}) + initiator +
             kavel::e2e::stringArrayParameter("DeviceAccesses", {"2"}),
         "KAVEL_ControllerConfigurationService: Parameter DeviceAccesses must be type uint16"},
        {"ExposePaths", kavel::e2e::uint16ArrayParameter("LUNames", {0}) + initiator,
         "KAVEL_ControllerConfigurationService: Parameter LUNames must be type String Array"},
    };
    // Apart from the one wrongly typed parameter the arguments form a complete creating call, so a
    // service that converted the value would leave a group behind.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.arguments);
        std::string body = invoke(c.method, c.arguments);
        EXPECT_NE(body.find("<ERROR CODE=\"4\" DESCRIPTION=\"" + c.error + "\""), std::string::npos) << body;
        EXPECT_TRUE(state().groups.empty());
    }
    std::string view = createView(std::string("\"") + host1 + "\"", "\"uuid-0\"");
    const std::string reference = "<PARAMVALUE NAME=\"ProtocolController\" PARAMTYPE=\"reference\"><VALUE.REFERENCE>" +
                                  kavel::e2e::instanceNameXml("KAVEL_SCSIProtocolController",
                                                              {{"SystemCreationClassName", "KAVEL_StorageSystem"},
                                                               {"SystemName", kavel::e2e::systemName},
                                                               {"CreationClassName", "KAVEL_SCSIProtocolController"},
                                                               {"DeviceID", view}}) +
                                  "</VALUE.REFERENCE></PARAMVALUE>";
    // The same deletion is sent twice with the same text, true, and differs only in PARAMTYPE. The
    // refusal as string followed by success as boolean shows that the declared type decides, not
    // whether the text could be converted.
    std::string refused = invoke("DeleteProtocolController",
                                 reference + "<PARAMVALUE NAME=\"DeleteUnits\" PARAMTYPE=\"string\"><VALUE>true</VALUE>"
                                             "</PARAMVALUE>");
    // The body is compared as raw XML, where the apostrophes of the message stand as entities.
    // Tests that go through wbemcli compare such messages with plain apostrophes.
    EXPECT_NE(refused.find("<ERROR CODE=\"4\" DESCRIPTION=\"KAVEL_ControllerConfigurationService: Parameter "
                           "&apos;DeleteUnits&apos; must be of type boolean.\""),
              std::string::npos)
        << refused;
    EXPECT_EQ(state().groups.size(), 1u);
    std::string deleted = invoke("DeleteProtocolController",
                                 reference + "<PARAMVALUE NAME=\"DeleteUnits\" PARAMTYPE=\"boolean\"><VALUE>true</VALUE>"
                                             "</PARAMVALUE>");
    EXPECT_NE(deleted.find("<RETURNVALUE PARAMTYPE=\"uint32\"><VALUE>0</VALUE></RETURNVALUE>"), std::string::npos)
        << deleted;
    EXPECT_TRUE(state().groups.empty());
}

// An initiator name with a character XML 1.0 cannot carry, however the client wrote it, is refused before
// the storage system is asked anything about it; a good name in the same call is not created either.
TEST_F(Methods, InitiatorNamesXmlCannotCarryAreRefusedBeforeAnyRequest) {
    kavel::e2e::CimXmlClient client(product_->cimUrl(), product_->user(), product_->password());
    const std::string refusal = "<ERROR CODE=\"4\" DESCRIPTION=\"KAVEL_ControllerConfigurationService InitiatorPortIDs "
                                "must hold only characters that XML 1.0 can carry\"";
    // The first three are written as numeric character references, the last two are put into the
    // request as raw bytes, so both ways of writing such a character are tried.
    for (const std::string &written : {std::string("&#xFFFF;"), std::string("&#xD800;"), std::string("&#xFFFE;"),
                                       std::string("\xef\xbf\xbf"), std::string("\xed\xa0\x80")}) {
        SCOPED_TRACE(written);
        // Cleared in each pass, so the requests checked below belong to this call.
        product_->array().clearLog();
        // The valid host2 stands before the bad name on purpose: a service that checked and
        // created name by name would already have made host2 when it reached the bad one.
        const std::string arguments =
            kavel::e2e::stringArrayParameter("LUNames", {"uuid-0"}) +
            "<PARAMVALUE NAME=\"InitiatorPortIDs\" PARAMTYPE=\"string\"><VALUE.ARRAY><VALUE>" + std::string(host2) +
            "</VALUE><VALUE>iqn.1994-05.com.example:" + written + "</VALUE></VALUE.ARRAY></PARAMVALUE>";
        kavel::e2e::HttpAnswer answer =
            client.call("ExposePaths", "root/kavel:KAVEL_ControllerConfigurationService",
                        kavel::e2e::methodRequest("ExposePaths", "root/kavel", Product::serviceInstanceNameXml(), arguments));
        EXPECT_NE(answer.body.find(refusal), std::string::npos) << answer.body << answer.error;
        // Look-ups, whose names end in "-list", are allowed; a request of another name would mean
        // that the call had begun to change the storage system before refusing.
        for (const auto &request : product_->array().requestLog())
            EXPECT_TRUE(request.name.ends_with("-list")) << request.name;
        State now = state();
        EXPECT_TRUE(now.initiators.empty());
        EXPECT_TRUE(now.groups.empty());
    }
    // wbemcli sends the bytes as they are given.
    MethodAnswer answer = call(std::string("ExposePaths.LUNames=\"uuid-0\",InitiatorPortIDs=\"") + host1 +
                               "\xef\xbf\xbf\"");
    EXPECT_EQ(answer.errorCode, 4u);
    EXPECT_TRUE(state().initiators.empty());
}

TEST_F(Methods, AFailureOnTheStorageSystemRollsTheWholeCallBack) {
    // The fault hits the second lun-map, so the group and the first map already exist when the
    // call fails and there is something to roll back. With the first one failing, no unmap would
    // be needed.
    product_->array().armFault({"lun-map", 2, FaultMode::Fail, kavel::array::kLunIdInUse, "LUN id 1 is in use"});
    MethodAnswer answer = call(std::string("ExposePaths.LUNames=\"uuid-0\",\"uuid-1\",InitiatorPortIDs=\"") + host1 + "\"");
    ASSERT_TRUE(answer.errorCode.has_value());
    EXPECT_NE(answer.errorDescription.find("LUN id 1 is in use"), std::string::npos) << answer.errorDescription;
    // The client sees the storage system by its registry name; where in the source the request was
    // made stays in the log.
    EXPECT_NE(answer.errorDescription.find("LUN id 1 is in use [request lun-map] (storage system array1)"), std::string::npos)
        << answer.errorDescription;
    EXPECT_EQ(answer.errorDescription.find(".cpp"), std::string::npos) << answer.errorDescription;
    // The log must name the source file that made the request, so moving or renaming that file
    // means changing this text as well.
    EXPECT_NE(product_->serverLog().find("request made at cmpi/impl/controllerconfigservice/ccs_view.cpp:"),
              std::string::npos)
        << product_->serverLog();
    State now = state();
    EXPECT_TRUE(now.groups.empty());
    EXPECT_TRUE(now.maps.empty());
    // The empty state above would also result if nothing had been created. The lun-unmap in the
    // log shows that the first map was made and then taken back.
    std::vector<std::string> requests;
    for (const auto &request : product_->array().requestLog()) requests.push_back(request.name);
    EXPECT_NE(std::find(requests.begin(), requests.end(), "lun-unmap"), requests.end());
}

// An FCP host sees the LUNs of all its views through the same target ports: a new view takes LUN ids the
// host does not see yet, and joining a view whose ids it sees already for other LUNs is refused as a whole.
TEST_F(Methods, AHostInTwoViewsNeverSeesTwoLunsAtOneId) {
    // The client's form and the stored form of one host: calls use the first, while the error
    // message further down names the host in the second.
    const std::string fcpHost = "2100001B32012345";
    const std::string storedHost = "21:00:00:1b:32:01:23:45";
    // lun0 is shown to the FCP host at id 0, and lun1 is also at id 0, but for another host, which
    // is no conflict. The third view is for the FCP host again, so lun2 has to move on to id 1.
    std::string first = createView("\"" + fcpHost + "\"", "\"uuid-0\"");
    std::string other = createView("\"2100001B32099999\"", "\"uuid-1\"");
    std::string second = createView("\"" + fcpHost + "\"", "\"uuid-2\"");
    State before = state();
    EXPECT_EQ(mappedPaths(before, kavel::e2e::groupOfDeviceID(second)), std::vector<std::string>{"/vol/vol0/lun2"});
    for (const auto &map : before.maps) {
        if (map.group == kavel::e2e::groupOfDeviceID(second)) {
            EXPECT_EQ(map.lunId, 1u) << "LUN 0 shows lun0 already";
        }
    }

    // Joining would show the host lun1 at id 0, where it sees lun0 through its first view. The ids
    // of an existing view are not moved to make room, so the call must fail.
    MethodAnswer join = call("ExposePaths.InitiatorPortIDs=\"" + fcpHost + "\"," + controllerArgument("ProtocolControllers", other));
    ASSERT_TRUE(join.errorCode.has_value());
    EXPECT_NE(join.errorDescription.find("initiator '" + storedHost + "' would see two LUNs at LUN id 0"), std::string::npos)
        << join.errorDescription;
    // Compares the complete state, not just the groups, so a partly made change that was left
    // behind would show.
    EXPECT_EQ(state(), before);
}

} // namespace
