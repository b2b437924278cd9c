// A slow storage system holds up only the calls waiting on it: with a dozen method calls stuck on slow
// storage requests, class and instance operations of the same object manager are answered at once.
#include "cimxml_client.h"
#include "product.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace kavel::e2e {
namespace {

using kavel::array::FaultMode;
using namespace std::chrono_literals;

// The order carries the test: delays are armed before the first call, the slow calls get time to
// become stuck, the quick requests run meanwhile, and only then are the slow answers collected.
TEST(SlowStorage, CallsWaitingOnTheStorageSystemHoldUpNoOtherRequest) {
    ProductOptions options;
    options.logLevel = "info";
    options.serverSettings = "[server]\nthreads = 2\n";  // connection threads, where calls once ran
    // The calls below expose this LUN by its identifier slow-uuid-0, so the two must agree.
    options.luns.push_back({"/vol/slow/lun0", "slow-uuid-0", 1 << 20, ""});
    Product product(options);
    // More calls in flight than the object manager had threads: each waits 2.5 s on its group creation.
    constexpr unsigned kStalled = 12;
    // Each fault hits one group creation by its number, 1 to 12, so all twelve are delayed
    // whichever call reaches the storage first.
    for (unsigned nth = 1; nth <= kStalled; ++nth)
        product.array().armFault({"igroup-create", nth, FaultMode::Latency, 0, "", 2500});

    std::atomic<unsigned> stalledAnswered{0};
    // Declared after the product and the counter, so it is destroyed before them: a future from
    // std::async waits for its thread, which still uses both.
    std::vector<std::future<long>> stalled;
    // The async policy starts a thread at once; a deferred call would not run until get(). The
    // index is copied because the loop goes on changing it, and it gives each call its own
    // initiator, h0 to h11.
    for (unsigned index = 0; index < kStalled; ++index)
        stalled.push_back(std::async(std::launch::async, [&, index] {
            // A curl handle must not be used by two threads at once, so each has its own client.
            CimXmlClient client(product.cimUrl(), product.user(), product.password());
            HttpAnswer answer = client.call(
                "ExposePaths", Product::serviceObjectPath(),
                methodRequest("ExposePaths", kavelNamespace, Product::serviceInstanceNameXml(),
                              stringArrayParameter("LUNames", {"slow-uuid-0"}) +
                                  stringArrayParameter("InitiatorPortIDs",
                                                       {"iqn.2026-12.slow:h" + std::to_string(index)}) +
                                  uint16ArrayParameter("DeviceAccesses", {2})));
            ++stalledAnswered;
            return answer.status;
        }));
    // Half a second lets the calls reach the storage and leaves about 2 s of their 2.5 s delay for
    // the three checks.
    std::this_thread::sleep_for(500ms);

    struct Case {
        const char *what;
        std::string method, object, body, expected;
    };
    const std::vector<Case> cases = {
        {"GetClass", "GetClass", kavelNamespace,
         intrinsicRequest("GetClass", kavelNamespace,
                          "<IPARAMVALUE NAME=\"ClassName\"><CLASSNAME NAME=\"KAVEL_ControllerConfigurationService\"/>"
                          "</IPARAMVALUE>"),
         "<CLASS NAME=\"KAVEL_ControllerConfigurationService\""},
        {"GetInstance", "GetInstance", kavelNamespace,
         intrinsicRequest("GetInstance", kavelNamespace,
                          "<IPARAMVALUE NAME=\"InstanceName\">" + Product::serviceInstanceNameXml() + "</IPARAMVALUE>"),
         "<INSTANCE CLASSNAME=\"KAVEL_ControllerConfigurationService\""},
        {"EnumerateInstanceNames", "EnumerateInstanceNames", kavelNamespace,
         intrinsicRequest("EnumerateInstanceNames", kavelNamespace,
                          "<IPARAMVALUE NAME=\"ClassName\"><CLASSNAME NAME=\"KAVEL_StorageSystem\"/></IPARAMVALUE>"),
         "KAVEL_StorageSystem"},
    };
    CimXmlClient client(product.cimUrl(), product.user(), product.password());
    for (const Case &c : cases) {
        HttpAnswer answer = client.call(c.method, c.object, c.body);
        EXPECT_EQ(answer.status, 200) << c.what << ": " << answer.error;
        // Status 200 may still carry a CIM error, so a piece of the real result is looked for as
        // well.
        EXPECT_NE(answer.body.find(c.expected), std::string::npos) << c.what << ": " << answer.body;
        // No time is measured: a request that had queued behind a stalled call would find the
        // counter above 0.
        EXPECT_EQ(stalledAnswered.load(), 0u) << c.what << " waited for the calls on the slow storage system";
    }
    // Also rethrows what a thread may have thrown. Collecting earlier would wait out the delays
    // before the checks.
    for (auto &call : stalled) EXPECT_EQ(call.get(), 200);
}

}  // namespace
}  // namespace kavel::e2e
