// The intent journal against the simulator: what a call left unfinished, because its process died in
// the middle or a request got no answer, is undone on the next use of the storage system, and nothing
// else is. A killed call is a forked child that sends part of a call's requests and exits at once.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <chrono>
#include <functional>
#include <map>
#include <thread>

#include "storage_system_fixture.h"
#include "support/provutil/intent_journal.h"

namespace kavel::storageapi::testing {
namespace {

using kavel::array::LunMap;

const char *const kGroup = "KAVEL_PATH_journal";
const char *const kHostA = "iqn.2026-12.test:host-a";
const char *const kHostB = "iqn.2026-12.test:host-b";

class IntentJournalTest : public StorageSystemTest {
protected:
    // The process id in the path keeps parallel test runs apart, and removing the directory first
    // drops what an earlier process with the same id may have left. The variable is set before the
    // journal is closed, so that the next use opens one in the new directory instead of going on
    // with an earlier one.
    void SetUp() override {
        StorageSystemTest::SetUp();
        stateDirectory = std::filesystem::temp_directory_path() / ("kavel-journal-" + std::to_string(getpid()));
        std::filesystem::remove_all(stateDirectory);
        setenv("KAVEL_STATE_DIRECTORY", stateDirectory.c_str(), 1);
        kavel::provutil::closeJournalForTesting();
        for (int index = 0; index < 3; ++index)
            simulator.seedLun({lunPath(index), "uuid-" + std::to_string(index), 1 << 20, ""});
        // Both initiators have to exist before any test adds them to a group, because igroup-add
        // refuses a name the storage system does not know.
        sendPassing("initiator-create", {{"name", kHostA}, {"type", "iscsi"}, {"os-type", "linux"}});
        sendPassing("initiator-create", {{"name", kHostB}, {"type", "iscsi"}, {"os-type", "linux"}});
    }
    // The journal is closed before its directory is removed, so no open database is left pointing
    // at deleted files when the next test starts.
    void TearDown() override {
        kavel::provutil::closeJournalForTesting();
        std::filesystem::remove_all(stateDirectory);
        unsetenv("KAVEL_STATE_DIRECTORY");
        StorageSystemTest::TearDown();
    }

    static std::string lunPath(int index) { return "/vol/vol0/lun" + std::to_string(index); }

    // The group comes first because members and mappings refer to it by name. The LUNs mapped are
    // 0 to luns - 1, so luns may be at most the 3 that SetUp seeds. No lun-id is sent, so the
    // storage system picks the ids and a test that needs them must read them from maps().
    void makeView(const std::vector<std::string> &members, int luns) {
        sendPassing("igroup-create", {{"initiator-group-name", kGroup}, {"initiator-group-type", "iscsi"},
                                      {"os-type", "linux"}});
        for (const std::string &member : members)
            sendPassing("igroup-add", {{"initiator-group-name", kGroup}, {"initiator", member}});
        for (int index = 0; index < luns; ++index)
            sendPassing("lun-map", {{"initiator-group", kGroup}, {"path", lunPath(index)}});
    }

    // Runs requests as a call in a child process that then dies without ending the call.
    void runKilledCall(const std::function<void(KAVELServer *)> &requests) {
        kavel::provutil::closeJournalForTesting();  // no SQLite connection may cross a fork
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The child opens its own connection, since a socket shared with the parent would mix
            // the requests and answers of both processes.
            ServerPtr server = connect();
            // No kavelJournalEndCall follows, which is what makes the call look unfinished to the
            // parent's next recovery.
            kavelJournalBeginCall(nullptr, systemName.c_str(), "ExposePaths");
            requests(server.get());
            // _exit runs neither destructors nor exit handlers, so the child cannot tear down the
            // fixture or report test results a second time. The journal gets no orderly close
            // either, as in a real crash.
            _exit(0);
        }
        int status = 0;
        // Waiting here means that all the child's requests were made before the parent looks at
        // the simulator. A child that was killed by a signal or left with another code fails the
        // test.
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    // Plays the part of the next use of the storage system. It runs in the test process, so after
    // runKilledCall it must work from what the dead child left on disk and not from anything in
    // memory.
    void recover() {
        ConnectionValues values{simulator.address(), simulator.port(), KAVEL_TRANSPORT_HTTP,
                                simulator.user(), simulator.password(), true};
        kavel::provutil::recoverUnfinishedCalls(nullptr, systemName, values);
    }

