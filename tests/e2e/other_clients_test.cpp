// Changes that other clients and processes make on the storage system, through its own requests or by
// replacing its state, are seen by the object manager's next call: the same host is exposed again at once.
#include "api_client.h"
#include "method_answer.h"
#include "product.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <utility>

namespace {

using kavel::array::Simulator;
using kavel::e2e::MethodAnswer;
using kavel::e2e::Product;

constexpr const char *host1 = "iqn.1994-05.com.example:host1";
const kavel::array::Lun lun0{"/vol/vol0/lun0", "uuid-0", 1 << 20, ""};

MethodAnswer exposeHost1(Product &product) {
    std::string failure;
    MethodAnswer answer = kavel::e2e::callService(
        product, std::string("ExposePaths.InitiatorPortIDs=\"") + host1 + "\",LUNames=\"uuid-0\",DeviceAccesses=2",
        &failure);
    EXPECT_EQ(failure, "");
    return answer;
}

// The one view on the storage system holds host1 with LUN 0 mapped.
void expectOneViewOfHost1(const kavel::array::State &state) {
    ASSERT_EQ(state.groups.size(), 1u);
    EXPECT_EQ(state.groups[0].members, std::vector<std::string>{host1});
    ASSERT_EQ(state.maps.size(), 1u);
    EXPECT_EQ(state.maps[0].group, state.groups[0].name);
    EXPECT_EQ(state.maps[0].path, lun0.path);
}

TEST(OtherClients, AViewTornDownOrAStateReplacedBehindTheServerIsSeenByItsNextCall) {
    struct Case {
        const char *what;
        std::function<void(Simulator &)> change;
    } cases[] = {
        {"another client destroys the view's group and its initiator",
         [](Simulator &array) {
             kavel::array::testing::ApiClient other(array);
             const std::string group = array.dump().groups.at(0).name;
             EXPECT_TRUE(other.call("igroup-destroy", {{"initiator-group-name", group}, {"force", "true"}}).passed);
             EXPECT_TRUE(other.call("initiator-destroy", {{"name", host1}}).passed);
         }},
        {"the administrator empties the state and seeds the LUN again",
         [](Simulator &array) {
             array.reset();
             array.seedLun(lun0);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        kavel::e2e::ProductOptions options;
        options.luns = {lun0};
        Product product(options);
        MethodAnswer first = exposeHost1(product);
        ASSERT_EQ(first.returnValue, 0u) << first.errorDescription;

        c.change(product.array());
        ASSERT_TRUE(product.array().dump().groups.empty());
        MethodAnswer again = exposeHost1(product);
        EXPECT_EQ(again.returnValue, 0u) << again.errorDescription;
        expectOneViewOfHost1(product.array().dump());
        EXPECT_EQ(product.stopServer(), 0) << product.serverLog();
    }
}

// The state replaced by one where the two LUNs' identifiers are swapped, the view kept: HidePaths of a
// LUN by its identifier unmaps the LUN that the identifier names now, not the one it named before.
TEST(OtherClients, HidePathsAfterTheStateWasReplacedUnmapsTheLunTheIdentifierNamesNow) {
    kavel::e2e::ProductOptions options;
    const kavel::array::Lun lun1{"/vol/vol0/lun1", "uuid-1", 1 << 20, ""};
    options.luns = {lun0, lun1};
    Product product(options);
    std::string failure;
    MethodAnswer exposed = kavel::e2e::callService(
        product, std::string("ExposePaths.InitiatorPortIDs=\"") + host1 + "\",LUNames=\"uuid-0\",\"uuid-1\",DeviceAccesses=2,2",
        &failure);
    ASSERT_EQ(exposed.returnValue, 0u) << failure << exposed.errorDescription;
    ASSERT_EQ(exposed.deviceIDs.size(), 1u);

    kavel::array::State swapped = product.array().dump();
    ASSERT_EQ(swapped.luns.size(), 2u);
    std::swap(swapped.luns[0].uuid, swapped.luns[1].uuid);
    product.array().reset();
    product.array().seed(swapped);

    MethodAnswer hidden = kavel::e2e::callService(
        product, "HidePaths.LUNames=\"uuid-0\"," + kavel::e2e::controllerArgument("ProtocolControllers", exposed.deviceIDs[0]),
        &failure);
    EXPECT_EQ(hidden.returnValue, 0u) << failure << hidden.errorDescription;
    const kavel::array::State now = product.array().dump();
    ASSERT_EQ(now.maps.size(), 1u);
    EXPECT_EQ(now.maps[0].path, lun0.path) << "uuid-1 now, and still in the view";
    EXPECT_EQ(product.stopServer(), 0) << product.serverLog();
}

// The service's own DeleteStorageHardwareID, made by a second object manager (another process, as when a
// standard object manager runs each provider library in a process of its own): the first one's next
// ExposePaths of that host makes the initiator again.
TEST(OtherClients, AHardwareIDDeletedThroughAnotherObjectManagerIsMadeAgainByTheNextExposePaths) {
    kavel::e2e::ProductOptions options;
    options.luns = {lun0};
    Product first(options);
    kavel::e2e::ProductOptions sharing;
    sharing.sharedStorage = &first.array();
    Product second(sharing);

    MethodAnswer exposed = exposeHost1(first);
    ASSERT_EQ(exposed.returnValue, 0u) << exposed.errorDescription;
    ASSERT_EQ(exposed.deviceIDs.size(), 1u);
    std::string failure;
    MethodAnswer deleted = kavel::e2e::callService(
        second,
        "DeleteProtocolController.DeleteUnits=true," +
            kavel::e2e::controllerArgument("ProtocolController", exposed.deviceIDs[0]),
        &failure);
    ASSERT_EQ(deleted.returnValue, 0u) << failure << deleted.errorDescription;
    const std::string hardwareIDService =
        std::string(kavel::e2e::kavelNamespace) + ":KAVEL_StorageHardwareIDManagementService.Name=\"" +
        kavel::e2e::systemName + "\",SystemCreationClassName=\"KAVEL_StorageSystem\",SystemName=\"" +
        kavel::e2e::systemName + "\",CreationClassName=\"KAVEL_StorageHardwareIDManagementService\"";
    const std::string hardwareID = std::string(kavel::e2e::kavelNamespace) +
                                   ":KAVEL_StorageHardwareID.InstanceID=\"KAVEL:array1:HWID:iqn.1994-05.com.example%3Ahost1\"";
    MethodAnswer unmade = kavel::e2e::parseMethodAnswer(
        second.wbemcli("cmx", hardwareIDService, {"DeleteStorageHardwareID.HardwareID=" + hardwareID}));
    ASSERT_EQ(unmade.returnValue, 0u) << unmade.errorDescription;
    ASSERT_TRUE(first.array().dump().initiators.empty());

    MethodAnswer again = exposeHost1(first);
    EXPECT_EQ(again.returnValue, 0u) << again.errorDescription;
    expectOneViewOfHost1(first.array().dump());
    EXPECT_EQ(second.stopServer(), 0) << second.serverLog();
    EXPECT_EQ(first.stopServer(), 0) << first.serverLog();
}

}  // namespace
