// Cost of the storage providers as the storage system grows: enumerating every view
// (KAVEL_SCSIProtocolController) and every LUN map (KAVEL_ProtocolControllerForUnit), and reading one
// view, at 100, 10,000 and 100,000 initiator groups, each group with one initiator and a LUN of its own.
// The providers are loaded with dlopen and driven through the broker as an object manager drives them.
// Enumerations should cost the same per instance at every size; reading one view nothing that grows.
// Associators of the system to its views, at 10,000 groups, from 1 and from 8 threads at once: the CPU time
// per call should be the same, calls sharing nothing but the caches they read.
// After the table, the targets, each met or MISSED: a LUN map costs at most 1.5 x a view, and neither
// costs more than 1.2 x per instance at 100,000 groups than at 100.
//
//     build/bin/storage_providers_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <dlfcn.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bench/support/seeded_groups.h"
#include "broker.h"
#include "support/provutil/device_ids.h"
#include "provutil.h"
#include "simulator.h"

namespace {

constexpr const char *nameSpace = "root/kavel";
using InstanceFactory = CMPIInstanceMI *(*)(const CMPIBroker *, const CMPIContext *, CMPIStatus *);
using AssociationFactory = CMPIAssociationMI *(*)(const CMPIBroker *, const CMPIContext *, CMPIStatus *);

struct SeededSystem {
    kavel::array::Simulator simulator;
    std::string registry;

    explicit SeededSystem(int size) {
        simulator.seed(kavel::bench::seededGroups(static_cast<unsigned>(size), 0));
        simulator.start();
        registry = (std::filesystem::temp_directory_path() /
                    ("providers-bench-" + std::to_string(getpid()) + "-" + std::to_string(size) + ".toml"))
                       .string();
        std::ofstream(registry) << "[storage-system.array1]\naddress = \"" << simulator.address()
                                << "\"\nport = " << simulator.port() << "\ntransport = \"http\"\nuser = \""
                                << simulator.user() << "\"\npassword = \"" << simulator.password() << "\"\n";
        std::filesystem::permissions(registry, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }
    ~SeededSystem() { std::remove(registry.c_str()); }
};

// One storage system per size, seeded once; the registry names only the one being measured.
SeededSystem &useSystem(int size) {
    // The library may call a benchmark function several times while it settles on an iteration
    // count, so systems are kept until exit and not seeded again on each call.
    static std::map<int, std::unique_ptr<SeededSystem>> systems;
    static int current = -1;
    auto &system = systems[size];
    if (!system) system = std::make_unique<SeededSystem>(size);
    // Starting from -1, the first call loads a registry. Running 100, 10,000, 100,000 and then 100
    // again seeds three systems but loads four times.
    if (current != size) {
        char *error = nullptr;
        kavelRegistryLoad(system->registry.c_str(), &error);
        wsifree(error);
        current = size;
    }
    return *system;
}

struct Providers {
    kavel::broker::Broker broker;
    void *library = nullptr;
    CMPIInstanceMI *masking = nullptr;
    CMPIAssociationMI *array = nullptr;  // the system's devices

