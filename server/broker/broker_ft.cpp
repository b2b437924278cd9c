// The broker's function tables for object factories and services (eft) and for the up-calls into the
// object manager (bft).
#include <cstdio>
#include <cstring>
#include <optional>
#include <sys/time.h>

#include "internal.h"

namespace kavel::broker {

using namespace detail;

// ------------------------------------------------------------------ default up-calls

namespace {
template <class T> T *notSupported(CMPIStatus *rc)
{
    setRc(rc, CMPI_RC_ERR_NOT_SUPPORTED);
    return nullptr;
}
} // namespace

CMPIEnumeration *Upcalls::enumerateInstanceNames(const CMPIContext *, const CMPIObjectPath *, CMPIStatus *rc)
{
    return notSupported<CMPIEnumeration>(rc);
}
CMPIEnumeration *Upcalls::enumerateInstances(const CMPIContext *, const CMPIObjectPath *, const char **,
                                             CMPIStatus *rc)
{
    return notSupported<CMPIEnumeration>(rc);
}
CMPIInstance *Upcalls::getInstance(const CMPIContext *, const CMPIObjectPath *, const char **, CMPIStatus *rc)
{
    return notSupported<CMPIInstance>(rc);
}
CMPIObjectPath *Upcalls::createInstance(const CMPIContext *, const CMPIObjectPath *, const CMPIInstance *,
                                        CMPIStatus *rc)
{
    return notSupported<CMPIObjectPath>(rc);
}
CMPIStatus Upcalls::modifyInstance(const CMPIContext *, const CMPIObjectPath *, const CMPIInstance *, const char **)
{
    return rcOnly(CMPI_RC_ERR_NOT_SUPPORTED);
}
CMPIStatus Upcalls::deleteInstance(const CMPIContext *, const CMPIObjectPath *)
{
    return rcOnly(CMPI_RC_ERR_NOT_SUPPORTED);
}
CMPIEnumeration *Upcalls::execQuery(const CMPIContext *, const CMPIObjectPath *, const char *, const char *,
                                    CMPIStatus *rc)
{
    return notSupported<CMPIEnumeration>(rc);
}
CMPIEnumeration *Upcalls::associators(const CMPIContext *, const CMPIObjectPath *, const char *, const char *,
                                      const char *, const char *, const char **, CMPIStatus *rc)
{
    return notSupported<CMPIEnumeration>(rc);
}
CMPIEnumeration *Upcalls::associatorNames(const CMPIContext *, const CMPIObjectPath *, const char *, const char *,
                                          const char *, const char *, CMPIStatus *rc)
{
    return notSupported<CMPIEnumeration>(rc);
}
CMPIEnumeration *Upcalls::references(const CMPIContext *, const CMPIObjectPath *, const char *, const char *,
                                     const char **, CMPIStatus *rc)
{
    return notSupported<CMPIEnumeration>(rc);
}
CMPIEnumeration *Upcalls::referenceNames(const CMPIContext *, const CMPIObjectPath *, const char *, const char *,
                                         CMPIStatus *rc)
{
    return notSupported<CMPIEnumeration>(rc);
}
CMPIData Upcalls::invokeMethod(const CMPIContext *, const CMPIObjectPath *, const char *, const CMPIArgs *,
                               CMPIArgs *, CMPIStatus *rc)
{
    setRc(rc, CMPI_RC_ERR_NOT_SUPPORTED);
    return badData();
}
CMPIStatus Upcalls::deliverIndication(const CMPIContext *, const char *, const CMPIInstance *)
{
    return rcOnly(CMPI_RC_ERR_NOT_SUPPORTED);
}
bool Upcalls::classIsA(const char *, const char *className, const char *superClass)
{
    return sameName(className, superClass);
}

} // namespace kavel::broker

