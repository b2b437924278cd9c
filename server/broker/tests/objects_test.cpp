// The encapsulated objects as an MI meets them through the CMPI tables and macros.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "broker.h"
#include "cmpimacs.h"

using kavel::broker::Broker;
using kavel::broker::pathText;
using kavel::broker::stringOf;

namespace {

class ObjectsTest : public ::testing::Test {
protected:
    Broker broker;
    Broker::CallScope scope = broker.beginCall();
    const CMPIBroker *mb = broker.cmpi();
    CMPIStatus st = {CMPI_RC_ERR_FAILED, nullptr};

    std::string text(CMPIString *string) { return string != nullptr ? CMGetCharPtr(string) : "(null)"; }
};

TEST_F(ObjectsTest, CharsPassTheCharactersAndEveryValueIsCopied)
{
    CMPIObjectPath *op = CMNewObjectPath(mb, "root/kavel", "KAVEL_Thing", &st);
    ASSERT_EQ(st.rc, CMPI_RC_OK);
    CMPIInstance *inst = CMNewInstance(mb, op, &st);

    char buffer[] = "first";
    EXPECT_EQ(CMSetProperty(inst, "Name", buffer, CMPI_chars).rc, CMPI_RC_OK);
    CMPIString *source = CMNewString(mb, "second", nullptr);
    EXPECT_EQ(CMSetProperty(inst, "Caption", &source, CMPI_string).rc, CMPI_RC_OK);
    CMPIUint16 lone = 7; // the address of a lone scalar: only its two bytes may be read
    EXPECT_EQ(CMSetProperty(inst, "Count", &lone, CMPI_uint16).rc, CMPI_RC_OK);
    CMAddKey(op, "Late", "x", CMPI_chars);

    strcpy(buffer, "CHANG");
    CMRelease(source);
    lone = 9;

    CMPIData name = CMGetProperty(inst, "Name", &st);
    EXPECT_EQ(name.type, CMPI_string); // chars are kept as strings
    EXPECT_EQ(stringOf(name), "first");
    EXPECT_EQ(stringOf(CMGetProperty(inst, "Caption", nullptr)), "second");
    EXPECT_EQ(CMGetProperty(inst, "Count", nullptr).value.uint16, 7);
    // The instance copied the path when it was made.
    EXPECT_EQ(CMGetKeyCount(CMGetObjectPath(inst, nullptr), nullptr), 0u);
}

TEST_F(ObjectsTest, NullValuesKeepTheirType)
{
    CMPIInstance *inst = CMNewInstance(mb, CMNewObjectPath(mb, "root/kavel", "C", nullptr), nullptr);
    struct Case {
        const char *name;
        const CMPIValue *value;
        CMPIType type;
        CMPIType expected;
    };
    CMPIValue nullString;
    nullString.string = nullptr;
    const Case cases[] = {{"NoValue", nullptr, CMPI_uint16A, CMPI_uint16A},
                          {"NullString", &nullString, CMPI_string, CMPI_string},
                          {"NullChars", nullptr, CMPI_chars, CMPI_string},
                          {"Untyped", nullptr, CMPI_null, CMPI_null}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CMSetProperty(inst, c.name, c.value, c.type).rc, CMPI_RC_OK);
        CMPIData data = CMGetProperty(inst, c.name, &st);
        EXPECT_EQ(st.rc, CMPI_RC_OK);
        EXPECT_TRUE(CMIsNullValue(data));
        EXPECT_EQ(data.type, c.expected);
    }
}

TEST_F(ObjectsTest, AValueMustBeTheObjectItsTypeNames)
{
    CMPIObjectPath *op = CMNewObjectPath(mb, "ns", "C", nullptr);
    CMPIArgs *args = CMNewArgs(mb, nullptr);
    CMPIString *str = CMNewString(mb, "s", nullptr);
    EXPECT_EQ(CMAddKey(op, "Ref", &str, CMPI_ref).rc, CMPI_RC_ERR_TYPE_MISMATCH);
    EXPECT_EQ(CMAddArg(args, "Names", &op, CMPI_stringA).rc, CMPI_RC_ERR_TYPE_MISMATCH);
    int notAnObject[4] = {0, 0, 0, 0};
    void *foreign = notAnObject;
    EXPECT_EQ(CMAddArg(args, "Name", &foreign, CMPI_string).rc, CMPI_RC_ERR_INVALID_HANDLE);
    EXPECT_EQ(CMGetArgCount(args, nullptr), 0u);
    EXPECT_EQ(CMGetKeyCount(op, nullptr), 0u);
}

