// iSCSI groups realised on a real tgtd, seen by a real initiator (iscsi-ls); and the pieces that get there.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <csignal>
#include <fstream>
#include <iterator>

#include "api_client.h"
#include "portal.h"
#include "simulator.h"
#include "subprocess.h"
#include "tgt.h"
#include "tgtd_fixture.h"

namespace kavel::array::testing {
namespace {

constexpr const char *kPrefix = "iqn.2026-12.kavel";
constexpr const char *kHost1 = "iqn.1994-05.com.example:host1";
constexpr const char *kHost2 = "iqn.1994-05.com.example:host2";

TEST(TargetNameTest, EveryGroupNameHasOneReversibleValidIqn) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"host-1", "iqn.2026-12.kavel.sn0001:host-1"},
        {"KAVEL_PATH_Dec222026:160600-1", "iqn.2026-12.kavel.sn0001:.4b.41.56.45.4c.5f.50.41.54.48.5f.44ec222026.3a160600-1"},
        {"a.b c", "iqn.2026-12.kavel.sn0001:a.2eb.20c"},
        {"\xc3\xa9", "iqn.2026-12.kavel.sn0001:.c3.a9"},
        {".2e", "iqn.2026-12.kavel.sn0001:.2e2e"},
    };
    for (const auto &[group, iqn] : cases) {
        std::string made = targetIqn(kPrefix, "sn0001", group);
        EXPECT_EQ(made, iqn);
        EXPECT_EQ(made.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-.:"), std::string::npos) << made;
        EXPECT_EQ(groupOfIqn(kPrefix, "sn0001", made), group);
    }
    const std::vector<std::string> foreign = {
        "iqn.2026-12.kavel.sn0002:host-1",     // another system
        "iqn.2000-01.com.example:target",      // not ours at all
        "iqn.2026-12.kavel.sn0001:",           // no group
        "iqn.2026-12.kavel.sn0001:.61",        // not the spelling we write ('a' stays literal)
        "iqn.2026-12.kavel.sn0001:.4",         // cut short
        "iqn.2026-12.kavel.sn0001:Host",       // upper case is never written
    };
    for (const std::string &iqn : foreign) EXPECT_EQ(groupOfIqn(kPrefix, "sn0001", iqn), std::nullopt) << iqn;
}

// Where port-list says the portals tgtd serves are reached: an address on the interface of this host that holds
// it (127.0.0.1 on lo), one no interface holds without an Ethernet port, a wildcard at every address of its family.
TEST(TgtPortalTest, ServedPortalsAreReportedWhereHostsReachThem) {
    EXPECT_EQ(parsePortals("Portal: [::]:3260,1\nPortal: 0.0.0.0:3260,1\n"),
              (std::vector<std::string>{"[::]:3260", "0.0.0.0:3260"}));
    Options options;
    options.tgt.enabled = true;
    auto reported = [&](const std::string &served) {
        options.tgt.servedPortals = {served};
        return portalsOf(options);
    };
    auto at = [](const std::vector<Portal> &portals, const std::string &address) {
        return std::find_if(portals.begin(), portals.end(), [&](const Portal &p) { return p.address == address; });
    };

    std::vector<Portal> loopback = reported("127.0.0.1:3261");
    ASSERT_EQ(loopback.size(), 1u);
    EXPECT_EQ(loopback[0].ipAddress, "127.0.0.1");
    EXPECT_EQ(loopback[0].tcpPort, "3261");
    EXPECT_EQ(loopback[0].ethernetPort, "lo");
    EXPECT_EQ(loopback[0].macAddress, "00:00:00:00:00:00");
    std::vector<Portal> elsewhere = reported("192.0.2.1:3260");
    ASSERT_EQ(elsewhere.size(), 1u);
    EXPECT_EQ(elsewhere[0].ipAddress, "192.0.2.1");
    EXPECT_EQ(elsewhere[0].ethernetPort, "");

    std::vector<Portal> everyIPv4 = reported("0.0.0.0:3260");
    ASSERT_NE(at(everyIPv4, "127.0.0.1:3260"), everyIPv4.end());
    EXPECT_EQ(at(everyIPv4, "127.0.0.1:3260")->ethernetPort, "lo");
    for (const Portal &portal : everyIPv4) EXPECT_EQ(portal.ipAddress.find(':'), std::string::npos) << portal.address;
    std::ifstream ipv6("/proc/net/if_inet6");
    std::string addresses((std::istreambuf_iterator<char>(ipv6)), std::istreambuf_iterator<char>());
    if (addresses.find("00000000000000000000000000000001") == std::string::npos) return;  // no IPv6 loopback here
    std::vector<Portal> everyIPv6 = reported("[::]:3260");
    ASSERT_NE(at(everyIPv6, "[::1]:3260"), everyIPv6.end());
    EXPECT_EQ(at(everyIPv6, "[::1]:3260")->ipAddress, "::1");
    for (const Portal &portal : everyIPv6) EXPECT_NE(portal.ipAddress.find(':'), std::string::npos) << portal.address;
}

