// The object manager's own model of CIM data: types, values, object paths, qualifiers, classes and
// instances. Values keep their textual (CIM-XML) form; conversion to CMPI types happens at the provider edge.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavel::cimom {

enum class CimType {
    None,
    Boolean,
    String,
    Char16,
    Uint8,
    Sint8,
    Uint16,
    Sint16,
    Uint32,
    Sint32,
    Uint64,
    Sint64,
    Real32,
    Real64,
    Datetime,
    Reference,
};

// The CIM-XML / MOF name of a type ("uint32", "reference", ...); "" for None.
const char *typeName(CimType type);
// The type of a CIM-XML / MOF name, letter case ignored; nullopt when unknown.
std::optional<CimType> typeFromName(std::string_view name);
bool isIntegerType(CimType type);

// ASCII case-insensitive comparison, as CIM names compare.
bool iequals(std::string_view a, std::string_view b);
std::string toLower(std::string_view text);

struct ObjectPath;

struct Value {
    CimType type = CimType::None;
    bool isArray = false;
    bool isNull = true;
    std::vector<std::string> items;  // textual values; one for a scalar
    std::vector<ObjectPath> refs;    // the values of a reference (array)
    // The positions of null elements of an array, ascending; items or refs hold an empty placeholder there.
    std::vector<size_t> nullElements;

    bool isNullElement(size_t index) const;

    static Value null(CimType type, bool isArray = false);
    static Value scalar(CimType type, std::string text);
    static Value reference(ObjectPath path);
};

struct KeyBinding {
    std::string name;
    Value value;
};

struct ObjectPath {
    std::string host;
    std::string nameSpace;
    std::string className;
    std::vector<KeyBinding> keys;

    bool isClassPath() const { return keys.empty(); }
    const KeyBinding *findKey(std::string_view name) const;
    // A canonical text used to compare paths: class and key names lower-cased, keys sorted.
    std::string canonical() const;
    // A readable form for logs and messages: ns:Class.Key="v",...
    std::string toString() const;
};

struct Qualifier {
    std::string name;
    Value value;
    bool propagated = false;
    bool overridable = true;
    bool toSubclass = true;
    bool translatable = false;
};
using Qualifiers = std::vector<Qualifier>;

const Qualifier *findQualifier(const Qualifiers &qualifiers, std::string_view name);
// True when the qualifier is present with a boolean value true (or no value, as MOF allows).
bool qualifierIsTrue(const Qualifiers &qualifiers, std::string_view name);

struct Property {
    std::string name;
    CimType type = CimType::String;
    bool isArray = false;
    int arraySize = 0;
    std::string referenceClass;
    Value value;
    Qualifiers qualifiers;
    std::string classOrigin;
    bool propagated = false;
    // The EmbeddedObject attribute CIM-XML gives the property's value: "instance" where the class declares
    // the property EmbeddedObject or EmbeddedInstance (what this server embeds is always an instance).
    std::string embeddedObject;

    bool isKey() const { return qualifierIsTrue(qualifiers, "Key"); }
};

// A property of an instance: the name and the value, typed as the value is.
Property propertyOf(std::string name, Value value);

struct Parameter {
    std::string name;
    CimType type = CimType::String;
    bool isArray = false;
    int arraySize = 0;
    std::string referenceClass;
    Qualifiers qualifiers;
};

struct Method {
    std::string name;
    CimType returnType = CimType::Uint32;
    Qualifiers qualifiers;
    std::vector<Parameter> parameters;
    std::string classOrigin;
    bool propagated = false;

    const Parameter *findParameter(std::string_view name) const;
};

struct CimClass {
    std::string name;
    std::string superClass;
    Qualifiers qualifiers;
    std::vector<Property> properties;
    std::vector<Method> methods;

    bool isAssociation() const { return qualifierIsTrue(qualifiers, "Association"); }
    const Property *findProperty(std::string_view name) const;
    const Method *findMethod(std::string_view name) const;
};

struct Instance {
    std::string className;
    std::vector<Property> properties;  // name, type and value; qualifiers when asked for
    ObjectPath path;

    const Property *findProperty(std::string_view name) const;
    // Gives the property (found by name, letter case ignored, or added) the value, typed as the value is.
    void set(const std::string &name, Value value);
};

// A CIM status code and its description, as a failed operation reports it.
struct CimError {
    int code;
    std::string description;
};

}  // namespace kavel::cimom
