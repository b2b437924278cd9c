// Real iSCSI access through the whole product: the simulator realises each iSCSI view on a private tgtd,
// and libiscsi's iscsi-ls, logging in with an initiator name, shows which LUNs that initiator can reach.
// Skipped where tgtd cannot run (it needs root, tgtd, tgtadm and iscsi-ls).
#include "method_answer.h"
#include "product.h"
#include "tgtd_fixture.h"
#include "wbemcli_answer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include <unistd.h>

namespace {

using kavel::array::TgtdInstance;
using kavel::e2e::Answered;
using kavel::e2e::MethodAnswer;
using kavel::e2e::Product;

constexpr const char *host1 = "iqn.1994-05.com.example:host1";
constexpr const char *host2 = "iqn.1994-05.com.example:host2";
// 4 MiB, written as a shift: 4 × 1,048,576 = 4,194,304 bytes. SetUp uses it both for the size of
// the backing file and for the size given to the simulator, so the two must stay equal.
constexpr unsigned lunBytes = 4 << 20;

// Gives each test a tgtd of its own and a product with two LUNs, uuid-0 and uuid-1, so no view or
// target carries over from one test to the next. Tests change the views through call() and then
// compare them with what tgtd shows an initiator.
class Iscsi : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        // GTEST_SKIP returns from SetUp here, leaving tgtd_ and product_ null; the test body does
        // not run, but TearDown does.
        if (!TgtdInstance::available(&why)) GTEST_SKIP() << why;
        tgtd_ = std::make_unique<TgtdInstance>();
        // The tgtd settings and the LUNs must be in options_ before the Product is built from it
        // at the end of SetUp.
        options_.tgt = tgtd_->simulatorSettings();
        for (int index = 0; index < 2; ++index) {
            std::string backing = files_.file("lun" + std::to_string(index) + ".img");
            kavel::e2e::writeFile(backing, "");
            // The file is created empty and then extended, so it has its full length without any
            // data being written. A failure leaves SetUp before product_ exists.
            ASSERT_EQ(truncate(backing.c_str(), lunBytes), 0);
            options_.luns.push_back({"/vol/vol0/lun" + std::to_string(index), "uuid-" + std::to_string(index),
                                     lunBytes, backing});
        }
        product_ = std::make_unique<Product>(options_);
    }

    // Runs after a skipped or failed SetUp as well, hence the null checks. The product goes first
    // and tgtd last, because the product's simulator works on that tgtd until it is gone.
    void TearDown() override {
        if (product_) {
            EXPECT_EQ(product_->stopServer(), 0) << product_->serverLog();
        }
        product_.reset();
        if (tgtd_) tgtd_->stop();
    }

    // A failure to get an answer is recorded against the test without ending it, so a caller that
    // goes on to use deviceIDs must first assert on returnValue. An error answered by the method
    // itself is left for the caller to judge.
    MethodAnswer call(const std::string &methodAndArguments) {
        std::string failure;
        MethodAnswer answer = kavel::e2e::callService(*product_, methodAndArguments, &failure);
        EXPECT_EQ(failure, "") << methodAndArguments;
        return answer;
    }

    void expectSuccess(const std::string &methodAndArguments) {
        MethodAnswer answer = call(methodAndArguments);
        EXPECT_EQ(answer.returnValue, 0u) << methodAndArguments << ": " << answer.errorDescription;
    }

    // The product again, its simulator told no portal: it reports those tgtd serves.
    void restartWithTgtdsOwnPortals() {
        // The server is stopped explicitly because make_unique builds the new Product before the
        // assignment destroys the old one. The rest of options_ is unchanged, so the new product
        // gets the same LUNs, backing files and tgtd.
        EXPECT_EQ(product_->stopServer(), 0) << product_->serverLog();
        options_.tgt.portal.clear();
        product_ = std::make_unique<Product>(options_);
    }

    std::vector<Answered> associated(const std::string &from, const std::vector<std::string> &filters) {
        return kavel::e2e::parseAnswer(product_->wbemcli("ai", from, {}, filters).out);
    }

    // The one object a step of a walk reaches (nothing when there is not one).
    Answered only(const std::string &from, const std::vector<std::string> &filters) {
        std::vector<Answered> found = associated(from, filters);
        EXPECT_EQ(found.size(), 1u) << from;
        // The expectation above does not stop the test, so an empty object is returned instead of
        // indexing an empty vector; comparisons with its properties then fail with their own
        // messages.
        return found.size() == 1 ? found[0] : Answered{};
    }

    // The number of LUNs the initiator sees, over all targets.
    size_t lunsSeenBy(const char *initiator) {
        // LUNs are summed per target, so one LUN reached through two targets would count twice.
        // One target with two LUNs gives 2, and an initiator that sees no target gives 0.
        size_t count = 0;
        for (const auto &[target, luns] : tgtd_->visibleLuns(initiator)) count += luns.size();
        return count;
    }

    // Declared first and therefore destroyed last: the backing files stay in place until product_
    // and tgtd_ have been destroyed.
    kavel::e2e::ScratchFolder files_;
    // Kept after SetUp so that restartWithTgtdsOwnPortals can change the portal and build a second
    // product from the same settings.
    kavel::e2e::ProductOptions options_;
    std::unique_ptr<TgtdInstance> tgtd_;
    std::unique_ptr<Product> product_;
};

