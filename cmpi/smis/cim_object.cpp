#include "cmpi/smis/cim_object.h"

#include "common/ascii.h"

#include <algorithm>

namespace kavel::smis {

Value Value::string(std::string text) {
    Value value;
    value.text = std::move(text);
    return value;
}

Value Value::boolean(bool flag) {
    Value value;
    value.kind = Kind::Boolean;
    value.flag = flag;
    return value;
}

Value Value::uint16(std::uint16_t number) {
    Value value;
    value.kind = Kind::Uint16;
    value.number = number;
    return value;
}

Value Value::uint32(std::uint32_t number) {
    Value value;
    value.kind = Kind::Uint32;
    value.number = number;
    return value;
}

Value Value::datetime(std::uint64_t microseconds, bool interval) {
    Value value;
    value.kind = Kind::Datetime;
    value.number = microseconds;
    value.flag = interval;
    return value;
}

Value Value::uint64(std::uint64_t number) {
    Value value;
    value.kind = Kind::Uint64;
    value.number = number;
    return value;
}

Value Value::strings(std::vector<std::string> texts) {
    Value value;
    value.kind = Kind::StringArray;
    value.texts = std::move(texts);
    return value;
}

Value Value::uint16s(std::vector<std::uint16_t> numbers) {
    Value value;
    value.kind = Kind::Uint16Array;
    value.numbers = std::move(numbers);
    return value;
}

Value Value::ref(ObjectName name) {
    Value value;
    value.kind = Kind::Reference;
    value.reference = std::make_shared<const ObjectName>(std::move(name));
    return value;
}

Value Value::borrowedRef(const ObjectName &name) {
    Value value;
    value.kind = Kind::Reference;
    value.reference = std::shared_ptr<const ObjectName>(std::shared_ptr<const ObjectName>(), &name);  // owns nothing
    return value;
}

namespace {

const Value *findKey(const ObjectName &name, const std::string &key) {
    for (const auto &[keyName, value] : name.keys)
        if (storageapi::equalIgnoringAsciiCase(keyName, key)) return &value;
    return nullptr;
}

bool sameKeyValue(const Value &left, const Value &right) {
    if (left.kind == Value::Kind::Reference || right.kind == Value::Kind::Reference)
        return left.kind == right.kind && left.reference && right.reference &&
               sameObject(*left.reference, *right.reference);
    return left.text == right.text;
}

}  // namespace

const std::string *ObjectName::stringKey(const std::string &key) const {
    const Value *value = findKey(*this, key);
    return value && value->kind == Value::Kind::String ? &value->text : nullptr;
}

const ObjectName *ObjectName::referenceKey(const std::string &key) const {
    const Value *value = findKey(*this, key);
    return value && value->kind == Value::Kind::Reference ? value->reference.get() : nullptr;
}

bool ObjectName::isOfClass(const char *name) const {
    return name != nullptr && storageapi::equalIgnoringAsciiCase(className, name);
}

bool sameObject(const ObjectName &left, const ObjectName &right) {
    if (!storageapi::equalIgnoringAsciiCase(left.className, right.className) || left.keys.size() != right.keys.size())
        return false;
    return std::all_of(left.keys.begin(), left.keys.end(), [&](const NamedValue &key) {
        const Value *other = findKey(right, key.first);
        return other != nullptr && sameKeyValue(key.second, *other);
    });
}

CimObject &CimObject::set(std::string property, Value value) {
    properties.emplace_back(std::move(property), std::move(value));
    return *this;
}

}  // namespace kavel::smis
