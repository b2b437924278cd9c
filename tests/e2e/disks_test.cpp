// The disks of the storage system as a client lists them with wbemcli: the Disk Drive Lite profile found
// from Array, each disk with its one primordial extent (its medium), which together make the primordial
// pool, and each disk's package.
#include "api_client.h"
#include "product.h"
#include "wbemcli_answer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace {

using kavel::e2e::Answered;
using kavel::e2e::Product;
using kavel::e2e::systemName;

// Each test gets a product of its own, started before the body and stopped after it, so what one
// test leaves behind does not reach the next.
class Disks : public ::testing::Test {
protected:
    void SetUp() override { product_ = std::make_unique<Product>(); }
    // A server that stops with anything but 0 fails the test even when the body passed; its log is
    // then printed with the failure.
    void TearDown() override { EXPECT_EQ(product_->stopServer(), 0) << product_->serverLog(); }

    // A failed command is a non-fatal failure: whatever it printed is still parsed and returned.
    // Callers therefore assert the number of answers before they index into them.
    std::vector<Answered> query(const std::string &operation, const std::string &path,
                                const std::vector<std::string> &options = {}) {
        kavel::e2e::CommandResult result = product_->wbemcli(operation, path, {}, options);
        EXPECT_EQ(result.exitCode, 0) << operation << " " << path << "\n" << result.out << result.err;
        return kavel::e2e::parseAnswer(result.out);
    }
    // The class name goes in twice, as the class of the path and as its CreationClassName key. A
    // drive and its extent have the same DeviceID, so the test gets from one to the other by
    // changing only the class.
    static std::string deviceClassPath(const char *className, const std::string &deviceID) {
        return std::string("root/kavel:") + className + ".SystemCreationClassName=\"KAVEL_StorageSystem\",SystemName=\"" +
               systemName + "\",CreationClassName=\"" + className + "\",DeviceID=\"" + deviceID + "\"";
    }

    std::unique_ptr<Product> product_;
};

TEST_F(Disks, EachDiskHasItsMediumAndTheMediaMakeTheAggregate) {
    std::set<std::string> profiles;
    for (Answered &profile : query("ei", "root/interop:CIM_RegisteredProfile")) profiles.insert(profile.properties["RegisteredName"]);
    ASSERT_TRUE(profiles.count("Disk Drive Lite")) << "registered";
    bool referencedFromArray = false;
    // Both words must stand in the text of the same link. The result is gathered over all links,
    // so one that matches is enough.
    for (Answered &link : query("ei", "root/interop:CIM_ReferencedProfile"))
        referencedFromArray |= link.text.find("Array") != std::string::npos && link.text.find("Disk-Drive-Lite") != std::string::npos;
    EXPECT_TRUE(referencedFromArray) << "a subprofile of Array";

    std::vector<Answered> disks = query("ei", "root/kavel:CIM_DiskDrive");
    ASSERT_EQ(disks.size(), 4u);
    EXPECT_EQ(kavel::e2e::keysOf(disks, "DeviceID"), (std::set<std::string>{"disk0", "disk1", "disk2", "disk3"}));
    EXPECT_EQ(query("ain", Product::storageSystemObjectPath(), {"-ac", "CIM_SystemDevice", "-arc", "CIM_DiskDrive"}).size(), 4u);
    std::uint64_t mediaBytes = 0;
    for (Answered &disk : disks) {
        const std::string deviceID = kavel::e2e::keyOf(disk.path, "DeviceID");
        SCOPED_TRACE(deviceID);
        EXPECT_EQ(kavel::e2e::keyOf(disk.path, "SystemName"), systemName);
        EXPECT_EQ(disk.properties["OperationalStatus"], "2");
        const std::string drivePath = deviceClassPath("KAVEL_DiskDrive", deviceID);
        std::vector<Answered> media = query("ai", drivePath, {"-ac", "CIM_MediaPresent"});
        ASSERT_EQ(media.size(), 1u) << "one medium";
        EXPECT_EQ(media[0].properties["Primordial"], "true");
        EXPECT_EQ(media[0].properties["BlockSize"], "512");
        // The block size of 512 is checked just above, so blocks times 512 gives the medium's
        // bytes: 2048 blocks would add 1048576.
        mediaBytes += std::stoull(media[0].properties["NumberOfBlocks"]) * 512;
        std::vector<Answered> pools =
            query("ai", deviceClassPath("KAVEL_DiskExtent", deviceID), {"-ac", "CIM_AssociatedComponentExtent"});
        ASSERT_EQ(pools.size(), 1u);
        EXPECT_EQ(pools[0].properties["Primordial"], "true") << "the aggregate";
        std::vector<Answered> packages = query("ai", drivePath, {"-ac", "CIM_Realizes"});
        ASSERT_EQ(packages.size(), 1u);
        EXPECT_EQ(packages[0].properties["SerialNumber"], "sn0001-" + deviceID);
        EXPECT_EQ(query("ain", packages[0].path, {"-ac", "CIM_Realizes"}).size(), 1u) << "and back to the disk";
    }
    std::vector<Answered> aggregate = query("gi", Product::poolObjectPath("aggr0"));
    ASSERT_EQ(aggregate.size(), 1u);
    // The sum over the four disks is compared as decimal text because properties come as strings.
    // The pool must be exactly as large as its media together, to the byte.
    EXPECT_EQ(std::to_string(mediaBytes), aggregate[0].properties["TotalManagedSpace"]) << "the media make the aggregate";
    EXPECT_EQ(query("ain", Product::poolObjectPath("aggr0"), {"-ac", "CIM_AssociatedComponentExtent"}).size(), 4u);
    EXPECT_TRUE(query("ain", Product::poolObjectPath("vol0"), {"-ac", "CIM_AssociatedComponentExtent"}).empty())
        << "a volume pool is made from the aggregate, not from disks";
}

}  // namespace