// Follows one view through its life and counts after each step. host1 goes 1, 2, 1, 0 and host2
// goes 0, 2, 0, which shows that a change for one initiator or LUN leaves the others alone.
TEST_F(Iscsi, AccessFollowsExposeAndHideForExactlyTheNamedInitiators) {
    MethodAnswer created = call(std::string("ExposePaths.LUNames=\"uuid-0\",InitiatorPortIDs=\"") + host1 + "\"");
    ASSERT_EQ(created.returnValue, 0u) << created.errorDescription;
    ASSERT_EQ(created.deviceIDs.size(), 1u);
    // This argument names the existing view in the later calls, so they add to it or take from it;
    // the first call names no view and gets a new one.
    std::string view = kavel::e2e::controllerArgument("ProtocolControllers", created.deviceIDs[0]);
    std::string group = kavel::e2e::groupOfDeviceID(created.deviceIDs[0]);
    auto seen = tgtd_->visibleLuns(host1);
    ASSERT_EQ(seen.size(), 1u) << tgtd_->iscsiLs(host1);
    // The target name is computed from the group behind the view's device ID and must equal the
    // one iscsi-ls reports, which ties the view to its target.
    EXPECT_EQ(seen.begin()->first, product_->array().targetName(group));
    EXPECT_EQ(seen.begin()->second.size(), 1u);
    EXPECT_EQ(lunsSeenBy(host2), 0u);

    expectSuccess("ExposePaths.LUNames=\"uuid-1\"," + view);
    EXPECT_EQ(lunsSeenBy(host1), 2u);
    // Only an initiator is named, so host2 gains both LUNs already in the view, not just the one
    // added last.
    expectSuccess(std::string("ExposePaths.InitiatorPortIDs=\"") + host2 + "\"," + view);
    EXPECT_EQ(lunsSeenBy(host2), 2u);

    expectSuccess("HidePaths.LUNames=\"uuid-0\"," + view);
    EXPECT_EQ(lunsSeenBy(host1), 1u);
    expectSuccess(std::string("HidePaths.InitiatorPortIDs=\"") + host2 + "\"," + view);
    EXPECT_EQ(lunsSeenBy(host2), 0u);
    // host1 is counted again to prove that removing host2 did not take away the LUN that remains,
    // uuid-1.
    EXPECT_EQ(lunsSeenBy(host1), 1u);

    expectSuccess("DeleteProtocolController." +
                  kavel::e2e::controllerArgument("ProtocolController", created.deviceIDs[0]));
    EXPECT_EQ(lunsSeenBy(host1), 0u);
    // A count of zero would also fit a target that is still listed without LUNs; the empty map
    // rules that out.
    EXPECT_TRUE(tgtd_->visibleLuns(host1).empty());
}

TEST_F(Iscsi, HidingAWholeViewRemovesItsTarget) {
    MethodAnswer created =
        call(std::string("ExposePaths.LUNames=\"uuid-0\",\"uuid-1\",InitiatorPortIDs=\"") + host1 + "\"");
    ASSERT_EQ(created.returnValue, 0u) << created.errorDescription;
    std::string target = product_->array().targetName(kavel::e2e::groupOfDeviceID(created.deviceIDs.at(0)));
    // The target must be found before the hide, otherwise its absence afterwards would prove
    // nothing.
    EXPECT_NE(tgtd_->show().find(target), std::string::npos);
    // Neither LUNs nor initiators are named, only the view, and that removes the view as a whole.
    expectSuccess("HidePaths." + kavel::e2e::controllerArgument("ProtocolControllers", created.deviceIDs.at(0)));
    EXPECT_EQ(tgtd_->show().find(target), std::string::npos) << tgtd_->show();
    EXPECT_EQ(lunsSeenBy(host1), 0u);
}

