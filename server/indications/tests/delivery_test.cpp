// Delivery of indications to real CIM-XML listeners on loopback: subscriptions made over HTTP, indications
// published to the server's dispatcher, export requests checked by the listener as they arrive.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "cimxml_listener.h"
#include "server/indications/tests/indication_server.h"
#include "server/indications/dispatcher.h"
#include "server/cimxml/cimxml.h"
#include "broker.h"
#include "cmpimacs.h"

namespace kavel::cimom {
namespace {

using e2e::CimXmlListener;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The ISA condition takes subclasses as well, which is why the tests can publish
// KAVEL_StorageVolume and still have it pass, while CIM_StoragePool does not.
const char *const kVolumeCreations = "SELECT * FROM CIM_InstCreation WHERE SourceInstance ISA CIM_StorageVolume";
constexpr const char *kSource = "root/kavel";

Instance instanceOf(const std::string &className, std::vector<Property> properties) {
    Instance instance;
    instance.className = className;
    instance.properties = std::move(properties);
    return instance;
}

Value text(const std::string &value) { return Value::scalar(CimType::String, value); }

// A CIM_InstCreation of an instance of the class, told apart by its DeviceID.
Instance creationOf(const std::string &className, const std::string &deviceId) {
    // Values are held as text beside their CIM type, so even the Uint64 block size is given as a
    // string.
    Instance source = instanceOf(className, {propertyOf("DeviceID", text(deviceId)),
                                             propertyOf("BlockSize", Value::scalar(CimType::Uint64, "512"))});
    // The identifier is derived from the DeviceID, "v3" giving "id-v3", so a test can tell that
    // the outer indication and its embedded instance belong together.
    return instanceOf("CIM_InstCreation",
                      {propertyOf("SourceInstance", embeddedInstance(source)),
                       propertyOf("IndicationIdentifier", text("id-" + deviceId)),
                       propertyOf("IndicationTime", Value::scalar(CimType::Datetime, "20270103220000.000000+000"))});
}

// The DeviceIDs of the instances the listener received, in the order received.
std::vector<std::string> deviceIds(const CimXmlListener &listener) {
    std::vector<std::string> ids;
    for (const auto &received : listener.received()) {
        // An indication without a SourceInstance becomes "?" rather than being skipped, so a
        // comparison with the expected list fails at that position instead of closing up the gap.
        auto source = received.indication.embedded.find("SourceInstance");
        ids.push_back(source == received.indication.embedded.end() ? "?" : source->second.properties.at("DeviceID"));
    }
    return ids;
}

// The range is half open, as in publishVolumes(): numbered("v", 0, 3) is v0, v1, v2, so the same
// two bounds serve for publishing and for checking.
std::vector<std::string> numbered(const std::string &prefix, int from, int to) {
    std::vector<std::string> names;
    for (int i = from; i < to; ++i) names.push_back(prefix + std::to_string(i));
    return names;
}

// Waits until the condition holds, or the limit has passed.
bool eventually(const std::function<bool()> &condition, std::chrono::milliseconds limit = seconds(20)) {
    auto end = std::chrono::steady_clock::now() + limit;
    // The condition is evaluated once more after each sleep, before the clock is looked at, so one
    // that comes true during the last sleep still counts, and one that already holds returns
    // without sleeping.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(milliseconds(20));
    }
    return true;
}

// Gives a ready PROPERTY element for the last argument of subscriptionInstance(). In these tests 2
// is Ignore, 3 is Disable and 4 is Remove.
std::string policy(int value) { return property("OnFatalErrorPolicy", "uint16", std::to_string(value)); }

// The listener is a member, so it is up and has its URL before SetUp() starts the server. Tests
// then subscribe over HTTP, publish directly to the dispatcher, and watch both the listener's
// record and the dispatcher's counters, as delivery goes on in the background.
class Delivery : public IndicationServerTest {
protected:
    CimXmlListener listener;

    void configure() override {
        // Two retries after the first attempt make three attempts a second apart, so an indication
        // to a dead listener is given up after about 2 s. Several waits and counts below are built
        // on these two numbers.
        config.indications.deliveryRetryAttempts = 2;
        config.indications.deliveryRetryIntervalSeconds = 1;
    }

    // Asks the current server each time. A reference kept across start() or server.reset() would
    // point into a destroyed server.
    indications::IndicationDispatcher &dispatcher() { return server->indicationDispatcher(); }

