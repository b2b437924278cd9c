// The method calls on small and large storage systems: for each group count, a fresh product (simulator
// seeded in bulk, a new object manager) and
//   - the first call after start (its time and storage requests) and the resident memory it leaves, with the
//     peak while the caches loaded,
//   - each method's median and p99 latency on a warm cache (the controller configuration service's and the
//     group masking service's, and a small thin volume created and returned to its pool by the storage
//     configuration service), with the storage requests it sent (from the
//     simulator's request log) against the mutating ones among them, and the object manager's CPU time per
//     warm call (the simulator runs in this process, so none of its work is counted there),
//   - the object manager's resident memory, and how it moves over a run of calls,
//   - calls per second of a mixed round at 1, 4 and 16 clients, and GetInstance alone at 16 and 64 clients;
//   - the same mixed round with the storage system answering every request after a fixed latency, at 1, 16
//     and 64 clients, where the object manager and not the storage system is the limit;
//   - the peak memory of one EnumerateInstances answer of every LUN map;
// then the targets, each met or missed. The storage system is shaped as users' are: every group with an
// initiator and a LUN of its own (--shared-luns 64 seeds the easier shape of 64 LUNs shared by all groups). Loopback only; every step is bounded by a call count and a time limit.
//
//     cimserver_scale [--sizes 100,10000,100000] [--calls 40] [--seconds 5] [--clients 1,4,16]
//                     [--getinstance-clients 16,64] [--memory-calls 2000] [--durable-storage no|yes]
//                     [--storage-state memory|disk] [--rounds 3] [--shared-luns 0]
//                     [--latency-ms 2] [--latency-clients 1,16,64] [--enumerate yes|no]
//                     [--views-of-groups no|yes]
#include "bench/support/seeded_groups.h"
#include "bench/support/view_calls.h"
#include "cimxml_client.h"
#include "product.h"

#include <pugixml.hpp>
#include <spdlog/spdlog.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <filesystem>
#include <vector>

namespace {

using namespace kavel::e2e;
using namespace kavel::bench;
using Clock = std::chrono::steady_clock;

constexpr unsigned kLunCount = 64;  // the LUNs the benchmark's own calls map, of those seeded
constexpr unsigned kMemoryHosts = 64;  // host names the memory round cycles through

struct Settings {
    std::vector<unsigned> sizes{100, 10000, 100000};
    unsigned calls = 40;  // warm calls per method and size
    std::chrono::seconds stepLimit{5};
    std::vector<unsigned> clientCounts{1, 4, 16};
    // Calls per second are measured this many times, the client counts taking turns, and the median
    // is reported: a load spike on a shared machine then moves one sample, not the ratio.
    unsigned rounds = 3;
    std::vector<unsigned> getInstanceClients{16, 64};
    unsigned memoryCalls = 2000;  // calls between the two memory readings; the target is set for 100,000
    bool durableStorage = false;  // the simulator's disk syncs would be what is measured
    // The simulated storage system's database, in memory where there is a tmpfs: its file system's
    // writes would otherwise be much of what concurrent calls wait for.
    std::string storageState = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "";
    unsigned sharedLuns = 0;  // 0: a LUN of its own for every seeded group
    unsigned latencyMs = 2;   // of every storage request in the latency round (0: no such round)
    std::vector<unsigned> latencyClients{1, 16, 64};
    bool enumerate = true;  // one EnumerateInstances answer of every LUN map, and its peak memory
    bool viewsOfGroups = false;  // every seeded view made of a host group and a LUN group of its own
};

// The requests that change the storage system's host, LUN and port groups and views.
bool changesMaskingGroups(const std::string &name) {
    for (const char *prefix : {"hostgroup-", "lungroup-", "portgroup-", "view-"})
        if (name.starts_with(prefix) && !name.ends_with("-list")) return true;
    return false;
}

const std::set<std::string> &mutatingRequests() {
    static const std::set<std::string> names{"initiator-create", "igroup-create", "igroup-add",
                                             "igroup-remove",    "igroup-destroy", "igroup-set-element-name",
                                             "lun-map",          "lun-unmap",      "lun-create",
                                             "lun-destroy"};
    return names;
}

// ------------------------------------------------------------------ measuring

struct Samples {
    std::vector<double> milliseconds;
    size_t requests = 0;
    size_t mutating = 0;
    size_t calls = 0;

