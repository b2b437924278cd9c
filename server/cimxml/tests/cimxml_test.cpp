// Reading CIM-XML requests and writing answers.
#include <gtest/gtest.h>

#include "server/cimxml/cim_status.h"
#include "server/cimxml/cimxml.h"
#include "server/testing/test_support.h"

namespace kavel::cimom::testing {
namespace {

// Carries one string key and neither host nor namespace, so a namespace found in a parsed path
// must come from the elements placed around this text.
const char *kWidgetName =
    "<INSTANCENAME CLASSNAME=\"TEST_Widget\"><KEYBINDING NAME=\"Name\"><KEYVALUE VALUETYPE=\"string\">alpha"
    "</KEYVALUE></KEYBINDING></INSTANCENAME>";

// Covers three shapes of a parameter: an object name ends up in refs, while a single VALUE and a
// VALUE.ARRAY both end up in items. The text is kept as sent, so FALSE is not turned into a
// boolean or into lower case.
TEST(CimXmlRequest, ReadsAnIntrinsicCall) {
    CimRequest request = parseRequest(intrinsicBody(
        "GetInstance", std::string("<IPARAMVALUE NAME=\"InstanceName\">") + kWidgetName +
                           "</IPARAMVALUE><IPARAMVALUE NAME=\"LocalOnly\"><VALUE>FALSE</VALUE></IPARAMVALUE>"
                           "<IPARAMVALUE NAME=\"PropertyList\"><VALUE.ARRAY><VALUE>Name</VALUE><VALUE>Size</VALUE>"
                           "</VALUE.ARRAY></IPARAMVALUE>"));
    EXPECT_TRUE(request.intrinsic);
    EXPECT_EQ(request.messageId, "1001");
    EXPECT_EQ(request.methodName, "GetInstance");
    EXPECT_EQ(request.nameSpace, "root/test");
    // Asks in lower case for a parameter sent as InstanceName: lookup by name ignores case.
    const Argument *name = request.find("instancename");
    ASSERT_NE(name, nullptr);
    ASSERT_EQ(name->value.refs.size(), 1u);
    // The path has no namespace prefix: an object name passed as a parameter is not completed with
    // the namespace of the request.
    EXPECT_EQ(name->value.refs[0].toString(), "TEST_Widget.Name=\"alpha\"");
    EXPECT_EQ(request.find("LocalOnly")->value.items.front(), "FALSE");
    EXPECT_EQ(request.find("PropertyList")->value.items, (std::vector<std::string>{"Name", "Size"}));
}

TEST(CimXmlRequest, ReadsMethodParametersWithAndWithoutTypes) {
    // The namespace is split over two NAMESPACE elements, which the reader has to join with a
    // slash into root/test.
    const std::string host = "<NAMESPACEPATH><HOST>far</HOST><LOCALNAMESPACEPATH><NAMESPACE NAME=\"root\"/>"
                             "<NAMESPACE NAME=\"test\"/></LOCALNAMESPACEPATH></NAMESPACEPATH>";
    CimRequest request = parseRequest(methodBody(
        "Resize", kWidgetName,
        "<PARAMVALUE NAME=\"NewSize\" PARAMTYPE=\"uint32\"><VALUE>4</VALUE></PARAMVALUE>"
        "<PARAMVALUE NAME=\"Force\"><VALUE>True</VALUE></PARAMVALUE>"
        "<PARAMVALUE NAME=\"Peers\" PARAMTYPE=\"reference\"><VALUE.REFARRAY>"
        "<VALUE.REFERENCE><INSTANCEPATH>" + host + kWidgetName + "</INSTANCEPATH></VALUE.REFERENCE>"
        "<VALUE.REFERENCE><LOCALINSTANCEPATH><LOCALNAMESPACEPATH><NAMESPACE NAME=\"other\"/></LOCALNAMESPACEPATH>" +
        kWidgetName + "</LOCALINSTANCEPATH></VALUE.REFERENCE>"
        "<VALUE.REFERENCE>" + kWidgetName + "</VALUE.REFERENCE>"
        "</VALUE.REFARRAY></PARAMVALUE>"));
    EXPECT_FALSE(request.intrinsic);
    // kWidgetName has no namespace, so root/test is taken from the call around it. The target of a
    // method is completed this way, unlike the bare reference among the peers below.
    EXPECT_EQ(request.target.toString(), "root/test:TEST_Widget.Name=\"alpha\"");
    EXPECT_EQ(request.find("NewSize")->value.type, CimType::Uint32);
    EXPECT_EQ(request.find("Force")->value.type, CimType::None);
    const Value &peers = request.find("Peers")->value;
    ASSERT_EQ(peers.refs.size(), 3u);
    EXPECT_EQ(peers.refs[0].host, "far");
    EXPECT_EQ(peers.refs[0].nameSpace, "root/test");
    EXPECT_EQ(peers.refs[1].nameSpace, "other");
    // A reference given as a plain INSTANCENAME keeps an empty namespace instead of taking that of
    // the call, so whoever uses it can still tell that none was sent.
    EXPECT_EQ(peers.refs[2].nameSpace, "");
    EXPECT_EQ(peers.refs[2].keys.front().value.items.front(), "alpha");
}

// A null element keeps its slot in the array and its index is noted in nullElements. In the uint16
// row, null, 2, null gives size 3 and nulls 0 and 2. An empty VALUE is an empty string and not a
// null, so the string row lists index 1 but not 2. An array holding nothing but nulls is still not
// null itself.
TEST(CimXmlRequest, KeepsNullElementsOfArraysOfEveryType) {
    struct Case {
        const char *type;
        std::string array;
        size_t size;
        std::vector<size_t> nulls;
    };
    const std::string reference = std::string("<VALUE.REFERENCE>") + kWidgetName + "</VALUE.REFERENCE>";
    const Case cases[] = {
        {"string", "<VALUE.ARRAY><VALUE>a</VALUE><VALUE.NULL/><VALUE></VALUE></VALUE.ARRAY>", 3, {1}},
        {"uint16", "<VALUE.ARRAY><VALUE.NULL/><VALUE>2</VALUE><VALUE.NULL/></VALUE.ARRAY>", 3, {0, 2}},
        {"boolean", "<VALUE.ARRAY><VALUE>true</VALUE><VALUE.NULL/></VALUE.ARRAY>", 2, {1}},
        {"datetime", "<VALUE.ARRAY><VALUE.NULL/></VALUE.ARRAY>", 1, {0}},
        {"", "<VALUE.ARRAY><VALUE.NULL/></VALUE.ARRAY>", 1, {0}},
        {"reference", "<VALUE.REFARRAY>" + reference + "<VALUE.NULL/>" + reference + "</VALUE.REFARRAY>", 3, {1}},
    };
    for (const auto &c : cases) {
        // An empty type leaves the PARAMTYPE attribute out altogether, which is the untyped case
        // and differs from sending an empty attribute.
        std::string type = *c.type ? std::string(" PARAMTYPE=\"") + c.type + "\"" : "";
        CimRequest request = parseRequest(
            methodBody("Resize", kWidgetName, "<PARAMVALUE NAME=\"A\"" + type + ">" + c.array + "</PARAMVALUE>"));
        const Value &value = request.find("A")->value;
        EXPECT_EQ(value.nullElements, c.nulls) << c.type;
        EXPECT_FALSE(value.isNull) << c.type;
        // References are stored in refs and other values in items. The placeholder of a null has
        // to go into the same vector as its neighbours, or the indexes in nullElements would point
        // at the wrong elements.
        size_t size = value.type == CimType::Reference ? value.refs.size() : value.items.size();
        EXPECT_EQ(size, c.size) << c.type;
    }
}

// Bad syntax and missing parts answer 400, while versions and batches that are not supported
// answer 501.
TEST(CimXmlRequest, RejectsMalformedRequests) {
    struct Case {
        std::string body;
        int status;
        const char *cimError;
    };
    // A valid namespace path, so that the rows using it fail for the one part they leave out, such
    // as the NAME of a call or the object of a METHODCALL.
    const std::string ns = "<LOCALNAMESPACEPATH><NAMESPACE NAME=\"root\"/></LOCALNAMESPACEPATH>";
    auto wrap = [](const std::string &message) {
        return "<CIM CIMVERSION=\"2.0\" DTDVERSION=\"2.0\">" + message + "</CIM>";
    };
    // The rows also fix the order of the checks. An empty MESSAGE with protocol version 1.0 is not
    // valid and gives 400, but the same empty MESSAGE with version 2.0 gives 501, so the version
    // is looked at before the content. The CIM and DTD version rows have no MESSAGE at all and
    // show the same for the root element.
    const Case cases[] = {
        {"", 400, "request-not-well-formed"},
        {"<CIM><MESSAGE>", 400, "request-not-well-formed"},
        {"<NOTCIM/>", 400, "request-not-valid"},
        {wrap(""), 400, "request-not-valid"},
        {wrap("<MESSAGE PROTOCOLVERSION=\"1.0\"><SIMPLEREQ/></MESSAGE>"), 400, "request-not-valid"},
        {wrap("<MESSAGE ID=\"1\" PROTOCOLVERSION=\"1.0\"></MESSAGE>"), 400, "request-not-valid"},
        {wrap("<MESSAGE ID=\"1\" PROTOCOLVERSION=\"1.0\"><SIMPLEREQ><IMETHODCALL NAME=\"GetClass\"/></SIMPLEREQ>"
              "</MESSAGE>"), 400, "request-not-valid"},
        {wrap("<MESSAGE ID=\"1\" PROTOCOLVERSION=\"1.0\"><SIMPLEREQ><IMETHODCALL>" + ns +
              "</IMETHODCALL></SIMPLEREQ></MESSAGE>"), 400, "request-not-valid"},
        {wrap("<MESSAGE ID=\"1\" PROTOCOLVERSION=\"1.0\"><SIMPLEREQ><METHODCALL NAME=\"M\">" + ns +
              "</METHODCALL></SIMPLEREQ></MESSAGE>"), 400, "request-not-valid"},
        {wrap("<MESSAGE ID=\"1\" PROTOCOLVERSION=\"1.0\"><SIMPLEREQ><IMETHODCALL NAME=\"GetInstance\">" + ns +
              "<IPARAMVALUE NAME=\"InstanceName\"><INSTANCENAME/></IPARAMVALUE></IMETHODCALL></SIMPLEREQ></MESSAGE>"),
         400, "request-not-valid"},
        {wrap("<MESSAGE ID=\"1\" PROTOCOLVERSION=\"1.0\"><SIMPLEREQ><IMETHODCALL NAME=\"GetClass\">" + ns +
              "<IPARAMVALUE><VALUE>x</VALUE></IPARAMVALUE></IMETHODCALL></SIMPLEREQ></MESSAGE>"),
         400, "request-not-valid"},
        {"<CIM CIMVERSION=\"3.0\" DTDVERSION=\"2.0\"/>", 501, "unsupported-cim-version"},
        {"<CIM CIMVERSION=\"2.0\" DTDVERSION=\"1.1\"/>", 501, "unsupported-dtd-version"},
        {wrap("<MESSAGE ID=\"1\" PROTOCOLVERSION=\"2.0\"/>"), 501, "unsupported-protocol-version"},
        {wrap("<MESSAGE ID=\"1\" PROTOCOLVERSION=\"1.0\"><MULTIREQ/></MESSAGE>"), 501,
         "multiple-requests-unsupported"},
    };
    for (const auto &c : cases) {
        try {
            parseRequest(c.body);
            ADD_FAILURE() << "accepted: " << c.body;
        } catch (const RequestError &error) {
            EXPECT_EQ(error.httpStatus, c.status) << c.body;
            EXPECT_EQ(error.cimError, c.cimError) << c.body << ": " << error.detail;
        }
    }
}

// The key of an object path may be a reference to another object path, so the sender decides how
// deep they nest. The reader must stop at a limit with an ordinary RequestError, however deep the
// input goes.
TEST(CimXmlRequest, RefusesReferencesNestedWithoutEnd) {
    std::string name;
    // Each turn opens three elements, giving 60000 open ones, and the loop below closes as many in
    // reverse order. The XML is therefore well formed, and the depth is what gets refused.
    for (int i = 0; i < 20000; ++i) name += "<INSTANCENAME CLASSNAME=\"A\"><KEYBINDING NAME=\"K\"><VALUE.REFERENCE>";
    name += "<INSTANCENAME CLASSNAME=\"A\"><KEYVALUE>x</KEYVALUE></INSTANCENAME>";
    for (int i = 0; i < 20000; ++i) name += "</VALUE.REFERENCE></KEYBINDING></INSTANCENAME>";
    try {
        parseRequest(intrinsicBody("GetInstance", "<IPARAMVALUE NAME=\"InstanceName\">" + name + "</IPARAMVALUE>"));
        ADD_FAILURE() << "accepted";
    } catch (const RequestError &error) {
        EXPECT_EQ(error.cimError, "request-not-valid");
        // Many faults share request-not-valid, so the detail is compared too, to prove that the
        // depth limit was the cause.
        EXPECT_EQ(error.detail, "object paths nested too deeply");
    }
}

// A document type declaration is accepted, but the entity it declares is neither looked up nor
// replaced: the reference stays in the value as literal text and the file it names is not read.
TEST(CimXmlRequest, ExpandsNoDeclaredEntity) {
    std::string body = intrinsicBody("GetClass", "<IPARAMVALUE NAME=\"ClassName\"><VALUE>&e;</VALUE></IPARAMVALUE>");
    // A DOCTYPE has to stand before the root element, hence the insertion just ahead of the CIM
    // tag.
    body.insert(body.find("<CIM "), "<!DOCTYPE CIM [<!ENTITY e SYSTEM \"file:///etc/passwd\">]>");
    CimRequest request = parseRequest(body);
    EXPECT_EQ(request.find("ClassName")->value.items.front(), "&e;");
}

TEST(CimXmlAnswer, WritesDeclarationEscapesAndNoSelfClosingElements) {
    CimClass cls;
    cls.name = "TEST_Empty";
    cls.methods.push_back(Method{"Nothing", CimType::Uint32, {}, {}, "TEST_Empty", false});
    Instance instance;
    instance.className = "TEST_Empty";
    Property text;
    text.name = "Text";
    text.value = Value::scalar(CimType::String, "a<b & \"c\"");
    instance.properties.push_back(text);

    // The constructor has already opened the elements around the answer. What the test opens
    // itself must be closed again before finish(), which ends the rest.
    ResponseWriter response("7", true, "GetClass");
    response.xml().open("IRETURNVALUE");
    writeClass(response.xml(), cls, ClassFilter{});
    writeInstance(response.xml(), instance, InstanceFilter{});
    response.xml().close();
    std::string xml = response.finish();
    EXPECT_EQ(xml.rfind("<?xml version=\"1.0\" encoding=\"utf-8\"?>", 0), 0u) << xml;
    // Escaping turns a greater-than sign in content into an entity, so this pair of characters
    // could come from nothing but a self-closing tag.
    EXPECT_EQ(xml.find("/>"), std::string::npos) << xml;
    EXPECT_NE(xml.find("<CLASS NAME=\"TEST_Empty\"><METHOD NAME=\"Nothing\" TYPE=\"uint32\"></METHOD></CLASS>"),
              std::string::npos) << xml;
    EXPECT_NE(xml.find("<VALUE>a&lt;b &amp; \"c\"</VALUE>"), std::string::npos) << xml;

    // Quotes stay as they are in the element text above, but must be escaped here because the
    // description is written as an attribute.
    std::string error = errorResponse("8", false, "Resize", CimError{kCimErrNotFound, "no \"such\" widget"});
    EXPECT_NE(error.find("<METHODRESPONSE NAME=\"Resize\"><ERROR CODE=\"6\" DESCRIPTION=\"no &quot;such&quot; widget\">"),
              std::string::npos) << error;
}

TEST(CimXmlAnswer, ReplacesBytesThatAreNotUtf8SoTheAnswerStaysXml) {
    const std::string replaced = "\xEF\xBF\xBD";
    // The first literal is split because a hex escape takes in all hex digits that follow, and the
    // letter b would count as one. Rejected sequences get one replacement for each byte, not one
    // for the whole: two bytes give two, four give four. Valid characters of several bytes pass
    // unchanged.
    const std::pair<std::string, std::string> cases[] = {
        {"a\xff" "b", "a" + replaced + "b"},
        {"caf\xc3\xa9 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xf0\x9f\x98\x80"},
        {"cut \xc3", "cut " + replaced},
        {"\xc0\xaf", replaced + replaced},
        {"\xed\xa0\x80", replaced + replaced + replaced},
        {"\xef\xbf\xbe", replaced + replaced + replaced},
        {"\xf4\x90\x80\x80", replaced + replaced + replaced + replaced},
    };
    // Each input goes through both ways of writing, as an attribute value and as element text,
    // since both must replace the same bytes.
    for (const auto &[given, written] : cases) {
        std::string error = errorResponse("9", true, "GetClass", CimError{kCimErrNotFound, given});
        EXPECT_NE(error.find("DESCRIPTION=\"" + written + "\""), std::string::npos) << error;
        XmlWriter text;
        text.element("VALUE", given);
        EXPECT_NE(text.str().find("<VALUE>" + written + "</VALUE>"), std::string::npos) << text.str();
    }
}

}  // namespace
}  // namespace kavel::cimom::testing
