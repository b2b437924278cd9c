/*
 * Serves filters, listener destinations, subscriptions and the indication service itself as CIM
 * instances through a CMPI instance provider built into the server. A request enters through a
 * static function of the table, which recovers the Handler and runs the matching member under
 * guarded(). The two service classes are answered from the settings, the rest by the
 * SubscriptionRegistry on behalf of the calling principal. IndicationProviders owns the Handler
 * and the dispatcher, which share that registry; registerWith() loads it and then offers the
 * provider to the manager.
 */
#include "server/indications/indication_provider.h"

#include "broker.h"
#include "server/cimxml/cim_status.h"
#include "server/providers/builtin_provider.h"
#include "server/providers/interop_namespaces.h"
#include "server/providers/cmpi_bridge.h"
#include "server/providers/providers.h"
#include "server/schema/repository.h"

namespace kavel::indications {

using cimom::CimError;
using cimom::CimType;
using cimom::Instance;
using cimom::ObjectPath;
using cimom::Value;

namespace {

// Used as the service's Name key and as the start of the capabilities' InstanceID, so changing it
// changes the paths of both instances.
constexpr const char *kServiceName = "KAVEL:indication-service";

// A std::string must not be built from a null pointer; null becomes empty text.
std::string textOf(const char *chars) { return chars ? chars : ""; }

// An entry may come as plain characters or as a CMPI string, and both are read. A missing entry,
// or one of another type, gives empty text, so callers cannot tell it from an empty one.
std::string contextEntry(const CMPIContext *ctx, const char *name) {
    CMPIData entry = ctx->ft->getEntry(ctx, name, nullptr);
    if (entry.type == CMPI_chars && entry.value.chars) return entry.value.chars;
    if (entry.type != CMPI_string || !entry.value.string) return "";
    return textOf(entry.value.string->ft->getCharPtr(entry.value.string, nullptr));
}

cimom::Property property(const std::string &name, Value value) {
    return cimom::propertyOf(name, std::move(value));
}

Value text(const std::string &value) { return Value::scalar(CimType::String, value); }
// Values are carried as text whatever their CIM type: 3 becomes the string 3 with the type beside
// it.
Value number(CimType type, long long value) { return Value::scalar(type, std::to_string(value)); }
Value flag(bool value) { return Value::scalar(CimType::Boolean, value ? "true" : "false"); }

}  // namespace

// The only place the service's keys are put together: serviceInstances() copies them into the
// instance's properties, and get() compares a client's path with the result. The host part stays
// empty.
ObjectPath indicationServicePath(const std::string &hostName, const std::string &nameSpace) {
    return ObjectPath{"", nameSpace, kServiceClass,
                      {{"CreationClassName", text(kServiceClass)},
                       {"Name", text(kServiceName)},
                       {"SystemCreationClassName", text("CIM_ComputerSystem")},
                       {"SystemName", text(hostName)}}};
}

// Unlike the service's path this one carries no host name: its single key is
// KAVEL:indication-service:capabilities.
ObjectPath indicationServiceCapabilitiesPath(const std::string &nameSpace) {
    return ObjectPath{"", nameSpace, kServiceCapabilitiesClass,
                      {{"InstanceID", text(std::string(kServiceName) + ":capabilities")}}};
}

// The provider behind the function table. It owns the registry, and its CMPIInstanceMI points back
// at it, so it has to stay at one address for as long as the table may be called.
class IndicationProviders::Handler {
public:
    Handler(const cimom::Repository &repository, broker::Broker &broker, IndicationSettings settings,
            std::string hostName, std::vector<std::string> sourceNamespaces)
        : repository_(repository),
          broker_(broker),
          registry_(repository, std::move(settings), std::move(hostName), std::move(sourceNamespaces)) {
        // The handle is what of() later casts back to a Handler; the function table is static and
        // shared.
        instanceMI_ = CMPIInstanceMI{this, &instanceFT_};
    }

