// The caches: changes made behind the library's back are seen by the next look-up, our own changes
// are followed without reloading, and look-ups from several threads at once stay correct.
#include <atomic>
#include <chrono>
#include <thread>

#include "support/storageapi/filer_cache.h"
#include "storage_system_fixture.h"

namespace {

using namespace kavel::storageapi::testing;
using kavel::array::InitiatorGroup;
using kavel::array::State;
using kavel::storageapi::LunMapping;

constexpr const char *kHost1 = "iqn.1993-08.org.debian:host1";

std::vector<std::string> groupNames(KAVELFiler *filer, const char *only = nullptr) {
    KAVELStatus status = {1, 0, nullptr};
    WSIList *list = WSIList_new();
    getAllGroups(filer, only, 0, list, &status);
    std::vector<std::string> names;
    for (WSIListNode *node = WSIList_getFirst(list); node; node = WSIList_getNext(node))
        names.emplace_back(static_cast<KAVELIGroup *>(WSIList_getElement(node))->name);
    WSIList_free(list, freeKAVELIGroup);
    clearKAVELStatus(&status);
    return names;
}

State groupsNamed(std::initializer_list<const char *> names) {
    State state;
    for (const char *name : names) state.groups.push_back(InitiatorGroup{name, "iscsi", "linux", "", {}});
    return state;
}

LunMapping mappingOf(KAVELFiler *filer, const char *path) {
    KAVELStatus status = {1, 0, nullptr};
    LunMapping mapping = LunMapping::Unknown;
    EXPECT_TRUE(kavel::storageapi::cachedLunMapping(filer, path, &mapping, &status)) << status.message;
    clearKAVELStatus(&status);
    return mapping;
}

// Each filer record stands for one call: the next call sees what others changed meanwhile.
TEST_F(StorageSystemTest, ChangesBehindTheLibrarysBackAreSeenNextTime) {
    EXPECT_EQ(countGroups(), 0);
    simulator.seed(groupsNamed({"made-elsewhere"}));
    EXPECT_EQ(countGroups(), 0) << "a call looks at the storage system's changes once";
    KAVELFiler *nextCall = newFilerRecord();
    EXPECT_EQ(groupNames(nextCall, "made-elsewhere"), std::vector<std::string>{"made-elsewhere"});
    freeFiler(nextCall);

    // Another client's change next to one of ours, both followed from the change log.
    sendPassing("igroup-create", {{"initiator-group-name", "theirs"}, {"initiator-group-type", "iscsi"}, {"os-type", "linux"}});
    sendPassing("igroup-create", {{"initiator-group-name", "ours"}, {"initiator-group-type", "iscsi"}, {"os-type", "linux"}});
    nextCall = newFilerRecord();
    simulator.clearLog();
    EXPECT_EQ(groupNames(nextCall), (std::vector<std::string>{"made-elsewhere", "ours", "theirs"}));
    EXPECT_EQ(requestNames(), std::vector<std::string>{"change-list"});
    freeFiler(nextCall);
}

// Whole lists come in their line form, and every byte of a value comes back as the storage system keeps it.
TEST_F(StorageSystemTest, WholeListsInLineFormKeepEveryValueExactly) {
    const std::string awkward = "tab\there, 100% \"done\"\r\nnext line <&>";
    simulator.seed(State{{{"/vol/vol0/lun0", "uuid-0", 4096, ""}},
                         {{kHost1, "iscsi", "linux"}},
                         {InitiatorGroup{"g", "iscsi", "linux", awkward, {kHost1}}},
                         {{"g", "/vol/vol0/lun0", 3}},
                         {kavel::array::MaskingGroup{"host", "hg", "iscsi", "linux", awkward, false, false, true, {kHost1}}}});
    simulator.clearLog();
    KAVELStatus status = {1, 0, nullptr};
    std::string elementName, member, initiatorGroup, mapped, hostGroupName;
    ASSERT_TRUE(kavel::storageapi::readCurrentCache(
        filer, kavel::storageapi::kGroupSection | kavel::storageapi::kInitiatorSection | kavel::storageapi::kMapSection,
        kavel::storageapi::Freshness::Cached, &status, [&](const kavel::storageapi::CacheData &data) {
            elementName = data.groups.at("g").elementName;
            member = data.groups.at("g").members.at(0);
            initiatorGroup = kavel::storageapi::findCachedInitiator(data, kHost1)->groups.at(0);
            mapped = std::string(data.mapsByGroup.at("g").at(0).name) + "@" + std::to_string(data.mapsByGroup.at("g").at(0).lunId);
            hostGroupName = data.hostGroups.at("hg").elementName;
        }))
        << status.message;
    clearKAVELStatus(&status);
    EXPECT_EQ(elementName, awkward);
    EXPECT_EQ(member, kHost1);
    EXPECT_EQ(initiatorGroup, "g");
    EXPECT_EQ(mapped, "/vol/vol0/lun0@3");
    EXPECT_EQ(hostGroupName, awkward);
    EXPECT_EQ(mappingOf(filer, "/vol/vol0/lun0"), LunMapping::Mapped);
    size_t inLineForm = 0;
    for (const auto &request : simulator.requestLog()) inLineForm += request.param("format") == "lines";
    EXPECT_EQ(inLineForm, 5u) << "the four lists and the masking list beside them";
}

// Our answer to a change can be taken in only after a look-up has reloaded a section that already shows
// later changes: here our destroy of "g" was answered at generation n, another call made a new "g" at n+1,
// and the groups were reloaded at n+1 before our answer was observed. Applying the destroy then would
// drop the other call's group from a cache that still claims to be current.
TEST_F(StorageSystemTest, ALateAnswerDoesNotUndoWhatAReloadAlreadyShows) {
    simulator.seed(State{{{"/vol/vol0/lun0", "uuid-0", 4096, ""}}, {}, {}, {}});
    mappingOf(filer, "/vol/vol0/lun0");  // the LUNs are cached at generation n-1
    const uint64_t destroyedAt = simulator.generation() + 1;
    simulator.seed(groupsNamed({"made-meanwhile"}));  // generation n, standing in for our destroy
    simulator.seed(groupsNamed({"g"}));               // generation n+1: the other call's new "g"
    ASSERT_EQ(groupNames(filer, "g"), std::vector<std::string>{"g"});

    ServerPtr server = connect();
    ElementPtr destroy(createElement("igroup-destroy"));
    ASSERT_TRUE(addStringElement(destroy.get(), "initiator-group-name", "g"));
    KAVELElement answer;
    answer.isResponse = true;
    answer.name = "igroup-destroy";
    answer.passed = true;
    answer.generation = destroyedAt;
    kavel::storageapi::observeResponse(*server, *destroy, answer);

    EXPECT_EQ(groupNames(filer, "g"), std::vector<std::string>{"g"});
}

// A look at the change log that another part of the process made (the indication service's watcher) brings
// the caches up to date with what it read: a look-up after it asks nothing more.
TEST_F(StorageSystemTest, ALookAtTheChangeLogMadeOutsideTheCacheIsTakenIn) {
    auto uuidOf = [&](const char *path) {
        std::string uuid;
        KAVELStatus status = {1, 0, nullptr};
        EXPECT_TRUE(kavel::storageapi::readCurrentCache(filer, kavel::storageapi::kLunSection,
                                                        kavel::storageapi::Freshness::Cached, &status,
                                                        [&](const kavel::storageapi::CacheData &data) {
                                                            auto found = data.lunsByPath.find(path);
                                                            if (found != data.lunsByPath.end()) uuid = found->second.uuid;
                                                        }))
            << status.message;
        clearKAVELStatus(&status);
        return uuid;
    };
    EXPECT_EQ(uuidOf("/vol/vol0/lun0"), "");  // the LUNs are cached
    const uint64_t before = simulator.generation();
    simulator.seedLun({"/vol/vol0/lun0", "uuid-0", 4096, ""});  // behind the library's back
    sendPassing("change-list", {{"since", std::to_string(before)}});
    simulator.clearLog();
    EXPECT_EQ(uuidOf("/vol/vol0/lun0"), "uuid-0");
    EXPECT_EQ(requestNames(), std::vector<std::string>{});
}

TEST_F(StorageSystemTest, OwnChangesAreFollowedWithoutReloading) {
    simulator.seed(State{{{"/vol/vol0/lun0", "uuid-0", 4096, ""}}, {{kHost1, "iscsi", "linux"}}, {}, {}});
    EXPECT_EQ(countGroups(), 0);
    EXPECT_EQ(mappingOf(filer, "/vol/vol0/lun0"), LunMapping::Unmapped);
    KAVELStatus loading = {1, 0, nullptr};
    EXPECT_EQ(getAllInitiators(filer, nullptr, nullptr, nullptr, 1, nullptr, &loading), 1);
    clearKAVELStatus(&loading);
    simulator.clearLog();

    sendPassing("igroup-create", {{"initiator-group-name", "g1"}, {"initiator-group-type", "iscsi"}, {"os-type", "linux"}});
    sendPassing("igroup-set-element-name", {{"initiator-group-name", "g1"}, {"element-name", "view"}});
    sendPassing("igroup-add", {{"initiator-group-name", "g1"}, {"initiator", kHost1}});
    sendPassing("lun-map", {{"initiator-group", "g1"}, {"path", "/vol/vol0/lun0"}});

    KAVELStatus status = {1, 0, nullptr};
    WSIList *groups = WSIList_new();
    ASSERT_EQ(getAllGroups(filer, "g1", 0, groups, &status), 1);
    auto *group = static_cast<KAVELIGroup *>(WSIList_getElement(WSIList_getFirst(groups)));
    EXPECT_STREQ(group->type, "iscsi");
    EXPECT_STREQ(group->osType, "linux");
    EXPECT_STREQ(group->elementName, "view");
    WSIList_free(groups, freeKAVELIGroup);
    WSIList *members = WSIList_new();
    EXPECT_EQ(getFilerInitiators(filer, "g1", nullptr, nullptr, 0, members, &status), 1);
    WSIList_free(members, freeKAVELInitiator);
    EXPECT_EQ(mappingOf(filer, "/vol/vol0/lun0"), LunMapping::Mapped);

    ServerPtr server = connect();
    CMPIStatus destroyed = {CMPI_RC_OK, nullptr};
    deleteIGroupForcibly(strings.broker(), server.get(), "g1", &destroyed, "KAVEL_ControllerConfigurationService");
    EXPECT_EQ(destroyed.rc, CMPI_RC_OK);
    EXPECT_EQ(getAllGroups(filer, "g1", 0, nullptr, &status), 0);
    EXPECT_EQ(getAllInitiators(filer, "g1", nullptr, nullptr, 1, nullptr, &status), 0);
    EXPECT_EQ(getAllInitiators(filer, nullptr, kHost1, nullptr, 1, nullptr, &status), 1);
    EXPECT_FALSE(checkStatus(&status));
    clearKAVELStatus(&status);
    simulator.clearLog();
    EXPECT_EQ(mappingOf(filer, "/vol/vol0/lun0"), LunMapping::Unmapped);  // the destroy's answer names it

    EXPECT_EQ(countRequests("igroup-list") + countRequests("initiator-list") + countRequests("lun-list"), 0u)
        << "the cache reloaded although only our own requests changed the system: " << ::testing::PrintToString(requestNames());
}

TEST_F(StorageSystemTest, CacheUpdatesAfterUnmappingAndDeletingShowTheChange) {
    simulator.seed(State{{{"/vol/vol0/lun0", "uuid-0", 4096, ""}},
                         {{kHost1, "iscsi", "linux"}},
                         {{"g1", "iscsi", "linux", "", {kHost1}}},
                         {{"g1", "/vol/vol0/lun0", 0}}});
    EXPECT_EQ(mappingOf(filer, "/vol/vol0/lun0"), LunMapping::Mapped);
    EXPECT_EQ(countGroups(), 1);

    sendPassing("lun-unmap", {{"initiator-group", "g1"}, {"path", "/vol/vol0/lun0"}});
    WSIList *paths = WSIList_new();
    WSIList_append(paths, wsistrdup("/vol/vol0/lun0"));
    KAVELStatus status = {1, 0, nullptr};
    updateCachedUnMappingInfo(filer, 0, "g1", paths, nullptr, &status);
    FilerCache_updateLUNMappingState(filer, "/vol/vol0/lun0", &status);
    EXPECT_FALSE(checkStatus(&status));
    EXPECT_EQ(mappingOf(filer, "/vol/vol0/lun0"), LunMapping::Unmapped);

    ServerPtr server = connect();
    CMPIStatus cmpiStatus = {CMPI_RC_OK, nullptr};
    deleteIGroupForcibly(strings.broker(), server.get(), "g1", &cmpiStatus, "KAVEL_ControllerConfigurationService");
    EXPECT_EQ(cmpiStatus.rc, CMPI_RC_OK) << StringBroker::message(cmpiStatus);
    updateCachedUnMappingInfo(filer, 1, "g1", nullptr, nullptr, &status);
    EXPECT_FALSE(checkStatus(&status));
    EXPECT_EQ(countGroups(), 0);
    EXPECT_EQ(getAllInitiators(filer, "g1", nullptr, nullptr, 1, nullptr, &status), 0);

    FilerCache_updateLUNMappingState(filer, "/vol/gone", &status);
    EXPECT_EQ(status.errorNumber, 9017u);
    updateCachedMappingInfo(filer, 1, nullptr, paths, nullptr, &status);
    EXPECT_TRUE(checkStatus(&status));
    clearKAVELStatus(&status);
    WSIList_free(paths, wsifree);
}

// The note that a call deleted its group comes after the destroy's answer was followed, and by then
// another call may have made a new group of the same name that the cache already shows.
TEST_F(StorageSystemTest, ANoteOfADeletedGroupDoesNotHideANewGroupOfTheSameName) {
    const Params create = {{"initiator-group-name", "g"}, {"initiator-group-type", "iscsi"}, {"os-type", "linux"}};
    sendPassing("igroup-create", create);
    ServerPtr server = connect();
    CMPIStatus cmpiStatus = {CMPI_RC_OK, nullptr};
    deleteIGroupForcibly(strings.broker(), server.get(), "g", &cmpiStatus, "KAVEL_ControllerConfigurationService");
    ASSERT_EQ(cmpiStatus.rc, CMPI_RC_OK) << StringBroker::message(cmpiStatus);
    sendPassing("igroup-create", create);  // the other call's group
    ASSERT_EQ(groupNames(filer, "g"), std::vector<std::string>{"g"});

    KAVELStatus status = {1, 0, nullptr};
    updateCachedUnMappingInfo(filer, 1, "g", nullptr, nullptr, &status);
    EXPECT_FALSE(checkStatus(&status));
    EXPECT_EQ(groupNames(filer, "g"), std::vector<std::string>{"g"});
    clearKAVELStatus(&status);
}

TEST_F(StorageSystemTest, ResetAndUnreachableSystems) {
    EXPECT_EQ(countGroups(), 0);
    simulator.clearLog();
    kavelResetCaches();
    EXPECT_EQ(countGroups(), 0);
    EXPECT_EQ(countRequests("igroup-list"), 1u);

    KAVELFiler *nextCall = newFilerRecord();
    simulator.stop();
    KAVELStatus status = {1, 0, nullptr};
    EXPECT_EQ(getAllGroups(nextCall, nullptr, 0, nullptr, &status), 0);
    freeFiler(nextCall);
    ASSERT_TRUE(checkStatus(&status));
    EXPECT_NE(std::string(status.message).find("could not connect"), std::string::npos) << status.message;
    clearKAVELStatus(&status);
}

TEST_F(StorageSystemTest, FilerRecordsOfOneSystemShareOneCache) {
    EXPECT_EQ(countGroups(), 0);
    KAVELFiler *second = newFilerRecord();
    simulator.clearLog();
    KAVELStatus status = {1, 0, nullptr};
    EXPECT_EQ(getAllGroups(second, nullptr, 0, nullptr, &status), 0);
    EXPECT_EQ(countRequests("igroup-list"), 0u);
    clearKAVELStatus(&status);
    freeFiler(second);
    EXPECT_EQ(newFiler(nullptr, "127.0.0.1", 1, "http", "u", "p", 1), nullptr);
    freeFiler(nullptr);
}

TEST_F(StorageSystemTest, ConcurrentLookupsAndChangesStayConsistent) {
    State seed;
    for (int i = 0; i < 200; ++i) {
        seed.groups.push_back(InitiatorGroup{"g" + std::to_string(i), "iscsi", "linux", "", {}});
        seed.luns.push_back({"/vol/vol0/lun" + std::to_string(i), "uuid-" + std::to_string(i), 4096, ""});
    }
    simulator.seed(seed);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 40; ++i) {
                const std::string group = "g" + std::to_string((t * 40 + i) % 200);
                KAVELStatus status = {1, 0, nullptr};
                if (getAllGroups(filer, group.c_str(), 0, nullptr, &status) != 1 || checkStatus(&status)) ++failures;
                clearKAVELStatus(&status);
                CMPIStatus cmpiStatus = {CMPI_RC_OK, nullptr};
                const std::string uuid = "uuid-" + std::to_string(i);
                char *path = getLUNPathByStorageVolumeName(strings.broker(), filer, uuid.c_str(), &cmpiStatus);
                if (!path || cmpiStatus.rc != CMPI_RC_OK || std::string(path) != "/vol/vol0/lun" + std::to_string(i))
                    ++failures;
                wsifree(path);
            }
        });
    }
    threads.emplace_back([&] {  // our own changes meanwhile, over a connection of their own
        ServerPtr server = connect();
        for (int i = 0; i < 20; ++i) {
            const std::string name = "new" + std::to_string(i);
            ElementPtr response = send(server.get(), "igroup-create",
                                       {{"initiator-group-name", name}, {"initiator-group-type", "fcp"}, {"os-type", "linux"}});
            if (checkResultStatus(response.get(), server.get(), nullptr, __FILE__, __LINE__) != 1) ++failures;
        }
    });
    for (std::thread &thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(countGroups(), 220);
}

