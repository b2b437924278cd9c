// Load on the object manager: 1, 4 and 16 clients, each on its own keep-alive connection, running
// EnumerateInstances and GetInstance of the service and an ExposePaths/HidePaths pair against the
// simulator. Reports requests per second, p50 and p99 latency, failures, and the server's peak and final
// resident memory. Bounded by a round count per client and a time limit per step; loopback only.
// Then GetInstance alone at 16 and 64 connections, against the object manager and against a bare HTTP
// server of the same library (bare_server.h) answering the same bytes, in rounds that take turns so that
// a load spike on a shared machine moves one round and not the ratios; medians of the rounds, and the
// targets (64 connections at least as fast as 16, at least half the bare server's rate, no p99 cliff).
//
//     cimserver_load [--rounds N] [--seconds S] [--clients 1,4,16]
//                    [--getinstance-clients 16,64] [--getinstance-seconds S] [--getinstance-rounds N]
//                    [--bare-threads N]
//
// SIGINT or SIGTERM ends the running step early and stops the servers, removing their scratch folder.
#include "bare_server.h"
#include "cimxml_client.h"
#include "product.h"
#include "support/program/program.h"

#include <CLI/CLI.hpp>
#include <pugixml.hpp>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace kavel::e2e;
using Clock = std::chrono::steady_clock;

// The stop signal once one arrived: the clients finish their request and the benchmark cleans up.
std::atomic<int> stopRequested{0};

struct Settings {
    unsigned rounds = 40;                         // per client
    std::chrono::seconds stepLimit{60};           // per client count
    std::vector<unsigned> clientCounts{1, 4, 16};
    std::vector<unsigned> getInstanceClients{16, 64};  // the first is the base of the ratios
    std::chrono::seconds getInstanceStep{5};
    unsigned getInstanceRounds = 3;
    unsigned bareThreads = std::max(1u, std::thread::hardware_concurrency());
};

struct StepResult {
    unsigned clients = 0;
    size_t requests = 0;
    size_t failures = 0;
    double seconds = 0;
    double p50Ms = 0;
    double p99Ms = 0;
    std::string firstFailure;
};

bool answeredWithoutError(const HttpAnswer &answer) {
    return answer.status == 200 && answer.body.find("<ERROR") == std::string::npos;
}

bool returnValueIsZero(const std::string &body) {
    pugi::xml_document document;
    if (!document.load_string(body.c_str())) return false;
    pugi::xml_node value = document.select_node("//RETURNVALUE/VALUE").node();
    return std::strcmp(value.text().get(), "0") == 0;
}

class Client {
public:
    Client(const Product &product, unsigned id, std::vector<double> &latencies, std::mutex &mutex)
        : http_(product.cimUrl(), product.user(), product.password()), id_(id), latencies_(latencies),
          mutex_(mutex) {}

    void run(unsigned rounds, Clock::time_point deadline, std::atomic<size_t> &failures, std::string &firstFailure) {
        for (unsigned round = 0; round < rounds && Clock::now() < deadline && !stopRequested; ++round) {
            std::string failure = oneRound(round);
            if (failure.empty()) continue;
            failures += 1;
            std::lock_guard lock(mutex_);
            if (firstFailure.empty()) firstFailure = failure;
        }
        std::lock_guard lock(mutex_);
        latencies_.insert(latencies_.end(), own_.begin(), own_.end());
    }

private:
    HttpAnswer timed(const std::string &method, const std::string &object, const std::string &body) {
        auto start = Clock::now();
        HttpAnswer answer = http_.call(method, object, body);
        own_.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        return answer;
    }