    // A filter, a destination at the URL and a subscription between them; the subscription's name.
    std::string subscribe(const std::string &url, const std::string &query = kVolumeCreations,
                          const std::string &subscriptionProperties = "", int persistence = 2) {
        // The counter runs for the whole process, not per test, so names never repeat between
        // calls, and the number a test gets depends on the subscribe() calls made before it.
        static int made = 0;
        std::string suffix = std::to_string(++made);
        std::string filter = create(filterInstance("filter" + suffix, query));
        std::string handler = create(destinationInstance("listener" + suffix, url, persistence));
        // create() returns the new instance's name as XML. The filter's and handler's go into the
        // subscription as references, and the subscription's own can be handed to instanceName()
        // or stateOf().
        return create(subscriptionInstance(filter, handler, subscriptionProperties));
    }

    void publishVolumes(int from, int to) {
        // Published one by one from the calling thread, so ascending numbers are also the order in
        // which the listener has to see them.
        for (int i = from; i < to; ++i) dispatcher().publish(kSource, creationOf("KAVEL_StorageVolume", "v" + std::to_string(i)));
    }

    void expectNoProblems(const CimXmlListener &checked) {
        // ADD_FAILURE does not end the test, so every problem the listener noted is reported, not
        // just the first.
        for (const auto &problem : checked.problems()) ADD_FAILURE() << problem;
    }

