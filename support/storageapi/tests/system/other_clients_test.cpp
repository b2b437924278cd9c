// What other clients and other processes do on the storage system, and a state replaced as a whole, is
// seen by the next call: the changes reach the library only through the storage system itself.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <ostream>

#include "api_client.h"
#include "common/ascii.h"
#include "support/storageapi/filer_cache.h"
#include "storage_system_fixture.h"

namespace {

using namespace kavel::storageapi::testing;
using kavel::array::State;
using kavel::storageapi::CacheData;
using kavel::storageapi::Freshness;
using kavel::storageapi::LunMapping;

constexpr const char *kHost1 = "iqn.1993-08.org.debian:host1";

// What one call finds of a small view: group g1 with kHost1 and LUN uuid-0 mapped.
struct Findings {
    int groups = 0;
    int initiatorsNamedHost1 = 0;
    std::string pathOfUuid0;
    LunMapping mappingOfLun0 = LunMapping::Unknown;
    size_t mapsOfG1 = 0;
    bool operator==(const Findings &) const = default;
};

void PrintTo(const Findings &findings, std::ostream *out) {
    *out << "{groups " << findings.groups << ", initiators " << findings.initiatorsNamedHost1 << ", uuid-0 at '"
         << findings.pathOfUuid0 << "', lun0 mapping " << static_cast<int>(findings.mappingOfLun0) << ", maps of g1 "
         << findings.mapsOfG1 << "}";
}

class OtherClientsTest : public StorageSystemTest {
protected:
    static State smallView() {
        return State{{{"/vol/vol0/lun0", "uuid-0", 4096, ""}},
                     {{kHost1, "iscsi", "linux"}},
                     {{"g1", "iscsi", "linux", "", {kHost1}}},
                     {{"g1", "/vol/vol0/lun0", 0}}};
    }