    double percentile(double fraction) const { return percentileOf(milliseconds, fraction); }
    double requestsPerCall() const { return calls ? static_cast<double>(requests) / static_cast<double>(calls) : 0; }
    double mutatingPerCall() const { return calls ? static_cast<double>(mutating) / static_cast<double>(calls) : 0; }
};

// Times one call and counts the storage requests it sent.
HttpAnswer measured(Product &product, Samples &samples, const std::function<HttpAnswer()> &call) {
    product.array().clearLog();
    auto start = Clock::now();
    HttpAnswer answer = call();
    samples.milliseconds.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    for (const auto &request : product.array().requestLog()) {
        samples.requests += 1;
        samples.mutating += mutatingRequests().count(request.name) + changesMaskingGroups(request.name);
    }
    samples.calls += 1;
    if (!succeeded(answer)) throw std::runtime_error(failureText("a measured call failed", answer));
    return answer;
}

long statusKilobytes(pid_t pid, const std::string &field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
    return -1;
}
long residentKilobytes(pid_t pid) { return statusKilobytes(pid, "VmRSS"); }
long peakResidentKilobytes(pid_t pid) { return statusKilobytes(pid, "VmHWM"); }

// Starts a new peak reading at the current resident size (clear_refs 5 resets VmHWM).
bool resetPeakResident(pid_t pid) {
    std::ofstream clear("/proc/" + std::to_string(pid) + "/clear_refs");
    clear << "5\n";
    return static_cast<bool>(clear.flush());
}

// ------------------------------------------------------------------ one size

// ------------------------------------------------------------------ the group masking service's methods

constexpr const char *kGroupService = "KAVEL_GroupMaskingMappingService";

std::string serviceInstanceXml(const std::string &className) {
    return instanceNameXml(className, {{"Name", systemName},
                                       {"SystemCreationClassName", "KAVEL_StorageSystem"},
                                       {"SystemName", systemName},
                                       {"CreationClassName", className}});
}

std::string volumeXml(unsigned lun) {
    return instanceNameXml("KAVEL_StorageVolume", {{"SystemCreationClassName", "KAVEL_StorageSystem"},
                                                   {"SystemName", systemName},
                                                   {"CreationClassName", "KAVEL_StorageVolume"},
                                                   {"DeviceID", seededLunUuid(lun % kLunCount)}});
}

struct GroupKind {
    const char *className;
    const char *instanceKind;
    unsigned type;  // CreateGroup's Type
};
constexpr GroupKind kHostGroup{"KAVEL_InitiatorMaskingGroup", "IMG", 2};
constexpr GroupKind kPortGroup{"KAVEL_TargetMaskingGroup", "TMG", 3};
constexpr GroupKind kLunGroup{"KAVEL_DeviceMaskingGroup", "DMG", 4};

std::string groupXml(const GroupKind &kind, const std::string &name) {
    return instanceNameXml(kind.className, {{"InstanceID", std::string(systemName) + ":" + kind.instanceKind + ":" + name}});
}

// Measures one call of a method (throws when the call fails).
using Measure = std::function<void(const std::string &method, const std::function<HttpAnswer()> &call)>;

// The group masking service's methods, each on groups and a view of this client's own: host, port and LUN
// groups made, a view of them, a LUN added to its LUN group and taken out again, another LUN group put in
// the place of its own, the view deleted, then its groups.
class GroupClient {
public:
    explicit GroupClient(const Product &product) : http_(product.cimUrl(), product.user(), product.password()) {}

    // What the rounds name that the bench makes beforehand, not measured: the iSCSI target endpoint and a
    // hardware ID for each round's host. False with the failure.
    bool prepare(unsigned rounds, std::string &failure) {
        HttpAnswer answer = http_.call(
            "EnumerateInstanceNames", kavelNamespace,
            intrinsicRequest("EnumerateInstanceNames", kavelNamespace,
                             intrinsicParameter("ClassName", "<CLASSNAME NAME=\"KAVEL_iSCSIProtocolEndpoint\"/>")));
        pugi::xml_document document;
        if (succeeded(answer) && document.load_string(answer.body.c_str())) {
            std::ostringstream endpoint;
            document.select_node("//IRETURNVALUE/INSTANCENAME").node().print(endpoint, "", pugi::format_raw);
            endpoint_ = endpoint.str();
        }
        if (endpoint_.empty()) return failure = failureText("the iSCSI target endpoint", answer), false;
        for (unsigned index = 0; index < rounds; ++index) {
            answer = http_.call("CreateStorageHardwareID", kavelNamespace,
                                methodRequest("CreateStorageHardwareID", kavelNamespace,
                                              serviceInstanceXml("KAVEL_StorageHardwareIDManagementService"),
                                              valueParameter("StorageID", "string", host(index)) +
                                                  valueParameter("IDType", "uint16", "5")));
            hardwareIDs_.push_back(outputReference(answer.body, "HardwareID"));
            if (!succeeded(answer) || hardwareIDs_.back().empty())
                return failure = failureText("CreateStorageHardwareID", answer), false;
        }
        return true;
    }