TEST_F(ObjectsTest, ObjectPathKeepsKeysInOrderAndPrintsThem)
{
    CMPIObjectPath *op = CMNewObjectPath(mb, "root/kavel", "KAVEL_Service", nullptr);
    CMPIUint32 number = 42;
    CMPIBoolean yes = 1;
    CMAddKey(op, "SystemName", "sys \"a\" \\b", CMPI_chars);
    CMAddKey(op, "Number", &number, CMPI_uint32);
    CMAddKey(op, "Enabled", &yes, CMPI_boolean);
    CMAddKey(op, "systemname", "replaced", CMPI_chars); // CIM names ignore case: replaced in place

    ASSERT_EQ(CMGetKeyCount(op, &st), 3u);
    const char *expectedNames[] = {"SystemName", "Number", "Enabled"};
    for (CMPICount i = 0; i < 3; ++i) {
        CMPIString *name = nullptr;
        CMPIData key = CMGetKeyAt(op, i, &name, &st);
        EXPECT_EQ(st.rc, CMPI_RC_OK);
        EXPECT_EQ(text(name), expectedNames[i]);
        EXPECT_TRUE(CMIsKeyValue(key));
    }
    EXPECT_EQ(stringOf(CMGetKey(op, "SYSTEMNAME", &st)), "replaced");

    CMPIData missing = CMGetKey(op, "Absent", &st);
    EXPECT_EQ(st.rc, CMPI_RC_ERR_NOT_FOUND);
    EXPECT_TRUE(CMIsNullValue(missing));
    CMPIString *noName = CMNewString(mb, "untouched", nullptr);
    CMGetKeyAt(op, 3, &noName, &st);
    EXPECT_EQ(st.rc, CMPI_RC_ERR_NO_SUCH_PROPERTY);
    EXPECT_EQ(noName, nullptr);

    CMAddKey(op, "SystemName", "sys \"a\" \\b", CMPI_chars);
    CMSetHostname(op, "array1");
    EXPECT_EQ(text(CMObjectPathToString(op, nullptr)),
              "//array1/root/kavel:KAVEL_Service.SystemName=\"sys \\\"a\\\" \\\\b\",Number=42,Enabled=true");
    CMSetNameSpace(op, "interop");
    CMSetClassName(op, "Other");
    EXPECT_EQ(text(CMGetNameSpace(op, nullptr)), "interop");
    EXPECT_EQ(text(CMGetClassName(op, nullptr)), "Other");
    EXPECT_EQ(text(CMGetHostname(op, nullptr)), "array1");
}

TEST_F(ObjectsTest, ReferenceKeysNestInTheTextForm)
{
    CMPIObjectPath *system = broker.newObjectPath("root/kavel", "KAVEL_StorageSystem", {{"Name", "a1"}});
    CMPIObjectPath *op = CMNewObjectPath(mb, nullptr, "KAVEL_Hosted", nullptr);
    CMAddKey(op, "Antecedent", &system, CMPI_ref);
    EXPECT_EQ(pathText(op), "KAVEL_Hosted.Antecedent=\"root/kavel:KAVEL_StorageSystem.Name=\\\"a1\\\"\"");
    CMPIData key = CMGetKey(op, "Antecedent", &st);
    ASSERT_EQ(key.type, CMPI_ref);
    EXPECT_NE(key.value.ref, system); // a copy
    EXPECT_EQ(pathText(key.value.ref), pathText(system));
}