    // Returns what went wrong, or nothing.
    std::string oneRound(unsigned round) {
        HttpAnswer answer = timed("EnumerateInstances", kavelNamespace,
                                  intrinsicRequest("EnumerateInstances", kavelNamespace,
                                                   "<IPARAMVALUE NAME=\"ClassName\"><CLASSNAME "
                                                   "NAME=\"KAVEL_ControllerConfigurationService\"/></IPARAMVALUE>"));
        if (!answeredWithoutError(answer)) return "EnumerateInstances: " + describe(answer);
        answer = timed("GetInstance", kavelNamespace,
                       intrinsicRequest("GetInstance", kavelNamespace,
                                        "<IPARAMVALUE NAME=\"InstanceName\">" + Product::serviceInstanceNameXml() +
                                            "</IPARAMVALUE>"));
        if (!answeredWithoutError(answer)) return "GetInstance: " + describe(answer);
        std::string initiator = "iqn.2026-12.bench.client" + std::to_string(id_) + ":r" + std::to_string(round);
        std::string lun = "bench-uuid-" + std::to_string((id_ * 7 + round) % 16);
        answer = timed("ExposePaths", Product::serviceObjectPath(),
                       methodRequest("ExposePaths", kavelNamespace, Product::serviceInstanceNameXml(),
                                     stringArrayParameter("LUNames", {lun}) +
                                         stringArrayParameter("InitiatorPortIDs", {initiator}) +
                                         uint16ArrayParameter("DeviceAccesses", {2})));
        std::string references = protocolControllerReferences(answer.body);
        if (!answeredWithoutError(answer) || !returnValueIsZero(answer.body) || references.empty())
            return "ExposePaths: " + describe(answer);
        answer = timed("HidePaths", Product::serviceObjectPath(),
                       methodRequest("HidePaths", kavelNamespace, Product::serviceInstanceNameXml(),
                                     "<PARAMVALUE NAME=\"ProtocolControllers\" PARAMTYPE=\"reference\"><VALUE.REFARRAY>" +
                                         references + "</VALUE.REFARRAY></PARAMVALUE>"));
        if (!answeredWithoutError(answer) || !returnValueIsZero(answer.body)) return "HidePaths: " + describe(answer);
        return {};
    }

    static std::string describe(const HttpAnswer &answer) {
        if (answer.status == 0) return answer.error;
        pugi::xml_document document;
        if (document.load_string(answer.body.c_str())) {
            pugi::xml_node error = document.select_node("//ERROR").node();
            if (error) return std::string("CIM error ") + error.attribute("CODE").value() + ": " +
                              error.attribute("DESCRIPTION").value();
            pugi::xml_node value = document.select_node("//RETURNVALUE/VALUE").node();
            if (value) return std::string("return value ") + value.text().get();
        }
        return "HTTP " + std::to_string(answer.status);
    }

    CimXmlClient http_;
    unsigned id_;
    std::vector<double> own_;
    std::vector<double> &latencies_;
    std::mutex &mutex_;
};

double percentile(std::vector<double> &sorted, double fraction) {
    if (sorted.empty()) return 0;
    size_t index = static_cast<size_t>(fraction * static_cast<double>(sorted.size() - 1) + 0.5);
    return sorted[std::min(index, sorted.size() - 1)];
}

StepResult runStep(const Product &product, unsigned clients, const Settings &settings) {
    std::vector<double> latencies;
    std::mutex mutex;
    std::atomic<size_t> failures{0};
    std::string firstFailure;
    std::vector<std::unique_ptr<Client>> pool;
    for (unsigned id = 0; id < clients; ++id)
        pool.push_back(std::make_unique<Client>(product, clients * 100 + id, latencies, mutex));
    auto start = Clock::now();
    auto deadline = start + settings.stepLimit;
    std::vector<std::thread> threads;
    for (auto &client : pool)
        threads.emplace_back([&, c = client.get()] { c->run(settings.rounds, deadline, failures, firstFailure); });
    for (std::thread &thread : threads) thread.join();
    StepResult result;
    result.clients = clients;
    result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::sort(latencies.begin(), latencies.end());
    result.requests = latencies.size();
    result.failures = failures;
    result.p50Ms = percentile(latencies, 0.50);
    result.p99Ms = percentile(latencies, 0.99);
    result.firstFailure = firstFailure;
    return result;
}

// ---------------------------------------------------------------- GetInstance alone, against a bare server

std::string getInstanceRequest() {
    return intrinsicRequest("GetInstance", kavelNamespace,
                            "<IPARAMVALUE NAME=\"InstanceName\">" + Product::serviceInstanceNameXml() + "</IPARAMVALUE>");
}