    CMPIInstanceMI *instanceMI() { return &instanceMI_; }
    SubscriptionRegistry &registry() { return registry_; }
    // Set this before requests are served: subscribed_ is read without a lock in noteSubscribed().
    void whenSubscribed(std::function<void()> subscribed) { subscribed_ = std::move(subscribed); }

private:
    const cimom::Repository &repository_;
    broker::Broker &broker_;
    SubscriptionRegistry registry_;
    std::function<void()> subscribed_;
    CMPIInstanceMI instanceMI_{};
    static const CMPIInstanceMIFT instanceFT_;

    // Valid only for an MI whose handle the constructor above has set, as the cast checks nothing.
    static Handler &of(const void *hdl) { return *static_cast<Handler *>(const_cast<void *>(hdl)); }

    CMPIStatus failure(int code, const std::string &message) { return cimom::failureStatus(broker_, code, message); }

    // Runs an MI call, turning what it throws into its status.
    template <typename Body>
    CMPIStatus guarded(Body &&body) {
        // The callers are entries of a C function table, where no exception may pass out to the
        // broker.
        return cimom::guardedStatus(broker_, "indications", std::forward<Body>(body));
    }

    // The service and its capabilities: what the registry enforces, none of it settable.
    std::vector<Instance> serviceInstances(const std::string &className, const std::string &nameSpace) const {
        const IndicationSettings &settings = registry_.settings();
        Instance instance;
        if (cimom::iequals(className, kServiceClass)) {
            instance.className = kServiceClass;
            instance.path = indicationServicePath(registry_.hostName(), nameSpace);
            // The keys are repeated as properties from the path itself, so that the two cannot
            // disagree.
            for (const auto &key : instance.path.keys) instance.properties.push_back(property(key.name, key.value));
            // OperationalStatus is an array, which text() and number() do not make. It starts as a
            // null array, so the null flag has to be cleared for the item to count.
            Value status = Value::null(CimType::Uint16, true);
            status.isNull = false;
            status.items = {"2"};
            // The retry and removal figures come from the same settings that the dispatcher's
            // senderFor() gives each sender, so clients read what is in force. Units differ: a
            // retry interval of 30 is reported in seconds here and handed to the sender as 30000
            // milliseconds.
            for (auto &other : {property("ElementName", text("KAVEL indication service")),
                                property("OperationalStatus", status), property("EnabledState", number(CimType::Uint16, 2)),
                                property("RequestedState", number(CimType::Uint16, 12)),
                                property("EnabledDefault", number(CimType::Uint16, 2)), property("Started", flag(true)),
                                property("FilterCreationEnabled", flag(true)),
                                property("DeliveryRetryAttempts", number(CimType::Uint16, settings.deliveryRetryAttempts)),
                                property("DeliveryRetryInterval",
                                         number(CimType::Uint32, settings.deliveryRetryIntervalSeconds)),
                                // 3: a subscription whose listener stays unreachable is disabled
                                property("SubscriptionRemovalAction", number(CimType::Uint16, 3)),
                                property("SubscriptionRemovalTimeInterval",
                                         number(CimType::Uint32, settings.subscriptionRemovalSeconds()))})
                instance.properties.push_back(other);
            return {instance};
        }
        if (cimom::iequals(className, kServiceCapabilitiesClass)) {
            instance.className = kServiceCapabilitiesClass;
            instance.path = indicationServiceCapabilitiesPath(nameSpace);
            // The path has a single key, so the front one is the InstanceID. Subscriptions are
            // reported as persisted only when a state directory is configured.
            instance.properties = {property("InstanceID", instance.path.keys.front().value),
                                   property("ElementName", text("KAVEL indication service capabilities")),
                                   property("FilterCreationEnabledIsSettable", flag(false)),
                                   property("DeliveryRetryAttemptsIsSettable", flag(false)),
                                   property("DeliveryRetryIntervalIsSettable", flag(false)),
                                   property("SubscriptionRemovalActionIsSettable", flag(false)),
                                   property("SubscriptionRemovalTimeIntervalIsSettable", flag(false)),
                                   property("MaxListenerDestinations", number(CimType::Uint32, settings.maxDestinations)),
                                   property("MaxActiveSubscriptions", number(CimType::Uint32, settings.maxSubscriptions)),
                                   property("SubscriptionsPersisted", flag(!settings.stateDirectory.empty()))};
            return {instance};
        }
        return {};
    }

