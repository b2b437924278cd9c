// The broker's object model: a CMPIBroker whose encapsulated objects (strings, arrays, object paths,
// instances, arguments, contexts, results, enumerations, date-times) live in per-call scopes, with the
// trace sink, the fault switch and the up-call hook the object manager and the tests need.
// See server/broker/README.md.
#ifndef KAVEL_BROKER_H
#define KAVEL_BROKER_H

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cmpidt.h"
#include "cmpift.h"

namespace kavel::broker {

namespace detail {
class BrokerState;
class Arena;
class ResultObject;
} // namespace detail

struct TraceLine {
    int level;
    std::string component;
    std::string text;
    bool operator==(const TraceLine &) const = default;
};

struct LogLine {
    int severity;
    std::string id;
    std::string text;
    bool operator==(const LogLine &) const = default;
};

using TraceSink = std::function<void(const TraceLine &)>;
// Takes each item an MI returns as it is returned, instead of the result keeping it: the item is valid
// only during the call. False refuses it: the MI's return call fails, telling it to stop. Must not throw.
using ResultSink = std::function<bool(const CMPIData &)>;
using LogSink = std::function<void(const LogLine &)>;

// The object manager's side of the broker's up-calls. Every function answers
// CMPI_RC_ERR_NOT_SUPPORTED unless overridden. Called on the provider's thread, inside its call scope.
class Upcalls {
public:
    virtual ~Upcalls() = default;

    virtual CMPIEnumeration *enumerateInstanceNames(const CMPIContext *ctx, const CMPIObjectPath *classPath,
                                                    CMPIStatus *rc);
    virtual CMPIEnumeration *enumerateInstances(const CMPIContext *ctx, const CMPIObjectPath *classPath,
                                                const char **properties, CMPIStatus *rc);
    virtual CMPIInstance *getInstance(const CMPIContext *ctx, const CMPIObjectPath *instPath,
                                      const char **properties, CMPIStatus *rc);
    virtual CMPIObjectPath *createInstance(const CMPIContext *ctx, const CMPIObjectPath *classPath,
                                           const CMPIInstance *inst, CMPIStatus *rc);
    virtual CMPIStatus modifyInstance(const CMPIContext *ctx, const CMPIObjectPath *instPath,
                                      const CMPIInstance *inst, const char **properties);
    virtual CMPIStatus deleteInstance(const CMPIContext *ctx, const CMPIObjectPath *instPath);
    virtual CMPIEnumeration *execQuery(const CMPIContext *ctx, const CMPIObjectPath *classPath, const char *query,
                                       const char *lang, CMPIStatus *rc);
    virtual CMPIEnumeration *associators(const CMPIContext *ctx, const CMPIObjectPath *instPath,
                                         const char *assocClass, const char *resultClass, const char *role,
                                         const char *resultRole, const char **properties, CMPIStatus *rc);
    virtual CMPIEnumeration *associatorNames(const CMPIContext *ctx, const CMPIObjectPath *instPath,
                                             const char *assocClass, const char *resultClass, const char *role,
                                             const char *resultRole, CMPIStatus *rc);
    virtual CMPIEnumeration *references(const CMPIContext *ctx, const CMPIObjectPath *instPath,
                                        const char *resultClass, const char *role, const char **properties,
                                        CMPIStatus *rc);
    virtual CMPIEnumeration *referenceNames(const CMPIContext *ctx, const CMPIObjectPath *instPath,
                                            const char *resultClass, const char *role, CMPIStatus *rc);
    virtual CMPIData invokeMethod(const CMPIContext *ctx, const CMPIObjectPath *objPath, const char *method,
                                  const CMPIArgs *in, CMPIArgs *out, CMPIStatus *rc);
    virtual CMPIStatus deliverIndication(const CMPIContext *ctx, const char *ns, const CMPIInstance *ind);
    // classPathIsA: true when className is the class itself (ASCII case ignored) or, when the
    // object manager knows the class hierarchy, one of its superclasses.
    virtual bool classIsA(const char *nameSpace, const char *className, const char *superClass);
};

// A CMPIResult that keeps what an MI returns, for the caller to read after the call.
// Valid while the call scope that made it is open.
class Result {
public:
    explicit Result(detail::ResultObject *object) : object_(object) {}
    CMPIResult *cmpi() const;
    // Everything returned, in order: instances (CMPI_instance), paths (CMPI_ref) and data.
    std::vector<CMPIData> items() const;
    std::vector<const CMPIInstance *> instances() const;
    std::vector<const CMPIObjectPath *> objectPaths() const;
    bool done() const;

private:
    friend class Broker;
    detail::ResultObject *object_;
};

class Broker {
public:
    Broker();
    ~Broker();
    Broker(const Broker &) = delete;
    Broker &operator=(const Broker &) = delete;

