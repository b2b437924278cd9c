// Many clients at once: every request is served, none is lost, the generation counts every change once,
// and a refused change among concurrent ones takes back nothing but itself.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "api_client.h"
#include "fixture.h"

namespace kavel::array::testing {
namespace {

using ConcurrencyTest = SimulatorTest;

TEST_F(ConcurrencyTest, ManyClientsChangeAndReadAtOnce) {
    constexpr int kWriters = 12;
    constexpr int kGroupsEach = 15;
    constexpr int kReaders = 4;
    State seed;
    seed.initiators = {{"iqn.1994-05.com.example:shared", "iscsi", "linux"}};
    for (int i = 0; i < kGroupsEach; ++i) seed.luns.push_back({"/vol/l" + std::to_string(i), "u" + std::to_string(i), 512, ""});
    simulator->seed(seed);
    const std::uint64_t start = simulator->generation();

    std::atomic<int> changes{0};
    std::atomic<int> reads{0};
    std::atomic<int> refusals{0};
    std::atomic<bool> stopReading{false};
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
        threads.emplace_back([&, w] {
            ApiClient client(*simulator);
            for (int i = 0; i < kGroupsEach; ++i) {
                std::string group = "w" + std::to_string(w) + "-" + std::to_string(i);
                std::vector<std::pair<std::string, Params>> requests = {
                    {"igroup-create", {{"initiator-group-name", group}, {"initiator-group-type", "iscsi"}, {"os-type", "linux"}}},
                    {"igroup-add", {{"initiator-group-name", group}, {"initiator", "iqn.1994-05.com.example:shared"}}},
                    {"lun-map", {{"initiator-group", group}, {"path", "/vol/l" + std::to_string(i)}}},
                };
                for (const auto &[name, params] : requests) {
                    Reply reply = client.call(name, params);
                    EXPECT_TRUE(reply.passed) << name << " " << group << ": " << reply.body;
                    if (reply.passed) ++changes;
                }
                Reply again = client.call(requests.front().first, requests.front().second);
                EXPECT_FALSE(again.passed) << "a second " << group << " was made";
                ++refusals;
            }
        });
    }
    for (int r = 0; r < kReaders; ++r) {
        threads.emplace_back([&] {
            ApiClient client(*simulator);
            for (int i = 0; i < 2000 && !stopReading; ++i) {
                Reply reply = client.call("igroup-list");
                EXPECT_TRUE(reply.passed) << reply.body;
                ++reads;
            }
        });
    }
    for (int w = 0; w < kWriters; ++w) threads[w].join();
    stopReading = true;
    for (size_t t = kWriters; t < threads.size(); ++t) threads[t].join();

    State state = simulator->dump();
    EXPECT_EQ(state.groups.size(), static_cast<size_t>(kWriters * kGroupsEach));
    EXPECT_EQ(state.maps.size(), static_cast<size_t>(kWriters * kGroupsEach));
    for (const InitiatorGroup &group : state.groups) EXPECT_EQ(group.members.size(), 1u) << group.name;
    EXPECT_EQ(simulator->generation() - start, static_cast<std::uint64_t>(changes.load()));
    EXPECT_EQ(simulator->requestLog().size(), static_cast<size_t>(changes.load() + refusals.load() + reads.load()))
        << "every request is logged";
}

}  // namespace
}  // namespace kavel::array::testing
