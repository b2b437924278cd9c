// The fault sweep over the storage configuration service: each way a storage request can go wrong, at
// every request of a volume's creation, resize and return. A call answered as done leaves what a clean call
// leaves; one answered with an error leaves the storage system as it was, also once the next call has run
// the intent journal's repairs (a request held up past the time-out never lands later). A change whose
// answer and settling are both lost is undone by the next call, unless another client changed that LUN since.
#include "api_client.h"
#include "method_answer.h"
#include "product.h"
#include "storage_faults.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using kavel::array::Fault;
using kavel::array::FaultMode;
using kavel::array::testing::ApiClient;
using kavel::e2e::MethodAnswer;
using kavel::e2e::Product;

constexpr std::uint64_t kMiB = 1 << 20;
constexpr unsigned kTimeoutMs = 300;
constexpr unsigned kLateAnswerMs = 400;

using Luns = std::map<std::string, std::uint64_t>;  // path -> size

std::string reference(const std::string &name, const std::string &path) { return kavel::e2e::referenceArgument(name, path); }

struct Scenario {
    const char *name;
    // The call's arguments on the storage system as it starts.
    std::function<std::string(ApiClient &)> arguments;
    std::uint64_t answeredSize;  // the Size a done call answers (0: none)
};

void PrintTo(const Scenario &scenario, std::ostream *out) { *out << scenario.name; }

const Scenario kScenarios[] = {
    {"create a thick volume",
     [](ApiClient &) {
         return "CreateOrModifyElementFromStoragePool.ElementName=\"swept\",ElementType=2,Size=" + std::to_string(8 * kMiB) +
                "," + reference("InPool", Product::poolObjectPath("vol0"));
     },
     8 * kMiB},
    {"resize a volume",
     [](ApiClient &) {
         return "CreateOrModifyElementFromStoragePool.Size=" + std::to_string(4 * kMiB) + "," +
                reference("TheElement", Product::volumeObjectPath("uuid-0"));
     },
     4 * kMiB},
    {"return a volume",
     [](ApiClient &storage) {
         const std::string uuid = storage.call("lun-list", {{"path", "/vol/vol0/spare"}}).field(0, "uuid");
         return "ReturnToStoragePool." + reference("TheElement", Product::volumeObjectPath(uuid));
     },
     0},
};

class VolumeFaults : public ::testing::TestWithParam<Scenario> {
protected:
    void SetUp() override {
        setenv("KAVEL_STORAGE_TIMEOUT_MS", std::to_string(kTimeoutMs).c_str(), 1);
        kavel::e2e::ProductOptions options;
        options.luns.push_back({"/vol/vol0/lun0", "uuid-0", kMiB, ""});
        product_ = std::make_unique<Product>(options);
        storage_ = std::make_unique<ApiClient>(product_->array());
    }
    void TearDown() override {
        EXPECT_EQ(product_->stopServer(), 0) << product_->serverLog();
        unsetenv("KAVEL_STORAGE_TIMEOUT_MS");
    }

    Luns luns() {
        Luns found;
        for (const kavel::array::Lun &lun : product_->array().dump().luns) found[lun.path] = lun.size;
        return found;
    }
    // The state every run starts from: lun0 of 1 MiB, spare of 1 MiB, no swept.
    void reset() {
        product_->array().clearFaults();
        Luns now = luns();
        auto mustPass = [&](const std::string &request, const kavel::array::testing::Params &params) {
            EXPECT_TRUE(storage_->call(request, params).passed) << request;
        };
        if (now.count("/vol/vol0/swept")) mustPass("lun-destroy", {{"path", "/vol/vol0/swept"}});
        if (now["/vol/vol0/lun0"] != kMiB) mustPass("lun-resize", {{"path", "/vol/vol0/lun0"}, {"size", std::to_string(kMiB)}});
        if (!now.count("/vol/vol0/spare")) mustPass("lun-create", {{"path", "/vol/vol0/spare"}, {"size", std::to_string(kMiB)}});
        product_->array().clearLog();
    }
    MethodAnswer call(const std::string &arguments) { return kavel::e2e::callConfigurationService(*product_, arguments); }
    static bool succeeded(const MethodAnswer &answer) { return !answer.errorCode && answer.returnValue == 0u; }
    // The next call on the storage system, which first undoes what an unfinished call left.
    void nextCall() {
        MethodAnswer next = call("GetElementsBasedOnUsage.ElementType=2");
        EXPECT_EQ(next.returnValue, 0u) << next.errorDescription;
    }

