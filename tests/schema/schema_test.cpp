// The schema against CIM 2.41: every class our MOF declares has the names, types, keys and method
// signatures the CIM 2.41 reference gives (inherited members included). A CIM class must match its
// reference exactly; one of our classes must keep everything its nearest CIM ancestor declares, and may
// narrow a reference to a subclass.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "server/schema/mof_reader.h"
#include "server/schema/repository.h"

namespace {

using kavel::cimom::CimClass;
using kavel::cimom::MofContent;
using kavel::cimom::MofReader;
using kavel::cimom::Repository;

struct ReferenceMember {
    std::string name;
    bool key = false;
    std::string type;  // "uint16[]", "ref:CIM_System", ...
};

struct ReferenceParameter {
    std::string direction;  // in, out, inout
    std::string type;
    std::string name;
};

struct ReferenceMethod {
    std::string returnType;
    std::vector<ReferenceParameter> parameters;
};

struct ReferenceClass {
    std::string superClass;
    bool isAbstract = false;
    bool isAssociation = false;
    std::map<std::string, ReferenceMember> properties;  // by lower-cased name
    std::map<std::string, ReferenceMethod> methods;
};

using Reference = std::map<std::string, ReferenceClass>;  // by lower-cased name

Reference readReference(const std::string &file) {
    std::ifstream in(file);
    if (!in) throw std::runtime_error("cannot read " + file);
    Reference reference;
    ReferenceClass *current = nullptr;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream words(line);
        std::string kind;
        words >> kind;
        if (kind == "class") {
            std::string name, superClass, mark;
            words >> name >> superClass;
            current = &reference[kavel::cimom::toLower(name)];
            current->superClass = superClass == "-" ? "" : superClass;
            while (words >> mark) {
                current->isAbstract |= mark == "abstract";
                current->isAssociation |= mark == "association";
            }
        } else if (kind == "property" && current) {
            std::string key, type, name;
            words >> key >> type >> name;
            current->properties[kavel::cimom::toLower(name)] = {name, key == "key", type};
        } else if (kind == "method" && current) {
            ReferenceMethod method;
            std::string name;
            words >> method.returnType >> name;
            ReferenceParameter parameter;
            while (words >> parameter.direction >> parameter.type >> parameter.name) method.parameters.push_back(parameter);
            current->methods[kavel::cimom::toLower(name)] = method;
        } else {
            throw std::runtime_error(file + ": cannot read \"" + line + "\"");
        }
    }
    return reference;
}

std::string typeText(kavel::cimom::CimType type, const std::string &referenceClass, bool isArray) {
    std::string text = type == kavel::cimom::CimType::Reference ? "ref:" + referenceClass : typeName(type);
    return isArray ? text + "[]" : text;
}

std::string direction(const kavel::cimom::Parameter &parameter) {
    bool in = !findQualifier(parameter.qualifiers, "In") || qualifierIsTrue(parameter.qualifiers, "In");
    bool out = qualifierIsTrue(parameter.qualifiers, "Out");
    return in && out ? "inout" : out ? "out" : "in";
}

bool isCimClass(const std::string &name) { return kavel::cimom::toLower(name).rfind("cim_", 0) == 0; }

// Whether a declared type is what the reference gives; a subclass may narrow a reference.
bool sameType(const Repository &repository, const std::string &actual, const std::string &expected, bool exact) {
    if (actual == expected || exact) return kavel::cimom::iequals(actual, expected);
    if (actual.rfind("ref:", 0) != 0 || expected.rfind("ref:", 0) != 0) return false;
    auto className = [](const std::string &t) { return t.substr(4, t.find('[') == std::string::npos ? std::string::npos : t.find('[') - 4); };
    bool bothArrays = (actual.find('[') != std::string::npos) == (expected.find('[') != std::string::npos);
    return bothArrays && repository.isA(className(actual), className(expected));
}

