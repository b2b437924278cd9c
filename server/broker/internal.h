// Internals of the broker object model: the C++ objects behind the CMPI handles, their ownership,
// the values they hold, and the broker state (arenas, faults, trace). Not for use outside server/broker.
#ifndef KAVEL_BROKER_INTERNAL_H
#define KAVEL_BROKER_INTERNAL_H

#include <atomic>
#include <cstdarg>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "broker.h"
#include "cmpidt.h"
#include "cmpift.h"

namespace kavel::broker::detail {

class BrokerState;
class Arena;

// Who frees an object: its call scope (or the broker, outside any scope), the MI that cloned it, or
// the container that holds it as a value. Pinned objects belong to the object manager's side of a
// call (context, result) and refuse release().
enum class Ownership { Arena, Caller, Contained, Pinned };

class Object {
public:
    explicit Object(BrokerState *broker) : broker_(broker) {}
    virtual ~Object() = default;
    Object(const Object &) = delete;
    Object &operator=(const Object &) = delete;

    BrokerState *broker() const { return broker_; }
    Ownership ownership() const { return ownership_; }
    void setOwnership(Ownership ownership) { ownership_ = ownership; }
    Arena *arena() const { return arena_; }
    void setArena(Arena *arena) { arena_ = arena; }

    // A deep copy, not yet owned by anyone.
    virtual std::unique_ptr<Object> copy() const = 0;
    // The CMPI handle of this object (the address handed to MIs).
    virtual void *face() = 0;
    virtual const char *typeName() const = 0;

private:
    BrokerState *broker_;
    Ownership ownership_ = Ownership::Caller;
    Arena *arena_ = nullptr;
};

// The CMPI record followed by the owning object, so a handle leads back to its object.
template <class Face> struct Handle {
    Face cmpi;
    Object *self;
};

// Objects reclaimed together: one call scope, or the broker's own arena outside any scope.
class Arena {
public:
    Arena() = default;
    ~Arena() { clear(); }
    Arena(const Arena &) = delete;
    Arena &operator=(const Arena &) = delete;

    void adopt(std::unique_ptr<Object> object);
    // Frees the object now (an early release()); false when it is not in this arena.
    bool release(Object *object);
    void *allocate(size_t size, bool zeroed);
    void *reallocate(void *block, size_t size);
    bool freeBlock(void *block);
    void clear();
    size_t size() const;

private:
    mutable std::mutex mutex_;
    std::unordered_set<Object *> objects_;
    std::unordered_set<void *> blocks_;
};

// A CMPI value as a container keeps it: encapsulated members are private deep copies.
class Value {
public:
    Value() { value_.uint64 = 0; }
    Value(const Value &other);
    Value &operator=(const Value &other);
    Value(Value &&other) noexcept;
    Value &operator=(Value &&other) noexcept;
    ~Value() = default;

    static Value null(CMPIType type);
    // Copies value of the given type; CMPI_chars become CMPI_string. rc tells why it failed.
    static CMPIrc from(BrokerState *broker, const CMPIValue *value, CMPIType type, Value &out);

    CMPIData data() const;
    CMPIType type() const { return type_; }
    bool isNull() const { return (state_ & CMPI_nullValue) != 0; }
    void markKey() { state_ |= CMPI_keyValue; }
    const CMPIValue &raw() const { return value_; }
    Object *owned() const { return owned_.get(); }

private:
    void adoptCopyOf(const Value &other);

    CMPIType type_ = CMPI_null;
    CMPIValueState state_ = CMPI_nullValue;
    CMPIValue value_;
    std::unique_ptr<Object> owned_;
};

// Named values in insertion order. CIM names compare without regard to ASCII case; CMPI's own names
// (context entries) are matched exactly.
class NamedValues {
public:
    enum class Match { IgnoringCase, Exactly };
    struct Entry {
        std::string name;
        Value value;
    };
    explicit NamedValues(Match match = Match::IgnoringCase) : match_(match) {}
    Entry *find(const char *name);
    const Entry *find(const char *name) const;
    // Replaces the value of an existing name in place, or appends.
    void set(const char *name, Value value);
    bool erase(const char *name);
    size_t size() const { return entries_.size(); }
    const Entry &at(size_t index) const { return entries_[index]; }
    std::vector<Entry> &entries() { return entries_; }
    const std::vector<Entry> &entries() const { return entries_; }

private:
    bool matches(const std::string &entryName, const char *name) const;

