// The server over HTTP: authentication, transport errors, operation errors, limits and several clients,
// against the test provider.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <sstream>

#include "server/logins/users.h"
#include "server/providers/providers.h"
#include "server/testing/test_support.h"

namespace kavel::cimom::testing {
namespace {

const char *kAlpha =
    "<INSTANCENAME CLASSNAME=\"TEST_Widget\"><KEYBINDING NAME=\"Name\"><KEYVALUE VALUETYPE=\"string\">alpha"
    "</KEYVALUE></KEYBINDING></INSTANCENAME>";

std::string classNameParameter(const std::string &name) {
    return "<IPARAMVALUE NAME=\"ClassName\"><CLASSNAME NAME=\"" + name + "\"/></IPARAMVALUE>";
}

std::string boolParameter(const std::string &name, const std::string &value) {
    return "<IPARAMVALUE NAME=\"" + name + "\"><VALUE>" + value + "</VALUE></IPARAMVALUE>";
}

class ServerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir();
        ServerConfig config = testConfig(*dir_);
        config.limits.maxBodyBytes = 64 * 1024;
        config.limits.connectionTimeoutSeconds = 1;
        config.limits.maxRequestSeconds = 2;
        server_ = new TestServer(config);
    }
    static void TearDownTestSuite() {
        delete server_;
        delete dir_;
    }
    static HttpAnswer enumerateWidgets() {
        return cimCall(port(), intrinsicBody("EnumerateInstanceNames", classNameParameter("TEST_Widget")),
                       "EnumerateInstanceNames", "root/test");
    }
    static uint16_t port() { return server_->port(); }
    static void expectServing() {
        HttpAnswer answer = enumerateWidgets();
        EXPECT_EQ(answer.status, 200);
        EXPECT_NE(answer.body.find("alpha"), std::string::npos) << answer.body;
    }
    static TempDir *dir_;
    static TestServer *server_;
};

TempDir *ServerTest::dir_ = nullptr;
TestServer *ServerTest::server_ = nullptr;

TEST_F(ServerTest, AnswersAnOperationWithItsHeaders) {
    HttpAnswer answer = enumerateWidgets();
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.headers["cimoperation"], "MethodResponse");
    EXPECT_EQ(answer.headers["content-type"].rfind("application/xml", 0), 0u);
    EXPECT_EQ(answer.body.rfind("<?xml", 0), 0u);
    EXPECT_NE(answer.body.find("<KEYVALUE VALUETYPE=\"string\">beta</KEYVALUE>"), std::string::npos) << answer.body;
}

TEST_F(ServerTest, RefusesRequestsWithoutValidCredentials) {
    for (const std::string credentials : {"", "tester:wrong", "nobody:s3cret-pass", "tester:"}) {
        HttpRequest request;
        request.credentials = credentials;
        request.body = intrinsicBody("EnumerateInstanceNames", classNameParameter("TEST_Widget"));
        request.headers = {"CIMOperation: MethodCall", "CIMMethod: EnumerateInstanceNames", "CIMObject: root/test"};
        HttpAnswer answer = httpCall(port(), request);
        EXPECT_EQ(answer.status, 401) << credentials;
        EXPECT_EQ(answer.body, "") << credentials;
        EXPECT_NE(answer.headers["www-authenticate"].find("Basic"), std::string::npos);
    }
    expectServing();
}

TEST_F(ServerTest, RejectsBadTransportRequestsAndKeepsServing) {
    const std::string good = intrinsicBody("EnumerateInstanceNames", classNameParameter("TEST_Widget"));
    struct Case {
        const char *what;
        std::string method, path, body;
        std::vector<std::string> headers;
        long status;
        const char *cimError;
    };
    const std::vector<std::string> cimHeaders{"CIMOperation: MethodCall", "CIMMethod: EnumerateInstanceNames",
                                              "CIMObject: root%2Ftest"};
    const Case cases[] = {
        {"GET", "GET", "/cimom", "", cimHeaders, 405, ""},
        {"other path", "POST", "/other", good, cimHeaders, 404, ""},
        {"no CIMOperation", "POST", "/cimom", good, {"CIMMethod: EnumerateInstanceNames", "CIMObject: root/test"},
         400, "unsupported-operation"},
        {"wrong CIMMethod", "POST", "/cimom", good,
         {"CIMOperation: MethodCall", "CIMMethod: GetClass", "CIMObject: root/test"}, 400, "header-mismatch"},
        {"wrong CIMObject", "POST", "/cimom", good,
         {"CIMOperation: MethodCall", "CIMMethod: EnumerateInstanceNames", "CIMObject: root/other"}, 400,
         "header-mismatch"},
        {"not XML", "POST", "/cimom", "<CIM", cimHeaders, 400, "request-not-well-formed"},
        {"not CIM", "POST", "/cimom", "<CIM CIMVERSION=\"2.0\" DTDVERSION=\"2.0\"/>", cimHeaders, 400,
         "request-not-valid"},
    };
    for (const auto &c : cases) {
        HttpRequest request;
        request.method = c.method;
        request.path = c.path;
        request.body = c.body;
        request.headers = c.headers;
        HttpAnswer answer = httpCall(port(), request);
        EXPECT_EQ(answer.status, c.status) << c.what;
        EXPECT_EQ(answer.headers["cimerror"], c.cimError) << c.what;
    }
    expectServing();
}

