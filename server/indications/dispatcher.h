// Delivery of indications to the listeners that subscribed to them. A source publishes an indication; the
// dispatcher matches it against every enabled subscription's filter and queues what the filter selects for
// the subscription's listener destination. Each destination has a bounded queue and a sender of its own,
// which posts export requests one at a time, in order, retrying as the indication service says and then
// applying the subscription's OnFatalErrorPolicy, so that a slow or dead listener holds up nobody else.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "server/indications/query.h"
#include "server/indications/subscriptions.h"
#include "server/schema/cim_model.h"

namespace kavel::cimom {
class Repository;
}

namespace kavel::indications {

class DestinationSender;
struct SharedCounts;

// What delivery has done since the start, for logs, tests and benchmarks.
struct DeliveryCounts {
    uint64_t queued = 0;     // indications queued for a listener
    uint64_t delivered = 0;  // export requests a listener accepted
    uint64_t failedAttempts = 0;
    uint64_t dropped = 0;    // given up: queue full, fatal error, destination gone
    uint64_t overflowed = 0; // of dropped: the queue was full
};

class IndicationDispatcher {
public:
    IndicationDispatcher(const cimom::Repository &repository, SubscriptionRegistry &registry);
    ~IndicationDispatcher();
    IndicationDispatcher(const IndicationDispatcher &) = delete;
    IndicationDispatcher &operator=(const IndicationDispatcher &) = delete;

    // Queues the indication for every enabled subscription whose filter takes it from sourceNamespace.
    // SourceInstance and PreviousInstance hold embedded instances as CIM-XML carries them (a string with
    // an INSTANCE element, see cimom::embeddedInstance). Never blocks on a listener; thread-safe.
    void publish(const std::string &sourceNamespace, cimom::Instance indication);

    // True while any subscription is enabled: sources need not build indications otherwise.
    bool anySubscription() const { return registry_.anyEnabled(); }

    // Ends every sender without waiting for listeners; what is queued is dropped. Publish does nothing after.
    void stop();

    DeliveryCounts counts() const;

private:
    struct CompiledSubscription {
        ActiveSubscription active;
        Query query;
    };

    const cimom::Repository &repository_;
    SubscriptionRegistry &registry_;
    std::string contextPrefix_;  // unique to this start: the SequenceContext of each destination begins with it
    mutable std::mutex mutex_;
    uint64_t generation_ = 0;
    std::vector<CompiledSubscription> subscriptions_;
    std::map<std::string, std::shared_ptr<DestinationSender>> senders_;  // by destination key
    uint64_t nextSender_ = 0;
    bool stopped_ = false;
    std::shared_ptr<SharedCounts> counts_;

    // Follows the registry's changes; senders of destinations that are gone are stopped and handed back.
    void refresh(std::vector<std::shared_ptr<DestinationSender>> &retired);
    std::shared_ptr<DestinationSender> senderFor(const ActiveSubscription &subscription);
};

}  // namespace kavel::indications
