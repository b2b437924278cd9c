// The provider fixture extended for method calls: seeding views, invoking a method on the service,
// and reading the output argument and the storage system's views back.
#ifndef KAVEL_CCS_TESTS_METHOD_FIXTURE_H
#define KAVEL_CCS_TESTS_METHOD_FIXTURE_H

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "ccs_internal.h"
#include "controllerconfigserviceimpl.h"
#include "provider_fixture.h"

namespace ccs_test {

inline const char *const kHostA = "iqn.2026-01.example:host-a";
inline const char *const kHostB = "iqn.2026-01.example:host-b";
inline const char *const kHostC = "iqn.2026-01.example:host-c";

// What one method call gave its client.
struct Outcome {
    CMPIData result;
    CMPIrc rc;
    std::string message;
};

// A view as the storage system holds it: members in any order, LUN paths by LUN id.
struct View {
    std::string type;
    std::string osType;
    std::vector<std::string> members;
    std::vector<std::string> lunPaths;
    bool operator==(const View &) const = default;
};

class MethodFixture : public ProviderFixture {
  public:
    // LUNs /vol/vol0/lun<i> with the unique identifiers uuid-<i>.
    void seedLuns(int count) {
        for (int i = 0; i < count; ++i) seedLun(lunPath(i), uuid(i));
    }
    static std::string lunPath(int i) { return "/vol/vol0/lun" + std::to_string(i); }
    static std::string uuid(int i) { return "uuid-" + std::to_string(i); }

    // Seeds an iSCSI view "name" with the initiators (created when new) and the first `luns` LUNs mapped in order.
    void seedView(const std::string &name, const std::vector<std::string> &members, int luns) {
        kavel::array::State state;
        const kavel::array::State current = sim.dump();
        for (const std::string &member : members) {
            bool known = std::any_of(current.initiators.begin(), current.initiators.end(),
                                     [&](const auto &initiator) { return initiator.name == member; });
            if (!known) state.initiators.push_back({member, "iscsi", "linux"});
        }
        state.groups.push_back({name, "iscsi", "linux", name, members});
        for (int i = 0; i < luns; ++i) state.maps.push_back({name, lunPath(i), static_cast<unsigned>(i)});
        seed(state);
    }

    Outcome invoke(const char *method, const CMPIArgs *in, CMPIArgs *out) {
        resetStatus();
        CMPIData result = invokeMethodImpl(mb(), nullptr, &status, servicePath(), method, in, out);
        return {result, status.rc, message()};
    }

    void setController(CMPIArgs *in, const char *argument, const std::string &group) {
        setRefs(in, argument, {protocolControllerPath(group)});
    }

    // Group names of the references in the output argument ProtocolControllers.
    std::vector<std::string> outputControllers(const CMPIArgs *out) {
        std::vector<std::string> groups;
        CMPIData data = CMGetArg(out, "ProtocolControllers", nullptr);
        if (data.type != CMPI_refA || data.value.array == nullptr) return groups;
        for (CMPICount i = 0; i < CMGetArrayCount(data.value.array, nullptr); ++i) {
            CMPIData element = CMGetArrayElementAt(data.value.array, i, nullptr);
            EXPECT_EQ(element.type, CMPI_ref);
            CMPIData deviceID = CMGetKey(element.value.ref, "DeviceID", nullptr);
            std::string text = kavel::broker::stringOf(deviceID).value_or("");
            KAVELStatus kstatus = {1, 0, nullptr};
            char *group = nullptr;
            decodeProtocolControllerDeviceID(text.c_str(), &group, &kstatus);
            clearKAVELStatus(&kstatus);
            groups.push_back(group != nullptr ? group : "<undecodable " + text + ">");
            wsifree(group);
        }
        return groups;
    }
    bool hasOutput(const CMPIArgs *out) { return CMGetArgCount(out, nullptr) != 0; }

    std::optional<View> view(const std::string &name) const { return viewIn(sim.dump(), name); }
    static std::optional<View> viewIn(const kavel::array::State &state, const std::string &name) {
        for (const auto &group : state.groups) {
            if (group.name != name) continue;
            View found{group.type, group.osType, group.members, {}};
            std::sort(found.members.begin(), found.members.end());
            std::vector<kavel::array::LunMap> maps;
            for (const auto &map : state.maps)
                if (map.group == name) maps.push_back(map);
            std::sort(maps.begin(), maps.end(), [](const auto &a, const auto &b) { return a.lunId < b.lunId; });
            for (const auto &map : maps) found.lunPaths.push_back(map.path);
            return found;
        }
        return std::nullopt;
    }
    std::vector<std::string> groupNames() const {
        std::vector<std::string> names;
        for (const auto &group : sim.dump().groups) names.push_back(group.name);
        return names;
    }
    std::vector<std::string> initiatorNames() const {
        std::vector<std::string> names;
        for (const auto &initiator : sim.dump().initiators) names.push_back(initiator.name);
        return names;
    }
    // The values of one parameter of every logged request of that name, in order.
    std::vector<std::string> paramsOf(const std::string &request, const std::string &param) const {
        std::vector<std::string> values;
        for (const auto &logged : sim.requestLog())
            if (logged.name == request) values.push_back(logged.param(param).value_or("<none>"));
        return values;
    }
    // The number of groups of that name the filer's cache answers with (the storage system is asked
    // only when the cache is not current).
    int cachedGroupCount(const std::string &name) {
        KAVELStatus kstatus = {1, 0, nullptr};
        int count = getAllGroups(filer, name.c_str(), 0, nullptr, &kstatus);
        EXPECT_FALSE(checkStatus(&kstatus)) << (kstatus.message ? kstatus.message : "");
        clearKAVELStatus(&kstatus);
        return count;
    }
    // The LUN paths re-read after the last change request (the mapping-state refresh), in order.
    std::vector<std::string> refreshedPaths() const {
        auto log = sim.requestLog();
        size_t last = 0;
        for (size_t i = 0; i < log.size(); ++i)
            if (isChangeRequest(log[i].name)) last = i + 1;
        std::vector<std::string> paths;
        for (size_t i = last; i < log.size(); ++i)
            if (log[i].name == "lun-list" && log[i].param("path")) paths.push_back(*log[i].param("path"));
        return paths;
    }
    // Trace texts of the provider's own component from the n-th line on.
    std::vector<std::string> tracesFrom(size_t first) const {
        std::vector<std::string> texts = traceTexts();
        if (first >= texts.size()) return {};
        return {texts.begin() + static_cast<long>(first), texts.end()};
    }
};

}  // namespace ccs_test

#endif