TEST(TargetNameTest, ParsesTgtadmShowAndIscsiLs) {
    const std::string show =
        "Target 1: iqn.2026-12.kavel.sn0001:g1\n"
        "    System information:\n        Driver: iscsi\n        State: ready\n"
        "    I_T nexus information:\n"
        "    LUN information:\n"
        "        LUN: 0\n            Type: controller\n            Backing store path: None\n"
        "        LUN: 3\n            Type: disk\n            Backing store path: /srv/lun a.img\n"
        "    Account information:\n"
        "    ACL information:\n        iqn.1994-05.com.example:host1\n        iqn.1994-05.com.example:host2\n"
        "Target 12: iqn.2000-01.com.example:other\n"
        "    LUN information:\n        LUN: 0\n            Backing store path: None\n"
        "    ACL information:\n        ALL\n";
    std::vector<Target> targets = parseTargets(show);
    ASSERT_EQ(targets.size(), 2u);
    EXPECT_EQ(targets[0], (Target{1, "iqn.2026-12.kavel.sn0001:g1", {{3, "/srv/lun a.img"}}, {kHost1, kHost2}}));
    EXPECT_EQ(targets[1], (Target{12, "iqn.2000-01.com.example:other", {}, {"ALL"}}));

    const std::string ls =
        "Target:iqn.2026-12.kavel.sn0001:g1 Portal:127.0.0.1:3260,1\n"
        "Lun:0    Type:STORAGE_ARRAY_CONTROLLER\n"
        "Lun:1    Type:DIRECT_ACCESS (Size:7M)\n"
        "Lun:5    Type:DIRECT_ACCESS (Size:7M)\n";
    EXPECT_EQ(parseIscsiLs(ls), (std::map<std::string, std::vector<unsigned>>{{"iqn.2026-12.kavel.sn0001:g1", {1, 5}}}));
}

// A private tgtd, backing files, and a simulator realising its groups there.
class TgtModeTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        if (!TgtdInstance::available(&why)) GTEST_SKIP() << why;
        tgtd = std::make_unique<TgtdInstance>();
        for (const char *name : {"lun0.img", "lun1.img", "lun2.img"}) {
            std::filesystem::path file = dir / name;
            std::ofstream(file).close();
            std::filesystem::resize_file(file, 8 * 1024 * 1024);
        }
        options.databasePath = (dir / "state.db").string();
        options.tgt = tgtd->simulatorSettings();
        State state;
        for (int i = 0; i < 3; ++i)
            state.luns.push_back({"/vol/vol0/lun" + std::to_string(i), "uuid-" + std::to_string(i), 8 * 1024 * 1024,
                                  (dir / ("lun" + std::to_string(i) + ".img")).string()});
        state.luns.push_back({"/vol/vol0/plain", "uuid-plain", 512, ""});
        state.luns.push_back({"/vol/vol0/gone", "uuid-gone", 512, (dir / "missing.img").string()});
        state.initiators = {{kHost1, "iscsi", "linux"}, {kHost2, "iscsi", "linux"}, {"21:00:00:1b:32:01:23:45", "fcp", "linux"}};
        Simulator(options).seed(state);
    }

    void startSimulator() {
        simulator = std::make_unique<Simulator>(options);
        simulator->start();
        client = std::make_unique<ApiClient>(*simulator);
    }

    Reply call(const std::string &name, const Params &params) { return client->call(name, params); }
    void mustPass(const std::string &name, const Params &params) {
        Reply reply = call(name, params);
        ASSERT_TRUE(reply.passed) << name << ": " << reply.body;
    }
    void createGroup(const std::string &name, const std::string &type = "iscsi") {
        mustPass("igroup-create", {{"initiator-group-name", name}, {"initiator-group-type", type}, {"os-type", "linux"}});
    }
    std::string iqnOf(const std::string &group) const { return targetIqn(kPrefix, "sn0001", group); }
    std::vector<std::string> targetNames() const {
        std::vector<std::string> names;
        for (const Target &target : parseTargets(tgtd->show())) names.push_back(target.iqn);
        return names;
    }

    TempDir dir;
    Options options;
    std::unique_ptr<TgtdInstance> tgtd;
    std::unique_ptr<Simulator> simulator;
    std::unique_ptr<ApiClient> client;
};

