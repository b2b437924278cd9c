// Indications of changes at a real CIM-XML listener, subscribed to as a client subscribes: a view that
// ExposePaths makes and HidePaths takes apart, a change made directly on the storage system, one made
// through a second object manager on the same storage system, and a job that starts and completes.
#include "api_client.h"
#include "cimxml_client.h"
#include "cimxml_listener.h"
#include "method_answer.h"
#include "product.h"

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using kavel::e2e::CimXmlListener;
using kavel::e2e::MethodAnswer;
using kavel::e2e::Product;
using kavel::e2e::ReceivedIndication;

constexpr const char *host1 = "iqn.1994-05.com.example:host1";
const kavel::array::Lun lun0{"/vol/vol0/lun0", "uuid-0", 1 << 20, ""};
constexpr const char *viewsAndUnits =
    "SourceInstance ISA CIM_SCSIProtocolController OR SourceInstance ISA CIM_ProtocolControllerForUnit";

std::string property(const std::string &name, const std::string &type, const std::string &value) {
    return "<PROPERTY NAME=\"" + name + "\" TYPE=\"" + type + "\"><VALUE>" + kavel::e2e::escapeXml(value) +
           "</VALUE></PROPERTY>";
}

std::string reference(const std::string &name, const std::string &referenceClass, const std::string &instanceName) {
    return "<PROPERTY.REFERENCE NAME=\"" + name + "\" REFERENCECLASS=\"" + referenceClass + "\"><VALUE.REFERENCE>" +
           instanceName + "</VALUE.REFERENCE></PROPERTY.REFERENCE>";
}

// Subscriptions of one listener to a product's object manager, made with CreateInstance in its interop
// namespace.
class Subscriber {
public:
    Subscriber(Product &product, const CimXmlListener &listener)
        : client_(product.cimUrl(), product.user(), product.password()) {
        destination_ = create("<INSTANCE CLASSNAME=\"CIM_ListenerDestinationCIMXML\">" +
                              property("Destination", "string", listener.url("/indications")) +
                              property("PersistenceType", "uint16", "3") + "</INSTANCE>");
    }

    void subscribe(const std::string &query) {
        const std::string filter = create("<INSTANCE CLASSNAME=\"CIM_IndicationFilter\">" +
                                          property("Query", "string", query) + property("QueryLanguage", "string", "WQL") +
                                          "</INSTANCE>");
        create("<INSTANCE CLASSNAME=\"CIM_IndicationSubscription\">" +
               reference("Filter", "CIM_IndicationFilter", filter) +
               reference("Handler", "CIM_ListenerDestination", destination_) + "</INSTANCE>");
    }

private:
    // The new instance's INSTANCENAME, as XML.
    std::string create(const std::string &instance) {
        kavel::e2e::HttpAnswer answer = client_.call(
            "CreateInstance", "interop",
            kavel::e2e::intrinsicRequest("CreateInstance", "interop",
                                         kavel::e2e::intrinsicParameter("NewInstance", instance)));
        EXPECT_EQ(answer.status, 200) << answer.error;
        pugi::xml_document document;
        document.load_string(answer.body.c_str());
        pugi::xml_node name = document.select_node("//IRETURNVALUE/INSTANCENAME").node();
        EXPECT_TRUE(name) << answer.body;
        std::ostringstream text;
        name.print(text, "", pugi::format_raw);
        return text.str();
    }

    kavel::e2e::CimXmlClient client_;
    std::string destination_;
};

// "<indication> <class of SourceInstance> <its DeviceID>" of each indication the listener took.
std::vector<std::string> told(const CimXmlListener &listener) {
    std::vector<std::string> lines;
    for (const ReceivedIndication &received : listener.received()) {
        std::string line = received.indication.className;
        if (auto source = received.indication.embedded.find("SourceInstance");
            source != received.indication.embedded.end()) {
            line += " " + source->second.className;
            if (const std::string *deviceID = source->second.find("DeviceID")) line += " " + *deviceID;
        }
        lines.push_back(line);
    }
    return lines;
}

