// The storage system the benchmarks seed: groups shaped as users' are, each with one initiator and one LUN
// map. By default every group has a LUN of its own (LUN i mapped to group i), as hosts usually get their own
// disks; a nonzero sharedLuns maps all groups onto that many LUNs instead (an easier shape: far fewer LUNs).
#ifndef KAVEL_BENCH_SEEDED_GROUPS_H
#define KAVEL_BENCH_SEEDED_GROUPS_H

#include <algorithm>
#include <string>

#include "simulator.h"

namespace kavel::bench {

inline std::string seededLunPath(unsigned index) { return "/vol/bench/lun" + std::to_string(index); }
inline std::string seededLunUuid(unsigned index) { return "bench-uuid-" + std::to_string(index); }
inline std::string seededGroupName(unsigned index) { return "seed-g" + std::to_string(index); }

// At least minimumLuns LUNs exist, so that a benchmark's own calls always find the LUNs they name.
inline kavel::array::State seededGroups(unsigned groups, unsigned sharedLuns, unsigned minimumLuns = 1) {
    kavel::array::State state;
    unsigned lunCount = std::max(sharedLuns ? sharedLuns : groups, minimumLuns);
    state.luns.reserve(lunCount);
    state.initiators.reserve(groups);
    state.groups.reserve(groups);
    state.maps.reserve(groups);
    for (unsigned index = 0; index < lunCount; ++index)
        state.luns.push_back({seededLunPath(index), seededLunUuid(index), 1 << 20, ""});
    for (unsigned index = 0; index < groups; ++index) {
        std::string host = "iqn.2026-12.seed:h" + std::to_string(index);
        state.initiators.push_back({host, "iscsi", "linux"});
        state.groups.push_back({seededGroupName(index), "iscsi", "linux", "", {host}});
        state.maps.push_back({seededGroupName(index), seededLunPath(sharedLuns ? index % sharedLuns : index), 0});
    }
    return state;
}

// Makes every seeded group a masking view of the storage system's own groups: a host group of its initiator
// and a LUN group of its LUN each ("seed-hg<i>", "seed-lg<i>"), and one port group of the given port for all.
inline void seedAsViewsOfGroups(kavel::array::State &state, const std::string &port) {
    state.maskingGroups.reserve(2 * state.groups.size() + 1);
    state.views.reserve(state.groups.size());
    state.maskingGroups.push_back({"port", "seed-ports", "", "", "", false, false, true, {port}});
    for (unsigned index = 0; index < state.groups.size(); ++index) {
        const kavel::array::InitiatorGroup &group = state.groups[index];
        const std::string hosts = "seed-hg" + std::to_string(index), luns = "seed-lg" + std::to_string(index);
        state.maskingGroups.push_back({"host", hosts, group.type, group.osType, "", false, false, true, group.members});
        state.maskingGroups.push_back({"lun", luns, "", "", "", false, false, true, {state.maps[index].path}});
        state.views.push_back({group.name, hosts, "seed-ports", luns});
    }
}

}  // namespace kavel::bench

#endif
