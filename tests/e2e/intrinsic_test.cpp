// Intrinsic operations on the KAVEL classes through wbemcli, as a management client sees them, and the
// object manager's authentication.
#include "cimxml_client.h"
#include "product_suite.h"

#include <gtest/gtest.h>

namespace {

using kavel::e2e::CommandResult;
using kavel::e2e::Product;

// Both paths come from static members of Product, so they can be built at namespace scope, before
// any product has started. The tests below expect them to name the storage system KAVEL:array1 and
// its configuration service.
const std::string systemPath = Product::storageSystemObjectPath();
const std::string servicePath = Product::serviceObjectPath();

bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// Counts newline characters, so empty output gives 0 and a last line without its newline would not
// be counted. wbemcli prints one object path per line for ein, which makes this the number of
// instances named.
size_t lineCount(const std::string &text) {
    size_t lines = 0;
    for (char c : text) lines += c == '\n';
    return lines;
}

// The fixture hands itself to its base as the template argument, so static members of the base are
// separate from those of other suites. Tests use run() where they expect the operation to succeed,
// even with an empty answer, and product_->wbemcli() or wbemcliAs() where they inspect a failure.
class Intrinsic : public kavel::e2e::ProductSuite<Intrinsic> {};

TEST_F(Intrinsic, GetClassAnswersEveryKavelClassWithWhatClientsNeed) {
    struct Case {
        const char *className;
        std::vector<std::string> parts;
    } cases[] = {
        {"KAVEL_StorageSystem", {"CreationClassName=", "Name=", "Dedicated="}},
        {"KAVEL_ControllerConfigurationService", {"SystemName=", "Started="}},
        {"KAVEL_SCSIProtocolController", {"DeviceID=", "NameFormat="}},
        {"KAVEL_StorageVolume", {"DeviceID=", "NumberOfBlocks="}},
        {"KAVEL_HostedControllerConfigurationService", {"Antecedent=", "Dependent="}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.className);
        CommandResult result = run("gc", std::string("root/kavel:") + c.className);
        EXPECT_TRUE(contains(result.out, c.className)) << result.out;
        for (const std::string &part : c.parts) EXPECT_TRUE(contains(result.out, part)) << part;
    }
    // The methods come with their parameters, which wbemcli cm types its arguments from.
    CommandResult service = run("gc", "root/kavel:KAVEL_ControllerConfigurationService", {"-dx"});
    // The -dx option makes wbemcli dump the XML it exchanges, and both streams are joined so that
    // the check does not depend on where the dump goes. The parts are matched literally:
    // attributes must come in this order, and the closing quote after a name keeps a longer name
    // from matching.
    for (const char *part : {"<METHOD NAME=\"ExposePaths\"", "<METHOD NAME=\"HidePaths\"",
                             "<METHOD NAME=\"DeleteProtocolController\"",
                             "<PARAMETER.REFARRAY NAME=\"ProtocolControllers\" REFERENCECLASS=\"CIM_SCSIProtocolController\"",
                             "<PARAMETER.ARRAY NAME=\"DeviceAccesses\" TYPE=\"uint16\""})
        EXPECT_TRUE(contains(service.out + service.err, part)) << part;
}

TEST_F(Intrinsic, ClassEnumerationsListTheKavelClassesUnderTheirCimSuperclasses) {
    // With no class name after the colon the enumeration starts at the top of the schema, so the
    // two names looked for are root classes.
    CommandResult all = run("ecn", "root/kavel:");
    for (const char *name : {"CIM_ManagedElement", "CIM_Dependency"}) EXPECT_TRUE(contains(all.out, name)) << name;
    struct Case {
        const char *superclass;
        const char *subclass;
    } cases[] = {
        {"CIM_ControllerConfigurationService", "KAVEL_ControllerConfigurationService"},
        {"CIM_ComputerSystem", "KAVEL_StorageSystem"},
        {"CIM_HostedService", "KAVEL_HostedControllerConfigurationService"},
        {"CIM_SCSIProtocolController", "KAVEL_SCSIProtocolController"},
        {"CIM_StorageVolume", "KAVEL_StorageVolume"},
    };
    // Each superclass is asked for twice because names (ecn) and full class definitions (ec) are
    // separate operations, and the subclass has to turn up in both.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.superclass);
        EXPECT_TRUE(contains(run("ecn", std::string("root/kavel:") + c.superclass).out, c.subclass));
        EXPECT_TRUE(contains(run("ec", std::string("root/kavel:") + c.superclass).out, c.subclass));
    }
}

