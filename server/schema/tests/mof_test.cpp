// The MOF reader and the class repository built from what it reads.
#include <gtest/gtest.h>

#include <fstream>

#include "server/schema/mof_reader.h"
#include "server/schema/repository.h"
#include "server/testing/test_support.h"

namespace kavel::cimom::testing {
namespace {

class TestSchema : public ::testing::Test {
protected:
    void SetUp() override {
        MofReader reader;
        reader.readDirectory(KAVEL_TEST_MOF_DIR);
        repository.load(reader.content(), {"root/test"});
    }
    Repository repository;
};

TEST_F(TestSchema, ReadsClassesPropertiesAndMethodsWithTheirTypes) {
    const CimClass *widget = repository.findClass("test_widget");
    ASSERT_NE(widget, nullptr);
    EXPECT_EQ(widget->superClass, "TEST_Base");
    const Property *size = widget->findProperty("Size");
    ASSERT_NE(size, nullptr);
    EXPECT_EQ(size->type, CimType::Uint32);
    EXPECT_EQ(size->value.items, std::vector<std::string>{"7"});
    EXPECT_TRUE(widget->findProperty("Tags")->isArray);

    const Method *resize = widget->findMethod("resize");
    ASSERT_NE(resize, nullptr);
    EXPECT_EQ(resize->returnType, CimType::Uint32);
    ASSERT_EQ(resize->parameters.size(), 5u);
    const Parameter *peers = resize->findParameter("Peers");
    EXPECT_EQ(peers->type, CimType::Reference);
    EXPECT_TRUE(peers->isArray);
    EXPECT_EQ(peers->referenceClass, "TEST_Widget");
    EXPECT_TRUE(qualifierIsTrue(peers->qualifiers, "In"));
    EXPECT_TRUE(qualifierIsTrue(peers->qualifiers, "Out"));
    EXPECT_FALSE(qualifierIsTrue(resize->findParameter("NewSize")->qualifiers, "Out"));
}

TEST_F(TestSchema, ResolvesInheritance) {
    const CimClass *gadget = repository.findClass("TEST_Gadget");
    const Property *name = gadget->findProperty("Name");
    ASSERT_NE(name, nullptr);
    EXPECT_TRUE(name->propagated);
    EXPECT_EQ(name->classOrigin, "TEST_Base");
    EXPECT_TRUE(name->isKey());
    EXPECT_FALSE(gadget->findProperty("Extra")->propagated);
    EXPECT_NE(gadget->findMethod("Resize"), nullptr);
    // Abstract is restricted to the class that declares it.
    EXPECT_TRUE(qualifierIsTrue(repository.findClass("TEST_Base")->qualifiers, "Abstract"));
    EXPECT_FALSE(qualifierIsTrue(repository.findClass("TEST_Widget")->qualifiers, "Abstract"));

    EXPECT_TRUE(repository.isA("TEST_Gadget", "test_base"));
    EXPECT_FALSE(repository.isA("TEST_Base", "TEST_Gadget"));
    EXPECT_TRUE(repository.findClass("TEST_WidgetLink")->isAssociation());
    auto names = [](const std::vector<const CimClass *> &classes) {
        std::vector<std::string> result;
        for (const auto *cls : classes) result.push_back(cls->name);
        return result;
    };
    EXPECT_EQ(names(repository.subclasses("", false)), (std::vector<std::string>{"TEST_Base", "TEST_WidgetLink"}));
    EXPECT_EQ(names(repository.subclasses("TEST_Base", false)), std::vector<std::string>{"TEST_Widget"});
    EXPECT_EQ(names(repository.subclasses("TEST_Base", true)), (std::vector<std::string>{"TEST_Widget", "TEST_Gadget"}));
}

MofContent read(const std::string &text) {
    MofReader reader;
    reader.readText(text, "inline.mof");
    return reader.takeContent();
}

// Every construct the reader takes, in one text.
const char *const kLanguageWeUse = R"(
        // a comment
        #pragma namespace("root/elsewhere")
        #pragma locale("en_US")
        Qualifier Key : boolean = false, Scope(property, reference), Flavor(DisableOverride);
        Qualifier ValueMap : string[], Scope(property, method, parameter);
        /* a block
           comment */
        [Description("two " "parts\n\"quoted\""), Version("1.0") : Restricted Translatable]
        class A {
            [Key] string Id;
            uint16 Mask = 0x1F;
            sint32 Negative = -12;
            real64 Ratio = 1.5e3;
            [ValueMap{"1", "2"}] uint8 Codes[3] = {1, 2};
            boolean Flag = TRUE;
            A REF Self;
        };
        instance of A { Id = "ignored"; Codes = {1}; };
        class B : A {
            [Override("Mask")] uint16 Mask = 3;
            uint32 Go([In] A REF Targets[], [In, Out] string Notes[]);
        };
    )";

TEST(MofReader, ReadsTheLanguageWeUse) {
    auto content = read(kLanguageWeUse);
    ASSERT_EQ(content.classes.size(), 2u);
    const CimClass &a = content.classes[0];
    EXPECT_EQ(findQualifier(a.qualifiers, "Description")->value.items.front(), "two parts\n\"quoted\"");
    const Qualifier *version = findQualifier(a.qualifiers, "Version");
    EXPECT_FALSE(version->toSubclass);
    EXPECT_TRUE(version->translatable);
    EXPECT_EQ(a.findProperty("Mask")->value.items.front(), "31");
    EXPECT_EQ(a.findProperty("Negative")->value.items.front(), "-12");
    EXPECT_EQ(a.findProperty("Ratio")->type, CimType::Real64);
    const Property *codes = a.findProperty("Codes");
    EXPECT_EQ(codes->arraySize, 3);
    EXPECT_EQ(codes->value.items, (std::vector<std::string>{"1", "2"}));
    const Qualifier *valueMap = findQualifier(codes->qualifiers, "ValueMap");
    EXPECT_EQ(valueMap->value.type, CimType::String);
    EXPECT_TRUE(valueMap->value.isArray);
    EXPECT_EQ(a.findProperty("Flag")->value.items.front(), "true");
    EXPECT_EQ(a.findProperty("Self")->referenceClass, "A");
    EXPECT_FALSE(findQualifier(a.findProperty("Id")->qualifiers, "Key")->overridable);

    Repository repository;
    repository.load(content, {"root/x"});
    const CimClass *b = repository.findClass("B");
    EXPECT_EQ(b->properties.size(), a.properties.size());
    const Property *mask = b->findProperty("Mask");
    EXPECT_FALSE(mask->propagated);
    EXPECT_EQ(mask->classOrigin, "B");
    EXPECT_EQ(mask->value.items.front(), "3");
    EXPECT_EQ(b->findMethod("Go")->parameters.size(), 2u);
}

TEST(MofReader, ReportsErrorsWithTheirLine) {
    struct Case {
        const char *text;
        const char *message;
    };
    const Case cases[] = {
        {"class A {\n string x\n};", "inline.mof:3: expected ';'"},
        {"class A {\n widget x;\n};", "inline.mof:2: unknown type widget"},
        {"class A {\n string x = \"open;\n};", "inline.mof:2: unterminated string"},
        {"/* never closed", "unterminated comment"},
        {"class A : {};", "inline.mof:1: expected a superclass name"},
        {"[Key class A {};", "inline.mof:1: expected ']'"},
        {"Qualifier Q : boolean\n", "inline.mof:2: expected ';'"},
        {"class A { uint8 x = 0xZZ; };", "bad number"},
        {"banana", "expected a class, qualifier or instance declaration"},
        {"Qualifier Q : string[", "inline.mof:1: expected ']' near end of input"},
        {"Qualifier Q : string[4;", "inline.mof:1: expected ']' near ';'"},
        {"class A {\n uint8 x[99999999999];\n};", "inline.mof:2: bad array size 99999999999"},
    };
    for (const auto &c : cases) {
        try {
            read(c.text);
            ADD_FAILURE() << "no error for: " << c.text;
        } catch (const MofError &error) {
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos)
                << "for: " << c.text << "\ngot: " << error.what();
        }
    }
}

