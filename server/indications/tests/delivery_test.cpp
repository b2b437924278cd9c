// Delivery of indications to real CIM-XML listeners on loopback: subscriptions made over HTTP, indications
// published to the server's dispatcher, export requests checked by the listener as they arrive.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "cimxml_listener.h"
#include "indication_server.h"
#include "server/indications/dispatcher.h"
#include "server/src/cimxml.h"

namespace kavel::cimom {
namespace {

using e2e::CimXmlListener;
using std::chrono::milliseconds;
using std::chrono::seconds;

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
    Instance source = instanceOf(className, {propertyOf("DeviceID", text(deviceId)),
                                             propertyOf("BlockSize", Value::scalar(CimType::Uint64, "512"))});
    return instanceOf("CIM_InstCreation",
                      {propertyOf("SourceInstance", embeddedInstance(source)),
                       propertyOf("IndicationIdentifier", text("id-" + deviceId)),
                       propertyOf("IndicationTime", Value::scalar(CimType::Datetime, "20270103220000.000000+000"))});
}

// The DeviceIDs of the instances the listener received, in the order received.
std::vector<std::string> deviceIds(const CimXmlListener &listener) {
    std::vector<std::string> ids;
    for (const auto &received : listener.received()) {
        auto source = received.indication.embedded.find("SourceInstance");
        ids.push_back(source == received.indication.embedded.end() ? "?" : source->second.properties.at("DeviceID"));
    }
    return ids;
}

std::vector<std::string> numbered(const std::string &prefix, int from, int to) {
    std::vector<std::string> names;
    for (int i = from; i < to; ++i) names.push_back(prefix + std::to_string(i));
    return names;
}

class Delivery : public IndicationServerTest {
protected:
    CimXmlListener listener;

    void configure() override {
        config.indications.deliveryRetryAttempts = 2;
        config.indications.deliveryRetryIntervalSeconds = 1;
    }

    indications::IndicationDispatcher &dispatcher() { return server->indicationDispatcher(); }

    // A filter, a destination at the URL and a subscription between them; the subscription's name.
    std::string subscribe(const std::string &url, const std::string &query = kVolumeCreations,
                          const std::string &subscriptionProperties = "", int persistence = 2) {
        static int made = 0;
        std::string suffix = std::to_string(++made);
        std::string filter = create(filterInstance("filter" + suffix, query));
        std::string handler = create(destinationInstance("listener" + suffix, url, persistence));
        return create(subscriptionInstance(filter, handler, subscriptionProperties));
    }

    void publishVolumes(int from, int to) {
        for (int i = from; i < to; ++i) dispatcher().publish(kSource, creationOf("KAVEL_StorageVolume", "v" + std::to_string(i)));
    }

    void expectNoProblems(const CimXmlListener &checked) {
        for (const auto &problem : checked.problems()) ADD_FAILURE() << problem;
    }
};

TEST_F(Delivery, ExportRequestsCarryWhatTheFilterTakesInOrderWithTheirSequence) {
    subscribe(listener.url("/indications"));
    EXPECT_TRUE(dispatcher().anySubscription());
    for (int i = 0; i < 20; ++i) {
        dispatcher().publish(kSource, creationOf("KAVEL_StorageVolume", "v" + std::to_string(i)));
        // neither another class, nor another namespace, nor another indication class
        dispatcher().publish(kSource, creationOf("CIM_StoragePool", "p" + std::to_string(i)));
        dispatcher().publish("interop", creationOf("KAVEL_StorageVolume", "i" + std::to_string(i)));
        Instance deletion = creationOf("KAVEL_StorageVolume", "d" + std::to_string(i));
        deletion.className = "CIM_InstDeletion";
        dispatcher().publish(kSource, deletion);
    }
    ASSERT_TRUE(listener.waitFor(20, seconds(20)));
    std::this_thread::sleep_for(milliseconds(200));  // nothing more follows
    EXPECT_EQ(deviceIds(listener), numbered("v", 0, 20));
    auto received = listener.received();
    for (size_t i = 0; i < received.size(); ++i) {
        const auto &indication = received[i].indication;
        EXPECT_EQ(received[i].sequenceNumber, static_cast<int64_t>(i));
        EXPECT_EQ(received[i].sequenceContext, received[0].sequenceContext);
        EXPECT_EQ(received[i].path, "/indications");
        EXPECT_EQ(indication.className, "CIM_InstCreation");
        EXPECT_EQ(indication.embeddedObject.at("SourceInstance"), "instance");
        EXPECT_EQ(indication.embedded.at("SourceInstance").className, "KAVEL_StorageVolume");
        EXPECT_EQ(*indication.find("IndicationFilterName"), "filter1");
        EXPECT_EQ(*indication.find("IndicationIdentifier"), "id-v" + std::to_string(i));
    }
    expectNoProblems(listener);
    EXPECT_EQ(listener.skippedNumbers(), 0u);
}

TEST_F(Delivery, ASelectListKeepsOnlyItsPropertiesAndTheSequence) {
    subscribe(listener.url(), "SELECT IndicationIdentifier FROM CIM_InstCreation");
    publishVolumes(0, 1);
    ASSERT_TRUE(listener.waitFor(1, seconds(20)));
    const auto indication = listener.received().front().indication;
    EXPECT_TRUE(indication.find("IndicationIdentifier"));
    EXPECT_FALSE(indication.find("SourceInstance"));
    EXPECT_FALSE(indication.find("IndicationTime"));
    expectNoProblems(listener);
}

TEST_F(Delivery, EachListenerGetsItsOwnInOrderWhileAnotherIsDown) {
    CimXmlListener down;
    subscribe(listener.url());
    subscribe(down.url());
    down.stop();
    publishVolumes(0, 10);
    ASSERT_TRUE(listener.waitFor(10, seconds(20)));
    EXPECT_EQ(deviceIds(listener), numbered("v", 0, 10));
    EXPECT_TRUE(down.received().empty());
    expectNoProblems(listener);
}

TEST_F(Delivery, AListenerDownForAWhileGetsEverythingInOrderWhenItIsBackWithinTheRetries) {
    subscribe(listener.url());
    listener.stop();
    publishVolumes(0, 5);
    std::this_thread::sleep_for(milliseconds(1200));  // one retry missed, one left
    listener.start();
    publishVolumes(5, 8);
    ASSERT_TRUE(listener.waitFor(8, seconds(20)));
    EXPECT_EQ(deviceIds(listener), numbered("v", 0, 8));
    EXPECT_EQ(listener.skippedNumbers(), 0u);
    expectNoProblems(listener);
    EXPECT_GE(dispatcher().counts().failedAttempts, 1u);
}

TEST_F(Delivery, AListenerThatAnswersWithAnErrorIsRetried) {
    subscribe(listener.url());
    for (auto answer : {CimXmlListener::Answer::CimError, CimXmlListener::Answer::HttpError}) {
        listener.answerWith(answer);
        size_t before = listener.received().size();
        publishVolumes(static_cast<int>(before), static_cast<int>(before) + 1);
        std::this_thread::sleep_for(milliseconds(300));
        listener.answerWith(CimXmlListener::Answer::Accept);
        ASSERT_TRUE(listener.waitFor(before + 1, seconds(20)));
    }
    EXPECT_EQ(deviceIds(listener), numbered("v", 0, 2));
    EXPECT_GE(listener.requests(), 4u);
    expectNoProblems(listener);
}

}  // namespace
}  // namespace kavel::cimom
