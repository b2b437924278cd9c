// The discovery walk of a generic management client: from the interop namespace through the registered
// profiles to the storage system and back, with wbemcli.
#include "product_suite.h"

#include <gtest/gtest.h>

namespace {

using kavel::e2e::CommandResult;
using kavel::e2e::Product;

const std::string systemPath = Product::storageSystemObjectPath();

bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

std::string profilePath(const std::string &nameSpace, const std::string &id) {
    return nameSpace + ":CIM_RegisteredProfile.InstanceID=\"" + id + "\"";
}

class Interop : public kavel::e2e::ProductSuite<Interop> {};

const std::string arrayProfile = profilePath("interop", "KAVEL:SNIA:Array:1.6.1");
const std::string maskingProfile = profilePath("interop", "KAVEL:SNIA:Masking-and-Mapping:1.6.1");
const std::string serverProfile = profilePath("interop", "KAVEL:SNIA:Server:1.6.1");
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
          "RegisteredName=\"Profile Registration\",RegisteredVersion=\"1.0.0\",RegisteredOrganization=2"}},
        {"ein", "root/interop:CIM_RegisteredProfile",
         {"/root/interop:CIM_RegisteredProfile.InstanceID=\"KAVEL:SNIA:Array:1.6.1\""}},
        {"ein", "root/PG_Interop:CIM_RegisteredProfile",
         {"/root/PG_Interop:CIM_RegisteredProfile.InstanceID=\"KAVEL:SNIA:Array:1.6.1\""}},
        {"gi", arrayProfile, {"RegisteredName=\"Array\"", "AdvertiseTypes=2"}},
        {"ei", "interop:CIM_ObjectManager", {"CreationClassName=\"CIM_ObjectManager\",Name=\"KAVEL:cimom\"", "Started=true"}},
        {"ein", "interop:CIM_Namespace", {"Name=\"root/kavel\"", "Name=\"interop\""}},
        {"ein", "interop:CIM_ReferencedProfile",
         {"Antecedent=interop:CIM_RegisteredProfile.InstanceID=\"KAVEL:SNIA:Masking-and-Mapping:1.6.1\","
          "Dependent=interop:CIM_RegisteredProfile.InstanceID=\"KAVEL:SNIA:Array:1.6.1\""}},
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
    struct Case {
        std::string operation;
        std::string source;
        std::vector<std::string> options;
        std::vector<std::string> expected;  // every line of the answer, in any order; none: no answer
    } cases[] = {
        {"ain", arrayProfile, {"-ac", "CIM_ElementConformsToProfile"}, {"/root/kavel:" + systemKeys}},
        {"ain", arrayProfile, {"-ac", "CIM_ElementConformsToProfile", "-arc", "CIM_ComputerSystem", "-ar",
                               "ConformantStandard", "-arr", "ManagedElement"},
         {"/root/kavel:" + systemKeys}},
        {"ain", arrayProfile, {"-ac", "CIM_ElementConformsToProfile", "-ar", "ManagedElement"}, {}},
        {"ain", arrayProfile, {"-arc", "CIM_RegisteredProfile"},
         {"/interop:CIM_RegisteredProfile.InstanceID=\"KAVEL:SNIA:Masking-and-Mapping:1.6.1\"",
          "/interop:CIM_RegisteredProfile.InstanceID=\"KAVEL:SNIA:iSCSI-Target-Ports:1.6.1\"",
          "/interop:CIM_RegisteredProfile.InstanceID=\"KAVEL:SNIA:FC-Target-Ports:1.6.1\""}},
        {"ain", maskingProfile, {"-ac", "CIM_ReferencedProfile", "-ar", "Antecedent"},
         {"/interop:CIM_RegisteredProfile.InstanceID=\"KAVEL:SNIA:Array:1.6.1\""}},
        {"ain", maskingProfile, {"-ac", "CIM_ElementConformsToProfile"}, {}},
        {"ain", serverProfile, {}, {"/interop:CIM_ObjectManager.SystemCreationClassName=\"CIM_ComputerSystem\","}},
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
    for (const Case &c : cases) {
        SCOPED_TRACE(c.operation + " " + c.source);
        CommandResult result = run(c.operation, c.source, c.options);
        std::vector<std::string> lines;
        for (size_t start = 0, end; (end = result.out.find('\n', start)) != std::string::npos; start = end + 1)
            lines.push_back(result.out.substr(start, end - start));
        ASSERT_EQ(lines.size(), c.expected.size()) << result.out;
        for (const auto &part : c.expected) {
            bool found = false;
            for (const auto &line : lines) found = found || contains(line, part);
            EXPECT_TRUE(found) << part << "\n" << result.out;
        }
    }
    // Associators answer whole instances from both namespaces.
    CommandResult system = run("ai", arrayProfile, {"-ac", "CIM_ElementConformsToProfile"});
    EXPECT_TRUE(contains(system.out, "ElementName=\"array1\"")) << system.out;
    CommandResult profile = run("ai", "root/kavel:" + systemKeys, {"-ac", "CIM_ElementConformsToProfile"});
    EXPECT_TRUE(contains(profile.out, "RegisteredName=\"Array\",RegisteredVersion=\"1.6.1\"")) << profile.out;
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

}  // namespace