// What in one resolved class differs from the reference class: one line per difference.
void compareClass(const CimClass &cls, const ReferenceClass &expected, const std::string &against, bool exact,
                  const Repository &repository, std::vector<std::string> &differences) {
    auto report = [&](const std::string &what) { differences.push_back(cls.name + ": " + what + " (" + against + ")"); };
    if (exact) {
        if (!kavel::cimom::iequals(cls.superClass, expected.superClass))
            report("superclass " + cls.superClass + ", expected " + expected.superClass);
        if (qualifierIsTrue(cls.qualifiers, "Abstract") != expected.isAbstract) report("Abstract differs");
    }
    if (cls.isAssociation() != expected.isAssociation) report("Association differs");
    for (const auto &[name, member] : expected.properties) {
        const kavel::cimom::Property *property = cls.findProperty(name);
        if (!property) {
            report("property " + member.name + " missing");
            continue;
        }
        std::string actual = typeText(property->type, property->referenceClass, property->isArray);
        if (!sameType(repository, actual, member.type, exact))
            report("property " + property->name + " is " + actual + ", expected " + member.type);
        if (property->isKey() != member.key) report("property " + property->name + (member.key ? " is not a key" : " is a key"));
    }
    for (const auto &property : cls.properties) {
        bool known = expected.properties.count(kavel::cimom::toLower(property.name)) > 0;
        if (!known && (exact || property.isKey())) report("property " + property.name + " is not in CIM 2.41");
    }
    for (const auto &[name, method] : expected.methods) {
        const kavel::cimom::Method *declared = cls.findMethod(name);
        if (!declared) {
            report("method " + name + " missing");
            continue;
        }
        if (typeName(declared->returnType) != method.returnType)
            report("method " + declared->name + " returns " + typeName(declared->returnType) + ", expected " + method.returnType);
        std::string signature, expectedSignature;
        bool same = declared->parameters.size() == method.parameters.size();
        for (std::size_t i = 0; i < declared->parameters.size(); ++i) {
            const auto &parameter = declared->parameters[i];
            std::string type = typeText(parameter.type, parameter.referenceClass, parameter.isArray);
            signature += " " + direction(parameter) + " " + type + " " + parameter.name;
            if (i < method.parameters.size()) {
                const auto &wanted = method.parameters[i];
                same = same && direction(parameter) == wanted.direction && kavel::cimom::iequals(parameter.name, wanted.name) &&
                       sameType(repository, type, wanted.type, exact);
            }
        }
        for (const auto &wanted : method.parameters) expectedSignature += " " + wanted.direction + " " + wanted.type + " " + wanted.name;
        if (!same) report("method " + declared->name + "(" + signature + " ) differs from (" + expectedSignature + " )");
    }
    for (const auto &method : cls.methods)
        if (exact && !expected.methods.count(kavel::cimom::toLower(method.name)))
            report("method " + method.name + " is not in CIM 2.41");
}

// Every EmbeddedInstance class the declared class names (on a property, a method or a parameter) is a
// class of the schema, so that a standard object manager can load it.
void checkEmbeddedClasses(const CimClass &cls, const Repository &repository, std::vector<std::string> &differences) {
    auto check = [&](const kavel::cimom::Qualifiers &qualifiers, const std::string &where) {
        const kavel::cimom::Qualifier *embedded = findQualifier(qualifiers, "EmbeddedInstance");
        if (!embedded || embedded->value.items.empty()) return;
        const std::string &named = embedded->value.items.front();
        if (!repository.findClass(named))
            differences.push_back(cls.name + ": " + where + " embeds " + named + ", which the schema does not declare");
    };
    for (const auto &property : cls.properties) check(property.qualifiers, "property " + property.name);
    for (const auto &method : cls.methods) {
        check(method.qualifiers, "method " + method.name);
        for (const auto &parameter : method.parameters)
            check(parameter.qualifiers, "method " + method.name + " parameter " + parameter.name);
    }
}

// The differences of every class the MOF declares from the reference.
std::vector<std::string> schemaDifferences(const MofContent &content, const Repository &repository,
                                           const Reference &reference) {
    std::vector<std::string> differences;
    for (const auto &declared : content.classes) {
        const CimClass &cls = *repository.findClass(declared.name);
        checkEmbeddedClasses(cls, repository, differences);
        if (isCimClass(cls.name)) {
            auto found = reference.find(kavel::cimom::toLower(cls.name));
            if (found == reference.end()) differences.push_back(cls.name + ": not a class of CIM 2.41");
            else compareClass(cls, found->second, "CIM 2.41", true, repository, differences);
            continue;
        }
        std::string ancestor;
        for (const auto &name : repository.superclassChain(cls.name))
            if (isCimClass(name)) {
                ancestor = name;
                break;
            }
        if (ancestor.empty()) continue;  // a class of our own with no CIM ancestor
        auto found = reference.find(kavel::cimom::toLower(ancestor));
        if (found == reference.end()) differences.push_back(cls.name + ": its ancestor " + ancestor + " is not a class of CIM 2.41");
        else compareClass(cls, found->second, "as " + ancestor, false, repository, differences);
    }
    return differences;
}

