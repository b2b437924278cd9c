// The indication subscriptions of the object manager: CIM_IndicationFilter, CIM_ListenerDestinationCIMXML
// and CIM_IndicationSubscription instances, each owned by the user that created it and seen by that user
// alone. Filters, permanent destinations and the subscriptions to them are kept in the state directory
// and read again at start; transient destinations and their subscriptions live as long as the process.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/indications/destinations.h"
#include "server/schema/cim_model.h"

namespace kavel::cimom {
class Repository;
}

namespace kavel::indications {

inline constexpr const char *kFilterClass = "CIM_IndicationFilter";
inline constexpr const char *kDestinationClass = "CIM_ListenerDestinationCIMXML";
inline constexpr const char *kSubscriptionClass = "CIM_IndicationSubscription";
inline constexpr const char *kServiceClass = "CIM_IndicationService";
inline constexpr const char *kServiceCapabilitiesClass = "CIM_IndicationServiceCapabilities";

struct IndicationSettings {
    std::filesystem::path stateDirectory;  // empty: nothing is kept across restarts
    AllowedDestinations allowedDestinations;
    uint16_t deliveryRetryAttempts = 3;
    uint32_t deliveryRetryIntervalSeconds = 30;
    uint32_t maxDestinations = 256;
    uint32_t maxSubscriptions = 1024;
    // Indications waiting for one listener; more are dropped (counted and logged).
    uint32_t maxQueuedPerDestination = 1024;
    // Listener certificates are checked against these (PEM); empty: the system's trusted authorities.
    std::string listenerCaFile;
    // Off only for test setups with listeners whose certificates cannot be checked.
    bool verifyListenerCertificates = true;
    // How often each storage system's change log is read while anyone subscribes (milliseconds).
    uint32_t changePollMilliseconds = 1000;

    // SubscriptionRemovalTimeInterval: a listener that takes nothing for this long has the subscriptions to
    // it disabled (SubscriptionRemovalAction 3), whatever their OnFatalErrorPolicy.
    uint64_t subscriptionRemovalSeconds() const {
        return uint64_t{deliveryRetryIntervalSeconds} * (deliveryRetryAttempts + 1u);
    }
};

// OnFatalErrorPolicy of CIM_IndicationSubscription.
enum class FatalErrorPolicy { Ignore = 2, Disable = 3, Remove = 4 };

// An enabled subscription as delivery needs it: what its filter selects, from where, and to which listener.
struct ActiveSubscription {
    cimom::ObjectPath path;  // the subscription's
    std::string filterName;
    std::string query;
    std::vector<std::string> sourceNamespaces;
    // One queue each: the listener destination's canonical path and its URL, so that a destination made again
    // under the same name with another URL is another
    std::string destinationKey;
    cimom::ObjectPath destinationPath;
    std::string destination;     // its URL
    std::optional<int64_t> endsAt;  // seconds since the epoch, for a subscription with a SubscriptionDuration
};

// The subscriptions and destinations at one generation of the registry.
struct DeliveryView {
    uint64_t generation = 0;
    std::vector<ActiveSubscription> subscriptions;
    std::vector<std::string> destinationKeys;  // of every destination that exists, used or not
};

// Now as a CIM datetime in UTC.
std::string cimNow();
// A name no other has: "KAVEL:<what>:<64 random bits in hex>".
std::string generatedName(const std::string &what);

class SubscriptionRegistry {
public:
    // namespaces: where indications may come from (a filter's SourceNamespaces must be among them).
    SubscriptionRegistry(const cimom::Repository &repository, IndicationSettings settings, std::string hostName,
                         std::vector<std::string> namespaces);

    // Reads the kept subscriptions; a file that cannot be read is logged and left for the next write.
    void load();

    // The operations, as user. Each throws CimError with the DSP0200 status of a refusal.
    cimom::ObjectPath create(const std::string &user, cimom::Instance instance);
    cimom::Instance get(const std::string &user, const cimom::ObjectPath &path) const;
    std::vector<cimom::Instance> list(const std::string &user, std::string_view className) const;
    void modify(const std::string &user, const cimom::Instance &modified,
                const std::optional<std::vector<std::string>> &propertyList);
    void remove(const std::string &user, const cimom::ObjectPath &path);

    // What delivery works from; generation() changes with every change of the registry, so a reader keeps a
    // view until it does.
    DeliveryView deliveryView() const;
    uint64_t generation() const { return generation_.load(std::memory_order_acquire); }
    // True while any subscription is enabled: cheap, for sources to do nothing while nobody listens.
    bool anyEnabled() const { return enabledCount_.load(std::memory_order_relaxed) > 0; }
    // A listener of the subscription stayed unreachable: its OnFatalErrorPolicy is applied (kept in the state
    // directory, logged) and returned. Ignore when the subscription is gone.
    FatalErrorPolicy deliveryFailed(const cimom::ObjectPath &subscription);
    // A listener took nothing for the SubscriptionRemovalTimeInterval: every enabled subscription to the
    // destination is disabled (kept, logged).
    void destinationUnreachable(const cimom::ObjectPath &destination);

    const IndicationSettings &settings() const { return settings_; }
    const std::string &hostName() const { return hostName_; }

private:
    struct Entry {
        std::string owner;
        cimom::Instance instance;  // as GetInstance answers it, path in the home interop namespace
        bool predefined = false;   // one of the server's own filters: no owner, read by all, never changed
    };

    const cimom::Repository &repository_;
    IndicationSettings settings_;
    std::string hostName_;
    std::vector<std::string> namespaces_;
    mutable std::mutex mutex_;
    std::map<std::string, Entry> entries_;  // by canonical path
    std::atomic<uint64_t> generation_{1};
    std::atomic<size_t> enabledCount_{0};

    static std::string keyOf(const cimom::ObjectPath &path);
    const Entry *find(const std::string &user, const cimom::ObjectPath &path) const;
    void completeFilter(cimom::Instance &instance) const;
    void completeDestination(cimom::Instance &instance) const;
    void completeSubscription(const std::string &user, cimom::Instance &instance) const;
    void checkLimits(const std::string &className) const;
    void addPredefinedFilters();
    static void refuseChangeOfPredefined(const Entry &entry, const char *what);
    bool kept(const Entry &entry) const;
    void removeExpired();
    void save() const;
    // After every change of entries_, under the lock.
    void noteChange();
    void keepDeliveryChange();
};

}  // namespace kavel::indications
