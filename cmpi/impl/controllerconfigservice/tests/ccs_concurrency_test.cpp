// Method calls at the same time on shared views, against the simulator: several threads, and two object
// managers. The second one reaches the storage system as "localhost" where the first says 127.0.0.1, so
// that neither cache sees the other's answers and each learns of the other's changes from the storage
// system alone, as a second process would.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ccs_method_fixture.h"
#include "support/storageapi/filer_cache.h"

namespace {

using ccs_test::kHostA;
using ccs_test::kHostB;
using ccs_test::kHostC;
using ccs_test::MethodFixture;
using kavel::array::Fault;
using kavel::array::FaultMode;
using kavel::array::State;
using Strings = std::vector<std::string>;

constexpr const char *kSecondFiler = "array1-second";

struct CallResult {
    CMPIrc rc = CMPI_RC_OK;
    uint32_t result = 0;
    std::string message;
    Strings controllers;  // group names of the output argument
};

// What a call asks for: the method, and its arguments by kind.
struct CallArguments {
    const char *method;
    Strings initiators;
    Strings luns;
    std::optional<std::string> view;  // the protocol controller(s) named
};

class ConcurrencyTest : public MethodFixture {
  public:
    void SetUp() override {
        MethodFixture::SetUp();
        writeRegistryOfTwo();
    }
    void TearDown() override {
        MethodFixture::TearDown();
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }

    // One method call as the object manager makes it, on the calling thread, through the storage system
    // named filerName in the registry.
    CallResult call(const char *filerName, const CallArguments &arguments) {
        kavel::broker::Broker::CallScope callScope = broker.beginCall();
        CMPIStatus callStatus = {CMPI_RC_OK, nullptr};
        CMPIArgs *in = broker.newArgs();
        CMPIArgs *out = broker.newArgs();
        if (!arguments.initiators.empty())
            kavel::broker::setArg(in, "InitiatorPortIDs", broker.newStringArray(arguments.initiators));
        if (!arguments.luns.empty()) kavel::broker::setArg(in, "LUNames", broker.newStringArray(arguments.luns));
        if (arguments.view) {
            CMPIObjectPath *controller = controllerOf(filerName, *arguments.view);
            if (std::string(arguments.method) == "DeleteProtocolController")
                kavel::broker::setArg(in, "ProtocolController", controller);
            else
                kavel::broker::setArg(in, "ProtocolControllers", broker.newRefArray({controller}));
        }
        CMPIData data = invokeMethodImpl(mb(), nullptr, &callStatus, serviceOf(filerName), arguments.method, in, out);
        CallResult result{callStatus.rc, data.value.uint32, ccs_test::textOf(callStatus.msg), outputControllers(out)};
        return result;
    }

    // The groups and initiators a filer's cache shows to the next call.
    State cachedState(const char *filerName) {
        KAVELFiler *record = getFiler(filerName);
        State cached;
        KAVELStatus kstatus = {1, 0, nullptr};
        const unsigned sections = kavel::storageapi::kGroupSection | kavel::storageapi::kInitiatorSection;
        EXPECT_TRUE(kavel::storageapi::readCurrentCache(record, sections, kavel::storageapi::Freshness::OncePerCall, &kstatus,
                                                        [&](const kavel::storageapi::CacheData &data) {
            for (const auto &[name, group] : data.groups)
                cached.groups.push_back({name, group.type, group.osType, group.elementName, group.members});
            for (const auto &[key, initiator] : data.initiators)
                cached.initiators.push_back({initiator.name, initiator.type, initiator.osType});
        })) << (kstatus.message ? kstatus.message : "");
        clearKAVELStatus(&kstatus);
        freeFiler(record);
        return normalized(cached);
    }
    static State normalized(State state) {
        for (auto &group : state.groups) std::sort(group.members.begin(), group.members.end());
        std::sort(state.groups.begin(), state.groups.end(), [](auto &a, auto &b) { return a.name < b.name; });
        std::sort(state.initiators.begin(), state.initiators.end(), [](auto &a, auto &b) { return a.name < b.name; });
        return state;
    }
    State storedGroupsAndInitiators() {
        State state = sim.dump();
        state.luns.clear();
        state.maps.clear();
        return normalized(state);
    }