TEST_F(TgtModeTest, AccessFollowsMembersAndMaps) {
    startSimulator();
    const std::string group = "Linux Hosts_1";
    createGroup(group);
    mustPass("igroup-add", {{"initiator-group-name", group}, {"initiator", kHost1}});
    EXPECT_TRUE(targetNames().empty()) << "a group without LUNs has no target";

    Reply mapped = call("lun-map", {{"initiator-group", group}, {"path", "/vol/vol0/lun0"}});
    ASSERT_TRUE(mapped.passed) << mapped.body;
    EXPECT_EQ(mapped.values["lun-id"], "1") << "LUN 0 of a target is tgtd's controller";
    using Visible = std::map<std::string, std::vector<unsigned>>;
    EXPECT_EQ(tgtd->visibleLuns(kHost1), (Visible{{simulator->targetName(group), {1}}})) << tgtd->iscsiLs(kHost1);
    EXPECT_EQ(tgtd->visibleLuns(kHost2), Visible{}) << "not in the group: sees nothing";

    mustPass("lun-map", {{"initiator-group", group}, {"path", "/vol/vol0/lun1"}, {"lun-id", "5"}});
    mustPass("lun-map", {{"initiator-group", group}, {"path", "/vol/vol0/plain"}});  // no backing file: state only
    mustPass("igroup-add", {{"initiator-group-name", group}, {"initiator", kHost2}});
    EXPECT_EQ(tgtd->visibleLuns(kHost1), (Visible{{iqnOf(group), {1, 5}}}));
    EXPECT_EQ(tgtd->visibleLuns(kHost2), (Visible{{iqnOf(group), {1, 5}}}));

    mustPass("igroup-remove", {{"initiator-group-name", group}, {"initiator", kHost1}});
    EXPECT_EQ(tgtd->visibleLuns(kHost1), Visible{});
    mustPass("lun-unmap", {{"initiator-group", group}, {"path", "/vol/vol0/lun0"}});
    EXPECT_EQ(tgtd->visibleLuns(kHost2), (Visible{{iqnOf(group), {5}}}));
    mustPass("lun-unmap", {{"initiator-group", group}, {"path", "/vol/vol0/lun1"}});
    EXPECT_TRUE(targetNames().empty()) << "no LUN with a backing file left: no target";

    // Forced destroy of a realised group takes its target away; FCP groups never reach tgtd.
    mustPass("lun-map", {{"initiator-group", group}, {"path", "/vol/vol0/lun2"}});
    createGroup("fcp-hosts", "fcp");
    mustPass("lun-map", {{"initiator-group", "fcp-hosts"}, {"path", "/vol/vol0/lun2"}});
    EXPECT_EQ(targetNames(), std::vector<std::string>{iqnOf(group)});
    mustPass("igroup-destroy", {{"initiator-group-name", group}, {"force", "true"}});
    EXPECT_TRUE(targetNames().empty());
}