// Rows that leave out the line count expect one instance. The last row enumerates a CIM
// superclass, so the answer also takes in instances of its subclasses and the expected count rises
// to 2.
TEST_F(Intrinsic, InstanceEnumerationsAnswerOneObjectPerStorageSystem) {
    struct Case {
        const char *className;
        std::string namePart;
        std::string instancePart;
        std::size_t lines = 1;
    } cases[] = {
        {"KAVEL_StorageSystem", "KAVEL_StorageSystem.CreationClassName=\"KAVEL_StorageSystem\",Name=\"KAVEL:array1\"",
         "-ElementName=\"array1\""},
        {"KAVEL_ControllerConfigurationService", "SystemName=\"KAVEL:array1\"", "-Started=true"},
        {"KAVEL_HostedControllerConfigurationService", "Antecedent=root/kavel:KAVEL_StorageSystem.", "-Dependent="},
        // and its subclass, the group masking and mapping service
        {"CIM_ControllerConfigurationService", "KAVEL_ControllerConfigurationService.Name=\"KAVEL:array1\"",
         "-StartMode=\"Automatic\"", 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.className);
        CommandResult names = run("ein", std::string("root/kavel:") + c.className);
        // Instances are counted on the names answer, not on the ei answer below: with -nl each
        // property is printed on a line of its own, so lines there would not equal instances.
        EXPECT_EQ(lineCount(names.out), c.lines) << names.out;
        EXPECT_TRUE(contains(names.out, c.namePart)) << names.out;
        CommandResult instances = run("ei", std::string("root/kavel:") + c.className, {"-nl"});
        EXPECT_TRUE(contains(instances.out, c.instancePart)) << instances.out;
    }
}

TEST_F(Intrinsic, GetInstanceFindsTheServedInstancesAndReportsOthersAsNotFound) {
    // With -nl each property starts its line with a dash, and the expected text includes it. That
    // ties the match to the whole property name: -Name= cannot be satisfied by SystemName= or
    // CreationClassName=.
    EXPECT_TRUE(contains(run("gi", systemPath, {"-nl"}).out, "-Caption=\"KAVEL storage system\""));
    EXPECT_TRUE(contains(run("gi", servicePath, {"-nl"}).out, "-Name=\"KAVEL:array1\""));
    CommandResult missing = product_->wbemcli(
        "gi", "root/kavel:KAVEL_StorageSystem.CreationClassName=\"KAVEL_StorageSystem\",Name=\"KAVEL:other\"");
    EXPECT_NE(missing.exitCode, 0);
    EXPECT_TRUE(contains(missing.err, "CIM_ERR_NOT_FOUND")) << missing.err;
    // Only the Name key differs from the served service; SystemName still says KAVEL:array1. A
    // lookup that went by class or system name alone would wrongly find an instance here.
    CommandResult wrongService = product_->wbemcli(
        "gi", "root/kavel:KAVEL_ControllerConfigurationService.Name=\"KAVEL:other\",SystemCreationClassName="
              "\"KAVEL_StorageSystem\",SystemName=\"KAVEL:array1\",CreationClassName=\"KAVEL_ControllerConfigurationService\"");
    // The full message is compared, code 6 included, so a not-found error worded differently, for
    // instance about the class, does not pass.
    EXPECT_TRUE(contains(wrongService.err, "(6) CIM_ERR_NOT_FOUND: KAVEL_ControllerConfigurationServiceInstance not found"))
        << wrongService.err;
}