// Look-ups the cache answers as it is read side by side: a reader that waits for another reader to be
// inside too is not kept out by it. A change still waits for the readers, and readers after it for it.
TEST_F(StorageSystemTest, CurrentLookupsReadSideBySide) {
    using namespace kavel::storageapi;
    EXPECT_EQ(countGroups(), 0);  // the group section read whole
    std::atomic<int> inside{0};
    auto readTogether = [&](KAVELFiler *record) {
        bool metTheOther = false;
        KAVELStatus status = {1, 0, nullptr};
        EXPECT_TRUE(readCurrentCache(record, kGroupSection, Freshness::Cached, &status, [&](const CacheData &) {
            ++inside;
            const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (inside.load() < 2 && std::chrono::steady_clock::now() < giveUp) std::this_thread::yield();
            metTheOther = inside.load() >= 2;
        })) << status.message;
        clearKAVELStatus(&status);
        return metTheOther;
    };
    KAVELFiler *second = newFilerRecord();
    bool secondMet = false;
    std::thread other([&] { secondMet = readTogether(second); });
    EXPECT_TRUE(readTogether(filer));
    other.join();
    EXPECT_TRUE(secondMet);
    freeFiler(second);

    sendPassing("igroup-create", {{"initiator-group-name", "after-readers"}, {"initiator-group-type", "iscsi"}, {"os-type", "linux"}});
    EXPECT_EQ(groupNames(filer, "after-readers"), std::vector<std::string>{"after-readers"});
}

}  // namespace