// A LUN made in tgt mode gets a sparse backing file in the LUN folder; a host reads its size, a resize is
// given to the host at once, and the file goes with the LUN.
TEST_F(TgtModeTest, CreatedLunsAreServedAndResizesReachTheHost) {
    startSimulator();
    Reply created = call("lun-create", {{"path", "/vol/vol0/new"}, {"size", std::to_string(8 << 20)}, {"provisioning", "thin"}});
    ASSERT_TRUE(created.passed) << created.body;
    const std::string file = call("lun-list", {{"path", "/vol/vol0/new"}}).field(0, "backing-file");
    EXPECT_EQ(file, (dir / "luns" / (created.values["uuid"] + ".img")).string());
    struct stat info {};
    ASSERT_EQ(stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_size, 8 << 20);
    EXPECT_EQ(info.st_blocks, 0) << "sparse";

    createGroup("hosts");
    mustPass("igroup-add", {{"initiator-group-name", "hosts"}, {"initiator", kHost1}});
    mustPass("lun-map", {{"initiator-group", "hosts"}, {"path", "/vol/vol0/new"}});
    // iscsi-ls gives the last block's address in MiB, rounded down: 7M for 8 MiB.
    EXPECT_NE(tgtd->iscsiLs(kHost1).find("Lun:1    Type:DIRECT_ACCESS (Size:7M)"), std::string::npos) << tgtd->iscsiLs(kHost1);
    mustPass("lun-resize", {{"path", "/vol/vol0/new"}, {"size", std::to_string(24 << 20)}});
    EXPECT_NE(tgtd->iscsiLs(kHost1).find("Lun:1    Type:DIRECT_ACCESS (Size:23M)"), std::string::npos) << tgtd->iscsiLs(kHost1);
    ASSERT_EQ(stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_size, 24 << 20);

    // Data written past 16 MiB keeps the thin LUN from shrinking below it.
    {
        std::fstream data(file, std::ios::in | std::ios::out | std::ios::binary);
        data.seekp(20 << 20);
        data.write("x", 1);
    }
    Reply refused = call("lun-resize", {{"path", "/vol/vol0/new"}, {"size", std::to_string(16 << 20)}});
    EXPECT_EQ(refused.errorNumber, 9102u) << refused.body;
    EXPECT_EQ(call("lun-destroy", {{"path", "/vol/vol0/new"}}).errorNumber, 9103u);
    mustPass("lun-unmap", {{"initiator-group", "hosts"}, {"path", "/vol/vol0/new"}});
    mustPass("lun-destroy", {{"path", "/vol/vol0/new"}});
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_TRUE(std::filesystem::exists(dir / "lun0.img")) << "seeded LUNs' files are not the simulator's";
}

// A task taken back is taken back on tgtd too: a cancelled creation removes the backing file it made, and a
// cancelled growth of a served LUN gives the file and the host the old size again.
TEST_F(TgtModeTest, CancelledTasksAreTakenBackOnTheTargets) {
    options.tasks.zeroingThresholdBytes = 4 << 20;
    options.tasks.zeroingBytesPerSecond = 1;  // zeroing never ends while the test runs
    startSimulator();
    Reply made = call("lun-create", {{"path", "/vol/vol0/zeroed"}, {"size", std::to_string(8 << 20)}});
    ASSERT_TRUE(made.passed && made.values.count("task") == 1) << made.body;
    const std::filesystem::path madeFile = dir / "luns" / (made.values["uuid"] + ".img");
    EXPECT_TRUE(std::filesystem::exists(madeFile));
    mustPass("task-cancel", {{"id", made.values["task"]}});
    EXPECT_FALSE(std::filesystem::exists(madeFile)) << "the cancelled LUN's file goes with it";

    Reply small = call("lun-create", {{"path", "/vol/vol0/small"}, {"size", std::to_string(4 << 20)}});
    ASSERT_TRUE(small.passed && small.values.count("task") == 0) << small.body;
    createGroup("hosts");
    mustPass("igroup-add", {{"initiator-group-name", "hosts"}, {"initiator", kHost1}});
    mustPass("lun-map", {{"initiator-group", "hosts"}, {"path", "/vol/vol0/small"}});
    Reply grown = call("lun-resize", {{"path", "/vol/vol0/small"}, {"size", std::to_string(16 << 20)}});
    ASSERT_TRUE(grown.passed && grown.values.count("task") == 1) << grown.body;
    EXPECT_NE(tgtd->iscsiLs(kHost1).find("(Size:15M)"), std::string::npos) << "grown at once: " << tgtd->iscsiLs(kHost1);
    mustPass("task-cancel", {{"id", grown.values["task"]}});
    EXPECT_NE(tgtd->iscsiLs(kHost1).find("(Size:3M)"), std::string::npos) << tgtd->iscsiLs(kHost1);
    EXPECT_EQ(std::filesystem::file_size(dir / "luns" / (small.values["uuid"] + ".img")), std::uintmax_t{4} << 20);
}