    static bool isServiceClass(const std::string &className) {
        return cimom::iequals(className, kServiceClass) || cimom::iequals(className, kServiceCapabilitiesClass);
    }

    // The service classes are answered without regard to the principal; for the others the
    // registry is given the principal and decides what to list. The namespace is then overwritten
    // with the requested one, so that the paths a client gets back work where it asked.
    std::vector<Instance> instances(const CMPIContext *ctx, const std::string &className, const std::string &nameSpace) {
        if (isServiceClass(className)) return serviceInstances(className, nameSpace);
        std::vector<Instance> found = registry_.list(contextEntry(ctx, CMPIPrincipal), className);
        for (auto &instance : found) instance.path.nameSpace = nameSpace;
        return found;
    }

    void returnInstances(const CMPIResult *result, const std::vector<Instance> &instances, bool namesOnly) {
        cimom::returnInstances(broker_, repository_, result, instances, namesOnly);
    }

    // A path that arrives without a namespace takes the one the request was made in, from the
    // context. The members that answer with instances or paths rely on this to fill in the
    // namespace.
    ObjectPath pathOf(const CMPIContext *ctx, const CMPIObjectPath *op) {
        cimom::CmpiBridge bridge(broker_.cmpi(), repository_);
        ObjectPath path = bridge.fromObjectPath(op);
        if (path.nameSpace.empty()) path.nameSpace = contextEntry(ctx, CMPIInitNameSpace);
        return path;
    }

    // Names and full instances take the same way and differ only in the flag, so both enumerations
    // cover the same objects.
    void enumerate(const CMPIContext *ctx, const CMPIResult *result, const CMPIObjectPath *classPath, bool namesOnly) {
        ObjectPath requested = pathOf(ctx, classPath);
        returnInstances(result, instances(ctx, requested.className, requested.nameSpace), namesOnly);
    }

    // A service path is checked against the instance built for its class; any other goes to the
    // registry under the caller's principal.
    void get(const CMPIContext *ctx, const CMPIResult *result, const CMPIObjectPath *op) {
        ObjectPath path = pathOf(ctx, op);
        if (isServiceClass(path.className)) {
            for (auto &instance : serviceInstances(path.className, path.nameSpace)) {
                ObjectPath a = instance.path, b = path;
                // The host is cleared on copies of both paths, so a client that puts a host in its
                // path still finds the instance. Namespace and keys are still compared: a wrong
                // SystemName ends in the not found error below.
                a.host.clear(), b.host.clear();
                if (a.canonical() == b.canonical()) return returnInstances(result, {instance}, false);
            }
            throw CimError{cimom::kCimErrNotFound, "no instance " + path.toString()};
        }
        Instance instance = registry_.get(contextEntry(ctx, CMPIPrincipal), path);
        instance.path.nameSpace = path.nameSpace;
        returnInstances(result, {instance}, false);
    }

    // Nothing is returned through the result unless the registry accepts the instance: what it
    // throws skips the rest and becomes the status in guarded().
    void create(const CMPIContext *ctx, const CMPIResult *result, const CMPIObjectPath *op, const CMPIInstance *inst) {
        cimom::CmpiBridge bridge(broker_.cmpi(), repository_);
        Instance instance = bridge.fromInstance(inst);
        ObjectPath where = pathOf(ctx, op);
        // The class comes from the object path of the request, whatever the instance itself says.
        instance.className = where.className;
        ObjectPath created = registry_.create(contextEntry(ctx, CMPIPrincipal), std::move(instance));
        // Before the path is returned, so that the sources are already told when the client learns
        // its request succeeded.
        noteSubscribed();
        // The path is the one the registry gives, put into the namespace the client used.
        created.nameSpace = where.nameSpace;
        result->ft->returnObjectPath(result, bridge.toObjectPath(created));
        result->ft->returnDone(result);
    }

