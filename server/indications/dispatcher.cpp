/*
 * Matches each published indication against the enabled subscriptions and hands what their filters
 * select to the sender of each destination. publish() does all this under mutex_: refresh() first
 * brings the parsed queries and the senders in line with the registry, then senderFor() finds or
 * makes the sender that queues the copy. Senders report failures straight to the registry, which
 * must therefore outlive them. stop() takes the senders out under the lock but ends them outside
 * it.
 */
#include "server/indications/dispatcher.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <random>

#include <pugixml.hpp>
#include <spdlog/spdlog.h>

#include "server/indications/destination_sender.h"
#include "server/indications/filter_match.h"
#include "server/cimxml/cimxml.h"
#include "server/schema/repository.h"

namespace kavel::indications {

using cimom::CimType;
using cimom::Instance;
using cimom::Value;

namespace {

// Two 32-bit draws, each padded to eight digits, give 16 characters; the buffer has room for them
// and the terminating null.
std::string randomHex() {
    std::random_device random;
    char buffer[24];
    std::snprintf(buffer, sizeof buffer, "%08x%08x", random(), random());
    return buffer;
}

// The instance an embedded-instance property holds; nullopt when it holds none or not one that reads.
std::optional<Instance> embeddedIn(const Instance &indication, std::string_view name) {
    const cimom::Property *property = indication.findProperty(name);
    if (!property || property->value.isNull || property->value.isArray || property->value.items.empty())
        return std::nullopt;
    pugi::xml_document document;
    const std::string &text = property->value.items.front();
    if (!document.load_buffer(text.data(), text.size())) return std::nullopt;
    try {
        return cimom::parseInstance(document.child("INSTANCE"));
    } catch (const cimom::CimError &) {
        return std::nullopt;
    }
}

// The embedded instances of the indication are written as its class declares them.
void markEmbeddedProperties(Instance &indication, const cimom::Repository &repository) {
    // A class the repository does not know leaves the indication as it came.
    const cimom::CimClass *cls = repository.findClass(indication.className);
    if (!cls) return;
    for (auto &property : indication.properties)
        if (const cimom::Property *declared = cls->findProperty(property.name)) cimom::markEmbedded(property, *declared);
}

bool listed(const std::vector<std::string> &names, const std::string &name) {
    return std::any_of(names.begin(), names.end(), [&](const std::string &each) { return cimom::iequals(each, name); });
}

int64_t nowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

IndicationDispatcher::IndicationDispatcher(const cimom::Repository &repository, SubscriptionRegistry &registry)
    : repository_(repository),
      registry_(registry),
      contextPrefix_("KAVEL:" + randomHex() + ":"),
      counts_(std::make_shared<SharedCounts>()) {
    // libcurl's global setup belongs to the process, not to one dispatcher, so it runs once
    // however many are constructed.
    static std::once_flag curlReady;
    std::call_once(curlReady, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

IndicationDispatcher::~IndicationDispatcher() { stop(); }

// Every sender is told to stop before the first one is destroyed, so they wind down side by side
// instead of one after another. A second call finds the map empty and does nothing, which lets the
// destructor call it again.
void IndicationDispatcher::stop() {
    std::map<std::string, std::shared_ptr<DestinationSender>> ended;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopped_ = true;
        ended.swap(senders_);
    }
    for (auto &[key, sender] : ended) sender->stop();
    // the senders join here, each already told to end
}

// Each counter is read on its own without a lock, so the figures may be from slightly different
// moments while senders are at work.
DeliveryCounts IndicationDispatcher::counts() const {
    DeliveryCounts counts;
    counts.queued = counts_->queued;
    counts.delivered = counts_->delivered;
    counts.failedAttempts = counts_->failedAttempts;
    counts.dropped = counts_->dropped;
    counts.overflowed = counts_->overflowed;
    return counts;
}

// Call with mutex_ held. It does nothing while the registry's generation is the one last seen,
// which keeps the usual publish() cheap.
void IndicationDispatcher::refresh(std::vector<std::shared_ptr<DestinationSender>> &retired) {
    if (registry_.generation() == generation_) return;
    DeliveryView view = registry_.deliveryView();
    subscriptions_.clear();
    for (auto &active : view.subscriptions) {
        try {
            // The query is parsed before active is moved from, so the message below can still name
            // the path when parsing fails. Only that subscription is left out.
            Query query = parseQuery(active.query);
            subscriptions_.push_back(CompiledSubscription{std::move(active), std::move(query)});
        } catch (const QueryError &error) {
            spdlog::error("indications: the filter of {} does not read ({}): nothing is delivered for it",
                          active.path.toString(), error.what());
        }
    }
    for (auto sender = senders_.begin(); sender != senders_.end();) {
        bool exists = std::find(view.destinationKeys.begin(), view.destinationKeys.end(), sender->first) !=
                      view.destinationKeys.end();
        if (exists) {
            ++sender;
            continue;
        }
        // The sender is told to end here but destroyed by the caller, because its destructor joins
        // a thread and that must not happen under mutex_.
        sender->second->stop();
        retired.push_back(std::move(sender->second));
        sender = senders_.erase(sender);
    }
    // The generation that came with the view, not a fresh reading: a change made since the view
    // was taken then still shows as a difference at the next publish().
    generation_ = view.generation;
}

std::shared_ptr<DestinationSender> IndicationDispatcher::senderFor(const ActiveSubscription &subscription) {
    // Subscriptions with the same destination key share one sender and so one queue. The lookup
    // inserts an empty pointer for a new key, which the code below fills through the reference.
    auto &sender = senders_[subscription.destinationKey];
    if (sender) return sender;
    const IndicationSettings &settings = registry_.settings();
    SenderSettings senderSettings;
    senderSettings.allowed = settings.allowedDestinations;
    senderSettings.retryAttempts = settings.deliveryRetryAttempts;
    senderSettings.retryIntervalMilliseconds = settings.deliveryRetryIntervalSeconds * 1000;
    senderSettings.maxQueued = settings.maxQueuedPerDestination;
    senderSettings.caFile = settings.listenerCaFile;
    senderSettings.verifyCertificates = settings.verifyListenerCertificates;
    senderSettings.unreachableAfter = std::chrono::seconds(settings.subscriptionRemovalSeconds());
    SubscriptionRegistry &registry = registry_;
    // The path is captured by value because the subscription belongs to subscriptions_, which
    // refresh() clears while the sender lives on.
    DeliveryOutcomes outcomes{
        [&registry](const cimom::ObjectPath &path) { return registry.deliveryFailed(path); },
        [&registry, destination = subscription.destinationPath] { registry.destinationUnreachable(destination); }};
    // The number never repeats within a dispatcher, so a destination removed and added again gets
    // a new SequenceContext, and its sequence numbers can start over without clashing.
    sender = std::make_shared<DestinationSender>(subscription.destination,
                                                 contextPrefix_ + std::to_string(++nextSender_),
                                                 std::move(senderSettings), std::move(outcomes), counts_);
    return sender;
}

void IndicationDispatcher::publish(const std::string &sourceNamespace, Instance indication) {
    if (!registry_.anyEnabled()) return;
    // Declared before the lock so that it is destroyed after it: the joins then happen with mutex_
    // free.
    std::vector<std::shared_ptr<DestinationSender>> retired;  // ended after the lock is let go
    std::lock_guard<std::mutex> lock(mutex_);
    // Without this test a publish() after stop() would create senders anew.
    if (stopped_) return;
    refresh(retired);
    markEmbeddedProperties(indication, repository_);
    std::optional<Instance> source, previous;
    bool read = false;
    int64_t now = nowSeconds();
    auto isA = [this](std::string_view className, std::string_view ancestor) {
        return repository_.isA(className, ancestor);
    };
    for (const auto &subscription : subscriptions_) {
        const ActiveSubscription &active = subscription.active;
        // The end time is exclusive: a subscription ending at second 1000 still gets an indication
        // at 999 but not at 1000.
        if (active.endsAt && *active.endsAt <= now) continue;
        if (!listed(active.sourceNamespaces, sourceNamespace)) continue;
        // The embedded instances are parsed once, and only when some subscription gets past the
        // time and namespace tests.
        if (!read) {
            source = embeddedIn(indication, "SourceInstance");
            previous = embeddedIn(indication, "PreviousInstance");
            read = true;
        }
        IndicationFacts facts{&indication, source ? &*source : nullptr, previous ? &*previous : nullptr};
        if (!matches(subscription.query, facts, isA)) continue;
        // A copy for this subscription; matching used the full indication, so a condition may test
        // properties the query does not select. The filter name is set after the selection and is
        // sent whatever the query lists.
        Instance chosen = selected(subscription.query, indication);
        chosen.set("IndicationFilterName", Value::scalar(CimType::String, active.filterName));
        senderFor(active)->enqueue(std::move(chosen), active.path);
    }
}

}  // namespace kavel::indications
