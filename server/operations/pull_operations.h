// The enumeration contexts of the pull operations (OpenEnumerateInstances and the other Open operations,
// PullInstancesWithPath, PullInstancePaths, CloseEnumeration, EnumerationCount).
//
// An open context runs its provider calls on a thread of its own, which writes each item as it is returned
// (an INSTANCEPATH or a VALUE.INSTANCEWITHPATH) into a bounded feed that the pulls take from. When the feed
// is full the provider's return call waits until a pull makes room, so a context holds at most a feed's worth
// of items however many the providers answer; an enumeration asks the provider of each further class only when
// every item before it has been pulled. Closing or expiring a context makes the provider's further returns
// fail, which ends its call, and waits for the thread. Contexts expire after their OperationTimeout without a
// pull (and are ended then, on a thread that waits for the next deadline), their number is bounded, and a
// context serves only the user and namespace that opened it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "server/schema/cim_model.h"

namespace kavel::cimom {

struct EnumerationLimits {
    std::chrono::seconds defaultTimeout{60};  // OperationTimeout when the client gives none
    std::chrono::seconds maxTimeout{600};     // a longer one (or 0, no time-out) is refused
    std::size_t maxContexts = 64;             // open at once
    std::size_t maxQueuedItems = 256;         // written and not yet pulled, per context
    std::size_t maxQueuedBytes = std::size_t{1} << 20;  // the same in bytes (one item is always let in)
};

// The items of one enumeration between the thread that writes them and the pulls that take them.
class ItemFeed {
public:
    ItemFeed(std::size_t maxItems, std::size_t maxBytes) : maxItems_(maxItems), maxBytes_(maxBytes) {}

    // The writer's side. push waits while the feed is full; false once the feed is closed (nobody pulls).
    bool push(std::string item);
    // Waits until every item pushed has been taken; false once the feed is closed.
    bool waitUntilTaken();
    void finish();
    void fail(CimError error);

    // The pulls' side. The next item, waiting until there is one; nullopt at the end. Throws the writer's
    // failure.
    std::optional<std::string> next();
    // Waits until an item is ready or the writer has finished; true when nothing more will come.
    bool atEnd();
    // The number of items still to be pulled when the writer has finished, after waiting until it has
    // finished or waits for room or for the pulls; nullopt when more may come.
    std::optional<std::size_t> countWhenKnown();
    // No more pulls: the writer's pushes answer false from now on.
    void close();

private:
    enum class Writer { Running, WaitingForRoom, WaitingForPulls, Finished };
    bool full() const;
    void waitForItemOrEnd(std::unique_lock<std::mutex> &lock);

    const std::size_t maxItems_;
    const std::size_t maxBytes_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::string> items_;
    std::size_t bytes_ = 0;
    Writer writer_ = Writer::Running;
    std::optional<CimError> failure_;
    bool closed_ = false;
};

struct EnumerationContext {
    std::string id;
    std::string nameSpace;
    std::string principal;
    bool paths = false;  // items are INSTANCEPATHs, else VALUE.INSTANCEWITHPATHs
    std::chrono::seconds timeout{60};
    std::chrono::steady_clock::time_point expires;

    explicit EnumerationContext(const EnumerationLimits &limits) : feed(limits.maxQueuedItems, limits.maxQueuedBytes) {}
    // Closes the feed and waits for the writer, whose provider call ends at its next return.
    ~EnumerationContext();
    EnumerationContext(const EnumerationContext &) = delete;
    EnumerationContext &operator=(const EnumerationContext &) = delete;

    // Runs write on a thread of its own; its failure (a CimError or another exception) goes to the feed.
    void start(std::function<void(ItemFeed &)> write);

    ItemFeed feed;

private:
    std::thread writer_;
};

class EnumerationContexts {
public:
    // Ends each context when it expires, on a thread of its own.
    explicit EnumerationContexts(EnumerationLimits limits = {});
    // Ends every open context.
    ~EnumerationContexts();
    EnumerationContexts(const EnumerationContexts &) = delete;
    EnumerationContexts &operator=(const EnumerationContexts &) = delete;

    const EnumerationLimits &limits() const { return limits_; }
    // Keeps a context until its next pull, under its id (a new unguessable one the first time; returned) and
    // a fresh deadline.
    // Throws CimError (server limits exceeded) when no more contexts may be open.
    std::string keep(std::unique_ptr<EnumerationContext> context);
    // Takes a context out for one pull, so no other request uses it meanwhile. Throws CimError (invalid
    // enumeration context) when there is none of that id for this user and namespace, or it expired, or (when
    // paths is given) it is not of that kind; the context stays open then.
    std::unique_ptr<EnumerationContext> take(const std::string &id, const std::string &nameSpace,
                                             const std::string &principal, std::optional<bool> paths = std::nullopt);
    std::size_t openCount() const;

private:
    using Contexts = std::map<std::string, std::unique_ptr<EnumerationContext>>;

    EnumerationLimits limits_;
    mutable std::mutex mutex_;
    Contexts contexts_;
    std::condition_variable deadlinesChanged_;
    bool stopping_ = false;
    std::thread expiry_;

    Contexts takeExpired();  // with mutex_ held; the caller ends them after letting go of it
    void endExpiredContexts();  // the expiry thread
};

}  // namespace kavel::cimom
