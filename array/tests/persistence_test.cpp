// State survives restarts; the real daemon killed with SIGKILL mid-stream leaves every request whole or absent.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <set>
#include <chrono>
#include <thread>

#include "api_client.h"
#include "subprocess.h"
#include "simulator.h"
#include "sqlite.h"

namespace kavel::array::testing {
namespace {

constexpr const char *kInitiator = "iqn.1994-05.com.example:stream";
constexpr const char *kPassword = "p<&\"'w d";

Options persistentOptions(const TempDir &dir) {
    Options options;
    options.databasePath = (dir / "state.db").string();
    options.password = kPassword;
    return options;
}

TEST(PersistenceTest, RestartKeepsStateAndGenerationUnderANewHistory) {
    TempDir dir;
    State before;
    std::uint64_t generation = 0;
    std::string history;
    {
        Simulator simulator(persistentOptions(dir));
        simulator.start();
        simulator.seedLun({"/vol/vol0/lun0", "uuid-0", 512, "/data/lun0"});
        ApiClient client(simulator);
        history = client.call("system-info").history;
        ASSERT_FALSE(history.empty());
        ASSERT_TRUE(client.call("initiator-create", {{"name", kInitiator}, {"type", "iscsi"}, {"os-type", "linux"}}).passed);
        ASSERT_TRUE(client.call("igroup-create", {{"initiator-group-name", "g"}, {"initiator-group-type", "iscsi"}, {"os-type", "linux"}}).passed);
        ASSERT_TRUE(client.call("igroup-add", {{"initiator-group-name", "g"}, {"initiator", kInitiator}}).passed);
        Reply mapped = client.call("lun-map", {{"initiator-group", "g"}, {"path", "/vol/vol0/lun0"}, {"lun-id", "3"}});
        ASSERT_TRUE(mapped.passed);
        EXPECT_EQ(mapped.history, history) << "one run of the database keeps its history";
        EXPECT_EQ(client.call("igroup-add", {{"initiator-group-name", "none"}, {"initiator", kInitiator}}).history, history);
        before = simulator.dump();
        generation = simulator.generation();
    }
    Simulator restarted(persistentOptions(dir));
    restarted.start();
    EXPECT_EQ(restarted.dump(), before);
    EXPECT_EQ(restarted.generation(), generation);
    ApiClient client(restarted);
    Reply reply = client.call("lun-map-list", {{"path", "/vol/vol0/lun0"}});
    ASSERT_EQ(reply.records.size(), 1u);
    EXPECT_EQ(reply.field(0, "lun-id"), "3");
    EXPECT_EQ(reply.generation, generation);
    // The file may have been replaced while the simulator was down: its generations are not the ones known.
    EXPECT_NE(reply.history, history);
    EXPECT_FALSE(reply.history.empty());
}

// One client's repeated cycle over its own groups: create, add the initiator, map its LUN, destroy (forced:
// unmap, remove, delete in one request). After k requests, group k/4 is in phase k%4.
struct Stream {
    int id = 0;
    std::atomic<int> acknowledged{0};
    std::string lun() const { return "/vol/s" + std::to_string(id); }
    std::string group(int cycle) const { return "s" + std::to_string(id) + "-g" + std::to_string(cycle); }

    Params step(int k) const {
        std::string name = group(k / 4);
        switch (k % 4) {
            case 0: return {{"initiator-group-name", name}, {"initiator-group-type", "iscsi"}, {"os-type", "linux"}};
            case 1: return {{"initiator-group-name", name}, {"initiator", kInitiator}};
            case 2: return {{"initiator-group", name}, {"path", lun()}};
            default: return {{"initiator-group-name", name}, {"force", "true"}};
        }
    }
    static const char *request(int k) {
        static const char *names[] = {"igroup-create", "igroup-add", "lun-map", "igroup-destroy"};
        return names[k % 4];
    }

