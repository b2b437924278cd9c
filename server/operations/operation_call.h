// What every operation shares: reading its parameters, and the state of one operation (Operations::Call).
#pragma once

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "broker.h"
#include "server/cimxml/cim_status.h"
#include "server/cimxml/cimxml.h"
#include "server/operations/answer_sink.h"
#include "server/operations/operations.h"
#include "server/providers/cmpi_bridge.h"

namespace kavel::cimom {

[[noreturn]] inline void invalidParameter(const std::string &description) {
    throw CimError{kCimErrInvalidParameter, description};
}

inline void allowOnly(const CimRequest &request, std::initializer_list<const char *> names) {
    for (const auto &argument : request.arguments) {
        bool known = std::any_of(names.begin(), names.end(), [&](const char *n) { return iequals(n, argument.name); });
        if (!known) invalidParameter("unknown parameter " + argument.name + " of " + request.methodName);
    }
}

inline bool flag(const CimRequest &request, const char *name, bool fallback) {
    const Argument *argument = request.find(name);
    if (!argument || argument->value.isNull || argument->value.items.empty()) return fallback;
    const std::string &text = argument->value.items.front();
    if (iequals(text, "true")) return true;
    if (iequals(text, "false")) return false;
    invalidParameter(std::string(name) + " must be true or false, not \"" + text + "\"");
}

inline std::optional<std::string> text(const CimRequest &request, const char *name) {
    const Argument *argument = request.find(name);
    if (!argument || argument->value.isNull || argument->value.items.empty()) return std::nullopt;
    if (argument->value.isArray || argument->value.type == CimType::Reference)
        invalidParameter(std::string(name) + " must be a single string");
    return argument->value.items.front();
}

inline std::optional<std::vector<std::string>> propertyList(const CimRequest &request) {
    const Argument *argument = request.find("PropertyList");
    if (!argument || argument->value.isNull) return std::nullopt;
    return argument->value.items;
}

// The invocation flags providers see; LocalOnly is not passed on, as it is deprecated for instances.
inline CMPIFlags invocationFlags(const CimRequest &request) {
    CMPIFlags flags = 0;
    bool enumeration = iequals(request.methodName, "EnumerateInstances") ||
                       iequals(request.methodName, "OpenEnumerateInstances");
    if (flag(request, "DeepInheritance", enumeration))
        flags |= CMPI_FLAG_DeepInheritance;
    if (flag(request, "IncludeQualifiers", false)) flags |= CMPI_FLAG_IncludeQualifiers;
    if (flag(request, "IncludeClassOrigin", false)) flags |= CMPI_FLAG_IncludeClassOrigin;
    return flags;
}

// One operation's state: the request, its call scope in the broker, the context the providers see.
class Operations::Call {
public:
    Call(const Operations &operations, const CimRequest &request, const std::string &principal, CMPIFlags flags,
         AnswerParts &parts)
        : request(request),
          principal(principal),
          operations_(operations),
          scope_(operations.broker_.beginCall()),
          context(operations.broker_.newContext(request.nameSpace, principal, flags)),
          bridge(operations.broker_.cmpi(), operations.repository_),
          parts(parts) {}

    const CimRequest &request;
    const std::string principal;
    const Operations &operations_;
    broker::Broker::CallScope scope_;
    CMPIContext *context;
    CmpiBridge bridge;

    broker::Result newResult() { return operations_.broker_.newResult(); }
    broker::Result newResult(broker::ResultSink sink) { return operations_.broker_.newResult(std::move(sink)); }
    const CimClass &requireClass(const std::string &className, int code) const {
        const CimClass *cls = operations_.repository_.findClass(className);
        if (!cls) throw CimError{code, "class " + className + " does not exist in namespace " + request.nameSpace};
        return *cls;
    }
    // The object name of an operation, in the request's namespace.
    ObjectPath objectName(const char *name) const {
        const Argument *argument = request.find(name);
        if (!argument || argument->value.isNull) invalidParameter(std::string(name) + " is missing");
        ObjectPath path;
        if (argument->isClassName) path.className = argument->value.items.front();
        else if (argument->value.type == CimType::Reference && !argument->value.refs.empty())
            path = argument->value.refs.front();
        else invalidParameter(std::string(name) + " must be an instance or class name");
        path.nameSpace = request.nameSpace;
        path.host.clear();
        return path;
    }
    std::string className(const char *name, bool required) const {
        auto value = text(request, name);
        if (!value || value->empty()) {
            if (required) invalidParameter(std::string(name) + " is missing");
            return "";
        }
        return *value;
    }
    // Hands what the answer holds to the sink once it passes a part's size (see answer_sink.h); throws
    // AnswerAbandoned when the client has gone.
    void sendPart(XmlWriter &out) {
        if (!parts.sink || out.str().size() < kAnswerPartBytes) return;
        parts.sent = true;
        if (!parts.sink->send(out.take())) throw AnswerAbandoned{};
    }
    AnswerParts &parts;
    // Gives every path the request's namespace and this host, so answers carry complete paths.
    void complete(ObjectPath &path) const {
        if (path.nameSpace.empty()) path.nameSpace = request.nameSpace;
        if (path.host.empty()) path.host = operations_.hostName_;
    }
};

}  // namespace kavel::cimom