TEST_F(ServerTest, AnswersOperationErrorsWithTheirStatusCode) {
    struct Case {
        const char *what;
        std::string body, method, object;
        const char *error;
    };
    const std::string resize = "Resize";
    const std::string widget = "root/test:TEST_Widget.Name=\"alpha\"";
    const std::string widgetInstance = "<INSTANCE CLASSNAME=\"TEST_Widget\"><PROPERTY NAME=\"Name\" TYPE=\"string\">"
                                       "<VALUE>delta</VALUE></PROPERTY></INSTANCE>";
    const Case cases[] = {
        {"unknown namespace", intrinsicBody("EnumerateInstances", classNameParameter("TEST_Widget"), "root/none"),
         "EnumerateInstances", "root/none", "CODE=\"3\""},
        {"unknown class", intrinsicBody("EnumerateInstances", classNameParameter("TEST_None")), "EnumerateInstances",
         "root/test", "CODE=\"5\""},
        {"GetClass of an unknown class", intrinsicBody("GetClass", classNameParameter("TEST_None")), "GetClass",
         "root/test", "CODE=\"6\""},
        {"unknown operation", intrinsicBody("DeleteClass", classNameParameter("TEST_Widget")), "DeleteClass",
         "root/test", "CODE=\"7\""},
        {"unknown parameter", intrinsicBody("EnumerateInstanceNames", classNameParameter("TEST_Widget") +
                                                                          boolParameter("Bogus", "true")),
         "EnumerateInstanceNames", "root/test", "CODE=\"4\""},
        {"boolean that is none", intrinsicBody("GetClass", classNameParameter("TEST_Widget") +
                                                               boolParameter("LocalOnly", "maybe")),
         "GetClass", "root/test", "CODE=\"4\""},
        {"missing instance", intrinsicBody("GetInstance", "<IPARAMVALUE NAME=\"InstanceName\"><INSTANCENAME "
                                                          "CLASSNAME=\"TEST_Widget\"><KEYBINDING NAME=\"Name\">"
                                                          "<KEYVALUE>none</KEYVALUE></KEYBINDING></INSTANCENAME>"
                                                          "</IPARAMVALUE>"),
         "GetInstance", "root/test", "CODE=\"6\" DESCRIPTION=\"no such widget\""},
        {"provider failure", methodBody("Fail", kAlpha, ""), "Fail", widget,
         "CODE=\"1\" DESCRIPTION=\"widget failure\""},
        {"undeclared method", methodBody("Shrink", kAlpha, ""), "Shrink", widget, "CODE=\"17\""},
        {"undeclared argument", methodBody(resize, kAlpha, "<PARAMVALUE NAME=\"Colour\"><VALUE>red</VALUE></PARAMVALUE>"),
         resize, widget, "CODE=\"4\""},
        {"value not of its type",
         methodBody(resize, kAlpha, "<PARAMVALUE NAME=\"NewSize\"><VALUE>-3</VALUE></PARAMVALUE>"), resize, widget,
         "CODE=\"4\""},
        {"value where a reference belongs",
         methodBody(resize, kAlpha, "<PARAMVALUE NAME=\"Peers\"><VALUE>alpha</VALUE></PARAMVALUE>"), resize, widget,
         "CODE=\"4\""},
        {"a method parameter given twice",
         methodBody(resize, kAlpha, "<PARAMVALUE NAME=\"NewSize\"><VALUE>1</VALUE></PARAMVALUE>"
                                    "<PARAMVALUE NAME=\"newsize\"><VALUE>2</VALUE></PARAMVALUE>"),
         resize, widget, "CODE=\"4\" DESCRIPTION=\"parameter newsize is given more than once\""},
        {"an operation parameter given twice",
         intrinsicBody("GetClass", classNameParameter("TEST_Widget") + classNameParameter("TEST_Base")), "GetClass",
         "root/test", "CODE=\"4\" DESCRIPTION=\"parameter ClassName is given more than once\""},
        {"a class name that is not UTF-8", intrinsicBody("GetClass", classNameParameter("TEST_\xff")), "GetClass",
         "root/test", "CODE=\"6\" DESCRIPTION=\"class TEST_\xEF\xBF\xBD does not exist"},
        {"an instance as a method argument",
         methodBody(resize, kAlpha, "<PARAMVALUE NAME=\"NewSize\">" + widgetInstance + "</PARAMVALUE>"), resize,
         widget, "CODE=\"7\""},
    };
    for (const auto &c : cases) {
        HttpAnswer answer = cimCall(port(), c.body, c.method, c.object);
        EXPECT_EQ(answer.status, 200) << c.what;
        EXPECT_NE(answer.body.find(std::string("<ERROR ") + c.error), std::string::npos) << c.what << "\n"
                                                                                          << answer.body;
    }
}

