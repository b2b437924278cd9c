#include "pull_operations.h"

#include <random>

#include "cim_status.h"
#include "operation_call.h"

namespace kavel::cimom {

namespace {

std::string newContextId() {
    static thread_local std::random_device source;
    std::uniform_int_distribution<unsigned> byte(0, 255);
    static const char hex[] = "0123456789abcdef";
    std::string id;
    for (int i = 0; i < 16; ++i) {
        unsigned value = byte(source);
        id += hex[value >> 4];
        id += hex[value & 15];
    }
    return id;
}

[[noreturn]] void invalidContext(const std::string &id) {
    throw CimError{kCimErrInvalidEnumerationContext, "no open enumeration context \"" + id + "\""};
}

// An unsigned 32-bit parameter, or nullopt when it is absent or null.
std::optional<uint32_t> uint32Parameter(const CimRequest &request, const char *name) {
    auto value = text(request, name);
    if (!value) return std::nullopt;
    bool digits = !value->empty() && value->size() <= 10 &&
                  std::all_of(value->begin(), value->end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!digits || std::stoull(*value) > UINT32_MAX)
        invalidParameter(std::string(name) + " must be an unsigned 32-bit number, not \"" + *value + "\"");
    return static_cast<uint32_t>(std::stoull(*value));
}

uint32_t maxObjectCount(const CimRequest &request) { return uint32Parameter(request, "MaxObjectCount").value_or(0); }

// The parameters every Open operation takes; what it cannot do is refused with the codes meant for that.
void checkOpenParameters(const CimRequest &request, std::initializer_list<const char *> own) {
    std::vector<const char *> allowed(own);
    for (const char *shared : {"FilterQueryLanguage", "FilterQuery", "OperationTimeout", "ContinueOnError",
                               "MaxObjectCount"})
        allowed.push_back(shared);
    for (const auto &argument : request.arguments) {
        bool known = std::any_of(allowed.begin(), allowed.end(), [&](const char *n) { return iequals(n, argument.name); });
        if (!known) invalidParameter("unknown parameter " + argument.name + " of " + request.methodName);
    }
    if (text(request, "FilterQuery") || text(request, "FilterQueryLanguage"))
        throw CimError{kCimErrFilteredEnumerationNotSupported, "filtered enumerations are not supported"};
    if (flag(request, "ContinueOnError", false))
        throw CimError{kCimErrContinuationOnErrorNotSupported, "ContinueOnError is not supported"};
}

std::chrono::seconds operationTimeout(const CimRequest &request, const EnumerationLimits &limits) {
    auto seconds = uint32Parameter(request, "OperationTimeout");
    if (!seconds) return limits.defaultTimeout;
    if (*seconds == 0 || std::chrono::seconds(*seconds) > limits.maxTimeout)
        throw CimError{kCimErrInvalidOperationTimeout,
                       "OperationTimeout must be 1 to " + std::to_string(limits.maxTimeout.count()) + " seconds"};
    return std::chrono::seconds(*seconds);
}

std::string pathItem(const ObjectPath &path) {
    XmlWriter item = XmlWriter::fragment();
    writeInstancePath(item, path);
    return item.str();
}

std::string instanceItem(const Instance &instance, const InstanceFilter &filter) {
    XmlWriter item = XmlWriter::fragment();
    item.open("VALUE.INSTANCEWITHPATH");
    writeInstancePath(item, instance.path);
    writeInstance(item, instance, filter);
    item.close();
    return item.str();
}

void writeOutParameter(XmlWriter &out, const char *name, const char *type, const std::optional<std::string> &value) {
    out.open("PARAMVALUE", {{"NAME", name}, {"PARAMTYPE", type}});
    if (value) out.element("VALUE", *value);
    out.close();
}

}  // namespace

// ------------------------------------------------------------------ contexts

void EnumerationContext::push(std::string item) {
    readyBytes += item.size();
    ready.push_back(std::move(item));
}

std::string EnumerationContext::pop() {
    std::string item = std::move(ready.front());
    ready.pop_front();
    readyBytes -= item.size();
    return item;
}

void EnumerationContexts::dropExpired() {
    auto now = std::chrono::steady_clock::now();
    for (auto it = contexts_.begin(); it != contexts_.end();)
        it = it->second->expires <= now ? contexts_.erase(it) : std::next(it);
}

std::string EnumerationContexts::keep(std::unique_ptr<EnumerationContext> context) {
    std::lock_guard<std::mutex> lock(mutex_);
    dropExpired();
    std::size_t held = context->readyBytes;
    for (const auto &[id, open] : contexts_) held += open->readyBytes;
    if (contexts_.size() >= limits_.maxContexts)
        throw CimError{kCimErrServerLimitsExceeded,
                       "too many open enumerations (" + std::to_string(limits_.maxContexts) + "): close or finish one"};
    if (held > limits_.maxHeldBytes)
        throw CimError{kCimErrServerLimitsExceeded, "open enumerations hold too much: pull or close them"};
    while (context->id.empty() || contexts_.count(context->id)) context->id = newContextId();
    context->expires = std::chrono::steady_clock::now() + context->timeout;
    std::string id = context->id;
    contexts_.emplace(id, std::move(context));
    return id;
}

std::unique_ptr<EnumerationContext> EnumerationContexts::take(const std::string &id, const std::string &nameSpace,
                                                              const std::string &principal, std::optional<bool> paths) {
    std::lock_guard<std::mutex> lock(mutex_);
    dropExpired();
    auto found = contexts_.find(id);
    // Another user's or namespace's context is answered as unknown: its id tells nobody else anything.
    if (found == contexts_.end() || !iequals(found->second->nameSpace, nameSpace) ||
        found->second->principal != principal)
        invalidContext(id);
    if (paths && found->second->paths != *paths)
        throw CimError{kCimErrInvalidEnumerationContext,
                       "enumeration context \"" + id + "\" is one of instance" +
                           (found->second->paths ? " paths: pull it with PullInstancePaths"
                                                 : "s: pull it with PullInstancesWithPath")};
    std::unique_ptr<EnumerationContext> context = std::move(found->second);
    contexts_.erase(found);
    return context;
}

std::size_t EnumerationContexts::openCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return contexts_.size();
}