TEST_F(ObjectsTest, InstanceKeepsPropertyOrderAndHonoursItsFilter)
{
    CMPIObjectPath *op = broker.newObjectPath("root/kavel", "KAVEL_Service", {{"Name", "svc"}});
    CMPIInstance *inst = CMNewInstance(mb, op, &st);
    for (const char *name : {"Name", "ElementName", "Caption", "Description"})
        CMSetProperty(inst, name, name, CMPI_chars);
    CMSetProperty(inst, "caption", "again", CMPI_chars);
    ASSERT_EQ(CMGetPropertyCount(inst, nullptr), 4u);
    CMPIString *third = nullptr;
    EXPECT_EQ(stringOf(CMGetPropertyAt(inst, 2, &third, &st)), "again");
    EXPECT_EQ(text(third), "Caption");

    const char *wanted[] = {"caption", nullptr};
    const char *keys[] = {"Name", nullptr};
    EXPECT_EQ(CMSetPropertyFilter(inst, wanted, keys).rc, CMPI_RC_OK);
    EXPECT_EQ(CMGetPropertyCount(inst, nullptr), 2u); // the key and the wanted one stay
    EXPECT_EQ(CMSetProperty(inst, "Description", "dropped", CMPI_chars).rc, CMPI_RC_OK);
    CMGetProperty(inst, "Description", &st);
    EXPECT_EQ(st.rc, CMPI_RC_ERR_NO_SUCH_PROPERTY);

    // Filter given when the instance is made, as the object manager does for a property list.
    const char *onlyCaption[] = {"Caption", nullptr};
    CMPIInstance *filtered = broker.newInstance(op, onlyCaption);
    CMSetProperty(filtered, "Name", "svc", CMPI_chars);
    CMSetProperty(filtered, "Caption", "c", CMPI_chars);
    EXPECT_EQ(CMGetPropertyCount(filtered, nullptr), 1u);
}

TEST_F(ObjectsTest, KeyPropertiesKeepTheInstancePathInStep)
{
    CMPIObjectPath *op = broker.newObjectPath("root/kavel", "KAVEL_Service", {{"Name", "old"}});
    CMPIInstance *inst = CMNewInstance(mb, op, nullptr);
    CMSetProperty(inst, "Name", "new", CMPI_chars);
    CMSetProperty(inst, "Other", "x", CMPI_chars);
    CMPIObjectPath *path = CMGetObjectPath(inst, &st);
    ASSERT_EQ(st.rc, CMPI_RC_OK);
    EXPECT_EQ(pathText(path), "root/kavel:KAVEL_Service.Name=\"new\"");
    EXPECT_EQ(pathText(op), "root/kavel:KAVEL_Service.Name=\"old\"");

    CMSetObjectPath(inst, broker.newObjectPath("ns2", "KAVEL_Other"));
    EXPECT_EQ(pathText(CMGetObjectPath(inst, nullptr)), "ns2:KAVEL_Other");
}

TEST_F(ObjectsTest, ArrayElementsAreTypedByTheArray)
{
    CMPIArray *ar = CMNewArray(mb, 3, CMPI_chars, &st);
    ASSERT_EQ(st.rc, CMPI_RC_OK);
    EXPECT_EQ(CMGetArrayCount(ar, &st), 3u);
    EXPECT_EQ(CMGetArrayType(ar, nullptr), CMPI_string);
    EXPECT_TRUE(CMIsNullValue(CMGetArrayElementAt(ar, 0, &st)));

    EXPECT_EQ(CMSetArrayElementAt(ar, 0, "a", CMPI_chars).rc, CMPI_RC_OK);
    CMPIString *b = CMNewString(mb, "b", nullptr);
    EXPECT_EQ(CMSetArrayElementAt(ar, 1, &b, CMPI_string).rc, CMPI_RC_OK);
    CMPIUint16 number = 1;
    EXPECT_EQ(CMSetArrayElementAt(ar, 2, &number, CMPI_uint16).rc, CMPI_RC_ERR_TYPE_MISMATCH);
    EXPECT_EQ(CMSetArrayElementAt(ar, 3, "d", CMPI_chars).rc, CMPI_RC_ERR_NO_SUCH_PROPERTY);
    CMGetArrayElementAt(ar, 3, &st);
    EXPECT_EQ(st.rc, CMPI_RC_ERR_NO_SUCH_PROPERTY);

    CMPIData first = CMGetArrayElementAt(ar, 0, &st);
    EXPECT_EQ(first.type, CMPI_string);
    EXPECT_EQ(stringOf(first), "a");
    EXPECT_EQ(stringOf(CMGetArrayElementAt(ar, 1, nullptr)), "b");
    EXPECT_TRUE(CMIsNullValue(CMGetArrayElementAt(ar, 2, nullptr)));
    EXPECT_EQ(CMSetArrayElementAt(ar, 0, nullptr, CMPI_null).rc, CMPI_RC_OK);
    EXPECT_TRUE(CMIsNullValue(CMGetArrayElementAt(ar, 0, nullptr)));

    // An array stored as a value is a copy, typed by its elements.
    CMPIArgs *args = CMNewArgs(mb, nullptr);
    EXPECT_EQ(CMAddArg(args, "Names", &ar, CMPI_stringA).rc, CMPI_RC_OK);
    CMSetArrayElementAt(ar, 1, "changed", CMPI_chars);
    CMPIData names = CMGetArg(args, "Names", &st);
    EXPECT_EQ(names.type, CMPI_stringA);
    EXPECT_EQ(stringOf(CMGetArrayElementAt(names.value.array, 1, nullptr)), "b");

    CMNewArray(mb, 1, CMPI_class, &st);
    EXPECT_EQ(st.rc, CMPI_RC_ERR_INVALID_DATA_TYPE);
}