    // One call's look-ups through a filer record of its own, as the provider makes them.
    Findings findThroughNextCall() { return findThroughNextCall(simulator); }
    Findings findThroughNextCall(const kavel::array::Simulator &system) {
        KAVELFiler *call = newFiler(systemName.c_str(), system.address().c_str(), system.port(), KAVEL_TRANSPORT_HTTP,
                                    system.user().c_str(), system.password().c_str(), 1);
        Findings findings;
        KAVELStatus status = {1, 0, nullptr};
        findings.initiatorsNamedHost1 = getAllInitiators(call, nullptr, kHost1, nullptr, 1, nullptr, &status);
        findings.groups = getAllGroups(call, nullptr, 0, nullptr, &status);
        EXPECT_FALSE(checkStatus(&status)) << status.message;
        CMPIStatus found = {CMPI_RC_OK, nullptr};
        if (char *path = getLUNPathByStorageVolumeName(strings.broker(), call, "uuid-0", &found)) {
            findings.pathOfUuid0 = path;
            wsifree(path);
        }
        EXPECT_TRUE(kavel::storageapi::readCurrentCache(
            call, kavel::storageapi::kLunSection | kavel::storageapi::kMapSection, Freshness::OncePerCall, &status,
            [&](const CacheData &data) {
                if (auto lun = data.lunsByPath.find("/vol/vol0/lun0"); lun != data.lunsByPath.end())
                    findings.mappingOfLun0 = lun->second.mapping;
                if (auto maps = data.mapsByGroup.find("g1"); maps != data.mapsByGroup.end())
                    findings.mapsOfG1 = maps->second.size();
            }));
        clearKAVELStatus(&status);
        freeFiler(call);
        return findings;
    }
};

const Findings kSmallView{1, 1, "/vol/vol0/lun0", LunMapping::Mapped, 1};

// Another client, or the service in another process of the object manager, tears a view down through
// the storage system's own requests: the initiator it destroyed is no longer found, nor anything else.
TEST_F(OtherClientsTest, EverySectionSeesWhatAnotherClientDestroyed) {
    simulator.seed(smallView());
    ASSERT_EQ(findThroughNextCall(), kSmallView);

    kavel::array::testing::ApiClient other(simulator);
    ASSERT_TRUE(other.call("igroup-destroy", {{"initiator-group-name", "g1"}, {"force", "true"}}).passed);
    ASSERT_TRUE(other.call("initiator-destroy", {{"name", kHost1}}).passed);
    simulator.clearLog();
    EXPECT_EQ(findThroughNextCall(), (Findings{0, 0, "/vol/vol0/lun0", LunMapping::Unmapped, 0}));
    EXPECT_EQ(countRequests("igroup-list") + countRequests("initiator-list") + countRequests("lun-list") +
                  countRequests("lun-map-list"),
              0u)
        << "followed from the change log: " << ::testing::PrintToString(requestNames());
}

// The storage system's state emptied and seeded again by its administrator: the LUN identifier now
// names another LUN, and the initiator is gone.
TEST_F(OtherClientsTest, AResetAndReseededStateIsSeenWhole) {
    simulator.seed(smallView());
    ASSERT_EQ(findThroughNextCall(), kSmallView);

    simulator.reset();
    simulator.seed(State{{{"/vol/vol1/lun7", "uuid-0", 4096, ""}}, {}, {}, {}});
    EXPECT_EQ(findThroughNextCall(), (Findings{0, 0, "/vol/vol1/lun7", LunMapping::Unknown, 0}));
}

// Another database behind the same address, at the very generation the cache shows: only the history
// the answers carry tells the two apart.
TEST_F(OtherClientsTest, AnotherDatabaseAtTheSameGenerationIsNotTakenForTheOldOne) {
    simulator.seed(smallView());
    ASSERT_EQ(findThroughNextCall(), kSmallView);
    const uint64_t generation = simulator.generation();
    const uint16_t port = simulator.port();
    simulator.stop();

    kavel::array::Options options;
    options.port = port;
    options.password = simulator.password();
    kavel::array::Simulator replacement(options);
    replacement.seed(State{{{"/vol/vol1/lun7", "uuid-0", 4096, ""}}, {}, {}, {}});
    ASSERT_EQ(replacement.generation(), generation);
    replacement.start();
    ASSERT_EQ(replacement.port(), port);
    EXPECT_EQ(findThroughNextCall(replacement), (Findings{0, 0, "/vol/vol1/lun7", LunMapping::Unknown, 0}));
}

// A registry name that moves to a storage system with fewer generations: the generations the thread saw
// answered by the old one say nothing about the new one, and a look-up asks its change log once.
TEST_F(OtherClientsTest, ANameMovedToAYoungerSystemAsksItsChangeLogOnce) {
    for (int i = 0; i < 10; ++i) simulator.seedLun({"/vol/vol0/lun" + std::to_string(i), "uuid-" + std::to_string(i), 4096, ""});
    EXPECT_EQ(countGroups(), 0);

    kavel::array::Simulator younger;
    younger.start();
    auto movedCall = [&] {
        return std::unique_ptr<KAVELFiler, void (*)(KAVELFiler *)>(
            newFiler(systemName.c_str(), younger.address().c_str(), younger.port(), KAVEL_TRANSPORT_HTTP,
                     younger.user().c_str(), younger.password().c_str(), 1),
            freeFiler);
    };
    for (int call = 0; call < 2; ++call) {
        auto filerOfCall = movedCall();
        younger.clearLog();
        KAVELStatus status = {1, 0, nullptr};
        EXPECT_EQ(getAllGroups(filerOfCall.get(), nullptr, 0, nullptr, &status), 0);
        EXPECT_FALSE(checkStatus(&status)) << status.message;
        clearKAVELStatus(&status);
        size_t asked = 0;
        for (const auto &request : younger.requestLog()) asked += request.name == "change-list";
        EXPECT_LE(asked, 1u) << "call " << call;
    }
}

// LUNs another client creates, resizes and destroys are followed from the change log, every section
// loaded before staying loaded: a new LUN is found by its identifier with its size and provisioning, a
// resized one shows its new size, and a destroyed one, or one a cancelled task takes back, is found by nothing.
TEST_F(OtherClientsTest, LunsCreatedResizedAndDestroyedElsewhereAreFollowedWithoutReloading) {
    simulator.seed(smallView());
    ASSERT_EQ(findThroughNextCall(), kSmallView);
    kavel::array::testing::ApiClient other(simulator);
    auto lunOf = [&](const std::string &uuid) {
        KAVELFiler *call = newFiler(systemName.c_str(), simulator.address().c_str(), simulator.port(), KAVEL_TRANSPORT_HTTP,
                                    simulator.user().c_str(), simulator.password().c_str(), 1);
        KAVELStatus status = {1, 0, nullptr};
        std::optional<kavel::storageapi::CachedLun> found;
        std::string path;
        EXPECT_TRUE(kavel::storageapi::readCurrentCache(call, kavel::storageapi::kLunSection, Freshness::OncePerCall, &status,
                                                        [&](const CacheData &data) {
                                                            auto at = data.lunPathsByUuid.find(uuid);
                                                            if (at == data.lunPathsByUuid.end()) return;
                                                            path = at->second;
                                                            found = data.lunsByPath.at(path);
                                                            for (const std::string &naa :
                                                                 {found->naa, kavel::storageapi::asciiLowered(found->naa)}) {
                                                                auto byNaa = data.lunPathsByNaa.find(naa);
                                                                if (byNaa == data.lunPathsByNaa.end() || byNaa->second != path)
                                                                    ADD_FAILURE() << "not found by its NAA identifier " << naa;
                                                            }
                                                        }));
        clearKAVELStatus(&status);
        freeFiler(call);
        return std::make_pair(path, found);
    };
    simulator.clearLog();
    kavel::array::testing::Reply created =
        other.call("lun-create", {{"path", "/vol/vol0/new"}, {"size", "8192"}, {"provisioning", "thin"}});
    ASSERT_TRUE(created.passed) << created.body;
    auto [path, lun] = lunOf(created.values["uuid"]);
    EXPECT_EQ(path, "/vol/vol0/new");
    ASSERT_TRUE(lun);
    EXPECT_EQ(lun->size, 8192u);
    EXPECT_TRUE(lun->thin);
    EXPECT_EQ(lun->volume, "vol0");
    EXPECT_EQ(lun->naa, created.values["naa"]);
    EXPECT_EQ(lun->mapping, LunMapping::Unmapped);

    ASSERT_TRUE(other.call("lun-resize", {{"path", "/vol/vol0/new"}, {"size", "16384"}}).passed);
    EXPECT_EQ(lunOf(created.values["uuid"]).second->size, 16384u);
    ASSERT_TRUE(other.call("lun-destroy", {{"path", "/vol/vol0/new"}}).passed);
    EXPECT_FALSE(lunOf(created.values["uuid"]).second);
    // Made again at the same path: found by its new identifiers only.
    kavel::array::testing::Reply again = other.call("lun-create", {{"path", "/vol/vol0/new"}, {"size", "4096"}});
    ASSERT_TRUE(again.passed) << again.body;
    EXPECT_EQ(lunOf(again.values["uuid"]).first, "/vol/vol0/new");
    EXPECT_FALSE(lunOf(created.values["uuid"]).second);
    ASSERT_TRUE(other.call("lun-destroy", {{"path", "/vol/vol0/new"}}).passed);
    EXPECT_FALSE(lunOf(again.values["uuid"]).second);
    // A thick LUN that large is zeroed by a task; cancelled, the task takes the LUN away again.
    kavel::array::testing::Reply zeroed =
        other.call("lun-create", {{"path", "/vol/vol0/zeroed"}, {"size", std::to_string(std::uint64_t{65} << 30)}});
    ASSERT_TRUE(zeroed.passed && zeroed.values.count("task") == 1) << zeroed.body;
    EXPECT_TRUE(lunOf(zeroed.values["uuid"]).second);
    ASSERT_TRUE(other.call("task-cancel", {{"id", zeroed.values["task"]}}).passed);
    EXPECT_FALSE(lunOf(zeroed.values["uuid"]).second) << "the cancelled task's LUN is gone";
    EXPECT_EQ(findThroughNextCall(), kSmallView);
    EXPECT_EQ(countRequests("igroup-list") + countRequests("initiator-list") + countRequests("lun-list") +
                  countRequests("lun-map-list"),
              0u)
        << "followed from the change log: " << ::testing::PrintToString(requestNames());
}

}  // namespace