// Every intrinsic operation the server does not serve is answered as not supported, whatever its
// arguments hold, and the server goes on serving.
TEST_F(ServerTest, AnswersOperationsItDoesNotServeAsNotSupported) {
    const std::string instance = "<INSTANCE CLASSNAME=\"TEST_Widget\"><PROPERTY NAME=\"Name\" TYPE=\"string\">"
                                 "<VALUE>delta</VALUE></PROPERTY></INSTANCE>";
    const std::string widgetClass = "<CLASS NAME=\"TEST_Other\" SUPERCLASS=\"TEST_Base\"></CLASS>";
    auto parameter = [](const std::string &name, const std::string &value) {
        return "<IPARAMVALUE NAME=\"" + name + "\">" + value + "</IPARAMVALUE>";
    };
    const std::pair<const char *, std::string> cases[] = {
        {"CreateInstance", parameter("NewInstance", instance)},
        {"ModifyInstance", parameter("ModifiedInstance", "<VALUE.NAMEDINSTANCE>" + std::string(kAlpha) + instance +
                                                             "</VALUE.NAMEDINSTANCE>")},
        {"DeleteInstance", parameter("InstanceName", kAlpha)},
        {"CreateClass", parameter("NewClass", widgetClass)},
        {"ModifyClass", parameter("ModifiedClass", widgetClass)},
        {"DeleteClass", classNameParameter("TEST_Widget")},
        {"GetQualifier", parameter("QualifierName", "<VALUE>Key</VALUE>")},
        {"SetQualifier", parameter("QualifierDeclaration", "<QUALIFIER.DECLARATION NAME=\"Q\" TYPE=\"string\">"
                                                           "</QUALIFIER.DECLARATION>")},
        {"DeleteQualifier", parameter("QualifierName", "<VALUE>Key</VALUE>")},
        {"EnumerateQualifiers", ""},
        {"SetProperty", parameter("InstanceName", kAlpha) + parameter("PropertyName", "<VALUE>Size</VALUE>") +
                            parameter("NewValue", "<VALUE>3</VALUE>")},
        {"ExecQuery", parameter("QueryLanguage", "<VALUE>WQL</VALUE>") +
                          parameter("Query", "<VALUE>SELECT * FROM TEST_Widget</VALUE>")},
    };
    for (const auto &[operation, parameters] : cases) {
        HttpAnswer answer = cimCall(port(), intrinsicBody(operation, parameters), operation, "root/test");
        EXPECT_EQ(answer.status, 200) << operation;
        EXPECT_NE(answer.body.find("<ERROR CODE=\"7\""), std::string::npos) << operation << "\n" << answer.body;
    }
    expectServing();
}

// GetProperty answers the one value the provider gives for the property, a scalar or an array; a property
// the class does not declare, a missing instance and a class path are refused.
TEST_F(ServerTest, GetPropertyAnswersThePropertysValue) {
    auto getProperty = [&](const std::string &instanceName, const std::string &property) {
        return cimCall(port(),
                       intrinsicBody("GetProperty", "<IPARAMVALUE NAME=\"InstanceName\">" + instanceName +
                                                        "</IPARAMVALUE><IPARAMVALUE NAME=\"PropertyName\"><VALUE>" +
                                                        property + "</VALUE></IPARAMVALUE>"),
                       "GetProperty", "root/test")
            .body;
    };
    const std::string missing = "<INSTANCENAME CLASSNAME=\"TEST_Widget\"><KEYBINDING NAME=\"Name\">"
                                "<KEYVALUE>none</KEYVALUE></KEYBINDING></INSTANCENAME>";
    const std::string classPath = "<INSTANCENAME CLASSNAME=\"TEST_Widget\"></INSTANCENAME>";
    struct Case {
        std::string instanceName, property, expected;
    } cases[] = {
        {kAlpha, "Size", "<IRETURNVALUE><VALUE>1</VALUE></IRETURNVALUE>"},
        {kAlpha, "size", "<IRETURNVALUE><VALUE>1</VALUE></IRETURNVALUE>"},
        {kAlpha, "Tags", "<IRETURNVALUE><VALUE.ARRAY><VALUE>red</VALUE><VALUE>&lt;&amp;&gt;</VALUE></VALUE.ARRAY>"},
        {kAlpha, "Colour", "<ERROR CODE=\"12\""},
        {missing, "Size", "<ERROR CODE=\"6\""},
        {classPath, "Size", "<ERROR CODE=\"4\""},
    };
    for (const auto &c : cases) {
        std::string body = getProperty(c.instanceName, c.property);
        EXPECT_NE(body.find(c.expected), std::string::npos) << c.property << "\n" << body;
    }
}

// A server that asks for no login says so in its communication mechanism, which names the port it listens on.
TEST(ServerWithoutLogins, TheCommunicationMechanismSaysNoLoginIsAsked) {
    TempDir dir;
    ServerConfig config = testConfig(dir);
    config.usersFile.clear();
    config.allowUnauthenticated = true;
    // The project's classes without its providers.
    std::filesystem::create_directory(dir.path() / "schema");
    for (const auto &entry : std::filesystem::directory_iterator(KAVEL_SCHEMA_DIR))
        if (entry.path().extension() == ".mof") std::filesystem::copy(entry.path(), dir.path() / "schema");
    config.schemaDirectory = (dir.path() / "schema").string();
    config.registrationFile.clear();
    config.namespaces = {"root/kavel"};
    CimServer server(config);
    server.start();
    HttpAnswer answer = cimCall(server.httpPort(),
                                intrinsicBody("EnumerateInstances",
                                              classNameParameter("CIM_ObjectManagerCommunicationMechanism"), "interop"),
                                "EnumerateInstances", "interop");
    for (const std::string &part :
         {std::string("<VALUE>KAVEL:cimom:cim-xml:http:") + std::to_string(server.httpPort()) + "</VALUE>",
          std::string("NAME=\"AuthenticationMechanismsSupported\" TYPE=\"uint16\"><VALUE.ARRAY><VALUE>2</VALUE>"),
          std::string("NAME=\"AuthenticationMechanismDescriptions\" TYPE=\"string\"><VALUE.ARRAY><VALUE>None</VALUE>")})
        EXPECT_NE(answer.body.find(part), std::string::npos) << part << "\n" << answer.body;
    server.stop();
}

