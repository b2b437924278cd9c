// Cost of creating and destroying a LUN on the storage system simulator beside 100, 10,000 and 100,000
// other LUNs (each in a view of its own, the shape of users' systems): the space a LUN takes is kept per
// volume, so a create (which checks that it fits) and a destroy must not grow with the LUNs there are.
//
//     build/bin/simulator_volumes_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <string>

#include "simulator.h"
#include "storageapi.h"

namespace {

// A running simulator with `luns` LUNs of 1 MiB in vol0, each mapped to a group of its own.
struct SeededSystem {
    kavel::array::Simulator simulator;
    KAVELServer *server = nullptr;

    explicit SeededSystem(int luns) {
        kavel::array::State state;
        for (int i = 0; i < luns; ++i) {
            const std::string n = std::to_string(i);
            state.luns.push_back({"/vol/vol0/lun" + n, "uuid-" + n, 1 << 20, ""});
            state.groups.push_back({"group" + n, "iscsi", "linux", "", {}});
            state.maps.push_back({"group" + n, "/vol/vol0/lun" + n, 1});
        }
        simulator.seed(state);
        simulator.start();
        server = createServerInfo(simulator.address().c_str(), simulator.port(), KAVEL_TRANSPORT_HTTP,
                                  simulator.user().c_str(), simulator.password().c_str(), 0);
    }
    ~SeededSystem() { destroyServerInfo(server); }

    bool send(const char *name, const std::string &path, const char *size) {
        KAVELElement *request = createElement(name);
        addStringElement(request, "path", path.c_str());
        if (size != nullptr) addStringElement(request, "size", size);
        KAVELElement *response = invokeServerElement(server, request);
        const bool passed = checkResultStatus(response, server, request, __FILE__, __LINE__) == 1;
        freeElement(response);
        freeElement(request);
        return passed;
    }
};

// Each iteration creates a thick LUN in vol1 and destroys it again.
void CreateAndDestroyBeside(benchmark::State &state) {
    const int luns = static_cast<int>(state.range(0));
    SeededSystem system(luns);
    for (auto _ : state) {
        if (!system.send("lun-create", "/vol/vol1/new", "1048576") || !system.send("lun-destroy", "/vol/vol1/new", nullptr)) {
            state.SkipWithError("lun-create or lun-destroy refused");
            break;
        }
    }
    state.counters["luns"] = luns;
    state.counters["pairs/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(CreateAndDestroyBeside)->Arg(100)->Arg(10000)->Arg(100000)->Iterations(300)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
