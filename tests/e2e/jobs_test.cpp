// Long volume requests answered with a job, followed with wbemcli as a generic SMI-S client follows one:
// polled with GetInstance until it ends, the volume found through AffectedJobElement, a failure read from
// the job, a job cancelled, listed and deleted, and a job that outlives a killed object manager.
#include "api_client.h"
#include "method_answer.h"
#include "product.h"
#include "wbemcli_answer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using kavel::e2e::Answered;
using kavel::e2e::CommandResult;
using kavel::e2e::MethodAnswer;
using kavel::e2e::parseAnswer;
using kavel::e2e::Product;

constexpr std::uint64_t kMiB = 1 << 20;

std::string jobPath(const std::string &instanceID) {
    return std::string(kavel::e2e::kavelNamespace) + ":KAVEL_ConcreteJob.InstanceID=\"" + instanceID + "\"";
}

class Jobs : public ::testing::Test {
protected:
    void start(kavel::array::TaskOptions tasks) {
        kavel::e2e::ProductOptions options;
        options.luns.push_back({"/vol/vol0/lun0", "uuid-0", kMiB, ""});
        options.tasks = tasks;
        product_ = std::make_unique<Product>(options);
    }
    void TearDown() override {
        if (product_) {
            EXPECT_EQ(product_->stopServer(), 0) << product_->serverLog();
        }
    }