namespace kavel::broker::detail {

namespace {

// The broker behind mb; every table function starts here. A foreign or NULL broker gets
// CMPI_RC_ERR_INVALID_HANDLE.
#define BROKER_OR_RETURN(mb, rc, failValue)                                                                \
    BrokerState *broker = BrokerState::of(mb);                                                             \
    if (broker == nullptr) {                                                                               \
        setRc((rc), CMPI_RC_ERR_INVALID_HANDLE);                                                           \
        return failValue;                                                                                  \
    }

#define BROKER_OR_RETURN_STATUS(mb)                                                                        \
    BrokerState *broker = BrokerState::of(mb);                                                             \
    if (broker == nullptr)                                                                                 \
        return rcOnly(CMPI_RC_ERR_INVALID_HANDLE);

template <class T> T *made(BrokerState *broker, std::unique_ptr<T> object, CMPIStatus *rc)
{
    broker->setStatus(rc, CMPI_RC_OK);
    return broker->adopt(std::move(object));
}

// ------------------------------------------------------------------ factories

CMPIInstance *newInstance(const CMPIBroker *mb, const CMPIObjectPath *instPath, CMPIStatus *rc)
{
    BROKER_OR_RETURN(mb, rc, nullptr);
    KAVEL_FAULT_CHECK(broker, "newInstance", rc, nullptr);
    PathObject *path = asPath(instPath);
    if (path == nullptr) {
        broker->setStatus(rc, CMPI_RC_ERR_INVALID_PARAMETER, "newInstance without an object path");
        return nullptr;
    }
    return made(broker, std::make_unique<InstanceObject>(broker, *path), rc)->cmpi();
}

CMPIObjectPath *newObjectPath(const CMPIBroker *mb, const char *ns, const char *cn, CMPIStatus *rc)
{
    BROKER_OR_RETURN(mb, rc, nullptr);
    KAVEL_FAULT_CHECK(broker, "newObjectPath", rc, nullptr);
    return made(broker, std::make_unique<PathObject>(broker, ns, cn), rc)->cmpi();
}

CMPIArgs *newArgs(const CMPIBroker *mb, CMPIStatus *rc)
{
    BROKER_OR_RETURN(mb, rc, nullptr);
    KAVEL_FAULT_CHECK(broker, "newArgs", rc, nullptr);
    return made(broker, std::make_unique<ArgsObject>(broker), rc)->cmpi();
}

CMPIString *newString(const CMPIBroker *mb, const char *data, CMPIStatus *rc)
{
    BROKER_OR_RETURN(mb, rc, nullptr);
    KAVEL_FAULT_CHECK(broker, "newString", rc, nullptr);
    return made(broker, std::make_unique<StringObject>(broker, data), rc)->cmpi();
}

bool isKnownElementType(CMPIType type)
{
    switch (type) {
    case CMPI_boolean: case CMPI_char16: case CMPI_real32: case CMPI_real64:
    case CMPI_uint8: case CMPI_uint16: case CMPI_uint32: case CMPI_uint64:
    case CMPI_sint8: case CMPI_sint16: case CMPI_sint32: case CMPI_sint64:
    case CMPI_instance: case CMPI_ref: case CMPI_args: case CMPI_string: case CMPI_dateTime:
    case CMPI_enumeration: case CMPI_ptr: case CMPI_charsptr:
        return true;
    default:
        return false;
    }
}

CMPIArray *newArray(const CMPIBroker *mb, CMPICount size, CMPIType type, CMPIStatus *rc)
{
    BROKER_OR_RETURN(mb, rc, nullptr);
    KAVEL_FAULT_CHECK(broker, "newArray", rc, nullptr);
    // The element type may be given with or without the array bit; chars are kept as strings.
    CMPIType elementType = type & ~CMPI_ARRAY;
    if (elementType == CMPI_chars)
        elementType = CMPI_string;
    if (!isKnownElementType(elementType)) {
        broker->setStatus(rc, CMPI_RC_ERR_INVALID_DATA_TYPE, ("No arrays of " + typeName(type)).c_str());
        return nullptr;
    }
    return made(broker, std::make_unique<ArrayObject>(broker, size, elementType), rc)->cmpi();
}

CMPIUint64 microsecondsNow()
{
    struct timeval now;
    gettimeofday(&now, nullptr);
    return static_cast<CMPIUint64>(now.tv_sec) * 1000000ULL + static_cast<CMPIUint64>(now.tv_usec);
}

CMPIDateTime *newDateTime(const CMPIBroker *mb, CMPIStatus *rc)
{
    BROKER_OR_RETURN(mb, rc, nullptr);
    KAVEL_FAULT_CHECK(broker, "newDateTime", rc, nullptr);
    return made(broker, std::make_unique<DateTimeObject>(broker, microsecondsNow(), false), rc)->cmpi();
}

CMPIDateTime *newDateTimeFromBinary(const CMPIBroker *mb, CMPIUint64 binTime, CMPIBoolean interval, CMPIStatus *rc)
{
    BROKER_OR_RETURN(mb, rc, nullptr);
    KAVEL_FAULT_CHECK(broker, "newDateTimeFromBinary", rc, nullptr);
    return made(broker, std::make_unique<DateTimeObject>(broker, binTime, interval != 0), rc)->cmpi();
}

CMPIDateTime *newDateTimeFromChars(const CMPIBroker *mb, const char *datetime, CMPIStatus *rc)
{
    BROKER_OR_RETURN(mb, rc, nullptr);
    KAVEL_FAULT_CHECK(broker, "newDateTimeFromChars", rc, nullptr);
    CMPIUint64 microseconds;
    bool interval;
    if (!parseDateTime(datetime, microseconds, interval)) {
        broker->setStatus(rc, CMPI_RC_ERR_INVALID_PARAMETER,
                          ("Not a CIM datetime: " + std::string(datetime != nullptr ? datetime : "(null)")).c_str());
        return nullptr;
    }
    return made(broker, std::make_unique<DateTimeObject>(broker, microseconds, interval), rc)->cmpi();
}

// ------------------------------------------------------------------ services

CMPIBoolean classPathIsA(const CMPIBroker *mb, const CMPIObjectPath *classPath, const char *className,
                         CMPIStatus *rc)
{
    BROKER_OR_RETURN(mb, rc, 0);
    KAVEL_FAULT_CHECK(broker, "classPathIsA", rc, 0);
    PathObject *path = asPath(classPath);
    if (path == nullptr || className == nullptr) {
        broker->setStatus(rc, CMPI_RC_ERR_INVALID_PARAMETER, "classPathIsA needs an object path and a class name");
        return 0;
    }
    broker->setStatus(rc, CMPI_RC_OK);
    Upcalls *upcalls = broker->upcalls();
    if (upcalls != nullptr)
        return upcalls->classIsA(path->nameSpace.c_str(), path->className.c_str(), className) ? 1 : 0;
    return sameName(path->className.c_str(), className) ? 1 : 0;
}

std::string describe(Object *object)
{
    if (auto *string = dynamic_cast<StringObject *>(object))
        return string->text();
    if (auto *path = dynamic_cast<PathObject *>(object))
        return path->toString();
    if (auto *instance = dynamic_cast<InstanceObject *>(object))
        return "instance of " + instance->path().toString();
    if (auto *dateTime = dynamic_cast<DateTimeObject *>(object))
        return dateTime->toString();
    return object->typeName();
}

CMPIString *toString(const CMPIBroker *mb, const void *object, CMPIStatus *rc)
{
    BROKER_OR_RETURN(mb, rc, nullptr);
    KAVEL_FAULT_CHECK(broker, "toString", rc, nullptr);
    Object *target = asObject(object);
    if (target == nullptr) {
        broker->setStatus(rc, CMPI_RC_ERR_INVALID_PARAMETER, "toString of an unknown object");
        return nullptr;
    }
    broker->setStatus(rc, CMPI_RC_OK);
    return broker->newString(describe(target).c_str());
}

CMPIBoolean isOfType(const CMPIBroker *mb, const void *object, const char *type, CMPIStatus *rc)
{
    BROKER_OR_RETURN(mb, rc, 0);
    KAVEL_FAULT_CHECK(broker, "isOfType", rc, 0);
    Object *target = asObject(object);
    if (target == nullptr || type == nullptr) {
        broker->setStatus(rc, CMPI_RC_ERR_INVALID_PARAMETER, "isOfType needs a known object and a type name");
        return 0;
    }
    broker->setStatus(rc, CMPI_RC_OK);
    return strcmp(target->typeName(), type) == 0 ? 1 : 0;
}

CMPIString *getType(const CMPIBroker *mb, const void *object, CMPIStatus *rc)
{
    BROKER_OR_RETURN(mb, rc, nullptr);
    KAVEL_FAULT_CHECK(broker, "getType", rc, nullptr);
    Object *target = asObject(object);
    if (target == nullptr) {
        broker->setStatus(rc, CMPI_RC_ERR_INVALID_PARAMETER, "getType of an unknown object");
        return nullptr;
    }
    broker->setStatus(rc, CMPI_RC_OK);
    return broker->newString(target->typeName());
}

// One message argument, passed as its CMPIType followed by its value (the CMFmt* macros). nullopt for a
// type those macros do not make: its value's size is unknown, so no further argument can be read.
std::optional<std::string> formatArgument(va_list &args)
{
    const int type = va_arg(args, int);
    char buffer[64];
    switch (type) {
    case CMPI_sint32: snprintf(buffer, sizeof buffer, "%ld", va_arg(args, long)); return buffer;
    case CMPI_uint32: snprintf(buffer, sizeof buffer, "%lu", va_arg(args, unsigned long)); return buffer;
    case CMPI_sint64: snprintf(buffer, sizeof buffer, "%lld", va_arg(args, long long)); return buffer;
    case CMPI_uint64: snprintf(buffer, sizeof buffer, "%llu", va_arg(args, unsigned long long)); return buffer;
    case CMPI_real64: snprintf(buffer, sizeof buffer, "%g", va_arg(args, double)); return buffer;
    case CMPI_boolean: return va_arg(args, int) != 0 ? "true" : "false";
    case CMPI_chars: {
        const char *chars = va_arg(args, const char *);
        return chars != nullptr ? chars : "";
    }
    case CMPI_string: {
        CMPIString *string = va_arg(args, CMPIString *);
        StringObject *object = asString(string);
        return object != nullptr && object->chars() != nullptr ? object->text() : "";
    }
    default:
        return std::nullopt;
    }
}

// The default message with $0..$9 replaced by the arguments; a placeholder without a value stays as written.
std::string formatMessage(const char *defMsg, CMPICount count, va_list &args)
{
    std::vector<std::string> values;
    for (CMPICount i = 0; i < count && i < 10; ++i) {
        std::optional<std::string> value = formatArgument(args);
        if (!value)
            break;
        values.push_back(std::move(*value));
    }
    std::string message;
    for (const char *p = defMsg != nullptr ? defMsg : ""; *p != '\0'; ++p) {
        if (p[0] == '$' && p[1] >= '0' && p[1] <= '9' && static_cast<size_t>(p[1] - '0') < values.size()) {
            message += values[static_cast<size_t>(p[1] - '0')];
            ++p;
        } else {
            message += *p;
        }
    }
    return message;
}

CMPIString *messageString(const CMPIBroker *mb, const char *function, const char *defMsg, CMPIStatus *rc,
                          CMPICount count, va_list &args)
{
    BROKER_OR_RETURN(mb, rc, nullptr);
    KAVEL_FAULT_CHECK(broker, function, rc, nullptr);
    std::string message = formatMessage(defMsg, count, args);
    broker->setStatus(rc, CMPI_RC_OK);
    return broker->newString(message.c_str());
}

// Message files are not offered: both forms answer with the default message.
CMPIString *getMessage(const CMPIBroker *mb, const char *, const char *defMsg, CMPIStatus *rc, CMPICount count, ...)
{
    va_list args;
    va_start(args, count);
    CMPIString *message = messageString(mb, "getMessage", defMsg, rc, count, args);
    va_end(args);
    return message;
}

CMPIString *getMessage2(const CMPIBroker *mb, const char *, const CMPIMsgFileHandle, const char *defMsg,
                        CMPIStatus *rc, CMPICount count, ...)
{
    va_list args;
    va_start(args, count);
    CMPIString *message = messageString(mb, "getMessage2", defMsg, rc, count, args);
    va_end(args);
    return message;
}

// The text of a trace or log call: text, or the string when text is NULL.
const char *messageText(const char *text, const CMPIString *string)
{
    if (text != nullptr)
        return text;
    StringObject *object = asString(string);
    return object != nullptr ? object->chars() : nullptr;
}

CMPIStatus logMessage(const CMPIBroker *mb, CMPISeverity severity, const char *id, const char *text,
                      const CMPIString *string)
{
    BROKER_OR_RETURN_STATUS(mb);
    KAVEL_FAULT_STATUS(broker, "logMessage");
    broker->log(severity, id, messageText(text, string));
    return broker->status(CMPI_RC_OK);
}

CMPIStatus trace(const CMPIBroker *mb, CMPILevel level, const char *component, const char *text,
                 const CMPIString *string)
{
    BROKER_OR_RETURN_STATUS(mb);
    KAVEL_FAULT_STATUS(broker, "trace");
    broker->trace(level, component, messageText(text, string));
    return broker->status(CMPI_RC_OK);
}

// ------------------------------------------------------------------ not offered yet

CMPISelectExp *newSelectExp(const CMPIBroker *mb, const char *, const char *, CMPIArray **, CMPIStatus *rc)
{
    BROKER_OR_RETURN(mb, rc, nullptr);
    broker->setStatus(rc, CMPI_RC_ERR_NOT_SUPPORTED);
    return nullptr;
}

CMPIError *newCMPIError(const CMPIBroker *mb, const char *, const char *, const char *, const CMPIErrorSeverity,
                        const CMPIErrorProbableCause, const CMPIrc, CMPIStatus *rc)
{
    BROKER_OR_RETURN(mb, rc, nullptr);
    broker->setStatus(rc, CMPI_RC_ERR_NOT_SUPPORTED);
    return nullptr;
}

CMPIStatus openMessageFile(const CMPIBroker *mb, const char *, CMPIMsgFileHandle *msgFileHandle)
{
    BROKER_OR_RETURN_STATUS(mb);
    if (msgFileHandle != nullptr)
        *msgFileHandle = nullptr;
    return broker->status(CMPI_RC_ERR_NOT_SUPPORTED);
}

CMPIStatus closeMessageFile(const CMPIBroker *mb, const CMPIMsgFileHandle)
{
    BROKER_OR_RETURN_STATUS(mb);
    return broker->status(CMPI_RC_ERR_NOT_SUPPORTED);
}

CMPIPropertyList *newPropertyList(const CMPIBroker *mb, const char **, CMPIStatus *rc)
{
    BROKER_OR_RETURN(mb, rc, nullptr);
    broker->setStatus(rc, CMPI_RC_ERR_NOT_SUPPORTED);
    return nullptr;
}

CMPIString *newStringCP(const CMPIBroker *mb, const char *, const CMPICodepageID, CMPIStatus *rc)
{
    BROKER_OR_RETURN(mb, rc, nullptr);
    broker->setStatus(rc, CMPI_RC_ERR_NOT_SUPPORTED);
    return nullptr;
}

CMPIEnumerationFilter *newEnumerationFilter(const CMPIBroker *mb, const char *, const char *, CMPIStatus *rc)
{
    BROKER_OR_RETURN(mb, rc, nullptr);
    broker->setStatus(rc, CMPI_RC_ERR_NOT_SUPPORTED);
    return nullptr;
}

} // namespace

const CMPIBrokerEncFT brokerEncFT = {CMPIVersion210,
                                     newInstance,
                                     newObjectPath,
                                     newArgs,
                                     newString,
                                     newArray,
                                     newDateTime,
                                     newDateTimeFromBinary,
                                     newDateTimeFromChars,
                                     newSelectExp,
                                     classPathIsA,
                                     toString,
                                     isOfType,
                                     getType,
                                     getMessage,
                                     logMessage,
                                     trace,
                                     newCMPIError,
                                     openMessageFile,
                                     closeMessageFile,
                                     getMessage2,
                                     newPropertyList,
                                     newStringCP,
                                     newEnumerationFilter};

// ================================================================== up-calls

namespace {

// The object manager's hook, or NOT_SUPPORTED when none is set.
#define UPCALLS_OR_RETURN(mb, rc, failValue)                                                               \
    BROKER_OR_RETURN(mb, rc, failValue);                                                                   \
    Upcalls *upcalls = broker->upcalls();                                                                  \
    if (upcalls == nullptr) {                                                                              \
        broker->setStatus((rc), CMPI_RC_ERR_NOT_SUPPORTED);                                                \
        return failValue;                                                                                  \
    }

#define UPCALLS_OR_RETURN_STATUS(mb)                                                                       \
    BROKER_OR_RETURN_STATUS(mb);                                                                           \
    Upcalls *upcalls = broker->upcalls();                                                                  \
    if (upcalls == nullptr)                                                                                \
        return broker->status(CMPI_RC_ERR_NOT_SUPPORTED);

CMPIContext *prepareAttachThread(const CMPIBroker *mb, const CMPIContext *ctx)
{
    BrokerState *broker = BrokerState::of(mb);
    ContextObject *context = asContext(ctx);
    if (broker == nullptr || context == nullptr)
        return nullptr;
    // The new thread's context may outlive the call that made it: the broker keeps it.
    Object *copy = broker->adoptForBroker(context->copy());
    copy->setOwnership(Ownership::Pinned);
    return static_cast<CMPIContext *>(copy->face());
}

CMPIStatus attachThread(const CMPIBroker *mb, const CMPIContext *ctx)
{
    BROKER_OR_RETURN_STATUS(mb);
    if (asContext(ctx) == nullptr)
        return broker->status(CMPI_RC_ERR_INVALID_PARAMETER, "attachThread without a context");
    broker->attachThisThread();
    return broker->status(CMPI_RC_OK);
}

// What the thread made while attached is reclaimed here.
CMPIStatus detachThread(const CMPIBroker *mb, const CMPIContext *ctx)
{
    BROKER_OR_RETURN_STATUS(mb);
    if (asContext(ctx) == nullptr)
        return broker->status(CMPI_RC_ERR_INVALID_PARAMETER, "detachThread without a context");
    broker->detachThisThread();
    return rcOnly(CMPI_RC_OK);
}

CMPIStatus deliverIndication(const CMPIBroker *mb, const CMPIContext *ctx, const char *ns, const CMPIInstance *ind)
{
    UPCALLS_OR_RETURN_STATUS(mb);
    return upcalls->deliverIndication(ctx, ns, ind);
}

CMPIEnumeration *enumerateInstanceNames(const CMPIBroker *mb, const CMPIContext *ctx, const CMPIObjectPath *op,
                                        CMPIStatus *rc)
{
    UPCALLS_OR_RETURN(mb, rc, nullptr);
    return upcalls->enumerateInstanceNames(ctx, op, rc);
}

CMPIInstance *getInstance(const CMPIBroker *mb, const CMPIContext *ctx, const CMPIObjectPath *op,
                          const char **properties, CMPIStatus *rc)
{
    UPCALLS_OR_RETURN(mb, rc, nullptr);
    return upcalls->getInstance(ctx, op, properties, rc);
}

CMPIObjectPath *createInstance(const CMPIBroker *mb, const CMPIContext *ctx, const CMPIObjectPath *op,
                               const CMPIInstance *inst, CMPIStatus *rc)
{
    UPCALLS_OR_RETURN(mb, rc, nullptr);
    return upcalls->createInstance(ctx, op, inst, rc);
}

CMPIStatus modifyInstance(const CMPIBroker *mb, const CMPIContext *ctx, const CMPIObjectPath *op,
                          const CMPIInstance *inst, const char **properties)
{
    UPCALLS_OR_RETURN_STATUS(mb);
    return upcalls->modifyInstance(ctx, op, inst, properties);
}

CMPIStatus deleteInstance(const CMPIBroker *mb, const CMPIContext *ctx, const CMPIObjectPath *op)
{
    UPCALLS_OR_RETURN_STATUS(mb);
    return upcalls->deleteInstance(ctx, op);
}

CMPIEnumeration *execQuery(const CMPIBroker *mb, const CMPIContext *ctx, const CMPIObjectPath *op,
                           const char *query, const char *lang, CMPIStatus *rc)
{
    UPCALLS_OR_RETURN(mb, rc, nullptr);
    return upcalls->execQuery(ctx, op, query, lang, rc);
}

CMPIEnumeration *enumerateInstances(const CMPIBroker *mb, const CMPIContext *ctx, const CMPIObjectPath *op,
                                    const char **properties, CMPIStatus *rc)
{
    UPCALLS_OR_RETURN(mb, rc, nullptr);
    return upcalls->enumerateInstances(ctx, op, properties, rc);
}

CMPIEnumeration *associators(const CMPIBroker *mb, const CMPIContext *ctx, const CMPIObjectPath *op,
                             const char *assocClass, const char *resultClass, const char *role,
                             const char *resultRole, const char **properties, CMPIStatus *rc)
{
    UPCALLS_OR_RETURN(mb, rc, nullptr);
    return upcalls->associators(ctx, op, assocClass, resultClass, role, resultRole, properties, rc);
}

CMPIEnumeration *associatorNames(const CMPIBroker *mb, const CMPIContext *ctx, const CMPIObjectPath *op,
                                 const char *assocClass, const char *resultClass, const char *role,
                                 const char *resultRole, CMPIStatus *rc)
{
    UPCALLS_OR_RETURN(mb, rc, nullptr);
    return upcalls->associatorNames(ctx, op, assocClass, resultClass, role, resultRole, rc);
}

CMPIEnumeration *references(const CMPIBroker *mb, const CMPIContext *ctx, const CMPIObjectPath *op,
                            const char *resultClass, const char *role, const char **properties, CMPIStatus *rc)
{
    UPCALLS_OR_RETURN(mb, rc, nullptr);
    return upcalls->references(ctx, op, resultClass, role, properties, rc);
}

CMPIEnumeration *referenceNames(const CMPIBroker *mb, const CMPIContext *ctx, const CMPIObjectPath *op,
                                const char *resultClass, const char *role, CMPIStatus *rc)
{
    UPCALLS_OR_RETURN(mb, rc, nullptr);
    return upcalls->referenceNames(ctx, op, resultClass, role, rc);
}

CMPIData invokeMethod(const CMPIBroker *mb, const CMPIContext *ctx, const CMPIObjectPath *op, const char *method,
                      const CMPIArgs *in, CMPIArgs *out, CMPIStatus *rc)
{
    UPCALLS_OR_RETURN(mb, rc, badData());
    return upcalls->invokeMethod(ctx, op, method, in, out, rc);
}

CMPIStatus setPropertyUpcall(const CMPIBroker *mb, const CMPIContext *, const CMPIObjectPath *, const char *,
                             const CMPIValue *, CMPIType)
{
    BROKER_OR_RETURN_STATUS(mb);
    return broker->status(CMPI_RC_ERR_NOT_SUPPORTED);
}

CMPIData getPropertyUpcall(const CMPIBroker *mb, const CMPIContext *, const CMPIObjectPath *, const char *,
                           CMPIStatus *rc)
{
    BROKER_OR_RETURN(mb, rc, badData());
    broker->setStatus(rc, CMPI_RC_ERR_NOT_SUPPORTED);
    return badData();
}

CMPIEnumeration *enumerateInstancesFiltered(const CMPIBroker *mb, const CMPIContext *, const CMPIObjectPath *,
                                            const char **, const char *, const char *, CMPIBoolean, CMPIStatus *rc)
{
    BROKER_OR_RETURN(mb, rc, nullptr);
    broker->setStatus(rc, CMPI_RC_ERR_NOT_SUPPORTED);
    return nullptr;
}

CMPIEnumeration *associatorsFiltered(const CMPIBroker *mb, const CMPIContext *, const CMPIObjectPath *,
                                     const char *, const char *, const char *, const char *, const char **,
                                     const char *, const char *, CMPIBoolean, CMPIStatus *rc)
{
    BROKER_OR_RETURN(mb, rc, nullptr);
    broker->setStatus(rc, CMPI_RC_ERR_NOT_SUPPORTED);
    return nullptr;
}

CMPIEnumeration *referencesFiltered(const CMPIBroker *mb, const CMPIContext *, const CMPIObjectPath *, const char *,
                                    const char *, const char **, const char *, const char *, CMPIBoolean,
                                    CMPIStatus *rc)
{
    BROKER_OR_RETURN(mb, rc, nullptr);
    broker->setStatus(rc, CMPI_RC_ERR_NOT_SUPPORTED);
    return nullptr;
}

} // namespace

const CMPIBrokerFT brokerFT = {CMPI_MB_BasicRead | CMPI_MB_AssociationTraversal | CMPI_MB_OSEncapsulationSupport,
                               CMPIVersion210,
                               "KAVEL object manager",
                               prepareAttachThread,
                               attachThread,
                               detachThread,
                               deliverIndication,
                               enumerateInstanceNames,
                               getInstance,
                               createInstance,
                               modifyInstance,
                               deleteInstance,
                               execQuery,
                               enumerateInstances,
                               associators,
                               associatorNames,
                               references,
                               referenceNames,
                               invokeMethod,
                               setPropertyUpcall,
                               getPropertyUpcall,
                               enumerateInstancesFiltered,
                               associatorsFiltered,
                               referencesFiltered};

} // namespace kavel::broker::detail
