/*
 * Gives the CIM data model its behaviour: type names, value construction, look-up by name and the
 * text forms of object paths. Names are compared through iequals, so letter case does not matter
 * in look-ups, and a look-up returns the first match as a pointer into the owner's vector, which
 * is valid until that vector changes. A path has two text forms with different jobs: canonical for
 * comparing, toString for people to read.
 */
#include "server/schema/cim_model.h"

#include <algorithm>
#include <array>
#include <utility>

#include "common/ascii.h"

namespace kavel::cimom {

namespace {

struct TypeNameEntry {
    CimType type;
    const char *name;
};

// Serves both directions. CimType::None has no row, so typeName falls through to "" for it and
// typeFromName cannot return it.
constexpr std::array<TypeNameEntry, 15> kTypeNames{{
    {CimType::Boolean, "boolean"},
    {CimType::String, "string"},
    {CimType::Char16, "char16"},
    {CimType::Uint8, "uint8"},
    {CimType::Sint8, "sint8"},
    {CimType::Uint16, "uint16"},
    {CimType::Sint16, "sint16"},
    {CimType::Uint32, "uint32"},
    {CimType::Sint32, "sint32"},
    {CimType::Uint64, "uint64"},
    {CimType::Sint64, "sint64"},
    {CimType::Real32, "real32"},
    {CimType::Real64, "real64"},
    {CimType::Datetime, "datetime"},
    {CimType::Reference, "reference"},
}};

std::string canonicalValue(const Value &value) {
    if (value.type == CimType::Reference) {
        std::string text;
        for (const auto &ref : value.refs) text += "(" + ref.canonical() + ")";
        return text;
    }
    std::string text;
    for (const auto &item : value.items) {
        text += value.type == CimType::Boolean ? toLower(item) : item;
        // The end mark after each item keeps neighbours apart: without it the lists "ab","c" and
        // "a","bc" would give the same text. It also separates an empty string from a value
        // without items, which gives no text.
        text += '\x1f';
    }
    return text;
}

// Shows just the first element of an array or reference list, which is enough for a message but
// not for comparison.
std::string quotedValue(const Value &value) {
    if (value.type == CimType::Reference) return value.refs.empty() ? "" : "\"" + value.refs.front().toString() + "\"";
    if (value.items.empty()) return "NULL";
    if (value.type == CimType::String || value.type == CimType::Datetime || value.type == CimType::Char16)
        return "\"" + value.items.front() + "\"";
    return value.items.front();
}

}  // namespace

const char *typeName(CimType type) {
    for (const auto &entry : kTypeNames)
        if (entry.type == type) return entry.name;
    return "";
}

std::optional<CimType> typeFromName(std::string_view name) {
    for (const auto &entry : kTypeNames)
        if (iequals(entry.name, name)) return entry.type;
    return std::nullopt;
}

bool isIntegerType(CimType type) {
    switch (type) {
        case CimType::Uint8:
        case CimType::Sint8:
        case CimType::Uint16:
        case CimType::Sint16:
        case CimType::Uint32:
        case CimType::Sint32:
        case CimType::Uint64:
        case CimType::Sint64:
            return true;
        default:
            return false;
    }
}

bool iequals(std::string_view a, std::string_view b) { return storageapi::equalIgnoringAsciiCase(a, b); }

std::string toLower(std::string_view text) { return storageapi::asciiLowered(text); }

bool Value::isNullElement(size_t index) const {
    // The binary search relies on nullElements being ascending; an unsorted list would give wrong
    // answers.
    return std::binary_search(nullElements.begin(), nullElements.end(), index);
}

Value Value::null(CimType type, bool isArray) {
    Value value;
    value.type = type;
    value.isArray = isArray;
    return value;
}

Value Value::scalar(CimType type, std::string text) {
    Value value;
    value.type = type;
    // A Value starts out null, so a factory that fills it has to clear the flag.
    value.isNull = false;
    value.items.push_back(std::move(text));
    return value;
}

Value Value::reference(ObjectPath path) {
    Value value;
    value.type = CimType::Reference;
    value.isNull = false;
    value.refs.push_back(std::move(path));
    return value;
}

const KeyBinding *ObjectPath::findKey(std::string_view name) const {
    for (const auto &key : keys)
        if (iequals(key.name, name)) return &key;
    return nullptr;
}

void Instance::set(const std::string &name, Value value) {
    for (auto &property : properties)
        if (iequals(property.name, name)) {
            // An existing property keeps its spelling, qualifiers and origin. The type fields are
            // read back from property.value, because value has been moved from.
            property.value = std::move(value);
            property.type = property.value.type;
            property.isArray = property.value.isArray;
            return;
        }
    properties.push_back(propertyOf(name, std::move(value)));
}

Property propertyOf(std::string name, Value value) {
    Property result;
    result.name = std::move(name);
    // Type and array flag are copied before value is moved from.
    result.type = value.type;
    result.isArray = value.isArray;
    result.value = std::move(value);
    return result;
}

std::string ObjectPath::canonical() const {
    std::vector<std::string> parts;
    // Sorting the lower-cased key parts makes key order irrelevant. Namespace root/x, class Foo
    // and string key Id "A" give "root/x:foo", the mark \x1e, then "id=A" and its end mark: the
    // value keeps its case. The host takes no part, so paths that differ just in host compare
    // equal.
    for (const auto &key : keys) parts.push_back(toLower(key.name) + "=" + canonicalValue(key.value));
    std::sort(parts.begin(), parts.end());
    std::string text = toLower(nameSpace) + ":" + toLower(className);
    for (const auto &part : parts) text += "\x1e" + part;
    return text;
}

std::string ObjectPath::toString() const {
    std::string text;
    if (!nameSpace.empty()) text = nameSpace + ":";
    text += className;
    for (size_t i = 0; i < keys.size(); ++i)
        text += (i == 0 ? "." : ",") + keys[i].name + "=" + quotedValue(keys[i].value);
    return text;
}

const Qualifier *findQualifier(const Qualifiers &qualifiers, std::string_view name) {
    for (const auto &qualifier : qualifiers)
        if (iequals(qualifier.name, name)) return &qualifier;
    return nullptr;
}

bool qualifierIsTrue(const Qualifiers &qualifiers, std::string_view name) {
    const Qualifier *qualifier = findQualifier(qualifiers, name);
    if (!qualifier) return false;
    if (qualifier->value.isNull || qualifier->value.items.empty()) return true;
    return iequals(qualifier->value.items.front(), "true");
}

const Parameter *Method::findParameter(std::string_view name) const {
    for (const auto &parameter : parameters)
        if (iequals(parameter.name, name)) return &parameter;
    return nullptr;
}

const Property *CimClass::findProperty(std::string_view name) const {
    for (const auto &property : properties)
        if (iequals(property.name, name)) return &property;
    return nullptr;
}

const Method *CimClass::findMethod(std::string_view name) const {
    for (const auto &method : methods)
        if (iequals(method.name, name)) return &method;
    return nullptr;
}

const Property *Instance::findProperty(std::string_view name) const {
    for (const auto &property : properties)
        if (iequals(property.name, name)) return &property;
    return nullptr;
}

}  // namespace kavel::cimom