    Match match_;
    std::vector<Entry> entries_;
};

bool sameName(const char *a, const char *b);
// The entry at index of a named list (and its name as a new string when asked for).
CMPIData entryAt(BrokerState *broker, const NamedValues &values, CMPICount index, CMPIString **name,
                 CMPIStatus *rc);
// The entry of that name; a missing name answers notFound with "No <what> <name>".
CMPIData entryNamed(BrokerState *broker, const NamedValues &values, const char *name, const char *what,
                    CMPIrc notFound, CMPIStatus *rc);
std::string typeName(CMPIType type);

// ------------------------------------------------------------------ broker state

class BrokerState {
public:
    BrokerState();
    ~BrokerState();

    CMPIBroker *cmpi() { return &cmpi_; }
    static BrokerState *of(const CMPIBroker *mb);

    // Ownership of new objects.
    Arena &currentArena();
    void pushScope(Arena *arena);
    void popScope(Arena *arena);
    // A thread attached by an MI gets a scope of its own, reclaimed when it detaches.
    void attachThisThread();
    void detachThisThread();
    template <class T> T *adopt(std::unique_ptr<T> object)
    {
        T *raw = object.get();
        currentArena().adopt(std::move(object));
        return raw;
    }
    // Objects that outlive any call (a context prepared for another thread) stay until the broker goes.
    Object *adoptForBroker(std::unique_ptr<Object> object)
    {
        Object *raw = object.get();
        ownArena_.adopt(std::move(object));
        return raw;
    }
    // Gives up an object: freed by its arena now, or deleted when the caller owned it.
    CMPIrc release(Object *object);

    // A string made for the current call (statuses, names handed out).
    CMPIString *newString(const char *text);
    void setStatus(CMPIStatus *status, CMPIrc rc, const char *message = nullptr);
    CMPIStatus status(CMPIrc rc, const char *message = nullptr);

    // Faults armed by tests: true when this call of the named function is to fail.
    bool failNow(const char *function, CMPIrc &rc, std::string &message);
    void armFault(const std::string &function, unsigned nth, CMPIrc rc, const std::string &message);
    void disarmFaults();

    // Trace and log lines go to the sinks only; the broker keeps none of them.
    void trace(int level, const char *component, const char *text);
    void log(int severity, const char *id, const char *text);
    void setTraceSink(TraceSink sink);
    void setLogSink(LogSink sink);

    Upcalls *upcalls() const;
    void setUpcalls(Upcalls *upcalls);

private:
    struct Fault {
        unsigned nth;
        unsigned calls;
        CMPIrc rc;
        std::string message;
    };