    // One round, every call through measure (which throws when a call fails).
    void round(unsigned index, const Measure &measure) {
        const std::string name = "bg" + std::to_string(index);
        measure("CreateGroup (hosts)", [&] { return createGroup(kHostGroup, name + "-h", hardwareIDs_.at(index)); });
        measure("CreateGroup (ports)", [&] { return createGroup(kPortGroup, name + "-p", endpoint_); });
        measure("CreateGroup (LUNs)", [&] { return createGroup(kLunGroup, name + "-l", volumeXml(index)); });
        std::string view;
        measure("CreateMaskingView", [&] {
            HttpAnswer answer = method("CreateMaskingView",
                                       referenceParameter("InitiatorMaskingGroup", groupXml(kHostGroup, name + "-h")) +
                                           referenceParameter("TargetMaskingGroup", groupXml(kPortGroup, name + "-p")) +
                                           referenceParameter("DeviceMaskingGroup", groupXml(kLunGroup, name + "-l")));
            view = outputReference(answer.body, "ProtocolController");
            return answer;
        });
        const std::string luns = referenceParameter("MaskingGroup", groupXml(kLunGroup, name + "-l")) +
                                 referencesParameter("Members", {volumeXml(index + 1)});
        measure("AddMembers", [&] { return method("AddMembers", luns); });
        measure("RemoveMembers", [&] { return method("RemoveMembers", luns); });
        measure("CreateGroup (LUNs)", [&] { return createGroup(kLunGroup, name + "-m", volumeXml(index)); });
        measure("ModifyMaskingView", [&] {
            return method("ModifyMaskingView", valueParameter("Operation", "uint16", "2") +
                                                   referenceParameter("ProtocolController", view) +
                                                   referenceParameter("MaskingGroup", groupXml(kLunGroup, name + "-m")) +
                                                   valueParameter("Force", "boolean", "true"));
        });
        measure("DeleteMaskingView", [&] { return method("DeleteMaskingView", referenceParameter("ProtocolController", view)); });
        for (const auto &[kind, suffix] : {std::pair{&kHostGroup, "-h"}, std::pair{&kPortGroup, "-p"},
                                           std::pair{&kLunGroup, "-l"}, std::pair{&kLunGroup, "-m"}})
            measure("DeleteGroup", [&] {
                return method("DeleteGroup", referenceParameter("MaskingGroup", groupXml(*kind, name + suffix)));
            });
    }

private:
    static std::string host(unsigned index) { return "iqn.2026-12.bench.groups:h" + std::to_string(index); }
    HttpAnswer createGroup(const GroupKind &kind, const std::string &name, const std::string &member) {
        return method("CreateGroup", valueParameter("GroupName", "string", name) +
                                         valueParameter("Type", "uint16", std::to_string(kind.type)) +
                                         referencesParameter("Members", {member}));
    }
    HttpAnswer method(const std::string &name, const std::string &parameters) {
        return http_.call(name, std::string(kavelNamespace) + ":" + kGroupService,
                          methodRequest(name, kavelNamespace, serviceInstanceXml(kGroupService), parameters));
    }

    CimXmlClient http_;
    std::string endpoint_;
    std::vector<std::string> hardwareIDs_;
};

// ------------------------------------------------------------------ the storage configuration service's methods

// A thin volume of 1 MiB made in the volume pool and returned to it: small and thin, so that the storage system
// carries it out before it answers (no job).
class VolumeClient {
public:
    explicit VolumeClient(const Product &product) : http_(product.cimUrl(), product.user(), product.password()) {}