TEST_F(ObjectsTest, ArgsAndContextEntries)
{
    CMPIArgs *args = CMNewArgs(mb, nullptr);
    CMPIObjectPath *ref = broker.newObjectPath("root/kavel", "KAVEL_LUN", {{"Name", "l1"}});
    CMAddArg(args, "LUNaccess", "rw", CMPI_chars);
    CMAddArg(args, "Target", &ref, CMPI_ref);
    EXPECT_EQ(CMGetArgCount(args, nullptr), 2u);
    CMPIString *name = nullptr;
    CMPIData second = CMGetArgAt(args, 1, &name, &st);
    EXPECT_EQ(text(name), "Target");
    EXPECT_EQ(pathText(second.value.ref), "root/kavel:KAVEL_LUN.Name=\"l1\"");
    EXPECT_EQ(stringOf(CMGetArg(args, "lunACCESS", &st)), "rw");
    CMPIData absent = CMGetArg(args, "Absent", &st);
    EXPECT_EQ(st.rc, CMPI_RC_ERR_NOT_FOUND);
    EXPECT_TRUE(CMIsNullValue(absent));

    CMPIContext *ctx = broker.newContext("root/kavel", "admin", CMPI_FLAG_IncludeQualifiers);
    EXPECT_EQ(stringOf(CMGetContextEntry(ctx, CMPIInitNameSpace, &st)), "root/kavel");
    EXPECT_EQ(stringOf(CMGetContextEntry(ctx, CMPIPrincipal, &st)), "admin");
    EXPECT_EQ(CMGetContextEntry(ctx, CMPIInvocationFlags, &st).value.uint32, CMPIFlags{CMPI_FLAG_IncludeQualifiers});
    CMPIUint32 id = 5;
    EXPECT_EQ(CMAddContextEntry(ctx, "MyEntry", &id, CMPI_uint32).rc, CMPI_RC_OK);
    EXPECT_EQ(CMGetContextEntryCount(ctx, nullptr), 4u);
    // Context entry names are CMPI's own: matched exactly, and a name given again replaces its value.
    id = 6;
    EXPECT_EQ(CMAddContextEntry(ctx, "MyEntry", &id, CMPI_uint32).rc, CMPI_RC_OK);
    EXPECT_EQ(CMGetContextEntryCount(ctx, nullptr), 4u);
    EXPECT_EQ(CMGetContextEntry(ctx, "MyEntry", &st).value.uint32, 6u);
    EXPECT_TRUE(CMIsNullValue(CMGetContextEntry(ctx, "myentry", &st)));
    EXPECT_EQ(st.rc, CMPI_RC_ERR_NOT_FOUND);
    EXPECT_EQ(text(st.msg), "No context entry myentry");
    EXPECT_EQ(CMRelease(ctx).rc, CMPI_RC_OK); // the object manager's context stays usable
    EXPECT_EQ(CMGetContextEntryCount(ctx, nullptr), 4u);
}