// What the listener took after its first `before` indications, once it has taken `last` (waiting a bounded
// time for it).
std::vector<std::string> toldUntil(const CimXmlListener &listener, size_t before, const std::string &last) {
    std::vector<std::string> lines;
    for (int turn = 0; turn < 200; ++turn) {
        lines = told(listener);
        lines.erase(lines.begin(), lines.begin() + static_cast<long>(std::min(before, lines.size())));
        if (std::find(lines.begin(), lines.end(), last) != lines.end()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return lines;
}

// ExposePaths of host1 and lun0: the new view's DeviceID, "" when it failed.
std::string exposeHost1(Product &product) {
    std::string failure;
    MethodAnswer exposed = kavel::e2e::callService(
        product, std::string("ExposePaths.InitiatorPortIDs=\"") + host1 + "\",LUNames=\"uuid-0\",DeviceAccesses=2",
        &failure);
    EXPECT_EQ(exposed.returnValue, 0u) << failure << exposed.errorDescription;
    return exposed.returnValue == 0u && exposed.deviceIDs.size() == 1 ? exposed.deviceIDs[0] : "";
}

// The watcher looks at the log every 2 s: a change made at once after subscribing comes long before its next
// look, and is told only because the subscription fixed where the telling starts.
kavel::e2e::ProductOptions watchedProduct() {
    kavel::e2e::ProductOptions options;
    options.luns = {lun0};
    options.serverSettings = "[indications]\nchange-poll-interval = 2000\n";
    return options;
}

TEST(Indications, ExposePathsHidePathsAndADirectChangeReachAListener) {
    Product product(watchedProduct());
    CimXmlListener listener;
    Subscriber subscriber(product, listener);
    subscriber.subscribe(std::string("SELECT * FROM CIM_InstCreation WHERE ") + viewsAndUnits);
    subscriber.subscribe(std::string("SELECT * FROM CIM_InstModification WHERE ") + viewsAndUnits);
    subscriber.subscribe(std::string("SELECT * FROM CIM_InstDeletion WHERE ") + viewsAndUnits);
    size_t before = listener.received().size();

    const std::string view = exposeHost1(product);
    ASSERT_NE(view, "");
    // The view is made, gets its host (a modification, told when the watcher looks in between) and its LUN.
    std::vector<std::string> lines = toldUntil(listener, before, "CIM_InstCreation KAVEL_ProtocolControllerForUnit");
    std::erase(lines, "CIM_InstModification KAVEL_SCSIProtocolController " + view);
    EXPECT_EQ(lines, (std::vector<std::string>{"CIM_InstCreation KAVEL_SCSIProtocolController " + view,
                                               "CIM_InstCreation KAVEL_ProtocolControllerForUnit"}));

    before = listener.received().size();
    std::string failure;
    MethodAnswer hidden = kavel::e2e::callService(
        product, std::string("HidePaths.InitiatorPortIDs=\"") + host1 + "\"," +
                     kavel::e2e::controllerArgument("ProtocolControllers", view),
        &failure);
    ASSERT_EQ(hidden.returnValue, 0u) << failure << hidden.errorDescription;
    // The view loses its host (told as it happens, unless the view is gone by the watcher's look), then goes
    // with its unit.
    lines = toldUntil(listener, before, "CIM_InstDeletion KAVEL_SCSIProtocolController " + view);
    std::erase(lines, "CIM_InstModification KAVEL_SCSIProtocolController " + view);
    EXPECT_EQ(lines, (std::vector<std::string>{"CIM_InstDeletion KAVEL_ProtocolControllerForUnit",
                                               "CIM_InstDeletion KAVEL_SCSIProtocolController " + view}));
    EXPECT_EQ(listener.received().back().indication.embedded.at("SourceInstance").find("ElementName") != nullptr, true)
        << "the view as it was last seen";

    before = listener.received().size();
    kavel::array::testing::ApiClient other(product.array());
    ASSERT_TRUE(other.call("igroup-create", {{"initiator-group-name", "made-directly"},
                                             {"initiator-group-type", "iscsi"},
                                             {"os-type", "linux"}})
                    .passed);
    const std::string direct = "CIM_InstCreation KAVEL_SCSIProtocolController KAVEL_PC:made-directly";
    EXPECT_EQ(toldUntil(listener, before, direct), std::vector<std::string>{direct});
    EXPECT_EQ(listener.problems(), std::vector<std::string>{});
    EXPECT_EQ(product.stopServer(), 0) << product.serverLog();
}

TEST(Indications, AViewMadeThroughASecondObjectManagerReachesTheFirstOnesSubscribers) {
    Product first(watchedProduct());
    kavel::e2e::ProductOptions secondOptions;
    secondOptions.sharedStorage = &first.array();
    Product second(secondOptions);
    CimXmlListener listener;
    Subscriber subscriber(first, listener);
    subscriber.subscribe("SELECT * FROM CIM_InstCreation WHERE SourceInstance ISA CIM_SCSIProtocolController");
    const size_t before = listener.received().size();

    const std::string view = exposeHost1(second);
    ASSERT_NE(view, "");
    const std::string created = "CIM_InstCreation KAVEL_SCSIProtocolController " + view;
    EXPECT_EQ(toldUntil(listener, before, created), std::vector<std::string>{created});
    EXPECT_EQ(first.stopServer(), 0) << first.serverLog();
}

// A long volume request's job: its creation and, when its task ends, its modification to JobState 7, which
// the job-completion query selects, with the job as it was before.
TEST(Indications, AJobsStartAndCompletionReachAListener) {
    kavel::e2e::ProductOptions options = watchedProduct();
    options.tasks.slowMilliseconds = 800;
    Product product(options);
    CimXmlListener listener;
    Subscriber subscriber(product, listener);
    subscriber.subscribe("SELECT * FROM CIM_InstCreation WHERE SourceInstance ISA CIM_ConcreteJob");
    subscriber.subscribe("SELECT * FROM CIM_InstModification WHERE SourceInstance ISA CIM_ConcreteJob AND "
                         "SourceInstance.JobState = 7");
    const size_t before = listener.received().size();

    MethodAnswer made = kavel::e2e::callConfigurationService(
        product, "CreateOrModifyElementFromStoragePool.ElementName=\"big\",ElementType=2,Size=8388608," +
                     kavel::e2e::referenceArgument("InPool", Product::poolObjectPath("vol0")));
    ASSERT_EQ(made.returnValue, 4096u) << made.errorDescription;
    ASSERT_TRUE(listener.waitFor(before + 2, std::chrono::seconds(15))) << product.serverLog();
    const std::vector<ReceivedIndication> all = listener.received();
    std::vector<std::string> seen;
    for (size_t index = before; index < all.size(); ++index) {
        const ReceivedIndication &received = all[index];
        const kavel::e2e::ReceivedInstance &source = received.indication.embedded.at("SourceInstance");
        const std::string *id = source.find("InstanceID");
        const std::string *state = source.find("JobState");
        std::string line = received.indication.className + " " + source.className + " " + (id ? *id : "?") + " " +
                           (state ? *state : "?");
        if (auto previous = received.indication.embedded.find("PreviousInstance");
            previous != received.indication.embedded.end())
            line += " from " + (previous->second.find("JobState") ? *previous->second.find("JobState") : "?");
        seen.push_back(line);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"CIM_InstCreation KAVEL_ConcreteJob " + made.job + " 4",
                                              "CIM_InstModification KAVEL_ConcreteJob " + made.job + " 7 from 4"}));
    EXPECT_EQ(listener.problems(), std::vector<std::string>{});
    EXPECT_EQ(product.stopServer(), 0) << product.serverLog();
}

}  // namespace
