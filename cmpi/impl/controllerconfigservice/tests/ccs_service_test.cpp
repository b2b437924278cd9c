// The service's object path and instance, and the six instance and association entry points.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "ccs_internal.h"
#include "controllerconfigserviceimpl.h"
#include "provider_fixture.h"

namespace {

using ccs_test::kClassName;
using ccs_test::kNamespace;
using ccs_test::textOf;
using Keys = std::vector<std::pair<std::string, std::string>>;

constexpr const char *kSystemName = "KAVEL:array1";

// Names and text values of a path's keys, in order.
Keys keysOf(const CMPIObjectPath *path) {
    Keys keys;
    CMPICount count = CMGetKeyCount(path, nullptr);
    for (CMPICount i = 0; i < count; ++i) {
        CMPIString *name = nullptr;
        CMPIData data = CMGetKeyAt(path, i, &name, nullptr);
        keys.emplace_back(textOf(name), kavel::broker::stringOf(data).value_or("<not a string>"));
    }
    return keys;
}

std::vector<std::string> propertyNamesOf(const CMPIInstance *instance) {
    std::vector<std::string> names;
    CMPICount count = CMGetPropertyCount(instance, nullptr);
    for (CMPICount i = 0; i < count; ++i) {
        CMPIString *name = nullptr;
        CMGetPropertyAt(instance, i, &name, nullptr);
        names.push_back(textOf(name));
    }
    return names;
}

const Keys kServiceKeys = {{"Name", kSystemName},
                           {"SystemCreationClassName", "KAVEL_StorageSystem"},
                           {"SystemName", kSystemName},
                           {"CreationClassName", kClassName}};

const std::vector<std::string> kAllProperties = {
    "Name", "CreationClassName", "SystemCreationClassName", "SystemName", "EnabledDefault", "EnabledState",
    "RequestedState", "Caption", "Description", "ElementName", "StartMode", "Started", "PrimaryOwnerContact",
    "PrimaryOwnerName", "OtherEnabledState", "TimeOfLastStateChange", "HealthState", "InstallDate",
    "OperationalStatus", "Status", "StatusDescriptions"};

class ServiceTest : public ccs_test::ProviderFixture {
  protected:
    CMPIObjectPath *reference() { return broker.newObjectPath(kNamespace, kClassName); }
    CMPIObjectPath *target(const Keys &keys) { return broker.newObjectPath(kNamespace, kClassName, keys); }
    std::vector<kavel::broker::TraceLine> traces() const { return recorder.traceLines(); }
};

// ---------------------------------------------------------------- path and instance

TEST_F(ServiceTest, PathCarriesTheSystemNameAsNameAndSystemNameInKeyOrder) {
    CMPIObjectPath *path = buildServicePath(mb(), &status, reference(), kSystemName);
    ASSERT_EQ(status.rc, CMPI_RC_OK) << message();
    EXPECT_EQ(keysOf(path), kServiceKeys);
    EXPECT_EQ(textOf(CMGetClassName(path, nullptr)), kClassName);
    EXPECT_EQ(textOf(CMGetNameSpace(path, nullptr)), kNamespace);
}

TEST_F(ServiceTest, InstanceWithoutPropertyListHasEveryPropertyInOrderWithItsValue) {
    CMPIInstance *instance = buildServiceInstance(mb(), &status, reference(), kSystemName, nullptr);
    ASSERT_EQ(status.rc, CMPI_RC_OK) << message();
    EXPECT_EQ(propertyNamesOf(instance), kAllProperties);

    auto property = [&](const char *name) { return CMGetProperty(instance, name, nullptr); };
    for (const auto &[name, value] : kServiceKeys) EXPECT_EQ(kavel::broker::stringOf(property(name.c_str())), value);
    EXPECT_EQ(property("EnabledDefault").value.uint16, 2);
    EXPECT_EQ(property("EnabledState").value.uint16, 5);
    EXPECT_EQ(property("RequestedState").value.uint16, 12);
    EXPECT_EQ(property("EnabledState").type, CMPI_uint16);
    for (const char *name : {"Caption", "Description", "ElementName"})
        EXPECT_EQ(kavel::broker::stringOf(property(name)), kClassName) << name;
    EXPECT_EQ(kavel::broker::stringOf(property("StartMode")), "Automatic");
    EXPECT_EQ(property("Started").type, CMPI_boolean);
    EXPECT_TRUE(property("Started").value.boolean);
    CMPIData operational = property("OperationalStatus");
    EXPECT_EQ(operational.type, CMPI_uint16A);
    EXPECT_TRUE(operational.state & CMPI_nullValue);
    EXPECT_EQ(property("InstallDate").type, CMPI_dateTime);
}

TEST_F(ServiceTest, PropertyListChoosesWhatIsSet) {
    struct Case {
        std::vector<const char *> list;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {{"NoSuchProperty"}, {}},
        {{"started"}, {"Started"}},
        {{"Status", "SystemName"}, {"SystemName", "Status"}},
        {{}, {}},
    };
    for (const Case &c : cases) {
        std::vector<const char *> list = c.list;
        list.push_back(nullptr);
        resetStatus();
        CMPIInstance *instance = buildServiceInstance(mb(), &status, reference(), kSystemName, list.data());
        ASSERT_EQ(status.rc, CMPI_RC_OK) << message();
        EXPECT_EQ(propertyNamesOf(instance), c.expected) << "list of " << c.list.size();
    }
}

TEST_F(ServiceTest, FailingSecondAddKeyLeavesOnlyNameAndNoInstance) {
    broker.armFault("addKey", 2, CMPI_RC_ERR_FAILED, "no room for a key");
    CMPIObjectPath *path = buildServicePath(mb(), &status, reference(), kSystemName);
    EXPECT_EQ(status.rc, CMPI_RC_ERR_FAILED);
    EXPECT_EQ(message(), "no room for a key");
    EXPECT_EQ(keysOf(path), (Keys{{"Name", kSystemName}}));

    resetStatus();
    broker.armFault("addKey", 2, CMPI_RC_ERR_FAILED, "no room for a key");
    broker.armFault("newInstance", 1, CMPI_RC_ERR_FAILED, "must not be asked");
    EXPECT_EQ(buildServiceInstance(mb(), &status, reference(), kSystemName, nullptr), nullptr);
    EXPECT_EQ(message(), "no room for a key");
}

TEST_F(ServiceTest, FailingNewInstanceKeepsItsError) {
    broker.armFault("newInstance", 1, CMPI_RC_ERR_FAILED, "no instance today");
    CMPIInstance *instance = buildServiceInstance(mb(), &status, reference(), kSystemName, nullptr);
    EXPECT_EQ(status.rc, CMPI_RC_ERR_FAILED);
    EXPECT_NE(message().find("no instance today"), std::string::npos) << message();
    if (instance != nullptr) { EXPECT_EQ(propertyNamesOf(instance), std::vector<std::string>{}); }
}

TEST_F(ServiceTest, FailingReadBackOfAKeyLeavesItAndLaterPropertiesUnset) {
    // Name is read back first, CreationClassName second.
    broker.armFault("getKey", 2, CMPI_RC_ERR_FAILED, "key unreadable");
    CMPIInstance *instance = buildServiceInstance(mb(), &status, reference(), kSystemName, nullptr);
    EXPECT_EQ(status.rc, CMPI_RC_ERR_FAILED);
    EXPECT_NE(message().find("key unreadable"), std::string::npos) << message();
    ASSERT_NE(instance, nullptr);
    EXPECT_EQ(propertyNamesOf(instance), std::vector<std::string>{"Name"});
}

// ---------------------------------------------------------------- get-instance and exists

TEST_F(ServiceTest, GetInstanceAnswersTheServiceAndFreesItsFilerRecord) {
    long before = wsiOutstandingAllocations();
    CMPIInstance *instance = getInstanceImpl(mb(), nullptr, &status, servicePath(), nullptr);
    ASSERT_EQ(status.rc, CMPI_RC_OK) << message();
    ASSERT_NE(instance, nullptr);
    EXPECT_EQ(keysOf(CMGetObjectPath(instance, nullptr)), kServiceKeys);
    EXPECT_EQ(propertyNamesOf(instance), kAllProperties);
    EXPECT_EQ(wsiOutstandingAllocations(), before);
}

struct TargetCase {
    const char *what;
    Keys keys;
    CMPIrc rc;
    std::string message;  // empty: the library's
    int existsResult;
};

const TargetCase kTargetCases[] = {
    {"Name differs from SystemName", {{"Name", "KAVEL:other"}, {"SystemName", kSystemName}}, CMPI_RC_ERR_NOT_FOUND,
     "KAVEL_ControllerConfigurationServiceInstance not found", 0},
    {"no SystemName key", {{"Name", kSystemName}}, CMPI_RC_ERR_FAILED,
     "KAVEL_ControllerConfigurationService SystemName key property is null", 0},
    {"unknown storage system", {{"Name", "KAVEL:nosuch"}, {"SystemName", "KAVEL:nosuch"}}, CMPI_RC_ERR_NOT_FOUND, "",
     1},
    {"undecodable system name", {{"Name", "array1"}, {"SystemName", "array1"}}, CMPI_RC_ERR_NOT_FOUND, "", 1},
    {"another CreationClassName",
     {{"Name", kSystemName}, {"SystemName", kSystemName}, {"CreationClassName", "CIM_Nothing"}},
     CMPI_RC_ERR_NOT_FOUND, "KAVEL_ControllerConfigurationServiceInstance not found", 0},
    {"another SystemCreationClassName",
     {{"Name", kSystemName}, {"SystemName", kSystemName}, {"SystemCreationClassName", "CIM_System"}},
     CMPI_RC_ERR_NOT_FOUND, "KAVEL_ControllerConfigurationServiceInstance not found", 0},
};

TEST_F(ServiceTest, GetInstanceOfAWrongTargetFailsWithoutInstance) {
    for (const TargetCase &c : kTargetCases) {
        resetStatus();
        CMPIInstance *instance = getInstanceImpl(mb(), nullptr, &status, target(c.keys), nullptr);
        EXPECT_EQ(instance, nullptr) << c.what;
        EXPECT_EQ(status.rc, c.rc) << c.what;
        if (!c.message.empty()) { EXPECT_EQ(message(), c.message) << c.what; }
        if (c.message.empty()) { EXPECT_FALSE(message().empty()) << c.what; }
    }
}

TEST_F(ServiceTest, ExistsTracesTheFailureAndLeavesTheFilerPointerAlone) {
    for (const TargetCase &c : kTargetCases) {
        recorder.clear();
        KAVELFiler *sentinel = reinterpret_cast<KAVELFiler *>(0x1);
        KAVELFiler *handed = sentinel;
        EXPECT_EQ(existsImpl(mb(), nullptr, target(c.keys), &handed), c.existsResult) << c.what;
        EXPECT_EQ(handed, sentinel) << c.what;
        auto lines = traces();
        ASSERT_EQ(lines.size(), 1u) << c.what;
        EXPECT_EQ(lines[0].level, 0);
        EXPECT_EQ(lines[0].component, "");
        if (!c.message.empty()) { EXPECT_EQ(lines[0].text, c.message) << c.what; }
    }
}

TEST_F(ServiceTest, ExistsHandsTheFilerRecordToTheCaller) {
    KAVELFiler *handed = nullptr;
    EXPECT_NE(existsImpl(mb(), nullptr, servicePath(), &handed), 0);
    ASSERT_NE(handed, nullptr);
    EXPECT_STREQ(handed->name, ccs_test::kFilerName);
    EXPECT_EQ(handed->port, sim.port());
    EXPECT_TRUE(traces().empty());
    freeFiler(handed);
}

TEST_F(ServiceTest, GetInstanceSurvivesEveryFailingAllocation) {
    for (unsigned long n = 1;; ++n) {
        ASSERT_LT(n, 100u) << "never succeeded";
        resetStatus();
        CMPIObjectPath *path = servicePath();
        long before = wsiOutstandingAllocations();
        wsiFailAllocationAt(n);
        CMPIInstance *instance = getInstanceImpl(mb(), nullptr, &status, path, nullptr);
        bool failed = wsiAllocationCount() >= n;
        wsiFailAllocationAt(0);
        EXPECT_EQ(wsiOutstandingAllocations(), before) << "allocation " << n;
        if (!failed) {
            EXPECT_EQ(status.rc, CMPI_RC_OK) << message();
            EXPECT_NE(instance, nullptr);
            break;
        }
        EXPECT_NE(status.rc, CMPI_RC_OK) << "allocation " << n;
        if (n == 1) { EXPECT_EQ(message(), "KAVEL_ControllerConfigurationServiceInstance not found"); }
        if (n == 2) { EXPECT_EQ(message(), "KAVEL_ControllerConfigurationServiceInsufficient memory"); }
    }
}

// ---------------------------------------------------------------- enumerations and associators

TEST_F(ServiceTest, EveryEnumerationAnswersTheOneServiceOfTheNamedStorageSystem) {
    const char *properties[] = {"Started", nullptr};
    const char *ignored = "anything";
    CMPIArray *arrays[] = {
        enumInstNamesImpl(mb(), nullptr, &status, reference(), "array1"),
        getAssociatorPathImpl(mb(), nullptr, &status, reference(), "array1"),
        enumInstancesImpl(mb(), nullptr, &status, reference(), "array1", properties),
        getAssociatorInstanceImpl(mb(), nullptr, &status, reference(), "array1", ignored, ignored, properties),
        getAssociatorInstanceImpl(mb(), nullptr, &status, reference(), "array1", nullptr, nullptr, properties),
    };
    ASSERT_EQ(status.rc, CMPI_RC_OK) << message();
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(CMGetArrayCount(arrays[i], nullptr), 1u) << i;
        CMPIData element = CMGetArrayElementAt(arrays[i], 0, nullptr);
        if (i < 2) {
            ASSERT_EQ(element.type, CMPI_ref) << i;
            EXPECT_EQ(keysOf(element.value.ref), kServiceKeys);
        } else {
            ASSERT_EQ(element.type, CMPI_instance) << i;
            EXPECT_EQ(propertyNamesOf(element.value.inst), std::vector<std::string>{"Started"});
            EXPECT_EQ(keysOf(CMGetObjectPath(element.value.inst, nullptr)), kServiceKeys);
        }
    }
}