    void modify(const CMPIContext *ctx, const CMPIObjectPath *op, const CMPIInstance *inst, const char **properties) {
        cimom::CmpiBridge bridge(broker_.cmpi(), repository_);
        Instance instance = bridge.fromInstance(inst);
        // The object path says which instance is changed; the path and class inside the instance
        // sent are replaced by it.
        instance.path = pathOf(ctx, op);
        instance.className = instance.path.className;
        // No property list and an empty one are kept apart: a null pointer leaves the optional
        // without a value, while an array holding just its closing null gives a list of no names.
        std::optional<std::vector<std::string>> list;
        if (properties) {
            list.emplace();
            for (const char **name = properties; *name; ++name) list->push_back(*name);
        }
        registry_.modify(contextEntry(ctx, CMPIPrincipal), instance, list);
        // A change can enable a subscription just as creating one can.
        noteSubscribed();
    }

    // The sources start telling now, so that the subscriber is told of every change after the answer.
    void noteSubscribed() {
        // This runs after every create and modify, also of a filter or destination, and calls
        // whenever any subscription is enabled. The callback must therefore bear being called
        // again when the sources already tell.
        if (subscribed_ && registry_.anyEnabled()) subscribed_();
    }

    void remove(const CMPIContext *ctx, const CMPIObjectPath *op) {
        ObjectPath path = pathOf(ctx, op);
        // The service instances are built on request and are not in the registry, so the refusal
        // has to come before it is asked.
        if (isServiceClass(path.className))
            throw CimError{cimom::kCimErrNotSupported, "the indication service cannot be deleted"};
        registry_.remove(contextEntry(ctx, CMPIPrincipal), path);
    }

    // ---- the CMPI function table