    CMPIBroker cmpi_;
    Arena ownArena_;
    mutable std::mutex mutex_;  // faults, attached threads and the sinks given; not taken on the call path
    std::atomic<bool> faultsArmed_{false};
    std::map<std::string, Fault> faults_;
    std::map<std::thread::id, std::unique_ptr<Arena>> attached_;
    std::atomic<const TraceSink *> traceSink_{nullptr};
    std::atomic<const LogSink *> logSink_{nullptr};
    std::vector<std::unique_ptr<TraceSink>> traceSinks_;
    std::vector<std::unique_ptr<LogSink>> logSinks_;
    std::atomic<Upcalls *> upcalls_{nullptr};
};

// The check every function of a table makes first: a fault armed for it answers with the armed rc.
#define KAVEL_FAULT_CHECK(broker, name, status, failValue)                                                 \
    do {                                                                                                   \
        CMPIrc faultRc__;                                                                                  \
        std::string faultMessage__;                                                                        \
        if ((broker)->failNow((name), faultRc__, faultMessage__)) {                                        \
            (broker)->setStatus((status), faultRc__,                                                       \
                                faultMessage__.empty() ? nullptr : faultMessage__.c_str());                \
            return failValue;                                                                              \
        }                                                                                                  \
    } while (0)

#define KAVEL_FAULT_STATUS(broker, name)                                                                   \
    do {                                                                                                   \
        CMPIrc faultRc__;                                                                                  \
        std::string faultMessage__;                                                                        \
        if ((broker)->failNow((name), faultRc__, faultMessage__))                                          \
            return (broker)->status(faultRc__, faultMessage__.empty() ? nullptr : faultMessage__.c_str()); \
    } while (0)

// The start of every object function: the object behind the handle (CMPI_RC_ERR_INVALID_HANDLE for a
// NULL or foreign one), then an armed fault.
#define KAVEL_ENTER(var, lookup, handle, name, status, failValue)                                          \
    auto *var = lookup(handle);                                                                            \
    if (var == nullptr) {                                                                                  \
        setRc((status), CMPI_RC_ERR_INVALID_HANDLE);                                                       \
        return failValue;                                                                                  \
    }                                                                                                      \
    KAVEL_FAULT_CHECK(var->broker(), name, status, failValue)

#define KAVEL_ENTER_STATUS(var, lookup, handle, name)                                                      \
    auto *var = lookup(handle);                                                                            \
    if (var == nullptr)                                                                                    \
        return rcOnly(CMPI_RC_ERR_INVALID_HANDLE);                                                         \
    KAVEL_FAULT_STATUS(var->broker(), name)

CMPIData badData();
CMPIData notFoundData();

// For a handle that is not one of ours there is no broker to make a message with.
inline void setRc(CMPIStatus *status, CMPIrc rc)
{
    if (status != nullptr) {
        status->rc = rc;
        status->msg = nullptr;
    }
}

inline CMPIStatus rcOnly(CMPIrc rc)
{
    CMPIStatus status = {rc, nullptr};
    return status;
}

// The object behind one of our handles: the handle must carry our function table.
template <class T, class Face> T *objectBehind(const Face *handle, const void *table)
{
    if (handle == nullptr || static_cast<const void *>(handle->ft) != table)
        return nullptr;
    return static_cast<T *>(reinterpret_cast<const Handle<Face> *>(handle)->self);
}

// release() and clone() are the same for every object.
inline CMPIStatus releaseObject(Object *object)
{
    if (object == nullptr)
        return rcOnly(CMPI_RC_ERR_INVALID_HANDLE);
    KAVEL_FAULT_STATUS(object->broker(), "release");
    return object->broker()->status(object->broker()->release(object));
}

template <class Face> Face *cloneObject(const Object *object, CMPIStatus *rc)
{
    if (object == nullptr) {
        setRc(rc, CMPI_RC_ERR_INVALID_HANDLE);
        return nullptr;
    }
    KAVEL_FAULT_CHECK(object->broker(), "clone", rc, nullptr);
    auto copy = object->copy();
    copy->setOwnership(Ownership::Caller);
    object->broker()->setStatus(rc, CMPI_RC_OK);
    return static_cast<Face *>(copy.release()->face());
}

// Makes a handle for an object: the record, our table, and the way back to the object.
template <class Face, class FT> void initHandle(Handle<Face> &handle, const void *hdl, const FT *table, Object *self)
{
    handle.cmpi.hdl = hdl;
    handle.cmpi.ft = table;
    handle.self = self;
}

// ------------------------------------------------------------------ the objects

class StringObject;
class ArrayObject;
class PathObject;
class InstanceObject;
class ArgsObject;
class ContextObject;
class ResultObject;
class EnumerationObject;
class DateTimeObject;

// Our object behind a handle, or NULL when the handle is NULL or not one of ours.
StringObject *asString(const CMPIString *handle);
ArrayObject *asArray(const CMPIArray *handle);
PathObject *asPath(const CMPIObjectPath *handle);
InstanceObject *asInstance(const CMPIInstance *handle);
ArgsObject *asArgs(const CMPIArgs *handle);
ContextObject *asContext(const CMPIContext *handle);
ResultObject *asResult(const CMPIResult *handle);
EnumerationObject *asEnumeration(const CMPIEnumeration *handle);
DateTimeObject *asDateTime(const CMPIDateTime *handle);
// Any of our objects, given a handle of unknown type.
Object *asObject(const void *handle);

class StringObject : public Object {
public:
    // NULL text makes a string that holds no characters (getCharPtr answers NULL).
    StringObject(BrokerState *broker, const char *text);
    std::unique_ptr<Object> copy() const override;
    void *face() override { return &handle_.cmpi; }
    const char *typeName() const override { return "CMPIString"; }
    CMPIString *cmpi() { return &handle_.cmpi; }
    const char *chars() const { return isNull_ ? nullptr : text_.c_str(); }
    const std::string &text() const { return text_; }

private:
    std::string text_;
    bool isNull_;
    Handle<CMPIString> handle_;
};

class ArrayObject : public Object {
public:
    ArrayObject(BrokerState *broker, CMPICount size, CMPIType elementType);
    std::unique_ptr<Object> copy() const override;
    void *face() override { return &handle_.cmpi; }
    const char *typeName() const override { return "CMPIArray"; }
    CMPIArray *cmpi() { return &handle_.cmpi; }
    CMPIType elementType() const { return elementType_; }
    std::vector<Value> &elements() { return elements_; }
    const std::vector<Value> &elements() const { return elements_; }

private:
    CMPIType elementType_;
    std::vector<Value> elements_;
    Handle<CMPIArray> handle_;
};

class PathObject : public Object {
public:
    PathObject(BrokerState *broker, const char *ns, const char *className);
    std::unique_ptr<Object> copy() const override;
    void *face() override { return &handle_.cmpi; }
    const char *typeName() const override { return "CMPIObjectPath"; }
    CMPIObjectPath *cmpi() { return &handle_.cmpi; }