TEST_F(ServerTest, TypesMethodArgumentsFromTheDeclaration) {
    const std::string peer = "<VALUE.REFERENCE><INSTANCEPATH><NAMESPACEPATH><HOST>elsewhere</HOST>"
                             "<LOCALNAMESPACEPATH><NAMESPACE NAME=\"root\"/><NAMESPACE NAME=\"test\"/>"
                             "</LOCALNAMESPACEPATH></NAMESPACEPATH>" + std::string(kAlpha) +
                             "</INSTANCEPATH></VALUE.REFERENCE>";
    HttpAnswer answer = cimCall(
        port(),
        methodBody("Resize", kAlpha,
                   "<PARAMVALUE NAME=\"newsize\"><VALUE>21</VALUE></PARAMVALUE>"
                   "<PARAMVALUE NAME=\"Labels\"><VALUE>only</VALUE></PARAMVALUE>"
                   "<PARAMVALUE NAME=\"Force\"><VALUE>TRUE</VALUE></PARAMVALUE>"
                   "<PARAMVALUE NAME=\"Peers\"><VALUE.REFARRAY>" + peer + "</VALUE.REFARRAY></PARAMVALUE>"),
        "Resize", "root%2Ftest%3ATEST_Widget.Name%3D%22alpha%22");
    EXPECT_NE(answer.body.find("<RETURNVALUE PARAMTYPE=\"uint32\"><VALUE>42</VALUE></RETURNVALUE>"),
              std::string::npos) << answer.body;
    EXPECT_NE(answer.body.find("<PARAMVALUE NAME=\"Previous\" PARAMTYPE=\"string\"><VALUE>size 1 only forced"
                               "</VALUE></PARAMVALUE>"),
              std::string::npos) << answer.body;
    EXPECT_NE(answer.body.find("<PARAMVALUE NAME=\"Peers\" PARAMTYPE=\"reference\"><VALUE.REFARRAY><VALUE.REFERENCE>"
                               "<INSTANCEPATH><NAMESPACEPATH><HOST>elsewhere</HOST>"),
              std::string::npos) << answer.body;
}

// Null elements of arrays reach the provider as null elements, and arrays without a type or without
// elements take the type their parameter is declared with.
TEST_F(ServerTest, KeepsNullArrayElementsAndTypesUntypedArraysFromTheDeclaration) {
    const std::string alphaReference = "<VALUE.REFERENCE>" + std::string(kAlpha) + "</VALUE.REFERENCE>";
    struct Case {
        const char *what;
        std::string parameters;
        std::vector<std::string> answered;
    };
    const Case cases[] = {
        {"null strings and references",
         "<PARAMVALUE NAME=\"Labels\" PARAMTYPE=\"string\"><VALUE.ARRAY><VALUE>a</VALUE><VALUE.NULL/>"
         "<VALUE></VALUE></VALUE.ARRAY></PARAMVALUE><PARAMVALUE NAME=\"Peers\" PARAMTYPE=\"reference\">"
         "<VALUE.REFARRAY><VALUE.NULL/>" + alphaReference + "</VALUE.REFARRAY></PARAMVALUE>",
         {"<VALUE>size 1 a NULL </VALUE>", "<VALUE.REFARRAY><VALUE.NULL></VALUE.NULL><VALUE.REFERENCE>"}},
        {"an untyped empty array for references",
         "<PARAMVALUE NAME=\"Peers\"><VALUE.ARRAY></VALUE.ARRAY></PARAMVALUE>",
         {"<PARAMVALUE NAME=\"Peers\" PARAMTYPE=\"reference\"><VALUE.REFARRAY></VALUE.REFARRAY>"}},
        {"an untyped array of nulls for references",
         "<PARAMVALUE NAME=\"Peers\"><VALUE.ARRAY><VALUE.NULL/></VALUE.ARRAY></PARAMVALUE>",
         {"<VALUE.REFARRAY><VALUE.NULL></VALUE.NULL></VALUE.REFARRAY>"}},
    };
    for (const auto &c : cases) {
        HttpAnswer answer = cimCall(port(),
                                    methodBody("Resize", kAlpha,
                                               "<PARAMVALUE NAME=\"NewSize\"><VALUE>3</VALUE></PARAMVALUE>" +
                                                   c.parameters),
                                    "Resize", "root/test:TEST_Widget");
        EXPECT_NE(answer.body.find("<RETURNVALUE PARAMTYPE=\"uint32\"><VALUE>6</VALUE>"), std::string::npos)
            << c.what << "\n" << answer.body;
        for (const auto &part : c.answered)
            EXPECT_NE(answer.body.find(part), std::string::npos) << c.what << ": " << part << "\n" << answer.body;
    }
}