    // The subscription's SubscriptionState, or -1 when it is gone.
    int stateOf(const std::string &subscription) {
        Answer got = call("GetInstance", instanceName(subscription));
        // 6 is the CIM status for an instance that is not found, the expected outcome once a
        // subscription is removed. Other errors fail the test.
        if (got.code == 6) return -1;
        EXPECT_EQ(got.code, 0) << got.description;
        // Matched as plain text, which works because call() prints the returned element without
        // added whitespace. The attributes must come in exactly this order.
        const std::string marker = "<PROPERTY NAME=\"SubscriptionState\" TYPE=\"uint16\"><VALUE>";
        size_t at = got.returned.find(marker);
        // stoi stops at the first character that is no digit, so "4</VALUE>..." gives 4. A
        // subscription without the property gives 0, a value no test here expects.
        return at == std::string::npos ? 0 : std::stoi(got.returned.substr(at + marker.size()));
    }
};

// Each of the 20 rounds publishes four indications of which one passes the filter, so 80 go in and
// 20 must come out.
TEST_F(Delivery, ExportRequestsCarryWhatTheFilterTakesInOrderWithTheirSequence) {
    subscribe(listener.url("/indications"));
    EXPECT_TRUE(dispatcher().anySubscription());
    for (int i = 0; i < 20; ++i) {
        dispatcher().publish(kSource, creationOf("KAVEL_StorageVolume", "v" + std::to_string(i)));
        // neither another class, nor another namespace, nor another indication class
        dispatcher().publish(kSource, creationOf("CIM_StoragePool", "p" + std::to_string(i)));
        dispatcher().publish("interop", creationOf("KAVEL_StorageVolume", "i" + std::to_string(i)));
        Instance deletion = creationOf("KAVEL_StorageVolume", "d" + std::to_string(i));
        // The embedded volume is left as it was, so the class in the FROM clause is the sole
        // reason for this one to be refused.
        deletion.className = "CIM_InstDeletion";
        dispatcher().publish(kSource, deletion);
    }
    ASSERT_TRUE(listener.waitFor(20, seconds(20)));
    std::this_thread::sleep_for(milliseconds(200));  // nothing more follows
    EXPECT_EQ(deviceIds(listener), numbered("v", 0, 20));
    auto received = listener.received();
    for (size_t i = 0; i < received.size(); ++i) {
        const auto &indication = received[i].indication;
        // Numbers start at 0 and rise by one within a single context, so v7 must carry number 7.
        EXPECT_EQ(received[i].sequenceNumber, static_cast<int64_t>(i));
        EXPECT_EQ(received[i].sequenceContext, received[0].sequenceContext);
        EXPECT_EQ(received[i].path, "/indications");
        EXPECT_EQ(indication.className, "CIM_InstCreation");
        EXPECT_EQ(indication.embeddedObject.at("SourceInstance"), "instance");
        EXPECT_EQ(indication.embedded.at("SourceInstance").className, "KAVEL_StorageVolume");
        // The name comes from subscribe()'s process-wide counter, so this expects the test to make
        // the first such call in the process. A test placed above it that calls subscribe() would
        // change the number.
        EXPECT_EQ(*indication.find("IndicationFilterName"), "filter1");
        EXPECT_EQ(*indication.find("IndicationIdentifier"), "id-v" + std::to_string(i));
    }
    expectNoProblems(listener);
    // The 60 indications that were filtered out must not use up sequence numbers, or the listener
    // would see gaps.
    EXPECT_EQ(listener.skippedNumbers(), 0u);
}

TEST_F(Delivery, ASelectListKeepsOnlyItsPropertiesAndTheSequence) {
    subscribe(listener.url(), "SELECT IndicationIdentifier FROM CIM_InstCreation");
    publishVolumes(0, 1);
    ASSERT_TRUE(listener.waitFor(1, seconds(20)));
    // Taken as a copy, so it stays valid whatever becomes of the list that received() returned.
    const auto indication = listener.received().front().indication;
    EXPECT_TRUE(indication.find("IndicationIdentifier"));
    EXPECT_FALSE(indication.find("SourceInstance"));
    EXPECT_FALSE(indication.find("IndicationTime"));
    expectNoProblems(listener);
}

TEST_F(Delivery, EachListenerGetsItsOwnInOrderWhileAnotherIsDownOrHangs) {
    // Both have destinations of their own beside the fixture's listener, so a stall on one must
    // not hold up the queue of another.
    CimXmlListener down, hanging;
    subscribe(listener.url());
    subscribe(down.url());
    subscribe(hanging.url());
    down.stop();
    // A hanging listener reads the request but leaves it unanswered. The next indication may not
    // overtake it, hence exactly one request below although ten were published for it.
    hanging.answerWith(CimXmlListener::Answer::Hang);
    publishVolumes(0, 10);
    ASSERT_TRUE(listener.waitFor(10, seconds(20)));
    EXPECT_EQ(deviceIds(listener), numbered("v", 0, 10));
    EXPECT_TRUE(down.received().empty());
    EXPECT_TRUE(eventually([&] { return hanging.requests() == 1; }));  // the first, which it holds
    expectNoProblems(listener);
}

TEST_F(Delivery, AListenerDownForAWhileGetsEverythingInOrderWhenItIsBackWithinTheRetries) {
    subscribe(listener.url());
    listener.stop();
    publishVolumes(0, 5);
    std::this_thread::sleep_for(milliseconds(1200));  // one retry missed, one left
    listener.start();
    // These join while the first five may still be waiting for their retry, and must stay behind
    // them.
    publishVolumes(5, 8);
    ASSERT_TRUE(listener.waitFor(8, seconds(20)));
    EXPECT_EQ(deviceIds(listener), numbered("v", 0, 8));
    EXPECT_EQ(listener.skippedNumbers(), 0u);
    expectNoProblems(listener);
    // Shows that the listener really was missed at least once. Without this the test would also
    // pass if nothing had been tried while it was down.
    EXPECT_GE(dispatcher().counts().failedAttempts, 1u);
}

TEST_F(Delivery, ADestinationMadeAgainUnderItsNameWithAnotherUrlIsPostedToThere) {
    CimXmlListener second;
    // Made by hand rather than with subscribe(), because the destination has to come back under
    // the very same name.
    std::string filter = create(filterInstance("filter", kVolumeCreations));
    std::string handler = create(destinationInstance("listener", listener.url()));
    std::string subscription = create(subscriptionInstance(filter, handler));
    publishVolumes(0, 1);
    ASSERT_TRUE(listener.waitFor(1, seconds(20)));
    // The subscription goes before the handler it refers to. The filter is kept and used again for
    // the new subscription.
    for (const std::string &name : {subscription, handler}) EXPECT_EQ(call("DeleteInstance", instanceName(name)).code, 0);
    // A filter left on its own does not count as a subscription.
    EXPECT_FALSE(dispatcher().anySubscription());
    create(subscriptionInstance(filter, create(destinationInstance("listener", second.url()))));
    publishVolumes(1, 2);
    ASSERT_TRUE(second.waitFor(1, seconds(20)));
    EXPECT_EQ(deviceIds(second), std::vector<std::string>{"v1"});
    EXPECT_EQ(second.received().front().sequenceNumber, 0);  // a destination of its own: a context of its own
    EXPECT_EQ(deviceIds(listener), std::vector<std::string>{"v0"});
}

TEST_F(Delivery, AListenerThatAnswersWithAnErrorIsRetried) {
    subscribe(listener.url());
    // One round for each kind of refusal. The count received so far picks the volume: 0 in the
    // first round publishes v0, 1 in the second publishes v1.
    for (auto answer : {CimXmlListener::Answer::CimError, CimXmlListener::Answer::HttpError}) {
        listener.answerWith(answer);
        size_t before = listener.received().size();
        publishVolumes(static_cast<int>(before), static_cast<int>(before) + 1);
        // Long enough for the first attempt to be refused, yet shorter than the retry interval of
        // 1 s, so the listener accepts again before the retry comes.
        std::this_thread::sleep_for(milliseconds(300));
        listener.answerWith(CimXmlListener::Answer::Accept);
        ASSERT_TRUE(listener.waitFor(before + 1, seconds(20)));
    }
    EXPECT_EQ(deviceIds(listener), numbered("v", 0, 2));
    // Two volumes with at least one refused and one accepted request each make four. The refused
    // ones must not show up in received(), or the IDs above would repeat.
    EXPECT_GE(listener.requests(), 4u);
    expectNoProblems(listener);
}

TEST_F(Delivery, AListenerThatStaysDownMeetsItsSubscriptionsOnFatalErrorPolicy) {
    struct Case {
        int policy;
        int stateAfter;  // -1: removed
    };
    // A subscription starts in state 2. Ignore leaves it there, Disable moves it to 4, and Remove
    // deletes the instance, for which stateOf() gives -1.
    const Case cases[] = {{2, 2}, {3, 4}, {4, -1}};
    std::vector<std::unique_ptr<CimXmlListener>> listeners;
    std::vector<std::string> subscriptions;
    for (const Case &each : cases) {
        listeners.push_back(std::make_unique<CimXmlListener>());
        subscriptions.push_back(subscribe(listeners.back()->url(), kVolumeCreations, policy(each.policy)));
        listeners.back()->stop();
    }
    // Two indications for each of three destinations make six. Ignore loses v0, Disable and Remove
    // lose v0 and v1, so the dropped count comes to rest at 1 + 2 + 2 = 5.
    publishVolumes(0, 2);
    // v0 given up by each (three attempts a second apart), v1 dropped with it by Disable and Remove; Ignore
    // goes on with v1, which its listener, back before the retries are spent, takes
    ASSERT_TRUE(eventually([&] { return dispatcher().counts().dropped == 5; }));
    // All three come back, not just the first, so that the empty lists below mean nothing was
    // posted rather than nobody was listening.
    for (auto &listener : listeners) listener->start();
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE("OnFatalErrorPolicy " + std::to_string(cases[i].policy));
        EXPECT_EQ(stateOf(subscriptions[i]), cases[i].stateAfter);
    }
    publishVolumes(2, 3);
    ASSERT_TRUE(listeners[0]->waitFor(2, seconds(20)));
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_EQ(deviceIds(*listeners[0]), (std::vector<std::string>{"v1", "v2"}));
    EXPECT_TRUE(listeners[1]->received().empty());
    EXPECT_TRUE(listeners[2]->received().empty());
    // the Disable and Remove outcomes are kept across a restart
    start();
    // Asked of a new server, so the answer has to come from the state directory, which start()
    // leaves in place.
    EXPECT_EQ(stateOf(subscriptions[1]), 4);
    EXPECT_EQ(stateOf(subscriptions[2]), -1);
}

