#include "server/operations/audit.h"

#include <spdlog/spdlog.h>

#include "common/ascii.h"
#include "common/logging.h"

namespace kavel::cimom {

namespace {

using logging::escaped;

bool namesASecret(const std::string &name) {
    std::string lower = storageapi::asciiLowered(name);
    return lower.find("password") != std::string::npos || lower.find("secret") != std::string::npos;
}

// A call may carry huge arguments; its audit line keeps a bounded part of each, saying what it left out.
constexpr size_t kMaxElementsShown = 64;
constexpr size_t kMaxTextShown = 512;

std::string quoted(const std::string &text) {
    if (text.size() <= kMaxTextShown) return "\"" + escaped(text) + "\"";
    return "\"" + escaped(text.substr(0, kMaxTextShown)) + "\"... (" + std::to_string(text.size()) + " bytes)";
}

std::string describeValue(const Value &value) {
    if (value.isNull) return "null";
    std::vector<std::string> parts;
    size_t count = value.refs.empty() ? value.items.size() : value.refs.size();
    if (!value.refs.empty()) {
        for (size_t i = 0; i < count && i < kMaxElementsShown; ++i) parts.push_back(quoted(value.refs[i].toString()));
    } else {
        bool text = value.type == CimType::String || value.type == CimType::None || value.type == CimType::Char16 ||
                    value.type == CimType::Datetime;
        for (size_t i = 0; i < count && i < kMaxElementsShown; ++i)
            parts.push_back(text ? quoted(value.items[i]) : escaped(value.items[i]));
    }
    if (!value.isArray && parts.size() == 1) return parts.front();
    std::string joined = "[";
    for (size_t i = 0; i < parts.size(); ++i) joined += (i ? ", " : "") + parts[i];
    if (count > parts.size()) joined += ", ... " + std::to_string(count - parts.size()) + " more";
    return joined + "]";
}

// Who asked what: the part every line about a request shares.
std::string describeRequest(const Caller &caller, const CimRequest &request) {
    std::string line = "user=" + (caller.user.empty() ? std::string("(none)") : quoted(caller.user)) +
                       " address=" + escaped(caller.address) + " method=" + escaped(request.methodName);
    line += request.intrinsic ? " namespace=" + quoted(request.nameSpace) : " target=" + quoted(request.target.toString());
    return line;
}

}  // namespace

bool mayChangeStorage(const CimRequest &request) {
    if (!request.intrinsic) return true;
    for (const char *writer : {"CreateInstance", "ModifyInstance", "DeleteInstance", "SetProperty"})
        if (iequals(request.methodName, writer)) return true;
    return false;
}

std::string describeArguments(const std::vector<Argument> &arguments) {
    std::string line;
    for (const Argument &argument : arguments) {
        if (!line.empty()) line += ", ";
        line += escaped(argument.name) + "=" + (namesASecret(argument.name) ? "(hidden)" : describeValue(argument.value));
    }
    return "{" + line + "}";
}

void logSuccess(const Caller &caller, const CimRequest &request, const std::string &returned) {
    if (!mayChangeStorage(request)) return;
    logging::audit()->info("audit: {} arguments={} result=done{}", describeRequest(caller, request),
                           describeArguments(request.arguments), returned.empty() ? "" : " returned=" + escaped(returned));
}

void logFailure(const Caller &caller, const CimRequest &request, const CimError &error) {
    std::string outcome = "CIM error " + std::to_string(error.code) + ": " + quoted(error.description);
    if (mayChangeStorage(request))
        logging::audit()->info("audit: {} arguments={} result=failed ({})", describeRequest(caller, request),
                               describeArguments(request.arguments), outcome);
    else
        spdlog::info("answered with an error: {} ({})", describeRequest(caller, request), outcome);
}

}  // namespace kavel::cimom
