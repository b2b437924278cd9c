// One listener destination's queue and the thread that empties it: export requests posted one at a time,
// in the order queued, each retried until the listener takes it or the attempts are spent.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "server/indications/destinations.h"
#include "server/indications/subscriptions.h"
#include "server/schema/cim_model.h"

namespace kavel::indications {

// Counted across all destinations.
struct SharedCounts {
    std::atomic<uint64_t> queued{0};
    std::atomic<uint64_t> delivered{0};
    std::atomic<uint64_t> failedAttempts{0};
    std::atomic<uint64_t> dropped{0};
    std::atomic<uint64_t> overflowed{0};
};

struct SenderSettings {
    AllowedDestinations allowed;  // checked again before every attempt: a name may resolve elsewhere later
    uint16_t retryAttempts = 3;
    uint32_t retryIntervalMilliseconds = 30000;
    size_t maxQueued = 1024;
    std::string caFile;
    bool verifyCertificates = true;
    long connectTimeoutMilliseconds = 10000;
    long requestTimeoutMilliseconds = 30000;
    // A listener that takes nothing for this long (since the first attempt it did not take) is unreachable.
    std::chrono::milliseconds unreachableAfter{120000};
};

// What becomes of the subscriptions of a listener that does not take their indications.
struct DeliveryOutcomes {
    // An indication of the subscription was given up: its OnFatalErrorPolicy, applied.
    std::function<FatalErrorPolicy(const cimom::ObjectPath &subscription)> failed;
    // The listener is unreachable: the subscriptions to it are disabled.
    std::function<void()> unreachable;
};

class DestinationSender {
public:
    DestinationSender(std::string url, std::string sequenceContext, SenderSettings settings,
                      DeliveryOutcomes outcomes, std::shared_ptr<SharedCounts> counts);
    // Stops and joins.
    ~DestinationSender();
    DestinationSender(const DestinationSender &) = delete;
    DestinationSender &operator=(const DestinationSender &) = delete;

    // Gives the indication its SequenceContext and SequenceNumber and queues it; false when the queue is
    // full and it was dropped (its number is used all the same, so that the listener sees the gap).
    bool enqueue(cimom::Instance indication, cimom::ObjectPath subscription);
    // Ends the thread without waiting for the listener; an export request under way is abandoned.
    void stop();

    const std::string &url() const { return url_; }

private:
    struct Pending {
        cimom::Instance indication;
        cimom::ObjectPath subscription;
    };

    const std::string url_;
    const std::string sequenceContext_;
    const SenderSettings settings_;
    const DeliveryOutcomes outcomes_;
    std::shared_ptr<SharedCounts> counts_;

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Pending> queue_;
    int64_t nextSequenceNumber_ = 0;
    uint64_t nextMessageId_ = 1;
    uint64_t overflowStreak_ = 0;  // indications dropped since the queue was last not full
    std::atomic<bool> stopping_{false};
    void *multi_ = nullptr;  // the CURLM the thread waits in, woken by stop()
    std::thread thread_;

    void run();
    bool waitForWork();
    bool post(void *easy, const std::string &body, bool logFailure);
    bool waitBeforeRetry();
    void dropSubscription(const cimom::ObjectPath &subscription);
    void dropAll();
};

}  // namespace kavel::indications