    std::string nameSpace;
    std::string host;
    std::string className;
    NamedValues keys;
    std::string toString() const;

private:
    Handle<CMPIObjectPath> handle_;
};

class InstanceObject : public Object {
public:
    InstanceObject(BrokerState *broker, const PathObject &path);
    std::unique_ptr<Object> copy() const override;
    void *face() override { return &handle_.cmpi; }
    const char *typeName() const override { return "CMPIInstance"; }
    CMPIInstance *cmpi() { return &handle_.cmpi; }

    PathObject &path() { return *path_; }
    const PathObject &path() const { return *path_; }
    void setPath(std::unique_ptr<PathObject> path) { path_ = std::move(path); }
    NamedValues properties;
    // Property filter: when set, only these names (and the filter's keys) are kept.
    bool filtered = false;
    std::vector<std::string> allowed;
    bool admits(const char *name) const;

private:
    std::unique_ptr<PathObject> path_;
    Handle<CMPIInstance> handle_;
};

class ArgsObject : public Object {
public:
    explicit ArgsObject(BrokerState *broker);
    std::unique_ptr<Object> copy() const override;
    void *face() override { return &handle_.cmpi; }
    const char *typeName() const override { return "CMPIArgs"; }
    CMPIArgs *cmpi() { return &handle_.cmpi; }
    NamedValues args;

private:
    Handle<CMPIArgs> handle_;
};

class ContextObject : public Object {
public:
    explicit ContextObject(BrokerState *broker);
    std::unique_ptr<Object> copy() const override;
    void *face() override { return &handle_.cmpi; }
    const char *typeName() const override { return "CMPIContext"; }
    CMPIContext *cmpi() { return &handle_.cmpi; }
    NamedValues entries{NamedValues::Match::Exactly};

private:
    Handle<CMPIContext> handle_;
};

class ResultObject : public Object {
public:
    explicit ResultObject(BrokerState *broker);
    std::unique_ptr<Object> copy() const override;
    void *face() override { return &handle_.cmpi; }
    const char *typeName() const override { return "CMPIResult"; }
    CMPIResult *cmpi() { return &handle_.cmpi; }
    std::vector<Value> items;
    bool done = false;
    ResultSink sink;  // when set, items go to it instead of into items

private:
    Handle<CMPIResult> handle_;
};

class EnumerationObject : public Object {
public:
    EnumerationObject(BrokerState *broker, std::vector<Value> items);
    std::unique_ptr<Object> copy() const override;
    void *face() override { return &handle_.cmpi; }
    const char *typeName() const override { return "CMPIEnumeration"; }
    CMPIEnumeration *cmpi() { return &handle_.cmpi; }
    std::vector<Value> items;
    size_t next = 0;

private:
    Handle<CMPIEnumeration> handle_;
};

class DateTimeObject : public Object {
public:
    DateTimeObject(BrokerState *broker, CMPIUint64 microseconds, bool interval);
    std::unique_ptr<Object> copy() const override;
    void *face() override { return &handle_.cmpi; }
    const char *typeName() const override { return "CMPIDateTime"; }
    CMPIDateTime *cmpi() { return &handle_.cmpi; }
    CMPIUint64 microseconds;
    bool interval;
    std::string toString() const;

private:
    Handle<CMPIDateTime> handle_;
};

// Parses the CIM datetime string form; false when it is not one.
bool parseDateTime(const char *text, CMPIUint64 &microseconds, bool &interval);

// The value of a CMPIData of a string-like type (CMPI_string, CMPI_chars); NULL otherwise.
const char *charsOf(const CMPIData &data);

// Function tables.
extern const CMPIStringFT stringFT;
extern const CMPIArrayFT arrayFT;
extern const CMPIObjectPathFT objectPathFT;
extern const CMPIInstanceFT instanceFT;
extern const CMPIArgsFT argsFT;
extern const CMPIContextFT contextFT;
extern const CMPIResultFT resultFT;
extern const CMPIEnumerationFT enumerationFT;
extern const CMPIDateTimeFT dateTimeFT;
extern const CMPIBrokerFT brokerFT;
extern const CMPIBrokerEncFT brokerEncFT;
extern const CMPIBrokerExtFT brokerExtFT;
extern const CMPIBrokerMemFT brokerMemFT;

} // namespace kavel::broker::detail

#endif // KAVEL_BROKER_INTERNAL_H
