// The argument readers: absence, types, the lists they copy, their trace lines and their errors.
#include <string>
#include <vector>

#include "provider_fixture.h"

namespace {

using ccs_test::ProviderFixture;
using ccs_test::stringsOf;
using ccs_test::uint16sOf;

class ArgumentReaders : public ProviderFixture {
  protected:
    // Runs one of the three array readers by kind; the list (or array) comes back as "something".
    bool readsSomething(const std::string &reader, const CMPIArgs *in, const char *name) {
        if (reader == "uint16") {
            WSIList *list = extractUint16ArrayParam(mb(), in, name, &status);
            WSIList_free(list, wsifree);
            return list != nullptr;
        }
        if (reader == "string") {
            WSIList *list = extractStringArrayParam(mb(), in, name, &status);
            WSIList_free(list, wsifree);
            return list != nullptr;
        }
        return extractRefArrayParam(mb(), in, name, &status) != nullptr;
    }
};

TEST_F(ArgumentReaders, AbsentOrNullArgumentYieldsNullWithoutErrorAndTracesTheName) {
    for (const std::string reader : {"uint16", "string", "ref"}) {
        SCOPED_TRACE(reader);
        recorder.clear();
        CMPIArgs *in = newArgs();
        EXPECT_FALSE(readsSomething(reader, in, "Missing"));
        EXPECT_EQ(status.rc, CMPI_RC_OK) << message();
        EXPECT_EQ(traceTexts(), std::vector<std::string>{"Extracting Missing parameter"});
        ASSERT_EQ(recorder.traceLines().at(0).level, CMPI_LEV_INFO);
        EXPECT_EQ(recorder.traceLines().at(0).component, ccs_test::kClassName);

        // Present without a value: a NULL array, no error.
        CMPIType type = reader == "uint16" ? CMPI_uint16A : reader == "string" ? CMPI_stringA : CMPI_refA;
        ASSERT_EQ(in->ft->addArg(in, "NullValued", nullptr, type).rc, CMPI_RC_OK);
        EXPECT_FALSE(readsSomething(reader, in, "NullValued"));
        EXPECT_EQ(status.rc, CMPI_RC_OK) << message();
    }
}

TEST_F(ArgumentReaders, WrongTypeIsInvalidParameterWithTheReadersMessage) {
    struct Case {
        const char *reader;
        const char *name;
        bool passStrings; // otherwise a uint16 array is passed
        const char *expected;
    };
    const Case cases[] = {
        {"uint16", "DeviceAccesses", true,
         "KAVEL_ControllerConfigurationService: Parameter DeviceAccesses must be type uint16"},
        {"string", "LUNames", false, "KAVEL_ControllerConfigurationService: Parameter LUNames must be type String Array"},
        {"ref", "ProtocolControllers", true,
         "KAVEL_ControllerConfigurationService: Parameter 'ProtocolControllers' must be type REF Array"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reader);
        resetStatus();
        CMPIArgs *in = newArgs();
        if (c.passStrings)
            setStrings(in, c.name, {"x"});
        else
            setUint16s(in, c.name, {1});
        EXPECT_FALSE(readsSomething(c.reader, in, c.name));
        EXPECT_EQ(status.rc, CMPI_RC_ERR_INVALID_PARAMETER);
        EXPECT_EQ(message(), c.expected);
    }
    // A single uint16 is not an array of them.
    resetStatus();
    CMPIArgs *in = newArgs();
    ASSERT_EQ(kavel::broker::setArg(in, "DeviceAccesses", std::uint16_t{2}), CMPI_RC_OK);
    EXPECT_FALSE(readsSomething("uint16", in, "DeviceAccesses"));
    EXPECT_EQ(status.rc, CMPI_RC_ERR_INVALID_PARAMETER);
}

TEST_F(ArgumentReaders, CopiesElementsInOrderAndLeavesNullStringsOut) {
    CMPIArgs *in = newArgs();
    setUint16s(in, "DeviceAccesses", {2, 0, 65535});
    setStrings(in, "Empty", {});
    CMPIArray *withNull = broker.newArray(CMPI_string, 3);
    CMPIValue first, third;
    first.string = broker.newString("first");
    third.string = broker.newString("third");
    ASSERT_EQ(withNull->ft->setElementAt(withNull, 0, &first, CMPI_string).rc, CMPI_RC_OK);
    ASSERT_EQ(withNull->ft->setElementAt(withNull, 2, &third, CMPI_string).rc, CMPI_RC_OK);
    ASSERT_EQ(kavel::broker::setArg(in, "TargetPortIDs", withNull), CMPI_RC_OK);

    WSIList *accesses = extractUint16ArrayParam(mb(), in, "DeviceAccesses", &status);
    WSIList *empty = extractStringArrayParam(mb(), in, "Empty", &status);
    WSIList *targets = extractStringArrayParam(mb(), in, "TargetPortIDs", &status);
    EXPECT_EQ(status.rc, CMPI_RC_OK) << message();
    EXPECT_EQ(uint16sOf(accesses), (std::vector<std::uint16_t>{2, 0, 65535}));
    ASSERT_NE(empty, nullptr);
    EXPECT_TRUE(WSIList_isEmpty(empty));
    EXPECT_EQ(stringsOf(targets), (std::vector<std::string>{"first", "third"}));
    WSIList_free(accesses, wsifree);
    WSIList_free(empty, wsifree);
    WSIList_free(targets, wsifree);
}

TEST_F(ArgumentReaders, BrokerFailuresWhileCopying) {
    CMPIArgs *in = newArgs();
    setUint16s(in, "DeviceAccesses", {1, 2});
    setStrings(in, "LUNames", {"a", "b"});

    // The uint16 reader replaces the broker's error with its own; the string reader keeps the broker's.
    broker.armFault("getElementAt", 2, CMPI_RC_ERR_NOT_FOUND, "element gone");
    EXPECT_EQ(extractUint16ArrayParam(mb(), in, "DeviceAccesses", &status), nullptr);
    EXPECT_EQ(status.rc, CMPI_RC_ERR_FAILED);
    EXPECT_EQ(message(), "KAVEL_ControllerConfigurationService Could not extract uint16  value");

    resetStatus();
    broker.armFault("getElementAt", 2, CMPI_RC_ERR_NOT_FOUND, "element gone");
    EXPECT_EQ(extractStringArrayParam(mb(), in, "LUNames", &status), nullptr);
    EXPECT_EQ(status.rc, CMPI_RC_ERR_NOT_FOUND);
    EXPECT_EQ(message(), "element gone");

    for (const char *function : {"getSize", "getCharPtr"}) {
        SCOPED_TRACE(function);
        resetStatus();
        broker.armFault(function, 1, CMPI_RC_ERR_INVALID_HANDLE, std::string(function) + " failed");
        EXPECT_EQ(extractStringArrayParam(mb(), in, "LUNames", &status), nullptr);
        EXPECT_EQ(status.rc, CMPI_RC_ERR_INVALID_HANDLE);
        EXPECT_EQ(message(), std::string(function) + " failed");
    }
}

TEST_F(ArgumentReaders, OutOfMemory) {
    CMPIArgs *in = newArgs();
    setStrings(in, "LUNames", {"a", "b"});
    setUint16s(in, "DeviceAccesses", {1, 2});

    // Allocation 1 is the trace text: no trace line, and reading goes on.
    wsiFailAllocationAt(1);
    WSIList *names = extractStringArrayParam(mb(), in, "LUNames", &status);
    EXPECT_EQ(status.rc, CMPI_RC_OK) << message();
    EXPECT_EQ(stringsOf(names), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(traceTexts().empty());
    WSIList_free(names, wsifree);

    // Allocation 3 is the second element's copy: the first copy is freed with the list.
    for (const char *name : {"LUNames", "DeviceAccesses"}) {
        SCOPED_TRACE(name);
        resetStatus();
        wsiFailAllocationAt(3);
        WSIList *list = std::string(name) == "LUNames" ? extractStringArrayParam(mb(), in, name, &status)
                                                       : extractUint16ArrayParam(mb(), in, name, &status);
        EXPECT_EQ(list, nullptr);
        EXPECT_EQ(status.rc, CMPI_RC_ERR_FAILED);
        EXPECT_EQ(message(), "KAVEL_ControllerConfigurationService Insufficient Memory");
    }
}

TEST(FormatMessage, CutsAfter256Characters) {
    const std::string longText(300, 'x');
    char *message = formatMessage("%s", longText.c_str());
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(std::string(message), longText.substr(0, 256));
    wsifree(message);

    message = formatMessage("Extracting %s parameter", "LUNames");
    EXPECT_STREQ(message, "Extracting LUNames parameter");
    wsifree(message);

    wsiFailAllocationAt(1);
    EXPECT_EQ(formatMessage("%d", 1), nullptr);
    wsiFailAllocationAt(0);
}

class GroupNameReader : public ProviderFixture {
  protected:
    char *read(CMPIArgs *in) { return extractGroupNameParam(mb(), in, "ProtocolControllers", &status); }
};

TEST_F(GroupNameReader, ZeroOrOneReference) {
    CMPIArgs *in = newArgs();
    EXPECT_EQ(read(in), nullptr);
    EXPECT_EQ(status.rc, CMPI_RC_OK);

    setRefs(in, "ProtocolControllers", {});
    EXPECT_EQ(read(in), nullptr);
    EXPECT_EQ(status.rc, CMPI_RC_OK) << message();

    setRefs(in, "ProtocolControllers", {protocolControllerPath("host 1/α")});
    char *name = read(in);
    EXPECT_EQ(status.rc, CMPI_RC_OK) << message();
    EXPECT_STREQ(name, "host 1/α");
    wsifree(name);
    EXPECT_EQ(traceTexts(), std::vector<std::string>(3, "Extracting ProtocolControllers parameter"));
}

TEST_F(GroupNameReader, Errors) {
    CMPIObjectPath *noDeviceID = broker.newObjectPath(ccs_test::kNamespace, "KAVEL_SCSIProtocolController",
                                                      {{"SystemName", "KAVEL:array1"}});
    CMPIObjectPath *malformed = broker.newObjectPath(ccs_test::kNamespace, "KAVEL_SCSIProtocolController",
                                                     {{"DeviceID", "host1"}});
    const std::string unsendable =
        "KAVEL_ControllerConfigurationService: the DeviceID names a group with a character that XML 1.0 cannot carry";
    struct Case {
        const char *what;
        std::vector<const CMPIObjectPath *> refs;
        CMPIrc rc;
        std::string message;
    };
    const Case cases[] = {
        {"two references", {protocolControllerPath("a"), protocolControllerPath("b")}, CMPI_RC_ERR_INVALID_PARAMETER,
         "KAVEL_ControllerConfigurationService: Parameter ProtocolControllers must have 1 or 0 elements"},
        {"no DeviceID key", {noDeviceID}, CMPI_RC_ERR_FAILED,
         "KAVEL_ControllerConfigurationService: ProtocolControllers element has NULL DeviceID key"},
        // No request could name such a group (U+FFFF, a lone surrogate, no UTF-8 at all).
        {"a group of U+FFFF", {protocolControllerPath("host\xef\xbf\xbf")}, CMPI_RC_ERR_INVALID_PARAMETER, unsendable},
        {"a group of a surrogate", {protocolControllerPath("host\xed\xa0\x80")}, CMPI_RC_ERR_INVALID_PARAMETER,
         unsendable},
        {"a group of no UTF-8", {protocolControllerPath("host\xff")}, CMPI_RC_ERR_INVALID_PARAMETER, unsendable},
        // The decoder's reason, not an out-of-memory error the client could not act on.
        {"not a protocol controller DeviceID", {malformed}, CMPI_RC_ERR_FAILED, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        resetStatus();
        CMPIArgs *in = newArgs();
        setRefs(in, "ProtocolControllers", c.refs);
        EXPECT_EQ(read(in), nullptr);
        EXPECT_EQ(status.rc, c.rc);
        if (!c.message.empty()) {
            EXPECT_EQ(message(), c.message);
        }
    }
    EXPECT_NE(message().find("host1"), std::string::npos) << message();
    EXPECT_EQ(message().find("Insufficient Memory"), std::string::npos) << message();

    // A reference array whose one element is null names no protocol controller.
    resetStatus();
    CMPIArgs *in = newArgs();
    ASSERT_EQ(kavel::broker::setArg(in, "ProtocolControllers", broker.newArray(CMPI_ref, 1)), CMPI_RC_OK);
    EXPECT_EQ(read(in), nullptr);
    EXPECT_EQ(status.rc, CMPI_RC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(message(), "KAVEL_ControllerConfigurationService: ProtocolControllers element is NULL");
}

TEST_F(GroupNameReader, BrokerFailureAndOutOfMemory) {
    CMPIArgs *in = newArgs();
    setRefs(in, "ProtocolControllers", {protocolControllerPath("host1")});

    broker.armFault("getElementAt", 1, CMPI_RC_ERR_NOT_FOUND, "element gone");
    EXPECT_EQ(read(in), nullptr);
    EXPECT_EQ(status.rc, CMPI_RC_ERR_NOT_FOUND);
    EXPECT_EQ(message(), "element gone");

    // Allocation 1 is the trace text, 2 the decoded name.
    resetStatus();
    wsiFailAllocationAt(2);
    EXPECT_EQ(read(in), nullptr);
    EXPECT_EQ(status.rc, CMPI_RC_ERR_FAILED);
    EXPECT_EQ(message(), "KAVEL_ControllerConfigurationService Insufficient Memory");
}

} // namespace