    Providers() {
        library = dlopen(KAVEL_STORAGE_PROVIDERS_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) return;
        auto create = reinterpret_cast<InstanceFactory>(dlsym(library, "KAVEL_MaskingProvider_Create_InstanceMI"));
        auto createArray =
            reinterpret_cast<AssociationFactory>(dlsym(library, "KAVEL_ArrayProvider_Create_AssociationMI"));
        auto scope = broker.beginCall();
        CMPIStatus status{CMPI_RC_OK, nullptr};
        masking = create ? create(broker.cmpi(), broker.newContext(nameSpace), &status) : nullptr;
        array = createArray ? createArray(broker.cmpi(), broker.newContext(nameSpace), &status) : nullptr;
    }
};

Providers &providers() {
    // Built on the first call. The benchmarks call useSystem() first, so a registry has been
    // loaded before the provider is created.
    static Providers loaded;
    return loaded;
}

// This is the high-water mark of the whole process, in KiB on Linux, and it does not fall. A small
// size run after a large one still reports the large one's peak, simulators included.
long peakResidentKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// A result that counts the items of one type returned to it: they go to a sink as they are returned, as the
// object manager takes them to write its answer.
kavel::broker::Result countingResult(CMPIType type, long &answers) {
    return providers().broker.newResult([type, &answers](const CMPIData &item) {
        answers += item.type == type;
        return true;
    });
}

// One enumeration of className's names in a call scope of its own; the number of answers, or -1.
long enumerateNames(const char *className) {
    Providers &loaded = providers();
    auto scope = loaded.broker.beginCall();
    long answers = 0;
    kavel::broker::Result result = countingResult(CMPI_ref, answers);
    CMPIStatus status = loaded.masking->ft->enumerateInstanceNames(
        loaded.masking, loaded.broker.newContext(nameSpace), result.cmpi(), loaded.broker.newObjectPath(nameSpace, className));
    return status.rc == CMPI_RC_OK ? answers : -1;
}

void enumerate(benchmark::State &state, const char *className) {
    const int size = static_cast<int>(state.range(0));
    useSystem(size);
    if (providers().masking == nullptr) {
        state.SkipWithError("the storage providers could not be loaded");
        return;
    }
    // A failed enumeration gives -1, which differs from every size used, so this one test covers
    // both errors and wrong counts.
    if (enumerateNames(className) != size) {  // also fills the caches before timing
        state.SkipWithError("the enumeration did not answer one object per group");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(enumerateNames(className));
    state.SetItemsProcessed(state.iterations() * size);
    // Rate divides by the measured seconds and invert flips the result. With 100 groups, 1000
    // iterations and 0.2 s: 100 * 1000 * 1e-6 = 0.1, over 0.2 is 0.5, inverted 2 microseconds per
    // instance.
    state.counters["us_per_instance"] =
        benchmark::Counter(static_cast<double>(size) * state.iterations() * 1e-6,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["peak_rss_MiB"] = static_cast<double>(peakResidentKiB()) / 1024;
}

void BM_EnumerateViews(benchmark::State &state) { enumerate(state, "KAVEL_SCSIProtocolController"); }
void BM_EnumerateUnits(benchmark::State &state) { enumerate(state, "KAVEL_ProtocolControllerForUnit"); }

void BM_GetOneView(benchmark::State &state) {
    useSystem(static_cast<int>(state.range(0)));
    Providers &loaded = providers();
    if (loaded.masking == nullptr) {
        state.SkipWithError("the storage providers could not be loaded");
        return;
    }
    for (auto _ : state) {
        auto scope = loaded.broker.beginCall();
        kavel::broker::Result result = loaded.broker.newResult();
        CMPIObjectPath *view = loaded.broker.newObjectPath(nameSpace, "KAVEL_SCSIProtocolController",
                                                          {{"SystemCreationClassName", "KAVEL_StorageSystem"},
                                                           {"SystemName", "KAVEL:array1"},
                                                           {"CreationClassName", "KAVEL_SCSIProtocolController"},
                                                           {"DeviceID", kavel::provutil::protocolControllerDeviceID(
                                                                         kavel::bench::seededGroupName(7))}});
        CMPIStatus status = loaded.masking->ft->getInstance(loaded.masking, loaded.broker.newContext(nameSpace),
                                                            result.cmpi(), view, nullptr);
        if (status.rc != CMPI_RC_OK || result.instances().size() != 1) {
            state.SkipWithError("GetInstance of a view failed");
            return;
        }
    }
}

// One Associators call of the system to its views on this thread; the number of views answered, or -1.
long viewsOfSystem() {
    Providers &loaded = providers();
    auto scope = loaded.broker.beginCall();
    long answers = 0;
    kavel::broker::Result result = countingResult(CMPI_instance, answers);
    CMPIObjectPath *system = loaded.broker.newObjectPath(
        nameSpace, "KAVEL_StorageSystem", {{"CreationClassName", "KAVEL_StorageSystem"}, {"Name", "KAVEL:array1"}});
    CMPIStatus status = loaded.array->ft->associators(loaded.array, loaded.broker.newContext(nameSpace), result.cmpi(),
                                                      system, "KAVEL_SystemDevice", "KAVEL_SCSIProtocolController",
                                                      nullptr, nullptr, nullptr);
    return status.rc == CMPI_RC_OK ? answers : -1;
}

void BM_ViewsOfSystem(benchmark::State &state) {
    constexpr int size = 10'000;
    if (state.thread_index() == 0) useSystem(size);
    if (providers().array == nullptr) {
        state.SkipWithError("the storage providers could not be loaded");
        return;
    }
    for (auto _ : state)
        if (viewsOfSystem() != size) {
            state.SkipWithError("Associators did not answer one view per group");
            return;
        }
}

BENCHMARK(BM_EnumerateViews)->Arg(100)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EnumerateUnits)->Arg(100)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetOneView)->Arg(100)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ViewsOfSystem)->Threads(1)->Threads(8)->UseRealTime()->Unit(benchmark::kMillisecond);

// Keeps each enumeration's time per instance, by benchmark name, for the targets after the table.
// Its table has a column per counter, without colours, whatever the flags.
class PerInstanceReporter : public benchmark::ConsoleReporter {
public:
    PerInstanceReporter() : ConsoleReporter(OO_Tabular) {}

    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &run : runs) {
            auto counter = run.counters.find("us_per_instance");
            if (run.run_type == Run::RT_Iteration && !run.error_occurred && counter != run.counters.end())
                perInstance_[run.benchmark_name()] = counter->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // The time per instance of a benchmark at a size, or 0 when it did not run.
    double at(const std::string &benchmark, int size) const {
        auto found = perInstance_.find(benchmark + "/" + std::to_string(size));
        return found != perInstance_.end() ? found->second : 0;
    }

private:
    std::map<std::string, double> perInstance_;
};

void reportTarget(const std::string &what, double ratio, double limit) {
    if (ratio <= 0) return;  // a benchmark it needs was filtered out or skipped
    std::printf("%-52s %6.2f x  (<= %.1f x)  %s\n", what.c_str(), ratio, limit, ratio <= limit ? "met" : "MISSED");
}

void reportTargets(const PerInstanceReporter &figures) {
    const int smallest = 100, largest = 100'000;
    std::printf("\ntargets (time per instance):\n");
    for (int size : {smallest, 10'000, largest}) {
        const double view = figures.at("BM_EnumerateViews", size);
        reportTarget("a LUN map against a view at " + std::to_string(size) + " groups",
                     view > 0 ? figures.at("BM_EnumerateUnits", size) / view : 0, 1.5);
    }
    for (const char *benchmark : {"BM_EnumerateViews", "BM_EnumerateUnits"}) {
        const double small = figures.at(benchmark, smallest);
        reportTarget(std::string(benchmark) + " at 100,000 groups against 100",
                     small > 0 ? figures.at(benchmark, largest) / small : 0, 1.2);
    }
}

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    PerInstanceReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reportTargets(reporter);
    benchmark::Shutdown();
    return 0;
}
