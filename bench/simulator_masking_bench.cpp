// Cost of host and LUN group changes on the storage system simulator as the number of views grows: one
// change of a group in one view, with 100 to 100,000 other views beside it (each its own host, LUN and
// groups, as users' storage systems are), must cost the same. The counter "views" is the number of views;
// compare the time per change between the rows.
//
//     build/bin/simulator_masking_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <string>

#include "simulator.h"
#include "storageapi.h"

namespace {

using kavel::array::MaskingGroup;

std::string numbered(const char *prefix, int i) { return prefix + std::to_string(i); }

MaskingGroup group(const char *kind, const std::string &name, const std::string &member, const std::string &type = "") {
    return MaskingGroup{kind, name, type, type.empty() ? "" : "linux", "", false, false, true, {member}};
}

// A running simulator with `views` views v<i>, each of host group h<i> (one initiator), LUN group l<i>
// (one LUN at id 0) and the one port group of the iSCSI port; and a spare initiator and LUN.
struct ManyViews {
    kavel::array::Simulator simulator;
    KAVELServer *server = nullptr;

    explicit ManyViews(int views) {
        kavel::array::State state;
        const std::string port = "iqn.2026-12.kavel.sn0001";
        state.maskingGroups.push_back(MaskingGroup{"port", "portal", "", "", "", false, false, true, {port}});
        for (int i = 0; i < views; ++i) {
            const std::string host = numbered("iqn.2026-01.bench:host", i), lun = numbered("/vol/vol0/lun", i);
            state.luns.push_back({lun, numbered("uuid-", i), 4096, ""});
            state.initiators.push_back({host, "iscsi", "linux"});
            state.groups.push_back({numbered("v", i), "iscsi", "linux", "", {host}});
            state.maps.push_back({numbered("v", i), lun, 0});
            state.maskingGroups.push_back(group("host", numbered("h", i), host, "iscsi"));
            state.maskingGroups.push_back(group("lun", numbered("l", i), lun));
            state.views.push_back({numbered("v", i), numbered("h", i), "portal", numbered("l", i)});
        }
        state.luns.push_back({"/vol/vol0/spare", "uuid-spare", 4096, ""});
        state.initiators.push_back({"iqn.2026-01.bench:spare", "iscsi", "linux"});
        simulator.seed(state);
        simulator.start();
        server = createServerInfo(simulator.address().c_str(), simulator.port(), KAVEL_TRANSPORT_HTTP,
                                  simulator.user().c_str(), simulator.password().c_str(), 0);
    }
    ~ManyViews() { destroyServerInfo(server); }

    bool send(const char *name, const char *groupParam, const char *memberParam, const char *member) {
        KAVELElement *request = createElement(name);
        addStringElement(request, groupParam, name[0] == 'h' ? "h0" : "l0");
        addStringElement(request, memberParam, member);
        KAVELElement *response = invokeServerElement(server, request);
        bool passed = checkResultStatus(response, server, request, __FILE__, __LINE__) == 1;
        freeElement(response);
        freeElement(request);
        return passed;
    }
};

// Each iteration adds the spare member to view 0's group and takes it out again.
void addAndRemoveBeside(benchmark::State &state, const char *add, const char *remove, const char *groupParam,
                        const char *memberParam, const char *member) {
    ManyViews system(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        if (!system.send(add, groupParam, memberParam, member) || !system.send(remove, groupParam, memberParam, member)) {
            state.SkipWithError("a group change was refused");
            break;
        }
    }
    state.counters["views"] = static_cast<double>(state.range(0));
}

void HostGroupAddAndRemoveBeside(benchmark::State &state) {
    addAndRemoveBeside(state, "hostgroup-add", "hostgroup-remove", "host-group-name", "initiator", "iqn.2026-01.bench:spare");
}

void LunGroupAddAndRemoveBeside(benchmark::State &state) {
    addAndRemoveBeside(state, "lungroup-add", "lungroup-remove", "lun-group-name", "path", "/vol/vol0/spare");
}

BENCHMARK(HostGroupAddAndRemoveBeside)->Arg(100)->Arg(10000)->Arg(100000)->Iterations(200)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(LunGroupAddAndRemoveBeside)->Arg(100)->Arg(10000)->Arg(100000)->Iterations(200)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
