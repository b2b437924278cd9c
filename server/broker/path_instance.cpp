// CMPIObjectPath and CMPIInstance.
#include <cinttypes>
#include <cstdio>
#include <string>

#include "internal.h"

namespace kavel::broker::detail {

namespace {

std::string quoted(const std::string &text)
{
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string number(const char *format, ...) __attribute__((format(printf, 1, 2)));
std::string number(const char *format, ...)
{
    char buffer[64];
    va_list args;
    va_start(args, format);
    vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    return buffer;
}

// A key value as it stands in the text form of a path.
std::string keyText(const Value &value)
{
    if (value.isNull())
        return "NULL";
    const CMPIValue &v = value.raw();
    switch (value.type()) {
    case CMPI_string: return quoted(static_cast<StringObject *>(value.owned())->text());
    case CMPI_ref: return quoted(static_cast<PathObject *>(value.owned())->toString());
    case CMPI_dateTime: return quoted(static_cast<DateTimeObject *>(value.owned())->toString());
    case CMPI_boolean: return v.boolean ? "true" : "false";
    case CMPI_char16: return number("%u", static_cast<unsigned>(v.char16));
    case CMPI_uint8: return number("%u", static_cast<unsigned>(v.uint8));
    case CMPI_uint16: return number("%u", static_cast<unsigned>(v.uint16));
    case CMPI_uint32: return number("%u", v.uint32);
    case CMPI_uint64: return number("%llu", v.uint64);
    case CMPI_sint8: return number("%d", static_cast<int>(v.sint8));
    case CMPI_sint16: return number("%d", static_cast<int>(v.sint16));
    case CMPI_sint32: return number("%d", v.sint32);
    case CMPI_sint64: return number("%lld", v.sint64);
    case CMPI_real32: return number("%.9g", static_cast<double>(v.real32));
    case CMPI_real64: return number("%.17g", v.real64);
    default: return "\"\"";
    }
}

} // namespace

// ------------------------------------------------------------------ CMPIObjectPath

PathObject::PathObject(BrokerState *broker, const char *ns, const char *cn)
    : Object(broker), nameSpace(ns != nullptr ? ns : ""), className(cn != nullptr ? cn : "")
{
    initHandle(handle_, this, &objectPathFT, this);
}

std::unique_ptr<Object> PathObject::copy() const
{
    auto copy = std::make_unique<PathObject>(broker(), nameSpace.c_str(), className.c_str());
    copy->host = host;
    copy->keys = keys;
    return copy;
}

std::string PathObject::toString() const
{
    std::string text;
    if (!host.empty())
        text = "//" + host + "/";
    if (!nameSpace.empty())
        text += nameSpace + ":";
    text += className;
    const char *separator = ".";
    for (const auto &key : keys.entries()) {
        text += separator + key.name + "=" + keyText(key.value);
        separator = ",";
    }
    return text;
}

PathObject *asPath(const CMPIObjectPath *handle) { return objectBehind<PathObject>(handle, &objectPathFT); }

namespace {

CMPIStatus pathRelease(CMPIObjectPath *op) { return releaseObject(asPath(op)); }

CMPIObjectPath *pathClone(const CMPIObjectPath *op, CMPIStatus *rc)
{
    return cloneObject<CMPIObjectPath>(asPath(op), rc);
}

CMPIStatus setPart(const CMPIObjectPath *op, const char *function, std::string PathObject::*part,
                   const char *text)
{
    PathObject *path = asPath(op);
    if (path == nullptr)
        return rcOnly(CMPI_RC_ERR_INVALID_HANDLE);
    KAVEL_FAULT_STATUS(path->broker(), function);
    path->*part = text != nullptr ? text : "";
    return path->broker()->status(CMPI_RC_OK);
}

CMPIString *getPart(const CMPIObjectPath *op, const char *function, std::string PathObject::*part,
                    CMPIStatus *rc)
{
    PathObject *path = asPath(op);
    if (path == nullptr) {
        setRc(rc, CMPI_RC_ERR_INVALID_HANDLE);
        return nullptr;
    }
    KAVEL_FAULT_CHECK(path->broker(), function, rc, nullptr);
    path->broker()->setStatus(rc, CMPI_RC_OK);
    return path->broker()->newString((path->*part).c_str());
}

CMPIStatus pathSetNameSpace(const CMPIObjectPath *op, const char *ns)
{
    return setPart(op, "setNameSpace", &PathObject::nameSpace, ns);
}
CMPIString *pathGetNameSpace(const CMPIObjectPath *op, CMPIStatus *rc)
{
    return getPart(op, "getNameSpace", &PathObject::nameSpace, rc);
}
CMPIStatus pathSetHostname(const CMPIObjectPath *op, const char *hn)
{
    return setPart(op, "setHostname", &PathObject::host, hn);
}
CMPIString *pathGetHostname(const CMPIObjectPath *op, CMPIStatus *rc)
{
    return getPart(op, "getHostname", &PathObject::host, rc);
}
CMPIStatus pathSetClassName(const CMPIObjectPath *op, const char *cn)
{
    return setPart(op, "setClassName", &PathObject::className, cn);
}
CMPIString *pathGetClassName(const CMPIObjectPath *op, CMPIStatus *rc)
{
    return getPart(op, "getClassName", &PathObject::className, rc);
}

CMPIStatus pathAddKey(const CMPIObjectPath *op, const char *name, const CMPIValue *value, const CMPIType type)
{
    KAVEL_ENTER_STATUS(path, asPath, op, "addKey");
    BrokerState *broker = path->broker();
    if (name == nullptr)
        return broker->status(CMPI_RC_ERR_INVALID_PARAMETER, "addKey without a key name");
    Value key;
    CMPIrc rc = Value::from(broker, value, type, key);
    if (rc != CMPI_RC_OK)
        return broker->status(rc);
    key.markKey();
    path->keys.set(name, std::move(key));
    return broker->status(CMPI_RC_OK);
}

CMPIData pathGetKey(const CMPIObjectPath *op, const char *name, CMPIStatus *rc)
{
    KAVEL_ENTER(path, asPath, op, "getKey", rc, badData());
    return entryNamed(path->broker(), path->keys, name, "key", CMPI_RC_ERR_NOT_FOUND, rc);
}

} // namespace

// The entry at index of a named list, with its name as a new string when asked for.
CMPIData entryAt(BrokerState *broker, const NamedValues &values, CMPICount index, CMPIString **name,
                 CMPIStatus *rc)
{
    if (index >= values.size()) {
        if (name != nullptr)
            *name = nullptr;
        broker->setStatus(rc, CMPI_RC_ERR_NO_SUCH_PROPERTY,
                          ("Index " + std::to_string(index) + " is out of range (count " +
                           std::to_string(values.size()) + ")")
                              .c_str());
        return badData();
    }
    const NamedValues::Entry &entry = values.at(index);
    if (name != nullptr)
        *name = broker->newString(entry.name.c_str());
    broker->setStatus(rc, CMPI_RC_OK);
    return entry.value.data();
}

CMPIData entryNamed(BrokerState *broker, const NamedValues &values, const char *name, const char *what,
                    CMPIrc notFound, CMPIStatus *rc)
{
    if (name == nullptr) {
        broker->setStatus(rc, CMPI_RC_ERR_INVALID_PARAMETER, ("No " + std::string(what) + " name given").c_str());
        return badData();
    }
    const NamedValues::Entry *entry = values.find(name);
    if (entry == nullptr) {
        broker->setStatus(rc, notFound, ("No " + std::string(what) + " " + name).c_str());
        return notFoundData();
    }
    broker->setStatus(rc, CMPI_RC_OK);
    return entry->value.data();
}

namespace {

CMPIData pathGetKeyAt(const CMPIObjectPath *op, CMPICount index, CMPIString **name, CMPIStatus *rc)
{
    KAVEL_ENTER(path, asPath, op, "getKeyAt", rc, badData());
    return entryAt(path->broker(), path->keys, index, name, rc);
}

CMPICount pathGetKeyCount(const CMPIObjectPath *op, CMPIStatus *rc)
{
    KAVEL_ENTER(path, asPath, op, "getKeyCount", rc, 0);
    path->broker()->setStatus(rc, CMPI_RC_OK);
    return static_cast<CMPICount>(path->keys.size());
}

CMPIStatus copyFrom(const CMPIObjectPath *op, const CMPIObjectPath *src, const char *function, bool withHost)
{
    PathObject *path = asPath(op);
    if (path == nullptr)
        return rcOnly(CMPI_RC_ERR_INVALID_HANDLE);
    KAVEL_FAULT_STATUS(path->broker(), function);
    PathObject *source = asPath(src);
    if (source == nullptr)
        return path->broker()->status(CMPI_RC_ERR_INVALID_PARAMETER, "No source object path");
    path->nameSpace = source->nameSpace;
    if (withHost)
        path->host = source->host;
    return path->broker()->status(CMPI_RC_OK);
}

CMPIStatus pathSetNameSpaceFromObjectPath(const CMPIObjectPath *op, const CMPIObjectPath *src)
{
    return copyFrom(op, src, "setNameSpaceFromObjectPath", false);
}

CMPIStatus pathSetHostAndNameSpaceFromObjectPath(const CMPIObjectPath *op, const CMPIObjectPath *src)
{
    return copyFrom(op, src, "setHostAndNameSpaceFromObjectPath", true);
}

// Qualifiers need the class repository, which the object model does not have.
CMPIData qualifierNotSupported(const CMPIObjectPath *op, CMPIStatus *rc)
{
    PathObject *path = asPath(op);
    if (path == nullptr)
        setRc(rc, CMPI_RC_ERR_INVALID_HANDLE);
    else
        path->broker()->setStatus(rc, CMPI_RC_ERR_NOT_SUPPORTED);
    return badData();
}

CMPIData pathGetClassQualifier(const CMPIObjectPath *op, const char *, CMPIStatus *rc)
{
    return qualifierNotSupported(op, rc);
}
CMPIData pathGetPropertyQualifier(const CMPIObjectPath *op, const char *, const char *, CMPIStatus *rc)
{
    return qualifierNotSupported(op, rc);
}
CMPIData pathGetMethodQualifier(const CMPIObjectPath *op, const char *, const char *, CMPIStatus *rc)
{
    return qualifierNotSupported(op, rc);
}
CMPIData pathGetParameterQualifier(const CMPIObjectPath *op, const char *, const char *, const char *,
                                   CMPIStatus *rc)
{
    return qualifierNotSupported(op, rc);
}

CMPIString *pathToString(const CMPIObjectPath *op, CMPIStatus *rc)
{
    KAVEL_ENTER(path, asPath, op, "toString", rc, nullptr);
    path->broker()->setStatus(rc, CMPI_RC_OK);
    return path->broker()->newString(path->toString().c_str());
}

} // namespace

const CMPIObjectPathFT objectPathFT = {CMPIVersion210,
                                       pathRelease,
                                       pathClone,
                                       pathSetNameSpace,
                                       pathGetNameSpace,
                                       pathSetHostname,
                                       pathGetHostname,
                                       pathSetClassName,
                                       pathGetClassName,
                                       pathAddKey,
                                       pathGetKey,
                                       pathGetKeyAt,
                                       pathGetKeyCount,
                                       pathSetNameSpaceFromObjectPath,
                                       pathSetHostAndNameSpaceFromObjectPath,
                                       pathGetClassQualifier,
                                       pathGetPropertyQualifier,
                                       pathGetMethodQualifier,
                                       pathGetParameterQualifier,
                                       pathToString};

// ------------------------------------------------------------------ CMPIInstance

InstanceObject::InstanceObject(BrokerState *broker, const PathObject &path)
    : Object(broker), path_(static_cast<PathObject *>(path.copy().release()))
{
    path_->setOwnership(Ownership::Contained);
    initHandle(handle_, this, &instanceFT, this);
}

std::unique_ptr<Object> InstanceObject::copy() const
{
    auto copy = std::make_unique<InstanceObject>(broker(), *path_);
    copy->properties = properties;
    copy->filtered = filtered;
    copy->allowed = allowed;
    return copy;
}

bool InstanceObject::admits(const char *name) const
{
    if (!filtered)
        return true;
    for (const auto &allowedName : allowed)
        if (sameName(allowedName.c_str(), name))
            return true;
    return false;
}

InstanceObject *asInstance(const CMPIInstance *handle) { return objectBehind<InstanceObject>(handle, &instanceFT); }

namespace {

CMPIStatus instanceRelease(CMPIInstance *inst) { return releaseObject(asInstance(inst)); }

CMPIInstance *instanceClone(const CMPIInstance *inst, CMPIStatus *rc)
{
    return cloneObject<CMPIInstance>(asInstance(inst), rc);
}

CMPIData instanceGetProperty(const CMPIInstance *inst, const char *name, CMPIStatus *rc)
{
    KAVEL_ENTER(instance, asInstance, inst, "getProperty", rc, badData());
    return entryNamed(instance->broker(), instance->properties, name, "property", CMPI_RC_ERR_NO_SUCH_PROPERTY, rc);
}

CMPIData instanceGetPropertyAt(const CMPIInstance *inst, CMPICount index, CMPIString **name, CMPIStatus *rc)
{
    KAVEL_ENTER(instance, asInstance, inst, "getPropertyAt", rc, badData());
    return entryAt(instance->broker(), instance->properties, index, name, rc);
}

CMPICount instanceGetPropertyCount(const CMPIInstance *inst, CMPIStatus *rc)
{
    KAVEL_ENTER(instance, asInstance, inst, "getPropertyCount", rc, 0);
    instance->broker()->setStatus(rc, CMPI_RC_OK);
    return static_cast<CMPICount>(instance->properties.size());
}

CMPIStatus storeProperty(const CMPIInstance *inst, const char *function, const char *name, const CMPIValue *value,
                         CMPIType type)
{
    InstanceObject *instance = asInstance(inst);
    if (instance == nullptr)
        return rcOnly(CMPI_RC_ERR_INVALID_HANDLE);
    BrokerState *broker = instance->broker();
    KAVEL_FAULT_STATUS(broker, function);
    if (name == nullptr)
        return broker->status(CMPI_RC_ERR_INVALID_PARAMETER, "setProperty without a property name");
    // A property the filter leaves out is dropped without complaint.
    if (!instance->admits(name))
        return broker->status(CMPI_RC_OK);
    Value property;
    CMPIrc rc = Value::from(broker, value, type, property);
    if (rc != CMPI_RC_OK)
        return broker->status(rc);
    // A key property keeps the instance's path in step with it.
    if (!property.isNull()) {
        if (NamedValues::Entry *key = instance->path().keys.find(name)) {
            key->value = property;
            key->value.markKey();
        }
    }
    instance->properties.set(name, std::move(property));
    return broker->status(CMPI_RC_OK);
}

CMPIStatus instanceSetProperty(const CMPIInstance *inst, const char *name, const CMPIValue *value,
                               const CMPIType type)
{
    return storeProperty(inst, "setProperty", name, value, type);
}

CMPIStatus instanceSetPropertyWithOrigin(const CMPIInstance *inst, const char *name, const CMPIValue *value,
                                         const CMPIType type, const char *)
{
    return storeProperty(inst, "setPropertyWithOrigin", name, value, type);
}

CMPIObjectPath *instanceGetObjectPath(const CMPIInstance *inst, CMPIStatus *rc)
{
    KAVEL_ENTER(instance, asInstance, inst, "getObjectPath", rc, nullptr);
    BrokerState *broker = instance->broker();
    auto copy = instance->path().copy();
    broker->setStatus(rc, CMPI_RC_OK);
    return static_cast<CMPIObjectPath *>(broker->adopt(std::move(copy))->face());
}

CMPIStatus instanceSetPropertyFilter(const CMPIInstance *inst, const char **propertyList, const char **keys)
{
    KAVEL_ENTER_STATUS(instance, asInstance, inst, "setPropertyFilter");
    if (propertyList == nullptr) {
        instance->filtered = false;
        instance->allowed.clear();
        return instance->broker()->status(CMPI_RC_OK);
    }
    instance->filtered = true;
    instance->allowed.clear();
    for (const char **name = propertyList; *name != nullptr; ++name)
        instance->allowed.emplace_back(*name);
    for (const char **name = keys; name != nullptr && *name != nullptr; ++name)
        instance->allowed.emplace_back(*name);
    auto &entries = instance->properties.entries();
    std::erase_if(entries, [instance](const NamedValues::Entry &entry) { return !instance->admits(entry.name.c_str()); });
    return instance->broker()->status(CMPI_RC_OK);
}

CMPIStatus instanceSetObjectPath(const CMPIInstance *inst, const CMPIObjectPath *op)
{
    KAVEL_ENTER_STATUS(instance, asInstance, inst, "setObjectPath");
    PathObject *path = asPath(op);
    if (path == nullptr)
        return instance->broker()->status(CMPI_RC_ERR_INVALID_PARAMETER, "setObjectPath without an object path");
    std::unique_ptr<PathObject> copy(static_cast<PathObject *>(path->copy().release()));
    copy->setOwnership(Ownership::Contained);
    instance->setPath(std::move(copy));
    return instance->broker()->status(CMPI_RC_OK);
}

} // namespace

const CMPIInstanceFT instanceFT = {CMPIVersion210,
                                   instanceRelease,
                                   instanceClone,
                                   instanceGetProperty,
                                   instanceGetPropertyAt,
                                   instanceGetPropertyCount,
                                   instanceSetProperty,
                                   instanceGetObjectPath,
                                   instanceSetPropertyFilter,
                                   instanceSetObjectPath,
                                   instanceSetPropertyWithOrigin};

} // namespace kavel::broker::detail
