// LUNs created, resized and destroyed through the management API, with the space they take from their
// volume and the aggregate.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "api_client.h"
#include "fixture.h"
#include "simulator.h"

namespace kavel::array::testing {
namespace {

// Drives the simulator's management API from a client in the same process and checks how LUN sizes
// are charged to a volume and to the aggregate it draws on. LunsTest starts a simulator with small
// limits, mustPass and create wrap its client, and pools turns the pool listing into a map that
// can be compared whole. Tests that need other limits, several disks or a second start build their
// own simulators. Requests in a test run in sequence on one shared state, so later figures follow
// from what was created, resized or refused before them.
constexpr std::uint64_t kMiB = 1 << 20;

// A small system, so that space runs out: volumes of 64 MiB in an aggregate of 96 MiB.
class LunsTest : public ::testing::Test {
protected:
    // The limits go in through the constructor, so they must be set before the simulator is made.
    // The client is built last, on a simulator that has been started. A third volume can still be
    // empty while the aggregate is nearly used up, because two volumes of 64 MiB already exceed 96
    // MiB.
    void SetUp() override {
        Options options;
        options.aggregateBytes = 96 * kMiB;
        options.volumeBytes = 64 * kMiB;
        simulator = std::make_unique<Simulator>(options);
        simulator->start();
        client = std::make_unique<ApiClient>(*simulator);
    }

    // Uses EXPECT because a fatal ASSERT returns without a value and so cannot stand in a function
    // that returns a Reply. After a failure the caller still gets the reply and the test runs on.
    Reply mustPass(const std::string &name, const Params &params) {
        Reply reply = client->call(name, params);
        EXPECT_TRUE(reply.passed) << name << ": " << reply.body;
        return reply;
    }
    // Returns the reply unchecked, so that callers can assert success with the body in the
    // message. The provisioning is sent on each call, even when it is the default here.
    Reply create(const std::string &path, std::uint64_t size, const char *provisioning = "thick") {
        return client->call("lun-create", {{"path", path}, {"size", std::to_string(size)}, {"provisioning", provisioning}});
    }

    // Pool name -> {total, free, used}.
    std::map<std::string, std::vector<std::uint64_t>> pools() {
        // std::stoull throws if a field is empty or does not start with a number, which ends the
        // test as a failure. Records are keyed by name, so the order of the listing does not
        // matter to callers.
        Reply reply = mustPass("pool-list", {});
        std::map<std::string, std::vector<std::uint64_t>> found;
        for (size_t i = 0; i < reply.records.size(); ++i)
            found[reply.field(i, "name")] = {std::stoull(reply.field(i, "total")), std::stoull(reply.field(i, "free")),
                                             std::stoull(reply.field(i, "used"))};
        return found;
    }

