// CMPIArgs, CMPIContext, CMPIResult and CMPIEnumeration.
#include <cstring>
#include <string>

#include "internal.h"

namespace kavel::broker::detail {

// ------------------------------------------------------------------ CMPIArgs

ArgsObject::ArgsObject(BrokerState *broker) : Object(broker) { initHandle(handle_, this, &argsFT, this); }

// The clone belongs to the same broker as its source. The whole container is assigned, so names
// and values go over together.
std::unique_ptr<Object> ArgsObject::copy() const
{
    auto copy = std::make_unique<ArgsObject>(broker());
    copy->args = args;
    return copy;
}

// The table address passed here is the one the constructor gave initHandle, so the two must name
// the same table. The other as... functions below pair with their constructors in the same way.
ArgsObject *asArgs(const CMPIArgs *handle) { return objectBehind<ArgsObject>(handle, &argsFT); }

namespace {

CMPIStatus argsRelease(CMPIArgs *as) { return releaseObject(asArgs(as)); }

CMPIArgs *argsClone(const CMPIArgs *as, CMPIStatus *rc) { return cloneObject<CMPIArgs>(asArgs(as), rc); }

// Changes the argument set although the handle is const: the const covers the CMPIArgs face, not
// the object behind it. The value is converted into a local first, so a failed conversion leaves
// the arguments as they were.
CMPIStatus argsAddArg(const CMPIArgs *as, const char *name, const CMPIValue *value, const CMPIType type)
{
    // The macro declares args from asArgs(as), so nothing above it may use the object or its
    // broker.
    KAVEL_ENTER_STATUS(args, asArgs, as, "addArg");
    BrokerState *broker = args->broker();
    if (name == nullptr)
        return broker->status(CMPI_RC_ERR_INVALID_PARAMETER, "addArg without an argument name");
    Value arg;
    CMPIrc rc = Value::from(broker, value, type, arg);
    if (rc != CMPI_RC_OK)
        return broker->status(rc);
    args->args.set(name, std::move(arg));
    return broker->status(CMPI_RC_OK);
}

CMPIData argsGetArg(const CMPIArgs *as, const char *name, CMPIStatus *rc)
{
    KAVEL_ENTER(args, asArgs, as, "getArg", rc, badData());
    // The look-up is shared with contextGetEntry; the word "argument" and the code for a missing
    // name are what differ per caller or could.
    return entryNamed(args->broker(), args->args, name, "argument", CMPI_RC_ERR_NOT_FOUND, rc);
}

CMPIData argsGetArgAt(const CMPIArgs *as, CMPICount index, CMPIString **name, CMPIStatus *rc)
{
    KAVEL_ENTER(args, asArgs, as, "getArgAt", rc, badData());
    return entryAt(args->broker(), args->args, index, name, rc);
}

CMPICount argsGetArgCount(const CMPIArgs *as, CMPIStatus *rc)
{
    KAVEL_ENTER(args, asArgs, as, "getArgCount", rc, 0);
    // An empty argument set is a success: the count is 0 and rc is CMPI_RC_OK.
    args->broker()->setStatus(rc, CMPI_RC_OK);
    return static_cast<CMPICount>(args->args.size());
}

} // namespace

// The entries are positional, so their order has to follow the member order of CMPIArgsFT.
const CMPIArgsFT argsFT = {CMPIVersion210, argsRelease, argsClone, argsAddArg, argsGetArg, argsGetArgAt,
                           argsGetArgCount};

// ------------------------------------------------------------------ CMPIContext

ContextObject::ContextObject(BrokerState *broker) : Object(broker) { initHandle(handle_, this, &contextFT, this); }

std::unique_ptr<Object> ContextObject::copy() const
{
    auto copy = std::make_unique<ContextObject>(broker());
    copy->entries = entries;
    return copy;
}

ContextObject *asContext(const CMPIContext *handle) { return objectBehind<ContextObject>(handle, &contextFT); }

namespace {

CMPIStatus contextRelease(CMPIContext *ctx) { return releaseObject(asContext(ctx)); }

CMPIContext *contextClone(const CMPIContext *ctx, CMPIStatus *rc)
{
    return cloneObject<CMPIContext>(asContext(ctx), rc);
}

CMPIData contextGetEntry(const CMPIContext *ctx, const char *name, CMPIStatus *rc)
{
    KAVEL_ENTER(context, asContext, ctx, "getEntry", rc, badData());
    BrokerState *broker = context->broker();
    // The name is checked before the shared look-up, so a null name gets
    // CMPI_RC_ERR_INVALID_PARAMETER rather than the not-found code.
    if (name == nullptr) {
        broker->setStatus(rc, CMPI_RC_ERR_INVALID_PARAMETER, "getEntry without an entry name");
        return badData();
    }
    return entryNamed(broker, context->entries, name, "context entry", CMPI_RC_ERR_NOT_FOUND, rc);
}

CMPIData contextGetEntryAt(const CMPIContext *ctx, CMPICount index, CMPIString **name, CMPIStatus *rc)
{
    KAVEL_ENTER(context, asContext, ctx, "getEntryAt", rc, badData());
    return entryAt(context->broker(), context->entries, index, name, rc);
}

CMPICount contextGetEntryCount(const CMPIContext *ctx, CMPIStatus *rc)
{
    KAVEL_ENTER(context, asContext, ctx, "getEntryCount", rc, 0);
    context->broker()->setStatus(rc, CMPI_RC_OK);
    return static_cast<CMPICount>(context->entries.size());
}

// Works as argsAddArg does: the const handle still leads to a context that is changed, and the
// entry is set only once its value has been converted.
CMPIStatus contextAddEntry(const CMPIContext *ctx, const char *name, const CMPIValue *value, const CMPIType type)
{
    KAVEL_ENTER_STATUS(context, asContext, ctx, "addEntry");
    BrokerState *broker = context->broker();
    if (name == nullptr)
        return broker->status(CMPI_RC_ERR_INVALID_PARAMETER, "addEntry without an entry name");
    Value entryValue;
    CMPIrc rc = Value::from(broker, value, type, entryValue);
    if (rc != CMPI_RC_OK)
        return broker->status(rc);
    context->entries.set(name, std::move(entryValue));
    return broker->status(CMPI_RC_OK);
}

} // namespace

const CMPIContextFT contextFT = {CMPIVersion210,       contextRelease,       contextClone,   contextGetEntry,
                                 contextGetEntryAt,    contextGetEntryCount, contextAddEntry};

// ------------------------------------------------------------------ CMPIResult

ResultObject::ResultObject(BrokerState *broker) : Object(broker) { initHandle(handle_, this, &resultFT, this); }

// The sink is not carried over; only the collected items and the done flag are. Items that went to
// a sink are not in the clone either, because keep returns before storing them.
std::unique_ptr<Object> ResultObject::copy() const
{
    auto copy = std::make_unique<ResultObject>(broker());
    copy->items = items;
    copy->done = done;
    return copy;
}

ResultObject *asResult(const CMPIResult *handle) { return objectBehind<ResultObject>(handle, &resultFT); }

namespace {

CMPIStatus resultRelease(CMPIResult *rslt) { return releaseObject(asResult(rslt)); }

CMPIResult *resultClone(const CMPIResult *rslt, CMPIStatus *rc) { return cloneObject<CMPIResult>(asResult(rslt), rc); }

// The common path of returnData, returnInstance and returnObjectPath. An item ends in one of two
// places: handed to the sink when the result has one, otherwise appended to items. The handle is
// checked by hand first, since without a result there is no broker to build a status with, and
// rcOnly serves instead.
CMPIStatus keep(const CMPIResult *rslt, const char *function, const CMPIValue *value, CMPIType type)
{
    ResultObject *result = asResult(rslt);
    if (result == nullptr)
        return rcOnly(CMPI_RC_ERR_INVALID_HANDLE);
    BrokerState *broker = result->broker();
    // Gets the name of the calling entry point, such as "returnInstance", so the three callers
    // stay distinct here.
    KAVEL_FAULT_STATUS(broker, function);
    // A sink takes an instance or path as the MI returned it: it is valid for the call, so no copy is made.
    if (result->sink && (type == CMPI_instance || type == CMPI_ref)) {
        // Only the pointer inside value is copied into data, so what the sink receives must be
        // used, or copied by the sink, before this call returns.
        CMPIData data;
        data.type = type;
        data.state = CMPI_goodValue;
        data.value = *value;
        if (!result->sink(data))
            return broker->status(CMPI_RC_ERR_FAILED, "the object manager refused the returned item");
        return broker->status(CMPI_RC_OK);
    }
    // Reached by other types, and by instances and paths when there is no sink. With a sink, a
    // CMPI_string is converted here and passed on below; without one, a CMPI_instance is converted
    // and stored.
    Value item;
    CMPIrc rc = Value::from(broker, value, type, item);
    if (rc != CMPI_RC_OK)
        return broker->status(rc);
    if (result->sink) {
        // item is a local that ends with this function, so the sink has its data only for the
        // length of the call.
        if (!result->sink(item.data()))
            return broker->status(CMPI_RC_ERR_FAILED, "the object manager refused the returned item");
        return broker->status(CMPI_RC_OK);
    }
    // Appending keeps the items in the order in which they were returned.
    result->items.push_back(std::move(item));
    return broker->status(CMPI_RC_OK);
}

CMPIStatus resultReturnData(const CMPIResult *rslt, const CMPIValue *value, const CMPIType type)
{
    return keep(rslt, "returnData", value, type);
}

CMPIStatus resultReturnInstance(const CMPIResult *rslt, const CMPIInstance *inst)
{
    // The result handle is tested first because the message needs its broker. With a bad result
    // handle the condition is false and keep answers CMPI_RC_ERR_INVALID_HANDLE, whatever inst is.
    if (asResult(rslt) != nullptr && asInstance(inst) == nullptr)
        return asResult(rslt)->broker()->status(CMPI_RC_ERR_INVALID_PARAMETER, "returnInstance without an instance");
    CMPIValue value;
    // The cast only fits the pointer to the non-const union member; nothing here writes through
    // it.
    value.inst = const_cast<CMPIInstance *>(inst);
    return keep(rslt, "returnInstance", &value, CMPI_instance);
}

CMPIStatus resultReturnObjectPath(const CMPIResult *rslt, const CMPIObjectPath *ref)
{
    // Same order as in resultReturnInstance: a bad result handle is left for keep to report.
    if (asResult(rslt) != nullptr && asPath(ref) == nullptr)
        return asResult(rslt)->broker()->status(CMPI_RC_ERR_INVALID_PARAMETER,
                                                "returnObjectPath without an object path");
    CMPIValue value;
    value.ref = const_cast<CMPIObjectPath *>(ref);
    return keep(rslt, "returnObjectPath", &value, CMPI_ref);
}

CMPIStatus resultReturnDone(const CMPIResult *rslt)
{
    KAVEL_ENTER_STATUS(result, asResult, rslt, "returnDone");
    // Only sets the flag. Nothing is flushed here, since keep has already delivered or stored each
    // item.
    result->done = true;
    return result->broker()->status(CMPI_RC_OK);
}

// The error object is ignored and the result stays unchanged; a valid handle gets
// CMPI_RC_ERR_NOT_SUPPORTED.
CMPIStatus resultReturnError(const CMPIResult *rslt, const CMPIError *)
{
    ResultObject *result = asResult(rslt);
    if (result == nullptr)
        return rcOnly(CMPI_RC_ERR_INVALID_HANDLE);
    return result->broker()->status(CMPI_RC_ERR_NOT_SUPPORTED);
}

} // namespace

const CMPIResultFT resultFT = {CMPIVersion210,         resultRelease,  resultClone,       resultReturnData,
                               resultReturnInstance, resultReturnObjectPath, resultReturnDone, resultReturnError};

// ------------------------------------------------------------------ CMPIEnumeration

EnumerationObject::EnumerationObject(BrokerState *broker, std::vector<Value> values)
    : Object(broker), items(std::move(values))
{
    // items is filled by now, and the functions below neither add nor remove any, so next moves
    // towards a fixed end.
    initHandle(handle_, this, &enumerationFT, this);
}

// The clone takes over the position as well. With three items and next at 1, both the source and
// the clone return items[1] next, and from then on each advances by itself.
std::unique_ptr<Object> EnumerationObject::copy() const
{
    auto copy = std::make_unique<EnumerationObject>(broker(), items);
    copy->next = next;
    return copy;
}

EnumerationObject *asEnumeration(const CMPIEnumeration *handle)
{
    return objectBehind<EnumerationObject>(handle, &enumerationFT);
}

namespace {

CMPIStatus enumerationRelease(CMPIEnumeration *en) { return releaseObject(asEnumeration(en)); }

CMPIEnumeration *enumerationClone(const CMPIEnumeration *en, CMPIStatus *rc)
{
    return cloneObject<CMPIEnumeration>(asEnumeration(en), rc);
}

CMPIData enumerationGetNext(const CMPIEnumeration *en, CMPIStatus *rc)
{
    KAVEL_ENTER(enumeration, asEnumeration, en, "getNext", rc, badData());
    // next stays put at the end, so further calls give the same answer. With two items, the third
    // call and those after it get CMPI_RC_NO_MORE_ELEMENTS.
    if (enumeration->next >= enumeration->items.size()) {
        enumeration->broker()->setStatus(rc, CMPI_RC_NO_MORE_ELEMENTS, "No further elements");
        return notFoundData();
    }
    enumeration->broker()->setStatus(rc, CMPI_RC_OK);
    // The post-increment reads the current item and then steps on; the check above keeps the index
    // in range.
    return enumeration->items[enumeration->next++].data();
}

CMPIBoolean enumerationHasNext(const CMPIEnumeration *en, CMPIStatus *rc)
{
    KAVEL_ENTER(enumeration, asEnumeration, en, "hasNext", rc, 0);
    enumeration->broker()->setStatus(rc, CMPI_RC_OK);
    // Leaves next alone, so it can be asked repeatedly between getNext calls.
    return enumeration->next < enumeration->items.size() ? 1 : 0;
}

// Takes all items from the start, whatever getNext has consumed, and does not move next: with
// three items and next at 2, the array still has three elements.
CMPIArray *enumerationToArray(const CMPIEnumeration *en, CMPIStatus *rc)
{
    KAVEL_ENTER(enumeration, asEnumeration, en, "toArray", rc, nullptr);
    BrokerState *broker = enumeration->broker();
    // The array's type is that of the first item; the others are not compared with it. An empty
    // enumeration has no item to ask, so it yields an empty array of CMPI_instance.
    CMPIType type = enumeration->items.empty() ? CMPI_instance : enumeration->items.front().type();
    // Created with size 0 because the assignment below replaces the elements and so sets the
    // length.
    auto array = std::make_unique<ArrayObject>(broker, 0, type);
    array->elements() = enumeration->items;
    broker->setStatus(rc, CMPI_RC_OK);
    // The broker takes ownership of the array through the moved pointer; the caller receives only
    // its handle.
    return static_cast<CMPIArray *>(broker->adopt(std::move(array))->face());
}

} // namespace

const CMPIEnumerationFT enumerationFT = {CMPIVersion210,     enumerationRelease, enumerationClone,
                                         enumerationGetNext, enumerationHasNext, enumerationToArray};

} // namespace kavel::broker::detail
