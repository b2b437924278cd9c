// Load on the object manager: 1, 4 and 16 clients, each on its own keep-alive connection, running
// EnumerateInstances and GetInstance of the service and an ExposePaths/HidePaths pair against the
// simulator. Reports requests per second, p50 and p99 latency, failures, and the server's peak and final
// resident memory. Bounded by a round count per client and a time limit per step; loopback only.
//
//     cimserver_load [--rounds N] [--seconds S] [--clients 1,4,16]
//
// SIGINT or SIGTERM ends the running step early and stops the servers, removing their scratch folder.
#include "cimxml_client.h"
#include "product.h"
#include "support/program/program.h"

#include <CLI/CLI.hpp>
#include <pugixml.hpp>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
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
    if (auto status = kavel::program::parseCommandLine(app, argc, argv)) return *status;
    settings.stepLimit = std::chrono::seconds(seconds);
    watchStopSignals();
    ProductOptions options;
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
        auto [peak, current] = residentMemory(product.serverPid());
        std::printf("server resident memory: peak (VmHWM) %ld kB, final (VmRSS) %ld kB\n", peak, current);
        if (stopRequested) {
            std::printf("stopped by signal %d before the last step ended\n", stopRequested.load());
            return 128 + stopRequested;
        }
    } catch (const std::exception &error) {
        std::fprintf(stderr, "cimserver_load: %s\n", error.what());
        return 1;
    }
    return 0;
}