// ------------------------------------------------------------------ operations

void Operations::openEnumeration(Call &call, XmlWriter &out, bool paths) const {
    const CimRequest &request = call.request;
    if (paths) checkOpenParameters(request, {"ClassName"});
    else checkOpenParameters(request, {"ClassName", "DeepInheritance", "IncludeClassOrigin", "PropertyList"});
    const CimClass &cls = call.requireClass(call.className("ClassName", true), kCimErrInvalidClass);
    auto context = std::make_unique<EnumerationContext>();
    context->nameSpace = request.nameSpace;
    context->principal = call.principal;
    context->paths = paths;
    context->timeout = operationTimeout(request, contexts_.limits());
    context->flags = invocationFlags(request);
    for (const CimClass *served : servedClasses(request.nameSpace, cls)) context->pendingClasses.push_back(served->name);
    EnumerationShape shape = enumerationShape(request, cls);
    context->requestedClass = cls.name;
    context->deep = shape.requested == nullptr;
    context->filter = shape.filter;
    context->properties = shape.properties;
    answerPull(call, out, std::move(context), maxObjectCount(request));
}

void Operations::openAssociation(Call &call, XmlWriter &out, bool associators, bool paths) const {
    const CimRequest &request = call.request;
    if (associators && paths)
        checkOpenParameters(request, {"InstanceName", "AssocClass", "ResultClass", "Role", "ResultRole"});
    else if (associators)
        checkOpenParameters(request, {"InstanceName", "AssocClass", "ResultClass", "Role", "ResultRole",
                                      "IncludeClassOrigin", "PropertyList"});
    else if (paths)
        checkOpenParameters(request, {"InstanceName", "ResultClass", "Role"});
    else
        checkOpenParameters(request, {"InstanceName", "ResultClass", "Role", "IncludeClassOrigin", "PropertyList"});
    if (call.objectName("InstanceName").isClassPath()) invalidParameter("InstanceName must name an instance");
    auto context = std::make_unique<EnumerationContext>();
    context->nameSpace = request.nameSpace;
    context->principal = call.principal;
    context->paths = paths;
    context->timeout = operationTimeout(request, contexts_.limits());
    AssociationAnswer answer = associationAnswer(call, associators, paths, "InstanceName");
    for (const auto &path : answer.paths) context->push(pathItem(path));
    for (const auto &instance : answer.instances) context->push(instanceItem(instance, answer.filter));
    answerPull(call, out, std::move(context), maxObjectCount(request));
}