// A shrink that tgtd cannot take leaves the LUN as it was, its data past the new end too: the end is kept
// aside until the shrink is committed, and a committed shrink drops the kept copy.
TEST_F(TgtModeTest, AShrinkThatFailsGivesTheLunItsDataBack) {
    // tgtadm as the simulator calls it, except that giving a LUN to a target fails once while the marker is
    // there (the marker goes with that refusal).
    const std::filesystem::path marker = dir / "refuse-new-luns";
    const std::filesystem::path wrapper = dir / "tgtadm";
    std::ofstream(wrapper) << "#!/bin/sh\ncase \"$*\" in *'--mode logicalunit --op new'*) [ -e '" << marker.string()
                           << "' ] && rm -f '" << marker.string() << "' && exit 22 ;; esac\nexec tgtadm \"$@\"\n";
    std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
    options.tgt.tgtadm = wrapper.string();
    startSimulator();
    Reply created = call("lun-create", {{"path", "/vol/vol0/thick"}, {"size", std::to_string(8 << 20)}, {"provisioning", "thick"}});
    ASSERT_TRUE(created.passed) << created.body;
    const std::string file = call("lun-list", {{"path", "/vol/vol0/thick"}}).field(0, "backing-file");
    createGroup("hosts");
    mustPass("igroup-add", {{"initiator-group-name", "hosts"}, {"initiator", kHost1}});
    mustPass("lun-map", {{"initiator-group", "hosts"}, {"path", "/vol/vol0/thick"}});
    mustPass("lun-resize", {{"path", "/vol/vol0/thick"}, {"size", std::to_string(6 << 20)}});
    EXPECT_EQ(std::filesystem::file_size(file), std::uintmax_t{6} << 20);
    EXPECT_FALSE(std::filesystem::exists(file + ".tail")) << "a committed shrink keeps no copy";
    {
        std::fstream data(file, std::ios::in | std::ios::out | std::ios::binary);
        data.seekp(5 << 20);
        data.write("kept", 4);
    }

    std::ofstream(marker).close();
    Reply refused = call("lun-resize", {{"path", "/vol/vol0/thick"}, {"size", std::to_string(4 << 20)}});
    EXPECT_FALSE(refused.passed) << refused.body;
    EXPECT_EQ(std::filesystem::file_size(file), std::uintmax_t{6} << 20);
    std::string read(4, '\0');
    std::ifstream data(file, std::ios::binary);
    data.seekg(5 << 20);
    data.read(read.data(), 4);
    EXPECT_EQ(read, "kept") << "the shrink that failed took the LUN's data with it";
    EXPECT_FALSE(std::filesystem::exists(file + ".tail"));
    EXPECT_EQ(call("lun-list", {{"path", "/vol/vol0/thick"}}).field(0, "size"), std::to_string(6 << 20));
    // The LUN is given back to tgtd once its file has its size again, so the host reads 6 MiB, not the
    // size that was refused.
    EXPECT_NE(tgtd->iscsiLs(kHost1).find("Lun:1    Type:DIRECT_ACCESS (Size:5M)"), std::string::npos) << tgtd->iscsiLs(kHost1);
    // tgtd was given the LUN back, so the shrink goes through when asked again.
    mustPass("lun-resize", {{"path", "/vol/vol0/thick"}, {"size", std::to_string(4 << 20)}});
    EXPECT_EQ(std::filesystem::file_size(file), std::uintmax_t{4} << 20);
}

// A view made from groups is a target like any other: a change of its host or LUN group reaches tgtd in
// the same request, for every view of the group, and a refusal on one view leaves tgtd and every view as
// they were.
TEST_F(TgtModeTest, GroupChangesReachTheTargetsOfEveryViewOfTheGroup) {
    startSimulator();
    using Visible = std::map<std::string, std::vector<unsigned>>;
    mustPass("hostgroup-create", {{"host-group-name", "host1"}, {"initiator-group-type", "iscsi"}, {"os-type", "linux"}});
    mustPass("hostgroup-add", {{"host-group-name", "host1"}, {"initiator", kHost1}});
    mustPass("lungroup-create", {{"lun-group-name", "disks"}});
    mustPass("lungroup-add", {{"lun-group-name", "disks"}, {"path", "/vol/vol0/lun0"}});
    mustPass("portgroup-create", {{"port-group-name", "portal"}});
    mustPass("portgroup-add", {{"port-group-name", "portal"}, {"port", options.tgt.iqnPrefix + ".sn0001"}});
    mustPass("view-create", {{"initiator-group-name", "v1"}, {"host-group", "host1"}, {"port-group", "portal"},
                             {"lun-group", "disks"}, {"lun-ids", "3"}});
    EXPECT_EQ(tgtd->visibleLuns(kHost1), (Visible{{iqnOf("v1"), {3}}})) << tgtd->iscsiLs(kHost1);

    mustPass("lungroup-add", {{"lun-group-name", "disks"}, {"path", "/vol/vol0/lun1"}});
    mustPass("hostgroup-add", {{"host-group-name", "host1"}, {"initiator", kHost2}});
    EXPECT_EQ(tgtd->visibleLuns(kHost1), (Visible{{iqnOf("v1"), {1, 3}}}));
    EXPECT_EQ(tgtd->visibleLuns(kHost2), (Visible{{iqnOf("v1"), {1, 3}}}));

    // The same LUN group in a second view, then a LUN tgtd cannot open: refused as a whole.
    mustPass("hostgroup-create", {{"host-group-name", "nobody"}, {"initiator-group-type", "iscsi"}, {"os-type", "linux"}});
    mustPass("view-create", {{"initiator-group-name", "v2"}, {"host-group", "nobody"}, {"port-group", "portal"},
                             {"lun-group", "disks"}});
    const std::string realised = tgtd->show();
    const State before = simulator->dump();
    Reply refused = call("lungroup-add", {{"lun-group-name", "disks"}, {"path", "/vol/vol0/gone"}});
    EXPECT_EQ(refused.errorNumber, 9060u) << refused.body;
    EXPECT_EQ(simulator->dump(), before);
    EXPECT_EQ(tgtd->show(), realised);

    mustPass("hostgroup-remove", {{"host-group-name", "host1"}, {"initiator", kHost1}});
    EXPECT_EQ(tgtd->visibleLuns(kHost1), Visible{});
    mustPass("lungroup-destroy", {{"lun-group-name", "disks"}, {"force", "true"}});
    EXPECT_TRUE(targetNames().empty()) << tgtd->show();
}