    // Declared before the client so that it is destroyed after it: members go in reverse order,
    // and the client was built on a reference to this object.
    std::unique_ptr<Simulator> simulator;
    std::unique_ptr<ApiClient> client;
};

using Space = std::map<std::string, std::vector<std::uint64_t>>;

// Thick LUNs take their size from their volume and the aggregate, thin ones only the data they hold; every
// change is in the change log with what a follower needs.
TEST_F(LunsTest, CreatedResizedAndDestroyedLunsTakeAndGiveBackTheirSpace) {
    // Comparing the whole map also fixes which pools are listed: vol0 is there before it holds a
    // LUN, and vol1 is not.
    EXPECT_EQ(pools(), (Space{{"aggr0", {96 * kMiB, 96 * kMiB, 0}}, {"vol0", {64 * kMiB, 64 * kMiB, 0}}}));
    // Taken before the first change. It is the base for the generation check and the starting
    // point of the change list at the end.
    const std::uint64_t before = simulator->generation();

    Reply thick = create("/vol/vol0/data", 16 * kMiB);
    ASSERT_TRUE(thick.passed) << thick.body;
    const std::string uuid = thick.values["uuid"];
    EXPECT_EQ(uuid.size(), 36u);
    EXPECT_EQ(thick.values["naa"].size(), 32u);
    EXPECT_EQ(thick.generation, before + 1);
    // A thin LUN of 60 MiB fits under the 64 MiB volume limit, yet it takes no space because
    // nothing has been written to it.
    ASSERT_TRUE(create("/vol/vol1/scratch", 60 * kMiB, "thin").passed);
    // Only the thick LUN counts: 96 - 16 = 80 MiB free in the aggregate and 64 - 16 = 48 in vol0.
    // The thin LUN makes vol1 appear in the listing with its 64 MiB untouched.
    EXPECT_EQ(pools(), (Space{{"aggr0", {96 * kMiB, 80 * kMiB, 16 * kMiB}},
                              {"vol0", {64 * kMiB, 48 * kMiB, 16 * kMiB}},
                              {"vol1", {64 * kMiB, 64 * kMiB, 0}}}));

    Reply listed = mustPass("lun-list", {{"uuid", uuid}});
    ASSERT_EQ(listed.records.size(), 1u);
    EXPECT_EQ(listed.field(0, "path"), "/vol/vol0/data");
    EXPECT_EQ(listed.field(0, "size"), std::to_string(16 * kMiB));
    EXPECT_EQ(listed.field(0, "provisioning"), "thick");
    EXPECT_EQ(listed.field(0, "backing-file"), "");  // outside tgt mode a LUN holds no file
    EXPECT_EQ(mustPass("lun-list", {{"path", "/vol/vol1/scratch"}}).field(0, "provisioning"), "thin");

    // The new size replaces the old charge and is not added to it: 40 MiB used leaves 96 - 40 =
    // 56, where adding would have given 16 + 40 = 56 used.
    mustPass("lun-resize", {{"path", "/vol/vol0/data"}, {"size", std::to_string(40 * kMiB)}});
    EXPECT_EQ(pools()["aggr0"], (std::vector<std::uint64_t>{96 * kMiB, 56 * kMiB, 40 * kMiB}));
    // Shrinking gives space back: 8 MiB used leaves 64 - 8 = 56 in vol0.
    mustPass("lun-resize", {{"path", "/vol/vol0/data"}, {"size", std::to_string(8 * kMiB)}});
    EXPECT_EQ(pools()["vol0"], (std::vector<std::uint64_t>{64 * kMiB, 56 * kMiB, 8 * kMiB}));

    mustPass("lun-destroy", {{"path", "/vol/vol0/data"}});
    mustPass("lun-destroy", {{"path", "/vol/vol1/scratch"}});
    EXPECT_TRUE(simulator->dump().luns.empty());
    // The same map as at the start: vol1 leaves the listing with its last LUN, while vol0 stays
    // although it is empty as well.
    EXPECT_EQ(pools(), (Space{{"aggr0", {96 * kMiB, 96 * kMiB, 0}}, {"vol0", {64 * kMiB, 64 * kMiB, 0}}}));

    // The entry at the given generation is left out, so the list starts with the first create. The
    // list requests in between add no entries, which leaves two creates, two resizes and two
    // destroys.
    Reply log = mustPass("change-list", {{"since", std::to_string(before)}});
    // Fatal, because the checks below index the records up to 5.
    ASSERT_EQ(log.records.size(), 6u);
    const char *requests[] = {"lun-create", "lun-create", "lun-resize", "lun-resize", "lun-destroy", "lun-destroy"};
    for (size_t i = 0; i < 6; ++i) EXPECT_EQ(log.field(i, "request"), requests[i]);
    EXPECT_EQ(log.field(0, "uuid"), uuid);
    EXPECT_EQ(log.field(0, "volume"), "vol0");
    EXPECT_EQ(log.field(0, "naa"), thick.values["naa"]);
    EXPECT_EQ(log.field(0, "used"), std::to_string(16 * kMiB));
    EXPECT_EQ(log.field(1, "provisioning"), "thin");
    // The log gives the space taken and not the size: 0 for the thin LUN of 60 MiB, against 16 MiB
    // for the thick one above.
    EXPECT_EQ(log.field(1, "used"), "0");
    EXPECT_EQ(log.field(3, "size"), std::to_string(8 * kMiB));
    EXPECT_EQ(log.field(3, "used"), std::to_string(8 * kMiB));
    EXPECT_EQ(log.field(4, "path"), "/vol/vol0/data");
}

// The disks of the aggregate hold its bytes together, in whole blocks: equal but for the last, which
// takes what dividing leaves.
TEST(AggregateDisksTest, TheDisksHoldTheAggregatesBytes) {
    // The last field is the size expected of the last disk. In the second case 96 MiB + 1536 bytes
    // make 196611 blocks of 512; 196611 / 5 is 39322, four such disks hold 157288, and the 39323
    // left make 20133376 bytes.
    struct Case {
        std::uint64_t aggregateBytes;
        unsigned disks;
        std::uint64_t last;
    } cases[] = {
        {96 * kMiB, 4, 24 * kMiB},
        {96 * kMiB + 3 * 512, 5, 20133376},  // four of 39322 blocks, and the 39323 left
        {8 * kMiB, 1, 8 * kMiB},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.aggregateBytes) + " bytes on " + std::to_string(c.disks) + " disks");
        Options options;
        options.aggregateBytes = c.aggregateBytes;
        options.aggregateDisks = c.disks;
        Simulator simulator(options);
        simulator.start();
        ApiClient client(simulator);
        Reply disks = client.call("disk-list");
        // Fatal, since the last disk is read below at index disks - 1.
        ASSERT_EQ(disks.records.size(), c.disks) << disks.body;
        std::uint64_t total = 0;
        for (size_t i = 0; i < disks.records.size(); ++i) {
            EXPECT_EQ(disks.field(i, "name"), "disk" + std::to_string(i));
            EXPECT_EQ(disks.field(i, "aggregate"), "aggr0");
            EXPECT_EQ(std::stoull(disks.field(i, "size")) % 512, 0u);
            total += std::stoull(disks.field(i, "size"));
        }
        EXPECT_EQ(disks.field(c.disks - 1, "size"), std::to_string(c.last));
        // The aggregate is record 0 of the pool listing. Its total is compared with the sum of the
        // disks, so the two listings must agree with each other.
        EXPECT_EQ(client.call("pool-list").field(0, "total"), std::to_string(total));
    }
}

