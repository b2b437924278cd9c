// The indication service as the object manager serves it in the interop namespaces: a built-in instance
// provider of the subscription classes (over the registry), CIM_IndicationService and its capabilities.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "server/indications/dispatcher.h"
#include "server/indications/subscriptions.h"

namespace kavel::broker {
class Broker;
}

namespace kavel::cimom {
class ProviderManager;
class Repository;
}  // namespace kavel::cimom

namespace kavel::indications {

// The paths of the one indication service of the object manager on the host and of its capabilities.
cimom::ObjectPath indicationServicePath(const std::string &hostName, const std::string &nameSpace);
cimom::ObjectPath indicationServiceCapabilitiesPath(const std::string &nameSpace);

class IndicationProviders {
public:
    IndicationProviders(const cimom::Repository &repository, broker::Broker &broker, IndicationSettings settings,
                        std::string hostName, std::vector<std::string> sourceNamespaces);
    ~IndicationProviders();
    IndicationProviders(const IndicationProviders &) = delete;
    IndicationProviders &operator=(const IndicationProviders &) = delete;

    // Restores the kept subscriptions and hands the provider to the manager.
    void registerWith(cimom::ProviderManager &providers);
    SubscriptionRegistry &registry();
    // Where sources publish indications for the subscriptions of the registry.
    IndicationDispatcher &dispatcher() { return *dispatcher_; }
    // Called after a subscription is made or changed while one is enabled, before the call is answered.
    void whenSubscribed(std::function<void()> subscribed);

    class Handler;

private:
    std::unique_ptr<Handler> handler_;
    std::unique_ptr<IndicationDispatcher> dispatcher_;  // ends before the registry it reads
};

}  // namespace kavel::indications