    // The CMPIBroker handed to MI factories and calls.
    const CMPIBroker *cmpi() const;

    // Objects the broker makes on a thread belong to that thread's innermost open call scope and
    // are reclaimed when it ends; outside any scope they belong to the broker until it is destroyed.
    class CallScope {
    public:
        CallScope(CallScope &&other) noexcept;
        CallScope &operator=(CallScope &&) = delete;
        CallScope(const CallScope &) = delete;
        ~CallScope();
        // Reclaims the scope's objects; further objects go to the enclosing scope.
        void end();
        size_t objectCount() const;

    private:
        friend class Broker;
        CallScope(detail::BrokerState *broker);
        detail::BrokerState *broker_;
        std::unique_ptr<detail::Arena> arena_;
    };
    [[nodiscard]] CallScope beginCall();

    // Trace lines (broker trace) and log lines (broker logMessage) go to the sink set, if any; the
    // broker keeps none (a TraceRecorder keeps them for a test). A sink replaces the one before.
    void setTraceSink(TraceSink sink);
    void setLogSink(LogSink sink);

    // Fault switch: the nth call (1 = the next one) of the named function, counted from arming,
    // fails once with rc (and message, when given). The name is the member's name in its function
    // table, e.g. "addKey", "newArray", "setProperty", "getElementAt", "trace".
    void armFault(const std::string &function, unsigned nth, CMPIrc rc, const std::string &message = "");
    void disarmFaults();

    // The object manager's up-calls (not owned; NULL for none).
    void setUpcalls(Upcalls *upcalls);

    // Builders, with the same ownership as objects made through the CMPIBroker.
    CMPIString *newString(const std::string &text);
    CMPIObjectPath *newObjectPath(const std::string &nameSpace, const std::string &className,
                                  const std::vector<std::pair<std::string, std::string>> &stringKeys = {});
    // propertyList: NULL-terminated names to keep, or NULL for all.
    CMPIInstance *newInstance(const CMPIObjectPath *path, const char **propertyList = nullptr);
    CMPIArgs *newArgs();
    CMPIArray *newArray(CMPIType elementType, CMPICount size);
    CMPIArray *newStringArray(const std::vector<std::string> &values);
    CMPIArray *newUint16Array(const std::vector<std::uint16_t> &values);
    CMPIArray *newRefArray(const std::vector<const CMPIObjectPath *> &paths);
    // A context with CMPIInitNameSpace, CMPIPrincipal and CMPIInvocationFlags.
    CMPIContext *newContext(const std::string &nameSpace, const std::string &principal = "",
                            CMPIFlags flags = 0);
    Result newResult();
    // A result that hands each item to sink and keeps nothing (items() and the others answer empty).
    Result newResult(ResultSink sink);
    // An enumeration of copies of the items.
    CMPIEnumeration *newEnumeration(const std::vector<CMPIData> &items);

private:
    std::unique_ptr<detail::BrokerState> state_;
};

// Keeps the trace and log lines of a broker while it lives, for a test to read: it installs itself as
// the broker's trace and log sink (and leaves no sink behind when it goes).
class TraceRecorder {
public:
    explicit TraceRecorder(Broker &broker);
    ~TraceRecorder();
    TraceRecorder(const TraceRecorder &) = delete;
    TraceRecorder &operator=(const TraceRecorder &) = delete;

    std::vector<TraceLine> traceLines() const;
    std::vector<LogLine> logLines() const;
    void clear();

private:
    struct Lines;
    Broker &broker_;
    std::shared_ptr<Lines> lines_;
};

// ------------------------------------------------------------------ reading and writing values

// The characters of a CMPI_string or CMPI_chars data item; nullopt when null or of another type.
std::optional<std::string> stringOf(const CMPIData &data);
// The path in its text form, namespace:Class.key="value",...
std::string pathText(const CMPIObjectPath *path);

// Method arguments: each replaces an argument of the same name.
CMPIrc setArg(CMPIArgs *args, const char *name, const char *value);
CMPIrc setArg(CMPIArgs *args, const char *name, std::uint16_t value);
CMPIrc setArg(CMPIArgs *args, const char *name, const CMPIObjectPath *ref);
CMPIrc setArg(CMPIArgs *args, const char *name, const CMPIArray *array);

} // namespace kavel::broker

#endif // KAVEL_BROKER_H