// SubscriptionRemovalTimeInterval: retry interval x (attempts + 1), 3 s here.
TEST_F(Delivery, AListenerThatTakesNothingForTheRemovalIntervalHasItsSubscriptionsDisabled) {
    EXPECT_NE(call("EnumerateInstances", className("CIM_IndicationService"))
                  .returned.find("<PROPERTY NAME=\"SubscriptionRemovalTimeInterval\" TYPE=\"uint32\"><VALUE>3</VALUE>"),
              std::string::npos);
    // Both subscriptions share one destination, so their indications wait in one queue and its
    // silence counts against both.
    std::string handler = create(destinationInstance("listener", listener.url()));
    std::vector<std::string> subscriptions;
    for (const char *name : {"a", "b"})
        subscriptions.push_back(create(subscriptionInstance(create(filterInstance(name, kVolumeCreations)), handler)));
    listener.stop();
    publishVolumes(0, 2);  // four indications, each given up after 2 s: the second after 4 s of nothing taken
    ASSERT_TRUE(eventually([&] { return stateOf(subscriptions[0]) == 4 && stateOf(subscriptions[1]) == 4; }));
    // The disabled subscriptions still exist as instances, as stateOf() has just shown, but no
    // longer count here.
    EXPECT_FALSE(dispatcher().anySubscription());
    EXPECT_EQ(dispatcher().counts().dropped, 4u);  // two given up, the two behind dropped with them
    listener.start();
    publishVolumes(2, 3);
    std::this_thread::sleep_for(milliseconds(500));
    // The listener was down for all earlier attempts, so a single request would mean that a
    // disabled subscription still delivers.
    EXPECT_EQ(listener.requests(), 0u);
}