TEST_F(TgtModeTest, RefusedChangesLeaveStateAndTgtdAsTheyWere) {
    startSimulator();
    createGroup("g1");
    mustPass("igroup-add", {{"initiator-group-name", "g1"}, {"initiator", kHost1}});
    mustPass("initiator-create", {{"name", "iqn.2000-01.com.example:x,initiator-address=ALL"}, {"type", "iscsi"}, {"os-type", "linux"}});
    std::string emptyShow = tgtd->show();

    // A new target whose LUN tgtd cannot open: the target made for it is taken back too.
    State before = simulator->dump();
    std::uint64_t generation = simulator->generation();
    Reply refused = call("lun-map", {{"initiator-group", "g1"}, {"path", "/vol/vol0/gone"}});
    EXPECT_EQ(refused.errorNumber, 9060u) << refused.body;
    EXPECT_NE(refused.reason.find("tgtd refused"), std::string::npos) << refused.reason;
    EXPECT_EQ(simulator->dump(), before);
    EXPECT_EQ(simulator->generation(), generation);
    EXPECT_TRUE(targetNames().empty()) << tgtd->show();

    mustPass("lun-map", {{"initiator-group", "g1"}, {"path", "/vol/vol0/lun0"}});
    std::string realised = tgtd->show();
    before = simulator->dump();
    const std::vector<std::pair<const char *, Params>> cases = {
        {"lun-map", {{"initiator-group", "g1"}, {"path", "/vol/vol0/gone"}}},
        {"lun-map", {{"initiator-group", "g1"}, {"path", "/vol/vol0/lun1"}, {"lun-id", "0"}}},
        // A comma would give tgtd parameters of the name's own (here: access for everyone).
        {"igroup-add", {{"initiator-group-name", "g1"}, {"initiator", "iqn.2000-01.com.example:x,initiator-address=ALL"}}},
    };
    for (const auto &[name, params] : cases) {
        Reply reply = call(name, params);
        EXPECT_EQ(reply.errorNumber, 9060u) << name << ": " << reply.body;
        EXPECT_EQ(simulator->dump(), before) << name;
        EXPECT_EQ(tgtd->show(), realised) << name;
    }
    EXPECT_EQ(tgtd->visibleLuns(kHost2), (std::map<std::string, std::vector<unsigned>>{}));
    EXPECT_NE(emptyShow, realised);
}