// An association operation on a class answers from the schema: the association classes that can refer
// to the class, or the classes at their other ends.
TEST_F(ServerTest, AnswersAssociationOperationsOnAClassFromTheSchema) {
    auto objectName = [](const std::string &className) {
        return "<IPARAMVALUE NAME=\"ObjectName\"><CLASSNAME NAME=\"" + className + "\"/></IPARAMVALUE>";
    };
    auto parameter = [](const std::string &name, const std::string &value) {
        return "<IPARAMVALUE NAME=\"" + name + "\"><VALUE>" + value + "</VALUE></IPARAMVALUE>";
    };
    const std::string linkName = "<OBJECTPATH><CLASSPATH><NAMESPACEPATH><HOST>";
    struct Case {
        const char *operation;
        std::string parameters;
        std::vector<std::string> answered;  // empty: an empty answer
    };
    const Case cases[] = {
        {"ReferenceNames", objectName("TEST_Widget"), {linkName, "<CLASSNAME NAME=\"TEST_WidgetLink\">"}},
        {"ReferenceNames", objectName("TEST_Widget") + parameter("Role", "left"), {"\"TEST_WidgetLink\""}},
        {"ReferenceNames", objectName("TEST_Widget") + parameter("Role", "Middle"), {}},
        {"References", objectName("TEST_Gadget"),
         {"<VALUE.OBJECTWITHPATH><CLASSPATH>", "<CLASS NAME=\"TEST_WidgetLink\">"}},
        {"AssociatorNames", objectName("TEST_Widget"), {"<CLASSNAME NAME=\"TEST_Widget\">"}},
        {"Associators", objectName("TEST_Gadget") + parameter("ResultRole", "Right"),
         {"<CLASS NAME=\"TEST_Widget\" SUPERCLASS=\"TEST_Base\">"}},
        {"AssociatorNames", objectName("TEST_Widget") + "<IPARAMVALUE NAME=\"ResultClass\"><CLASSNAME "
                                                        "NAME=\"TEST_Gadget\"/></IPARAMVALUE>", {}},
        {"AssociatorNames", objectName("TEST_Base"), {}},
    };
    for (const auto &c : cases) {
        HttpAnswer answer = cimCall(port(), intrinsicBody(c.operation, c.parameters), c.operation, "root/test");
        SCOPED_TRACE(std::string(c.operation) + " " + c.parameters + "\n" + answer.body);
        EXPECT_EQ(answer.body.find("<ERROR"), std::string::npos);
        if (c.answered.empty()) {
            EXPECT_NE(answer.body.find("<IRETURNVALUE></IRETURNVALUE>"), std::string::npos);
        }
        for (const auto &part : c.answered) EXPECT_NE(answer.body.find(part), std::string::npos) << part;
    }
}

TEST_F(ServerTest, NamesAKeyValueGivenWithoutItsName) {
    HttpAnswer answer = cimCall(port(),
                                intrinsicBody("GetInstance", "<IPARAMVALUE NAME=\"InstanceName\"><INSTANCENAME "
                                                             "CLASSNAME=\"TEST_Widget\"><KEYVALUE>beta</KEYVALUE>"
                                                             "</INSTANCENAME></IPARAMVALUE>"),
                                "GetInstance", "root/test");
    EXPECT_NE(answer.body.find("<PROPERTY NAME=\"Size\" TYPE=\"uint32\"><VALUE>2</VALUE>"), std::string::npos)
        << answer.body;
}

TEST_F(ServerTest, EnumeratesSubclassInstancesAndHonoursDeepInheritance) {
    auto enumerate = [](const std::string &className, const std::string &deep) {
        std::string parameters = classNameParameter(className);
        if (!deep.empty()) parameters += boolParameter("DeepInheritance", deep);
        return cimCall(port(), intrinsicBody("EnumerateInstances", parameters), "EnumerateInstances", "root/test")
            .body;
    };
    std::string deep = enumerate("TEST_Base", "");
    for (const char *name : {"alpha", "beta", "gamma"}) EXPECT_NE(deep.find(name), std::string::npos) << name;
    EXPECT_NE(deep.find("NAME=\"Extra\""), std::string::npos);
    // the property the class declares EmbeddedInstance says so, and holds the instance as escaped text
    EXPECT_NE(deep.find("<PROPERTY NAME=\"Inner\" TYPE=\"string\" EmbeddedObject=\"instance\"><VALUE>&lt;INSTANCE "
                        "CLASSNAME=\"TEST_Widget\"&gt;"),
              std::string::npos) << deep;
    EXPECT_EQ(deep.find("EmbeddedObject=\"instance\"><VALUE>alpha"), std::string::npos);
    std::string shallow = enumerate("TEST_Widget", "false");
    EXPECT_NE(shallow.find("gamma"), std::string::npos);
    EXPECT_EQ(shallow.find("NAME=\"Extra\""), std::string::npos) << shallow;
    EXPECT_NE(deep.find("seen by tester in root/test"), std::string::npos) << "the context's principal";
}

TEST_F(ServerTest, GetClassHonoursItsFilters) {
    auto getClass = [](const std::string &parameters) {
        return cimCall(port(), intrinsicBody("GetClass", classNameParameter("TEST_Widget") + parameters), "GetClass",
                       "root/test")
            .body;
    };
    std::string local = getClass("");
    EXPECT_EQ(local.find("NAME=\"Name\""), std::string::npos) << "LocalOnly is the default";
    EXPECT_NE(local.find("<PARAMETER.REFARRAY NAME=\"Peers\" REFERENCECLASS=\"TEST_Widget\">"), std::string::npos);
    std::string all = getClass(boolParameter("LocalOnly", "false") + boolParameter("IncludeClassOrigin", "true") +
                               boolParameter("IncludeQualifiers", "false"));
    EXPECT_NE(all.find("<PROPERTY NAME=\"Name\" TYPE=\"string\" CLASSORIGIN=\"TEST_Base\" PROPAGATED=\"true\">"),
              std::string::npos) << all;
    EXPECT_EQ(all.find("<QUALIFIER"), std::string::npos);
    std::string listed = getClass(boolParameter("LocalOnly", "false") +
                                  "<IPARAMVALUE NAME=\"PropertyList\"><VALUE.ARRAY><VALUE>size</VALUE></VALUE.ARRAY>"
                                  "</IPARAMVALUE>");
    EXPECT_NE(listed.find("NAME=\"Size\""), std::string::npos);
    EXPECT_EQ(listed.find("NAME=\"Tags\""), std::string::npos);
}

