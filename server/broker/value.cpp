// Values as containers keep them, and named value lists.
#include <cstring>
#include <strings.h>

#include "internal.h"

namespace kavel::broker::detail {

namespace {

bool isArrayType(CMPIType type) { return (type & CMPI_ARRAY) != 0; }

// CMPI_chars is accepted on input and kept as CMPI_string, for single values and arrays alike.
CMPIType storedType(CMPIType type)
{
    if (type == CMPI_chars)
        return CMPI_string;
    if (type == CMPI_charsA)
        return CMPI_stringA;
    return type;
}

bool isSimpleType(CMPIType type)
{
    switch (type) {
    case CMPI_boolean: case CMPI_char16: case CMPI_real32: case CMPI_real64:
    case CMPI_uint8: case CMPI_uint16: case CMPI_uint32: case CMPI_uint64:
    case CMPI_sint8: case CMPI_sint16: case CMPI_sint32: case CMPI_sint64:
        return true;
    default:
        return false;
    }
}

// Reads exactly the member the type names: callers often pass the address of a lone scalar.
CMPIValue readSimple(const CMPIValue *value, CMPIType type)
{
    CMPIValue out;
    out.uint64 = 0;
    switch (type) {
    case CMPI_boolean: out.boolean = value->boolean; break;
    case CMPI_char16: out.char16 = value->char16; break;
    case CMPI_real32: out.real32 = value->real32; break;
    case CMPI_real64: out.real64 = value->real64; break;
    case CMPI_uint8: out.uint8 = value->uint8; break;
    case CMPI_uint16: out.uint16 = value->uint16; break;
    case CMPI_uint32: out.uint32 = value->uint32; break;
    case CMPI_uint64: out.uint64 = value->uint64; break;
    case CMPI_sint8: out.sint8 = value->sint8; break;
    case CMPI_sint16: out.sint16 = value->sint16; break;
    case CMPI_sint32: out.sint32 = value->sint32; break;
    case CMPI_sint64: out.sint64 = value->sint64; break;
    default: break;
    }
    return out;
}

void pointValueAt(CMPIValue &value, CMPIType type, Object *object)
{
    void *face = object->face();
    if (isArrayType(type)) {
        value.array = static_cast<CMPIArray *>(face);
        return;
    }
    switch (type) {
    case CMPI_string: value.string = static_cast<CMPIString *>(face); break;
    case CMPI_ref: value.ref = static_cast<CMPIObjectPath *>(face); break;
    case CMPI_instance: value.inst = static_cast<CMPIInstance *>(face); break;
    case CMPI_args: value.args = static_cast<CMPIArgs *>(face); break;
    case CMPI_dateTime: value.dateTime = static_cast<CMPIDateTime *>(face); break;
    case CMPI_enumeration: value.Enum = static_cast<CMPIEnumeration *>(face); break;
    default: break;
    }
}

// The object a value of an encapsulated type refers to: NULL for a null value, or rc says why not
// (not one of ours, or not of the kind the type code names).
Object *referencedObject(const CMPIValue *value, CMPIType type, CMPIrc &rc)
{
    rc = CMPI_RC_OK;
    const void *handle = nullptr;
    const char *kind = nullptr;
    if (isArrayType(type)) {
        handle = value->array;
        kind = "CMPIArray";
    } else if (type == CMPI_string) {
        handle = value->string;
        kind = "CMPIString";
    } else if (type == CMPI_ref) {
        handle = value->ref;
        kind = "CMPIObjectPath";
    } else if (type == CMPI_instance) {
        handle = value->inst;
        kind = "CMPIInstance";
    } else if (type == CMPI_args) {
        handle = value->args;
        kind = "CMPIArgs";
    } else if (type == CMPI_dateTime) {
        handle = value->dateTime;
        kind = "CMPIDateTime";
    } else if (type == CMPI_enumeration) {
        handle = value->Enum;
        kind = "CMPIEnumeration";
    }
    if (handle == nullptr)
        return nullptr;
    Object *object = asObject(handle);
    if (object == nullptr)
        rc = CMPI_RC_ERR_INVALID_HANDLE;
    else if (strcmp(object->typeName(), kind) != 0)
        rc = CMPI_RC_ERR_TYPE_MISMATCH;
    return rc == CMPI_RC_OK ? object : nullptr;
}

bool isEncapsulatedType(CMPIType type)
{
    switch (type) {
    case CMPI_string: case CMPI_ref: case CMPI_instance: case CMPI_args: case CMPI_dateTime:
    case CMPI_enumeration:
        return true;
    default:
        return false;
    }
}

} // namespace

Value::Value(const Value &other) { adoptCopyOf(other); }

Value &Value::operator=(const Value &other)
{
    if (this != &other)
        adoptCopyOf(other);
    return *this;
}

Value::Value(Value &&other) noexcept
    : type_(other.type_), state_(other.state_), value_(other.value_), owned_(std::move(other.owned_))
{
    other.type_ = CMPI_null;
    other.state_ = CMPI_nullValue;
    other.value_.uint64 = 0;
}

Value &Value::operator=(Value &&other) noexcept
{
    if (this != &other) {
        type_ = other.type_;
        state_ = other.state_;
        value_ = other.value_;
        owned_ = std::move(other.owned_);
        other.type_ = CMPI_null;
        other.state_ = CMPI_nullValue;
        other.value_.uint64 = 0;
    }
    return *this;
}

void Value::adoptCopyOf(const Value &other)
{
    type_ = other.type_;
    state_ = other.state_;
    value_ = other.value_;
    owned_.reset();
    if (other.owned_) {
        owned_ = other.owned_->copy();
        owned_->setOwnership(Ownership::Contained);
        pointValueAt(value_, type_, owned_.get());
    }
}

Value Value::null(CMPIType type)
{
    Value value;
    value.type_ = storedType(type);
    value.state_ = CMPI_nullValue;
    return value;
}

CMPIrc Value::from(BrokerState *broker, const CMPIValue *value, CMPIType type, Value &out)
{
    out = null(type);
    if (type == CMPI_null || value == nullptr)
        return CMPI_RC_OK;

    if (type == CMPI_chars) {
        // The value pointer is the characters themselves.
        out.owned_ = std::make_unique<StringObject>(broker, reinterpret_cast<const char *>(value));
    } else if (isSimpleType(type)) {
        out.value_ = readSimple(value, type);
        out.state_ = CMPI_goodValue;
        return CMPI_RC_OK;
    } else if (type == CMPI_ptr || type == CMPI_charsptr) {
        out.value_.dataPtr = value->dataPtr;
        out.state_ = CMPI_goodValue;
        return CMPI_RC_OK;
    } else if (isArrayType(type) || isEncapsulatedType(type)) {
        CMPIrc rc;
        Object *source = referencedObject(value, type, rc);
        if (rc != CMPI_RC_OK)
            return rc;
        if (source == nullptr)
            return CMPI_RC_OK;
        out.owned_ = source->copy();
        if (isArrayType(type))
            out.type_ = CMPI_ARRAY | static_cast<ArrayObject *>(out.owned_.get())->elementType();
    } else if (type == CMPI_filter || type == CMPI_class) {
        return CMPI_RC_ERR_NOT_SUPPORTED;
    } else {
        return CMPI_RC_ERR_INVALID_DATA_TYPE;
    }
    out.owned_->setOwnership(Ownership::Contained);
    pointValueAt(out.value_, out.type_, out.owned_.get());
    out.state_ = CMPI_goodValue;
    return CMPI_RC_OK;
}

CMPIData Value::data() const
{
    CMPIData data;
    data.type = type_;
    data.state = state_;
    data.value = value_;
    return data;
}

bool sameName(const char *a, const char *b)
{
    return a != nullptr && b != nullptr && strcasecmp(a, b) == 0;
}

bool NamedValues::matches(const std::string &entryName, const char *name) const
{
    if (match_ == Match::Exactly)
        return name != nullptr && entryName == name;
    return sameName(entryName.c_str(), name);
}

NamedValues::Entry *NamedValues::find(const char *name)
{
    for (auto &entry : entries_)
        if (matches(entry.name, name))
            return &entry;
    return nullptr;
}

const NamedValues::Entry *NamedValues::find(const char *name) const
{
    return const_cast<NamedValues *>(this)->find(name);
}

void NamedValues::set(const char *name, Value value)
{
    if (Entry *entry = find(name)) {
        entry->value = std::move(value);
        return;
    }
    entries_.push_back(Entry{name, std::move(value)});
}

bool NamedValues::erase(const char *name)
{
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (matches(it->name, name)) {
            entries_.erase(it);
            return true;
        }
    }
    return false;
}

const char *charsOf(const CMPIData &data)
{
    if ((data.state & CMPI_nullValue) != 0)
        return nullptr;
    if (data.type == CMPI_chars)
        return data.value.chars;
    if (data.type == CMPI_string && data.value.string != nullptr) {
        if (StringObject *string = asString(data.value.string))
            return string->chars();
        return data.value.string->ft->getCharPtr(data.value.string, nullptr);
    }
    return nullptr;
}

CMPIData badData()
{
    CMPIData data;
    data.type = CMPI_null;
    data.state = CMPI_badValue;
    data.value.uint64 = 0;
    return data;
}

CMPIData notFoundData()
{
    CMPIData data;
    data.type = CMPI_null;
    data.state = CMPI_nullValue | CMPI_notFound;
    data.value.uint64 = 0;
    return data;
}

} // namespace kavel::broker::detail