TEST_F(ObjectsTest, ResultCollectsWhatTheProviderReturns)
{
    kavel::broker::Result result = broker.newResult();
    CMPIObjectPath *op = broker.newObjectPath("root/kavel", "KAVEL_Service", {{"Name", "s"}});
    CMPIInstance *inst = CMNewInstance(mb, op, nullptr);
    CMPIUint32 rv = 0;
    EXPECT_EQ(CMReturnObjectPath(result.cmpi(), op).rc, CMPI_RC_OK);
    EXPECT_EQ(CMReturnInstance(result.cmpi(), inst).rc, CMPI_RC_OK);
    EXPECT_EQ(CMReturnData(result.cmpi(), &rv, CMPI_uint32).rc, CMPI_RC_OK);
    EXPECT_EQ(CMReturnInstance(result.cmpi(), nullptr).rc, CMPI_RC_ERR_INVALID_PARAMETER);
    EXPECT_FALSE(result.done());
    CMReturnDone(result.cmpi());
    EXPECT_TRUE(result.done());
    ASSERT_EQ(result.items().size(), 3u);
    EXPECT_EQ(result.items()[2].type, CMPI_uint32);
    ASSERT_EQ(result.objectPaths().size(), 1u);
    EXPECT_EQ(pathText(result.objectPaths()[0]), pathText(op));
    ASSERT_EQ(result.instances().size(), 1u);
    EXPECT_NE(result.instances()[0], inst);
}