TEST_F(Iscsi, ARolledBackExposeLeavesNoTargetBehind) {
    // The fault has to be armed before the request that is to run into it. The request names two
    // LUNs, so there is partial work to undo when a mapping fails.
    product_->array().armFault({"lun-map", 2, kavel::array::FaultMode::Fail, kavel::array::kLunIdInUse,
                                "LUN id in use"});
    MethodAnswer failed = call(std::string("ExposePaths.LUNames=\"uuid-0\",\"uuid-1\",InitiatorPortIDs=\"") + host1 + "\"");
    EXPECT_TRUE(failed.errorCode.has_value());
    EXPECT_TRUE(product_->array().dump().groups.empty());
    EXPECT_TRUE(tgtd_->visibleLuns(host1).empty()) << tgtd_->iscsiLs(host1);
    // Searches tgtd's own listing, which would also reveal a target that host1 has no access to.
    // No group is left to compute a full name from, so the search is for part of a name.
    EXPECT_EQ(tgtd_->show().find("iqn.2026-12.kavel"), std::string::npos) << tgtd_->show();
}

TEST_F(Iscsi, TheTargetPortAnnouncesTgtdsOwnPortal) {
    MethodAnswer created = call(std::string("ExposePaths.LUNames=\"uuid-0\",InitiatorPortIDs=\"") + host1 + "\"");
    ASSERT_EQ(created.returnValue, 0u) << created.errorDescription;
    kavel::e2e::CommandResult portals =
        product_->wbemcli("ai",
                          "root/kavel:KAVEL_SCSIProtocolController.SystemCreationClassName=\"KAVEL_StorageSystem\","
                          "SystemName=\"KAVEL:array1\",CreationClassName=\"KAVEL_SCSIProtocolController\",DeviceID=\"" +
                              created.deviceIDs.at(0) + "\"",
                          {}, {"-ac", "CIM_SAPAvailableForElement"});
    ASSERT_EQ(portals.exitCode, 0) << portals.err;
    // The port is asked of the running tgtd instead of being written as a constant, since it
    // belongs to this test's instance.
    const std::string portal = "127.0.0.1:" + std::to_string(tgtd_->portalPort());
    EXPECT_NE(portals.out.find("iSCSI portal " + portal), std::string::npos) << portals.out;
    EXPECT_EQ(lunsSeenBy(host1), 1u) << "an initiator reaches the view at that portal";
}

// Clients find the target a host logs in to, and where: the view's iSCSI name is the target iscsi-ls shows,
// and the portal's TCP port, IP address and Ethernet port are those tgtd serves on, read from tgtd when the
// simulator is not told them.
TEST_F(Iscsi, TheTargetPortChainLeadsToTheTargetAndPortalTgtdServes) {
    // Must come before the view is created, because it replaces the product that the rest of the
    // test talks to.
    restartWithTgtdsOwnPortals();
    MethodAnswer created = call(std::string("ExposePaths.LUNames=\"uuid-1\",InitiatorPortIDs=\"") + host1 + "\"");
    ASSERT_EQ(created.returnValue, 0u) << created.errorDescription;
    auto seen = tgtd_->visibleLuns(host1);
    ASSERT_EQ(seen.size(), 1u) << tgtd_->iscsiLs(host1);

    // Start of the walk: storage system to iSCSI endpoint, from there to the controller and to the
    // TCP endpoint, then on to IP and Ethernet. Each step starts from the path the previous one
    // returned, so a broken link shows up at the step where it occurs.
    Answered portal = only(Product::storageSystemObjectPath(), {"-ac", "CIM_HostedAccessPoint", "-arc", "CIM_iSCSIProtocolEndpoint"});
    Answered node = only(portal.path, {"-ac", "CIM_SAPAvailableForElement", "-arc", "CIM_SCSIProtocolController"});
    EXPECT_EQ(node.properties["Name"], seen.begin()->first);
    EXPECT_EQ(node.properties["NameFormat"], "3");
    Answered tcp = only(portal.path, {"-ac", "CIM_BindsTo", "-arc", "CIM_TCPProtocolEndpoint"});
    EXPECT_EQ(tcp.properties["PortNumber"], std::to_string(tgtd_->portalPort()));
    Answered ip = only(tcp.path, {"-ac", "CIM_BindsTo", "-arc", "CIM_IPProtocolEndpoint"});
    EXPECT_EQ(ip.properties["IPv4Address"], "127.0.0.1");
    Answered ethernet = only(ip.path, {"-ac", "CIM_DeviceSAPImplementation", "-arc", "CIM_EthernetPort"});
    EXPECT_EQ(ethernet.properties["ElementName"], "lo") << "the interface that holds 127.0.0.1";
    EXPECT_EQ(ethernet.properties["PermanentAddress"], "000000000000");
}