// Space stays accounted across a restart of the simulator on the same database.
TEST(LunSpaceTest, SpaceIsAccountedAgainAfterARestart) {
    // A writable array and not a pointer to a literal, because mkdtemp replaces the six X
    // characters in place.
    char folder[] = "/tmp/kavel-luns-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    Options options;
    options.databasePath = std::string(folder) + "/array.db";
    options.volumeBytes = 64 * kMiB;
    {
        // The inner scope ends the first simulator before the second one opens the same database.
        // The client goes first, being declared later.
        Simulator simulator(options);
        simulator.start();
        ApiClient client(simulator);
        ASSERT_TRUE(client.call("lun-create", {{"path", "/vol/vol0/a"}, {"size", std::to_string(48 * kMiB)}}).passed);
    }
    Simulator simulator(options);
    simulator.start();
    ApiClient client(simulator);
    // 48 of the volume's 64 MiB were taken before the restart, so 16 are left and 32 do not fit.
    // Had the charge been lost, this request would fit the volume.
    Reply refused = client.call("lun-create", {{"path", "/vol/vol0/b"}, {"size", std::to_string(32 * kMiB)}});
    EXPECT_EQ(refused.errorNumber, 9101u) << refused.body;
    // Record 1 is the volume, after the aggregate at 0. Its 64 - 48 = 16 MiB also show that the
    // refused create took nothing.
    EXPECT_EQ(client.call("pool-list").field(1, "free"), std::to_string(16 * kMiB));
    std::filesystem::remove_all(folder);
}

