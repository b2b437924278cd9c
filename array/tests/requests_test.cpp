// Every request of the management API through real HTTP: what it answers and what it leaves behind.
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <thread>
#include <tuple>

#include "api_client.h"
#include "fixture.h"
#include "naa.h"

namespace kavel::array::testing {
namespace {

constexpr const char *kHost1 = "iqn.1994-05.com.example:host1";
constexpr const char *kHost2 = "iqn.1994-05.com.example:host2";
constexpr const char *kFcp = "21:00:00:1b:32:01:23:45";

using RequestsTest = SimulatorTest;

TEST_F(RequestsTest, SystemInfoNamesTheSystem) {
    Reply reply = client->call("system-info");
    ASSERT_TRUE(reply.passed) << reply.body;
    EXPECT_EQ(reply.httpStatus, 200);
    EXPECT_EQ(reply.errorNumber, 0u);
    EXPECT_EQ(reply.values["system-name"], "array1");
    EXPECT_EQ(reply.values["system-id"], "sn0001");
    EXPECT_EQ(reply.values["version"], "1.0");
    EXPECT_GT(reply.generation, 0u);
}

// Each refused request answers its error number and changes neither the state nor the generation.
TEST_F(RequestsTest, RefusedRequestsAnswerTheirErrorNumberAndChangeNothing) {
    seedSmallConfiguration();
    const std::vector<RefusedCase> cases = {
        {"unknown request", "lun-explode", {}, 9002},
        {"admin request on /api", "admin-reset", {}, 9002},
        {"unknown parameter", "system-info", {{"verbose", "true"}}, 9001},
        {"list format neither xml nor lines", "lun-list", {{"format", "csv"}}, 9001},
        {"format on a request that is no list", "system-info", {{"format", "lines"}}, 9001},
        {"initiator without name", "initiator-create", {{"type", "iscsi"}, {"os-type", "linux"}}, 9010},
        {"iSCSI name without prefix", "initiator-create", {{"name", "host3"}, {"type", "iscsi"}, {"os-type", "linux"}}, 9005},
        {"bare prefix", "initiator-create", {{"name", "iqn."}, {"type", "iscsi"}, {"os-type", "linux"}}, 9005},
        {"iSCSI name too long", "initiator-create",
         {{"name", "iqn." + std::string(220, 'a')}, {"type", "iscsi"}, {"os-type", "linux"}}, 9005},
        {"FCP name of 7 pairs", "initiator-create",
         {{"name", "21:00:00:1b:32:01:23"}, {"type", "fcp"}, {"os-type", "linux"}}, 9005},
        {"FCP name with a non-hex digit", "initiator-create",
         {{"name", "21:00:00:1b:32:01:23:4g"}, {"type", "fcp"}, {"os-type", "linux"}}, 9005},
        {"iSCSI name as FCP", "initiator-create", {{"name", kHost1}, {"type", "fcp"}, {"os-type", "linux"}}, 9005},
        {"initiator type not fcp/iscsi", "initiator-create", {{"name", kHost1}, {"type", "scsi"}, {"os-type", "linux"}}, 9001},
        {"initiator exists", "initiator-create", {{"name", kHost1}, {"type", "iscsi"}, {"os-type", "linux"}}, 9012},
        {"FCP initiator exists in another case", "initiator-create",
         {{"name", "21:00:00:1B:32:01:23:45"}, {"type", "fcp"}, {"os-type", "linux"}}, 9012},
        {"group exists", "igroup-create",
         {{"initiator-group-name", "linux-hosts"}, {"initiator-group-type", "iscsi"}, {"os-type", "linux"}}, 9004},
        {"group type not fcp/iscsi", "igroup-create",
         {{"initiator-group-name", "g"}, {"initiator-group-type", "sas"}, {"os-type", "linux"}}, 9001},
        {"group without OS type", "igroup-create", {{"initiator-group-name", "g"}, {"initiator-group-type", "iscsi"}}, 9010},
        {"group with empty name", "igroup-create",
         {{"initiator-group-name", ""}, {"initiator-group-type", "iscsi"}, {"os-type", "linux"}}, 9001},
        {"add: no initiator", "igroup-add", {{"initiator-group-name", "linux-hosts"}}, 9010},
        {"add: unknown group", "igroup-add", {{"initiator-group-name", "nope"}, {"initiator", kHost2}}, 9003},
        {"add: unknown initiator", "igroup-add",
         {{"initiator-group-name", "linux-hosts"}, {"initiator", "iqn.1994-05.com.example:nohost"}}, 9011},
        {"add: unknown FCP name to an iSCSI group", "igroup-add",
         {{"initiator-group-name", "linux-hosts"}, {"initiator", "21:00:00:1b:32:99:99:99"}}, 9005},
        {"add: FCP initiator to an iSCSI group", "igroup-add", {{"initiator-group-name", "linux-hosts"}, {"initiator", kFcp}}, 9006},
        {"add: already a member", "igroup-add", {{"initiator-group-name", "linux-hosts"}, {"initiator", kHost1}}, 9008},
        {"add: in a group of another OS type", "igroup-add",
         {{"initiator-group-name", "windows-hosts"}, {"initiator", kHost1}}, 9051},
        {"remove: unknown group", "igroup-remove", {{"initiator-group-name", "nope"}, {"initiator", kHost1}}, 9003},
        {"remove: not a member", "igroup-remove", {{"initiator-group-name", "linux-hosts"}, {"initiator", kHost2}}, 9007},
        {"remove: last initiator of a mapped group", "igroup-remove",
         {{"initiator-group-name", "linux-hosts"}, {"initiator", kHost1}}, 9020},
        {"remove: force neither true nor false", "igroup-remove",
         {{"initiator-group-name", "linux-hosts"}, {"initiator", kHost1}, {"force", "yes"}}, 9001},
        {"destroy: unknown group", "igroup-destroy", {{"initiator-group-name", "nope"}}, 9003},
        {"destroy: not empty", "igroup-destroy", {{"initiator-group-name", "linux-hosts"}}, 9020},
        {"destroy: not empty, force false", "igroup-destroy", {{"initiator-group-name", "linux-hosts"}, {"force", "false"}}, 9020},
        {"element name: unknown group", "igroup-set-element-name", {{"initiator-group-name", "nope"}, {"element-name", "x"}}, 9003},
        {"element name: missing", "igroup-set-element-name", {{"initiator-group-name", "linux-hosts"}}, 9010},
        {"map: no path", "lun-map", {{"initiator-group", "linux-hosts"}}, 9010},
        {"map: unknown group", "lun-map", {{"initiator-group", "nope"}, {"path", "/vol/vol0/lun1"}}, 9003},
        {"map: unknown LUN", "lun-map", {{"initiator-group", "linux-hosts"}, {"path", "/vol/vol0/lun9"}}, 9017},
        {"map: already mapped", "lun-map", {{"initiator-group", "linux-hosts"}, {"path", "/vol/vol0/lun0"}}, 9023},
        {"map: LUN id in use", "lun-map", {{"initiator-group", "linux-hosts"}, {"path", "/vol/vol0/lun1"}, {"lun-id", "0"}}, 9039},
        {"map: LUN id too large", "lun-map",
         {{"initiator-group", "linux-hosts"}, {"path", "/vol/vol0/lun1"}, {"lun-id", "4096"}}, 9001},
        {"map: LUN id not a number", "lun-map",
         {{"initiator-group", "linux-hosts"}, {"path", "/vol/vol0/lun1"}, {"lun-id", "-1"}}, 9001},
        {"unmap: unknown group", "lun-unmap", {{"initiator-group", "nope"}, {"path", "/vol/vol0/lun0"}}, 9003},
        {"unmap: unknown LUN", "lun-unmap", {{"initiator-group", "linux-hosts"}, {"path", "/vol/vol0/lun9"}}, 9017},
        {"unmap: not mapped", "lun-unmap", {{"initiator-group", "linux-hosts"}, {"path", "/vol/vol0/lun1"}}, 9016},
        {"initiator destroy: unknown", "initiator-destroy", {{"name", "iqn.1994-05.com.example:nohost"}}, 9011},
        {"initiator destroy: in a group", "initiator-destroy", {{"name", kHost1}}, 9013},
        {"initiator destroy: no name", "initiator-destroy", {}, 9010},
        {"map list: unknown LUN", "lun-map-list", {{"path", "/vol/vol0/lun9"}}, 9017},
        {"group list: unknown group", "igroup-list", {{"initiator-group-name", "nope"}}, 9003},
    };
    const State before = simulator->dump();
    const std::uint64_t generation = simulator->generation();
    for (const RefusedCase &c : cases) {
        Reply reply = client->call(c.request, c.params);
        EXPECT_TRUE(reply.wellFormed) << c.what << ": " << reply.body;
        EXPECT_EQ(reply.httpStatus, 200) << c.what;
        EXPECT_FALSE(reply.passed) << c.what;
        EXPECT_EQ(reply.errorNumber, c.errorNumber) << c.what << ": " << reply.reason;
        EXPECT_FALSE(reply.reason.empty()) << c.what;
        EXPECT_EQ(reply.generation, generation) << c.what;
    }
    EXPECT_EQ(simulator->dump(), before);
}

TEST_F(RequestsTest, BadlyFormedRequestsAreBadRequests) {
    const std::vector<std::pair<const char *, std::string>> bodies = {
        {"not XML", "this is not xml"},
        {"unclosed element", "<kavel-request name=\"system-info\">"},
        {"other root", "<request name=\"system-info\"/>"},
        {"no request name", "<kavel-request/>"},
        {"parameter without name", "<kavel-request name=\"lun-list\"><param>x</param></kavel-request>"},
        {"parameter twice",
         "<kavel-request name=\"lun-list\"><param name=\"path\">a</param><param name=\"path\">b</param></kavel-request>"},
        {"markup in a value", "<kavel-request name=\"lun-list\"><param name=\"path\"><b/></param></kavel-request>"},
        {"other element", "<kavel-request name=\"lun-list\"><value name=\"path\">a</value></kavel-request>"},
        {"a body over 4 MiB", "<kavel-request name=\"lun-list\"><param name=\"path\">" + std::string(5 << 20, 'x') +
                                 "</param></kavel-request>"},
        {"an entity defined in a DTD",
         "<!DOCTYPE kavel-request [<!ENTITY x \"boom\">]><kavel-request name=\"lun-list\"><param name=\"path\">&x;</param>"
         "</kavel-request>"},
    };
    for (const auto &[what, body] : bodies) {
        Reply reply = client->post("/api", body);
        EXPECT_EQ(reply.httpStatus, 200) << what;
        EXPECT_FALSE(reply.passed) << what;
        EXPECT_EQ(reply.errorNumber, 9001u) << what << ": " << reply.body;
    }
}

// What XML 1.0 cannot carry is refused wherever it stands and however it is written, and nothing is
// stored: an initiator named with it would make every later list answer ill-formed.
TEST_F(RequestsTest, CharactersXmlCannotCarryAreRefused) {
    const auto create = [](const std::string &name) {
        return "<kavel-request name=\"initiator-create\"><param name=\"name\">" + name +
               "</param><param name=\"type\">iscsi</param><param name=\"os-type\">linux</param></kavel-request>";
    };
    const std::string byName = "parameter 'name' holds a character that XML 1.0 cannot carry";
    const std::string anywhere = "the request holds a character that XML 1.0 cannot carry";
    const std::vector<std::tuple<const char *, std::string, std::string>> cases = {
        {"U+FFFF as a reference", create("iqn.x:&#xFFFF;"), byName},
        {"U+FFFE as a reference", create("iqn.x:&#65534;"), byName},
        {"a lone surrogate as a reference", create("iqn.x:&#xD800;"), byName},
        {"a control character as a reference", create("iqn.x:&#1;"), byName},
        {"U+FFFF as UTF-8", create("iqn.x:\xef\xbf\xbf"), byName},
        {"a surrogate as UTF-8", create("iqn.x:\xed\xb0\x80"), byName},
        {"a byte that is no UTF-8", create("iqn.x:\xff"), byName},
        {"in a parameter's name",
         "<kavel-request name=\"initiator-list\"><param name=\"n&#xFFFF;\">x</param></kavel-request>", anywhere},
        {"in the request's name", "<kavel-request name=\"initiator-list&#xFFFF;\"/>", anywhere},
    };
    for (const auto &[what, body, reason] : cases) {
        Reply reply = client->post("/api", body);
        EXPECT_FALSE(reply.passed) << what;
        EXPECT_EQ(reply.errorNumber, 9001u) << what << ": " << reply.body;
        EXPECT_EQ(reply.reason, reason) << what;
    }
    EXPECT_TRUE(simulator->dump().initiators.empty());
    EXPECT_TRUE(client->call("initiator-list", {}).passed);
    // The last character before each excluded range, and the first after, are stored.
    Reply carried = client->post("/api", create("iqn.x:&#xD7FF;&#xE000;&#xFFFD;&#x10000;&#x10FFFF;"));
    EXPECT_TRUE(carried.passed) << carried.body;
    EXPECT_EQ(simulator->dump().initiators.size(), 1u);
}

TEST_F(RequestsTest, ViewLifecycleThroughEveryChangeRequest) {
    simulator->seedLun({"/vol/vol0/lun0", "uuid-0", 1048576, ""});
    simulator->seedLun({"/vol/vol0/lun1", "uuid-1", 2097152, "/srv/lun1.img"});
    std::uint64_t generation = simulator->generation();
    auto change = [&](const std::string &name, const Params &params) {
        Reply reply = client->call(name, params);
        EXPECT_TRUE(reply.passed) << name << ": " << reply.body;
        EXPECT_EQ(reply.generation, generation + 1) << name << " grows the generation by one";
        generation = reply.generation;
        return reply;
    };
    change("initiator-create", {{"name", kHost1}, {"type", "iscsi"}, {"os-type", "linux"}});
    change("initiator-create", {{"name", kHost2}, {"type", "iscsi"}, {"os-type", "linux"}});
    change("igroup-create", {{"initiator-group-name", "view1"}, {"initiator-group-type", "iscsi"}, {"os-type", "linux"}});
    change("igroup-set-element-name", {{"initiator-group-name", "view1"}, {"element-name", "Host one"}});
    change("igroup-add", {{"initiator-group-name", "view1"}, {"initiator", kHost2}});
    change("igroup-add", {{"initiator-group-name", "view1"}, {"initiator", kHost1}});
    EXPECT_EQ(change("lun-map", {{"initiator-group", "view1"}, {"path", "/vol/vol0/lun1"}}).values["lun-id"], "0");
    EXPECT_EQ(change("lun-map", {{"initiator-group", "view1"}, {"path", "/vol/vol0/lun0"}, {"lun-id", "7"}}).values["lun-id"],
              "7");

    Reply groups = client->call("igroup-list");
    EXPECT_EQ(groups.generation, generation) << "a read leaves the generation";
    ASSERT_EQ(groups.records.size(), 1u);
    EXPECT_EQ(groups.records[0].first, "igroup");
    EXPECT_EQ(groups.field(0, "name"), "view1");
    EXPECT_EQ(groups.field(0, "type"), "iscsi");
    EXPECT_EQ(groups.field(0, "os-type"), "linux");
    EXPECT_EQ(groups.field(0, "element-name"), "Host one");
    EXPECT_EQ(groups.fields(0, "member"), (std::vector<std::string>{kHost2, kHost1})) << "members in the order added";

    Reply initiators = client->call("initiator-list", {{"name", kHost1}});
    ASSERT_EQ(initiators.records.size(), 1u);
    EXPECT_EQ(initiators.fields(0, "initiator-group"), std::vector<std::string>{"view1"});
    EXPECT_EQ(client->call("initiator-list", {{"type", "fcp"}}).records.size(), 0u);
    EXPECT_EQ(client->call("initiator-list").records.size(), 2u);

    Reply maps = client->call("lun-map-list", {{"path", "/vol/vol0/lun0"}});
    ASSERT_EQ(maps.records.size(), 1u);
    EXPECT_EQ(maps.field(0, "initiator-group"), "view1");
    EXPECT_EQ(maps.field(0, "lun-id"), "7");
    Reply ofGroup = client->call("lun-map-list", {{"path", "/vol/vol0/lun0"}, {"initiator-group", "view1"}});
    ASSERT_EQ(ofGroup.records.size(), 1u);
    EXPECT_EQ(ofGroup.field(0, "lun-id"), "7");
    EXPECT_TRUE(client->call("lun-map-list", {{"path", "/vol/vol0/lun0"}, {"initiator-group", "other"}}).records.empty());

    Reply lun = client->call("lun-list", {{"uuid", "uuid-1"}});
    ASSERT_EQ(lun.records.size(), 1u);
    EXPECT_EQ(lun.field(0, "path"), "/vol/vol0/lun1");
    EXPECT_EQ(lun.field(0, "size"), "2097152");
    EXPECT_EQ(lun.field(0, "backing-file"), "/srv/lun1.img");
    EXPECT_EQ(lun.field(0, "mapped"), "true");

    // The lowest free id fills the gap left by an unmap.
    change("lun-unmap", {{"initiator-group", "view1"}, {"path", "/vol/vol0/lun1"}});
    EXPECT_EQ(client->call("lun-list", {{"path", "/vol/vol0/lun1"}}).field(0, "mapped"), "false");
    EXPECT_EQ(change("lun-map", {{"initiator-group", "view1"}, {"path", "/vol/vol0/lun1"}}).values["lun-id"], "0");

    change("igroup-remove", {{"initiator-group-name", "view1"}, {"initiator", kHost2}});
    change("igroup-remove", {{"initiator-group-name", "view1"}, {"initiator", kHost1}, {"force", "true"}});
    change("igroup-destroy", {{"initiator-group-name", "view1"}, {"force", "true"}});

    State state = simulator->dump();
    EXPECT_TRUE(state.groups.empty());
    EXPECT_TRUE(state.maps.empty());
    EXPECT_EQ(state.initiators.size(), 2u) << "initiators stay when they leave a group";
}

// A change request's id tells what became of it: request-settle answers "done" with the generation it was
// carried out at, or "not-done"; from then on the request with that id can no longer land, also one held
// up in the storage system while it was settled. A request sent again is not carried out twice.
TEST_F(RequestsTest, ARequestIdSettlesWhatBecameOfAChange) {
    client->call("initiator-create", {{"name", kHost1}, {"type", "iscsi"}, {"os-type", "linux"}});
    client->call("initiator-create", {{"name", kHost2}, {"type", "iscsi"}, {"os-type", "linux"}});
    Reply created = client->call("igroup-create", {{"initiator-group-name", "view1"}, {"initiator-group-type", "iscsi"},
                                                   {"os-type", "linux"}, {"request-id", "r1"}});
    ASSERT_TRUE(created.passed) << created.body;
    ASSERT_EQ(created.records.size(), 1u);
    EXPECT_EQ(created.field(0, "request-id"), "r1") << "the change record names the request";
    Reply again = client->call("igroup-create", {{"initiator-group-name", "view1"}, {"initiator-group-type", "iscsi"},
                                                 {"os-type", "linux"}, {"request-id", "r1"}});
    EXPECT_EQ(again.errorNumber, 9072u) << again.body;
    Reply settled = client->call("request-settle", {{"request-id", "r1"}});
    ASSERT_TRUE(settled.passed) << settled.body;
    EXPECT_EQ(settled.values["outcome"], "done");
    EXPECT_EQ(settled.values["done-generation"], std::to_string(created.generation));
    EXPECT_EQ(settled.generation, created.generation) << "settling changes no configuration";

    // Refused, then settled: not done.
    Reply refused = client->call("igroup-add", {{"initiator-group-name", "nosuch"}, {"initiator", kHost1}, {"request-id", "r2"}});
    EXPECT_EQ(refused.errorNumber, 9003u);
    EXPECT_EQ(client->call("request-settle", {{"request-id", "r2"}}).values["outcome"], "not-done");

    // Held up past the settle: refused when it arrives, nothing changed.
    simulator->armFault({"igroup-add", 1, FaultMode::Latency, 0, "", 600});
    Reply late;
    std::thread sender([&] {
        ApiClient other(*simulator);
        late = other.call("igroup-add", {{"initiator-group-name", "view1"}, {"initiator", kHost2}, {"request-id", "r3"}});
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(client->call("request-settle", {{"request-id", "r3"}}).values["outcome"], "not-done");
    sender.join();
    EXPECT_EQ(late.errorNumber, 9071u) << late.body;
    EXPECT_TRUE(simulator->dump().groups.at(0).members.empty());
    EXPECT_EQ(simulator->generation(), created.generation);
}

// Whole listings read what every record needs in bulk; they must say what the one-record listings say.
TEST_F(RequestsTest, WholeListsAgreeWithTheListsOfOneObject) {
    const std::string host1 = "iqn.1994-05.com.example:host1", host2 = "iqn.1994-05.com.example:host2";
    State state;
    state.luns = {{"/vol/vol0/lun0", "uuid-0", 1, ""}, {"/vol/vol0/lun1", "uuid-1", 1, ""}, {"/vol/vol0/lun2", "uuid-2", 1, ""}};
    state.initiators = {{host1, "iscsi", "linux"}, {host2, "iscsi", "linux"}, {"iqn.1994-05.com.example:lone", "iscsi", "linux"}};
    state.groups = {{"b", "iscsi", "linux", "", {host2, host1}}, {"a", "iscsi", "linux", "", {host1}}};
    state.maps = {{"b", "/vol/vol0/lun2", 0}, {"a", "/vol/vol0/lun2", 0}, {"a", "/vol/vol0/lun0", 1}};
    simulator->seed(state);

    Reply luns = client->call("lun-list");
    ASSERT_EQ(luns.records.size(), 3u);
    for (size_t i = 0; i < luns.records.size(); ++i) {
        Reply one = client->call("lun-list", {{"path", luns.field(i, "path")}});
        ASSERT_EQ(one.records.size(), 1u);
        EXPECT_EQ(luns.field(i, "mapped"), one.field(0, "mapped")) << luns.field(i, "path");
    }
    EXPECT_EQ(luns.field(1, "mapped"), "false");

    Reply initiators = client->call("initiator-list");
    ASSERT_EQ(initiators.records.size(), 3u);
    for (size_t i = 0; i < initiators.records.size(); ++i) {
        Reply one = client->call("initiator-list", {{"name", initiators.field(i, "name")}});
        ASSERT_EQ(one.records.size(), 1u);
        EXPECT_EQ(initiators.fields(i, "initiator-group"), one.fields(0, "initiator-group")) << initiators.field(i, "name");
    }
    EXPECT_EQ(initiators.fields(0, "initiator-group"), (std::vector<std::string>{"b", "a"})) << "in the order joined";

    EXPECT_TRUE(client->call("lun-list", {{"path", "/vol/vol0/lun0"}, {"uuid", "uuid-1"}}).records.empty())
        << "both filters must match";
    EXPECT_TRUE(client->call("initiator-list", {{"name", host1}, {"type", "fcp"}}).records.empty());
}

TEST_F(RequestsTest, PortsPoolsAndEveryMapAreListed) {
    seedSmallConfiguration();
    client->call("lun-map", {{"initiator-group", "windows-hosts"}, {"path", "/vol/vol0/lun1"}, {"lun-id", "7"}});
    simulator->seedLun({"/vol/vol1/lun0", "uuid-9", 4096, ""});

    Reply maps = client->call("lun-map-list");
    ASSERT_EQ(maps.records.size(), 2u) << maps.body;
    EXPECT_EQ(maps.field(0, "initiator-group"), "linux-hosts");
    EXPECT_EQ(maps.field(1, "lun-id"), "7");

    Reply ports = client->call("port-list");
    ASSERT_EQ(ports.records.size(), 3u) << ports.body;
    EXPECT_EQ(ports.field(0, "type"), "iscsi");
    EXPECT_EQ(ports.field(0, "name"), "iqn.2026-12.kavel.sn0001");
    EXPECT_EQ(ports.field(0, "address"), simulator->options().iscsiPortal);
    EXPECT_EQ(ports.field(2, "name"), simulator->options().fcPorts[1]);

    const std::uint64_t volume = simulator->options().volumeBytes, aggregate = simulator->options().aggregateBytes;
    struct PoolCase {
        const char *name, *kind;
        std::uint64_t total, free;
    } expected[] = {
        {"aggr0", "aggregate", aggregate, aggregate - 3 * 1048576 - 4096},  // what the LUNs (thick) take
        {"vol0", "volume", volume, volume - 3 * 1048576},
        {"vol1", "volume", volume, volume - 4096},
    };
    Reply pools = client->call("pool-list");
    ASSERT_EQ(pools.records.size(), 3u) << pools.body;
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(pools.field(i, "name"), expected[i].name);
        EXPECT_EQ(pools.field(i, "kind"), expected[i].kind);
        EXPECT_EQ(pools.field(i, "total"), std::to_string(expected[i].total));
        EXPECT_EQ(pools.field(i, "free"), std::to_string(expected[i].free));
    }
    EXPECT_EQ(client->call("lun-list", {{"path", "/vol/vol1/lun0"}}).field(0, "volume"), "vol1");

    ASSERT_TRUE(client->call("initiator-destroy", {{"name", "iqn.1994-05.com.example:host2"}}).passed);
    EXPECT_EQ(simulator->dump().initiators.size(), 2u);
}

TEST_F(RequestsTest, ForcedDestroyUnmapsAndRemovesMembers) {
    seedSmallConfiguration();
    Reply reply = client->call("igroup-destroy", {{"initiator-group-name", "linux-hosts"}, {"force", "true"}});
    ASSERT_TRUE(reply.passed) << reply.body;
    State state = simulator->dump();
    EXPECT_TRUE(state.maps.empty());
    EXPECT_EQ(state.groups.size(), 2u);
    EXPECT_EQ(client->call("initiator-list", {{"name", kHost1}}).fields(0, "initiator-group").size(), 0u);
    // An empty group goes without force.
    EXPECT_TRUE(client->call("igroup-destroy", {{"initiator-group-name", "fcp-hosts"}}).passed);
}

TEST_F(RequestsTest, FcpNamesAreKeptInLowerCaseAndFoundInAnyCase) {
    seedSmallConfiguration();
    ASSERT_TRUE(client->call("initiator-create", {{"name", "50:0A:09:81:00:00:FF:01"}, {"type", "fcp"}, {"os-type", "linux"}}).passed);
    ASSERT_TRUE(client->call("igroup-add", {{"initiator-group-name", "fcp-hosts"}, {"initiator", "50:0a:09:81:00:00:ff:01"}}).passed);
    ASSERT_TRUE(client->call("igroup-add", {{"initiator-group-name", "fcp-hosts"}, {"initiator", "21:00:00:1B:32:01:23:45"}}).passed);
    Reply group = client->call("igroup-list", {{"initiator-group-name", "fcp-hosts"}});
    EXPECT_EQ(group.fields(0, "member"), (std::vector<std::string>{"50:0a:09:81:00:00:ff:01", kFcp}));
    EXPECT_EQ(client->call("initiator-list", {{"name", "50:0A:09:81:00:00:FF:01"}}).records.size(), 1u);
    // iSCSI names are exact: another case is another name.
    EXPECT_EQ(client->call("igroup-add", {{"initiator-group-name", "linux-hosts"}, {"initiator", "IQN.1994-05.com.example:host2"}})
                  .errorNumber,
              9011u);
}

TEST_F(RequestsTest, AwkwardValuesAreStoredExactly) {
    const std::vector<std::string> names = {"a<b>&c\"d'e", "  leading and trailing  ", " ", "tab\there", "line\nbreak",
                                            "unicode \xc3\xa9\xe2\x82\xac", "]]>", "&amp;"};
    for (const std::string &name : names) {
        Reply created = client->call("igroup-create",
                                     {{"initiator-group-name", name}, {"initiator-group-type", "iscsi"}, {"os-type", "linux"}});
        ASSERT_TRUE(created.passed) << name << ": " << created.body;
        ASSERT_TRUE(client->call("igroup-set-element-name", {{"initiator-group-name", name}, {"element-name", name}}).passed);
        Reply listed = client->call("igroup-list", {{"initiator-group-name", name}});
        ASSERT_EQ(listed.records.size(), 1u) << name;
        EXPECT_EQ(listed.field(0, "name"), name);
        EXPECT_EQ(listed.field(0, "element-name"), name);
    }
    EXPECT_EQ(simulator->dump().groups.size(), names.size());

    // A carriage return travels escaped both ways, or XML readers turn it into a newline.
    Reply created = client->post("/api",
                                 "<kavel-request name=\"igroup-create\"><param name=\"initiator-group-name\">cr&#13;lf&#13;&#10;"
                                 "</param><param name=\"initiator-group-type\">iscsi</param><param name=\"os-type\">linux</param>"
                                 "</kavel-request>");
    ASSERT_TRUE(created.passed) << created.body;
    EXPECT_EQ(simulator->dump().groups.back().name, "cr\rlf\r\n");
    EXPECT_EQ(client->call("igroup-list", {}).records.back().second[0].second, "cr\rlf\r\n");
    EXPECT_TRUE(client->call("igroup-set-element-name", {{"initiator-group-name", names[0]}, {"element-name", ""}}).passed);
    EXPECT_EQ(client->call("igroup-list", {{"initiator-group-name", names[0]}}).field(0, "element-name"), "");
}

TEST_F(RequestsTest, LunIdsRunOutAt4096) {
    State state;
    state.groups = {{"big", "iscsi", "linux", "", {}}};
    for (unsigned id = 0; id <= 4096; ++id) {
        std::string path = "/vol/vol0/lun" + std::to_string(id);
        state.luns.push_back({path, "uuid-" + std::to_string(id), 512, ""});
        if (id < 4096) state.maps.push_back({"big", path, id});
    }
    simulator->seed(state);
    Reply reply = client->call("lun-map", {{"initiator-group", "big"}, {"path", "/vol/vol0/lun4096"}});
    EXPECT_EQ(reply.errorNumber, 9039u) << reply.body;
    reply = client->call("lun-map", {{"initiator-group", "big"}, {"path", "/vol/vol0/lun4096"}, {"lun-id", "4095"}});
    EXPECT_EQ(reply.errorNumber, 9039u) << reply.body;
}

TEST_F(RequestsTest, WrongCredentialsGet401AndChangeNothing) {
    const std::vector<std::pair<std::string, std::string>> credentials = {
        {simulator->user(), "wrong"}, {"someone", simulator->password()}, {"", ""}, {simulator->user(), simulator->password() + "x"}};
    for (const auto &[user, password] : credentials) {
        ApiClient intruder(simulator->baseUrl(), user, password);
        Reply reply = intruder.call("igroup-create",
                                    {{"initiator-group-name", "g"}, {"initiator-group-type", "iscsi"}, {"os-type", "linux"}});
        EXPECT_EQ(reply.httpStatus, 401) << user;
        EXPECT_FALSE(reply.passed);
        EXPECT_EQ(reply.errorNumber, 9401u);
        EXPECT_EQ(intruder.admin("admin-reset").httpStatus, 401);
    }
    EXPECT_TRUE(simulator->dump().groups.empty());
    EXPECT_TRUE(simulator->requestLog().empty()) << "refused logins are not requests";
}

// A user name is the client's text: in the log it must stay on its own line and show what it held.
TEST_F(RequestsTest, AFailedLoginLogsTheUserNameEscaped) {
    std::ostringstream logged;
    auto previous = spdlog::default_logger();
    spdlog::set_default_logger(
        std::make_shared<spdlog::logger>("capture", std::make_shared<spdlog::sinks::ostream_sink_mt>(logged)));
    spdlog::set_level(spdlog::level::info);
    ApiClient intruder(simulator->baseUrl(), "mallory\n2026-12-24 [info] request passed\\", "wrong");
    EXPECT_EQ(intruder.call("system-info", {}).httpStatus, 401);
    spdlog::set_default_logger(previous);

    std::string text = logged.str();
    EXPECT_NE(text.find("authentication failed for user 'mallory\\x0a2026-12-24 [info] request passed\\\\'"),
              std::string::npos)
        << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
}

TEST_F(RequestsTest, OnlyPostToTheTwoPathsIsServed) {
    EXPECT_EQ(client->post("/other", "<kavel-request name=\"system-info\"/>").httpStatus, 404);
    Reply apiOnAdmin = client->admin("system-info");
    EXPECT_EQ(apiOnAdmin.errorNumber, 9002u);
}

// Every LUN carries an NAA identifier derived from the system's id and its own: the same on every
// answer and restart, different for another LUN or another system.
TEST_F(RequestsTest, EachLunHasAnNaaIdentifierOfItsIdentity) {
    Reply seeded = client->admin("admin-seed-lun", {{"path", "/vol/vol0/lun0"}, {"uuid", "uuid-0"}, {"size", "512"}});
    ASSERT_TRUE(seeded.passed) << seeded.reason;
    simulator->seedLun({"/vol/vol0/lun1", "uuid-1", 512, ""});
    Reply luns = client->call("lun-list");
    ASSERT_EQ(luns.records.size(), 2u);
    const std::string naa = luns.field(0, "naa");
    EXPECT_EQ(naa, lunNaa("sn0001", "uuid-0"));
    EXPECT_EQ(naa.size(), 32u);
    EXPECT_EQ(naa.find_first_not_of("0123456789ABCDEF"), std::string::npos) << naa;
    EXPECT_EQ(naa.substr(0, 7), "65A4B56");
    EXPECT_NE(luns.field(1, "naa"), naa);
    EXPECT_NE(lunNaa("sn0002", "uuid-0"), naa);
    bool recorded = false;
    for (const auto &[name, value] : seeded.records.at(0).second) recorded |= name == "naa" && value == naa;
    EXPECT_TRUE(recorded) << "the change log gives it to clients that follow";
}

}  // namespace
}  // namespace kavel::array::testing
