// Errors, keys, arguments, object paths and instances through the real broker object model.
#include "broker_fixture.h"
#include "storageapi_testing.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

using kavel::broker::stringOf;

class Errors : public BrokerTest {};

TEST_F(Errors, RaiseReplacesRcAndMessageWithACopy) {
    raiseCMPIError(mb, &status, CMPI_RC_ERR_NOT_FOUND, "first");
    char text[] = "second";
    raiseCMPIError(mb, &status, CMPI_RC_ERR_INVALID_PARAMETER, text);
    std::strcpy(text, "change");
    EXPECT_EQ(status.rc, CMPI_RC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(message(), "second");

    raiseCMPIError(mb, nullptr, CMPI_RC_ERR_FAILED, "no status to fill"); // must not crash
}

TEST_F(Errors, FormattedMessagesAreNotCutShort) {
    std::string longName(300, 'n');
    raiseFormattedError(mb, &status, CMPI_RC_ERR_INVALID_PARAMETER, "%s: Parameter %s must be type uint16",
                        "KAVEL_ControllerConfigurationService", longName.c_str());
    EXPECT_EQ(status.rc, CMPI_RC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(message(), "KAVEL_ControllerConfigurationService: Parameter " + longName + " must be type uint16");
}

TEST_F(Errors, StorageFailuresAreRaisedAsFailedWithTheirMessage) {
    struct Case {
        uint32_t errorNumber;
        const char *recorded;
        const char *expected;
    };
    const std::vector<Case> cases = {
        {9003, "igroup host1 does not exist (storage system 127.0.0.1)",
         "igroup host1 does not exist (storage system 127.0.0.1)"},
        {9017, nullptr, "The storage system request failed with error 9017 and gave no reason"},
        {0, nullptr, "The storage system request failed and gave no reason"},
        {0, "", "The storage system request failed and gave no reason"},
    };
    for (const Case &c : cases) {
        KAVELStatus kstatus = {1, 0, nullptr};
        if (c.recorded != nullptr) setKAVELStatusError(&kstatus, c.errorNumber, c.recorded);
        else kstatus = {0, c.errorNumber, nullptr};
        resetStatus();
        raiseCMPIErrorKAVEL(mb, &status, &kstatus);
        EXPECT_EQ(status.rc, CMPI_RC_ERR_FAILED);
        EXPECT_EQ(message(), c.expected);
        clearKAVELStatus(&kstatus);
    }
    raiseCMPIErrorKAVEL(mb, &status, nullptr);
    EXPECT_EQ(message(), "The storage system request failed and gave no reason");
}

class Keys : public BrokerTest {
  protected:
    CMPIObjectPath *target = path({{"Name", "array1"}, {"SystemName", "KAVEL:array1"}});
    void SetUp() override {
        CMPIValue number{};
        number.uint16 = 7;
        ASSERT_EQ(target->ft->addKey(target, "Number", &number, CMPI_uint16).rc, CMPI_RC_OK);
    }
};

TEST_F(Keys, StringKeysBorrowedAndCopied) {
    EXPECT_STREQ(getKeyAsConstChar(&status, target, "SystemName"), "KAVEL:array1");
    char *copy = getKeyAsChar(&status, target, "Name");
    EXPECT_STREQ(copy, "array1");
    wsifree(copy);
    EXPECT_EQ(status.rc, CMPI_RC_OK);
}

TEST_F(Keys, AbsentOrNonStringKeysGiveNullWithoutAnError) {
    for (const char *key : {"DeviceID", "Number"}) {
        EXPECT_EQ(getKeyAsConstChar(&status, target, key), nullptr) << key;
        EXPECT_EQ(getKeyAsChar(&status, target, key), nullptr) << key;
        EXPECT_EQ(status.rc, CMPI_RC_OK) << key;
    }
}

TEST_F(Keys, BrokerFailureOfGetKeyStands) {
    broker.armFault("getKey", 1, CMPI_RC_ERR_INVALID_HANDLE, "bad handle");
    EXPECT_EQ(getKeyAsConstChar(&status, target, "Name"), nullptr);
    EXPECT_EQ(status.rc, CMPI_RC_ERR_INVALID_HANDLE);
    EXPECT_EQ(message(), "bad handle");
}

TEST_F(Keys, ObjectPathKeyAsData) {
    CMPIData name = getObjectPathKey(mb, &status, target, "Name", CMPI_string);
    ASSERT_EQ(status.rc, CMPI_RC_OK);
    EXPECT_EQ(name.type, CMPI_string);
    EXPECT_EQ(name.state, CMPI_goodValue);
    EXPECT_EQ(stringOf(name), "array1");

    CMPIData number = getObjectPathKey(mb, &status, target, "Number", CMPI_uint16);
    EXPECT_EQ(status.rc, CMPI_RC_OK);
    EXPECT_EQ(number.type, CMPI_uint16);
    EXPECT_EQ(number.value.uint16, 7);

    CMPIData absent = getObjectPathKey(mb, &status, target, "DeviceID", CMPI_string);
    EXPECT_EQ(status.rc, CMPI_RC_OK);
    EXPECT_EQ(absent.state, CMPI_nullValue | CMPI_notFound);
}

TEST_F(Keys, ObjectPathKeyOfAnotherTypeIsATypeMismatch) {
    CMPIData data = getObjectPathKey(mb, &status, target, "Number", CMPI_string);
    EXPECT_EQ(status.rc, CMPI_RC_ERR_TYPE_MISMATCH);
    EXPECT_NE(message().find("Key Number of KAVEL_Test"), std::string::npos) << message();
    EXPECT_EQ(data.state, CMPI_badValue);
}

TEST_F(Keys, ObjectPathKeyReportsAFailedStringCopy) {
    broker.armFault("newString", 1, CMPI_RC_ERR_FAILED);
    getObjectPathKey(mb, &status, target, "Name", CMPI_string);
    EXPECT_EQ(status.rc, CMPI_RC_ERR_FAILED);
    EXPECT_EQ(message(), "Could not copy key Name");
}

class Params : public BrokerTest {
  protected:
    CMPIArgs *in = broker.newArgs();
    static constexpr const char *className = "KAVEL_ControllerConfigurationService";
};

TEST_F(Params, PresentAbsentAndNull) {
    ASSERT_EQ(kavel::broker::setArg(in, "LUNames", broker.newStringArray({"u1"})), CMPI_RC_OK);
    ASSERT_EQ(in->ft->addArg(in, "DeleteUnits", nullptr, CMPI_boolean).rc, CMPI_RC_OK);
    CMPIData data{};

    EXPECT_EQ(isParamPresent(className, mb, in, "LUNames", &data, &status), 1);
    EXPECT_EQ(data.type, CMPI_stringA);
    EXPECT_NE(data.value.array, nullptr);

    EXPECT_EQ(isParamPresent(className, mb, in, "InitiatorPortIDs", &data, &status), 0);
    EXPECT_EQ(isParamPresent(className, mb, in, "DeleteUnits", &data, &status), 0);
    EXPECT_EQ(status.rc, CMPI_RC_OK);
}

TEST_F(Params, BrokerFailureIsRaised) {
    broker.armFault("getArg", 1, CMPI_RC_ERR_FAILED);
    CMPIData data{};
    EXPECT_EQ(isParamPresent(className, mb, in, "LUNames", &data, &status), 0);
    EXPECT_EQ(status.rc, CMPI_RC_ERR_FAILED);
    EXPECT_EQ(message(), "KAVEL_ControllerConfigurationService: Could not read parameter LUNames");
}

TEST(UnsupportedMethod, NamesInTheListIgnoringAsciiCase) {
    const char *supported[] = {"ExposePaths", "HidePaths", "DeleteProtocolController", nullptr};
    struct Case {
        const char *name;
        int inList;
    };
    for (const Case &c : std::vector<Case>{{"ExposePaths", 1}, {"hidepaths", 1}, {"DELETEPROTOCOLCONTROLLER", 1},
                                           {"Expose", 0}, {"ExposePathsX", 0}, {"", 0}, {"ModifyProtocolControllers", 0}})
        EXPECT_EQ(isSupportedMethod(c.name, supported) != 0, c.inList != 0) << c.name;
    EXPECT_EQ(isSupportedMethod(nullptr, supported), 0);
    const char *none[] = {nullptr};
    EXPECT_EQ(isSupportedMethod("ExposePaths", none), 0);
}

class Objects : public BrokerTest {
  protected:
    CMPIObjectPath *reference = broker.newObjectPath("root/other", "KAVEL_StorageSystem");
    const KAVELPropertyType table[4] = {
        {CMPI_string, "Status"}, {CMPI_uint16, "HealthState"}, {CMPI_uint16A, "OperationalStatus"}, {0, nullptr}};

    static std::string nameSpaceOf(const CMPIObjectPath *p) {
        return p->ft->getNameSpace(p, nullptr)->ft->getCharPtr(p->ft->getNameSpace(p, nullptr), nullptr);
    }
    static CMPICount propertyCount(const CMPIInstance *i) { return i->ft->getPropertyCount(i, nullptr); }
    static CMPIData property(const CMPIInstance *i, const char *name) {
        CMPIStatus ignored;
        return i->ft->getProperty(i, name, &ignored);
    }
};

TEST_F(Objects, NewPathLiesInTheReferenceNamespace) {
    CMPIObjectPath *made = createCMPIObjectPath(mb, &status, reference, "KAVEL_ControllerConfigurationService");
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(status.rc, CMPI_RC_OK);
    EXPECT_EQ(nameSpaceOf(made), "root/other");
    EXPECT_EQ(kavel::broker::pathText(made), "root/other:KAVEL_ControllerConfigurationService");
}

TEST_F(Objects, NewPathFailures) {
    broker.armFault("newObjectPath", 1, CMPI_RC_ERR_INVALID_NAMESPACE, "no such namespace");
    createCMPIObjectPath(mb, &status, reference, "C");
    EXPECT_EQ(status.rc, CMPI_RC_ERR_INVALID_NAMESPACE);
    EXPECT_EQ(message(), "no such namespace");

    resetStatus();
    EXPECT_EQ(createCMPIObjectPath(mb, &status, nullptr, "C"), nullptr);
    EXPECT_EQ(status.rc, CMPI_RC_ERR_INVALID_PARAMETER);
}

TEST_F(Objects, InstanceKeepsOnlyTheListedProperties) {
    CMPIObjectPath *target = path({{"Name", "n"}});
    const char *onlyCaption[] = {"Caption", nullptr};
    CMPIInstance *filtered = newCMPIInstance(mb, target, &status, onlyCaption);
    CMPIInstance *full = newCMPIInstance(mb, target, &status, nullptr);
    ASSERT_EQ(status.rc, CMPI_RC_OK);
    for (CMPIInstance *instance : {filtered, full}) {
        instance->ft->setProperty(instance, "Caption", reinterpret_cast<const CMPIValue *>("c"), CMPI_chars);
        instance->ft->setProperty(instance, "ElementName", reinterpret_cast<const CMPIValue *>("e"), CMPI_chars);
    }
    EXPECT_EQ(stringOf(property(filtered, "Caption")), "c");
    EXPECT_FALSE(stringOf(property(filtered, "ElementName")).has_value());
    EXPECT_EQ(stringOf(property(full, "ElementName")), "e");
}

TEST_F(Objects, InstanceFailureIsRaised) {
    broker.armFault("newInstance", 1, CMPI_RC_ERR_FAILED);
    newCMPIInstance(mb, path(), &status, nullptr);
    EXPECT_EQ(status.rc, CMPI_RC_ERR_FAILED);
    EXPECT_EQ(message(), "Could not create an instance of KAVEL_Test");
}

TEST_F(Objects, EmptyPropertiesAreNullValuesOfTheirTypes) {
    CMPIInstance *instance = newCMPIInstance(mb, path(), &status, nullptr);
    const char *asked[] = {"status", "OperationalStatus", nullptr};
    EXPECT_NE(addEmptyPropertyArray(mb, &status, instance, table, asked), 0);
    EXPECT_EQ(status.rc, CMPI_RC_OK);
    EXPECT_EQ(propertyCount(instance), 2u);
    CMPIData statusProperty = property(instance, "Status");
    EXPECT_EQ(statusProperty.type, CMPI_string);
    EXPECT_TRUE(statusProperty.state & CMPI_nullValue);
    CMPIData operational = property(instance, "OperationalStatus");
    EXPECT_EQ(operational.type, CMPI_uint16A);
    EXPECT_TRUE(operational.state & CMPI_nullValue);

    CMPIInstance *all = newCMPIInstance(mb, path(), &status, nullptr);
    EXPECT_NE(addEmptyPropertyArray(mb, &status, all, table, nullptr), 0);
    EXPECT_EQ(propertyCount(all), 3u);
}

TEST_F(Objects, EmptyPropertiesKeepAnEarlierErrorAndIgnoreANullInstance) {
    CMPIInstance *instance = newCMPIInstance(mb, path(), &status, nullptr);
    raiseCMPIError(mb, &status, CMPI_RC_ERR_NOT_FOUND, "earlier");
    EXPECT_EQ(addEmptyPropertyArray(mb, &status, instance, table, nullptr), 0);
    EXPECT_EQ(propertyCount(instance), 0u);
    EXPECT_EQ(status.rc, CMPI_RC_ERR_NOT_FOUND);
    EXPECT_EQ(message(), "earlier");

    resetStatus();
    EXPECT_NE(addEmptyPropertyArray(mb, &status, nullptr, table, nullptr), 0);
    EXPECT_EQ(status.rc, CMPI_RC_OK);
}

TEST_F(Objects, EmptyPropertiesStopAtAFailedSet) {
    CMPIInstance *instance = newCMPIInstance(mb, path(), &status, nullptr);
    broker.armFault("setProperty", 2, CMPI_RC_ERR_FAILED);
    EXPECT_EQ(addEmptyPropertyArray(mb, &status, instance, table, nullptr), 0);
    EXPECT_EQ(status.rc, CMPI_RC_ERR_FAILED);
    EXPECT_EQ(message(), "Could not set property HealthState");
    EXPECT_EQ(propertyCount(instance), 1u);
}

} // namespace