class SmallQueue : public Delivery {
    void configure() override {
        // The retry settings of Delivery are kept. Without this call the override would replace
        // them.
        Delivery::configure();
        // The limit includes the indication being sent: v0 under way with v1 and v2 behind it
        // already fill it.
        config.indications.maxQueuedPerDestination = 3;
    }
};

TEST_F(SmallQueue, AFullQueueDropsWhatComesCountsItAndTheListenerSeesTheGap) {
    subscribe(listener.url());
    listener.answerWith(CimXmlListener::Answer::Hang);
    publishVolumes(0, 1);
    // v0 has to be at the listener before the rest is published, so that there is an open request
    // to cut off later.
    ASSERT_TRUE(eventually([&] { return listener.requests() == 1; }));
    publishVolumes(1, 10);  // v0 under way, v1 and v2 wait, the rest find the queue full
    // Nine were published and two found room, leaving v3 to v9. The count is read without waiting,
    // as an overflow is settled within publish().
    EXPECT_EQ(dispatcher().counts().overflowed, 7u);
    // Switched before the restart, so that the repeated v0 is accepted and not held again.
    listener.answerWith(CimXmlListener::Answer::Accept);
    listener.stop();  // the request that hangs is cut off, and tried again
    listener.start();
    ASSERT_TRUE(listener.waitFor(3, seconds(20)));
    publishVolumes(10, 11);
    ASSERT_TRUE(listener.waitFor(4, seconds(20)));
    EXPECT_EQ(deviceIds(listener), (std::vector<std::string>{"v0", "v1", "v2", "v10"}));
    // Dropped indications keep their numbers: v2 has 2, v3 to v9 would have had 3 to 9, and v10
    // arrives with 10, a gap of seven.
    EXPECT_EQ(listener.skippedNumbers(), 7u);
    expectNoProblems(listener);
}

TEST_F(Delivery, StoppingTheServerWaitsForNoListener) {
    // SetUp() has already started a server with the short interval, so the new value takes effect
    // with the start() that follows.
    config.indications.deliveryRetryIntervalSeconds = 3600;
    start();
    CimXmlListener down;
    subscribe(listener.url());
    subscribe(down.url());
    down.stop();
    listener.answerWith(CimXmlListener::Answer::Hang);
    publishVolumes(0, 3);
    // Stopping is tested once both deliveries are stuck, one inside an open request and the other
    // waiting for its retry.
    ASSERT_TRUE(eventually([&] { return listener.requests() == 1 && dispatcher().counts().failedAttempts >= 1; }));
    auto began = std::chrono::steady_clock::now();
    server.reset();
    // one listener holds a request open for 30 s, the other's retry is an hour away
    EXPECT_LT(std::chrono::steady_clock::now() - began, seconds(5));
}

TEST_F(Delivery, APermanentSubscriptionSurvivesARestartAndStillDeliversAndATransientOneDoesNot) {
    CimXmlListener transient;
    subscribe(listener.url());
    // Persistence 3 makes the destination transient. The default of subscribe(), 2, makes a
    // permanent one.
    subscribe(transient.url(), kVolumeCreations, "", 3);
    publishVolumes(0, 1);
    ASSERT_TRUE(listener.waitFor(1, seconds(20)));
    // Both must have worked before the restart, or the silence of the transient one afterwards
    // would prove nothing.
    ASSERT_TRUE(transient.waitFor(1, seconds(20)));
    start();
    EXPECT_TRUE(dispatcher().anySubscription());
    publishVolumes(1, 2);
    ASSERT_TRUE(listener.waitFor(2, seconds(20)));
    std::this_thread::sleep_for(milliseconds(300));
    auto received = listener.received();
    EXPECT_EQ(deviceIds(listener), (std::vector<std::string>{"v0", "v1"}));
    EXPECT_NE(received[1].sequenceContext, received[0].sequenceContext);  // a new start, a new context
    EXPECT_EQ(received[1].sequenceNumber, 0);
    // Still v0 alone: v1 was published after the restart, which the transient subscription did not
    // survive.
    EXPECT_EQ(transient.received().size(), 1u);
    expectNoProblems(listener);
}