// A host matches its disk to the storage volume: the volume's Name (its NAA identifier) exposes the LUN,
// and the host reads the same identifier as the LUN's unit serial number and in its device identification.
TEST_F(Iscsi, AHostReadsTheVolumesNaaIdentifier) {
    std::vector<Answered> volumes = kavel::e2e::parseAnswer(
        product_->wbemcli("ai", Product::storageSystemObjectPath(), {}, {"-ac", "CIM_SystemDevice", "-arc", "CIM_StorageVolume"})
            .out);
    auto volume = std::find_if(volumes.begin(), volumes.end(),
                               [](const Answered &found) { return kavel::e2e::keyOf(found.path, "DeviceID") == "uuid-1"; });
    // Guards the dereference below: without a volume whose DeviceID is uuid-1, the iterator would
    // be the end of the vector.
    ASSERT_NE(volume, volumes.end());
    const std::string naa = volume->properties["Name"];
    // An identifier of 16 bytes written in hexadecimal takes 32 characters.
    ASSERT_EQ(naa.size(), 32u) << volume->text;
    MethodAnswer created = call("ExposePaths.LUNames=\"" + naa + "\",InitiatorPortIDs=\"" + host1 + "\"");
    ASSERT_EQ(created.returnValue, 0u) << created.errorDescription;
    auto seen = tgtd_->visibleLuns(host1);
    ASSERT_EQ(seen.size(), 1u) << tgtd_->iscsiLs(host1);
    ASSERT_EQ(seen.begin()->second.size(), 1u);
    const std::string &target = seen.begin()->first;
    const unsigned lun = seen.begin()->second[0];
    // 0x80 is the SCSI vital product data page for the unit serial number; 0x83, read below, is
    // the device identification page.
    const std::string serial = tgtd_->inquiry(host1, target, lun, 0x80);
    EXPECT_NE(serial.find("Unit Serial Number:[    " + naa + "]"), std::string::npos) << serial;
    const std::string identification = tgtd_->inquiry(host1, target, lun, 0x83);
    EXPECT_NE(identification.find("Designator:[naa." + naa + "]"), std::string::npos) << identification;
}

// A portal tgtd serves at two addresses is one endpoint, bound to a TCP port at each address, each bound to its
// IP address; only the address an interface holds has an Ethernet port. A host reaches the target at both.
TEST_F(Iscsi, APortalAtTwoAddressesIsOneEndpointBoundToEach) {
    const std::string port = std::to_string(tgtd_->portalPort());
    // Adds the second portal to the tgtd already running, with -C selecting this test's instance.
    // It must precede the restart, so that the new simulator finds both portals when it reads them
    // from tgtd.
    ASSERT_EQ(kavel::e2e::runCommand({"tgtadm", "-C", tgtd_->controlPort(), "--lld", "iscsi", "--mode", "portal",
                                      "--op", "new", "--param", "portal=127.0.0.2:" + port},
                                     std::chrono::seconds(10))
                  .exitCode,
              0);
    restartWithTgtdsOwnPortals();
    MethodAnswer created = call(std::string("ExposePaths.LUNames=\"uuid-1\",InitiatorPortIDs=\"") + host1 + "\"");
    ASSERT_EQ(created.returnValue, 0u) << created.errorDescription;

    Answered portal = only(Product::storageSystemObjectPath(), {"-ac", "CIM_HostedAccessPoint", "-arc", "CIM_iSCSIProtocolEndpoint"});
    std::vector<Answered> tcps = associated(portal.path, {"-ac", "CIM_BindsTo", "-arc", "CIM_TCPProtocolEndpoint"});
    EXPECT_EQ(kavel::e2e::keysOf(tcps, "Name"), (std::set<std::string>{"127.0.0.1:" + port, "127.0.0.2:" + port}));
    for (const Answered &tcp : tcps) {
        SCOPED_TRACE(tcp.path);
        Answered ip = only(tcp.path, {"-ac", "CIM_BindsTo", "-arc", "CIM_IPProtocolEndpoint"});
        const bool held = ip.properties["IPv4Address"] == "127.0.0.1";
        EXPECT_EQ(associated(ip.path, {"-ac", "CIM_DeviceSAPImplementation"}).size(), held ? 1u : 0u);
    }
    Answered view = only(portal.path, {"-ac", "CIM_SAPAvailableForElement"});
    // Walks back from the view to the portal: a separate endpoint per address would give two
    // results and fail in only().
    EXPECT_EQ(only(view.path, {"-ac", "CIM_SAPAvailableForElement"}).path, portal.path) << "one portal, not one per address";
    EXPECT_EQ(kavel::e2e::parseAnswer(product_->wbemcli("rin", portal.path, {}, {"-arc", "CIM_BindsTo"}).out).size(), 2u);
    // Runs iscsi-ls directly so that discovery goes to the second address.
    kavel::e2e::CommandResult seen = kavel::e2e::runCommand(
        {"iscsi-ls", "-i", host1, "-s", "iscsi://127.0.0.2:" + port + "/"}, std::chrono::seconds(20));
    EXPECT_NE(seen.out.find(view.properties["Name"]), std::string::npos) << seen.out << seen.err;
}