TEST_F(ServiceTest, EnumerationWithoutSystemNameReturnsTheArrayUnsetWithTheError) {
    CMPIArray *array = enumInstNamesImpl(mb(), nullptr, &status, reference(), nullptr);
    EXPECT_NE(status.rc, CMPI_RC_OK);
    ASSERT_NE(array, nullptr);
    EXPECT_EQ(CMGetArrayCount(array, nullptr), 1u);
    EXPECT_TRUE(CMGetArrayElementAt(array, 0, nullptr).state & CMPI_nullValue);
}

TEST_F(ServiceTest, EnumerationWithoutMemoryForTheSystemNameReturnsTheArrayUnset) {
    CMPIObjectPath *ref = reference();
    wsiFailAllocationAt(1);
    CMPIArray *array = enumInstancesImpl(mb(), nullptr, &status, ref, "array1", nullptr);
    wsiFailAllocationAt(0);
    EXPECT_EQ(status.rc, CMPI_RC_ERR_FAILED);
    ASSERT_NE(array, nullptr);
    EXPECT_TRUE(CMGetArrayElementAt(array, 0, nullptr).state & CMPI_nullValue);
}

TEST_F(ServiceTest, EnumerationReportsAFailingBroker) {
    broker.armFault("newArray", 1, CMPI_RC_ERR_FAILED, "no array");
    EXPECT_EQ(enumInstancesImpl(mb(), nullptr, &status, reference(), "array1", nullptr), nullptr);
    EXPECT_EQ(message(), "no array");

    resetStatus();
    broker.armFault("setElementAt", 1, CMPI_RC_ERR_FAILED, "no element");
    EXPECT_NE(enumInstNamesImpl(mb(), nullptr, &status, reference(), "array1"), nullptr);
    EXPECT_EQ(message(), "no element");
}

}  // namespace