    std::unique_ptr<Product> product_;
    std::unique_ptr<ApiClient> storage_;
};

TEST_P(VolumeFaults, EveryKindOfStorageFaultEndsAsBeforeOrAsACleanCall) {
    const Scenario &scenario = GetParam();
    reset();
    const Luns before = luns();
    MethodAnswer clean = call(scenario.arguments(*storage_));
    ASSERT_TRUE(succeeded(clean)) << clean.errorDescription;
    const Luns cleanAfter = luns();
    ASSERT_NE(cleanAfter, before);
    std::vector<std::string> requests;
    for (const auto &request : product_->array().requestLog()) requests.push_back(request.name);
    ASSERT_FALSE(requests.empty());
    for (unsigned k = 1; k <= requests.size(); ++k) {
        for (const kavel::e2e::StorageFault &mode : kavel::e2e::everyStorageFault(kLateAnswerMs)) {
            SCOPED_TRACE(std::string(scenario.name) + ": request " + std::to_string(k) + " (" + requests[k - 1] + ") " +
                         mode.name);
            reset();
            const std::string arguments = scenario.arguments(*storage_);
            product_->array().clearLog();
            product_->array().armFault(Fault{"*", k, mode.mode, 9500, "injected fault", mode.latencyMs});
            MethodAnswer answer = call(arguments);
            if (mode.latencyMs != 0) std::this_thread::sleep_for(std::chrono::milliseconds(mode.latencyMs + 100));
            product_->array().clearFaults();
            const Luns atAnswer = luns();
            nextCall();
            const Luns afterNext = luns();
            if (succeeded(answer)) {
                EXPECT_EQ(atAnswer, cleanAfter) << "done answered, but not what a clean call leaves";
                if (scenario.answeredSize != 0) {
                    EXPECT_EQ(answer.size, scenario.answeredSize) << "the Size answered";
                }
            } else {
                EXPECT_FALSE(answer.errorDescription.empty()) << "a failure without a reason";
                EXPECT_EQ(atAnswer, before) << "an error answered, but the storage system changed: " << answer.errorDescription;
            }
            EXPECT_EQ(afterNext, atAnswer) << "the next call changed what the answer told";
        }
    }
}

// The change's answer is lost and so is its settling: the call cannot tell and fails; the next call undoes
// the change, or leaves it when another client changed the LUN meanwhile.
TEST_P(VolumeFaults, AChangeThatCannotBeToldIsUndoneByTheNextCallUnlessChangedSince) {
    const Scenario &scenario = GetParam();
    reset();
    const Luns before = luns();
    MethodAnswer clean = call(scenario.arguments(*storage_));
    ASSERT_TRUE(succeeded(clean)) << clean.errorDescription;
    std::string change;
    for (const auto &request : product_->array().requestLog())
        if (request.name.rfind("lun-", 0) == 0 && !request.name.ends_with("-list")) change = request.name;
    ASSERT_FALSE(change.empty());
    for (bool changedSince : {false, true}) {
        SCOPED_TRACE(std::string(scenario.name) + (changedSince ? ", the LUN changed by another client since" : ""));
        reset();
        const std::string arguments = scenario.arguments(*storage_);
        product_->array().armFault(Fault{change, 1, FaultMode::LostAnswer, 0, "", 0});
        product_->array().armFault(Fault{"request-settle", 1, FaultMode::Close, 0, "", 0});
        MethodAnswer answer = call(arguments);
        product_->array().clearFaults();
        EXPECT_FALSE(succeeded(answer)) << "a change whose outcome is not known was answered as done";
        Luns expected = before;
        if (changedSince && change != "lun-destroy") {
            // lun0 grown, or the LUN the call made resized, by someone else.
            const std::string path = change == "lun-create" ? "/vol/vol0/swept" : "/vol/vol0/lun0";
            ASSERT_TRUE(storage_->call("lun-resize", {{"path", path}, {"size", std::to_string(2 * kMiB)}}).passed);
            expected = luns();
        }
        nextCall();
        if (change == "lun-destroy") expected.erase("/vol/vol0/spare");  // data gone cannot come back
        EXPECT_EQ(luns(), expected);
    }
}

INSTANTIATE_TEST_SUITE_P(Calls, VolumeFaults, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<Scenario> &info) {
                             std::string name;
                             for (const char *c = info.param.name; *c; ++c)
                                 if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
                             return name;
                         });

}  // namespace