TEST_F(TgtModeTest, StartBringsTgtdInStepAndNeverTouchesOtherTargets) {
    {
        State state;
        state.groups = {{"seeded", "iscsi", "linux", "", {kHost1}}, {"fcp", "fcp", "linux", "", {"21:00:00:1b:32:01:23:45"}}};
        state.maps = {{"seeded", "/vol/vol0/lun0", 2}, {"fcp", "/vol/vol0/lun1", 0}};
        Simulator(options).seed(state);
    }
    auto tgtadm = [&](std::initializer_list<std::string> rest) {
        std::vector<std::string> arguments = {"tgtadm", "-C", tgtd->controlPort(), "--lld", "iscsi"};
        arguments.insert(arguments.end(), rest);
        std::string output;
        ASSERT_EQ(runCommand(arguments, &output), 0) << output;
    };
    // Someone else's target, and a stale one of ours for a group that no longer exists.
    tgtadm({"--mode", "target", "--op", "new", "--tid", "1", "--targetname", "iqn.2000-01.com.example:foreign"});
    tgtadm({"--mode", "target", "--op", "bind", "--tid", "1", "--initiator-name", kHost1});
    tgtadm({"--mode", "target", "--op", "new", "--tid", "2", "--targetname", iqnOf("stale")});

    startSimulator();
    std::vector<Target> targets = parseTargets(tgtd->show());
    ASSERT_EQ(targets.size(), 2u) << tgtd->show();
    EXPECT_EQ(targets[0], (Target{1, "iqn.2000-01.com.example:foreign", {}, {kHost1}}));
    EXPECT_EQ(targets[1].iqn, iqnOf("seeded"));
    EXPECT_EQ(targets[1].luns, (std::map<unsigned, std::string>{{2, (dir / "lun0.img").string()}}));
    EXPECT_EQ(targets[1].acl, std::set<std::string>{kHost1});

    // A restart finds its targets as they are; a reset takes only its own away.
    simulator.reset();
    startSimulator();
    EXPECT_EQ(parseTargets(tgtd->show()).size(), 2u);
    ASSERT_TRUE(client->admin("admin-reset").passed);
    EXPECT_EQ(targetNames(), std::vector<std::string>{"iqn.2000-01.com.example:foreign"});
}

// Views made while tgt mode was off have their first LUN at id 0, which tgtd keeps for its controller:
// switching tgt mode on moves such LUNs to the lowest free id from 1 and realises every view.
TEST_F(TgtModeTest, StartRealisesViewsMadeWithoutTgtMode) {
    auto sorted = [](std::vector<LunMap> maps) {
        std::sort(maps.begin(), maps.end(), [](const LunMap &a, const LunMap &b) { return a.path < b.path; });
        return maps;
    };
    std::uint64_t generationBefore = 0;
    {
        Options withoutTgt = options;
        withoutTgt.tgt = {};
        Simulator before(withoutTgt);
        before.start();
        ApiClient made(before);
        for (const auto &[name, params] : std::vector<std::pair<std::string, Params>>{
                 {"igroup-create", {{"initiator-group-name", "early"}, {"initiator-group-type", "iscsi"}, {"os-type", "linux"}}},
                 {"igroup-add", {{"initiator-group-name", "early"}, {"initiator", kHost1}}},
                 {"lun-map", {{"initiator-group", "early"}, {"path", "/vol/vol0/lun0"}}},
                 {"lun-map", {{"initiator-group", "early"}, {"path", "/vol/vol0/lun1"}}},
                 {"igroup-create", {{"initiator-group-name", "fcp"}, {"initiator-group-type", "fcp"}, {"os-type", "linux"}}},
                 {"lun-map", {{"initiator-group", "fcp"}, {"path", "/vol/vol0/lun2"}}}}) {
            Reply reply = made.call(name, params);
            ASSERT_TRUE(reply.passed) << name << ": " << reply.body;
        }
        ASSERT_EQ(sorted(before.dump().maps), (std::vector<LunMap>{{"early", "/vol/vol0/lun0", 0},
                                                                   {"early", "/vol/vol0/lun1", 1},
                                                                   {"fcp", "/vol/vol0/lun2", 0}}));
        generationBefore = before.generation();
    }
    startSimulator();
    EXPECT_EQ(sorted(simulator->dump().maps), (std::vector<LunMap>{{"early", "/vol/vol0/lun0", 2}, {"early", "/vol/vol0/lun1", 1},
                                                          {"fcp", "/vol/vol0/lun2", 0}}))
        << "only the iSCSI LUN at id 0 moves, to the lowest free id";
    using Visible = std::map<std::string, std::vector<unsigned>>;
    EXPECT_EQ(tgtd->visibleLuns(kHost1), (Visible{{iqnOf("early"), {1, 2}}})) << tgtd->iscsiLs(kHost1);
    // The moves are changes like any other: a client that follows the change log sees them.
    Reply changes = call("change-list", {{"since", std::to_string(generationBefore)}});
    ASSERT_TRUE(changes.passed) << changes.body;
    using Fields = std::vector<std::pair<std::string, std::string>>;
    const std::vector<std::pair<std::string, Fields>> expected{
        {"change", {{"generation", std::to_string(generationBefore + 1)}, {"request", "lun-unmap"},
                    {"initiator-group", "early"}, {"path", "/vol/vol0/lun0"}, {"mapped", "false"}}},
        {"change", {{"generation", std::to_string(generationBefore + 2)}, {"request", "lun-map"},
                    {"initiator-group", "early"}, {"path", "/vol/vol0/lun0"}, {"lun-id", "2"}}}};
    EXPECT_EQ(changes.records, expected);
}