// Each refusal answers its own error number and changes nothing.
TEST_F(LunsTest, RefusedLunRequestsAnswerTheirErrorNumberAndChangeNothing) {
    ASSERT_TRUE(create("/vol/vol0/big", 40 * kMiB).passed);
    ASSERT_TRUE(create("/vol/vol1/big", 40 * kMiB).passed);  // the aggregate has 16 MiB left
    // Seeded because create has no argument for data already held: a thin LUN of 8 MiB holding 6.
    // A resize to 4 must be refused, and one to exactly 6 must pass.
    simulator->seedLun({"/vol/vol1/full", "uuid-full", 8 * kMiB, "", true, 6 * kMiB});
    simulator->seedLun({"/vol/vol1/mapped", "uuid-mapped", kMiB, ""});
    simulator->seedLun({"/vol/vol1/grouped", "uuid-grouped", kMiB, ""});
    // Mapping one LUN and putting another in a LUN group sets up the two separate reasons for
    // which a destroy answers 9103.
    mustPass("igroup-create", {{"initiator-group-name", "g"}, {"initiator-group-type", "iscsi"}, {"os-type", "linux"}});
    mustPass("lun-map", {{"initiator-group", "g"}, {"path", "/vol/vol1/mapped"}});
    mustPass("lungroup-create", {{"lun-group-name", "lg"}});
    mustPass("lungroup-add", {{"lun-group-name", "lg"}, {"path", "/vol/vol1/grouped"}});
    const std::string mib = std::to_string(kMiB);
    // The space cases are chosen so that one limit decides. A thick LUN of 17 MiB would fit the
    // unused vol2 but not the 16 MiB at most left in the aggregate. Growing vol0's LUN from 40 to
    // 64 MiB would just fill its volume but needs 24 more from the aggregate. Thin LUNs of 65 MiB
    // fail on the volume's 64 MiB, although they would take no space.
    const std::vector<RefusedCase> cases = {
        {"create: no path", "lun-create", {{"size", mib}}, 9010},
        {"create: no size", "lun-create", {{"path", "/vol/vol0/x"}}, 9010},
        {"create: not under /vol", "lun-create", {{"path", "/lun9"}, {"size", mib}}, 9001},
        {"create: no volume", "lun-create", {{"path", "/vol/x"}, {"size", mib}}, 9001},
        {"create: a folder deeper", "lun-create", {{"path", "/vol/vol0/a/b"}, {"size", mib}}, 9001},
        {"create: dot-dot", "lun-create", {{"path", "/vol/../x"}, {"size", mib}}, 9001},
        {"create: blank in the name", "lun-create", {{"path", "/vol/vol0/a b"}, {"size", mib}}, 9001},
        {"create: name of 65 bytes", "lun-create", {{"path", "/vol/vol0/" + std::string(65, 'a')}, {"size", mib}}, 9001},
        {"create: size 0", "lun-create", {{"path", "/vol/vol0/x"}, {"size", "0"}}, 9001},
        {"create: size not of whole blocks", "lun-create", {{"path", "/vol/vol0/x"}, {"size", "1000"}}, 9001},
        {"create: size not a number", "lun-create", {{"path", "/vol/vol0/x"}, {"size", "1G"}}, 9001},
        {"create: negative size", "lun-create", {{"path", "/vol/vol0/x"}, {"size", "-512"}}, 9001},
        {"create: provisioning", "lun-create", {{"path", "/vol/vol0/x"}, {"size", mib}, {"provisioning", "lazy"}}, 9001},
        {"create: path exists", "lun-create", {{"path", "/vol/vol0/big"}, {"size", mib}}, 9018},
        {"create: thick, more than the aggregate has left", "lun-create",
         {{"path", "/vol/vol2/x"}, {"size", std::to_string(17 * kMiB)}}, 9101},
        {"create: thin, larger than a volume", "lun-create",
         {{"path", "/vol/vol2/x"}, {"size", std::to_string(65 * kMiB)}, {"provisioning", "thin"}}, 9101},
        {"resize: unknown LUN", "lun-resize", {{"path", "/vol/vol0/nope"}, {"size", mib}}, 9017},
        {"resize: no size", "lun-resize", {{"path", "/vol/vol0/big"}}, 9010},
        {"resize: size of part of a block", "lun-resize", {{"path", "/vol/vol0/big"}, {"size", "513"}}, 9001},
        {"resize: thick, growing past the aggregate", "lun-resize",
         {{"path", "/vol/vol0/big"}, {"size", std::to_string(64 * kMiB)}}, 9101},
        {"resize: thin, below the data it holds", "lun-resize",
         {{"path", "/vol/vol1/full"}, {"size", std::to_string(4 * kMiB)}}, 9102},
        {"resize: thin, larger than a volume", "lun-resize",
         {{"path", "/vol/vol1/full"}, {"size", std::to_string(65 * kMiB)}}, 9101},
        {"destroy: unknown LUN", "lun-destroy", {{"path", "/vol/vol0/nope"}}, 9017},
        {"destroy: mapped", "lun-destroy", {{"path", "/vol/vol1/mapped"}}, 9103},
        {"destroy: in a LUN group", "lun-destroy", {{"path", "/vol/vol1/grouped"}}, 9103},
        {"destroy: unknown parameter", "lun-destroy", {{"path", "/vol/vol0/big"}, {"force", "true"}}, 9001},
    };
    // Taken after the setup, which itself changes both. The generation is compared after each
    // refusal, the whole state once after the last.
    const State state = simulator->dump();
    const std::uint64_t generation = simulator->generation();
    for (const RefusedCase &refusal : cases) {
        SCOPED_TRACE(refusal.what);
        Reply reply = client->call(refusal.request, refusal.params);
        EXPECT_FALSE(reply.passed) << reply.body;
        EXPECT_EQ(reply.errorNumber, refusal.errorNumber) << reply.reason;
        EXPECT_EQ(reply.generation, generation);
    }
    EXPECT_EQ(simulator->dump(), state);
    EXPECT_EQ(client->call("lun-destroy", {{"path", "/vol/vol1/mapped"}}).reason,
              "LUN '/vol/vol1/mapped' is mapped to initiator group 'g': unmap it first");
    // Thin data may shrink to exactly what it holds; the space it frees is its own again.
    mustPass("lun-resize", {{"path", "/vol/vol1/full"}, {"size", std::to_string(6 * kMiB)}});
    // With the mapping gone the same destroy passes, so the mapping was the only thing that stood
    // in its way.
    mustPass("lun-unmap", {{"initiator-group", "g"}, {"path", "/vol/vol1/mapped"}});
    mustPass("lun-destroy", {{"path", "/vol/vol1/mapped"}});
}

}  // namespace
}  // namespace kavel::array::testing
