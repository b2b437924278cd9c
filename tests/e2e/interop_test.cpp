// The discovery walk of a generic management client: from the interop namespace through the registered
// profiles to the storage system and back, with wbemcli.
#include "cimxml_client.h"
#include "kavel_build_info.h"
#include "product_suite.h"

#include <gtest/gtest.h>
#include <pugixml.hpp>
#include <sys/stat.h>

#include <sstream>

namespace {

using kavel::e2e::CommandResult;
using kavel::e2e::Product;

const std::string systemPath = Product::storageSystemObjectPath();
const std::string servicePath = Product::serviceObjectPath();

bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

std::vector<std::string> linesOf(const std::string &text) {
    std::vector<std::string> lines;
    for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        if (end > start) lines.push_back(text.substr(start, end - start));
    return lines;
}

// Each line of the answer holds one of the parts, and each part is in some line.
void expectLines(const CommandResult &result, const std::vector<std::string> &expected) {
    std::vector<std::string> lines = linesOf(result.out);
    ASSERT_EQ(lines.size(), expected.size()) << result.out;
    for (const auto &part : expected) {
        bool found = false;
        for (const auto &line : lines) found = found || contains(line, part);
        EXPECT_TRUE(found) << part << "\n" << result.out;
    }
}

std::string profilePath(const std::string &nameSpace, const std::string &id) {
    return nameSpace + ":CIM_RegisteredProfile.InstanceID=\"" + id + "\"";
}

// One association operation and what it answers.
struct Walk {
    std::string operation;
    std::string source;
    std::vector<std::string> options;
    std::vector<std::string> expected;  // every line of the answer, in any order; none: no answer
};

class Interop : public kavel::e2e::ProductSuite<Interop> {
protected:
    static void expectWalks(const std::vector<Walk> &walks) {
        for (const Walk &walk : walks) {
            SCOPED_TRACE(walk.operation + " " + walk.source +
                         (walk.options.empty() ? "" : " " + walk.options[0] + " " + walk.options[1]));
            expectLines(run(walk.operation, walk.source, walk.options), walk.expected);
        }
    }
};

const std::string arrayProfile = profilePath("interop", "KAVEL:SNIA:Array:1.6.1");
const std::string maskingProfile = profilePath("interop", "KAVEL:SNIA:Masking-and-Mapping:1.6.1");
const std::string serverProfile = profilePath("interop", "KAVEL:SNIA:Server:1.6.1");
const std::string groupMaskingProfile = profilePath("interop", "KAVEL:SNIA:Group-Masking-and-Mapping:1.5.0");
const std::string indicationsProfile = profilePath("interop", "KAVEL:DMTF:Indications:1.2.0");
const std::string systemKeys = "KAVEL_StorageSystem.CreationClassName=\"KAVEL_StorageSystem\",Name=\"KAVEL:array1\"";

// What a client finds first: the profiles, the object manager and the namespaces, under every interop name.
TEST_F(Interop, TheInteropNamespaceListsProfilesObjectManagerAndNamespaces) {
    struct Case {
        std::string operation;
        std::string path;
        std::vector<std::string> parts;
    } cases[] = {
        {"ei", "interop:CIM_RegisteredProfile",
         {"RegisteredName=\"Array\",RegisteredVersion=\"1.6.1\",RegisteredOrganization=11",
          "RegisteredName=\"Masking and Mapping\",RegisteredVersion=\"1.6.1\",RegisteredOrganization=11",
          "RegisteredName=\"Server\",RegisteredVersion=\"1.6.1\",RegisteredOrganization=11",
          "RegisteredName=\"Profile Registration\",RegisteredVersion=\"1.0.0\",RegisteredOrganization=2",
          "RegisteredName=\"Indications\",RegisteredVersion=\"1.2.0\",RegisteredOrganization=2"}},
        {"ein", "root/interop:CIM_RegisteredProfile",
         {"/root/interop:CIM_RegisteredProfile.InstanceID=\"KAVEL:SNIA:Array:1.6.1\""}},
        {"ein", "root/PG_Interop:CIM_RegisteredProfile",
         {"/root/PG_Interop:CIM_RegisteredProfile.InstanceID=\"KAVEL:SNIA:Array:1.6.1\""}},
        {"gi", arrayProfile, {"RegisteredName=\"Array\"", "AdvertiseTypes=2"}},
        // A client takes the server's version from the words after "version" in the Description.
        {"ei", "interop:CIM_ObjectManager",
         {"CreationClassName=\"CIM_ObjectManager\",Name=\"KAVEL:cimom\"", "Started=true",
          std::string(" version ") + KAVEL_VERSION + "\""}},
        {"ein", "interop:CIM_Namespace", {"Name=\"root/kavel\"", "Name=\"interop\""}},
        // SNIA profiles: the referencing profile is the Antecedent.
        {"ein", "interop:CIM_ReferencedProfile",
         {"Antecedent=interop:CIM_RegisteredProfile.InstanceID=\"KAVEL:SNIA:Array:1.6.1\","
          "Dependent=interop:CIM_RegisteredProfile.InstanceID=\"KAVEL:SNIA:Masking-and-Mapping:1.6.1\""}},
        {"ein", "interop:CIM_ElementConformsToProfile",
         {"ConformantStandard=interop:CIM_RegisteredProfile.InstanceID=\"KAVEL:SNIA:Array:1.6.1\","
          "ManagedElement=root/kavel:" + systemKeys,
          "ConformantStandard=interop:CIM_RegisteredProfile.InstanceID=\"KAVEL:SNIA:Server:1.6.1\","
          "ManagedElement=interop:CIM_ObjectManager."}},
    };
    for (const Case &c : cases) {
        CommandResult result = run(c.operation, c.path);
        for (const auto &part : c.parts) EXPECT_TRUE(contains(result.out, part)) << c.operation << " " << c.path << ": " << part << "\n" << result.out;
    }
}

// Profile to storage system and back, across the two namespaces, with the association filters.
TEST_F(Interop, ConformanceLeadsFromTheProfileToTheSystemAndBack) {
    const Walk cases[] = {
        {"ain", arrayProfile, {"-ac", "CIM_ElementConformsToProfile"}, {"/root/kavel:" + systemKeys}},
        {"ain", arrayProfile, {"-ac", "CIM_ElementConformsToProfile", "-arc", "CIM_ComputerSystem", "-ar",
                               "ConformantStandard", "-arr", "ManagedElement"},
         {"/root/kavel:" + systemKeys}},
        {"ain", arrayProfile, {"-ac", "CIM_ElementConformsToProfile", "-ar", "ManagedElement"}, {}},
        {"ain", arrayProfile, {"-arc", "CIM_RegisteredProfile"},
         {"/interop:CIM_RegisteredProfile.InstanceID=\"KAVEL:SNIA:Masking-and-Mapping:1.6.1\"",
          "/interop:CIM_RegisteredProfile.InstanceID=\"KAVEL:SNIA:iSCSI-Target-Ports:1.6.1\"",
          "/interop:CIM_RegisteredProfile.InstanceID=\"KAVEL:SNIA:FC-Target-Ports:1.6.1\"",
          "/interop:CIM_RegisteredProfile.InstanceID=\"KAVEL:SNIA:Block-Services:1.6.1\"",
          "/interop:CIM_RegisteredProfile.InstanceID=\"KAVEL:SNIA:Group-Masking-and-Mapping:1.5.0\"",
          "/interop:CIM_RegisteredProfile.InstanceID=\"KAVEL:SNIA:Disk-Drive-Lite:1.6.1\""}},
        // the Group Masking and Mapping profile's central instance is its service
        {"ain", groupMaskingProfile, {"-ac", "CIM_ElementConformsToProfile"},
         {"/root/kavel:KAVEL_GroupMaskingMappingService."}},
        {"ain", maskingProfile, {"-ac", "CIM_ReferencedProfile", "-ar", "Dependent", "-arr", "Antecedent"},
         {"/interop:CIM_RegisteredProfile.InstanceID=\"KAVEL:SNIA:Array:1.6.1\""}},
        {"ain", maskingProfile, {"-ac", "CIM_ReferencedProfile", "-ar", "Antecedent"}, {}},
        {"ain", arrayProfile, {"-ac", "CIM_ReferencedProfile", "-ar", "Dependent"}, {}},
        // the Masking and Mapping profile's central instance is the service, and back
        {"ain", maskingProfile, {"-ac", "CIM_ElementConformsToProfile"},
         {"/root/kavel:KAVEL_ControllerConfigurationService."}},
        {"ain", servicePath, {"-ac", "CIM_ElementConformsToProfile"},
         {"/interop:CIM_RegisteredProfile.InstanceID=\"KAVEL:SNIA:Masking-and-Mapping:1.6.1\""}},
        {"ain", serverProfile, {}, {"/interop:CIM_ObjectManager.SystemCreationClassName=\"CIM_ComputerSystem\",",
                                    "/interop:CIM_RegisteredProfile.InstanceID=\"KAVEL:DMTF:Indications:1.2.0\""}},
        // the Server profile references the Indications profile: the Server profile, an SNIA one, is the Antecedent
        {"ain", serverProfile, {"-ac", "CIM_ReferencedProfile", "-ar", "Antecedent", "-arr", "Dependent"},
         {"/interop:CIM_RegisteredProfile.InstanceID=\"KAVEL:DMTF:Indications:1.2.0\""}},
        {"ain", indicationsProfile, {"-ac", "CIM_ReferencedProfile", "-ar", "Dependent", "-arr", "Antecedent"},
         {"/interop:CIM_RegisteredProfile.InstanceID=\"KAVEL:SNIA:Server:1.6.1\""}},
        {"ain", indicationsProfile, {"-ac", "CIM_ReferencedProfile", "-ar", "Antecedent"}, {}},
        // the Indications profile's central instance is the indication service, in interop
        {"ain", indicationsProfile, {"-ac", "CIM_ElementConformsToProfile"},
         {"/interop:CIM_IndicationService.CreationClassName=\"CIM_IndicationService\",Name=\"KAVEL:indication-service\","}},
        {"ain", "root/kavel:" + systemKeys, {"-ac", "CIM_ElementConformsToProfile"},
         {"/interop:CIM_RegisteredProfile.InstanceID=\"KAVEL:SNIA:Array:1.6.1\""}},
        {"ain", "root/kavel:" + systemKeys, {"-arc", "CIM_RegisteredProfile"},
         {"/interop:CIM_RegisteredProfile.InstanceID=\"KAVEL:SNIA:Array:1.6.1\""}},
        {"rin", "root/kavel:" + systemKeys, {"-arc", "CIM_ElementConformsToProfile"},
         {"/root/kavel:CIM_ElementConformsToProfile.ConformantStandard=interop:CIM_RegisteredProfile.InstanceID="
          "\"KAVEL:SNIA:Array:1.6.1\",ManagedElement=root/kavel:" + systemKeys}},
        {"rin", "root/kavel:" + systemKeys, {"-arc", "CIM_ElementConformsToProfile", "-ar", "ConformantStandard"}, {}},
        // another storage system, and a profile no provider declared: nothing conforms
        {"ain", "root/kavel:KAVEL_StorageSystem.CreationClassName=\"KAVEL_StorageSystem\",Name=\"KAVEL:other\"",
         {"-ac", "CIM_ElementConformsToProfile"}, {}},
        {"ain", profilePath("interop", "KAVEL:SNIA:Imaginary:1.0"), {}, {}},
    };
    expectWalks({std::begin(cases), std::end(cases)});
    // Associators answer whole instances from both namespaces.
    CommandResult system = run("ai", arrayProfile, {"-ac", "CIM_ElementConformsToProfile"});
    EXPECT_TRUE(contains(system.out, "ElementName=\"array1\"")) << system.out;
    CommandResult profile = run("ai", "root/kavel:" + systemKeys, {"-ac", "CIM_ElementConformsToProfile"});
    EXPECT_TRUE(contains(profile.out, "RegisteredName=\"Array\",RegisteredVersion=\"1.6.1\"")) << profile.out;
}

// The interop namespace's own CIM_ComputerSystem conforms to no profile of a provider, but the indication
// service, served there, conforms to the Indications profile.
TEST_F(Interop, TheIndicationServiceLeadsBackToItsProfileAlone) {
    std::vector<std::string> services = linesOf(run("ein", "interop:CIM_IndicationService").out);
    ASSERT_EQ(services.size(), 1u);
    std::string service = services.front().substr(services.front().find("/") + 1);
    const Walk cases[] = {
        {"ain", service, {"-ac", "CIM_ElementConformsToProfile"},
         {"/interop:CIM_RegisteredProfile.InstanceID=\"KAVEL:DMTF:Indications:1.2.0\""}},
        // the host it runs on, and its capabilities, and back
        {"ain", service, {"-ac", "CIM_HostedService", "-ar", "Dependent"}, {"/interop:CIM_ComputerSystem."}},
        {"ain", service, {"-ac", "CIM_ElementCapabilities", "-ar", "ManagedElement", "-arr", "Capabilities"},
         {"/interop:CIM_IndicationServiceCapabilities.InstanceID=\"KAVEL:indication-service:capabilities\""}},
        {"ain", service, {"-ac", "CIM_ElementCapabilities", "-ar", "Capabilities"}, {}},
        {"ain", "interop:CIM_IndicationServiceCapabilities.InstanceID=\"KAVEL:indication-service:capabilities\"",
         {"-ac", "CIM_ElementCapabilities"}, {"/interop:CIM_IndicationService."}},
        {"ain", "interop:CIM_ComputerSystem.CreationClassName=\"CIM_ComputerSystem\",Name=\"" +
                    service.substr(service.find("SystemName=\"") + 12),
         {"-ac", "CIM_ElementConformsToProfile"}, {}},
    };
    expectWalks({std::begin(cases), std::end(cases)});
    // The far ends are read whole from the indication service.
    CommandResult capabilities = run("ai", service, {"-ac", "CIM_ElementCapabilities"});
    EXPECT_TRUE(contains(capabilities.out, "MaxActiveSubscriptions=")) << capabilities.out;
    CommandResult conforming = run("ai", indicationsProfile, {"-ac", "CIM_ElementConformsToProfile"});
    EXPECT_TRUE(contains(conforming.out, "FilterCreationEnabled=true")) << conforming.out;
}

TEST_F(Interop, AnUnknownProfileIsNotFoundAndTheClassesAreReadOnly) {
    CommandResult missing = product_->wbemcli("gi", profilePath("interop", "KAVEL:SNIA:Imaginary:1.0"));
    EXPECT_NE(missing.exitCode, 0);
    EXPECT_TRUE(contains(missing.out + missing.err, "CIM_ERR_NOT_FOUND")) << missing.out << missing.err;
    CommandResult removed = product_->wbemcli("di", arrayProfile);
    EXPECT_NE(removed.exitCode, 0);
    EXPECT_TRUE(contains(removed.out + removed.err, "CIM_ERR_NOT_SUPPORTED")) << removed.out << removed.err;
    CommandResult stillThere = run("gi", arrayProfile);
    EXPECT_TRUE(contains(stillThere.out, "RegisteredName=\"Array\"")) << stillThere.out;
}

// The path of the one instance of the class in the namespace, as wbemcli takes it ("ns:Class.keys").
std::string onlyInstancePath(Product &product, const std::string &nameSpace, const std::string &className) {
    CommandResult names = product.wbemcli("ein", nameSpace + ":" + className);
    std::vector<std::string> lines = linesOf(names.out);
    if (lines.size() != 1) ADD_FAILURE() << "not one " << className << ":\n" << names.out << names.err;
    return lines.empty() ? "" : lines.front().substr(lines.front().find('/') + 1);
}

// The Server profile's walk: from the object manager to the system it runs on, to the CIM-XML listener a
// client reaches it at, and to every namespace it serves, and back; with the association filters.
TEST_F(Interop, TheObjectManagerLeadsToItsHostItsListenerAndItsNamespaces) {
    const std::string manager = onlyInstancePath(*product_, "interop", "CIM_ObjectManager");
    const std::string host = onlyInstancePath(*product_, "interop", "CIM_ComputerSystem");
    const std::string mechanism = onlyInstancePath(*product_, "interop", "CIM_CIMXMLCommunicationMechanism");
    const std::string port = std::to_string(product_->cimPort());
    ASSERT_TRUE(contains(mechanism, "Name=\"KAVEL:cimom:cim-xml:http:" + port + "\"")) << mechanism;
    const std::string managerLine = "/interop:CIM_ObjectManager.", hostLine = "/interop:CIM_ComputerSystem.",
                      mechanismLine = "/interop:CIM_CIMXMLCommunicationMechanism.",
                      serviceLine = "/interop:CIM_IndicationService.";
    const std::vector<std::string> namespaces{"Name=\"root/kavel\"", "Name=\"interop\"", "Name=\"root/interop\"",
                                              "Name=\"root/PG_Interop\""};
    CommandResult served = run("ein", "interop:CIM_Namespace");
    std::string rootKavel;
    for (const auto &line : linesOf(served.out))
        if (contains(line, "Name=\"root/kavel\"")) rootKavel = line.substr(line.find('/') + 1);
    ASSERT_FALSE(rootKavel.empty()) << served.out;
    const Walk cases[] = {
        {"ain", manager, {"-ac", "CIM_CommMechanismForManager"}, {mechanismLine}},
        {"ain", manager, {"-ac", "CIM_CommMechanismForManager", "-ar", "Dependent"}, {}},
        {"ain", manager, {"-ac", "CIM_ServiceAccessBySAP", "-arc", "CIM_ObjectManagerCommunicationMechanism", "-ar",
                          "Antecedent", "-arr", "Dependent"},
         {mechanismLine}},
        {"ain", manager, {"-ac", "CIM_HostedService"}, {hostLine}},
        {"ain", manager, {"-ac", "CIM_HostedDependency", "-arc", "CIM_Namespace"}, namespaces},
        {"ain", manager, {"-ac", "CIM_NamespaceInManager", "-ar", "Dependent"}, {}},
        {"rin", manager, {"-arc", "CIM_NamespaceInManager"}, namespaces},
        {"rin", manager, {"-arc", "CIM_Dependency", "-ar", "Antecedent"},
         {"/interop:CIM_CommMechanismForManager.", "/interop:CIM_NamespaceInManager.",
          "/interop:CIM_NamespaceInManager.", "/interop:CIM_NamespaceInManager.", "/interop:CIM_NamespaceInManager."}},
        {"ain", manager, {"-arc", "CIM_RegisteredProfile"}, {"InstanceID=\"KAVEL:SNIA:Server:1.6.1\""}},
        {"ain", manager, {"-ac", "CIM_ElementSoftwareIdentity", "-ar", "Dependent"},
         {"/interop:CIM_SoftwareIdentity.InstanceID=\"KAVEL:cimom:software\""}},
        {"ain", mechanism, {"-ac", "CIM_CommMechanismForManager"}, {managerLine}},
        {"ain", mechanism, {"-ac", "CIM_HostedAccessPoint", "-ar", "Dependent", "-arr", "Antecedent"}, {hostLine}},
        {"ain", mechanism, {"-arc", "CIM_System"}, {hostLine}},
        {"ain", host, {}, {managerLine, mechanismLine, serviceLine}},
        {"ain", host, {"-ar", "Dependent"}, {}},
        {"ain", host, {"-ac", "CIM_HostedService", "-arc", "CIM_ServiceAccessPoint"}, {}},
        {"ain", host, {"-ac", "CIM_HostedService", "-arc", "CIM_IndicationService"}, {serviceLine}},
        {"rin", host, {"-arc", "CIM_HostedAccessPoint"}, {"/interop:CIM_HostedAccessPoint."}},
        {"ain", rootKavel, {"-ac", "CIM_NamespaceInManager"}, {managerLine}},
        {"ain", rootKavel, {"-ar", "Antecedent"}, {}},
        // the same walk under another interop name answers paths in that name
        {"ain", "root/interop" + manager.substr(manager.find(':')), {"-ac", "CIM_CommMechanismForManager"},
         {"/root/interop:CIM_CIMXMLCommunicationMechanism."}},
    };
    expectWalks({std::begin(cases), std::end(cases)});
    CommandResult hostInstance = run("ai", manager, {"-ac", "CIM_HostedService"});
    EXPECT_TRUE(contains(hostInstance.out, "CreationClassName=\"CIM_ComputerSystem\"")) << hostInstance.out;
    CommandResult software = run("ai", manager, {"-ac", "CIM_ElementSoftwareIdentity"});
    for (const char *part : {"ElementName=\"KAVEL CIM object manager\"", "VersionString=\"", "MajorVersion=",
                             "Manufacturer=\"KAVEL\"", "Classifications=5"})
        EXPECT_TRUE(contains(software.out, part)) << part << "\n" << software.out;
}

// What the listener says of itself is what the server does: CIM-XML over HTTP at the port it listens on,
// the operations it serves (basic reads, association traversal, indications, pulled reads with their count), one
// request per message, Basic authentication. Superclass enumerations answer it and the host.
TEST_F(Interop, TheCommunicationMechanismTellsTheTruthAboutTheListener) {
    const std::string port = std::to_string(product_->cimPort());
    CommandResult mechanisms = run("ei", "interop:CIM_ObjectManagerCommunicationMechanism");
    const std::vector<std::string> parts{
        "CreationClassName=\"CIM_CIMXMLCommunicationMechanism\"",
        "Name=\"KAVEL:cimom:cim-xml:http:" + port + "\"",
        "ElementName=\"CIM-XML over HTTP at 127.0.0.1:" + port + "\"",
        "CommunicationMechanism=2",
        "Version=\"1.2\"",
        "FunctionalProfilesSupported=2,6,9,10,11",
        "FunctionalProfileDescriptions=\"Basic Read\",\"Association Traversal\",\"Indications\",\"Pulled Read\","
        "\"Pulled Read Count\"",
        "MultipleOperationsSupported=false",
        "AuthenticationMechanismsSupported=3",
        "AuthenticationMechanismDescriptions=\"Basic\""};
    for (const std::string &part : parts)
        EXPECT_TRUE(contains(mechanisms.out, part)) << part << "\n" << mechanisms.out;
    EXPECT_EQ(linesOf(run("ein", "interop:CIM_ObjectManagerCommunicationMechanism").out).size(), 1u);
    expectLines(run("ein", "interop:CIM_ServiceAccessPoint"), {"/interop:CIM_CIMXMLCommunicationMechanism."});
    expectLines(run("ein", "interop:CIM_System"), {"/interop:CIM_ComputerSystem."});
    expectLines(run("ein", "interop:CIM_Service"), {"/interop:CIM_ObjectManager.", "/interop:CIM_IndicationService."});
    // The storage namespace holds none of them.
    expectLines(run("ein", "root/kavel:CIM_CIMXMLCommunicationMechanism"), {});
}

// Every instance in the interop namespace, associations included, is read back by GetInstance of the
// path its enumeration answered (a client of our own: wbemcli cannot write reference keys).
// Each storage system hosts the collection of the server's predefined indication filters (the Array
// profile's predefined FilterCollection), whose members they are.
TEST_F(Interop, TheStorageSystemHostsTheCollectionOfThePredefinedFilters) {
    const std::string collection = "interop:CIM_FilterCollection.InstanceID=\"KAVEL:array1:predefined-filters\"";
    std::vector<std::string> members;
    for (const char *name : {"system-creation", "system-deletion", "system-status-change", "system-alert",
                             "volume-creation", "volume-deletion", "volume-modification", "view-creation",
                             "view-deletion", "view-modification", "group-creation", "group-deletion",
                             "group-modification", "job-completion"})
        members.push_back(std::string("Name=\"KAVEL:predefined:") + name + "\"");
    // A member as a path of its own: the answer's line without the host in front.
    std::string viewCreation;
    for (const std::string &line : linesOf(run("ain", collection, {"-ac", "CIM_MemberOfCollection"}).out))
        if (contains(line, "KAVEL:predefined:view-creation")) viewCreation = line.substr(line.find('/') + 1);
    ASSERT_NE(viewCreation, "");
    const Walk cases[] = {
        {"ein", "interop:CIM_FilterCollection", {}, {"/" + collection}},
        {"ain", "root/kavel:" + systemKeys, {"-ac", "CIM_HostedCollection", "-arc", "CIM_FilterCollection"},
         {"/" + collection}},
        {"ain", collection, {"-ac", "CIM_HostedCollection"}, {"/root/kavel:" + systemKeys}},
        {"ain", collection, {"-ac", "CIM_MemberOfCollection", "-ar", "Collection"}, members},
        {"ain", collection, {"-ac", "CIM_MemberOfCollection", "-ar", "Member"}, {}},
        {"ain", viewCreation, {"-ac", "CIM_MemberOfCollection"}, {"/" + collection}},
    };
    expectWalks({std::begin(cases), std::end(cases)});
    // The members are read whole, from the indication service, as any user reads them.
    CommandResult filters = run("ai", collection, {"-ac", "CIM_MemberOfCollection"});
    EXPECT_TRUE(contains(filters.out, "Query=\"SELECT * FROM CIM_InstCreation WHERE SourceInstance ISA "
                                      "CIM_SCSIProtocolController\"")) << filters.out;
    EXPECT_EQ(linesOf(filters.out).size(), members.size()) << filters.out;
}

TEST_F(Interop, EveryInteropInstanceIsReadBackByItsPath) {
    kavel::e2e::CimXmlClient client(product_->cimUrl(), product_->user(), product_->password());
    size_t read = 0;
    for (const char *className : {"CIM_ManagedElement", "CIM_HostedService", "CIM_HostedAccessPoint",
                                  "CIM_CommMechanismForManager", "CIM_NamespaceInManager",
                                  "CIM_ElementSoftwareIdentity", "CIM_ElementConformsToProfile",
                                  "CIM_ReferencedProfile", "CIM_HostedCollection", "CIM_MemberOfCollection",
                                  "CIM_ElementCapabilities"}) {
        auto names = client.call("EnumerateInstanceNames", "interop",
                                 kavel::e2e::intrinsicRequest("EnumerateInstanceNames", "interop",
                                                              kavel::e2e::intrinsicParameter(
                                                                  "ClassName", std::string("<CLASSNAME NAME=\"") +
                                                                                   className + "\"/>")));
        pugi::xml_document document;
        ASSERT_TRUE(document.load_string(names.body.c_str())) << names.body;
        pugi::xml_node returned = document.select_node("//IRETURNVALUE").node();
        ASSERT_TRUE(returned) << className << "\n" << names.body;
        for (pugi::xml_node name : returned.children("INSTANCENAME")) {
            std::ostringstream xml;
            name.print(xml, "", pugi::format_raw);
            auto got = client.call("GetInstance", "interop",
                                   kavel::e2e::intrinsicRequest("GetInstance", "interop",
                                                                kavel::e2e::intrinsicParameter("InstanceName", xml.str())));
            std::string wanted = std::string("<INSTANCE CLASSNAME=\"") + name.attribute("CLASSNAME").value() + "\"";
            EXPECT_TRUE(contains(got.body, wanted)) << xml.str() << "\n" << got.body;
            ++read;
        }
    }
    // profiles, object manager, namespaces, host, listener; and the associations between them
    EXPECT_GE(read, 20u);
}

// With HTTPS configured beside HTTP, each listener has its mechanism, and the HTTPS one names the port a
// client is served at.
TEST(InteropListeners, EachListenerHasItsCommunicationMechanism) {
    kavel::e2e::ScratchFolder folder;
    const std::string certificate = folder.file("server.crt"), key = folder.file("server.key");
    CommandResult made = kavel::e2e::runCommand(
        {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days",
         "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", certificate},
        std::chrono::seconds(30));
    ASSERT_EQ(made.exitCode, 0) << made.err;
    ASSERT_EQ(::chmod(key.c_str(), 0600), 0);
    const std::uint16_t httpsPort = kavel::e2e::freeLoopbackPort();
    kavel::e2e::ProductOptions options;
    options.serverSettings = "[server]\nhttps-port = " + std::to_string(httpsPort) + "\ncertificate = \"" +
                             certificate + "\"\nprivate-key = \"" + key + "\"\n";
    Product product(options);
    CommandResult mechanisms = product.wbemcli("ei", "interop:CIM_CIMXMLCommunicationMechanism");
    EXPECT_EQ(mechanisms.exitCode, 0) << mechanisms.err;
    std::vector<std::string> instances;
    for (const auto &line : linesOf(mechanisms.out))
        if (line.find(':') != std::string::npos && line[0] != '-') instances.push_back(line);
    EXPECT_EQ(instances.size(), 2u) << mechanisms.out;
    EXPECT_TRUE(contains(mechanisms.out, "Name=\"KAVEL:cimom:cim-xml:http:" + std::to_string(product.cimPort()) + "\""))
        << mechanisms.out;
    const std::string https = "Name=\"KAVEL:cimom:cim-xml:https:" + std::to_string(httpsPort) + "\"";
    EXPECT_TRUE(contains(mechanisms.out, https)) << mechanisms.out;
    EXPECT_TRUE(contains(mechanisms.out, "ElementName=\"CIM-XML over HTTPS at 127.0.0.1:" + std::to_string(httpsPort)))
        << mechanisms.out;
    // The HTTPS listener named there answers, and tells of both listeners too.
    CommandResult overTls = kavel::e2e::runCommand(
        {"wbemcli", "ein", "-cacert", certificate,
         "https://" + product.user() + ":" + product.password() + "@127.0.0.1:" + std::to_string(httpsPort) +
             "/interop:CIM_CIMXMLCommunicationMechanism"},
        std::chrono::seconds(60));
    EXPECT_EQ(overTls.exitCode, 0) << overTls.out << overTls.err;
    EXPECT_EQ(linesOf(overTls.out).size(), 2u) << overTls.out;
    EXPECT_EQ(product.stopServer(), 0) << product.serverLog();
}

}  // namespace