const Reference &cimReference() {
    static const Reference reference = readReference(KAVEL_CIM_REFERENCE);
    return reference;
}

std::vector<std::string> differencesOfText(const std::string &mof) {
    MofReader reader;
    reader.readFile(std::string(KAVEL_SCHEMA_DIR) + "/00_qualifiers.mof");
    reader.readText(mof, "fixture.mof");
    Repository repository;
    repository.load(reader.content(), {"root/test"});
    return schemaDifferences(reader.content(), repository, cimReference());
}

std::string joined(const std::vector<std::string> &lines) {
    std::string text;
    for (const auto &line : lines) text += line + "\n";
    return text;
}

// The schema directory, loaded as the server loads it.
struct ServedSchema {
    MofReader reader;
    Repository repository;
    ServedSchema() {
        reader.readDirectory(KAVEL_SCHEMA_DIR);
        repository.load(reader.content(), {"root/kavel"});
    }
};

TEST(Schema, EveryDeclaredClassMatchesCim241) {
    ServedSchema schema;
    ASSERT_GT(schema.reader.content().classes.size(), 70u);
    EXPECT_EQ(joined(schemaDifferences(schema.reader.content(), schema.repository, cimReference())), "");
}

// Whether a ValueMap names value: as itself or inside a range "from..to" (an open ".." reserves, it names nothing).
bool valueMapNames(const kavel::cimom::Qualifiers &qualifiers, unsigned value) {
    const kavel::cimom::Qualifier *map = findQualifier(qualifiers, "ValueMap");
    if (!map) return false;
    for (const std::string &item : map->value.items) {
        const std::size_t dots = item.find("..");
        if (dots == std::string::npos) {
            if (item == std::to_string(value)) return true;
        } else if (dots > 0 && dots + 2 < item.size()) {
            if (std::stoul(item.substr(0, dots), nullptr, 0) <= value && value <= std::stoul(item.substr(dots + 2), nullptr, 0))
                return true;
        }
    }
    return false;
}

// The values the volume providers serve and take are values the schema declares: a client reads them
// through the ValueMaps.
TEST(Schema, VolumeValuesAreInTheDeclaredValueMaps) {
    ServedSchema schema;
    struct Case {
        const char *className;
        const char *member;     // a property, or a method with parameter
        const char *parameter;  // nullptr for a property
        std::vector<unsigned> values;
    };
    const std::vector<Case> cases{
        {"KAVEL_StorageConfigurationCapabilities", "SupportedStorageElementTypes", nullptr, {2, 5}},
        {"KAVEL_StorageConfigurationCapabilities", "SupportedSynchronousActions", nullptr, {5, 6, 7}},
        {"KAVEL_StorageConfigurationCapabilities", "SupportedStorageElementFeatures", nullptr, {3, 5, 6, 12, 13}},
        {"KAVEL_StorageConfigurationService", "CreateOrModifyElementFromStoragePool", "ElementType", {2, 5}},
        {"KAVEL_StorageConfigurationService", "CreateOrModifyElementFromStoragePool", nullptr, {0, 4096, 4097}},
    };
    for (const Case &c : cases) {
        const CimClass *cls = schema.repository.findClass(c.className);
        ASSERT_NE(cls, nullptr) << c.className;
        const kavel::cimom::Qualifiers *qualifiers = nullptr;
        if (const kavel::cimom::Property *property = cls->findProperty(c.member)) qualifiers = &property->qualifiers;
        if (const kavel::cimom::Method *method = cls->findMethod(c.member)) {
            const kavel::cimom::Parameter *parameter = c.parameter ? method->findParameter(c.parameter) : nullptr;
            qualifiers = c.parameter ? (parameter ? &parameter->qualifiers : nullptr) : &method->qualifiers;
        }
        ASSERT_NE(qualifiers, nullptr) << c.className << "." << c.member;
        for (unsigned value : c.values)
            EXPECT_TRUE(valueMapNames(*qualifiers, value))
                << c.className << "." << c.member << (c.parameter ? std::string(".") + c.parameter : "") << ": " << value;
    }
}