TEST_F(Intrinsic, AssociationsLeadFromTheSystemToItsServiceAndBack) {
    // In the hosting association the system is the Antecedent and the service the Dependent. Here
    // -ac names the association class, -ar the role of the source, -arr the role of the far end,
    // and -arc the class of the result, which for rin and ri is the association itself. Asking
    // from the system with -ar Dependent therefore yields nothing, as does asking the service for
    // a CIM_Service at the far end. CIM superclasses work as filters too.
    struct Case {
        const char *operation;
        std::string source;
        std::vector<std::string> options;
        std::string expected;  // empty: no answer
    } cases[] = {
        {"ain", systemPath, {}, "KAVEL_ControllerConfigurationService.Name=\"KAVEL:array1\""},
        {"ain", systemPath, {"-ac", "CIM_HostedService", "-arc", "CIM_ControllerConfigurationService", "-ar",
                             "Antecedent", "-arr", "Dependent"},
         "KAVEL_ControllerConfigurationService.Name=\"KAVEL:array1\""},
        {"ain", systemPath, {"-ac", "CIM_HostedService", "-ar", "Dependent"}, ""},
        {"ai", systemPath, {"-nl"}, "-StartMode=\"Automatic\""},
        {"ain", servicePath, {}, "KAVEL_StorageSystem.CreationClassName=\"KAVEL_StorageSystem\",Name=\"KAVEL:array1\""},
        {"ai", servicePath, {"-nl", "-arc", "CIM_System"}, "-ElementName=\"array1\""},
        {"ain", servicePath, {"-arc", "CIM_Service"}, ""},
        {"rin", systemPath, {}, "KAVEL_HostedControllerConfigurationService.Antecedent="},
        {"rin", systemPath, {"-arc", "CIM_HostedService", "-ar", "Dependent"}, ""},
        {"ri", servicePath, {"-nl", "-ar", "Dependent"}, "-Antecedent=root/kavel:KAVEL_StorageSystem."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.operation) + " " + c.source);
        CommandResult result = run(c.operation, c.source, c.options);
        // An expected empty answer needs its own comparison, because a search for an empty part
        // succeeds in any text.
        if (c.expected.empty()) EXPECT_EQ(result.out, "");
        else EXPECT_TRUE(contains(result.out, c.expected)) << result.out;
    }
}

// Operations the object manager does not serve are refused as not supported, whatever their arguments
// hold, and it goes on serving.
TEST_F(Intrinsic, OperationsThatAreNotServedAreRefusedAndTheServerStaysUp) {
    struct WbemcliCase {
        const char *operation;
        std::string path;
        std::vector<std::string> more;
    } wbemcliCases[] = {
        {"ci", std::string(kavel::e2e::kavelNamespace) +
                   ":KAVEL_StorageSystem.CreationClassName=\"KAVEL_StorageSystem\",Name=\"KAVEL:new\"",
         {"ElementName=\"new\""}},
        {"mi", systemPath, {"ElementName=\"renamed\""}},
        {"di", systemPath, {}},
        {"dc", "root/kavel:KAVEL_StorageSystem", {}},
    };
    for (const WbemcliCase &c : wbemcliCases) {
        SCOPED_TRACE(c.operation);
        CommandResult result = product_->wbemcli(c.operation, c.path, c.more);
        EXPECT_NE(result.exitCode, 0);
        EXPECT_TRUE(contains(result.err, "CIM_ERR_NOT_SUPPORTED")) << result.out << result.err;
    }
    // An instance element placed where ExposePaths takes its LUNames. The method itself is served,
    // so this row shows that an argument of this kind is refused as well.
    const std::string instance = "<INSTANCE CLASSNAME=\"KAVEL_StorageSystem\"><PROPERTY NAME=\"Name\" "
                                 "TYPE=\"string\"><VALUE>KAVEL:new</VALUE></PROPERTY></INSTANCE>";
    struct ClientCase {
        const char *method;
        std::string object, body;
    } clientCases[] = {
        {"CreateClass", "root/kavel",
         kavel::e2e::intrinsicRequest("CreateClass", "root/kavel", "<IPARAMVALUE NAME=\"NewClass\"><CLASS "
                                      "NAME=\"KAVEL_New\"></CLASS></IPARAMVALUE>")},
        {"SetQualifier", "root/kavel",
         kavel::e2e::intrinsicRequest("SetQualifier", "root/kavel", "<IPARAMVALUE NAME=\"QualifierDeclaration\">"
                                      "<QUALIFIER.DECLARATION NAME=\"Q\" TYPE=\"string\"></QUALIFIER.DECLARATION>"
                                      "</IPARAMVALUE>")},
        {"ExposePaths", "root/kavel:KAVEL_ControllerConfigurationService",
         kavel::e2e::methodRequest("ExposePaths", "root/kavel", Product::serviceInstanceNameXml(),
                                   "<PARAMVALUE NAME=\"LUNames\">" + instance + "</PARAMVALUE>")},
    };
    // These requests are written as raw XML and sent by the test's own client, which lets the
    // bodies hold whatever the case needs.
    kavel::e2e::CimXmlClient client(product_->cimUrl(), product_->user(), product_->password());
    for (const ClientCase &c : clientCases) {
        SCOPED_TRACE(c.method);
        kavel::e2e::HttpAnswer answer = client.call(c.method, c.object, c.body);
        // CIM-XML reports a failed operation inside the response body, so HTTP status 200 goes
        // together with an ERROR element. Code 7 is CIM_ERR_NOT_SUPPORTED, the same error the
        // wbemcli cases match by name.
        EXPECT_EQ(answer.status, 200) << answer.error;
        EXPECT_TRUE(contains(answer.body, "<ERROR CODE=\"7\"")) << answer.body;
    }
    // An ordinary read after all seven refusals shows that the server still answers. It also shows
    // that neither the modify nor the delete took effect: the system is still there and is still
    // called array1, not renamed.
    EXPECT_TRUE(contains(run("gi", systemPath, {"-nl"}).out, "-ElementName=\"array1\""));
}