// A volume made through the storage configuration service in tgt mode: masked to a host, the host reads
// it at its size; resized, the host reads the new size; returned once hidden, its backing file goes.
TEST_F(Iscsi, AVolumeMadeThroughTheServiceIsServedAndItsResizeReachesTheHost) {
    using kavel::e2e::referenceArgument;
    MethodAnswer made = kavel::e2e::callConfigurationService(
        *product_, "CreateOrModifyElementFromStoragePool.ElementName=\"fresh\",ElementType=5,Size=" +
                       std::to_string(8 << 20) + "," + referenceArgument("InPool", Product::poolObjectPath("vol0")));
    ASSERT_EQ(made.returnValue, 0u) << made.errorDescription;
    // The element returned by the creation serves as the volume's key here, as a LUN name in the
    // view and as the uuid in the array's dump.
    const std::string volume = referenceArgument("TheElement", Product::volumeObjectPath(made.element));
    MethodAnswer view = call("ExposePaths.LUNames=\"" + made.element + "\",InitiatorPortIDs=\"" + host1 + "\"");
    ASSERT_EQ(view.returnValue, 0u) << view.errorDescription;
    // iscsi-ls gives the last block's address in MiB, rounded down.
    EXPECT_NE(tgtd_->iscsiLs(host1).find("(Size:7M)"), std::string::npos) << tgtd_->iscsiLs(host1);

    MethodAnswer grown = kavel::e2e::callConfigurationService(
        *product_, "CreateOrModifyElementFromStoragePool.ElementType=2,Size=" + std::to_string(40 << 20) + "," + volume);
    // 0 means the resize was finished within the call; a request carried on as a job answers 4096.
    ASSERT_EQ(grown.returnValue, 0u) << grown.errorDescription;
    // With 512-byte blocks, 40 MiB is 81,920 blocks; the last address, 81,919, lies just below 40
    // MiB and is shown as 39.
    EXPECT_NE(tgtd_->iscsiLs(host1).find("(Size:39M)"), std::string::npos) << tgtd_->iscsiLs(host1);

    std::string backing;
    // The path is looked up while the LUN still exists, since the dump is where it is read from
    // and the volume is returned below.
    for (const auto &lun : product_->array().dump().luns)
        if (lun.uuid == made.element) backing = lun.backingFile;
    ASSERT_FALSE(backing.empty());
    EXPECT_NE(kavel::e2e::callConfigurationService(*product_, "ReturnToStoragePool." + volume).errorCode, std::nullopt)
        << "refused while a host sees it";
    expectSuccess("HidePaths.LUNames=\"" + made.element + "\"," +
                  kavel::e2e::controllerArgument("ProtocolControllers", view.deviceIDs.at(0)));
    EXPECT_EQ(kavel::e2e::callConfigurationService(*product_, "ReturnToStoragePool." + volume).returnValue, 0u);
    EXPECT_NE(access(backing.c_str(), F_OK), 0) << backing;
}

} // namespace