    // One round, every call through measure (which throws when a call fails).
    void round(unsigned index, const Measure &measure) {
        std::string volume;
        measure("CreateOrModifyElementFromStoragePool", [&] {
            HttpAnswer answer = method(
                "CreateOrModifyElementFromStoragePool",
                valueParameter("ElementName", "string", "bv" + std::to_string(index)) +
                    valueParameter("ElementType", "uint16", "5") + valueParameter("Size", "uint64", "1048576") +
                    referenceParameter("InPool", instanceNameXml("KAVEL_StoragePool",
                                                                 {{"InstanceID", std::string(systemName) + ":POOL:vol0"}})));
            volume = outputReference(answer.body, "TheElement");
            return answer;
        });
        measure("ReturnToStoragePool", [&] { return method("ReturnToStoragePool", referenceParameter("TheElement", volume)); });
    }

private:
    HttpAnswer method(const std::string &name, const std::string &parameters) {
        return http_.call(name, std::string(kavelNamespace) + ":" + kVolumeService,
                          methodRequest(name, kavelNamespace, serviceInstanceXml(kVolumeService), parameters));
    }
    static constexpr const char *kVolumeService = "KAVEL_StorageConfigurationService";

    CimXmlClient http_;
};

// The group masking and storage configuration services' methods, in the order they are reported.
const std::vector<std::string> kServiceMethods{
    "CreateGroup (hosts)", "CreateGroup (ports)", "CreateGroup (LUNs)",  "CreateMaskingView",
    "AddMembers",          "RemoveMembers",       "ModifyMaskingView",   "DeleteMaskingView",
    "DeleteGroup",         "CreateOrModifyElementFromStoragePool",       "ReturnToStoragePool"};

struct SizeResult {
    unsigned groups = 0;
    double seedSeconds = 0;
    double firstCallMs = 0;
    size_t firstCallRequests = 0;
    std::map<std::string, Samples> methods;  // in the order of kMethods
    std::map<std::string, Samples> serviceMethods;  // in the order of kServiceMethods
    double warmCpuMsPerCall = -1;            // the object manager's, over the warm calls of every method
    double volumeCpuMsPerCall = -1;          // the object manager's, over the volume methods' calls
    long residentKb = 0;
    long firstCallResidentKb = 0;  // settled once the first call has loaded the caches
    long firstCallPeakKb = 0;      // the peak while it ran
    long enumerateBeforeKb = 0;    // resident before one EnumerateInstances of every LUN map
    long enumeratePeakKb = 0;      // the peak while it was answered
    size_t enumeratedBytes = 0;
    std::map<unsigned, double> latencyRate;
    long memoryBeforeKb = 0;
    long memoryAfterKb = 0;
    unsigned memoryCalls = 0;
    std::map<unsigned, double> mixedRate;  // the median of mixedRates
    std::map<unsigned, std::vector<double>> mixedRates;
    std::map<unsigned, double> getInstanceRate;
    std::string failure;
};

// The first entry is used by position for the latency target, and measureSize pairs all four
// positions with its calls, so a changed order must be followed in both places.
const std::vector<std::string> kMethods{"ExposePaths (new view)", "ExposePaths (add LUN)", "HidePaths (LUN)",
                                        "DeleteProtocolController"};

SizeResult measureSize(unsigned groups, const Settings &settings) {
    SizeResult result;
    result.groups = groups;
    ProductOptions options;
    options.logLevel = "warn";
    options.durableStorage = settings.durableStorage;
    options.storageStateBase = settings.storageState;
    unsigned most = 1;
    for (const auto *counts : {&settings.clientCounts, &settings.getInstanceClients, &settings.latencyClients})
        for (unsigned clients : *counts) most = std::max(most, clients);
    // Room for every client of a phase and the connections of the phase before, which the server may not
    // have let go yet when the next phase connects: past the limit a newcomer is refused (503), not served.
    unsigned connections = 4 * most + 16;
    options.serverSettings = "[server]\nmax-connections = " + std::to_string(connections) +
                             "\nmax-connections-per-address = " + std::to_string(connections) + "\n";
    Product product(options);
    auto seedStart = Clock::now();
    kavel::array::State seed = kavel::bench::seededGroups(groups, settings.sharedLuns, kLunCount + 1);
    if (settings.viewsOfGroups)
        seedAsViewsOfGroups(seed, product.array().options().tgt.iqnPrefix + "." + product.array().options().systemId);
    product.array().seed(seed);
    result.seedSeconds = std::chrono::duration<double>(Clock::now() - seedStart).count();

    Client client(product, "m", kLunCount);
    Samples first;
    std::string references;
    resetPeakResident(product.serverPid());  // the peak of loading the caches, not of starting the server
    measured(product, first, [&] { return client.createView(1000000, references); });
    result.firstCallMs = first.milliseconds.front();
    result.firstCallRequests = first.requests;
    result.firstCallResidentKb = residentKilobytes(product.serverPid());
    result.firstCallPeakKb = peakResidentKilobytes(product.serverPid());
    // One call of each method before the warm ones, so that what a method's first call loads into the
    // caches (HidePaths reads the LUN maps once) is not counted as a warm call's requests.
    measured(product, first, [&] { return client.addLun(1000000, references); });
    measured(product, first, [&] { return client.hideLun(1000000, references); });
    measured(product, first, [&] { return client.deleteView(references); });

    const double cpuBefore = cpuSeconds(product.serverPid());
    for (unsigned index = 0; index < settings.calls; ++index) {
        measured(product, result.methods[kMethods[0]], [&] { return client.createView(index, references); });
        measured(product, result.methods[kMethods[1]], [&] { return client.addLun(index, references); });
        measured(product, result.methods[kMethods[2]], [&] { return client.hideLun(index, references); });
        measured(product, result.methods[kMethods[3]], [&] { return client.deleteView(references); });
    }
    const double cpuAfter = cpuSeconds(product.serverPid());
    const unsigned warmCalls = settings.calls * static_cast<unsigned>(kMethods.size());
    if (cpuBefore >= 0 && cpuAfter >= cpuBefore && warmCalls > 0)
        result.warmCpuMsPerCall = (cpuAfter - cpuBefore) * 1000 / warmCalls;
    result.residentKb = residentKilobytes(product.serverPid());

    // The group and volume methods: one round first (what their first calls load is not a warm call's), then
    // the warm ones.
    auto serviceRounds = [&](auto &serviceClient) {
        serviceClient.round(settings.calls, [&](const std::string &, const std::function<HttpAnswer()> &call) {
            measured(product, first, call);
        });
        for (unsigned index = 0; index < settings.calls; ++index)
            serviceClient.round(index, [&](const std::string &method, const std::function<HttpAnswer()> &call) {
                measured(product, result.serviceMethods[method], call);
            });
    };
    GroupClient groupClient(product);
    if (!groupClient.prepare(settings.calls + 1, result.failure)) return result;
    serviceRounds(groupClient);
    VolumeClient volumeClient(product);
    const double volumeCpuBefore = cpuSeconds(product.serverPid());
    serviceRounds(volumeClient);
    const double volumeCpuAfter = cpuSeconds(product.serverPid());
    if (volumeCpuBefore >= 0 && volumeCpuAfter >= volumeCpuBefore && settings.calls > 0)
        result.volumeCpuMsPerCall = (volumeCpuAfter - volumeCpuBefore) * 1000 / (2 * (settings.calls + 1));

    auto mixed = [](Client &c, unsigned index, std::string &failure) { return c.round(index, failure); };
    auto getInstance = [](Client &c, unsigned, std::string &failure) -> unsigned {
        HttpAnswer answer = c.getInstance();
        if (succeeded(answer)) return 1;
        failure = failureText("GetInstance", answer);
        return 0;
    };
    for (unsigned round = 0; round < settings.rounds; ++round)
        for (unsigned clients : settings.clientCounts)
            result.mixedRates[clients].push_back(callsPerSecond(product, kLunCount, clients, settings.stepLimit,
                                                         "r" + std::to_string(clients) + "-" + std::to_string(round),
                                                         mixed, result.failure));
    for (const auto &[clients, rates] : result.mixedRates) result.mixedRate[clients] = percentileOf(rates, 0.5);
    if (settings.latencyMs > 0) {
        product.array().setAnswerLatency(settings.latencyMs);
        for (unsigned clients : settings.latencyClients)
            result.latencyRate[clients] = callsPerSecond(product, kLunCount, clients, settings.stepLimit,
                                                         "l" + std::to_string(clients), mixed, result.failure);
        product.array().setAnswerLatency(0);
    }
    for (unsigned clients : settings.getInstanceClients)
        result.getInstanceRate[clients] =
            callsPerSecond(product, kLunCount, clients, settings.stepLimit, "g", getInstance, result.failure);

    // Memory over a run of calls, after everything above has warmed the server up. The rounds cycle
    // through kMemoryHosts host names: the initiators that ExposePaths creates stay on the storage system
    // (and in the cache), so new names would make the storage system itself grow with every call. The
    // first cycle, which creates them, runs before the first reading.
    Client memoryClient(product, "mem", kLunCount);
    unsigned index = 0;
    auto oneRound = [&]() -> unsigned {
        std::string failure;
        unsigned made = memoryClient.round(index++ % kMemoryHosts, failure);
        if (made == 0 && result.failure.empty()) result.failure = failure;
        return made;
    };
    for (unsigned round = 0; round < kMemoryHosts && oneRound() > 0; ++round) {
    }
    result.memoryBeforeKb = residentKilobytes(product.serverPid());
    while (result.failure.empty() && result.memoryCalls < settings.memoryCalls) result.memoryCalls += oneRound();
    result.memoryAfterKb = residentKilobytes(product.serverPid());

    if (settings.enumerate && resetPeakResident(product.serverPid())) {
        result.enumerateBeforeKb = residentKilobytes(product.serverPid());
        HttpAnswer answer = client.enumerateLunMaps();
        if (!succeeded(answer) && result.failure.empty())
            result.failure = failureText("EnumerateInstances of the LUN maps", answer);
        result.enumeratedBytes = answer.body.size();
        result.enumeratePeakKb = peakResidentKilobytes(product.serverPid());
    }
    return result;
}

// ------------------------------------------------------------------ report

void printSize(const SizeResult &size) {
    std::printf("\n== %u groups (seeded in %.2f s)\n", size.groups, size.seedSeconds);
    std::printf("%-36s %9s %9s %11s %11s\n", "method (warm)", "p50 ms", "p99 ms", "requests", "mutating");
    auto printMethods = [](const std::vector<std::string> &names, const std::map<std::string, Samples> &methods) {
        for (const std::string &name : names) {
            auto samples = methods.find(name);
            if (samples == methods.end()) continue;
            std::printf("%-36s %9.2f %9.2f %11.2f %11.2f\n", name.c_str(), samples->second.percentile(0.5),
                        samples->second.percentile(0.99), samples->second.requestsPerCall(),
                        samples->second.mutatingPerCall());
        }
    };
    printMethods(kMethods, size.methods);
    printMethods(kServiceMethods, size.serviceMethods);
    if (size.volumeCpuMsPerCall >= 0)
        std::printf("kavel-cimserver CPU per volume method call: %.3f ms\n", size.volumeCpuMsPerCall);
    if (size.warmCpuMsPerCall >= 0)
        std::printf("kavel-cimserver CPU per warm method call: %.3f ms (user and system, all threads; the "
                    "storage system's own work is not in it)\n", size.warmCpuMsPerCall);
    std::printf("first ExposePaths after start: %.1f ms, %zu storage requests\n", size.firstCallMs,
                size.firstCallRequests);
    std::printf("kavel-cimserver resident memory: %ld kB after the first call (peak %ld kB), %ld kB after the "
                "warm calls\n", size.firstCallResidentKb, size.firstCallPeakKb, size.residentKb);
    for (const auto &[clients, rate] : size.mixedRate) {
        std::printf("mixed calls/s at %2u clients: %8.1f", clients, rate);
        const std::vector<double> &rounds = size.mixedRates.at(clients);
        if (rounds.size() > 1) {
            std::printf("  (median of");
            for (double each : rounds) std::printf(" %.1f", each);
            std::printf(")");
        }
        std::printf("\n");
    }
    for (const auto &[clients, rate] : size.getInstanceRate)
        std::printf("GetInstance/s at %2u clients: %8.1f\n", clients, rate);
    for (const auto &[clients, rate] : size.latencyRate)
        std::printf("mixed calls/s at %2u clients, every storage request after a fixed latency: %8.1f\n", clients,
                    rate);
    if (size.enumeratePeakKb > 0)
        std::printf("one EnumerateInstances of every LUN map (%zu bytes): resident %ld kB before, peak %ld kB\n",
                    size.enumeratedBytes, size.enumerateBeforeKb, size.enumeratePeakKb);
    std::printf("memory over %u calls: %ld kB -> %ld kB\n", size.memoryCalls, size.memoryBeforeKb,
                size.memoryAfterKb);
    if (!size.failure.empty()) std::printf("first failure: %s\n", size.failure.c_str());
}

void printTarget(const char *what, double value, const char *comparison, double limit, bool met) {
    std::printf("%-72s %9.2f %-9s %-7.2f %s\n", what, value, comparison, limit, met ? "met" : "MISSED");
}

void printTargets(const std::vector<SizeResult> &results) {
    std::printf("\n== targets\n");
    const SizeResult &smallest = results.front();
    const SizeResult &largest = results.back();
    double create = largest.methods.at(kMethods[0]).percentile(0.5) /
                    std::max(0.001, smallest.methods.at(kMethods[0]).percentile(0.5));
    std::string createText = "ExposePaths new view p50, " + std::to_string(largest.groups) + " / " +
                             std::to_string(smallest.groups) + " groups";
    printTarget(createText.c_str(), create, "<=", 1.1, create <= 1.1);
    double worstExtra = 0;
    for (const SizeResult &size : results)
        for (const std::string &name : kMethods) {
            const Samples &samples = size.methods.at(name);
            worstExtra = std::max(worstExtra, samples.requestsPerCall() - samples.mutatingPerCall());
        }
    printTarget("storage requests per warm call beyond the mutating ones (worst)", worstExtra, "<=", 1, worstExtra <= 1);
    // Each group and volume method at the storage floor at every size, and flat from the smallest size to the
    // largest.
    for (const std::string &name : kServiceMethods) {
        double extra = 0;
        for (const SizeResult &size : results)
            if (auto samples = size.serviceMethods.find(name); samples != size.serviceMethods.end())
                extra = std::max(extra, samples->second.requestsPerCall() - samples->second.mutatingPerCall());
        printTarget((name + ": warm requests beyond the mutating ones, worst").c_str(), extra, "<=", 1,
                    extra <= 1);
        auto small = smallest.serviceMethods.find(name), large = largest.serviceMethods.find(name);
        if (results.size() < 2 || small == smallest.serviceMethods.end() || large == largest.serviceMethods.end()) continue;
        double ratio = large->second.percentile(0.5) / std::max(0.001, small->second.percentile(0.5));
        printTarget((name + " p50, " + std::to_string(largest.groups) + " / " + std::to_string(smallest.groups) + " groups")
                        .c_str(),
                    ratio, "<=", 1.1, ratio <= 1.1);
    }
    for (const SizeResult &size : results) {
        if (size.groups != 10000 && results.size() > 1) continue;
        auto one = size.mixedRate.find(1), four = size.mixedRate.find(4);
        if (one == size.mixedRate.end() || four == size.mixedRate.end() || one->second <= 0) continue;
        std::string text = "mixed calls/s, 4 clients / 1 client at " + std::to_string(size.groups) + " groups";
        double ratio = four->second / one->second;
        printTarget(text.c_str(), ratio, ">=", 2.5, ratio >= 2.5);
    }
    for (const SizeResult &size : results) {
        std::string at = " at " + std::to_string(size.groups) + " groups";
        printTarget(("first ExposePaths after start, ms" + at).c_str(), size.firstCallMs, "<=", 200,
                    size.firstCallMs <= 200);
        double settledMb = static_cast<double>(size.firstCallResidentKb) / 1024;
        printTarget(("resident after the first call, MB" + at).c_str(), settledMb, "<=", 100, settledMb <= 100);
        // At a few groups the peak is the provider libraries' loading, not the caches'.
        bool large = size.groups >= 10000 || results.size() == 1;
        double loadingPeak = static_cast<double>(size.firstCallPeakKb) / std::max(1L, size.firstCallResidentKb);
        if (large)
            printTarget(("peak during the first call / settled" + at).c_str(), loadingPeak, "<=", 1.2,
                        loadingPeak <= 1.2);
        if (size.enumeratePeakKb > 0) {
            double aboveMb = static_cast<double>(size.enumeratePeakKb - size.enumerateBeforeKb) / 1024;
            printTarget(("one-answer LUN-map listing, peak MB above resident" + at).c_str(), aboveMb, "<=", 16,
                        aboveMb <= 16);
        }
        auto sixteen = size.getInstanceRate.find(16), sixtyFour = size.getInstanceRate.find(64);
        if (sixteen != size.getInstanceRate.end() && sixtyFour != size.getInstanceRate.end() && sixteen->second > 0) {
            double ratio = sixtyFour->second / sixteen->second;
            printTarget(("GetInstance/s, 64 clients / 16 clients" + at).c_str(), ratio, ">=", 1, ratio >= 1);
        }
        auto one = size.latencyRate.find(1);
        if (one == size.latencyRate.end() || one->second <= 0 || !large) continue;
        for (auto [clients, limit] : {std::pair{16u, 12.0}, std::pair{64u, 40.0}}) {
            auto rate = size.latencyRate.find(clients);
            if (rate == size.latencyRate.end()) continue;
            double ratio = rate->second / one->second;
            std::string text = "fixed storage latency: calls/s, " + std::to_string(clients) + " clients / 1" + at;
            printTarget(text.c_str(), ratio, ">=", limit, ratio >= limit);
        }
    }
    for (const SizeResult &size : results) {
        if (size.memoryBeforeKb <= 0) continue;
        double change = 100.0 * static_cast<double>(size.memoryAfterKb - size.memoryBeforeKb) /
                        static_cast<double>(size.memoryBeforeKb);
        std::string text = "memory change over " + std::to_string(size.memoryCalls) + " calls at " +
                           std::to_string(size.groups) + " groups, %";
        printTarget(text.c_str(), change, "within +-", 5, std::abs(change) <= 5);
    }
}

// Empty items are skipped, so "1,,4" gives two numbers and empty text gives none. That is how an
// empty --getinstance-clients turns that step off.
std::vector<unsigned> numberList(const std::string &text) {
    std::vector<unsigned> numbers;
    std::stringstream list(text);
    for (std::string item; std::getline(list, item, ',');)
        if (!item.empty()) numbers.push_back(static_cast<unsigned>(std::stoul(item)));
    return numbers;
}

Settings parseSettings(int argc, char **argv) {
    Settings settings;
    for (int index = 1; index < argc; index += 2) {
        std::string option = argv[index];
        if (index + 1 >= argc) {
            std::fprintf(stderr, "%s needs a value\n", option.c_str());
            std::exit(2);
        }
        std::string value = argv[index + 1];
        if (option == "--sizes") settings.sizes = numberList(value);
        else if (option == "--calls") settings.calls = static_cast<unsigned>(std::stoul(value));
        else if (option == "--seconds") settings.stepLimit = std::chrono::seconds(std::stoul(value));
        else if (option == "--clients") settings.clientCounts = numberList(value);
        else if (option == "--rounds") settings.rounds = static_cast<unsigned>(std::stoul(value));
        else if (option == "--getinstance-clients") settings.getInstanceClients = numberList(value);
        else if (option == "--memory-calls") settings.memoryCalls = static_cast<unsigned>(std::stoul(value));
        else if (option == "--durable-storage") settings.durableStorage = value == "yes";
        else if (option == "--shared-luns") settings.sharedLuns = static_cast<unsigned>(std::stoul(value));
        else if (option == "--latency-ms") settings.latencyMs = static_cast<unsigned>(std::stoul(value));
        else if (option == "--latency-clients") settings.latencyClients = numberList(value);
        else if (option == "--enumerate" && (value == "yes" || value == "no")) settings.enumerate = value == "yes";
        else if (option == "--views-of-groups" && (value == "yes" || value == "no"))
            settings.viewsOfGroups = value == "yes";
        else if (option == "--storage-state" && (value == "memory" || value == "disk"))
            settings.storageState = value == "memory" ? "/dev/shm" : "";
        else {
            std::fprintf(stderr, "unknown option %s\n", option.c_str());
            std::exit(2);
        }
    }
    if (settings.sizes.empty() || settings.calls == 0 || settings.clientCounts.empty() || settings.rounds == 0) {
        std::fprintf(stderr, "--sizes, --calls, --clients and --rounds need at least one\n");
        std::exit(2);
    }
    return settings;
}

}  // namespace

int main(int argc, char **argv) {
    Settings settings = parseSettings(argc, argv);
    spdlog::set_level(spdlog::level::warn);  // the in-process simulator's refusals are not the report
    std::vector<SizeResult> results;
    try {
        for (unsigned groups : settings.sizes) {
            // The result is printed as soon as its size is done and also kept, because the targets
            // compare sizes and can only be worked out after the last one.
            results.push_back(measureSize(groups, settings));
            printSize(results.back());
            std::fflush(stdout);
        }
        printTargets(results);
    } catch (const std::exception &error) {
        std::fprintf(stderr, "cimserver_scale: %s\n", error.what());
        return 1;
    }
    // Failures noted during the concurrent and memory runs did not stop the report, so they are
    // turned into the exit code here.
    for (const SizeResult &size : results)
        if (!size.failure.empty()) return 1;
    return 0;
}
