#include "cmpi/smis/cmpi_convert.h"

#include "provutil.h"

#include <functional>

namespace kavel::smis {
namespace {

bool cmpiValueOf(const CMPIBroker *broker, const char *nameSpace, const Value &value, CMPIValue &out, CMPIType &type,
                 CMPIStatus *status);

bool failed(const CMPIStatus *status) { return status->rc != CMPI_RC_OK; }

// Gives a broker-made object back once what it went into has copied it (every CMPI setter copies), so that a
// call's objects do not pile up until it ends.
template <typename Object>
void release(Object *object) {
    if (object != nullptr) object->ft->release(object);
}

const char *charsOf(CMPIString *string) {
    return string != nullptr ? string->ft->getCharPtr(string, nullptr) : nullptr;
}

CMPIArray *newArrayOf(const CMPIBroker *broker, const Value &value, CMPIStatus *status) {
    const bool strings = value.kind == Value::Kind::StringArray;
    const CMPICount size = static_cast<CMPICount>(strings ? value.texts.size() : value.numbers.size());
    CMPIArray *array = broker->eft->newArray(broker, size, strings ? CMPI_string : CMPI_uint16, status);
    if (array == nullptr || failed(status)) return nullptr;
    for (CMPICount index = 0; index < size && !failed(status); ++index) {
        CMPIValue element{};
        if (strings) {
            element.string = broker->eft->newString(broker, value.texts[index].c_str(), status);
            if (failed(status)) break;
            *status = array->ft->setElementAt(array, index, &element, CMPI_string);
            release(element.string);
        } else {
            element.uint16 = value.numbers[index];
            *status = array->ft->setElementAt(array, index, &element, CMPI_uint16);
        }
    }
    if (!failed(status)) return array;
    release(array);
    return nullptr;
}

// A string is handed over as CMPI_chars, which CMPI passes as the characters themselves in the place of
// the value: the broker copies them without a CMPIString of its own for each.
CMPIStatus setValue(const CMPIBroker *broker, const char *nameSpace, const Value &value,
                    const std::function<CMPIStatus(const CMPIValue *, CMPIType)> &set) {
    if (value.kind == Value::Kind::String)
        return set(reinterpret_cast<const CMPIValue *>(value.text.c_str()), CMPI_chars);
    CMPIStatus status{CMPI_RC_OK, nullptr};
    CMPIValue cmpiValue;
    CMPIType type = CMPI_null;
    if (!cmpiValueOf(broker, nameSpace, value, cmpiValue, type, &status)) return status;
    status = set(&cmpiValue, type);
    if ((type & CMPI_ARRAY) != 0) release(cmpiValue.array);
    else if (type == CMPI_ref) release(cmpiValue.ref);
    else if (type == CMPI_string) release(cmpiValue.string);
    else if (type == CMPI_dateTime) release(cmpiValue.dateTime);
    return status;
}

// The CMPI form of a value; false with the failure in status.
bool cmpiValueOf(const CMPIBroker *broker, const char *nameSpace, const Value &value, CMPIValue &out, CMPIType &type,
                 CMPIStatus *status) {
    out = CMPIValue{};
    switch (value.kind) {
    case Value::Kind::String:
        out.string = broker->eft->newString(broker, value.text.c_str(), status);
        type = CMPI_string;
        break;
    case Value::Kind::Boolean:
        out.boolean = value.flag ? 1 : 0;
        type = CMPI_boolean;
        break;
    case Value::Kind::Uint16:
        out.uint16 = static_cast<CMPIUint16>(value.number);
        type = CMPI_uint16;
        break;
    case Value::Kind::Uint32:
        out.uint32 = static_cast<CMPIUint32>(value.number);
        type = CMPI_uint32;
        break;
    case Value::Kind::Uint64:
        out.uint64 = value.number;
        type = CMPI_uint64;
        break;
    case Value::Kind::StringArray:
    case Value::Kind::Uint16Array:
        out.array = newArrayOf(broker, value, status);
        type = value.kind == Value::Kind::StringArray ? CMPI_stringA : CMPI_uint16A;
        break;
    case Value::Kind::Reference:
        out.ref = toPath(broker, nameSpace, *value.reference, status);
        type = CMPI_ref;
        break;
    case Value::Kind::Datetime:
        out.dateTime = broker->eft->newDateTimeFromBinary(broker, value.number, value.flag ? 1 : 0, status);
        type = CMPI_dateTime;
        break;
    }
    return !failed(status);
}

Value valueOfData(const CMPIData &data) {
    if (data.type == CMPI_ref) return Value::ref(fromPath(data.value.ref));
    if (data.type == CMPI_chars) return Value::string(data.value.chars ? data.value.chars : "");
    return Value::string(charsOf(data.value.string) ? charsOf(data.value.string) : "");
}

}  // namespace

CMPIObjectPath *toPath(const CMPIBroker *broker, const char *nameSpace, const ObjectName &name, CMPIStatus *status) {
    CMPIObjectPath *path = broker->eft->newObjectPath(broker, nameSpace, name.className.c_str(), status);
    if (path == nullptr || failed(status)) return nullptr;
    for (const auto &[key, value] : name.keys) {
        *status = setValue(broker, nameSpace, value, [&](const CMPIValue *cmpiValue, CMPIType type) {
            return path->ft->addKey(path, key.c_str(), cmpiValue, type);
        });
        if (failed(status)) {
            release(path);
            return nullptr;
        }
    }
    return path;
}

CMPIInstance *toInstance(const CMPIBroker *broker, const char *nameSpace, const CimObject &object,
                         const char **properties, CMPIStatus *status) {
    CMPIObjectPath *path = toPath(broker, nameSpace, object.name, status);
    if (path == nullptr) return nullptr;
    CMPIInstance *instance = broker->eft->newInstance(broker, path, status);
    release(path);
    if (instance == nullptr || failed(status)) return nullptr;
    auto set = [&](const std::string &name, const Value &value, bool always) {
        if (failed(status) || (!always && !isPropertyPresent(name.c_str(), properties))) return;
        *status = setValue(broker, nameSpace, value, [&](const CMPIValue *cmpiValue, CMPIType type) {
            return instance->ft->setProperty(instance, name.c_str(), cmpiValue, type);
        });
    };
    for (const auto &[name, value] : object.name.keys) set(name, value, true);
    for (const auto &[name, value] : object.properties) set(name, value, false);
    if (!failed(status)) return instance;
    release(instance);
    return nullptr;
}

ObjectName fromPath(const CMPIObjectPath *path) {
    ObjectName name;
    if (path == nullptr) return name;
    if (const char *className = charsOf(path->ft->getClassName(path, nullptr))) name.className = className;
    CMPIStatus status{CMPI_RC_OK, nullptr};
    const CMPICount count = path->ft->getKeyCount(path, &status);
    for (CMPICount index = 0; index < count && !failed(&status); ++index) {
        CMPIString *keyName = nullptr;
        CMPIData data = path->ft->getKeyAt(path, index, &keyName, &status);
        if (failed(&status) || charsOf(keyName) == nullptr) continue;
        if ((data.state & (CMPI_nullValue | CMPI_badValue)) != 0) continue;
        if (data.type != CMPI_ref && data.type != CMPI_string && data.type != CMPI_chars) continue;
        name.keys.emplace_back(charsOf(keyName), valueOfData(data));
    }
    return name;
}

std::string nameSpaceOf(const CMPIObjectPath *path) {
    if (path == nullptr) return "";
    const char *nameSpace = charsOf(path->ft->getNameSpace(path, nullptr));
    return nameSpace ? nameSpace : "";
}

namespace {

// The argument's data when it is given and not NULL.
std::optional<CMPIData> givenArg(const CMPIArgs *in, const char *name) {
    if (in == nullptr) return std::nullopt;
    CMPIStatus status{CMPI_RC_OK, nullptr};
    CMPIData data = in->ft->getArg(in, name, &status);
    if (status.rc != CMPI_RC_OK || (data.state & (CMPI_nullValue | CMPI_notFound)) != 0) return std::nullopt;
    return data;
}

// The property's data when the instance gives it and not NULL.
std::optional<CMPIData> givenProperty(const CMPIInstance *instance, const char *name) {
    if (instance == nullptr) return std::nullopt;
    CMPIStatus status{CMPI_RC_OK, nullptr};
    CMPIData data = instance->ft->getProperty(instance, name, &status);
    if (status.rc != CMPI_RC_OK || (data.state & (CMPI_nullValue | CMPI_notFound)) != 0) return std::nullopt;
    return data;
}

std::optional<std::string> stringOf(const std::optional<CMPIData> &data) {
    if (!data) return std::nullopt;
    if (data->type == CMPI_chars && data->value.chars != nullptr) return std::string(data->value.chars);
    if (data->type == CMPI_string && data->value.string != nullptr) {
        const char *text = data->value.string->ft->getCharPtr(data->value.string, nullptr);
        if (text != nullptr) return std::string(text);
    }
    return std::nullopt;
}

std::optional<bool> booleanOf(const std::optional<CMPIData> &data) {
    if (!data || data->type != CMPI_boolean) return std::nullopt;
    return data->value.boolean != 0;
}

}  // namespace

bool argumentGiven(const CMPIArgs *in, const char *name) { return givenArg(in, name).has_value(); }

std::optional<std::string> stringArg(const CMPIArgs *in, const char *name) { return stringOf(givenArg(in, name)); }

std::optional<std::uint16_t> uint16Arg(const CMPIArgs *in, const char *name) {
    std::optional<CMPIData> data = givenArg(in, name);
    if (!data || data->type != CMPI_uint16) return std::nullopt;
    return data->value.uint16;
}

std::optional<std::uint64_t> uint64Arg(const CMPIArgs *in, const char *name) {
    std::optional<CMPIData> data = givenArg(in, name);
    if (!data || data->type != CMPI_uint64) return std::nullopt;
    return data->value.uint64;
}

const CMPIObjectPath *referenceArg(const CMPIArgs *in, const char *name) {
    std::optional<CMPIData> data = givenArg(in, name);
    if (!data || data->type != CMPI_ref) return nullptr;
    return data->value.ref;
}

std::optional<bool> booleanArg(const CMPIArgs *in, const char *name) { return booleanOf(givenArg(in, name)); }

bool propertyGiven(const CMPIInstance *instance, const char *name) { return givenProperty(instance, name).has_value(); }

std::optional<std::string> stringProperty(const CMPIInstance *instance, const char *name) {
    return stringOf(givenProperty(instance, name));
}

std::optional<bool> booleanProperty(const CMPIInstance *instance, const char *name) {
    return booleanOf(givenProperty(instance, name));
}

namespace {

// Each element of an array argument of that element type, or nothing.
template <typename Element>
std::optional<std::vector<Element>> arrayArg(const CMPIArgs *in, const char *name, CMPIType type,
                                             const std::function<std::optional<Element>(const CMPIData &)> &element) {
    std::optional<CMPIData> data = givenArg(in, name);
    if (!data || (data->type & CMPI_ARRAY) == 0 || data->value.array == nullptr) return std::nullopt;
    const CMPIArray *array = data->value.array;
    CMPIStatus status{CMPI_RC_OK, nullptr};
    const CMPICount count = array->ft->getSize(array, &status);
    if (status.rc != CMPI_RC_OK) return std::nullopt;
    std::vector<Element> elements;
    for (CMPICount index = 0; index < count; ++index) {
        CMPIData item = array->ft->getElementAt(array, index, &status);
        if (status.rc != CMPI_RC_OK || (item.state & CMPI_nullValue) != 0) return std::nullopt;
        if ((item.type & ~CMPI_ARRAY) != (type & ~CMPI_ARRAY) && !(type == CMPI_string && item.type == CMPI_chars))
            return std::nullopt;
        std::optional<Element> value = element(item);
        if (!value) return std::nullopt;
        elements.push_back(std::move(*value));
    }
    return elements;
}

}  // namespace

std::optional<std::vector<ObjectName>> referencesArg(const CMPIArgs *in, const char *name) {
    return arrayArg<ObjectName>(in, name, CMPI_ref, [](const CMPIData &item) -> std::optional<ObjectName> {
        if (item.value.ref == nullptr) return std::nullopt;
        return fromPath(item.value.ref);
    });
}

std::optional<std::vector<std::string>> stringsArg(const CMPIArgs *in, const char *name) {
    return arrayArg<std::string>(in, name, CMPI_string, [](const CMPIData &item) -> std::optional<std::string> {
        if (item.type == CMPI_chars && item.value.chars != nullptr) return std::string(item.value.chars);
        if (item.type != CMPI_string || item.value.string == nullptr) return std::nullopt;
        const char *text = item.value.string->ft->getCharPtr(item.value.string, nullptr);
        if (text == nullptr) return std::nullopt;
        return std::string(text);
    });
}

}  // namespace kavel::smis