    MethodAnswer create(const std::string &name, std::uint64_t size, int elementType = 2) {
        return kavel::e2e::callConfigurationService(
            *product_, "CreateOrModifyElementFromStoragePool.ElementName=\"" + name + "\",ElementType=" +
                           std::to_string(elementType) + ",Size=" + std::to_string(size) + "," +
                           kavel::e2e::referenceArgument("InPool", Product::poolObjectPath("vol0")));
    }
    MethodAnswer resize(const std::string &uuid, std::uint64_t size) {
        return kavel::e2e::callConfigurationService(
            *product_, "CreateOrModifyElementFromStoragePool.ElementType=2,Size=" + std::to_string(size) + "," +
                           kavel::e2e::referenceArgument("TheElement", Product::volumeObjectPath(uuid)));
    }
    MethodAnswer callJob(const std::string &job, const std::string &methodAndArguments) {
        return kavel::e2e::parseMethodAnswer(product_->wbemcli("cmx", jobPath(job), {methodAndArguments}));
    }
    std::vector<Answered> query(const std::string &operation, const std::string &path,
                                const std::vector<std::string> &options = {}) {
        CommandResult result = product_->wbemcli(operation, path, {}, options);
        EXPECT_EQ(result.exitCode, 0) << operation << " " << path << "\n" << result.out << result.err;
        return parseAnswer(result.out);
    }
    std::map<std::string, std::string> job(const std::string &instanceID) {
        std::vector<Answered> found = query("gi", jobPath(instanceID));
        return found.size() == 1 ? found[0].properties : std::map<std::string, std::string>{};
    }
    // The job as a client sees it once it is no longer running, polled with GetInstance (at most 30 s).
    std::map<std::string, std::string> polledToItsEnd(const std::string &instanceID) {
        for (int poll = 0; poll < 150; ++poll) {
            std::map<std::string, std::string> seen = job(instanceID);
            if (seen["JobState"] != "4") return seen;
            EXPECT_LT(std::stoul(seen["PercentComplete"]), 100u);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        return {};
    }
    std::set<std::string> affectedVolumes(const std::string &instanceID) {
        return kavel::e2e::keysOf(query("ain", jobPath(instanceID),
                                        {"-ac", "CIM_AffectedJobElement", "-arc", "CIM_StorageVolume"}),
                                  "DeviceID");
    }
    std::set<std::string> jobs() {
        return kavel::e2e::keysOf(query("ein", std::string(kavel::e2e::kavelNamespace) + ":CIM_ConcreteJob"),
                                  "InstanceID");
    }

    std::unique_ptr<Product> product_;
};

// Thick volumes above 4 MiB are zeroed at 8 MiB a second: a small one is made at once, a large one and a
// large growth answer a job that the client polls until it is completed and whose volume it then finds.
TEST_F(Jobs, ALargeThickVolumeIsMadeByAJobTheClientPollsToItsEnd) {
    start({4 * kMiB, 8 * kMiB, 0, 300});
    std::vector<Answered> capabilities =
        query("ai", Product::configurationServiceObjectPath(), {"-ac", "CIM_ElementCapabilities"});
    ASSERT_EQ(capabilities.size(), 1u);
    EXPECT_EQ(capabilities[0].properties["SupportedSynchronousActions"], "5,6,7");
    EXPECT_EQ(capabilities[0].properties["SupportedAsynchronousActions"], "5,7") << "creation and modification";

    MethodAnswer small = create("small", 4 * kMiB);
    EXPECT_EQ(small.returnValue, 0u) << small.errorDescription;
    EXPECT_TRUE(small.job.empty());
    MethodAnswer thin = create("sparse", 64 * kMiB, 5);
    EXPECT_EQ(thin.returnValue, 0u) << "nothing to zero: " << thin.errorDescription;

    MethodAnswer big = create("big", 16 * kMiB);
    ASSERT_EQ(big.returnValue, 4096u) << big.errorDescription;
    ASSERT_FALSE(big.job.empty());
    EXPECT_FALSE(big.element.empty()) << "the volume is there while it is zeroed";
    std::map<std::string, std::string> running = job(big.job);
    EXPECT_EQ(running["JobState"], "4");
    EXPECT_EQ(running["OperationalStatus"], "2");
    EXPECT_EQ(running["DeleteOnCompletion"], "true");
    EXPECT_EQ(running["TimeBeforeRemoval"], "00000000000500.000000:000");
    EXPECT_EQ(running["TimeSubmitted"], running["StartTime"]);
    EXPECT_EQ(running["TimeSubmitted"].size(), 25u) << running["TimeSubmitted"];
    EXPECT_EQ(kavel::e2e::keysOf(query("ain", Product::configurationServiceObjectPath(),
                                       {"-ac", "CIM_OwningJobElement"}),
                                 "InstanceID"),
              std::set<std::string>{big.job});

    std::map<std::string, std::string> ended = polledToItsEnd(big.job);
    EXPECT_EQ(ended["JobState"], "7");
    EXPECT_EQ(ended["OperationalStatus"], "2,17");
    EXPECT_EQ(ended["PercentComplete"], "100");
    EXPECT_GE(ended["ElapsedTime"], "00000000000001.900000:000");
    EXPECT_EQ(affectedVolumes(big.job), std::set<std::string>{big.element});
    std::vector<Answered> effects =
        query("ri", Product::volumeObjectPath(big.element), {"-arc", "CIM_AffectedJobElement"});
    ASSERT_EQ(effects.size(), 1u);
    EXPECT_EQ(effects[0].properties["ElementEffects"], "5") << "Create";

    MethodAnswer grown = resize(big.element, 32 * kMiB);
    ASSERT_EQ(grown.returnValue, 4096u) << grown.errorDescription;
    EXPECT_EQ(polledToItsEnd(grown.job)["JobState"], "7");
    EXPECT_EQ(query("gi", Product::volumeObjectPath(big.element))[0].properties["NumberOfBlocks"],
              std::to_string(32 * kMiB / 512));

    EXPECT_EQ(jobs(), (std::set<std::string>{big.job, grown.job}));
    EXPECT_EQ(product_->wbemcli("di", jobPath(big.job)).exitCode, 0);
    EXPECT_EQ(jobs(), std::set<std::string>{grown.job});
    EXPECT_NE(product_->wbemcli("gi", jobPath(big.job)).exitCode, 0) << "deleted";
}

// A job whose task the storage system cannot finish ends in an exception that says why, also through
// GetError, and the volume it was making is gone with its space.
TEST_F(Jobs, AFailedJobTellsWhyAndLeavesNoVolume) {
    start({std::uint64_t{64} << 30, std::uint64_t{1} << 30, 600, 300});
    product_->array().armFault({"task", 1, kavel::array::FaultMode::Fail, 9500, "disk failed while zeroing"});
    MethodAnswer made = create("failing", 8 * kMiB);
    ASSERT_EQ(made.returnValue, 4096u) << made.errorDescription;
    std::map<std::string, std::string> ended = polledToItsEnd(made.job);
    EXPECT_EQ(ended["JobState"], "10") << "Exception";
    EXPECT_EQ(ended["OperationalStatus"], "6,17");
    EXPECT_EQ(ended["ErrorCode"], "9500");
    EXPECT_NE(ended["ErrorDescription"].find("disk failed while zeroing"), std::string::npos) << ended["ErrorDescription"];
    CommandResult error = product_->wbemcli("cmx", jobPath(made.job), {"GetError"});
    EXPECT_EQ(error.exitCode, 0) << error.err;
    EXPECT_NE(error.out.find("CIM_Error"), std::string::npos) << error.out;
    EXPECT_NE(error.out.find("disk failed while zeroing"), std::string::npos) << error.out;
    EXPECT_TRUE(affectedVolumes(made.job).empty());
    ASSERT_EQ(product_->array().dump().luns.size(), 1u) << "only the seeded LUN";
}

// A running job is cancelled with RequestStateChange (Terminate), which takes its volume back; it is not
// deleted while it runs, and an ended job cannot be terminated again.
TEST_F(Jobs, ACancelledJobTakesItsVolumeBack) {
    start({std::uint64_t{64} << 30, std::uint64_t{1} << 30, 60000, 300});
    MethodAnswer made = create("cancelled", 8 * kMiB);
    ASSERT_EQ(made.returnValue, 4096u) << made.errorDescription;
    CommandResult deleted = product_->wbemcli("di", jobPath(made.job));
    EXPECT_NE(deleted.exitCode, 0);
    EXPECT_NE((deleted.out + deleted.err).find("is running"), std::string::npos) << deleted.out << deleted.err;
    const std::pair<std::string, unsigned> answers[] = {
        {"RequestStateChange.RequestedState=3", 1u},   // Suspend: Not Supported
        {"RequestStateChange.RequestedState=99", 5u},  // Invalid Parameter
        {"RequestStateChange.RequestedState=4", 0u},   // Terminate
        {"RequestStateChange.RequestedState=4", 4097u},  // Invalid State Transition: it has ended
    };
    for (const auto &[call, expected] : answers) {
        MethodAnswer answer = callJob(made.job, call);
        EXPECT_EQ(answer.returnValue, expected) << call << ": " << answer.errorDescription;
    }
    std::map<std::string, std::string> ended = job(made.job);
    EXPECT_EQ(ended["JobState"], "8") << "Terminated";
    EXPECT_EQ(ended["OperationalStatus"], "10");
    EXPECT_EQ(product_->array().dump().luns.size(), 1u) << "the volume went with the job";
    EXPECT_NE(product_->wbemcli("gi", Product::volumeObjectPath(made.element)).exitCode, 0);
    EXPECT_EQ(product_->wbemcli("di", jobPath(made.job)).exitCode, 0);
    EXPECT_TRUE(jobs().empty());
}

// A storage request of a job operation that fails answers the storage system's reason as the CIM error and
// leaves the job as it was.
TEST_F(Jobs, AFailedStorageRequestOfAJobOperationIsAnsweredWithItsReason) {
    start({std::uint64_t{64} << 30, std::uint64_t{1} << 30, 60000, 300});
    MethodAnswer running = create("running", 8 * kMiB);
    MethodAnswer ended = create("ended", 8 * kMiB);
    ASSERT_EQ(running.returnValue, 4096u) << running.errorDescription;
    ASSERT_EQ(callJob(ended.job, "RequestStateChange.RequestedState=4").returnValue, 0u);
    struct Case {
        const char *request;
        std::string operation;
        std::string path;
        std::vector<std::string> more;
    } cases[] = {
        {"task-list", "gi", jobPath(running.job), {}},
        {"task-list", "ein", std::string(kavel::e2e::kavelNamespace) + ":KAVEL_ConcreteJob", {}},
        {"task-cancel", "cmx", jobPath(running.job), {"RequestStateChange.RequestedState=4"}},
        {"task-delete", "di", jobPath(ended.job), {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.request) + " for " + c.operation);
        product_->array().armFault({c.request, 1, kavel::array::FaultMode::Fail, 9500, "the controller is busy"});
        CommandResult result = product_->wbemcli(c.operation, c.path, c.more);
        EXPECT_NE((result.out + result.err).find("the controller is busy"), std::string::npos) << result.out << result.err;
        product_->array().clearFaults();
    }
    EXPECT_EQ(job(running.job)["JobState"], "4");
    EXPECT_EQ(jobs(), (std::set<std::string>{running.job, ended.job}));
    EXPECT_EQ(product_->array().dump().luns.size(), 2u) << "the seeded LUN and the running job's";
}

// The storage system carries the task on while the object manager is killed: after its restart the client
// polls the same job to its end and finds the volume.
TEST_F(Jobs, AJobOutlivesAKilledObjectManager) {
    start({std::uint64_t{64} << 30, std::uint64_t{1} << 30, 3000, 300});
    MethodAnswer made = create("survivor", 8 * kMiB);
    ASSERT_EQ(made.returnValue, 4096u) << made.errorDescription;
    product_->killAndRestartServer();
    std::map<std::string, std::string> after = job(made.job);
    EXPECT_TRUE(after["JobState"] == "4" || after["JobState"] == "7") << after["JobState"];
    std::map<std::string, std::string> ended = polledToItsEnd(made.job);
    EXPECT_EQ(ended["JobState"], "7");
    EXPECT_EQ(ended["OperationalStatus"], "2,17");
    EXPECT_EQ(affectedVolumes(made.job), std::set<std::string>{made.element});
}

}  // namespace