// A result with a sink hands each item over as it is returned, keeps none, and a refusal fails the return.
TEST_F(ObjectsTest, ResultWithASinkHandsEachItemOverAndKeepsNone)
{
    std::vector<std::string> seen;
    kavel::broker::Result result = broker.newResult([&](const CMPIData &item) {
        seen.push_back(item.type == CMPI_instance ? pathText(CMGetObjectPath(item.value.inst, nullptr))
                                                  : item.type == CMPI_ref ? "ref " + pathText(item.value.ref) : "data");
        return seen.size() < 3;
    });
    CMPIObjectPath *op = broker.newObjectPath("root/kavel", "KAVEL_Service", {{"Name", "s"}});
    CMPIInstance *inst = CMNewInstance(mb, op, nullptr);
    CMPIUint32 rv = 0;
    EXPECT_EQ(CMReturnInstance(result.cmpi(), inst).rc, CMPI_RC_OK);
    EXPECT_EQ(CMReturnObjectPath(result.cmpi(), op).rc, CMPI_RC_OK);
    EXPECT_EQ(CMReturnData(result.cmpi(), &rv, CMPI_uint32).rc, CMPI_RC_ERR_FAILED);
    EXPECT_EQ(CMReturnInstance(result.cmpi(), nullptr).rc, CMPI_RC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(seen, (std::vector<std::string>{pathText(op), "ref " + pathText(op), "data"}));
    EXPECT_TRUE(result.items().empty());
}

TEST_F(ObjectsTest, EnumerationWalksItsItems)
{
    CMPIObjectPath *a = broker.newObjectPath("ns", "A");
    CMPIObjectPath *b = broker.newObjectPath("ns", "B");
    CMPIData items[2];
    items[0].type = items[1].type = CMPI_ref;
    items[0].state = items[1].state = CMPI_goodValue;
    items[0].value.ref = a;
    items[1].value.ref = b;
    CMPIEnumeration *en = broker.newEnumeration({items[0], items[1]});
    CMPIArray *all = CMToArray(en, &st);
    EXPECT_EQ(CMGetArrayCount(all, nullptr), 2u);
    EXPECT_EQ(CMGetArrayType(all, nullptr), CMPI_ref);
    std::string seen;
    while (CMHasNext(en, nullptr))
        seen += pathText(CMGetNext(en, &st).value.ref) + ";";
    EXPECT_EQ(seen, "ns:A;ns:B;");
    CMGetNext(en, &st);
    EXPECT_EQ(st.rc, CMPI_RC_NO_MORE_ELEMENTS);
}

TEST_F(ObjectsTest, DateTimeForms)
{
    struct Case {
        const char *text;
        CMPIUint64 micros;
        bool interval;
        const char *printed;
    };
    const Case cases[] = {
        {"19700101000000.000000+000", 0, false, "19700101000000.000000+000"},
        {"20261222153000.123456+060", 1797949800123456ULL, false, "20261222143000.123456+000"},
        {"20240229235959.000001-030", 1709252999000001ULL, false, "20240301002959.000001+000"},
        {"00000001020304.000005:000", ((86400ULL + 7384) * 1000000ULL) + 5, true, "00000001020304.000005:000"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        CMPIDateTime *dt = CMNewDateTimeFromChars(mb, c.text, &st);
        ASSERT_EQ(st.rc, CMPI_RC_OK);
        EXPECT_EQ(CMGetBinaryFormat(dt, nullptr), c.micros);
        EXPECT_EQ(CMIsInterval(dt, nullptr) != 0, c.interval);
        EXPECT_EQ(text(CMGetStringFormat(dt, nullptr)), c.printed);
    }
    for (const char *bad : {"2026122215300.123456+060", "20261322153000.123456+000", "20261222153000x123456+000",
                            "00000001020304.000005:001", ""}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(CMNewDateTimeFromChars(mb, bad, &st), nullptr);
        EXPECT_EQ(st.rc, CMPI_RC_ERR_INVALID_PARAMETER);
    }
    CMPIDateTime *interval = CMNewDateTimeFromBinary(mb, 1500000, 1, &st);
    EXPECT_EQ(text(CMGetStringFormat(interval, nullptr)), "00000000000001.500000:000");
}

TEST_F(ObjectsTest, BrokerServices)
{
    CMPIObjectPath *op = broker.newObjectPath("root/kavel", "KAVEL_Service", {{"Name", "s"}});
    EXPECT_TRUE(CMClassPathIsA(mb, op, "kavel_service", &st));
    EXPECT_FALSE(CMClassPathIsA(mb, op, "CIM_Service", &st)); // no class hierarchy without the object manager
    CMClassPathIsA(mb, op, nullptr, &st);
    EXPECT_EQ(st.rc, CMPI_RC_ERR_INVALID_PARAMETER);

    EXPECT_TRUE(CDIsOfType(mb, op, "CMPIObjectPath", &st));
    EXPECT_FALSE(CDIsOfType(mb, op, "CMPIInstance", &st));
    EXPECT_EQ(text(CDGetType(mb, CMNewArgs(mb, nullptr), &st)), "CMPIArgs");
    EXPECT_EQ(text(CDToString(mb, op, &st)), "root/kavel:KAVEL_Service.Name=\"s\"");

    CMPIString *what = CMNewString(mb, "volume", nullptr);
    CMPIString *message = CMGetMessage(mb, "KAVEL001", "$0 of $1 $2 failed ($3, $4)", &st,
                                       CMFmtArgs5(CMFmtSint(-3), CMFmtUint64(12345678901ULL), CMFmtString(what),
                                                  CMFmtChars("why"), CMFmtBoolean(1)));
    EXPECT_EQ(text(message), "-3 of 12345678901 volume failed (why, true)");
    // A type code the format macros never make ends the reading: what follows it cannot be located.
    message = mb->eft->getMessage(mb, "KAVEL002", "$0 [$1] $2", &st, 3, CMFmtChars("first"), CMPI_instance,
                                  nullptr, CMFmtChars("never read"));
    EXPECT_EQ(text(message), "first [$1] $2");

    CMNewSelectExp(mb, "SELECT * FROM X", "WQL", nullptr, &st);
    EXPECT_EQ(st.rc, CMPI_RC_ERR_NOT_SUPPORTED);
}

TEST_F(ObjectsTest, StringWithoutCharacters)
{
    CMPIString *empty = CMNewString(mb, nullptr, &st);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(CMGetCharsPtr(empty, &st), nullptr);
    EXPECT_EQ(st.rc, CMPI_RC_OK);
    CMPIString *copy = CMClone(empty, &st);
    EXPECT_EQ(CMGetCharsPtr(copy, nullptr), nullptr);
    EXPECT_EQ(CMRelease(copy).rc, CMPI_RC_OK);
}

} // namespace