namespace {

struct MapSnapshot {
    std::vector<std::pair<std::string, unsigned>> ofG1, ofLun0;  // (other end, LUN id)
    std::uint64_t lun1Size = 0;
    std::string lun1Volume;
    size_t initiators = 0;
};

MapSnapshot readMaps(KAVELFiler *filer) {
    using namespace kavel::storageapi;
    MapSnapshot snapshot;
    KAVELStatus status = {1, 0, nullptr};
    auto ends = [](const auto &map, const std::string &key) {
        std::vector<std::pair<std::string, unsigned>> found;
        if (auto at = map.find(key); at != map.end())
            for (const CachedMapEnd &end : at->second) found.emplace_back(end.name, end.lunId);
        return found;
    };
    EXPECT_TRUE(readCurrentCache(filer, kMapSection | kLunSection | kInitiatorSection, Freshness::Cached, &status,
                                 [&](const CacheData &data) {
                                     snapshot.ofG1 = ends(data.mapsByGroup, "g1");
                                     snapshot.ofLun0 = ends(data.mapsByLun, "/vol/vol0/lun0");
                                     if (auto lun = data.lunsByPath.find("/vol/vol1/lun1"); lun != data.lunsByPath.end()) {
                                         snapshot.lun1Size = lun->second.size;
                                         snapshot.lun1Volume = lun->second.volume;
                                     }
                                     snapshot.initiators = data.initiators.size();
                                 }))
        << status.message;
    clearKAVELStatus(&status);
    return snapshot;
}

}  // namespace