TEST(TgtModeStartTest, RefusesToStartWithoutTgtd) {
    Options options;
    options.tgt.enabled = true;
    options.tgt.controlPort = "1";  // no tgtd listens there
    Simulator simulator(options);
    EXPECT_THROW(simulator.start(), std::runtime_error);
    EXPECT_FALSE(simulator.running());
}

}  // namespace
}  // namespace kavel::array::testing

namespace kavel::array::testing {
namespace {

std::string field(const std::string &line, const std::string &key) {
    size_t at = line.find(key + "=");
    if (at == std::string::npos) return "";
    size_t begin = at + key.size() + 1;
    return line.substr(begin, line.find(' ', begin) - begin);
}

// The script fixture and the daemon's --tgt switch, as the end-to-end tests of the product use them.
TEST(TgtScriptTest, DaemonWithTgtSwitchRealisesGroupsOnTheScriptsTgtd) {
    std::string why;
    if (!TgtdInstance::available(&why)) GTEST_SKIP() << why;
    const std::string script = std::string(KAVEL_ARRAY_SOURCE_DIR) + "/scripts/tgtd-fixture.sh";
    std::string started;
    ASSERT_EQ(runCommand({script, "start"}, &started), 0) << started;
    std::string controlPort = field(started, "control-port");
    std::string portal = field(started, "portal");
    std::string pid = field(started, "pid");
    ASSERT_FALSE(controlPort.empty()) << started;

    TempDir dir;
    std::string image = (dir / "lun.img").string();
    std::ofstream(image).close();
    std::filesystem::resize_file(image, 4 * 1024 * 1024);
    std::string database = (dir / "state.db").string();
    std::string config = (dir / "array.toml").string();
    writeFile(config, "[auth]\nuser = \"admin\"\npassword = \"pw\"\n[tgt]\ncontrol-port = " + controlPort + "\n", 0600);
    std::string output;
    ASSERT_EQ(runCommand({KAVEL_ARRAY_BINARY, "seed-lun", "--db", database, "--path", "/vol/vol0/lun0", "--uuid", "u0",
                          "--size", "4194304", "--backing-file", image},
                         &output),
              0)
        << output;
    {
        ChildProcess daemon({KAVEL_ARRAY_BINARY, "serve", "--db", database, "--config", config, "--port", "0", "--tgt"});
        std::string listening = daemon.waitForLine("kavel-array: listening on ", 20000);
        ASSERT_FALSE(listening.empty()) << daemon.output();
        ApiClient client(listening.substr(listening.find("http")), "admin", "pw");
        for (const auto &[name, params] : std::vector<std::pair<std::string, Params>>{
                 {"initiator-create", {{"name", kHost1}, {"type", "iscsi"}, {"os-type", "linux"}}},
                 {"igroup-create", {{"initiator-group-name", "e2e"}, {"initiator-group-type", "iscsi"}, {"os-type", "linux"}}},
                 {"igroup-add", {{"initiator-group-name", "e2e"}, {"initiator", kHost1}}},
                 {"lun-map", {{"initiator-group", "e2e"}, {"path", "/vol/vol0/lun0"}}}}) {
            Reply reply = client.call(name, params);
            ASSERT_TRUE(reply.passed) << name << ": " << reply.body;
        }
        std::string url = "iscsi://" + portal + "/";
        ASSERT_EQ(runCommand({"iscsi-ls", "-i", kHost1, "-s", url}, &output), 0) << output;
        EXPECT_EQ(parseIscsiLs(output), (std::map<std::string, std::vector<unsigned>>{{targetIqn(kPrefix, "sn0001", "e2e"), {1}}}))
            << output;
        runCommand({"iscsi-ls", "-i", kHost2, "-s", url}, &output);
        EXPECT_TRUE(parseIscsiLs(output).empty()) << output;
        daemon.kill(SIGTERM);
        EXPECT_EQ(daemon.wait(10000), 0) << daemon.output();
    }
    ASSERT_EQ(runCommand({script, "stop", "--control-port", controlPort, "--pid", pid}, &output), 0) << output;
    EXPECT_NE(runCommand({"tgtadm", "-C", controlPort, "--mode", "target", "--op", "show"}, &output, 5000), 0)
        << "tgtd is gone";
}

}  // namespace
}  // namespace kavel::array::testing