    // The result points into the state member, which every call replaces, so a pointer from an
    // earlier call must not be used after a later one. Tests also read the other parts of state
    // after calling this.
    const kavel::array::InitiatorGroup *group() {
        state = simulator.dump();
        for (const auto &candidate : state.groups)
            if (candidate.name == kGroup) return &candidate;
        return nullptr;
    }
    // Takes a new dump and returns a copy, leaving state and the pointers from group() untouched.
    std::vector<LunMap> maps() { return simulator.dump().maps; }

    std::filesystem::path stateDirectory;
    kavel::array::State state;
};

// Sends the requests in order and drops the answers without checking them, so a request whose
// answer is lost does not fail the test at this point. Tests must therefore check the simulator's
// contents themselves.
void sendAll(KAVELServer *server, const std::vector<std::pair<std::string, Params>> &requests) {
    auto send = [&](const std::string &name, const Params &params) {
        ElementPtr request(createElement(name.c_str()));
        for (const auto &[param, value] : params) addStringElement(request.get(), param.c_str(), value.c_str());
        ElementPtr(invokeServerElement(server, request.get()));
    };
    for (const auto &[name, params] : requests) send(name, params);
}

TEST_F(IntentJournalTest, AViewLeftHalfBuiltByAKilledCallIsRemoved) {
    runKilledCall([](KAVELServer *server) {
        sendAll(server, {{"igroup-create", {{"initiator-group-name", kGroup}, {"initiator-group-type", "iscsi"},
                                            {"os-type", "linux"}}},
                         {"igroup-add", {{"initiator-group-name", kGroup}, {"initiator", kHostA}}},
                         {"igroup-add", {{"initiator-group-name", kGroup}, {"initiator", kHostB}}},
                         {"lun-map", {{"initiator-group", kGroup}, {"path", lunPath(0)}}},
                         // at the id a client asked for
                         {"lun-map", {{"initiator-group", kGroup}, {"path", lunPath(1)}, {"lun-id", "5"}}}});
    });
    ASSERT_NE(group(), nullptr);
    ASSERT_EQ(maps().size(), 2u);
    recover();
    EXPECT_EQ(group(), nullptr);
    EXPECT_TRUE(maps().empty());
    EXPECT_EQ(state.initiators.size(), 2u) << "initiator objects stay: they grant nothing";
    recover();  // nothing left to do: the journal no longer holds the call
    EXPECT_EQ(countRequests("igroup-destroy"), 1u);
}

TEST_F(IntentJournalTest, AccessTakenAwayByAKilledCallIsGivenBackWithTheSameLunIds) {
    makeView({kHostA, kHostB}, 3);
    const std::vector<LunMap> before = maps();
    // The call takes away two of the three mappings and one of the two members. LUN 2 and host B
    // stay as they were, so recovery has to fill the gaps without disturbing the rest.
    runKilledCall([](KAVELServer *server) {
        sendAll(server, {{"lun-map-list", {{"path", lunPath(0)}}},
                         {"lun-unmap", {{"initiator-group", kGroup}, {"path", lunPath(0)}}},
                         {"lun-map-list", {{"path", lunPath(1)}}},
                         {"lun-unmap", {{"initiator-group", kGroup}, {"path", lunPath(1)}}},
                         {"igroup-remove", {{"initiator-group-name", kGroup}, {"initiator", kHostA}}}});
    });
    recover();
    ASSERT_NE(group(), nullptr);
    std::vector<std::string> members = group()->members;
    // A member given back may end up behind the one that stayed, for example B, A instead of A, B,
    // so the order is taken out of the comparison.
    std::sort(members.begin(), members.end());
    EXPECT_EQ(members, (std::vector<std::string>{kHostA, kHostB}));
    std::vector<LunMap> after = maps();
    auto byPath = [](const LunMap &left, const LunMap &right) { return left.path < right.path; };
    std::vector<LunMap> expected = before;
    std::sort(expected.begin(), expected.end(), byPath);
    std::sort(after.begin(), after.end(), byPath);
    EXPECT_EQ(after, expected) << "each LUN is mapped again with the id it had";
}

TEST_F(IntentJournalTest, WhatOthersAddedToTheHalfBuiltViewStays) {
    runKilledCall([](KAVELServer *server) {
        sendAll(server, {{"igroup-create", {{"initiator-group-name", kGroup}, {"initiator-group-type", "iscsi"},
                                            {"os-type", "linux"}}},
                         {"igroup-add", {{"initiator-group-name", kGroup}, {"initiator", kHostA}}},
                         {"lun-map", {{"initiator-group", kGroup}, {"path", lunPath(0)}}}});
    });
    // Sent after the child has died and before recovery, so no journaled call covers it. Recovery
    // must take away the mapping of LUN 0 but leave this one and the group it needs.
    sendPassing("lun-map", {{"initiator-group", kGroup}, {"path", lunPath(2)}});  // another client
    recover();
    ASSERT_NE(group(), nullptr) << "a view someone else uses is not destroyed";
    ASSERT_EQ(maps().size(), 1u);
    EXPECT_EQ(maps()[0].path, lunPath(2));
}

TEST_F(IntentJournalTest, AFailedCallWhoseRequestGotNoAnswerIsUndoneOnTheNextUse) {
    ServerPtr server = connect();
    kavelJournalBeginCall(nullptr, systemName.c_str(), "ExposePaths");
    sendAll(server.get(), {{"igroup-create", {{"initiator-group-name", kGroup}, {"initiator-group-type", "iscsi"},
                                              {"os-type", "linux"}}},
                           {"igroup-add", {{"initiator-group-name", kGroup}, {"initiator", kHostA}}}});
    // Armed after the group requests so that those are answered normally. With a malformed answer
    // the caller cannot tell whether the LUN was mapped, so recovery has to cope with either
    // outcome.
    simulator.armFault({"lun-map", 1, kavel::array::FaultMode::Malformed});
    sendAll(server.get(), {{"lun-map", {{"initiator-group", kGroup}, {"path", lunPath(0)}}}});
    // The argument 1 reports the call as failed. Together with the lost answer this keeps the call
    // open for recovery; either one alone does not, as the next test shows.
    kavelJournalEndCall(1);
    recover();
    EXPECT_EQ(group(), nullptr);
    EXPECT_TRUE(maps().empty());
}

// Sends a change the way the provider does: with an id, settled at once when its answer is lost.
KAVELChangeOutcome sendChange(KAVELServer *server, const std::string &name, const Params &params) {
    ElementPtr request(createElement(name.c_str()));
    for (const auto &[param, value] : params) addStringElement(request.get(), param.c_str(), value.c_str());
    KAVELChangeOutcome outcome = KAVEL_CHANGE_UNKNOWN;
    ElementPtr(kavelSendChange(server, request.get(), __FILE__, __LINE__, &outcome));
    return outcome;
}

// A call adds host A; the answer is lost and so is the settle, so the call fails with the outcome
// unknown. The add lands late. Another client then takes A out and puts it back in (or nobody touches A).
// The late undo settles the add (done), and reverses it only when no later request changed A's
// membership: a later call's access is never taken away.
TEST_F(IntentJournalTest, ALateUndoLeavesWhatALaterRequestChanged) {
    constexpr unsigned kTimeoutMs = 300;
    setenv("KAVEL_STORAGE_TIMEOUT_MS", std::to_string(kTimeoutMs).c_str(), 1);
    for (bool changedLater : {true, false}) {
        SCOPED_TRACE(changedLater ? "A removed and added back by another client" : "nobody touched A since");
        makeView({kHostB}, 1);
        ServerPtr server = connect();
        kavelJournalBeginCall(nullptr, systemName.c_str(), "ExposePaths");
        simulator.armFault({"igroup-add", 1, kavel::array::FaultMode::Latency, 0, "", 2 * kTimeoutMs});
        simulator.armFault({"request-settle", 1, kavel::array::FaultMode::Close});
        EXPECT_EQ(sendChange(server.get(), "igroup-add", {{"initiator-group-name", kGroup}, {"initiator", kHostA}}),
                  KAVEL_CHANGE_UNKNOWN);
        kavelJournalEndCall(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(3 * kTimeoutMs));  // the add lands
        ASSERT_NE(group(), nullptr);
        ASSERT_EQ(group()->members.size(), 2u);
        if (changedLater) {
            sendPassing("igroup-remove", {{"initiator-group-name", kGroup}, {"initiator", kHostA}, {"force", "true"}});
            sendPassing("igroup-add", {{"initiator-group-name", kGroup}, {"initiator", kHostA}});
        }
        recover();
        std::vector<std::string> members = group()->members;
        std::sort(members.begin(), members.end());
        if (changedLater)
            EXPECT_EQ(members, (std::vector<std::string>{kHostA, kHostB}));
        else
            EXPECT_EQ(members, std::vector<std::string>{kHostB});
        recover();  // nothing left to do
        sendPassing("igroup-destroy", {{"initiator-group-name", kGroup}, {"force", "true"}});
    }
    unsetenv("KAVEL_STORAGE_TIMEOUT_MS");
}

// A call that starts while another thread undoes what a killed call left waits until the undo is done,
// so that it never changes what is being undone (and never finds the view half undone).
TEST_F(IntentJournalTest, ACallStartingDuringARecoveryWaitsForIt) {
    runKilledCall([](KAVELServer *server) {
        sendAll(server, {{"igroup-create", {{"initiator-group-name", kGroup}, {"initiator-group-type", "iscsi"},
                                            {"os-type", "linux"}}},
                         {"igroup-add", {{"initiator-group-name", kGroup}, {"initiator", kHostA}}}});
    });
    simulator.armFault({"igroup-destroy", 1, kavel::array::FaultMode::Latency, 0, "", 500});
    std::thread first([&] { recover(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    recover();  // as the next call on the storage system does before it sends anything
    EXPECT_EQ(group(), nullptr) << "the second call went on while the undo was still running";
    first.join();
    EXPECT_EQ(countRequests("igroup-destroy"), 1u);
}

TEST_F(IntentJournalTest, FinishedCallsAreNeverUndone) {
    struct Case {
        const char *what;
        bool failed;
        bool answerLost;
    };
    for (const Case &each : {Case{"a call that succeeded", false, false},
                             Case{"a call that succeeded although a request got no answer", false, true},
                             Case{"a call that failed with every request answered", true, false}}) {
        SCOPED_TRACE(each.what);
        ServerPtr server = connect();
        kavelJournalBeginCall(nullptr, systemName.c_str(), "ExposePaths");
        sendAll(server.get(), {{"igroup-create", {{"initiator-group-name", kGroup}, {"initiator-group-type", "iscsi"},
                                                  {"os-type", "linux"}}}});
        // The fault is armed after igroup-create, so the group is known to exist and its survival
        // can be checked.
        if (each.answerLost) simulator.armFault({"igroup-add", 1, kavel::array::FaultMode::Malformed});
        sendAll(server.get(), {{"igroup-add", {{"initiator-group-name", kGroup}, {"initiator", kHostA}}}});
        kavelJournalEndCall(each.failed ? 1 : 0);
        kavel::provutil::closeJournalForTesting();  // as in a new process
        recover();
        EXPECT_NE(group(), nullptr);
        // Each round creates the same group, so it has to go before the next one; force is given
        // because the group may have a member.
        sendPassing("igroup-destroy", {{"initiator-group-name", kGroup}, {"force", "true"}});
    }
}

// ------------------------------------------------------------------ volumes

// A LUN a killed call made is destroyed, one it resized gets back the size the call told the journal it had;
// a LUN another client changed since is left as it is, as is one whose size before is not known, and a LUN
// the call destroyed cannot come back.
TEST_F(IntentJournalTest, VolumeChangesOfAKilledCallAreUndoneUnlessChangedSince) {
    const std::string made = "/vol/vol0/made";
    const std::string mib = std::to_string(1 << 20), twoMib = std::to_string(2 << 20), threeMib = std::to_string(3 << 20);
    struct Case {
        const char *what;
        std::string request;
        Params params;
        Params replaced;        // what the call tells the journal the request replaces
        std::string resizedBy;  // a LUN another client resizes after the call (empty: none)
        bool undone;            // as before the call; else as the call and the other client left it
    } cases[] = {
        {"a LUN made", "lun-create", {{"path", made}, {"size", twoMib}}, {}, "", true},
        {"a LUN resized", "lun-resize", {{"path", lunPath(0)}, {"size", threeMib}}, {{"size", mib}}, "", true},
        {"a LUN made, then resized by another client", "lun-create", {{"path", made}, {"size", twoMib}}, {}, made, false},
        {"a LUN resized, then resized again by another client", "lun-resize", {{"path", lunPath(1)}, {"size", threeMib}},
         {{"size", mib}}, lunPath(1), false},
        {"a LUN resized whose size before is not known", "lun-resize", {{"path", lunPath(0)}, {"size", threeMib}}, {}, "", false},
        {"a LUN destroyed", "lun-destroy", {{"path", lunPath(2)}}, {}, "", false},
    };
    auto sizes = [&] {
        std::map<std::string, std::uint64_t> found;
        for (const kavel::array::Lun &lun : simulator.dump().luns) found[lun.path] = lun.size;
        return found;
    };
    for (const Case &each : cases) {
        SCOPED_TRACE(each.what);
        const std::map<std::string, std::uint64_t> before = sizes();
        runKilledCall([&](KAVELServer *server) {
            kavel::provutil::noteReplacedSettings(each.replaced);
            if (sendChange(server, each.request, each.params) != KAVEL_CHANGE_DONE) _exit(1);
        });
        ASSERT_NE(sizes(), before);
        if (!each.resizedBy.empty()) sendPassing("lun-resize", {{"path", each.resizedBy}, {"size", std::to_string(4 << 20)}});
        const std::map<std::string, std::uint64_t> left = sizes();
        recover();
        EXPECT_EQ(sizes(), each.undone ? before : left);
    }
}

// ------------------------------------------------------------------ host, LUN and port groups and views

constexpr const char *kIscsiPort = "iqn.2026-12.kavel.sn0001";

// A change of a killed call, with what it replaces as the provider tells the journal.
struct GroupChange {
    std::string request;
    Params params;
    Params replaced;
};

class GroupJournalTest : public IntentJournalTest {
protected:
    // A view of host A and lun0 made of the host group "hosts", the port group "ports" and the LUN group
    // "luns"; beside it the LUN group "luns2" of lun1.
    void SetUp() override {
        IntentJournalTest::SetUp();
        sendPassing("hostgroup-create", {{"host-group-name", "hosts"}, {"initiator-group-type", "iscsi"}, {"os-type", "linux"}});
        sendPassing("hostgroup-add", {{"host-group-name", "hosts"}, {"initiator", kHostA}});
        sendPassing("portgroup-create", {{"port-group-name", "ports"}});
        sendPassing("portgroup-add", {{"port-group-name", "ports"}, {"port", kIscsiPort}});
        for (const auto &[name, path] : {std::pair{"luns", lunPath(0)}, std::pair{"luns2", lunPath(1)}}) {
            sendPassing("lungroup-create", {{"lun-group-name", name}});
            sendPassing("lungroup-add", {{"lun-group-name", name}, {"path", path}});
        }
        sendPassing("view-create", {{"initiator-group-name", "view"}, {"host-group", "hosts"}, {"port-group", "ports"},
                                    {"lun-group", "luns"}});
    }

    void runKilledGroupCall(const std::vector<GroupChange> &changes) {
        runKilledCall([&](KAVELServer *server) {
            for (const GroupChange &change : changes) {
                kavel::provutil::noteReplacedSettings(change.replaced);
                if (sendChange(server, change.request, change.params) != KAVEL_CHANGE_DONE) _exit(1);
            }
        });
    }

    const kavel::array::MaskingGroup *maskingGroup(const std::string &kind, const std::string &name) {
        state = simulator.dump();
        for (const auto &candidate : state.maskingGroups)
            if (candidate.kind == kind && candidate.name == name) return &candidate;
        return nullptr;
    }
};

// What the group methods send, cut off by the death of their process, is taken back whole: the storage
// system is as it was before the call, views included.
TEST_F(GroupJournalTest, GroupChangesOfAKilledCallAreUndone) {
    struct Case {
        const char *what;
        std::vector<GroupChange> changes;
        std::vector<GroupChange> before = {};  // made first, by another client
    } cases[] = {
        {"a host group made, one of its members added",
         {{"hostgroup-create", {{"host-group-name", "hosts9"}, {"initiator-group-type", "iscsi"}, {"os-type", "linux"}}, {}},
          {"hostgroup-add", {{"host-group-name", "hosts9"}, {"initiator", kHostB}}, {}}}},
        {"a LUN added to the LUN group of a view", {{"lungroup-add", {{"lun-group-name", "luns"}, {"path", lunPath(2)}}, {}}}},
        {"a host taken from the host group of a view",
         {{"hostgroup-remove", {{"host-group-name", "hosts"}, {"initiator", kHostA}}, {}}}},
        {"another view made",
         {{"view-create", {{"initiator-group-name", "view2"}, {"host-group", "hosts"}, {"port-group", "ports"},
                           {"lun-group", "luns2"}}, {}}}},
        {"a view given another LUN group",
         {{"view-set-group", {{"initiator-group-name", "view"}, {"lun-group", "luns2"}}, {{"lun-group", "luns"}}}}},
        {"a group's settings changed",
         {{"hostgroup-set", {{"host-group-name", "hosts"}, {"element-name", "web"}, {"delete-on-empty", "true"}},
           {{"element-name", ""}, {"delete-on-empty", "false"}}}}},
        {"a LUN taken from the LUN group of a view, where it was at LUN id 7",
         {{"lungroup-remove", {{"lun-group-name", "luns"}, {"path", lunPath(2)}}, {{"lun-id", "7"}}}},
         {{"lungroup-add", {{"lun-group-name", "luns"}, {"path", lunPath(2)}, {"lun-id", "7"}}, {}}}},
    };
    for (const Case &each : cases) {
        SCOPED_TRACE(each.what);
        for (const GroupChange &change : each.before) sendPassing(change.request, change.params);
        const kavel::array::State before = simulator.dump();
        runKilledGroupCall(each.changes);
        ASSERT_NE(simulator.dump(), before);
        recover();
        EXPECT_EQ(simulator.dump(), before);
    }
}

// A late undo leaves what another request changed since: a group the killed call made keeps what others
// put in it, and a member another client took out and put back stays.
TEST_F(GroupJournalTest, AnUndoLeavesGroupsAndMembersOthersChangedSince) {
    runKilledGroupCall({{"lungroup-create", {{"lun-group-name", "luns9"}}, {}},
                        {"lungroup-add", {{"lun-group-name", "luns9"}, {"path", lunPath(2)}}, {}},
                        {"hostgroup-add", {{"host-group-name", "hosts"}, {"initiator", kHostB}}, {}}});
    sendPassing("lungroup-add", {{"lun-group-name", "luns9"}, {"path", lunPath(1)}});
    sendPassing("hostgroup-remove", {{"host-group-name", "hosts"}, {"initiator", kHostB}});
    sendPassing("hostgroup-add", {{"host-group-name", "hosts"}, {"initiator", kHostB}});
    recover();
    const kavel::array::MaskingGroup *luns = maskingGroup("lun", "luns9");
    ASSERT_NE(luns, nullptr) << "a group another client uses is not destroyed";
    EXPECT_EQ(luns->members, std::vector<std::string>{lunPath(1)});
    const kavel::array::MaskingGroup *hosts = maskingGroup("host", "hosts");
    ASSERT_NE(hosts, nullptr);
    EXPECT_EQ(hosts->members, (std::vector<std::string>{kHostA, kHostB}));
}

// A killed call added host B to the view's initiator group; another client then took B out of the view's host
// group and put it back, which reached the view's initiator group as the steps of its requests. The undo
// leaves B in the view: it is what the later request gave.
TEST_F(GroupJournalTest, AnUndoLeavesWhatAGroupRequestChangedInAViewSince) {
    runKilledGroupCall({{"igroup-add", {{"initiator-group-name", "view"}, {"initiator", kHostB}}, {}}});
    sendPassing("hostgroup-remove", {{"host-group-name", "hosts"}, {"initiator", kHostB}});
    sendPassing("hostgroup-add", {{"host-group-name", "hosts"}, {"initiator", kHostB}});
    recover();
    state = simulator.dump();
    auto view = std::find_if(state.groups.begin(), state.groups.end(), [](const auto &found) { return found.name == "view"; });
    ASSERT_NE(view, state.groups.end());
    EXPECT_EQ(view->members, (std::vector<std::string>{kHostA, kHostB}));
}

}  // namespace
}  // namespace kavel::storageapi::testing
