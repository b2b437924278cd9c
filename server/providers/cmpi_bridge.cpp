/*
 * Converts values, object paths, instances and method arguments between the object manager's
 * model, where scalars are text, and the CMPI objects that providers use. Towards CMPI, instances
 * and arguments go through toCmpiValue, which parses each scalar for its type and calls
 * toObjectPath for references; paths use it in turn for their keys. The way back mirrors this from
 * fromInstance and fromObjectPath through fromData to scalarText. The broker makes the CMPI
 * objects, and the repository supplies the class definitions that give keys their names and types.
 * Text that does not fit its type and calls the broker refuses on the way out are thrown as
 * CimError.
 */
#include "server/providers/cmpi_bridge.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "server/cimxml/cim_status.h"

namespace kavel::cimom {

namespace {

struct TypeMapping {
    CimType cim;
    CMPIType cmpi;
};

// Searched in both directions by cimTypeOf and cmpiTypeOf, so one row serves both. CMPI types
// without a row, such as CMPI_chars and CMPI_instance, get their treatment in cimTypeOf and
// fromData.
constexpr TypeMapping kTypeMappings[] = {
    {CimType::Boolean, CMPI_boolean}, {CimType::String, CMPI_string},     {CimType::Char16, CMPI_char16},
    {CimType::Uint8, CMPI_uint8},     {CimType::Sint8, CMPI_sint8},       {CimType::Uint16, CMPI_uint16},
    {CimType::Sint16, CMPI_sint16},   {CimType::Uint32, CMPI_uint32},     {CimType::Sint32, CMPI_sint32},
    {CimType::Uint64, CMPI_uint64},   {CimType::Sint64, CMPI_sint64},     {CimType::Real32, CMPI_real32},
    {CimType::Real64, CMPI_real64},   {CimType::Datetime, CMPI_dateTime}, {CimType::Reference, CMPI_ref},
};

// Being noreturn, it can stand as the last statement of a function that has to return a value, as
// in parseBoolean.
[[noreturn]] void badValue(const std::string &text, CimType type) {
    throw CimError{kCimErrInvalidParameter,
                   "value \"" + text + "\" is not a valid " + std::string(typeName(type))};
}

// The target type sets the range: "300" is refused for a uint8 and "-5" for any unsigned type,
// where a cast afterwards would wrap them silently.
template <typename Integer>
Integer parseInteger(const std::string &text, CimType type) {
    Integer value{};
    const char *begin = text.data();
    const char *end = text.data() + text.size();
    // from_chars accepts neither a leading plus nor a 0x prefix, so both are stepped over first.
    // "0x1F" is read as 1F in base 16 and gives 31; a bare "0x" stays decimal, stops at the x and
    // is refused below.
    if (begin != end && *begin == '+') ++begin;
    int base = 10;
    if (end - begin > 2 && begin[0] == '0' && (begin[1] == 'x' || begin[1] == 'X')) {
        begin += 2;
        base = 16;
    }
    auto [ptr, error] = std::from_chars(begin, end, value, base);
    // The whole text must be used up, so "12abc" is refused although from_chars reads 12 from it
    // without an error.
    if (error != std::errc() || ptr != end || begin == end) badValue(text, type);
    return value;
}

double parseReal(const std::string &text, CimType type) {
    // strtod sets errno on a range error but does not clear it on success, so an older ERANGE
    // would otherwise refuse a good number.
    errno = 0;
    char *end = nullptr;
    double value = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0' || errno == ERANGE) badValue(text, type);
    return value;
}

// Only the two words are accepted, in any case of letters; "1" and "0" are refused.
bool parseBoolean(const std::string &text) {
    if (iequals(text, "true")) return true;
    if (iequals(text, "false")) return false;
    badValue(text, CimType::Boolean);
}

// A missing string and one without characters both read as "". Callers that must tell null from
// empty have to look at the state of the data, as fromData does.
std::string stringOf(const CMPIString *string) {
    if (!string) return "";
    const char *chars = string->ft->getCharPtr(string, nullptr);
    return chars ? chars : "";
}

// Loose key types from the wire (any number, untyped) take the type of the class's key property.
CimType keyType(const Repository &repository, const ObjectPath &path, const KeyBinding &key) {
    const CimClass *cls = repository.findClass(path.className);
    const Property *property = cls ? cls->findProperty(key.name) : nullptr;
    // With no class or no such property to go by, the key keeps the type it came with, and an
    // untyped one is taken as a string.
    if (!property) return key.value.type == CimType::None ? CimType::String : key.value.type;
    // A reference is kept in refs and a scalar in items, so changing a key from one to the other
    // would make toCmpiValue look in the wrong place.
    if (key.value.type == CimType::Reference || property->type == CimType::Reference) return key.value.type;
    // The text is parsed again for this type later: a key that came as a plain number 70000 is
    // refused if the property is a uint16.
    return property->type;
}

// The name of the one key of the path's class, for a key value given without a name.
std::string soleKeyName(const Repository &repository, const ObjectPath &path) {
    const CimClass *cls = repository.findClass(path.className);
    std::vector<const Property *> keys;
    if (cls)
        for (const auto &property : cls->properties)
            if (property.isKey()) keys.push_back(&property);
    // Both counts must be one, or the value could not be matched to a key with certainty. An
    // unknown class leaves the list empty and ends here too.
    if (keys.size() != 1 || path.keys.size() != 1)
        throw CimError{kCimErrInvalidParameter, "a key without a name in a path of " + path.className};
    return keys.front()->name;
}

// A broker factory's result, or a CimError with its status (or a plain failure when it gave none).
template <typename Object>
Object *created(Object *object, const CMPIStatus &status, const char *what) {
    // A null object with an OK status would pass through throwOnError unnoticed and be returned,
    // so a failure status is put in its place.
    if (!object) throwOnError(status.rc ? status : CMPIStatus{CMPI_RC_ERR_FAILED, nullptr}, what);
    return object;
}

// to_chars writes the shortest text that reads back as the same value of its own type. Keeping
// float apart from double makes a real32 of 0.1 come out as "0.1" and not with the digits of its
// widened double.
template <typename Real>
std::string realText(Real value) {
    char buffer[32];
    auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
    return error == std::errc() ? std::string(buffer, end) : "0";
}

}  // namespace

// The array bit is dropped, so callers have to test for it themselves. None means that there is no
// counterpart; fromData treats that as a string.
CimType cimTypeOf(CMPIType type) {
    CMPIType simple = type & ~CMPI_ARRAY;
    if (simple == CMPI_chars) return CimType::String;
    for (const auto &mapping : kTypeMappings)
        if (mapping.cmpi == simple) return mapping.cim;
    return CimType::None;
}

CMPIType cmpiTypeOf(CimType type) {
    for (const auto &mapping : kTypeMappings)
        if (mapping.cim == type) return mapping.cmpi;
    // Reached for None, which matches scalarToCmpi storing an untyped value as a string.
    return CMPI_string;
}

// A message from the broker or provider wins over the caller's text, which is used only when there
// is none.
void throwOnError(const CMPIStatus &status, const std::string &what) {
    if (status.rc == CMPI_RC_OK) return;
    std::string message = stringOf(status.msg);
    // The codes in this range have the same numbers in CMPI and CIM and pass unchanged; any other
    // would mean nothing to a CIM client and becomes the general failure.
    int code = status.rc >= CMPI_RC_ERR_FAILED && status.rc <= CMPI_RC_ERR_METHOD_NOT_FOUND ? status.rc
                                                                                         : kCimErrFailed;
    throw CimError{code, message.empty() ? what : message};
}

CMPIString *CmpiBridge::newString(const std::string &text) const {
    CMPIStatus status{CMPI_RC_OK, nullptr};
    return created(broker_->eft->newString(broker_, text.c_str(), &status), status, "newString failed");
}

// Fills the one member of the union that belongs to the type. The caller must hand the value on
// together with cmpiTypeOf of the same type, or the receiver reads another member.
void CmpiBridge::scalarToCmpi(CimType type, const std::string &text, CMPIValue &out) const {
    switch (type) {
        case CimType::None:
        case CimType::String: out.string = newString(text); return;
        case CimType::Boolean: out.boolean = parseBoolean(text) ? 1 : 0; return;
        case CimType::Char16:
            if (text.size() != 1) badValue(text, type);
            out.char16 = static_cast<unsigned char>(text[0]);
            return;
        case CimType::Uint8: out.uint8 = parseInteger<CMPIUint8>(text, type); return;
        case CimType::Sint8: out.sint8 = parseInteger<CMPISint8>(text, type); return;
        case CimType::Uint16: out.uint16 = parseInteger<CMPIUint16>(text, type); return;
        case CimType::Sint16: out.sint16 = parseInteger<CMPISint16>(text, type); return;
        case CimType::Uint32: out.uint32 = parseInteger<CMPIUint32>(text, type); return;
        case CimType::Sint32: out.sint32 = parseInteger<CMPISint32>(text, type); return;
        case CimType::Uint64: out.uint64 = parseInteger<CMPIUint64>(text, type); return;
        case CimType::Sint64: out.sint64 = parseInteger<CMPISint64>(text, type); return;
        case CimType::Real32: {
            double value = parseReal(text, type);
            // A finite number such as 1e39 fits a double but not a float, and converting it would
            // be undefined. Infinities and NaN, which strtod accepts as words, are let through.
            if (std::isfinite(value) && std::fabs(value) > std::numeric_limits<float>::max()) badValue(text, type);
            out.real32 = static_cast<float>(value);
            return;
        }
        case CimType::Real64: out.real64 = parseReal(text, type); return;
        case CimType::Datetime: {
            CMPIStatus status{CMPI_RC_OK, nullptr};
            out.dateTime = broker_->eft->newDateTimeFromChars(broker_, text.c_str(), &status);
            // The null result alone signals the failure; the error names the text and type instead
            // of the broker's status.
            if (!out.dateTime) badValue(text, type);
            return;
        }
        // References are held in refs and converted by toCmpiValue before it gets here, so one
        // that arrives as text is an error.
        case CimType::Reference: badValue(text, type);
    }
}

// The type is set before the check for null, so that a null value still tells its receiver what it
// would have been.
void CmpiBridge::toCmpiValue(const Value &value, CMPIValue &out, CMPIType &type) const {
    CimType elementType = value.type == CimType::None ? CimType::String : value.type;
    type = cmpiTypeOf(elementType) | (value.isArray ? CMPI_ARRAY : 0);
    out = CMPIValue{};
    if (value.isNull) return;
    if (!value.isArray) {
        if (elementType == CimType::Reference) {
            if (value.refs.empty()) badValue("", elementType);
            out.ref = toObjectPath(value.refs.front());
        } else {
            // A value that is not null but has no items counts as "": an empty string for a string
            // type, but a refusal for a number or boolean.
            scalarToCmpi(elementType, value.items.empty() ? "" : value.items.front(), out);
        }
        return;
    }
    CMPICount size = static_cast<CMPICount>(elementType == CimType::Reference ? value.refs.size() : value.items.size());
    CMPIStatus status{CMPI_RC_OK, nullptr};
    CMPIArray *array =
        created(broker_->eft->newArray(broker_, size, cmpiTypeOf(elementType), &status), status, "newArray failed");
    for (CMPICount i = 0; i < size; ++i) {
        if (value.isNullElement(i)) {
            // A null element is set explicitly and keeps its index. Its placeholder in items must
            // not be parsed, as "" would be refused for a number.
            throwOnError(array->ft->setElementAt(array, i, nullptr, CMPI_null), "setElementAt failed");
            continue;
        }
        CMPIValue element{};
        if (elementType == CimType::Reference) element.ref = toObjectPath(value.refs[i]);
        else scalarToCmpi(elementType, value.items[i], element);
        throwOnError(array->ft->setElementAt(array, i, &element, cmpiTypeOf(elementType)), "setElementAt failed");
    }
    out.array = array;
}

// Reference keys lead back here through toCmpiValue, so a path may contain further paths to any
// depth.
CMPIObjectPath *CmpiBridge::toObjectPath(const ObjectPath &path) const {
    CMPIStatus status{CMPI_RC_OK, nullptr};
    CMPIObjectPath *cmpiPath = created(
        broker_->eft->newObjectPath(broker_, path.nameSpace.c_str(), path.className.c_str(), &status), status,
        "newObjectPath failed");
    if (!path.host.empty()) throwOnError(cmpiPath->ft->setHostname(cmpiPath, path.host.c_str()), "setHostname failed");
    for (const auto &given : path.keys) {
        KeyBinding key = given;
        // The name must be filled in before keyType is asked, since that looks the property up by
        // name. The work is done on a copy because the given path is const.
        if (key.name.empty()) key.name = soleKeyName(repository_, path);
        Value typed = key.value;
        typed.type = keyType(repository_, path, key);
        CMPIValue value{};
        CMPIType type = CMPI_null;
        toCmpiValue(typed, value, type);
        throwOnError(cmpiPath->ft->addKey(cmpiPath, key.name.c_str(), &value, type), "addKey failed");
    }
    return cmpiPath;
}

CMPIArgs *CmpiBridge::toArgs(const std::vector<Argument> &arguments) const {
    CMPIStatus status{CMPI_RC_OK, nullptr};
    CMPIArgs *args = created(broker_->eft->newArgs(broker_, &status), status, "newArgs failed");
    for (const auto &argument : arguments) {
        CMPIValue value{};
        CMPIType type = CMPI_null;
        toCmpiValue(argument.value, value, type);
        // A null argument goes as a null pointer with its type, which keeps it apart from a zero
        // or an empty string.
        throwOnError(args->ft->addArg(args, argument.name.c_str(), argument.value.isNull ? nullptr : &value, type),
                     "addArg failed");
    }
    return args;
}

// Expects a type without the array bit; callers strip it for elements. Types that have no text
// form here, references among them, give "".
std::string CmpiBridge::scalarText(CMPIType type, const CMPIValue &value) const {
    switch (type) {
        case CMPI_boolean: return value.boolean ? "true" : "false";
        case CMPI_char16: return std::string(1, static_cast<char>(value.char16 & 0x7f));
        // to_string promotes the 8-bit types to int, so 65 comes out as "65" and not as the letter
        // A.
        case CMPI_uint8: return std::to_string(value.uint8);
        case CMPI_sint8: return std::to_string(value.sint8);
        case CMPI_uint16: return std::to_string(value.uint16);
        case CMPI_sint16: return std::to_string(value.sint16);
        case CMPI_uint32: return std::to_string(value.uint32);
        case CMPI_sint32: return std::to_string(value.sint32);
        case CMPI_uint64: return std::to_string(value.uint64);
        case CMPI_sint64: return std::to_string(value.sint64);
        case CMPI_real32: return realText(value.real32);
        case CMPI_real64: return realText(value.real64);
        case CMPI_string: return stringOf(value.string);
        case CMPI_chars: return value.chars ? value.chars : "";
        case CMPI_dateTime:
            if (!value.dateTime) return "";
            return stringOf(value.dateTime->ft->getStringFormat(value.dateTime, nullptr));
        default: return "";
    }
}

// Chooses by the state flags first, because the value union need not hold anything usable when
// they mark it as null, missing or bad. The null value prepared at the top already has the right
// type and array flag for those returns.
Value CmpiBridge::fromData(const CMPIData &data) const {
    bool isArray = (data.type & CMPI_ARRAY) != 0;
    CimType type = cimTypeOf(data.type);
    if (type == CimType::None) type = CimType::String;
    Value value = Value::null(type, isArray);
    if (data.state & (CMPI_nullValue | CMPI_notFound | CMPI_badValue) || data.type == CMPI_null) return value;
    // An embedded instance has no CIM type of its own in the table, so its type has become String
    // by now; it is recognised by its CMPI type and encoded by embeddedInstance.
    bool embedded = (data.type & ~CMPI_ARRAY) == CMPI_instance;
    if (!isArray) {
        if (embedded) return data.value.inst ? embeddedInstance(fromInstance(data.value.inst)) : value;
        if (type == CimType::Reference) {
            if (!data.value.ref) return value;
            return Value::reference(fromObjectPath(data.value.ref));
        }
        return Value::scalar(type, scalarText(data.type, data.value));
    }
    const CMPIArray *array = data.value.array;
    if (!array) return value;
    // Set before the loop, so an array without elements stays an empty array and is not taken for
    // a null one.
    value.isNull = false;
    CMPICount size = array->ft->getSize(array, nullptr);
    for (CMPICount i = 0; i < size; ++i) {
        CMPIData element = array->ft->getElementAt(array, i, nullptr);
        // A null pointer for a reference or an instance counts as null even if the provider did
        // not set the flag, since there is nothing to convert.
        bool isNullElement = (element.state & CMPI_nullValue) != 0 ||
                             (type == CimType::Reference && element.value.ref == nullptr) ||
                             (embedded && element.value.inst == nullptr);
        // The index is noted and a placeholder is still pushed, so that positions stay aligned: 7,
        // null, 9 gives the items "7", "", "9" and the null element 1. toCmpiValue relies on this
        // on the way out.
        if (isNullElement) value.nullElements.push_back(i);
        if (type == CimType::Reference)
            value.refs.push_back(isNullElement ? ObjectPath{} : fromObjectPath(element.value.ref));
        else if (embedded)
            value.items.push_back(isNullElement ? "" : embeddedInstance(fromInstance(element.value.inst)).items.front());
        else
            value.items.push_back(isNullElement ? "" : scalarText(element.type & ~CMPI_ARRAY, element.value));
    }
    return value;
}

// A null path gives an empty one. The getters are called without a status, so what a path does not
// supply reads as empty text.
ObjectPath CmpiBridge::fromObjectPath(const CMPIObjectPath *path) const {
    ObjectPath result;
    if (!path) return result;
    result.nameSpace = stringOf(path->ft->getNameSpace(path, nullptr));
    result.host = stringOf(path->ft->getHostname(path, nullptr));
    result.className = stringOf(path->ft->getClassName(path, nullptr));
    CMPICount count = path->ft->getKeyCount(path, nullptr);
    for (CMPICount i = 0; i < count; ++i) {
        CMPIString *name = nullptr;
        // The name comes back through the pointer argument and the value as the result; a key that
        // is itself a reference is converted by recursion through fromData.
        CMPIData data = path->ft->getKeyAt(path, i, &name, nullptr);
        result.keys.push_back(KeyBinding{stringOf(name), fromData(data)});
    }
    return result;
}

// The path is converted first, so its keys are typed by the class before any property is set. The
// first property that cannot be converted or set ends the whole conversion with an exception, and
// no partly filled instance is returned.
CMPIInstance *CmpiBridge::toInstance(const Instance &instance) const {
    CMPIStatus status{CMPI_RC_OK, nullptr};
    CMPIInstance *cmpi = broker_->eft->newInstance(broker_, toObjectPath(instance.path), &status);
    throwOnError(status, "making an instance of " + instance.className);
    for (const auto &prop : instance.properties) {
        CMPIValue value{};
        CMPIType type = CMPI_null;
        toCmpiValue(prop.value, value, type);
        status = cmpi->ft->setProperty(cmpi, prop.name.c_str(), &value, type);
        throwOnError(status, "setting " + prop.name);
    }
    return cmpi;
}

Instance CmpiBridge::fromInstance(const CMPIInstance *instance) const {
    Instance result;
    if (!instance) return result;
    result.path = fromObjectPath(instance->ft->getObjectPath(instance, nullptr));
    // The class name is taken from the path, so both always agree in the result.
    result.className = result.path.className;
    CMPICount count = instance->ft->getPropertyCount(instance, nullptr);
    for (CMPICount i = 0; i < count; ++i) {
        CMPIString *name = nullptr;
        CMPIData data = instance->ft->getPropertyAt(instance, i, &name, nullptr);
        Property property;
        property.name = stringOf(name);
        property.value = fromData(data);
        // Type and array flag follow the converted value and not the CMPI type, so a property
        // given as CMPI_chars is listed as a string, like its value.
        property.type = property.value.type;
        property.isArray = property.value.isArray;
        result.properties.push_back(std::move(property));
    }
    return result;
}

}  // namespace kavel::cimom
