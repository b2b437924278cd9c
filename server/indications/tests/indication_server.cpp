/*
 * Runs a real CimServer for the indication tests and talks to it in CIM-XML over HTTP. The free
 * functions build XML fragments that nest into one another: properties into instances, instances
 * into the parameters of a call. SetUp() prepares the configuration, lets the derived fixture
 * change it, and starts the server; start() can be called again to restart it on the same state.
 * The requests all go through call(), which boils the response down to an Answer that the other
 * helpers check or pass on.
 */
#include "server/indications/tests/indication_server.h"

#include <sstream>

#include <pugixml.hpp>

#include "server/logins/users.h"

namespace kavel::cimom {

using testing::HttpRequest;

// Nothing is escaped here, so a value with markup characters, such as a query using "<", must come
// already escaped.
std::string property(const std::string &name, const std::string &type, const std::string &value) {
    return "<PROPERTY NAME=\"" + name + "\" TYPE=\"" + type + "\"><VALUE>" + value + "</VALUE></PROPERTY>";
}

std::string filterInstance(const std::string &name, const std::string &query, const std::string &language) {
    return "<INSTANCE CLASSNAME=\"CIM_IndicationFilter\">" + property("Name", "string", name) +
           property("Query", "string", query) + property("QueryLanguage", "string", language) + "</INSTANCE>";
}

std::string destinationInstance(const std::string &name, const std::string &url, int persistence) {
    return "<INSTANCE CLASSNAME=\"CIM_ListenerDestinationCIMXML\">" + property("Name", "string", name) +
           property("Destination", "string", url) +
           property("PersistenceType", "uint16", std::to_string(persistence)) + "</INSTANCE>";
}

// Filter and handler are instance names as XML, just as create() returns them. The extra
// properties are complete PROPERTY elements or an empty string.
std::string subscriptionInstance(const std::string &filter, const std::string &handler,
                                 const std::string &extraProperties) {
    return "<INSTANCE CLASSNAME=\"CIM_IndicationSubscription\">"
           "<PROPERTY.REFERENCE NAME=\"Filter\" REFERENCECLASS=\"CIM_IndicationFilter\"><VALUE.REFERENCE>" +
           filter +
           "</VALUE.REFERENCE></PROPERTY.REFERENCE>"
           "<PROPERTY.REFERENCE NAME=\"Handler\" REFERENCECLASS=\"CIM_ListenerDestination\"><VALUE.REFERENCE>" +
           handler + "</VALUE.REFERENCE></PROPERTY.REFERENCE>" + extraProperties + "</INSTANCE>";
}

std::string className(const std::string &name) {
    return "<IPARAMVALUE NAME=\"ClassName\"><CLASSNAME NAME=\"" + name + "\"/></IPARAMVALUE>";
}

std::string instanceName(const std::string &name) {
    return "<IPARAMVALUE NAME=\"InstanceName\">" + name + "</IPARAMVALUE>";
}

void IndicationServerTest::SetUp() {
    config = testing::testConfig(dir);
    // the product's schema without its providers: the indication service needs none
    auto schema = dir.path() / "schema";
    std::filesystem::create_directory(schema);
    for (const auto &entry : std::filesystem::directory_iterator(KAVEL_SCHEMA_DIR))
        if (entry.path().extension() == ".mof") std::filesystem::copy(entry.path(), schema / entry.path().filename());
    config.schemaDirectory = schema.string();
    // With no registration file no provider is registered, in keeping with the schema copied
    // above.
    config.registrationFile.clear();
    config.namespaces = {"root/kavel"};
    // Lies in the test's own directory and stays the same across start(), which is how
    // subscriptions can outlive a restart.
    config.indications.stateDirectory = dir.path() / "state";
    setUserPassword(config.usersFile, kOther, kOtherPassword);
    // Comes after the defaults and before the start, so a derived fixture can override any setting
    // and the first server already sees it.
    configure();
    start();
}

void IndicationServerTest::start() {
    // The old server must be gone before the new one is built. The assignment alone would
    // construct the second while the first still held the same state directory.
    server.reset();
    server = std::make_unique<CimServer>(config);
    server->start();
}

Answer IndicationServerTest::call(const std::string &method, const std::string &parameters, const std::string &user,
                                  const std::string &nameSpace) {
    HttpRequest request;
    request.body = testing::intrinsicBody(method, parameters, nameSpace);
    request.headers = {"Content-Type: application/xml; charset=\"utf-8\"", "CIMOperation: MethodCall",
                       "CIMMethod: " + method, "CIMObject: " + nameSpace};
    // Knows two passwords: that of kOther, and the standard test password for any other user name.
    request.credentials = user + ":" + (user == kOther ? kOtherPassword : testing::kPassword);
    testing::HttpAnswer http = testing::httpCall(server->httpPort(), request);
    EXPECT_EQ(http.status, 200) << http.body;
    pugi::xml_document document;
    EXPECT_TRUE(document.load_string(http.body.c_str())) << http.body;
    // A missing element gives an empty node in pugixml, so an unexpected response passes through
    // the lines below without a crash and is reported by the expectations.
    pugi::xml_node response = document.child("CIM").child("MESSAGE").child("SIMPLERSP").child("IMETHODRESPONSE");
    Answer answer;
    if (pugi::xml_node error = response.child("ERROR")) {
        answer.code = error.attribute("CODE").as_int();
        answer.description = error.attribute("DESCRIPTION").value();
    }
    for (pugi::xml_node item : response.child("IRETURNVALUE").children()) {
        // Every returned element is counted but just the first is kept: three instance names give
        // a count of 3 and the text of the first.
        if (answer.count++ > 0) continue;
        std::ostringstream text;
        // Raw format adds no indentation or line breaks, so callers can search the text for exact
        // fragments or put it into another request.
        item.print(text, "", pugi::format_raw);
        answer.returned = text.str();
    }
    return answer;
}

std::string IndicationServerTest::create(const std::string &instance, const std::string &user) {
    Answer answer = call("CreateInstance", "<IPARAMVALUE NAME=\"NewInstance\">" + instance + "</IPARAMVALUE>", user);
    // A failed creation is reported but does not stop the test; the caller then goes on with
    // whatever the answer holds.
    EXPECT_EQ(answer.code, 0) << answer.description;
    return answer.returned;
}

// For instances the server is expected to turn down: hands back the status code without judging
// it, 0 meaning that the instance was accepted after all.
int IndicationServerTest::refusal(const std::string &instance) {
    Answer answer = call("CreateInstance", "<IPARAMVALUE NAME=\"NewInstance\">" + instance + "</IPARAMVALUE>");
    return answer.code;
}

// Asks for names instead of whole instances, as the number of returned elements is all that is
// needed.
size_t IndicationServerTest::count(const std::string &cls, const std::string &user) {
    Answer answer = call("EnumerateInstanceNames", className(cls), user);
    EXPECT_EQ(answer.code, 0) << answer.description;
    return answer.count;
}

}  // namespace kavel::cimom
