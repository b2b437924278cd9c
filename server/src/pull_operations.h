// The enumeration contexts of the pull operations (OpenEnumerateInstances and the other Open operations,
// PullInstancesWithPath, PullInstancePaths, CloseEnumeration, EnumerationCount).
//
// What a context holds: the items of the answer not yet pulled, each already written as its CIM-XML element
// (an INSTANCEPATH or a VALUE.INSTANCEWITHPATH), and for an enumeration the served classes whose provider has
// not been asked yet. A provider answers a whole class at once (CMPI has no cursor), so an enumeration asks
// one provider per class when the items of the classes before it have been pulled: at most one class's
// answer is held. Contexts expire after their OperationTimeout without a pull, their number and the bytes
// they hold together are bounded, and a context serves only the user and namespace that opened it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cimxml.h"
#include "cmpidt.h"

namespace kavel::cimom {

struct EnumerationLimits {
    std::chrono::seconds defaultTimeout{60};  // OperationTimeout when the client gives none
    std::chrono::seconds maxTimeout{600};     // a longer one (or 0, no time-out) is refused
    std::size_t maxContexts = 64;             // open at once
    std::size_t maxHeldBytes = std::size_t{256} << 20;  // by all open contexts together
};

struct EnumerationContext {
    std::string id;
    std::string nameSpace;
    std::string principal;
    bool paths = false;  // items are INSTANCEPATHs, else VALUE.INSTANCEWITHPATHs
    std::chrono::seconds timeout{60};
    std::chrono::steady_clock::time_point expires;

    std::deque<std::string> ready;  // written items, in order
    std::size_t readyBytes = 0;

    // An enumeration's classes not yet asked, and how their instances are shaped.
    std::deque<std::string> pendingClasses;
    std::string requestedClass;
    bool deep = true;
    InstanceFilter filter;
    std::optional<std::vector<std::string>> properties;
    CMPIFlags flags = 0;

    void push(std::string item);
    std::string pop();
    bool finished() const { return ready.empty() && pendingClasses.empty(); }
};

class EnumerationContexts {
public:
    explicit EnumerationContexts(EnumerationLimits limits = {}) : limits_(limits) {}

    const EnumerationLimits &limits() const { return limits_; }
    // Keeps a context until its next pull, under its id (a new unguessable one the first time; returned) and
    // a fresh deadline.
    // Throws CimError (server limits exceeded) when no more contexts or bytes may be held.
    std::string keep(std::unique_ptr<EnumerationContext> context);
    // Takes a context out for one pull, so no other request uses it meanwhile. Throws CimError (invalid
    // enumeration context) when there is none of that id for this user and namespace, or it expired, or (when
    // paths is given) it is not of that kind; the context stays open then.
    std::unique_ptr<EnumerationContext> take(const std::string &id, const std::string &nameSpace,
                                             const std::string &principal, std::optional<bool> paths = std::nullopt);
    std::size_t openCount() const;

private:
    EnumerationLimits limits_;
    mutable std::mutex mutex_;
    std::map<std::string, std::unique_ptr<EnumerationContext>> contexts_;

    void dropExpired();  // with mutex_ held
};

}  // namespace kavel::cimom