// CPU time a process has used so far (user and system), in seconds.
double cpuSeconds(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));  // after the command, which may hold spaces
    std::string field;
    unsigned long long user = 0, system = 0;
    for (int index = 3; fields >> field; ++index) {
        if (index == 14) user = std::stoull(field);
        if (index == 15) {
            system = std::stoull(field);
            break;
        }
    }
    return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct Rate {
    double perSecond = 0;
    double cpuMicroseconds = 0;  // of the server per call, when it is the object manager
    double p50Ms = 0;
    double p99Ms = 0;
    size_t failures = 0;
    std::string firstFailure;
};

// GetInstance of the service from each client on its own kept-alive connection, for the time given.
Rate getInstanceRate(const std::string &url, const Product &product, pid_t serverPid, unsigned clients,
                     std::chrono::seconds step) {
    const std::string request = getInstanceRequest();
    std::vector<double> latencies;
    std::mutex mutex;
    Rate rate;
    std::vector<std::unique_ptr<CimXmlClient>> pool;
    for (unsigned id = 0; id < clients; ++id)
        pool.push_back(std::make_unique<CimXmlClient>(url, product.user(), product.password()));
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    Clock::time_point start, deadline;
    for (auto &client : pool)
        threads.emplace_back([&, c = client.get()] {
            while (!go) std::this_thread::yield();
            std::vector<double> own;
            size_t failures = 0;
            std::string firstFailure;
            while (Clock::now() < deadline && !stopRequested) {
                auto begin = Clock::now();
                HttpAnswer answer = c->call("GetInstance", kavelNamespace, request);
                own.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
                if (answeredWithoutError(answer)) continue;
                if (failures++ == 0) firstFailure = answer.status == 0 ? answer.error : "HTTP " + std::to_string(answer.status);
            }
            std::lock_guard lock(mutex);
            latencies.insert(latencies.end(), own.begin(), own.end());
            rate.failures += failures;
            if (rate.firstFailure.empty()) rate.firstFailure = firstFailure;
        });
    const double cpuBefore = serverPid > 0 ? cpuSeconds(serverPid) : 0;
    start = Clock::now();
    deadline = start + step;
    go = true;
    for (std::thread &thread : threads) thread.join();
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (serverPid > 0 && !latencies.empty())
        rate.cpuMicroseconds = (cpuSeconds(serverPid) - cpuBefore) * 1e6 / static_cast<double>(latencies.size());
    std::sort(latencies.begin(), latencies.end());
    rate.perSecond = seconds > 0 ? static_cast<double>(latencies.size()) / seconds : 0;
    rate.p50Ms = percentile(latencies, 0.50);
    rate.p99Ms = percentile(latencies, 0.99);
    return rate;
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

std::string loadAverage() {
    std::ifstream file("/proc/loadavg");
    std::string one, five, fifteen;
    file >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

void printTarget(const char *what, double value, const char *comparison, double limit, bool met) {
    std::printf("%-58s %8.2f %s %-5.2f %s\n", what, value, comparison, limit, met ? "met" : "MISSED");
}

// Returns the number of failed calls.
size_t compareWithBareServer(const Product &product, const Settings &settings) {
    HttpAnswer sample = CimXmlClient(product.cimUrl(), product.user(), product.password())
                            .call("GetInstance", kavelNamespace, getInstanceRequest());
    if (!answeredWithoutError(sample)) {
        std::printf("GetInstance of the service failed: HTTP %ld %s\n", sample.status, sample.error.c_str());
        return 1;
    }
    kavel::bench::BareServer bare(sample.body, settings.bareThreads);
    struct Samples {
        std::vector<double> rates, p50, p99;
    };
    std::map<std::pair<bool, unsigned>, Samples> samples;  // (bare, clients)
    size_t failures = 0;
    std::printf("\nGetInstance alone, %u s per step, %u rounds taking turns; bare server: %u event-loop threads; "
                "load average %s\n",
                static_cast<unsigned>(settings.getInstanceStep.count()), settings.getInstanceRounds, settings.bareThreads,
                loadAverage().c_str());
    std::printf("%-16s %8s %12s %10s %10s %12s %9s\n", "server", "clients", "req/s", "p50 ms", "p99 ms",
                "CPU us/call", "failures");
    for (unsigned round = 0; round < settings.getInstanceRounds && !stopRequested; ++round)
        for (bool isBare : {false, true})
            for (unsigned clients : settings.getInstanceClients) {
                Rate rate = getInstanceRate(isBare ? bare.url() : product.cimUrl(), product,
                                            isBare ? 0 : product.serverPid(), clients, settings.getInstanceStep);
                Samples &s = samples[{isBare, clients}];
                s.rates.push_back(rate.perSecond);
                s.p50.push_back(rate.p50Ms);
                s.p99.push_back(rate.p99Ms);
                failures += rate.failures;
                std::printf("%-16s %8u %12.1f %10.3f %10.3f %12.1f %9zu%s%s\n", isBare ? "bare" : "object manager",
                            clients, rate.perSecond, rate.p50Ms, rate.p99Ms, rate.cpuMicroseconds, rate.failures,
                            rate.firstFailure.empty() ? "" : "  first: ", rate.firstFailure.c_str());
            }
    if (samples.empty()) return failures;
    std::printf("medians of the rounds (the targets take each ratio within its round, then the median):\n");
    for (const auto &[key, s] : samples)
        std::printf("%-16s %8u %12.1f %10.3f %10.3f\n", key.first ? "bare" : "object manager", key.second,
                    median(s.rates), median(s.p50), median(s.p99));
    const unsigned base = settings.getInstanceClients.front();
    const unsigned most = settings.getInstanceClients.back();
    // Each ratio within its round, where both sides ran under the same load; then the median of the rounds.
    auto ratio = [&](const std::vector<double> &over, const std::vector<double> &under) {
        std::vector<double> ratios;
        for (size_t round = 0; round < std::min(over.size(), under.size()); ++round)
            ratios.push_back(over[round] / std::max(1e-9, under[round]));
        return median(ratios);
    };
    const Samples &ours = samples[{false, most}];
    double scaling = ratio(ours.rates, samples[{false, base}].rates);
    double toBare = ratio(ours.rates, samples[{true, most}].rates);
    double cliff = ratio(ours.p99, samples[{false, base}].p99);
    // p99 grows with the clients waiting their turn (most/base times); more than half again that is a cliff.
    double cliffLimit = 1.5 * most / base;
    std::printf("\n== targets (load average %s)\n", loadAverage().c_str());
    std::string text = "GetInstance/s at " + std::to_string(most) + " / at " + std::to_string(base) + " connections";
    printTarget(text.c_str(), scaling, ">=", 1.0, scaling >= 1.0);
    text = "GetInstance/s at " + std::to_string(most) + ", object manager / bare server";
    printTarget(text.c_str(), toBare, ">=", 0.5, toBare >= 0.5);
    text = "GetInstance p99 at " + std::to_string(most) + " / at " + std::to_string(base) + " connections";
    printTarget(text.c_str(), cliff, "<=", cliffLimit, cliff <= cliffLimit);
    return failures;
}

// VmHWM and VmRSS of a process, in kB.
std::pair<long, long> residentMemory(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    long peak = -1, current = -1;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) peak = std::atol(line.c_str() + 6);
        if (line.rfind("VmRSS:", 0) == 0) current = std::atol(line.c_str() + 6);
    }
    return {peak, current};
}