// The map section: read whole once, then every map, unmap, group destroy and initiator destroy of ours
// is followed from its answer, with the LUN ids the storage system chose.
TEST_F(StorageSystemTest, LunMapsAreFollowedWithTheirIdsWithoutReloading) {
    State state;
    state.luns = {{"/vol/vol0/lun0", "uuid-0", 4096, ""}, {"/vol/vol1/lun1", "uuid-1", 8192, ""}};
    state.initiators = {{kHost1, "iscsi", "linux"}, {"iqn.1993-08.org.debian:host2", "iscsi", "linux"}};
    state.groups = {{"g1", "iscsi", "linux", "", {kHost1}}, {"g2", "iscsi", "linux", "", {}}};
    state.maps = {{"g1", "/vol/vol0/lun0", 3}};
    simulator.seed(state);
    MapSnapshot first = readMaps(filer);
    EXPECT_EQ(first.ofG1, (std::vector<std::pair<std::string, unsigned>>{{"/vol/vol0/lun0", 3}}));
    EXPECT_EQ(first.lun1Size, 8192u);
    EXPECT_EQ(first.lun1Volume, "vol1");
    countGroups();  // the groups too, so that every section follows the changes below
    simulator.clearLog();

    sendPassing("lun-map", {{"initiator-group", "g1"}, {"path", "/vol/vol1/lun1"}});
    sendPassing("lun-map", {{"initiator-group", "g2"}, {"path", "/vol/vol0/lun0"}, {"lun-id", "9"}});
    MapSnapshot mapped = readMaps(filer);
    EXPECT_EQ(mapped.ofG1, (std::vector<std::pair<std::string, unsigned>>{{"/vol/vol1/lun1", 0}, {"/vol/vol0/lun0", 3}}))
        << "by LUN id, the id the storage system chose";
    EXPECT_EQ(mapped.ofLun0, (std::vector<std::pair<std::string, unsigned>>{{"g1", 3}, {"g2", 9}}));

    sendPassing("lun-unmap", {{"initiator-group", "g1"}, {"path", "/vol/vol0/lun0"}});
    sendPassing("igroup-destroy", {{"initiator-group-name", "g2"}, {"force", "true"}});
    sendPassing("initiator-destroy", {{"name", "iqn.1993-08.org.debian:host2"}});
    MapSnapshot after = readMaps(filer);
    EXPECT_EQ(after.ofG1, (std::vector<std::pair<std::string, unsigned>>{{"/vol/vol1/lun1", 0}}));
    EXPECT_TRUE(after.ofLun0.empty());
    EXPECT_EQ(after.initiators, 1u);
    EXPECT_EQ(countRequests("lun-map-list") + countRequests("lun-list") + countRequests("initiator-list"), 0u)
        << ::testing::PrintToString(requestNames());
}