TEST_F(ServerTest, LogsProviderTracesButNeverCredentials) {
    std::ostringstream captured;
    auto previous = spdlog::default_logger();
    auto logger = std::make_shared<spdlog::logger>("capture", std::make_shared<spdlog::sinks::ostream_sink_mt>(captured));
    logger->set_level(spdlog::level::trace);
    spdlog::set_default_logger(logger);
    spdlog::set_level(spdlog::level::trace);
    expectServing();
    HttpRequest refused;
    refused.credentials = std::string(kUser) + ":not-the-password";
    refused.body = intrinsicBody("EnumerateClassNames", "");
    refused.headers = {"CIMOperation: MethodCall", "CIMMethod: EnumerateClassNames", "CIMObject: root/test"};
    EXPECT_EQ(httpCall(port(), refused).status, 401);
    spdlog::set_default_logger(previous);
    spdlog::set_level(spdlog::level::info);

    std::string log = captured.str();
    EXPECT_NE(log.find("trace TEST_Provider: enumerateInstanceNames called"), std::string::npos) << log;
    for (const char *secret : {kPassword, "not-the-password", "dGVzdGVy", "Authorization", "Basic "})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in:\n" << log;
}

TEST_F(ServerTest, RefusesABodyOverTheLimitAndKeepsServing) {
    std::string body = intrinsicBody("GetClass", classNameParameter(std::string(70 * 1024, 'x')));
    HttpAnswer answer = cimCall(port(), body, "GetClass", "root/test");
    EXPECT_EQ(answer.status, 413);
    expectServing();
}

// A request whose body never arrives whole; the credentials are base64 of "tester:s3cret-pass".
const char kSlowHeaders[] = "POST /cimom HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic dGVzdGVyOnMzY3JldC1wYXNz\r\n"
                            "Content-Length: 500\r\n\r\n<CIM";

TEST_F(ServerTest, DropsASlowClientWhileServingOthers) {
    int slow = connectTo(port());
    ASSERT_GE(slow, 0);
    ASSERT_GT(write(slow, kSlowHeaders, sizeof kSlowHeaders - 1), 0);
    expectServing();
    // The idle timeout is one second: the server closes the connection without an answer to the request.
    std::string received;
    EXPECT_TRUE(closedWithin(slow, 10000, received)) << "the idle connection was not closed";
    EXPECT_EQ(received, "");
    close(slow);
    expectServing();
}

TEST_F(ServerTest, DropsABodyThatTricklesInPastTheRequestTimeLimit) {
    int slow = connectTo(port());
    ASSERT_GE(slow, 0);
    ASSERT_GT(write(slow, kSlowHeaders, sizeof kSlowHeaders - 1), 0);
    bool closed = false;
    std::string received;
    // A byte every half second never lets the connection go idle; the two-second request limit ends it.
    for (int i = 0; i < 16 && !closed; ++i) {
        if (write(slow, "x", 1) != 1) break;
        closed = closedWithin(slow, 500, received);
    }
    EXPECT_TRUE(closed) << "the trickling request was not cut off";
    close(slow);
    expectServing();
}

TEST_F(ServerTest, RefusesHeadersOverTheLimit) {
    HttpRequest request;
    request.body = intrinsicBody("EnumerateClassNames", "");
    request.headers = {"CIMOperation: MethodCall", "CIMMethod: EnumerateClassNames", "CIMObject: root/test",
                       "X-Padding: " + std::string(40 * 1024, 'p')};
    HttpAnswer answer = httpCall(port(), request);
    EXPECT_GE(answer.status, 400);
    EXPECT_LT(answer.status, 500);
    expectServing();
}

TEST_F(ServerTest, AnswersExtendedPostWithItsPrefixedHeaders) {
    HttpRequest request;
    request.method = "M-POST";
    request.body = intrinsicBody("EnumerateInstanceNames", classNameParameter("TEST_Widget"));
    request.headers = {"Man: http://www.dmtf.org/cim/mapping.http/v1.0 ; ns=73", "73-CIMOperation: MethodCall",
                       "73-CIMMethod: EnumerateInstanceNames", "73-CIMObject: root/test"};
    HttpAnswer answer = httpCall(port(), request);
    EXPECT_EQ(answer.status, 200);
    EXPECT_NE(answer.body.find("alpha"), std::string::npos) << answer.body;
}

TEST_F(ServerTest, ServesSeveralClientsAtOnce) {
    constexpr int kClients = 8, kRequests = 10;
    std::vector<int> served(kClients, 0);
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i)
        clients.emplace_back([&, i] {
            for (int n = 0; n < kRequests; ++n) {
                HttpAnswer answer = enumerateWidgets();
                if (answer.status == 200 && answer.body.find("beta") != std::string::npos) ++served[i];
            }
        });
    for (auto &client : clients) client.join();
    for (int i = 0; i < kClients; ++i) EXPECT_EQ(served[i], kRequests) << "client " << i;
}

TEST(ServerStart, RefusesUnsafeSettings) {
    TempDir dir;
    ServerConfig config = testConfig(dir);
    config.usersFile.clear();
    EXPECT_THROW(CimServer{config}, ConfigError) << "no users file and no explicit permission";

    config.allowUnauthenticated = true;
    config.listenAddress = "0.0.0.0";
    CimServer open(config);
    EXPECT_THROW(open.start(), HttpError) << "non-loopback without authentication";

    EXPECT_THROW(CimServer{ServerConfig{}}, ConfigError) << "no users file with the defaults";
}