bool Operations::fetchNextClass(Call &call, EnumerationContext &context) const {
    if (context.pendingClasses.empty()) return false;
    std::string className = context.pendingClasses.front();
    context.pendingClasses.pop_front();
    const CimClass *served = repository_.findClass(className);
    if (!served || !providers_.instanceProvider(context.nameSpace, served->name)) return true;
    // The provider sees the flags of the Open request, in a call scope of its own that ends with this chunk.
    Call chunk(*this, call.request, context.principal, context.flags);
    if (context.paths) {
        for (auto &path : instanceNamesOf(chunk, *served)) {
            chunk.complete(path);
            context.push(pathItem(path));
        }
        return true;
    }
    EnumerationShape shape{context.deep ? nullptr : repository_.findClass(context.requestedClass), context.filter,
                           context.properties};
    forEachInstanceOf(chunk, *served, shape, [&](Instance &instance) {
        chunk.complete(instance.path);
        context.push(instanceItem(instance, shape.filter));
    });
    return true;
}

void Operations::answerPull(Call &call, XmlWriter &out, std::unique_ptr<EnumerationContext> context,
                            uint32_t maxObjects) const {
    out.open("IRETURNVALUE");
    uint32_t sent = 0;
    while (sent < maxObjects && (!context->ready.empty() || fetchNextClass(call, *context))) {
        if (context->ready.empty()) continue;
        out.raw(context->pop());
        ++sent;
    }
    // Classes without instances are skipped now, so that the end is told as soon as it is reached.
    while (context->ready.empty() && fetchNextClass(call, *context)) {
    }
    out.close();
    bool end = context->finished();
    std::optional<std::string> id;
    if (!end) id = contexts_.keep(std::move(context));
    writeOutParameter(out, "EnumerationContext", "string", id);
    writeOutParameter(out, "EndOfSequence", "boolean", std::string(end ? "TRUE" : "FALSE"));
}

void Operations::pull(Call &call, XmlWriter &out, bool paths) const {
    const CimRequest &request = call.request;
    allowOnly(request, {"EnumerationContext", "MaxObjectCount"});
    auto id = text(request, "EnumerationContext");
    if (!id) invalidParameter("EnumerationContext is missing");
    // A pull must say how much it takes: without it, a client would be answered nothing forever.
    auto maxObjects = uint32Parameter(request, "MaxObjectCount");
    if (!maxObjects) invalidParameter("MaxObjectCount is missing");
    std::unique_ptr<EnumerationContext> context = contexts_.take(*id, request.nameSpace, call.principal, paths);
    answerPull(call, out, std::move(context), *maxObjects);
}

void Operations::closeEnumeration(Call &call, XmlWriter &) const {
    const CimRequest &request = call.request;
    allowOnly(request, {"EnumerationContext"});
    auto id = text(request, "EnumerationContext");
    if (!id) invalidParameter("EnumerationContext is missing");
    contexts_.take(*id, request.nameSpace, call.principal);
}

// Cheap only when every class has been asked: then the count is exact; otherwise it is unknown (null).
void Operations::enumerationCount(Call &call, XmlWriter &out) const {
    const CimRequest &request = call.request;
    allowOnly(request, {"EnumerationContext"});
    auto id = text(request, "EnumerationContext");
    if (!id) invalidParameter("EnumerationContext is missing");
    std::unique_ptr<EnumerationContext> context = contexts_.take(*id, request.nameSpace, call.principal);
    std::optional<std::string> count;
    if (context->pendingClasses.empty()) count = std::to_string(context->ready.size());
    contexts_.keep(std::move(context));
    out.open("IRETURNVALUE");
    if (count) out.element("VALUE", *count);
    out.close();
}

}  // namespace kavel::cimom
