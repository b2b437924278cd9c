// Cost of the provider's storage look-ups as the storage system grows: counting groups, finding one
// group, resolving a storage volume to its LUN path, and a change of our own followed by a look-up.
// One filer record serves every iteration, as the look-ups of one call share theirs: after its first
// look-up (one change-list request) they answer from the cache. Nothing may grow with the number of
// groups and LUNs, except listing every group as records.
//
//     build/bin/lookups_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>

#include "support/storageapi/tests/string_broker.h"
#include "provutil.h"
#include "simulator.h"
#include "storageapi.h"

namespace {

// Owns one simulator and the filer record that talks to it. The destructor body runs before the
// members are destroyed, so the filer is freed while its simulator still exists.
struct SeededSystem {
    kavel::array::Simulator simulator;
    KAVELFiler *filer = nullptr;

    explicit SeededSystem(int size) {
        kavel::array::State state;
        state.groups.reserve(size);
        state.luns.reserve(size);
        for (int i = 0; i < size; ++i) {
            // Group names and volume UUIDs carry the index, so a benchmark can work out a name
            // that exists at its size, such as group500 or uuid-500 for 1,000.
            state.groups.push_back({"group" + std::to_string(i), "iscsi", "linux", "", {}});
            state.luns.push_back({"/vol/vol0/lun" + std::to_string(i), "uuid-" + std::to_string(i), 4096, ""});
        }
        // The state goes in before the start, and the address and port are read only after it,
        // when the filer record is made.
        simulator.seed(state);
        simulator.start();
        const std::string name = "bench" + std::to_string(size);
        filer = newFiler(name.c_str(), simulator.address().c_str(), simulator.port(), KAVEL_TRANSPORT_HTTP,
                         simulator.user().c_str(), simulator.password().c_str(), 1);
        KAVELStatus status = {1, 0, nullptr};
        getAllGroups(filer, nullptr, 0, nullptr, &status);  // loads the caches before timing
        kavel::storageapi::testing::StringBroker strings;
        CMPIStatus cmpiStatus = {CMPI_RC_OK, nullptr};
        // Volume look-ups are warmed separately from the group look-up above. uuid-0 exists at
        // every size from one up, and the returned path is the caller's to free.
        wsifree(getLUNPathByStorageVolumeName(strings.broker(), filer, "uuid-0", &cmpiStatus));
        clearKAVELStatus(&status);
    }
    ~SeededSystem() { freeFiler(filer); }
};

// Seeding 100,000 groups takes a while: each size is seeded once for all benchmarks.
SeededSystem &systemOf(int size) {
    // Indexing the map leaves an empty pointer for a size not seen before, which is what the check
    // below detects. The systems live until the program exits, so the returned reference stays
    // valid across benchmarks.
    static std::map<int, std::unique_ptr<SeededSystem>> systems;
    auto &system = systems[size];
    if (!system) system = std::make_unique<SeededSystem>(size);
    return *system;
}

// Hands the message over before clearing the status it belongs to. SkipWithError does not leave a
// range-based benchmark loop by itself, so callers return right after this.
void fail(benchmark::State &state, KAVELStatus &status) {
    state.SkipWithError(status.message ? status.message : "storage look-up failed");
    clearKAVELStatus(&status);
}

void BM_CountGroups(benchmark::State &state) {
    // Fetched outside the loop, so seeding a size on first use is not timed.
    SeededSystem &system = systemOf(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        KAVELStatus status = {1, 0, nullptr};
        // With neither a name nor a list, the call only yields the number of groups; DoNotOptimize
        // keeps that otherwise unused result alive.
        benchmark::DoNotOptimize(getAllGroups(system.filer, nullptr, 0, nullptr, &status));
        if (checkStatus(&status)) return fail(state, status);
    }
}

void BM_ListAllGroupsAsRecords(benchmark::State &state) {
    SeededSystem &system = systemOf(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        KAVELStatus status = {1, 0, nullptr};
        // Building and freeing the list are inside the timed loop, so the cost of one record per
        // group is part of the result.
        WSIList *list = WSIList_new();
        benchmark::DoNotOptimize(getAllGroups(system.filer, nullptr, 0, list, &status));
        // Freed before the status is checked, so the early return below does not leak the records.
        WSIList_free(list, freeKAVELIGroup);
        if (checkStatus(&status)) return fail(state, status);
    }
}

void BM_FindGroup(benchmark::State &state) {
    SeededSystem &system = systemOf(static_cast<int>(state.range(0)));
    // Picks the group in the middle, group50000 of 100,000, so a scan from either end would show
    // up as time growing with the size.
    const std::string name = "group" + std::to_string(state.range(0) / 2);
    for (auto _ : state) {
        KAVELStatus status = {1, 0, nullptr};
        WSIList *list = WSIList_new();
        if (getAllGroups(system.filer, name.c_str(), 0, list, &status) != 1) state.SkipWithError("group not found");
        WSIList_free(list, freeKAVELIGroup);
        if (checkStatus(&status)) return fail(state, status);
    }
}

void BM_ResolveStorageVolume(benchmark::State &state) {
    SeededSystem &system = systemOf(static_cast<int>(state.range(0)));
    kavel::storageapi::testing::StringBroker strings;
    // Again the middle entry, uuid-5 at size 10; the string is built once, outside the timing.
    const std::string uuid = "uuid-" + std::to_string(state.range(0) / 2);
    for (auto _ : state) {
        CMPIStatus status = {CMPI_RC_OK, nullptr};
        char *path = getLUNPathByStorageVolumeName(strings.broker(), system.filer, uuid.c_str(), &status);
        if (!path) state.SkipWithError("storage volume not resolved");
        wsifree(path);
    }
}

// Our own igroup-create and igroup-destroy, each followed by a look-up: the cache follows them
// without reloading the groups.
void BM_OwnChangeThenFindGroup(benchmark::State &state) {
    SeededSystem &system = systemOf(static_cast<int>(state.range(0)));
    // A server handle of its own, made from the filer's address and login, so the changes reach
    // the same simulator the look-ups ask.
    KAVELServer *server = createServerInfo(system.filer->address, system.filer->port, system.filer->transport,
                                           system.filer->user, system.filer->password, 1);
    auto sendGroupRequest = [&](const char *name, bool create) {
        KAVELElement *request = createElement(name);
        addStringElement(request, "initiator-group-name", "bench-view");
        if (create) {
            addStringElement(request, "initiator-group-type", "iscsi");
            addStringElement(request, "os-type", "linux");
        } else {
            addStringElement(request, "force", "true");
        }
        KAVELElement *response = invokeServerElement(server, request);
        // The check reads both the response and the request, so it has to come before either is
        // freed.
        const bool passed = checkResultStatus(response, server, request, __FILE__, __LINE__) == 1;
        freeElement(response);
        freeElement(request);
        return passed;
    };
    for (auto _ : state) {
        KAVELStatus status = {1, 0, nullptr};
        // One iteration times two changes and two look-ups. The look-up must find one group after
        // the create and none after the destroy, which also leaves the name free for the next
        // iteration.
        if (!sendGroupRequest("igroup-create", true)) state.SkipWithError("igroup-create failed");
        if (getAllGroups(system.filer, "bench-view", 0, nullptr, &status) != 1) state.SkipWithError("not followed");
        if (!sendGroupRequest("igroup-destroy", false)) state.SkipWithError("igroup-destroy failed");
        if (getAllGroups(system.filer, "bench-view", 0, nullptr, &status) != 0) state.SkipWithError("not followed");
        if (checkStatus(&status)) return fail(state, status);
    }
    destroyServerInfo(server);
}

// Each size is 100 times the one before, so a cost that follows the number of groups stands out
// clearly from a flat one.
constexpr int kSizes[] = {10, 1'000, 100'000};

void sizes(benchmark::internal::Benchmark *benchmark) {
    // Each Arg becomes one run, in which the benchmark reads the size as state.range(0).
    for (int size : kSizes) benchmark->Arg(size);
    benchmark->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_CountGroups)->Apply(sizes);
BENCHMARK(BM_FindGroup)->Apply(sizes);
BENCHMARK(BM_ResolveStorageVolume)->Apply(sizes);
BENCHMARK(BM_OwnChangeThenFindGroup)->Apply(sizes);
BENCHMARK(BM_ListAllGroupsAsRecords)->Apply(sizes);

}  // namespace

BENCHMARK_MAIN();