TEST(ServerStart, RefusesABadRegistrationAndSaysWhy) {
    const std::string kWidgetProvider =
        "[[provider]]\nname = \"X\"\nlibrary = \"x\"\nclasses = [\"TEST_Widget\"]\ntypes = [\"instance\"]\n";
    struct Case {
        std::string registration;
        const char *message;
    };
    const Case cases[] = {
        {"[[provider]]\nname = \"X\"\nlibrary = \"../../bin/sh\"\nclasses = [\"TEST_Widget\"]\ntypes = [\"instance\"]\n",
         "is not a plain library name"},
        {"[[provider]]\nname = \"X\"\nlibrary = \"absent\"\nclasses = [\"TEST_Widget\"]\nnamespaces = [\"root/test\"]\n"
         "types = [\"instance\"]\n",
         "cannot load"},
        {"[[provider]]\nname = \"Wrong\"\nlibrary = \"kavel_test_provider\"\nclasses = [\"TEST_Widget\"]\n"
         "namespaces = [\"root/test\"]\ntypes = [\"instance\"]\n",
         "Wrong_Create_InstanceMI not found"},
        {"[[provider]]\nname = \"X\"\nlibrary = \"x\"\nclasses = [\"TEST_None\"]\ntypes = [\"instance\"]\n",
         "class TEST_None is not in the schema"},
        {"[[provider]]\nname = \"X\"\nlibrary = \"x\"\nclasses = [\"TEST_Widget\"]\nnamespaces = [\"root/none\"]\n"
         "types = [\"instance\"]\n",
         "namespace root/none is not served"},
        {"[[provider]]\nname = \"X\"\nlibrary = \"x\"\nclasses = [\"TEST_Widget\"]\ntypes = [\"indication\"]\n",
         "unknown provider type"},
        {"[[provider]]\nlibrary = \"x\"\nclasses = [\"TEST_Widget\"]\ntypes = [\"instance\"]\n", "name is missing"},
        {"[provider\n", "providers.toml:1:"},
        {"[[provider]]\nname = \"X\"\nlibrary = \"x\"\nclass = [\"TEST_Widget\"]\ntypes = [\"instance\"]\n",
         "providers.toml:4: unknown setting \"class\""},
        {"[[provider]]\nname = \"X\"\n[providers]\n", "providers.toml:3: unknown setting \"providers\""},
        {kWidgetProvider + "[[provider.profile]]\nname = \"A\"\nversion = \"1.0\"\nreferences = [\"B\"]\n",
         "provider X: profile A references B, which no provider declares"},
        {kWidgetProvider + "[[provider.profile]]\nname = \"A\"\nversion = \"1.0\"\n[[provider.profile]]\n"
                           "name = \"A\"\nversion = \"1.1\"\n",
         "provider X: profile A is declared twice"},
        {kWidgetProvider + "[[provider.profile]]\nname = \"A\"\nversion = \"1.0\"\ncentral-class = \"TEST_Other\"\n",
         "central-class TEST_Other is not one of its classes"},
        {kWidgetProvider + "[[provider.profile]]\nname = \"A\"\n", "provider 1 profile 1: version is missing"},
        {kWidgetProvider + "[[provider.profile]]\nname = \"A\"\nversion = \"1.0\"\norganisation = 11\n",
         "unknown setting"},
        {kWidgetProvider + "[[provider.profile]]\nname = \"A\"\nversion = \"1.0\"\norganization = 0\n",
         "organization"},
    };
    for (const auto &c : cases) {
        TempDir dir;
        ServerConfig config = testConfig(dir);
        std::ofstream(dir.path() / "providers.toml") << c.registration;
        config.registrationFile = (dir.path() / "providers.toml").string();
        try {
            CimServer server(config);
            ADD_FAILURE() << "accepted: " << c.registration;
        } catch (const ConfigError &error) {
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
        }
    }
}

TEST(ServerStart, ReadsItsConfigFile) {
    TempDir dir;
    auto file = dir.path() / "server.toml";
    std::ofstream(file) << "[server]\nlisten = \"127.0.0.2\"\nhttp-port = 6988\nthreads = 3\nmax-calls = 17\nmax-body-bytes = 2048\n"
                           "[auth]\nusers-file = \"u\"\n[repository]\nnamespaces = [\"a/b\", \"c\"]\n"
                           "[providers]\ndirectory = \"libs\"\n[log]\nlevel = \"debug\"\nsyslog = true\n";
    ServerConfig config;
    applyConfigFile(file, config);
    EXPECT_EQ(config.listenAddress, "127.0.0.2");
    EXPECT_EQ(config.httpPort, 6988);
    EXPECT_EQ(config.limits.threads, 3u);
    EXPECT_EQ(config.limits.maxCalls, 17u);
    EXPECT_EQ(config.limits.maxBodyBytes, 2048u);
    EXPECT_EQ(config.usersFile, "u");
    EXPECT_EQ(config.namespaces, (std::vector<std::string>{"a/b", "c"}));
    EXPECT_EQ(config.providerDirectory, "libs");
    EXPECT_EQ(config.log.level, "debug");
    EXPECT_TRUE(config.log.syslog);
}