TEST_F(Delivery, ADestinationOutsideTheAllowedOnesWhenItIsDueIsNotPostedTo) {
    // Subscribed while the destination is still allowed. The list is narrowed afterwards, so the
    // check at delivery is what has to stop it. Policy 3 makes the failed delivery visible as
    // state 4.
    std::string subscription = subscribe(listener.url(), kVolumeCreations, policy(3));
    config.indications.allowedDestinations = indications::AllowedDestinations({"127.0.0.2/32"});
    start();
    publishVolumes(0, 1);
    ASSERT_TRUE(eventually([&] { return stateOf(subscription) == 4; }));
    EXPECT_EQ(listener.requests(), 0u);
}

TEST_F(Delivery, HttpsListenersAreCheckedAgainstTheTrustedCertificates) {
    // The same certificate file is what the listener presents and, in the first round, what the
    // server is given as its CA file.
    testing::Certificate certificate = testing::makeCertificate(dir);
    CimXmlListener secure(0, CimXmlListener::Tls{certificate.certificate.string(), certificate.key.string()});
    for (bool trusted : {true, false}) {
        SCOPED_TRACE(trusted ? "trusted" : "not trusted");
        config.indications.listenerCaFile = trusted ? certificate.certificate.string() : "";
        start();
        // The listener lives through both rounds and its request count carries over, so the second
        // round compares with this value and not with 0.
        size_t before = secure.requests();
        // In the second round the permanent subscription of the first is still there after the
        // restart, so two destinations try this URL and neither may get a request through.
        subscribe(secure.url());
        publishVolumes(0, 1);
        if (trusted) {
            ASSERT_TRUE(secure.waitFor(1, seconds(20)));
            EXPECT_EQ(secure.received().front().indication.className, "CIM_InstCreation");
        } else {
            ASSERT_TRUE(eventually([&] { return dispatcher().counts().failedAttempts >= 1; }));
            EXPECT_EQ(secure.requests(), before);  // the handshake failed: no request was read
        }
    }
    expectNoProblems(secure);
}

TEST_F(Delivery, AProviderDeliversThroughTheBroker) {
    subscribe(listener.url());
    broker::Broker &broker = server->broker();
    // Held to the end of the test, because the CMPI objects below are made and used within this
    // call.
    auto scope = broker.beginCall();
    const CMPIBroker *mb = broker.cmpi();
    CMPIInstance *volume = CMNewInstance(mb, CMNewObjectPath(mb, kSource, "KAVEL_StorageVolume", nullptr), nullptr);
    // With CMPI_chars the character pointer itself is passed as the value, unlike the embedded
    // instance below, which goes in through the address of a CMPIValue.
    CMSetProperty(volume, "DeviceID", "v0", CMPI_chars);
    CMPIInstance *creation = CMNewInstance(mb, CMNewObjectPath(mb, kSource, "CIM_InstCreation", nullptr), nullptr);
    CMPIValue embedded{};
    embedded.inst = volume;
    CMSetProperty(creation, "SourceInstance", &embedded, CMPI_instance);

    // Four calls, one accepted: the others pass an instance that is no indication, a namespace the
    // server does not have, and no instance at all. Each must be told by its return code and leave
    // nothing in the queue, so the listener ends with v0 alone.
    EXPECT_EQ(CBDeliverIndication(mb, nullptr, kSource, creation).rc, CMPI_RC_OK);
    EXPECT_EQ(CBDeliverIndication(mb, nullptr, kSource, volume).rc, CMPI_RC_ERR_INVALID_CLASS);
    EXPECT_EQ(CBDeliverIndication(mb, nullptr, "root/elsewhere", creation).rc, CMPI_RC_ERR_INVALID_NAMESPACE);
    EXPECT_EQ(CBDeliverIndication(mb, nullptr, kSource, nullptr).rc, CMPI_RC_ERR_INVALID_PARAMETER);
    ASSERT_TRUE(listener.waitFor(1, seconds(20)));
    EXPECT_EQ(deviceIds(listener), std::vector<std::string>{"v0"});
    expectNoProblems(listener);
}

}  // namespace
}  // namespace kavel::cimom
