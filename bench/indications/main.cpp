// Indications and method calls: whether listeners that answer slowly cost the method calls anything, and how
// long a change takes to reach a listener. A fresh product (simulator seeded in bulk, one LUN per view, a new
// object manager) and
//   - calls per second of the mixed round of the method benchmark (a view made, a LUN added and hidden, the
//     view deleted, the service read) at --clients clients, with no subscription and with --listeners
//     subscriptions (each to a listener of its own that answers every export request after --answer-ms),
//     --rounds times with the two taking turns, as the median of the rounds;
//   - the time from a view's ExposePaths answer to the export of its InstCreation at a listener that answers
//     at once (p50, p99 over --latency-calls views made one after the other).
// Then the target, met or missed: the calls per second with the subscriptions within 10 % of those without.
// Loopback only; every step is bounded by a call count and a time limit.
//
//     cimserver_indications [--groups 1000] [--clients 4] [--seconds 5] [--rounds 3] [--listeners 10]
//                           [--answer-ms 200] [--latency-calls 50] [--server-settings TOML]
#include "bench/support/seeded_groups.h"
#include "bench/support/view_calls.h"
#include "cimxml_client.h"
#include "cimxml_listener.h"
#include "product.h"

#include <pugixml.hpp>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace kavel::e2e;
using namespace kavel::bench;
using Clock = std::chrono::steady_clock;

constexpr unsigned kLunCount = 64;  // the LUNs the benchmark's own calls map, of those seeded
constexpr const char *kInterop = "interop";

struct Settings {
    unsigned groups = 1000;
    unsigned clients = 4;
    std::chrono::seconds stepLimit{5};
    unsigned rounds = 3;
    unsigned listeners = 10;
    std::chrono::milliseconds answerDelay{200};
    unsigned latencyCalls = 50;
    std::string serverSettings;
};

std::string property(const std::string &name, const std::string &type, const std::string &value) {
    return "<PROPERTY NAME=\"" + name + "\" TYPE=\"" + type + "\"><VALUE>" + escapeXml(value) + "</VALUE></PROPERTY>";
}

std::string reference(const std::string &name, const std::string &instanceName) {
    return "<PROPERTY.REFERENCE NAME=\"" + name + "\"><VALUE.REFERENCE>" + instanceName +
           "</VALUE.REFERENCE></PROPERTY.REFERENCE>";
}

// Subscriptions made and taken apart through the interop namespace, as a client makes them.
class Subscriber {
public:
    explicit Subscriber(const Product &product) : http_(product.cimUrl(), product.user(), product.password()) {}

    // A filter of the query: its instance name.
    std::string filter(const std::string &name, const std::string &query) {
        return create("<INSTANCE CLASSNAME=\"CIM_IndicationFilter\">" + property("Name", "string", name) +
                      property("Query", "string", query) + property("QueryLanguage", "string", "WQL") +
                      "</INSTANCE>");
    }
    std::string destination(const std::string &name, const std::string &url) {
        return create("<INSTANCE CLASSNAME=\"CIM_ListenerDestinationCIMXML\">" + property("Name", "string", name) +
                      property("Destination", "string", url) + "</INSTANCE>");
    }
    std::string subscription(const std::string &filter, const std::string &destination) {
        return create("<INSTANCE CLASSNAME=\"CIM_IndicationSubscription\">" + reference("Filter", filter) +
                      reference("Handler", destination) + "</INSTANCE>");
    }
    void remove(const std::string &instanceName) {
        HttpAnswer answer = http_.call("DeleteInstance", kInterop,
                                       intrinsicRequest("DeleteInstance", kInterop,
                                                        intrinsicParameter("InstanceName", instanceName)));
        if (!succeeded(answer)) throw std::runtime_error(failureText("DeleteInstance", answer));
    }

private:
    CimXmlClient http_;

    std::string create(const std::string &instance) {
        HttpAnswer answer = http_.call("CreateInstance", kInterop,
                                       intrinsicRequest("CreateInstance", kInterop,
                                                        intrinsicParameter("NewInstance", instance)));
        pugi::xml_document document;
        if (!succeeded(answer) || !document.load_string(answer.body.c_str()))
            throw std::runtime_error(failureText("CreateInstance", answer));
        pugi::xml_node name = document.select_node("//IRETURNVALUE/INSTANCENAME").node();
        std::ostringstream text;
        name.print(text, "", pugi::format_raw);
        return text.str();
    }
};

double median(std::vector<double> values) { return percentileOf(std::move(values), 0.5); }

std::string joined(const std::vector<double> &values) {
    std::string text;
    for (double value : values) text += (text.empty() ? "" : " ") + std::to_string(static_cast<long>(value));
    return text;
}

struct Result {
    std::vector<double> without, with;  // calls per second, one a round
    size_t exported = 0;                // export requests the slow listeners had by the end
    std::vector<double> latencyMs;
    std::string failure;
};

