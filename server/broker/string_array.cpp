// CMPIString and CMPIArray.
#include <string>

#include "internal.h"

namespace kavel::broker::detail {

// ------------------------------------------------------------------ CMPIString

StringObject::StringObject(BrokerState *broker, const char *text)
    : Object(broker), text_(text != nullptr ? text : ""), isNull_(text == nullptr)
{
    // hdl points at the characters, as code written for older brokers expects.
    initHandle(handle_, text_.c_str(), &stringFT, this);
}

std::unique_ptr<Object> StringObject::copy() const
{
    return std::make_unique<StringObject>(broker(), chars());
}

StringObject *asString(const CMPIString *handle) { return objectBehind<StringObject>(handle, &stringFT); }

namespace {

CMPIStatus stringRelease(CMPIString *str) { return releaseObject(asString(str)); }

CMPIString *stringClone(const CMPIString *str, CMPIStatus *rc) { return cloneObject<CMPIString>(asString(str), rc); }

const char *stringGetCharPtr(const CMPIString *str, CMPIStatus *rc)
{
    KAVEL_ENTER(object, asString, str, "getCharPtr", rc, nullptr);
    object->broker()->setStatus(rc, CMPI_RC_OK);
    return object->chars();
}

char *stringNewCharsCP(const CMPIString *str, const CMPICodepageID, CMPIStatus *rc)
{
    StringObject *object = asString(str);
    if (object == nullptr) {
        setRc(rc, CMPI_RC_ERR_INVALID_HANDLE);
        return nullptr;
    }
    object->broker()->setStatus(rc, CMPI_RC_ERR_NOT_SUPPORTED);
    return nullptr;
}

} // namespace

const CMPIStringFT stringFT = {CMPIVersion210, stringRelease, stringClone, stringGetCharPtr, stringNewCharsCP};

// ------------------------------------------------------------------ CMPIArray

ArrayObject::ArrayObject(BrokerState *broker, CMPICount size, CMPIType elementType)
    : Object(broker), elementType_(elementType), elements_(size, Value::null(elementType))
{
    initHandle(handle_, this, &arrayFT, this);
}

std::unique_ptr<Object> ArrayObject::copy() const
{
    auto copy = std::make_unique<ArrayObject>(broker(), 0, elementType_);
    copy->elements_ = elements_;
    return copy;
}

ArrayObject *asArray(const CMPIArray *handle) { return objectBehind<ArrayObject>(handle, &arrayFT); }

namespace {

CMPIStatus arrayRelease(CMPIArray *ar) { return releaseObject(asArray(ar)); }

CMPIArray *arrayClone(const CMPIArray *ar, CMPIStatus *rc) { return cloneObject<CMPIArray>(asArray(ar), rc); }

CMPICount arrayGetSize(const CMPIArray *ar, CMPIStatus *rc)
{
    KAVEL_ENTER(object, asArray, ar, "getSize", rc, 0);
    object->broker()->setStatus(rc, CMPI_RC_OK);
    return static_cast<CMPICount>(object->elements().size());
}

CMPIType arrayGetSimpleType(const CMPIArray *ar, CMPIStatus *rc)
{
    KAVEL_ENTER(object, asArray, ar, "getSimpleType", rc, CMPI_null);
    object->broker()->setStatus(rc, CMPI_RC_OK);
    return object->elementType();
}

std::string outOfRange(CMPICount index, size_t size)
{
    return "Index " + std::to_string(index) + " is out of range (size " + std::to_string(size) + ")";
}

CMPIData arrayGetElementAt(const CMPIArray *ar, CMPICount index, CMPIStatus *rc)
{
    KAVEL_ENTER(object, asArray, ar, "getElementAt", rc, badData());
    BrokerState *broker = object->broker();
    if (index >= object->elements().size()) {
        broker->setStatus(rc, CMPI_RC_ERR_NO_SUCH_PROPERTY, outOfRange(index, object->elements().size()).c_str());
        return badData();
    }
    broker->setStatus(rc, CMPI_RC_OK);
    return object->elements()[index].data();
}

bool elementTypeFits(CMPIType elementType, CMPIType type)
{
    CMPIType given = type == CMPI_chars ? CMPI_string : type;
    return given == elementType || type == CMPI_null;
}

CMPIStatus arraySetElementAt(const CMPIArray *ar, CMPICount index, const CMPIValue *value, const CMPIType type)
{
    KAVEL_ENTER_STATUS(object, asArray, ar, "setElementAt");
    BrokerState *broker = object->broker();
    if (index >= object->elements().size())
        return broker->status(CMPI_RC_ERR_NO_SUCH_PROPERTY, outOfRange(index, object->elements().size()).c_str());
    if (!elementTypeFits(object->elementType(), type))
        return broker->status(CMPI_RC_ERR_TYPE_MISMATCH, ("Element of type " + typeName(type) +
                                                          " in an array of " + typeName(object->elementType()))
                                                             .c_str());
    Value element;
    CMPIrc rc = Value::from(broker, value, type == CMPI_null ? object->elementType() : type, element);
    if (rc != CMPI_RC_OK)
        return broker->status(rc);
    object->elements()[index] = std::move(element);
    return broker->status(CMPI_RC_OK);
}

} // namespace

const CMPIArrayFT arrayFT = {CMPIVersion210,     arrayRelease,      arrayClone,       arrayGetSize,
                             arrayGetSimpleType, arrayGetElementAt, arraySetElementAt};

} // namespace kavel::broker::detail
