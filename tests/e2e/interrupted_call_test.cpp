// An object manager killed (SIGKILL) in the middle of an ExposePaths leaves a half-built view on the
// storage system; after a restart, the first use of the storage system takes it away again.
#include "method_answer.h"
#include "product.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;
using kavel::array::FaultMode;

size_t requestsNamed(kavel::array::Simulator &array, const std::string &name) {
    size_t count = 0;
    for (const auto &request : array.requestLog()) count += request.name == name;
    return count;
}

bool waitFor(const std::function<bool()> &condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

TEST(InterruptedCall, AViewHalfBuiltWhenTheObjectManagerWasKilledIsRemovedAfterTheRestart) {
    kavel::e2e::ProductOptions options;
    for (int index = 0; index < 3; ++index)
        options.luns.push_back({"/vol/vol0/lun" + std::to_string(index), "uuid-" + std::to_string(index), 1 << 20, ""});
    kavel::e2e::Product product(options);
    constexpr unsigned latencyMs = 1500;
    product.array().armFault({"lun-map", 3, FaultMode::Latency, 0, "", latencyMs});

    std::thread client([&] {
        std::string failure;
        kavel::e2e::callService(product,
                                "ExposePaths.InitiatorPortIDs=\"iqn.1994-05.com.example:host1\","
                                "\"iqn.1994-05.com.example:host2\",LUNames=\"uuid-0\",\"uuid-1\",\"uuid-2\"",
                                &failure);
    });
    const bool inTheMiddle = waitFor([&] { return requestsNamed(product.array(), "lun-map") == 3; }, 30s);
    product.killAndRestartServer();
    client.join();
    ASSERT_TRUE(inTheMiddle) << product.serverLog();
    // The storage system carries out the request it was working on when its client died.
    std::this_thread::sleep_for(std::chrono::milliseconds(latencyMs + 300));
    ASSERT_EQ(product.array().dump().groups.size(), 1u) << "the killed call left its view behind";

    // A read never undoes anything (it sends no change and waits on no undo); the next call that may
    // change the storage system undoes the killed call first.
    kavel::e2e::CommandResult get = product.wbemcli("gi", kavel::e2e::Product::serviceObjectPath());
    EXPECT_EQ(get.exitCode, 0) << get.err;
    EXPECT_EQ(product.array().dump().groups.size(), 1u) << "a read undid the killed call";
    std::string failure;
    kavel::e2e::callService(product, "ExposePaths.InitiatorPortIDs=\"iqn.1994-05.com.example:host3\"", &failure);
    EXPECT_TRUE(failure.empty()) << failure;
    const kavel::array::State state = product.array().dump();
    ASSERT_EQ(state.groups.size(), 1u);
    EXPECT_EQ(state.groups[0].members, std::vector<std::string>{"iqn.1994-05.com.example:host3"});
    EXPECT_TRUE(state.maps.empty());
    EXPECT_NE(product.serverLog().find("Undid the unfinished ExposePaths call"), std::string::npos)
        << product.serverLog();
    EXPECT_EQ(product.stopServer(), 0) << product.serverLog();
}

}  // namespace
