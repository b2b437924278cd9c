// Indications and method calls: whether listeners that answer slowly cost the method calls anything, and how
// long a change takes to reach a listener. A fresh product (simulator seeded in bulk, one LUN per view, a new
// object manager) and
//   - calls per second of the mixed round of the method benchmark (a view made, a LUN added and hidden, the
//     view deleted, the service read) at --clients clients, with no subscription and with --listeners
//     subscriptions (each to a listener of its own that answers every export request after --answer-ms),
//     --rounds times with the two taking turns, as the median of the rounds;
//   - the time from a view's ExposePaths request (and from its answer) to the export of its InstCreation at a
//     listener that answers at once (p50, p99 over --latency-calls views made one after the other, a random
//     pause of up to --latency-pause-ms before each).
// Then the target, met or missed: the calls per second with the subscriptions within 10 % of those without.
// Loopback only; every step is bounded by a call count and a time limit.
//
//     cimserver_indications [--groups 1000] [--clients 4] [--seconds 5] [--rounds 3] [--listeners 10]
//                           [--answer-ms 200] [--latency-calls 50] [--latency-pause-ms 1000]
//                           [--server-settings TOML] [--query WQL]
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
#include <optional>
#include <random>
#include <thread>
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
    // Between two views of the latency step a pause of up to this, at random: changes come at any time, not
    // in step with the watcher's reading of the change log.
    std::chrono::milliseconds latencyPause{1000};
    std::string query;  // the filter of every slow listener's subscription; empty: lifecycle, classes taking turns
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
    std::vector<double> cpuWithout, cpuWith;  // the object manager's CPU milliseconds per call, one a round
    size_t exported = 0;                // export requests the slow listeners had by the end
    std::vector<double> sinceCallMs;    // from the ExposePaths request to the export at the listener
    std::vector<double> sinceAnswerMs;  // from its answer (below 0: the export came first)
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
        std::string query = settings.query.empty() ? queries[i % std::size(queries)] : settings.query;
        filters.push_back(subscriber.filter("bench-" + std::to_string(i), query));
        destinations.push_back(subscriber.destination("bench-" + std::to_string(i), listeners.back()->url()));
    }
    auto mixed = [](Client &client, unsigned index, std::string &failure) { return client.round(index, failure); };
    // Calls per second, and the object manager's CPU time per call, of one round.
    auto measure = [&](const std::string &tag, std::vector<double> &rates, std::vector<double> &cpu) {
        double cpuBefore = cpuSeconds(product.serverPid());
        auto began = Clock::now();
        double rate = callsPerSecond(product, kLunCount, settings.clients, settings.stepLimit, tag, mixed, result.failure);
        double calls = rate * std::chrono::duration<double>(Clock::now() - began).count();
        rates.push_back(rate);
        cpu.push_back(calls > 0 ? (cpuSeconds(product.serverPid()) - cpuBefore) * 1000 / calls : 0);
    };
    for (unsigned round = 0; round < settings.rounds && result.failure.empty(); ++round) {
        std::string tag = "r" + std::to_string(round);
        measure(tag + "a", result.without, result.cpuWithout);
        std::vector<std::string> subscriptions;
        for (unsigned i = 0; i < settings.listeners; ++i)
            subscriptions.push_back(subscriber.subscription(filters[i], destinations[i]));
        measure(tag + "b", result.with, result.cpuWith);
        for (const auto &subscription : subscriptions) subscriber.remove(subscription);
    }
    for (const auto &listener : listeners) result.exported += listener->requests();
}

// When the listener had the InstCreation of the view the references name, among those after the first
// `before` it had; nullopt when it has not come within the limit. (A view made again may have the name of
// one made before.)
std::optional<Clock::time_point> creationArrival(CimXmlListener &listener, size_t before, const std::string &references,
                                                 std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    for (size_t seen = before; Clock::now() < deadline;) {
        std::vector<ReceivedIndication> received = listener.received();
        for (; seen < received.size(); ++seen) {
            auto source = received[seen].indication.embedded.find("SourceInstance");
            if (source == received[seen].indication.embedded.end()) continue;
            const std::string *deviceId = source->second.find("DeviceID");
            if (deviceId && references.find(escapeXml(*deviceId)) != std::string::npos) return received[seen].arrived;
        }
        listener.waitFor(seen + 1, deadline - Clock::now() > std::chrono::milliseconds(0)
                                       ? std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())
                                       : std::chrono::milliseconds(0));
    }
    return std::nullopt;
}

// From a view's ExposePaths answer to the export of its InstCreation, one view at a time, once the watcher
// tells the subscription's changes (a change made before it starts to is not told).
void measureLatency(const Settings &settings, const Product &product, Subscriber &subscriber, Result &result) {
    CimXmlListener listener;
    std::string subscription = subscriber.subscription(
        subscriber.filter("bench-latency", "SELECT * FROM CIM_InstCreation WHERE SourceInstance ISA "
                                           "CIM_SCSIProtocolController"),
        subscriber.destination("bench-latency", listener.url()));
    Client client(product, "latency", kLunCount);
    std::mt19937 random(7);
    std::uniform_int_distribution<long> pause(0, settings.latencyPause.count());
    bool watching = false;
    for (unsigned i = 0; i < settings.latencyCalls + 1 && result.failure.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(pause(random)));
        size_t before = listener.received().size();
        std::string references;
        auto called = Clock::now();
        HttpAnswer answer = client.createView(i, references);
        auto answered = Clock::now();
        if (!succeeded(answer) || references.empty()) {
            result.failure = failureText("ExposePaths (new view)", answer);
            break;
        }
        std::optional<Clock::time_point> arrived = creationArrival(listener, before, references, std::chrono::seconds(10));
        if (!succeeded(answer = client.deleteView(references))) result.failure = failureText("DeleteProtocolController", answer);
        if (!watching) {  // the first view, made before the watcher starts, may never come
            watching = true;
            continue;
        }
        if (!arrived) {
            result.failure = "no InstCreation of the view within 10 s";
            break;
        }
        result.sinceCallMs.push_back(std::chrono::duration<double, std::milli>(*arrived - called).count());
        result.sinceAnswerMs.push_back(std::chrono::duration<double, std::milli>(*arrived - answered).count());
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
        else if (name == "--query") settings.query = value;
        else if (name == "--latency-pause-ms") settings.latencyPause = std::chrono::milliseconds(number);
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
    std::printf("object manager CPU per call, no subscription:       %8.3f ms\n", median(result.cpuWithout));
    std::printf("object manager CPU per call, with subscriptions:    %8.3f ms\n", median(result.cpuWith));
    std::printf("export requests the slow listeners received:      %8zu\n", result.exported);
    if (!result.sinceCallMs.empty()) {
        std::printf("a view's InstCreation at the listener, %zu views one after the other:\n", result.sinceCallMs.size());
        std::printf("  since the ExposePaths request: p50 %7.1f ms, p99 %7.1f ms\n", percentileOf(result.sinceCallMs, 0.5),
                    percentileOf(result.sinceCallMs, 0.99));
        std::printf("  since its answer:              p50 %7.1f ms, p99 %7.1f ms\n", percentileOf(result.sinceAnswerMs, 0.5),
                    percentileOf(result.sinceAnswerMs, 0.99));
    }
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