// Calls per second without and with the subscriptions to slow listeners, taking turns.
void measureCalls(const Settings &settings, const Product &product, Subscriber &subscriber, Result &result) {
    std::vector<std::unique_ptr<CimXmlListener>> listeners;
    std::vector<std::string> filters, destinations;
    const char *const queries[] = {"SELECT * FROM CIM_InstCreation", "SELECT * FROM CIM_InstModification",
                                   "SELECT * FROM CIM_InstDeletion"};
    for (unsigned i = 0; i < settings.listeners; ++i) {
        listeners.push_back(std::make_unique<CimXmlListener>());
        listeners.back()->delayAnswers(settings.answerDelay);
        filters.push_back(subscriber.filter("bench-" + std::to_string(i), queries[i % std::size(queries)]));
        destinations.push_back(subscriber.destination("bench-" + std::to_string(i), listeners.back()->url()));
    }
    auto mixed = [](Client &client, unsigned index, std::string &failure) { return client.round(index, failure); };
    for (unsigned round = 0; round < settings.rounds && result.failure.empty(); ++round) {
        std::string tag = "r" + std::to_string(round);
        result.without.push_back(callsPerSecond(product, kLunCount, settings.clients, settings.stepLimit, tag + "a",
                                                mixed, result.failure));
        std::vector<std::string> subscriptions;
        for (unsigned i = 0; i < settings.listeners; ++i)
            subscriptions.push_back(subscriber.subscription(filters[i], destinations[i]));
        result.with.push_back(callsPerSecond(product, kLunCount, settings.clients, settings.stepLimit, tag + "b",
                                             mixed, result.failure));
        for (const auto &subscription : subscriptions) subscriber.remove(subscription);
    }
    for (const auto &listener : listeners) result.exported += listener->requests();
}

// From a view's ExposePaths answer to the export of its InstCreation, one view at a time.
void measureLatency(const Settings &settings, const Product &product, Subscriber &subscriber, Result &result) {
    CimXmlListener listener;
    std::string subscription = subscriber.subscription(
        subscriber.filter("bench-latency", "SELECT * FROM CIM_InstCreation WHERE SourceInstance ISA "
                                           "CIM_SCSIProtocolController"),
        subscriber.destination("bench-latency", listener.url()));
    Client client(product, "latency", kLunCount);
    for (unsigned i = 0; i < settings.latencyCalls && result.failure.empty(); ++i) {
        size_t before = listener.received().size();
        std::string references;
        HttpAnswer answer = client.createView(i, references);
        auto answered = Clock::now();
        if (!succeeded(answer) || references.empty()) {
            result.failure = failureText("ExposePaths (new view)", answer);
            break;
        }
        if (!listener.waitFor(before + 1, std::chrono::seconds(10))) {
            result.failure = "no InstCreation of the view within 10 s";
            break;
        }
        auto arrived = listener.received()[before].arrived;
        result.latencyMs.push_back(std::chrono::duration<double, std::milli>(arrived - answered).count());
        if (!succeeded(answer = client.deleteView(references))) result.failure = failureText("DeleteProtocolController", answer);
    }
    subscriber.remove(subscription);
    for (const auto &problem : listener.problems()) result.failure += "listener: " + problem + "; ";
}

Settings parse(int argc, char **argv) {
    Settings settings;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string name = argv[i], value = argv[i + 1];
        unsigned number = static_cast<unsigned>(std::strtoul(value.c_str(), nullptr, 10));
        if (name == "--groups") settings.groups = number;
        else if (name == "--clients") settings.clients = number;
        else if (name == "--seconds") settings.stepLimit = std::chrono::seconds(number);
        else if (name == "--rounds") settings.rounds = number;
        else if (name == "--listeners") settings.listeners = number;
        else if (name == "--answer-ms") settings.answerDelay = std::chrono::milliseconds(number);
        else if (name == "--latency-calls") settings.latencyCalls = number;
        else if (name == "--server-settings") settings.serverSettings = value;
        else throw std::invalid_argument("unknown option " + name);
    }
    if ((argc - 1) % 2) throw std::invalid_argument(std::string("option ") + argv[argc - 1] + " has no value");
    return settings;
}

}  // namespace

int main(int argc, char **argv) {
    Settings settings;
    try {
        settings = parse(argc, argv);
    } catch (const std::exception &error) {
        std::fprintf(stderr, "cimserver_indications: %s\n", error.what());
        return 2;
    }
    ProductOptions options;
    options.logLevel = "warn";
    options.durableStorage = false;  // the simulator's disk syncs would be what is measured
    if (std::filesystem::is_directory("/dev/shm")) options.storageStateBase = "/dev/shm";
    options.serverSettings = settings.serverSettings;
    Result result;
    try {
        Product product(options);
        product.array().seed(seededGroups(settings.groups, 0, kLunCount + 1));
        Subscriber subscriber(product);
        measureCalls(settings, product, subscriber, result);
        if (result.failure.empty()) measureLatency(settings, product, subscriber, result);
    } catch (const std::exception &error) {
        result.failure = error.what();
    }
    std::printf("%u groups (one LUN each), %u clients, %u rounds of %lld s\n", settings.groups, settings.clients,
                settings.rounds, static_cast<long long>(settings.stepLimit.count()));
    double without = median(result.without), with = median(result.with);
    std::printf("calls/s, no subscription:                         %8.1f   (rounds: %s)\n", without,
                joined(result.without).c_str());
    std::printf("calls/s, %2u subscriptions, listeners at %4lld ms:  %8.1f   (rounds: %s)\n", settings.listeners,
                static_cast<long long>(settings.answerDelay.count()), with, joined(result.with).c_str());
    std::printf("export requests the slow listeners received:      %8zu\n", result.exported);
    if (!result.latencyMs.empty())
        std::printf("ExposePaths answer to InstCreation at the listener: p50 %.1f ms, p99 %.1f ms (%zu views)\n",
                    percentileOf(result.latencyMs, 0.5), percentileOf(result.latencyMs, 0.99),
                    result.latencyMs.size());
    double ratio = without > 0 ? with / without : 0;
    bool met = std::fabs(ratio - 1) <= 0.10;
    std::printf("target: calls/s with subscriptions / without = %.3f, within 0.90..1.10: %s\n", ratio,
                met ? "met" : "MISSED");
    if (!result.failure.empty()) {
        std::fprintf(stderr, "failed: %s\n", result.failure.c_str());
        return 1;
    }
    return 0;
}