// Blocks the stop signals in every thread and leaves them to one that sets stopRequested.
void watchStopSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::thread([signals] {
        int received = 0;
        sigwait(&signals, &received);
        stopRequested = received;
    }).detach();
}

} // namespace

int main(int argc, char **argv) {
    Settings settings;
    CLI::App app{"Load on the object manager: requests per second, latency and memory by client count",
                 "cimserver_load"};
    kavel::program::addVersionFlag(app);
    app.add_option("--rounds", settings.rounds, "rounds per client")
        ->type_name("N")
        ->capture_default_str()
        ->check(CLI::Range(1, 1000000).description(""));
    unsigned seconds = static_cast<unsigned>(settings.stepLimit.count());
    app.add_option("--seconds", seconds, "time limit of each step")
        ->type_name("S")
        ->capture_default_str()
        ->check(CLI::Range(1, 3600).description(""));
    app.add_option("--clients", settings.clientCounts, "client counts, one step each")
        ->type_name("N,N,...")
        ->delimiter(',')
        ->default_str("1,4,16")
        ->check(CLI::Range(1, 1024).description(""));
    app.add_option("--getinstance-clients", settings.getInstanceClients,
                   "connections of the GetInstance steps; the ratios are to the first")
        ->type_name("N,N,...")
        ->delimiter(',')
        ->default_str("16,64")
        ->check(CLI::Range(1, 1024).description(""));
    unsigned getInstanceSeconds = static_cast<unsigned>(settings.getInstanceStep.count());
    app.add_option("--getinstance-seconds", getInstanceSeconds, "length of each GetInstance step")
        ->type_name("S")
        ->capture_default_str()
        ->check(CLI::Range(1, 600).description(""));
    app.add_option("--getinstance-rounds", settings.getInstanceRounds, "rounds of the GetInstance steps; 0: none")
        ->type_name("N")
        ->capture_default_str()
        ->check(CLI::Range(0, 100).description(""));
    app.add_option("--bare-threads", settings.bareThreads, "event-loop threads of the bare server")
        ->type_name("N")
        ->capture_default_str()
        ->check(CLI::Range(1, 256).description(""));
    if (auto status = kavel::program::parseCommandLine(app, argc, argv)) return *status;
    settings.stepLimit = std::chrono::seconds(seconds);
    settings.getInstanceStep = std::chrono::seconds(getInstanceSeconds);
    watchStopSignals();
    ProductOptions options;
    options.logLevel = "info";  // as installed: a debug line per request is not what is measured
    // Room for every connection the steps open, from this one address.
    unsigned connections = 2 * std::max(*std::max_element(settings.clientCounts.begin(), settings.clientCounts.end()),
                                        *std::max_element(settings.getInstanceClients.begin(),
                                                          settings.getInstanceClients.end()));
    options.serverSettings = "[server]\nmax-connections-per-address = " + std::to_string(std::max(64u, connections)) + "\n";
    for (int index = 0; index < 16; ++index)
        options.luns.push_back({"/vol/bench/lun" + std::to_string(index), "bench-uuid-" + std::to_string(index),
                                1 << 20, ""});
    try {
        Product product(options);
        std::printf("%8s %10s %9s %10s %10s %10s\n", "clients", "requests", "failures", "req/s", "p50 ms", "p99 ms");
        double baseline = 0;
        for (unsigned clients : settings.clientCounts) {
            if (stopRequested) break;
            StepResult step = runStep(product, clients, settings);
            double rate = step.seconds > 0 ? static_cast<double>(step.requests) / step.seconds : 0;
            if (baseline == 0) baseline = rate;
            std::printf("%8u %10zu %9zu %10.1f %10.2f %10.2f   (x%.2f of the first)\n", step.clients, step.requests,
                        step.failures, rate, step.p50Ms, step.p99Ms, baseline > 0 ? rate / baseline : 0);
            if (!step.firstFailure.empty()) std::printf("         first failure: %s\n", step.firstFailure.c_str());
        }
        size_t getInstanceFailures = 0;
        if (settings.getInstanceRounds > 0 && !stopRequested)
            getInstanceFailures = compareWithBareServer(product, settings);
        auto [peak, current] = residentMemory(product.serverPid());
        std::printf("server resident memory: peak (VmHWM) %ld kB, final (VmRSS) %ld kB\n", peak, current);
        if (stopRequested) {
            std::printf("stopped by signal %d before the last step ended\n", stopRequested.load());
            return 128 + stopRequested;
        }
        if (getInstanceFailures > 0) return 1;
    } catch (const std::exception &error) {
        std::fprintf(stderr, "cimserver_load: %s\n", error.what());
        return 1;
    }
    return 0;
}
