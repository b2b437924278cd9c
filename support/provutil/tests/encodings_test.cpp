// System names, protocol controller DeviceIDs and FCP port IDs: round trips and refusals.
#include "broker_fixture.h"
#include "storageapi_testing.h"

#include <memory>
#include <string>
#include <vector>

namespace {

using kavel::broker::stringOf;

struct WsiFree {
    void operator()(char *text) const { wsifree(text); }
};
using WsiString = std::unique_ptr<char, WsiFree>;

// Names that a plain join or split would get wrong.
const std::vector<std::string> trickyNames = {
    "array1", "", "a:b", "KAVEL:x", "KAVEL_PC:y", "100%", "%41", "%", "a/b\\c", "two words", " lead", "trail ",
    "tab\there", "naïve", "日本", "a+b=c&d?e#f", "\"quoted\"", "semi;colon,comma", "-._", std::string(300, 'x')};

class Encodings : public BrokerTest {
  protected:
    std::string encodeSystem(const std::string &name) {
        WsiString encoded(encodeSystemName(mb, &status, name.c_str()));
        EXPECT_NE(encoded, nullptr);
        return encoded ? encoded.get() : "";
    }
    // The decoded filer name, or nullopt with the error in status.
    std::optional<std::string> decodeSystem(const std::string &systemName) {
        std::string copy = systemName;
        char *filerName = reinterpret_cast<char *>(1);
        decodeSystemName(mb, &status, copy.data(), &filerName);
        if (status.rc != CMPI_RC_OK) {
            EXPECT_EQ(filerName, nullptr);
            return std::nullopt;
        }
        EXPECT_TRUE(filerName >= copy.data() && filerName <= copy.data() + copy.size());
        return std::string(filerName);
    }
    std::string deviceIDOf(const std::string &group) {
        CMPIObjectPath *reference = path();
        CMPIObjectPath *controller = newProtocolControllerObjectPath(mb, reference, group.c_str(), "KAVEL:s", &status);
        EXPECT_NE(controller, nullptr);
        if (controller == nullptr) return "";
        CMPIData id = controller->ft->getKey(controller, "DeviceID", nullptr);
        return stringOf(id).value_or("");
    }
};

bool onlyEncodedCharacters(const std::string &text) {
    return text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._-%") ==
           std::string::npos;
}

TEST_F(Encodings, SystemNamesRoundTrip) {
    for (const std::string &name : trickyNames) {
        std::string encoded = encodeSystem(name);
        ASSERT_EQ(encoded.rfind("KAVEL:", 0), 0u) << name;
        EXPECT_TRUE(onlyEncodedCharacters(encoded.substr(6))) << encoded;
        EXPECT_EQ(decodeSystem(encoded), name) << encoded << ": " << message();
    }
}

TEST_F(Encodings, SystemNamesReadable) {
    EXPECT_EQ(encodeSystem("array1"), "KAVEL:array1");
    EXPECT_EQ(encodeSystem("lab array 2"), "KAVEL:lab%20array%202");
    EXPECT_EQ(encodeSystem("a:b%c"), "KAVEL:a%3Ab%25c");
    EXPECT_EQ(encodeSystem("é"), "KAVEL:%C3%A9");
    EXPECT_EQ(decodeSystem("KAVEL:a%2fb"), "a/b"); // either case of hexadecimal digits
}

TEST_F(Encodings, MalformedSystemNamesAreNotFoundAndNamed) {
    struct Case {
        const char *name;
        const char *reason;
    };
    const std::vector<Case> cases = {
        {"array1", "does not begin with \"KAVEL:\""},
        {"kavel:array1", "does not begin with \"KAVEL:\""},
        {"", "does not begin with \"KAVEL:\""},
        {"KAVEL:a b", "must be percent-encoded"},
        {"KAVEL:a:b", "':' at position 1 must be percent-encoded"},
        {"KAVEL:a%", "'%' at position 1 is not followed by two hexadecimal digits"},
        {"KAVEL:a%4", "not followed by two hexadecimal digits"},
        {"KAVEL:a%zz", "not followed by two hexadecimal digits"},
        {"KAVEL:%00", "encodes a NUL byte"},
        {"KAVEL:\xc3\xa9", "byte 0xC3 at position 0 must be percent-encoded"},
    };
    for (const Case &c : cases) {
        resetStatus();
        EXPECT_EQ(decodeSystem(c.name), std::nullopt) << c.name;
        EXPECT_EQ(status.rc, CMPI_RC_ERR_NOT_FOUND) << c.name;
        EXPECT_EQ(message().rfind("\"" + std::string(c.name) + "\" is not a KAVEL system name: ", 0), 0u)
            << message();
        EXPECT_NE(message().find(c.reason), std::string::npos) << message();
    }
    resetStatus();
    char *filerName = nullptr;
    decodeSystemName(mb, &status, nullptr, &filerName);
    EXPECT_EQ(status.rc, CMPI_RC_ERR_INVALID_PARAMETER);
}

TEST_F(Encodings, ProtocolControllerPath) {
    CMPIObjectPath *reference = broker.newObjectPath("root/kavel", "KAVEL_ControllerConfigurationService");
    CMPIObjectPath *controller =
        newProtocolControllerObjectPath(mb, reference, "KAVEL_PATH_1 a", "KAVEL:array1", &status);
    ASSERT_EQ(status.rc, CMPI_RC_OK);
    EXPECT_EQ(kavel::broker::pathText(controller),
              "root/kavel:KAVEL_SCSIProtocolController.SystemCreationClassName=\"KAVEL_StorageSystem\","
              "SystemName=\"KAVEL:array1\",CreationClassName=\"KAVEL_SCSIProtocolController\","
              "DeviceID=\"KAVEL_PC:KAVEL_PATH_1%20a\"");
}

TEST_F(Encodings, ProtocolControllerPathFailures) {
    CMPIObjectPath *reference = path();
    broker.armFault("addKey", 2, CMPI_RC_ERR_FAILED);
    EXPECT_EQ(newProtocolControllerObjectPath(mb, reference, "g", "KAVEL:s", &status), nullptr);
    EXPECT_EQ(status.rc, CMPI_RC_ERR_FAILED);
    EXPECT_EQ(message(), "Could not add key SystemName to a protocol controller path");

    resetStatus();
    EXPECT_EQ(newProtocolControllerObjectPath(mb, reference, nullptr, "KAVEL:s", &status), nullptr);
    EXPECT_EQ(status.rc, CMPI_RC_ERR_INVALID_PARAMETER);
}

TEST_F(Encodings, DeviceIDsRoundTrip) {
    for (const std::string &group : trickyNames) {
        std::string deviceID = deviceIDOf(group);
        ASSERT_EQ(deviceID.rfind("KAVEL_PC:", 0), 0u) << group;
        EXPECT_TRUE(onlyEncodedCharacters(deviceID.substr(9))) << deviceID;
        KAVELStatus kstatus = {1, 0, nullptr};
        char *decoded = nullptr;
        decodeProtocolControllerDeviceID(deviceID.c_str(), &decoded, &kstatus);
        ASSERT_NE(decoded, nullptr) << deviceID;
        EXPECT_EQ(decoded, group);
        EXPECT_EQ(checkStatus(&kstatus), 0);
        wsifree(decoded);
        clearKAVELStatus(&kstatus);
    }
}

TEST_F(Encodings, MalformedDeviceIDsAreRefused) {
    for (const char *deviceID : {"", "KAVEL_PC", "KAVEL:g", "kavel_pc:g", "KAVEL_PC:a b", "KAVEL_PC:%G0",
                                 "KAVEL_PC:%00", "host1"}) {
        KAVELStatus kstatus = {1, 0, nullptr};
        char *group = reinterpret_cast<char *>(1);
        decodeProtocolControllerDeviceID(deviceID, &group, &kstatus);
        EXPECT_EQ(group, nullptr) << deviceID;
        EXPECT_NE(checkStatus(&kstatus), 0) << deviceID;
        ASSERT_NE(kstatus.message, nullptr);
        EXPECT_EQ(std::string(kstatus.message).rfind("\"" + std::string(deviceID) + "\" is not a KAVEL protocol "
                                                     "controller DeviceID: ", 0), 0u) << kstatus.message;
        clearKAVELStatus(&kstatus);
    }
    KAVELStatus kstatus = {1, 0, nullptr};
    char *group = nullptr;
    decodeProtocolControllerDeviceID(nullptr, &group, &kstatus);
    EXPECT_EQ(group, nullptr);
    EXPECT_NE(checkStatus(&kstatus), 0);
    clearKAVELStatus(&kstatus);
}

TEST_F(Encodings, WWNsBecomeColonSeparatedLowerCase) {
    struct Case {
        const char *portID;
        const char *name;
    };
    for (const Case &c : std::vector<Case>{{"2100001B32012345", "21:00:00:1b:32:01:23:45"},
                                           {"abcdefABCDEF0123", "ab:cd:ef:ab:cd:ef:01:23"},
                                           {"0000000000000000", "00:00:00:00:00:00:00:00"}}) {
        WsiString name(decodeWWN(mb, &status, c.portID));
        EXPECT_STREQ(name.get(), c.name);
        EXPECT_EQ(status.rc, CMPI_RC_OK);
    }
}

TEST_F(Encodings, MalformedWWNsAreInvalidParametersNamingThePortID) {
    for (const char *portID : {"ZZZZZZZZZZZZZZZZ", "2100001B3201234G", "2100001B3201234", "2100001B320123456",
                               "21:00:00:1b:32:01:23:45", "", " 100001B32012345"}) {
        resetStatus();
        EXPECT_EQ(decodeWWN(mb, &status, portID), nullptr) << portID;
        EXPECT_EQ(status.rc, CMPI_RC_ERR_INVALID_PARAMETER) << portID;
        EXPECT_EQ(message(), "FCP port ID \"" + std::string(portID) + "\" is not 16 hexadecimal digits");
    }
    resetStatus();
    EXPECT_EQ(decodeWWN(mb, &status, nullptr), nullptr);
    EXPECT_EQ(status.rc, CMPI_RC_ERR_INVALID_PARAMETER);
}

TEST_F(Encodings, OutOfMemoryIsRaisedNotCrashed) {
    wsiFailAllocationAt(1);
    EXPECT_EQ(encodeSystemName(mb, &status, "array1"), nullptr);
    EXPECT_EQ(status.rc, CMPI_RC_ERR_FAILED);

    resetStatus();
    wsiFailAllocationAt(1);
    EXPECT_EQ(decodeWWN(mb, &status, "2100001B32012345"), nullptr);
    EXPECT_EQ(status.rc, CMPI_RC_ERR_FAILED);

    wsiFailAllocationAt(1);
    KAVELStatus kstatus = {1, 0, nullptr};
    char *group = nullptr;
    decodeProtocolControllerDeviceID("KAVEL_PC:g", &group, &kstatus);
    EXPECT_EQ(group, nullptr);
    EXPECT_NE(checkStatus(&kstatus), 0);
    wsiFailAllocationAt(0);
    clearKAVELStatus(&kstatus);
}

} // namespace