    // How the state shows this stream's work after k requests: the groups present and their contents.
    std::string expected(int k) const {
        int phase = k % 4;
        if (phase == 0) return "";
        std::string shown = group(k / 4);
        if (phase >= 2) shown += " member";
        if (phase >= 3) shown += " map";
        return shown;
    }
    std::string observed(const State &state) const {
        std::string shown;
        std::string prefix = "s" + std::to_string(id) + "-g";
        for (const InitiatorGroup &g : state.groups) {
            if (g.name.rfind(prefix, 0) != 0) continue;
            if (!shown.empty()) shown += " | ";
            shown += g.name;
            if (!g.members.empty()) shown += " member";
            for (const LunMap &m : state.maps)
                if (m.group == g.name) shown += " map";
        }
        return shown;
    }
};

// A database written before initiators had element names is read on: its initiators have none, and new
// ones keep theirs.
TEST(PersistenceTest, ADatabaseWithoutInitiatorElementNamesIsTakenOn) {
    TempDir dir;
    {
        Simulator simulator(persistentOptions(dir));
        simulator.start();
        ApiClient client(simulator);
        ASSERT_TRUE(client.call("initiator-create", {{"name", kInitiator}, {"type", "iscsi"}, {"os-type", "linux"}}).passed);
    }
    {
        sql::Connection db((dir / "state.db").string());
        db.exec("ALTER TABLE initiators DROP COLUMN element_name");
    }
    Simulator restarted(persistentOptions(dir));
    restarted.start();
    ApiClient client(restarted);
    ASSERT_TRUE(client.call("initiator-create", {{"name", "iqn.1994-05.com.example:named"}, {"type", "iscsi"},
                                                 {"os-type", "linux"}, {"element-name", "build host 7"}})
                    .passed);
    Reply listed = client.call("initiator-list");
    ASSERT_EQ(listed.records.size(), 2u);
    EXPECT_EQ(listed.field(0, "name"), kInitiator);
    EXPECT_EQ(listed.field(0, "element-name"), "");
    EXPECT_EQ(listed.field(1, "element-name"), "build host 7");
    EXPECT_EQ(restarted.dump().initiators.at(1).elementName, "build host 7");
}

// The daemon's configuration file for the test's database, with the password of persistentOptions.
std::string daemonConfig(const TempDir &dir) {
    std::string config = (dir / "array.toml").string();
    writeFile(config, std::string("[auth]\nuser = \"admin\"\npassword = \"") + "p<&\\\"'w d" + "\"\n", 0600);
    return config;
}

TEST(PersistenceTest, DaemonKilledMidStreamAppliesEveryRequestWholeOrNotAtAll) {
    TempDir dir;
    std::string database = (dir / "state.db").string();
    std::string config = daemonConfig(dir);
    constexpr int kStreams = 6;
    {
        Options options = persistentOptions(dir);
        Simulator seeding(options);
        State state;
        state.initiators = {{kInitiator, "iscsi", "linux"}};
        for (int s = 0; s < kStreams; ++s) state.luns.push_back({"/vol/s" + std::to_string(s), "u" + std::to_string(s), 512, ""});
        seeding.seed(state);
    }

    ChildProcess daemon({KAVEL_ARRAY_BINARY, "serve", "--db", database, "--config", config, "--port", "0", "--log-level", "warn"});
    std::string listening = daemon.waitForLine("kavel-array: listening on ", 20000);
    ASSERT_FALSE(listening.empty()) << daemon.output();
    std::string url = listening.substr(listening.find("http"));

    std::vector<Stream> streams(kStreams);
    std::atomic<bool> failedUnexpectedly{false};
    std::vector<std::thread> clients;
    for (int s = 0; s < kStreams; ++s) {
        streams[s].id = s;
        clients.emplace_back([&, s] {
            Stream &stream = streams[s];
            ApiClient client(url, "admin", kPassword);
            client.setTimeoutMs(10000);
            for (int k = 0; k < 20000; ++k) {
                Reply reply = client.call(Stream::request(k), stream.step(k));
                if (reply.transportFailed) return;  // the daemon is gone
                if (!reply.passed) {
                    failedUnexpectedly = true;
                    ADD_FAILURE() << Stream::request(k) << ": " << reply.body;
                    return;
                }
                stream.acknowledged = k + 1;
            }
        });
    }
    // Kill once every stream is well under way, in the middle of their requests.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    auto allBusy = [&] {
        for (const Stream &stream : streams)
            if (stream.acknowledged < 41) return false;
        return true;
    };
    while (!allBusy() && !failedUnexpectedly && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    daemon.kill(SIGKILL);
    EXPECT_EQ(daemon.wait(10000), 128 + SIGKILL);
    for (std::thread &client : clients) client.join();
    ASSERT_TRUE(allBusy()) << "the streams did not get going";

    {
        sql::Connection db(database);
        sql::Statement check(db, "PRAGMA integrity_check");
        ASSERT_TRUE(check.step());
        EXPECT_EQ(check.text(0), "ok");
    }
    Simulator restarted(persistentOptions(dir));
    State state = restarted.dump();
    for (const Stream &stream : streams) {
        int k = stream.acknowledged;
        std::string observed = stream.observed(state);
        // Acknowledged requests are all there; the one in flight is there whole or not at all.
        EXPECT_TRUE(observed == stream.expected(k) || observed == stream.expected(k + 1))
            << "stream " << stream.id << " after " << k << " acknowledged requests shows '" << observed << "', expected '"
            << stream.expected(k) << "' or '" << stream.expected(k + 1) << "'";
    }
    restarted.start();
    ApiClient client(restarted);
    EXPECT_TRUE(client.call("igroup-list").passed);
}

TEST(CommandLineTest, SeedDumpAndRefusals) {
    TempDir dir;
    std::string database = (dir / "state.db").string();
    std::string output;
    ASSERT_EQ(runCommand({KAVEL_ARRAY_BINARY, "seed-lun", "--db", database, "--path", "/vol/vol0/lun<0>", "--uuid", "u-0",
                          "--size", "1024", "--backing-file", "/tmp/lun0.img"},
                         &output),
              0)
        << output;
    EXPECT_NE(runCommand({KAVEL_ARRAY_BINARY, "seed-lun", "--db", database, "--path", "/vol/vol0/lun<0>", "--uuid", "u-1",
                          "--size", "1"},
                         &output),
              0);
    EXPECT_NE(output.find("already exists"), std::string::npos) << output;

    ASSERT_EQ(runCommand({KAVEL_ARRAY_BINARY, "dump", "--db", database}, &output), 0) << output;
    Reply dump = parseReply(200, output);
    ASSERT_TRUE(dump.wellFormed) << output;
    ASSERT_EQ(dump.records.size(), 1u);
    EXPECT_EQ(dump.field(0, "path"), "/vol/vol0/lun<0>");
    EXPECT_EQ(dump.field(0, "backing-file"), "/tmp/lun0.img");

    EXPECT_NE(runCommand({KAVEL_ARRAY_BINARY, "dump", "--db", (dir / "missing.db").string()}, &output), 0);

    std::string config = (dir / "open.toml").string();
    writeFile(config, "[auth]\nuser = \"admin\"\npassword = \"secret-value\"\n", 0644);
    ASSERT_EQ(runCommand({KAVEL_ARRAY_BINARY, "serve", "--db", database, "--config", config}, &output), 1);
    EXPECT_NE(output.find("readable by its owner only"), std::string::npos) << output;
    EXPECT_EQ(output.find("secret-value"), std::string::npos) << "the password is never shown";

    writeFile(config, "[auth]\nuser = \"admin\"\n", 0600);
    ASSERT_EQ(runCommand({KAVEL_ARRAY_BINARY, "serve", "--db", database, "--config", config}, &output), 1);
    EXPECT_NE(output.find("auth.password"), std::string::npos) << output;
}

// Group changes that reach three views at once, with the daemon killed among them: after the restart every
// view still shows exactly its host and LUN groups, and each client's last acknowledged change is there.
TEST(PersistenceTest, DaemonKilledAmongGroupChangesLeavesEveryViewInStep) {
    TempDir dir;
    std::string database = (dir / "state.db").string();
    std::string config = daemonConfig(dir);
    constexpr int kClients = 4;
    auto initiator = [](int c) { return "iqn.1994-05.com.example:g" + std::to_string(c); };
    auto lun = [](int c) { return "/vol/g" + std::to_string(c); };
    {
        Simulator seeding(persistentOptions(dir));
        State state;
        for (int c = 0; c < kClients; ++c) {
            state.initiators.push_back({initiator(c), "iscsi", "linux"});
            state.luns.push_back({lun(c), "ug" + std::to_string(c), 512, ""});
        }
        state.maskingGroups = {{"host", "hg", "iscsi", "linux", "", false, false, true, {}},
                               {"lun", "lg", "", "", "", false, false, true, {}},
                               {"port", "pg", "", "", "", false, false, true, {"iqn.2026-12.kavel.sn0001"}}};
        for (const char *view : {"v1", "v2", "v3"}) {
            state.groups.push_back({view, "iscsi", "linux", "", {}});
            state.views.push_back({view, "hg", "pg", "lg"});
        }
        seeding.seed(state);
    }
    ChildProcess daemon({KAVEL_ARRAY_BINARY, "serve", "--db", database, "--config", config, "--port", "0", "--log-level", "warn"});
    std::string listening = daemon.waitForLine("kavel-array: listening on ", 20000);
    ASSERT_FALSE(listening.empty()) << daemon.output();
    std::string url = listening.substr(listening.find("http"));

    // Client c alternates: add its initiator and its LUN, then take both out again.
    std::vector<std::atomic<int>> acknowledged(kClients);
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
            ApiClient client(url, "admin", kPassword);
            client.setTimeoutMs(10000);
            for (int k = 0; k < 20000; ++k) {
                const bool add = k % 4 < 2;
                const bool hosts = k % 2 == 0;
                Reply reply = hosts ? client.call(add ? "hostgroup-add" : "hostgroup-remove",
                                                  {{"host-group-name", "hg"}, {"initiator", initiator(c)}})
                                    : client.call(add ? "lungroup-add" : "lungroup-remove",
                                                  {{"lun-group-name", "lg"}, {"path", lun(c)}});
                if (reply.transportFailed) return;
                if (!reply.passed) {
                    ADD_FAILURE() << reply.body;
                    return;
                }
                acknowledged[c] = k + 1;
            }
        });
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    auto allBusy = [&] {
        for (const std::atomic<int> &count : acknowledged)
            if (count < 21) return false;
        return true;
    };
    while (!allBusy() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    daemon.kill(SIGKILL);
    EXPECT_EQ(daemon.wait(10000), 128 + SIGKILL);
    for (std::thread &client : clients) client.join();
    ASSERT_TRUE(allBusy()) << "the clients did not get going";

    State state = Simulator(persistentOptions(dir)).dump();
    std::set<std::string> hosts, luns;
    for (const MaskingGroup &group : state.maskingGroups) {
        if (group.name == "hg") hosts.insert(group.members.begin(), group.members.end());
        if (group.name == "lg") luns.insert(group.members.begin(), group.members.end());
    }
    for (const InitiatorGroup &view : state.groups) {
        std::set<std::string> mapped;
        for (const LunMap &map : state.maps)
            if (map.group == view.name) mapped.insert(map.path);
        EXPECT_EQ(std::set<std::string>(view.members.begin(), view.members.end()), hosts) << view.name;
        EXPECT_EQ(mapped, luns) << view.name;
    }
    // After k acknowledged changes of client c, the next may or may not be there, but nothing else.
    for (int c = 0; c < kClients; ++c) {
        auto shows = [&](int k) {
            // Requests 4n to 4n+3: hostgroup-add, lungroup-add, hostgroup-remove, lungroup-remove.
            const bool hostIn = k % 4 == 1 || k % 4 == 2;
            const bool lunIn = k % 4 == 2 || k % 4 == 3;
            return hostIn == (hosts.count(initiator(c)) != 0) && lunIn == (luns.count(lun(c)) != 0);
        };
        const int k = acknowledged[c];
        EXPECT_TRUE(shows(k) || shows(k + 1)) << "client " << c << " after " << k << " acknowledged changes";
    }
}

}  // namespace
}  // namespace kavel::array::testing