    // Waits until the storage system has received count requests of that name (at most 5 s).
    bool awaitRequests(const std::string &name, size_t count) {
        for (int i = 0; i < 500; ++i) {
            size_t seen = 0;
            for (const auto &request : sim.requestLog()) seen += request.name == name;
            if (seen >= count) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // View "shared" with host A alone, whose HidePaths of A runs on a thread of its own; returns once its
    // destroy, held back 4 s by the storage system, has been received. Long enough for other calls to be
    // made on a busy machine.
    void startHidingTheOnlyHostWithASlowDestroy(std::thread &thread, CallResult &result) {
        seedLuns(1);
        seedView("shared", {kHostA}, 1);
        sim.clearLog();
        sim.armFault(Fault{"igroup-destroy", 1, FaultMode::Latency, 0, "", 4000});
        thread = std::thread([&] { result = call(ccs_test::kFilerName, {"HidePaths", {kHostA}, {}, "shared"}); });
        ASSERT_TRUE(awaitRequests("igroup-destroy", 1));
    }

  private:
    KAVELFiler *getFiler(const char *filerName) {
        CMPIStatus ignored = {CMPI_RC_OK, nullptr};
        return getFilerByName(&ignored, mb(), nullptr, nullptr, filerName, 0);
    }
    CMPIObjectPath *serviceOf(const char *filerName) {
        CMPIStatus pathStatus = {CMPI_RC_OK, nullptr};
        char *systemName = encodeSystemName(mb(), &pathStatus, filerName);
        CMPIObjectPath *path = broker.newObjectPath(ccs_test::kNamespace, ccs_test::kClassName,
                                                    {{"SystemCreationClassName", "KAVEL_StorageSystem"},
                                                     {"SystemName", systemName ? systemName : ""},
                                                     {"CreationClassName", ccs_test::kClassName},
                                                     {"Name", systemName ? systemName : ""}});
        wsifree(systemName);
        return path;
    }
    CMPIObjectPath *controllerOf(const char *filerName, const std::string &group) {
        CMPIStatus pathStatus = {CMPI_RC_OK, nullptr};
        CMPIObjectPath *reference = broker.newObjectPath(ccs_test::kNamespace, "KAVEL_SCSIProtocolController");
        char *systemName = encodeSystemName(mb(), &pathStatus, filerName);
        CMPIObjectPath *path = newProtocolControllerObjectPath(mb(), reference, group.c_str(), systemName, &pathStatus);
        wsifree(systemName);
        return path;
    }
    // The fixture's storage system under its own name, and again as the second object manager reaches it.
    void writeRegistryOfTwo() {
        std::string pattern = (std::filesystem::temp_directory_path() / "ccs-concurrency-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        folder = pattern;
        const std::string file = folder + "/storage-systems.toml";
        {
            std::ofstream registry(file);
            for (const auto &[name, address] : {std::pair{ccs_test::kFilerName, "127.0.0.1"}, std::pair{kSecondFiler, "localhost"}})
                registry << "[storage-system." << name << "]\naddress = \"" << address << "\"\nport = " << sim.port()
                         << "\ntransport = \"http\"\nuser = \"" << sim.user() << "\"\npassword = \"" << sim.password()
                         << "\"\n\n";
        }
        chmod(file.c_str(), 0600);
        char *error = nullptr;
        ASSERT_EQ(kavelRegistryLoad(file.c_str(), &error), 0) << (error ? error : "");
    }

    std::string folder;
};

// A HidePaths taking hosts A and B out of a view, slowed down on its second removal, while another call
// puts A back: A stays. The HidePaths of C that follows must keep the view for A, with its LUN.
TEST_F(ConcurrencyTest, AHostAddedBackDuringAHidePathsKeepsItsViewAndLUNs) {
    seedLuns(1);
    seedView("shared", {kHostA, kHostB, kHostC}, 1);
    sim.clearLog();
    sim.armFault(Fault{"igroup-remove", 2, FaultMode::Latency, 0, "", 3000});

    CallResult hideAB;
    std::thread slowHide([&] { hideAB = call(ccs_test::kFilerName, {"HidePaths", {kHostA, kHostB}, {}, "shared"}); });
    ASSERT_TRUE(awaitRequests("igroup-remove", 2)) << "the removal of B did not start";
    CallResult addA = call(ccs_test::kFilerName, {"ExposePaths", {kHostA}, {}, "shared"});
    slowHide.join();
    EXPECT_EQ(addA.result, 0u) << addA.message;
    EXPECT_EQ(hideAB.result, 0u) << hideAB.message;
    ASSERT_EQ(view("shared"), (ccs_test::View{"iscsi", "linux", {kHostA, kHostC}, {lunPath(0)}}));

    CallResult hideC = call(ccs_test::kFilerName, {"HidePaths", {kHostC}, {}, "shared"});
    EXPECT_EQ(hideC.result, 0u) << hideC.message;
    EXPECT_EQ(view("shared"), (ccs_test::View{"iscsi", "linux", {kHostA}, {lunPath(0)}}))
        << "host A lost its view";
    EXPECT_EQ(cachedState(ccs_test::kFilerName), storedGroupsAndInitiators());
}

// The other object manager adds a host between this one's read of the members and its destroy: the
// storage system keeps the view, as the destroy asks it to whenever an initiator is in it.
TEST_F(ConcurrencyTest, AHostAddedByAnotherObjectManagerBeforeTheDestroyKeepsTheView) {
    CallResult hideA;
    std::thread slowHide;
    ASSERT_NO_FATAL_FAILURE(startHidingTheOnlyHostWithASlowDestroy(slowHide, hideA));
    CallResult addB = call(kSecondFiler, {"ExposePaths", {kHostB}, {}, "shared"});
    slowHide.join();
    EXPECT_EQ(addB.result, 0u) << addB.message;
    EXPECT_EQ(hideA.result, 0u) << hideA.message;
    EXPECT_EQ(view("shared"), (ccs_test::View{"iscsi", "linux", {kHostB}, {lunPath(0)}}));
    EXPECT_EQ(cachedState(ccs_test::kFilerName), storedGroupsAndInitiators());
    EXPECT_EQ(cachedState(kSecondFiler), storedGroupsAndInitiators());
}

// A HidePaths that emptied a view, slowed down on its destroy, while the other object manager puts a
// host in, takes it out again and so deletes the view: the first removal stands and its answer says so.
TEST_F(ConcurrencyTest, AViewDeletedByAnotherCallBeforeTheDestroyLeavesTheHidePathsPassed) {
    CallResult hideA;
    std::thread slowHide;
    ASSERT_NO_FATAL_FAILURE(startHidingTheOnlyHostWithASlowDestroy(slowHide, hideA));
    CallResult addB = call(kSecondFiler, {"ExposePaths", {kHostB}, {}, "shared"});
    CallResult hideB = call(kSecondFiler, {"HidePaths", {kHostB}, {}, "shared"});
    slowHide.join();
    EXPECT_EQ(addB.result, 0u) << addB.message;
    EXPECT_EQ(hideB.result, 0u) << hideB.message;
    EXPECT_EQ(hideA.result, 0u) << hideA.message;
    EXPECT_EQ(hideA.controllers, Strings{"shared"});
    EXPECT_FALSE(viewIn(sim.dump(), "shared").has_value());
    EXPECT_EQ(paramsOf("igroup-add", "initiator"), Strings{kHostB}) << "host A was put back";
    EXPECT_EQ(cachedState(ccs_test::kFilerName), storedGroupsAndInitiators());
    EXPECT_EQ(cachedState(kSecondFiler), storedGroupsAndInitiators());
}

// Calls of one object manager that create views at the same moment count the same groups; their names
// are reserved, so none is refused by the storage system as taken.
TEST_F(ConcurrencyTest, ViewsCreatedAtOnceGetNamesThatDoNotCollide) {
    constexpr int kThreads = 8;
    seedLuns(1);
    sim.clearLog();
    std::vector<CallResult> results(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            results[t] = call(ccs_test::kFilerName,
                              {"ExposePaths", {"iqn.2026-01.example:create" + std::to_string(t)}, {uuid(0)}, {}});
        });
    for (std::thread &thread : threads) thread.join();
    std::set<std::string> names;
    for (const CallResult &result : results) {
        EXPECT_EQ(result.result, 0u) << result.message;
        names.insert(result.controllers.begin(), result.controllers.end());
    }
    EXPECT_EQ(names.size(), static_cast<size_t>(kThreads));
    EXPECT_EQ(paramsOf("igroup-create", "initiator-group-name").size(), static_cast<size_t>(kThreads))
        << "an igroup-create was refused as taken";
}

// What one thread believes from the answers it got. Each host belongs to one thread, so its membership
// follows that thread's last successful call; a view a thread made is known to that thread alone.
struct Belief {
    std::map<std::string, std::set<std::string>> members;  // view -> this thread's hosts in it
    std::vector<std::string> ownViews;
};

// Shared views 0-3 keep an anchor host nobody removes; 4-7 go when emptied or deleted.
TEST_F(ConcurrencyTest, RandomCallsOnSharedViewsLeaveWhatTheirAnswersSay) {
    constexpr int kThreads = 6;
    constexpr int kHostsPerThread = 3;
    constexpr int kSharedViews = 8;
    constexpr auto kRunFor = std::chrono::seconds(3);
    seedLuns(kSharedViews);
    std::vector<std::string> shared;
    State start;
    for (int v = 0; v < kSharedViews; ++v) {
        shared.push_back("shared" + std::to_string(v));
        // The OS type of the groups ExposePaths makes for implicitly created initiators.
        Strings members;
        if (v < 4) {
            members.push_back("iqn.2026-01.example:anchor" + std::to_string(v));
            start.initiators.push_back({members.back(), "iscsi", "default"});
        }
        start.groups.push_back({shared.back(), "iscsi", "default", shared.back(), members});
        // Each view's LUN at an id of its own: a host in several views may not see two LUNs at one id.
        start.maps.push_back({shared.back(), lunPath(v), static_cast<unsigned>(v)});
    }
    seed(start);
    std::mutex deletedMutex;
    std::set<std::string> deleted;  // by DeleteProtocolController, which takes everyone's hosts with it
    std::vector<Belief> beliefs(kThreads);
    std::atomic<int> calls{0}, passed{0};
    std::vector<std::string> failedCreates;
    const auto until = std::chrono::steady_clock::now() + kRunFor;

    auto worker = [&](int t) {
        std::mt19937 random(1234 + t);
        // Mixed case on purpose: iSCSI names compare without regard to it.
        auto host = [&](int k) { return "iqn.2026-01.example:Thread" + std::to_string(t) + "-Host" + std::to_string(k); };
        const char *filerName = t % 2 == 0 ? ccs_test::kFilerName : kSecondFiler;
        Belief &belief = beliefs[t];
        while (std::chrono::steady_clock::now() < until) {
            const bool own = !belief.ownViews.empty() && random() % 2 == 0;
            const std::string viewName =
                own ? belief.ownViews[random() % belief.ownViews.size()] : shared[random() % shared.size()];
            const std::string h = host(static_cast<int>(random() % kHostsPerThread));
            const bool member = belief.members[viewName].count(h) != 0;
            const unsigned pick = random() % 100;
            CallResult r;
            if (pick < 5) {
                if (own || viewName < "shared4") continue;
                r = call(filerName, {"DeleteProtocolController", {}, {}, viewName});
                if (r.result == 0) {
                    std::lock_guard lock(deletedMutex);
                    deleted.insert(viewName);
                }
            } else if (pick < 20) {
                r = call(filerName, {"ExposePaths", {h}, {ccs_test::MethodFixture::uuid(static_cast<int>(random() % kSharedViews))}, {}});
                if (r.result == 0 && r.controllers.size() == 1) {
                    belief.members[r.controllers[0]] = {h};
                    belief.ownViews.push_back(r.controllers[0]);
                } else {
                    std::lock_guard lock(deletedMutex);
                    failedCreates.push_back(r.message);
                }
            } else if (!member) {
                r = call(filerName, {"ExposePaths", {h}, {}, viewName});
                if (r.result == 0) belief.members[viewName].insert(h);
            } else {
                // Another spelling of the same iSCSI name.
                std::string other = h;
                for (char &c : other) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                r = call(filerName, {"HidePaths", {other}, {}, viewName});
                if (r.result == 0) belief.members[viewName].erase(h);
                // Emptied, a view of one's own is gone: its name may come back for someone else's view.
                if (own && belief.members[viewName].empty()) {
                    belief.members.erase(viewName);
                    std::erase(belief.ownViews, viewName);
                }
            }
            {
                // A call on a shared view that someone deleted fails as it should; only the others count.
                std::lock_guard lock(deletedMutex);
                if (r.result != 0 && deleted.count(viewName)) continue;
            }
            ++calls;
            passed += r.result == 0;
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back(worker, t);
    for (std::thread &thread : threads) thread.join();
    EXPECT_EQ(failedCreates, Strings{});
    EXPECT_GT(passed.load(), calls.load() / 2) << "most calls on views that are still there are meant to pass";
    // Each cache reads the three lists once; everything after is followed from answers and the change log.
    size_t wholeLists = 0;
    for (const auto &request : sim.requestLog())
        wholeLists += request.name.ends_with("-list") && request.name != "change-list" && request.params.empty();
    EXPECT_LE(wholeLists, 6u) << "a cache read whole lists again";

    const State stored = sim.dump();
    std::set<std::string> everyView(shared.begin(), shared.end());
    for (const Belief &belief : beliefs)
        for (const auto &[name, hosts] : belief.members) everyView.insert(name);
    for (const std::string &name : everyView) {
        SCOPED_TRACE(name);
        std::vector<std::string> expected;
        if (name < "shared4" && name.rfind("shared", 0) == 0)
            expected.push_back("iqn.2026-01.example:anchor" + name.substr(6));
        for (const Belief &belief : beliefs)
            if (auto found = belief.members.find(name); found != belief.members.end())
                expected.insert(expected.end(), found->second.begin(), found->second.end());
        std::sort(expected.begin(), expected.end());
        std::optional<ccs_test::View> present = viewIn(stored, name);
        if (deleted.count(name)) {
            EXPECT_FALSE(present.has_value()) << "deleted, yet there";
        } else if (!present) {
            EXPECT_EQ(expected, Strings{}) << "gone, with hosts whose calls put them in";
        } else {
            EXPECT_EQ(present->members, expected);
            EXPECT_EQ(present->lunPaths.size(), 1u) << "a view keeps its LUN until it is deleted";
        }
    }
    EXPECT_EQ(cachedState(ccs_test::kFilerName), storedGroupsAndInitiators());
    EXPECT_EQ(cachedState(kSecondFiler), storedGroupsAndInitiators());
}

}  // namespace