    static CMPIStatus cleanup(CMPIInstanceMI *, const CMPIContext *, CMPIBoolean) { return {CMPI_RC_OK, nullptr}; }
    // Like the entries below, it only finds its Handler and passes the call on under guarded();
    // the work is in the members above.
    static CMPIStatus enumerateInstanceNames(CMPIInstanceMI *mi, const CMPIContext *ctx, const CMPIResult *rslt,
                                             const CMPIObjectPath *classPath) {
        Handler &self = of(mi->hdl);
        return self.guarded([&] { self.enumerate(ctx, rslt, classPath, true); });
    }
    // The property list is not passed on: full instances are handed to returnInstances().
    static CMPIStatus enumerateInstances(CMPIInstanceMI *mi, const CMPIContext *ctx, const CMPIResult *rslt,
                                         const CMPIObjectPath *classPath, const char **) {
        Handler &self = of(mi->hdl);
        return self.guarded([&] { self.enumerate(ctx, rslt, classPath, false); });
    }
    static CMPIStatus getInstance(CMPIInstanceMI *mi, const CMPIContext *ctx, const CMPIResult *rslt,
                                  const CMPIObjectPath *op, const char **) {
        Handler &self = of(mi->hdl);
        return self.guarded([&] { self.get(ctx, rslt, op); });
    }
    static CMPIStatus createInstance(CMPIInstanceMI *mi, const CMPIContext *ctx, const CMPIResult *rslt,
                                     const CMPIObjectPath *op, const CMPIInstance *inst) {
        Handler &self = of(mi->hdl);
        return self.guarded([&] { self.create(ctx, rslt, op, inst); });
    }
    // The result goes unused, since a modification answers with its status alone.
    static CMPIStatus modifyInstance(CMPIInstanceMI *mi, const CMPIContext *ctx, const CMPIResult *,
                                     const CMPIObjectPath *op, const CMPIInstance *inst, const char **properties) {
        Handler &self = of(mi->hdl);
        return self.guarded([&] { self.modify(ctx, op, inst, properties); });
    }
    static CMPIStatus deleteInstance(CMPIInstanceMI *mi, const CMPIContext *ctx, const CMPIResult *,
                                     const CMPIObjectPath *op) {
        Handler &self = of(mi->hdl);
        return self.guarded([&] { self.remove(ctx, op); });
    }
    // Reports the refusal directly; there is no work to put under guarded().
    static CMPIStatus execQuery(CMPIInstanceMI *mi, const CMPIContext *, const CMPIResult *, const CMPIObjectPath *,
                                const char *, const char *) {
        return of(mi->hdl).failure(cimom::kCimErrNotSupported, "queries are not supported");
    }
    static CMPIStatus enumerateInstancesFiltered(CMPIInstanceMI *mi, const CMPIContext *, const CMPIResult *,
                                                 const CMPIObjectPath *, const char **, const char *, const char *,
                                                 CMPIBoolean) {
        return of(mi->hdl).failure(cimom::kCimErrNotSupported, "queries are not supported");
    }
};

// The entries are positional and must follow the order of CMPIInstanceMIFT. enumerateInstances and
// getInstance have the same signature, so the compiler would not notice if they were swapped.
const CMPIInstanceMIFT IndicationProviders::Handler::instanceFT_ = {
    CMPICurrentVersion, CMPICurrentVersion, "KAVEL_IndicationService", cleanup, enumerateInstanceNames,
    enumerateInstances, getInstance, createInstance, modifyInstance, deleteInstance, execQuery,
    enumerateInstancesFiltered};

// The dispatcher is built from the registry inside the handler, so handler_ has to be initialized
// first, which means declared first in the class: members follow that order, not the one written
// here.
IndicationProviders::IndicationProviders(const cimom::Repository &repository, broker::Broker &broker,
                                         IndicationSettings settings, std::string hostName,
                                         std::vector<std::string> sourceNamespaces)
    : handler_(std::make_unique<Handler>(repository, broker, std::move(settings), std::move(hostName),
                                         std::move(sourceNamespaces))),
      dispatcher_(std::make_unique<IndicationDispatcher>(repository, handler_->registry())) {}

// Defined here because Handler is complete only in this file, and std::unique_ptr needs the
// complete type to delete it. Members go in reverse order of declaration, so the dispatcher ends
// its senders while the registry they report to still exists.
IndicationProviders::~IndicationProviders() = default;

SubscriptionRegistry &IndicationProviders::registry() { return handler_->registry(); }

// The callback runs on the thread of the request that created or changed something, inside
// guarded(), so the client waits for it.
void IndicationProviders::whenSubscribed(std::function<void()> subscribed) {
    handler_->whenSubscribed(std::move(subscribed));
}

// Loads the stored state before the provider is added, so that no request meets a registry still
// empty. If loading throws, nothing is registered.
void IndicationProviders::registerWith(cimom::ProviderManager &providers) {
    handler_->registry().load();
    auto provider = std::make_unique<cimom::LoadedProvider>();
    provider->registration.name = "KAVEL_IndicationService";
    // One MI serves all five classes; the Handler tells them apart by the class name of each
    // request.
    provider->registration.classes = {kFilterClass, kDestinationClass, kSubscriptionClass, kServiceClass,
                                      kServiceCapabilitiesClass};
    provider->registration.namespaces = cimom::interopNamespaces();
    provider->registration.instance = true;
    // A bare pointer into the handler: this object must live as long as the manager may call the
    // provider.
    provider->instanceMI = handler_->instanceMI();
    providers.addBuiltIn(std::move(provider));
}

}  // namespace kavel::indications