// Small schemas with one fault each: the comparison names it.
TEST(Schema, FaultsAreNamed) {
    const std::string base =
        "[Abstract, Version(\"2.19.0\")] class CIM_ManagedElement { string InstanceID; string Caption; "
        "string Description; string ElementName; };\n";
    const std::string dependency = "[Association, Abstract] class CIM_Dependency { [Key] CIM_ManagedElement REF Antecedent; "
                                   "[Key] CIM_ManagedElement REF Dependent; };\n";
    struct Case {
        const char *what;
        std::string mof;
        std::string expected;
    };
    const std::vector<Case> cases{
        {"matching", base + dependency, ""},
        {"wrong type", "[Abstract] class CIM_ManagedElement { string InstanceID; uint16 Caption; string Description; "
                       "string ElementName; };",
         "CIM_ManagedElement: property Caption is uint16, expected string (CIM 2.41)\n"},
        {"missing property and extra key",
         "[Abstract] class CIM_ManagedElement { [Key] string InstanceID; string Caption; string Description; };",
         "CIM_ManagedElement: property ElementName missing (CIM 2.41)\n"
         "CIM_ManagedElement: property InstanceID is a key (CIM 2.41)\n"},
        {"not abstract", "class CIM_ManagedElement { string InstanceID; string Caption; string Description; "
                         "string ElementName; };",
         "CIM_ManagedElement: Abstract differs (CIM 2.41)\n"},
        {"unknown CIM class", base + "class CIM_Imaginary : CIM_ManagedElement { };",
         "CIM_Imaginary: not a class of CIM 2.41\n"},
        {"our subclass adds a key", base + dependency +
                                        "[Association] class KAVEL_Dep : CIM_Dependency { [Key] string Extra; };",
         "KAVEL_Dep: property Extra is not in CIM 2.41 (as CIM_Dependency)\n"},
        {"our subclass narrows a reference", base + dependency +
             "class KAVEL_Element : CIM_ManagedElement { };\n"
             "[Association] class KAVEL_Dep : CIM_Dependency { [Override(\"Dependent\")] KAVEL_Element REF Dependent; };",
         ""},
        {"our subclass widens nothing but changes a reference to another class", base + dependency +
             "class KAVEL_Other { };\n"
             "[Association] class KAVEL_Dep : CIM_Dependency { [Override(\"Dependent\")] KAVEL_Other REF Dependent; };",
         "KAVEL_Dep: property Dependent is ref:KAVEL_Other, expected ref:CIM_ManagedElement (as CIM_Dependency)\n"},
        {"an embedded instance of a class not declared", base +
             "class KAVEL_Element : CIM_ManagedElement { [EmbeddedInstance(\"KAVEL_Missing\")] string Detail; "
             "uint32 Read([Out, EmbeddedInstance(\"CIM_ManagedElement\")] string Found, "
             "[Out, EmbeddedInstance(\"KAVEL_Gone\")] string Lost); };",
         "KAVEL_Element: property Detail embeds KAVEL_Missing, which the schema does not declare\n"
         "KAVEL_Element: method Read parameter Lost embeds KAVEL_Gone, which the schema does not declare\n"},
    };
    for (const auto &c : cases) EXPECT_EQ(joined(differencesOfText(c.mof)), c.expected) << c.what;
}

// A subclass of ours that redeclares CIM_RegisteredProfile's GetCentralInstances: direction and types count.
TEST(Schema, MethodSignaturesAreCompared) {
    struct Case {
        const char *what;
        std::string method;
        std::string expected;
    };
    const std::vector<Case> cases{
        {"as declared", "[Override(\"GetCentralInstances\")] uint8 GetCentralInstances([Out, In(false)] CIM_ManagedElement REF CentralInstances[]);", ""},
        {"direction", "[Override(\"GetCentralInstances\")] uint8 GetCentralInstances([In] CIM_ManagedElement REF CentralInstances[]);",
         "KAVEL_Profile: method GetCentralInstances( in ref:CIM_ManagedElement[] CentralInstances ) differs from ( out "
         "ref:CIM_ManagedElement[] CentralInstances ) (as CIM_RegisteredProfile)\n"},
        {"return type", "[Override(\"GetCentralInstances\")] uint32 GetCentralInstances([Out, In(false)] CIM_ManagedElement REF CentralInstances[]);",
         "KAVEL_Profile: method GetCentralInstances returns uint32, expected uint8 (as CIM_RegisteredProfile)\n"},
    };
    for (const auto &c : cases) {
        MofReader fixture;
        fixture.readDirectory(KAVEL_SCHEMA_DIR);
        fixture.readText("class KAVEL_Profile : CIM_RegisteredProfile { " + c.method + " };", "fixture.mof");
        Repository repository;
        repository.load(fixture.content(), {"root/test"});
        MofContent only;
        only.classes.push_back(fixture.content().classes.back());
        EXPECT_EQ(joined(schemaDifferences(only, repository, cimReference())), c.expected) << c.what;
    }
}

}  // namespace