// On a class, association operations answer from the schema (wbemcli reads no class paths in these
// answers, so the test's own client asks).
TEST_F(Intrinsic, AssociationsOfAClassAreTheSchemasAssociations) {
    // ObjectName holds a CLASSNAME element without key bindings, where an instance query would
    // send an INSTANCENAME. That is what turns the question into one about the schema.
    const std::string system = "<IPARAMVALUE NAME=\"ObjectName\"><CLASSNAME NAME=\"KAVEL_StorageSystem\"/></IPARAMVALUE>";
    // The same class element serves as ResultClass for ReferenceNames, which returns associations,
    // and as AssocClass for AssociatorNames, which crosses the association and returns the class
    // at the other end.
    const std::string hosted = "<CLASSNAME NAME=\"KAVEL_HostedControllerConfigurationService\"/>";
    struct Case {
        const char *operation;
        std::string parameters;
        std::string answered;
    } cases[] = {
        {"ReferenceNames", system + "<IPARAMVALUE NAME=\"ResultClass\">" + hosted + "</IPARAMVALUE>",
         "<CLASSPATH><NAMESPACEPATH><HOST>"},
        {"ReferenceNames", system, "<CLASSNAME NAME=\"KAVEL_HostedControllerConfigurationService\">"},
        {"AssociatorNames", system + "<IPARAMVALUE NAME=\"AssocClass\">" + hosted + "</IPARAMVALUE>",
         "<CLASSNAME NAME=\"KAVEL_ControllerConfigurationService\">"},
    };
    kavel::e2e::CimXmlClient client(product_->cimUrl(), product_->user(), product_->password());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.operation);
        kavel::e2e::HttpAnswer answer =
            client.call(c.operation, "root/kavel", kavel::e2e::intrinsicRequest(c.operation, "root/kavel", c.parameters));
        // Checked separately because an error also arrives as a body; printing it on failure shows
        // the code and description.
        EXPECT_FALSE(contains(answer.body, "<ERROR")) << answer.body;
        EXPECT_TRUE(contains(answer.body, c.answered)) << answer.body;
    }
}

TEST_F(Intrinsic, OnlyTheRightPasswordGetsIn) {
    // Through wbemcli a wrong password must give a failing exit code, a readable message and
    // nothing on standard output.
    CommandResult wrong = product_->wbemcliAs(product_->user(), "not-the-password", "ein",
                                              "root/kavel:KAVEL_StorageSystem");
    EXPECT_NE(wrong.exitCode, 0);
    EXPECT_TRUE(contains(wrong.err, "Invalid username/password")) << wrong.err;
    EXPECT_EQ(wrong.out, "");

    std::string enumerate = kavel::e2e::intrinsicRequest(
        "EnumerateInstanceNames", "root/kavel", "<IPARAMVALUE NAME=\"ClassName\"><CLASSNAME NAME=\"KAVEL_StorageSystem\"/></IPARAMVALUE>");
    // One row has the right pair; the others fail on the password alone, on the user alone, and on
    // both being empty.
    struct Case {
        std::string user, password;
        long status;
    } cases[] = {
        {product_->user(), product_->password(), 200},
        {product_->user(), "not-the-password", 401},
        {"nobody", product_->password(), 401},
        {"", "", 401},
    };
    for (const Case &c : cases) {
        // The trace names the user and the expected status but leaves the password out of the test
        // output.
        SCOPED_TRACE(c.user + ":" + std::to_string(c.status));
        // Credentials are given to the client's constructor, so each row needs a client of its
        // own.
        kavel::e2e::CimXmlClient client(product_->cimUrl(), c.user, c.password);
        kavel::e2e::HttpAnswer answer = client.call("EnumerateInstanceNames", "root/kavel", enumerate);
        EXPECT_EQ(answer.status, c.status) << answer.error;
        // Comparing the two booleans checks both directions: the system's name must be in the body
        // for status 200 and must not appear in a refused answer.
        EXPECT_EQ(contains(answer.body, "KAVEL:array1"), c.status == 200);
    }
}

} // namespace
