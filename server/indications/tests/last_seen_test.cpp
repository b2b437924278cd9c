// What the watcher keeps of the objects it told of: a bounded number of last-seen instances, the least
// recently seen going first; and the model path it names a SourceInstance by.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/indications/change_watcher.h"

namespace {

using kavel::cimom::CimType;
using kavel::cimom::Instance;
using kavel::cimom::ObjectPath;
using kavel::cimom::Value;
using namespace kavel::indications;

ObjectPath viewPath(const std::string &id) {
    return ObjectPath{"", "root/kavel", "KAVEL_SCSIProtocolController", {{"DeviceID", Value::scalar(CimType::String, id)}}};
}

Instance seen(const ObjectPath &path, const std::string &elementName) {
    Instance instance = keysOnly(path);
    instance.properties.push_back(kavel::cimom::propertyOf("ElementName", Value::scalar(CimType::String, elementName)));
    return instance;
}

TEST(LastSeenInstances, KeepTheMostRecentlySeenUpToTheirBound) {
    LastSeenInstances lastSeen(2);
    lastSeen.remember(seen(viewPath("a"), "a1"));
    lastSeen.remember(seen(viewPath("b"), "b1"));
    lastSeen.remember(seen(viewPath("a"), "a2"));  // seen again: the newest, in place of the old one
    lastSeen.remember(seen(viewPath("c"), "c1"));  // b, the least recently seen, goes
    EXPECT_EQ(lastSeen.size(), 2u);
    EXPECT_EQ(lastSeen.find(viewPath("b")), nullptr);
    ASSERT_NE(lastSeen.find(viewPath("a")), nullptr);
    EXPECT_EQ(lastSeen.find(viewPath("a"))->findProperty("ElementName")->value.items.at(0), "a2");
    std::optional<Instance> taken = lastSeen.take(viewPath("c"));
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->findProperty("ElementName")->value.items.at(0), "c1");
    EXPECT_FALSE(lastSeen.take(viewPath("c")));
    EXPECT_EQ(lastSeen.size(), 1u);

    // The units of a view are found by their reference to it.
    const ObjectPath unit{"", "root/kavel", "KAVEL_ProtocolControllerForUnit",
                          {{"Antecedent", Value::reference(viewPath("a"))},
                           {"Dependent", Value::reference(viewPath("volume"))}}};
    lastSeen.remember(keysOnly(unit));
    EXPECT_EQ(lastSeen.referring("Antecedent", viewPath("a")).size(), 1u);
    EXPECT_EQ(lastSeen.referring("Antecedent", viewPath("volume")).size(), 0u);
}

TEST(LastSeenInstances, NothingIsKeptWithABoundOfNone) {
    LastSeenInstances lastSeen(0);
    lastSeen.remember(seen(viewPath("a"), "a1"));
    EXPECT_EQ(lastSeen.size(), 0u);
    EXPECT_FALSE(lastSeen.take(viewPath("a")));
}

TEST(ModelPath, QuotesAndBackslashesOfKeysAndReferencesAreEscaped) {
    const ObjectPath odd = viewPath("say \"hi\" \\ bye");
    EXPECT_EQ(modelPath("host", odd),
              "//host/root/kavel:KAVEL_SCSIProtocolController.DeviceID=\"say \\\"hi\\\" \\\\ bye\"");
    const ObjectPath unit{"", "root/kavel", "KAVEL_ProtocolControllerForUnit",
                          {{"Antecedent", Value::reference(viewPath("v"))},
                           {"Dependent", Value::reference(viewPath("w"))}}};
    EXPECT_EQ(modelPath("host", unit),
              "//host/root/kavel:KAVEL_ProtocolControllerForUnit."
              "Antecedent=\"root/kavel:KAVEL_SCSIProtocolController.DeviceID=\\\"v\\\"\","
              "Dependent=\"root/kavel:KAVEL_SCSIProtocolController.DeviceID=\\\"w\\\"\"");
}

}  // namespace
