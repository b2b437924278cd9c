// Cost of one igroup-add on the storage system simulator as the group grows: the time per added
// initiator must not grow with the number of members the group already has.
//
//     build/bin/simulator_membership_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <string>

#include "simulator.h"
#include "storageapi.h"

namespace {

std::string initiatorName(int i) { return "iqn.2026-01.bench:host" + std::to_string(i); }

// A running simulator whose group "big" has `members` initiators, and `spare` more initiators that are in
// no group yet.
struct GrownGroup {
    kavel::array::Simulator simulator;
    KAVELServer *server = nullptr;

    GrownGroup(int members, int spare) {
        kavel::array::State state;
        for (int i = 0; i < members + spare; ++i) state.initiators.push_back({initiatorName(i), "iscsi", "linux"});
        kavel::array::InitiatorGroup group{"big", "iscsi", "linux", "big", {}};
        for (int i = 0; i < members; ++i) group.members.push_back(initiatorName(i));
        state.groups.push_back(group);
        simulator.seed(state);
        simulator.start();
        server = createServerInfo(simulator.address().c_str(), simulator.port(), KAVEL_TRANSPORT_HTTP,
                                  simulator.user().c_str(), simulator.password().c_str(), 0);
    }
    ~GrownGroup() { destroyServerInfo(server); }

    bool add(const std::string &initiator) {
        KAVELElement *request = createElement("igroup-add");
        addStringElement(request, "initiator-group-name", "big");
        addStringElement(request, "initiator", initiator.c_str());
        KAVELElement *response = invokeServerElement(server, request);
        bool passed = checkResultStatus(response, server, request, __FILE__, __LINE__) == 1;
        freeElement(response);
        freeElement(request);
        return passed;
    }
};

void IgroupAddToAGroupOf(benchmark::State &state) {
    const int members = static_cast<int>(state.range(0));
    constexpr int kSpare = 100000;
    GrownGroup system(members, kSpare);
    int next = members;
    for (auto _ : state) {
        if (next == members + kSpare || !system.add(initiatorName(next++))) {
            state.SkipWithError("igroup-add refused or out of spare initiators");
            break;
        }
    }
    state.counters["members"] = members;
    state.counters["adds/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(IgroupAddToAGroupOf)->Arg(100)->Arg(10000)->Arg(40000)->Iterations(300)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