// A text cut off anywhere ends with an error naming the source and its line, never a hang or another
// kind of failure.
TEST(MofReader, EndsAtTheEndOfInputWhereverTheTextIsCut) {
    const std::string text = kLanguageWeUse;
    for (size_t length = 0; length < text.size(); ++length) {
        try {
            read(text.substr(0, length));
        } catch (const MofError &error) {
            EXPECT_EQ(std::string(error.what()).rfind("inline.mof:", 0), 0u) << error.what();
        }
    }
}

TEST(Repository, RefusesBrokenHierarchies) {
    const char *cases[] = {
        "class B : Missing {};",
        "class A {}; class A {};",
    };
    for (const char *text : cases) {
        Repository repository;
        EXPECT_THROW(repository.load(read(text), {"root/x"}), MofError) << text;
    }
}

TEST(MofReader, FollowsIncludesRelativeToTheFileAndStopsCycles) {
    TempDir dir;
    std::ofstream(dir.path() / "main.mof") << "#pragma include(\"part.mof\")\nclass Main : Part {};\n";
    std::ofstream(dir.path() / "part.mof") << "class Part { string P; };\n";
    std::ofstream(dir.path() / "loop.mof") << "#pragma include(\"loop.mof\")\n";
    MofReader reader;
    reader.readFile(dir.path() / "main.mof");
    EXPECT_EQ(reader.content().classes.size(), 2u);
    MofReader looping;
    EXPECT_THROW(looping.readFile(dir.path() / "loop.mof"), MofError);
    MofReader missing;
    EXPECT_THROW(missing.readFile(dir.path() / "absent.mof"), MofError);
}

}  // namespace
}  // namespace kavel::cimom::testing

namespace kavel::cimom::testing {
namespace {

TEST(ProjectSchema, LoadsWithTheMethodsClientsCall) {
    MofReader reader;
    reader.readDirectory(KAVEL_SCHEMA_DIR);
    Repository repository;
    repository.load(reader.content(), {"root/kavel"});
    const CimClass *service = repository.findClass("KAVEL_ControllerConfigurationService");
    ASSERT_NE(service, nullptr);
    EXPECT_TRUE(repository.isA(service->name, "CIM_ControllerConfigurationService"));
    for (const char *method : {"ExposePaths", "HidePaths", "DeleteProtocolController"})
        EXPECT_NE(service->findMethod(method), nullptr) << method;
}

}  // namespace
}  // namespace kavel::cimom::testing