TEST(ServerStart, RefusesAWrongSettingWithFileAndLine) {
    TempDir dir;
    auto file = dir.path() / "server.toml";
    struct Case {
        const char *text;
        const char *message;  // after "<file>:"
    };
    for (const Case &c : std::vector<Case>{
             {"[server]\nhttp-port = 70000\n", "2: setting server.http-port must be a number from 0 to 65535"},
             {"[server]\nlisten = 5\n", "2: setting server.listen must be a string"},
             {"[server]\nthreads = 0\n", "2: setting server.threads must be a number from 1 to 256"},
             {"[repository]\nnamespaces = [1]\n", "2: setting repository.namespaces must be a list of strings"},
             {"[server]\nlisten = \"::1\"\n\nhttp_port = 1\n",
              "4: unknown setting \"http_port\" in [server] (settings are spelled with hyphens: \"http-port\")"},
             {"[auth]\nusers = \"u\"\n", "2: unknown setting \"users\" in [auth]"},
             {"[logging]\nlevel = \"info\"\n", "1: unknown setting \"logging\""},
             {"[server]\nlisten = \"a\n", "2:12: "},
         }) {
        std::ofstream(file) << c.text;
        ServerConfig untouched;
        try {
            applyConfigFile(file, untouched);
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const ConfigError &error) {
            EXPECT_EQ(std::string(error.what()).rfind(file.string() + ":" + c.message, 0), 0u) << error.what();
        }
    }
}

bool ipv6LoopbackAvailable() {
    int fd = socket(AF_INET6, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    bool bound = bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    close(fd);
    return bound;
}

TEST(ServerStart, ListensOnIpv6Loopback) {
    if (!ipv6LoopbackAvailable()) GTEST_SKIP() << "no IPv6 loopback on this machine";
    TempDir dir;
    ServerConfig config = testConfig(dir);
    config.listenAddress = "::1";
    TestServer server(config);
    HttpRequest request;
    request.host = "::1";
    request.body = intrinsicBody("EnumerateClassNames", "");
    request.headers = {"CIMOperation: MethodCall", "CIMMethod: EnumerateClassNames", "CIMObject: root/test"};
    EXPECT_EQ(httpCall(server.port(), request).status, 200);
}

TEST(ServerStart, CredentialsAcceptedByOneServerDoNotPassAnother) {
    TempDir firstDir, secondDir;
    TestServer first(testConfig(firstDir));
    ServerConfig secondConfig = testConfig(secondDir);
    setUserPassword(secondConfig.usersFile, kUser, "another-pass");
    TestServer second(secondConfig);
    HttpRequest request;
    request.body = intrinsicBody("EnumerateClassNames", "");
    request.headers = {"CIMOperation: MethodCall", "CIMMethod: EnumerateClassNames", "CIMObject: root/test"};
    ASSERT_EQ(httpCall(first.port(), request).status, 200);
    EXPECT_EQ(httpCall(second.port(), request).status, 401) << "the first server's password";
    request.credentials = std::string(kUser) + ":another-pass";
    EXPECT_EQ(httpCall(second.port(), request).status, 200);
}

// A fresh install's users file is empty: the server serves and refuses every login until a user is added.
TEST(ServerStart, AnEmptyUsersFileServesAndRefusesEveryLogin) {
    TempDir dir;
    ServerConfig config = testConfig(dir);
    std::ofstream(config.usersFile, std::ios::trunc).flush();
    TestServer server(config);
    HttpRequest request;
    request.body = intrinsicBody("EnumerateClassNames", "");
    request.headers = {"CIMOperation: MethodCall", "CIMMethod: EnumerateClassNames", "CIMObject: root/test"};
    EXPECT_EQ(httpCall(server.port(), request).status, 401);
}

TEST(ServerStart, ServesWithoutAuthenticationOnLoopbackWhenAskedTo) {
    TempDir dir;
    ServerConfig config = testConfig(dir);
    config.usersFile.clear();
    config.allowUnauthenticated = true;
    TestServer server(config);
    HttpRequest request;
    request.credentials = "";
    request.body = intrinsicBody("EnumerateClassNames", "");
    request.headers = {"CIMOperation: MethodCall", "CIMMethod: EnumerateClassNames", "CIMObject: root/test"};
    HttpAnswer answer = httpCall(server.port(), request);
    EXPECT_EQ(answer.status, 200);
    EXPECT_NE(answer.body.find("<CLASSNAME NAME=\"TEST_Base\">"), std::string::npos) << answer.body;
}

TEST(ServerStart, ServesHttpsWithItsCertificateAndGuardsTheKey) {
    TempDir dir;
    auto key = dir.path() / "server.key", certificate = dir.path() / "server.crt";
    auto made = runCommand("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
                           "-addext subjectAltName=IP:127.0.0.1 -keyout " + key.string() + " -out " +
                           certificate.string());
    ASSERT_EQ(made.exitCode, 0) << made.output;
    ServerConfig config = testConfig(dir);
    config.http = false;
    config.httpsPort = 0;
    config.certificateFile = certificate.string();
    config.privateKeyFile = key.string();

    chmod(key.c_str(), 0644);
    {
        CimServer open(config);
        EXPECT_THROW(open.start(), UsersError) << "a private key others can read";
    }
    chmod(key.c_str(), 0600);
    CimServer server(config);
    server.start();
    HttpRequest request;
    request.caFile = certificate.string();
    request.body = intrinsicBody("EnumerateInstanceNames", classNameParameter("TEST_Widget"));
    request.headers = {"CIMOperation: MethodCall", "CIMMethod: EnumerateInstanceNames", "CIMObject: root/test"};
    HttpAnswer answer = httpCall(server.httpsPort(), request);
    EXPECT_EQ(answer.status, 200);
    EXPECT_NE(answer.body.find("alpha"), std::string::npos) << answer.body;
}

}  // namespace
}  // namespace kavel::cimom::testing
