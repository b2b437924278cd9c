// Volumes created, resized and returned through the storage configuration service with wbemcli, as a
// generic SMI-S client finds and calls it, each checked against the pools and the storage system.
#include "api_client.h"
#include "method_answer.h"
#include "product.h"
#include "wbemcli_answer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

using kavel::e2e::Answered;
using kavel::e2e::CommandResult;
using kavel::e2e::parseAnswer;
using kavel::e2e::Product;
using kavel::e2e::systemName;

constexpr std::uint64_t kMiB = 1 << 20;
constexpr const char *host1 = "iqn.1994-05.com.example:host1";

const std::string configurationServicePath = Product::configurationServiceObjectPath();
std::string poolPath(const std::string &pool) { return Product::poolObjectPath(pool); }
std::string volumePath(const std::string &uuid) { return Product::volumeObjectPath(uuid); }
std::string reference(const std::string &name, const std::string &path) { return kavel::e2e::referenceArgument(name, path); }
std::string instanceID(const std::string &kind, const std::string &parts) { return std::string(systemName) + ":" + kind + ":" + parts; }
std::string storageCapabilitiesPath(const std::string &pool) {
    return "root/kavel:KAVEL_StorageCapabilities.InstanceID=\"" + instanceID("SCAP", pool) + "\"";
}
std::string settingPath(const std::string &pool, const std::string &provisioning) {
    return "root/kavel:KAVEL_StorageSetting.InstanceID=\"" + instanceID("SS", pool + ":" + provisioning) + "\"";
}

using Answer = kavel::e2e::MethodAnswer;

class BlockServices : public ::testing::Test {
protected:
    void SetUp() override {
        kavel::e2e::ProductOptions options;
        options.luns.push_back({"/vol/vol0/lun0", "uuid-0", kMiB, ""});
        product_ = std::make_unique<Product>(options);
    }
    void TearDown() override { EXPECT_EQ(product_->stopServer(), 0) << product_->serverLog(); }

    Answer call(const std::string &methodAndArguments) {
        return kavel::e2e::callConfigurationService(*product_, methodAndArguments);
    }
    Answer create(const std::string &name, std::uint64_t size, int elementType, const std::string &pool = "vol0") {
        return call("CreateOrModifyElementFromStoragePool.ElementName=\"" + name + "\",ElementType=" +
                    std::to_string(elementType) + ",Size=" + std::to_string(size) + "," + reference("InPool", poolPath(pool)));
    }
    Answer resize(const std::string &uuid, std::uint64_t size) {
        return call("CreateOrModifyElementFromStoragePool.ElementType=2,Size=" + std::to_string(size) + "," +
                    reference("TheElement", volumePath(uuid)));
    }
    Answer returnToPool(const std::string &uuid) {
        return call("ReturnToStoragePool." + reference("TheElement", volumePath(uuid)));
    }

    std::vector<Answered> query(const std::string &operation, const std::string &path,
                                const std::vector<std::string> &options = {}) {
        CommandResult result = product_->wbemcli(operation, path, {}, options);
        EXPECT_EQ(result.exitCode, 0) << operation << " " << path << "\n" << result.out << result.err;
        return parseAnswer(result.out);
    }
    std::uint64_t remaining(const std::string &pool) {
        std::vector<Answered> found = query("gi", poolPath(pool));
        return found.size() == 1 ? std::stoull(found[0].properties["RemainingManagedSpace"]) : 0;
    }

    std::unique_ptr<Product> product_;
};

// A client finds the service from the system, reads what it can do from it and from the volume pool,
// creates a thick and a thin volume, sees them in the pool and the pool's space fall (also for a volume
// another client creates), resizes one, and returns both: refused while one is mapped, accepted after.
TEST_F(BlockServices, VolumesAreCreatedResizedAndReturnedAsAClientSeesThem) {
    const std::string systemPath = Product::storageSystemObjectPath();
    std::vector<Answered> services = query("ain", systemPath, {"-ac", "CIM_HostedService", "-arc", "CIM_StorageConfigurationService"});
    ASSERT_EQ(services.size(), 1u);
    EXPECT_EQ(kavel::e2e::keyOf(services[0].path, "CreationClassName"), "KAVEL_StorageConfigurationService");
    for (const std::string &from : {configurationServicePath, poolPath("vol0")}) {
        std::vector<Answered> capabilities =
            query("ai", from, {"-ac", "CIM_ElementCapabilities", "-arc", "CIM_StorageConfigurationCapabilities"});
        ASSERT_EQ(capabilities.size(), 1u) << from;
        EXPECT_EQ(capabilities[0].properties["SupportedStorageElementTypes"], "2,5");
        EXPECT_EQ(capabilities[0].properties["SupportedSynchronousActions"], "5,6,7");
        EXPECT_EQ(capabilities[0].properties["SupportedStorageElementFeatures"], "3,5,6,12,13");
    }
    EXPECT_TRUE(query("ain", poolPath("aggr0"), {"-ac", "CIM_ElementCapabilities"}).empty())
        << "the primordial pool makes no volumes";
    std::vector<Answered> profiles = query("ain", configurationServicePath, {"-ac", "CIM_ElementConformsToProfile"});
    ASSERT_EQ(profiles.size(), 2u);
    std::set<std::string> profileIDs;
    for (const Answered &profile : profiles) profileIDs.insert(kavel::e2e::keyOf(profile.path, "InstanceID"));
    EXPECT_EQ(profileIDs.size(), 2u);
    for (const char *name : {"Block-Services", "Job-Control"})
        EXPECT_TRUE(std::any_of(profileIDs.begin(), profileIDs.end(),
                                [&](const std::string &id) { return id.find(name) != std::string::npos; }))
            << name;

    const std::uint64_t before = remaining("vol0");
    Answer thick = create("data", 16 * kMiB, 2);
    ASSERT_EQ(thick.returnValue, 0u) << thick.errorDescription;
    EXPECT_EQ(thick.size, 16 * kMiB);
    ASSERT_FALSE(thick.element.empty());
    EXPECT_EQ(remaining("vol0"), before - 16 * kMiB);
    Answer thin = create("scratch", 64 * kMiB, 5);
    ASSERT_EQ(thin.returnValue, 0u) << thin.errorDescription;
    EXPECT_EQ(remaining("vol0"), before - 16 * kMiB) << "a thin volume takes only the data it holds";
    std::vector<Answered> fromAggregate;
    for (Answered &allocation : query("ri", poolPath("vol0"), {"-arc", "CIM_AllocatedFromStoragePool"}))
        if (kavel::e2e::referencedKey(allocation, "Antecedent", "InstanceID") == std::string(systemName) + ":POOL:aggr0")
            fromAggregate.push_back(allocation);
    ASSERT_EQ(fromAggregate.size(), 1u);
    EXPECT_EQ(fromAggregate[0].properties["SpaceConsumed"], std::to_string(17 * kMiB)) << "the volumes' thick LUNs";
    for (const auto &[uuid, consumed] : {std::pair{thick.element, 16 * kMiB}, std::pair{thin.element, std::uint64_t{0}}}) {
        std::vector<Answered> allocation = query("ri", volumePath(uuid), {"-arc", "CIM_AllocatedFromStoragePool"});
        ASSERT_EQ(allocation.size(), 1u);
        EXPECT_EQ(allocation[0].properties["SpaceConsumed"], std::to_string(consumed)) << uuid;
    }

    std::vector<Answered> volume = query("gi", volumePath(thick.element));
    ASSERT_EQ(volume.size(), 1u);
    EXPECT_EQ(volume[0].properties["ElementName"], "/vol/vol0/data");
    EXPECT_EQ(volume[0].properties["NumberOfBlocks"], std::to_string(16 * kMiB / 512));
    EXPECT_EQ(kavel::e2e::keysOf(query("ain", poolPath("vol0"), {"-ac", "CIM_AllocatedFromStoragePool", "-arc",
                                                                  "CIM_StorageVolume"}),
                                 "DeviceID"),
              (std::set<std::string>{"uuid-0", thick.element, thin.element}));
    EXPECT_EQ(kavel::e2e::keysOf(query("ain", volumePath(thin.element), {"-ac", "CIM_AllocatedFromStoragePool"}),
                                 "InstanceID"),
              (std::set<std::string>{std::string(systemName) + ":POOL:vol0"}));
    EXPECT_EQ(query("ain", systemPath, {"-ac", "CIM_SystemDevice", "-arc", "CIM_StorageVolume"}).size(), 3u);

    kavel::array::testing::ApiClient other(product_->array());
    ASSERT_TRUE(other.call("lun-create", {{"path", "/vol/vol0/theirs"}, {"size", std::to_string(8 * kMiB)}}).passed);
    EXPECT_EQ(remaining("vol0"), before - 24 * kMiB) << "a volume someone else made";

    Answer grown = resize(thick.element, 32 * kMiB);
    ASSERT_EQ(grown.returnValue, 0u) << grown.errorDescription;
    EXPECT_EQ(grown.element, thick.element);
    EXPECT_EQ(grown.size, 32 * kMiB);
    EXPECT_EQ(remaining("vol0"), before - 40 * kMiB);
    EXPECT_EQ(query("gi", volumePath(thick.element))[0].properties["NumberOfBlocks"], std::to_string(32 * kMiB / 512));

    kavel::e2e::MethodAnswer view = kavel::e2e::callService(
        *product_, "ExposePaths.LUNames=\"" + thick.element + "\",InitiatorPortIDs=\"" + host1 + "\",DeviceAccesses=2",
        nullptr);
    ASSERT_EQ(view.returnValue, 0u) << view.errorDescription;
    Answer refused = returnToPool(thick.element);
    EXPECT_EQ(refused.errorCode, 1u) << "CIM_ERR_FAILED";
    EXPECT_NE(refused.errorDescription.find("is mapped to initiator group"), std::string::npos) << refused.errorDescription;
    EXPECT_EQ(query("gi", volumePath(thick.element)).size(), 1u);
    kavel::e2e::MethodAnswer hidden =
        kavel::e2e::callService(*product_, "HidePaths.LUNames=\"" + thick.element + "\"," +
                                               kavel::e2e::controllerArgument("ProtocolControllers", view.deviceIDs.at(0)),
                                nullptr);
    ASSERT_EQ(hidden.returnValue, 0u) << hidden.errorDescription;
    for (const std::string &uuid : {thick.element, thin.element}) {
        Answer returned = returnToPool(uuid);
        EXPECT_EQ(returned.returnValue, 0u) << returned.errorDescription;
        EXPECT_NE(product_->wbemcli("gi", volumePath(uuid)).exitCode, 0) << "gone";
    }
    EXPECT_EQ(remaining("vol0"), before - 8 * kMiB);
}

// A size the pool cannot give answers 4097 with the nearest it can: whole blocks, and no more than is left.
TEST_F(BlockServices, ASizeThePoolCannotGiveAnswersTheNearestItCan) {
    Answer partBlock = create("odd", 1000, 2);
    EXPECT_EQ(partBlock.returnValue, 4097u) << partBlock.errorDescription;
    EXPECT_EQ(partBlock.size, 1024u);
    const std::uint64_t left = remaining("vol0");
    Answer tooBig = create("huge", left + 512, 2);
    EXPECT_EQ(tooBig.returnValue, 4097u) << tooBig.errorDescription;
    EXPECT_EQ(tooBig.size, left);
    Answer grown = resize("uuid-0", left + kMiB + 512);
    EXPECT_EQ(grown.returnValue, 4097u) << grown.errorDescription;
    EXPECT_EQ(grown.size, left + kMiB) << "what the volume holds and what is left";
    EXPECT_EQ(product_->array().dump().luns.size(), 1u) << "nothing was made";
}

// A client reads what a volume pool offers from its storage capabilities: a setting for each kind of
// volume, the thick one the default, which it passes as the Goal of a create (the kind of volume then
// follows from it) or of a resize; CreateSetting hands it the default.
TEST_F(BlockServices, AGoalIsOneOfTheSettingsOfThePool) {
    std::vector<Answered> capabilities =
        query("ai", poolPath("vol0"), {"-ac", "CIM_ElementCapabilities", "-arc", "CIM_StorageCapabilities"});
    ASSERT_EQ(capabilities.size(), 1u);
    EXPECT_EQ(kavel::e2e::keyOf(capabilities[0].path, "InstanceID"), instanceID("SCAP", "vol0"));
    EXPECT_EQ(capabilities[0].properties["ElementType"], "5") << "a storage pool's";
    EXPECT_EQ(capabilities[0].properties["DataRedundancyDefault"], "1");
    EXPECT_EQ(kavel::e2e::keysOf(query("ain", storageCapabilitiesPath("vol0"), {"-ac", "CIM_ElementCapabilities"}),
                                 "InstanceID"),
              (std::set<std::string>{instanceID("POOL", "vol0")}));
    std::map<std::string, std::string> defaults;
    for (Answered &link : query("ri", storageCapabilitiesPath("vol0"), {"-arc", "CIM_StorageSettingsAssociatedToCapabilities"}))
        defaults[kavel::e2e::referencedKey(link, "Dependent", "InstanceID")] = link.properties["DefaultSetting"];
    EXPECT_EQ(defaults, (std::map<std::string, std::string>{{instanceID("SS", "vol0:thick"), "true"},
                                                            {instanceID("SS", "vol0:thin"), "false"}}));
    std::vector<Answered> thinSetting = query("gi", settingPath("vol0", "thin"));
    ASSERT_EQ(thinSetting.size(), 1u);
    EXPECT_EQ(thinSetting[0].properties["ChangeableType"], "0") << "fixed";
    EXPECT_EQ(query("ein", "root/kavel:CIM_StorageSetting").size(), 2u) << "two kinds of volume in the one volume pool";

    CommandResult made = product_->wbemcli("cmx", storageCapabilitiesPath("vol0"), {"CreateSetting.SettingType=3"});
    EXPECT_EQ(made.exitCode, 0) << made.out << made.err;
    EXPECT_NE(made.out.find(instanceID("SS", "vol0:thick")), std::string::npos) << made.out;

    const std::uint64_t before = remaining("vol0");
    Answer thin = call("CreateOrModifyElementFromStoragePool.ElementName=\"sparse\",Size=" + std::to_string(8 * kMiB) + "," +
                       reference("InPool", poolPath("vol0")) + "," + reference("Goal", settingPath("vol0", "thin")));
    ASSERT_EQ(thin.returnValue, 0u) << thin.errorDescription;
    EXPECT_EQ(remaining("vol0"), before) << "the Goal made it thin";
    Answer thick = call("CreateOrModifyElementFromStoragePool.ElementName=\"full\",ElementType=2,Size=" +
                        std::to_string(8 * kMiB) + "," + reference("InPool", poolPath("vol0")) + "," +
                        reference("Goal", settingPath("vol0", "thick")));
    ASSERT_EQ(thick.returnValue, 0u) << thick.errorDescription;
    EXPECT_EQ(remaining("vol0"), before - 8 * kMiB);
    // The Goal before TheElement: wbemcli would read what follows a reference with several keys as more keys.
    Answer grown = call("CreateOrModifyElementFromStoragePool.Size=" + std::to_string(16 * kMiB) + "," +
                        reference("Goal", settingPath("vol0", "thin")) + "," + reference("TheElement", volumePath(thin.element)));
    ASSERT_EQ(grown.returnValue, 0u) << grown.errorDescription;
    EXPECT_EQ(grown.size, 16 * kMiB);
}

// GetElementsBasedOnUsage lists the volumes of the system or of a pool: all, those free to return to their
// pool, or those mapped to a view or in a LUN group (which the storage system keeps); every volume is
// unrestricted, so another usage finds none.
TEST_F(BlockServices, VolumesAreListedByWhetherTheyAreInUse) {
    kavel::array::testing::ApiClient other(product_->array());
    for (const char *path : {"/vol/vol0/grouped", "/vol/vol1/elsewhere"})
        ASSERT_TRUE(other.call("lun-create", {{"path", path}, {"size", "1048576"}}).passed) << path;
    ASSERT_TRUE(other.call("lungroup-create", {{"lun-group-name", "data"}}).passed);
    ASSERT_TRUE(other.call("lungroup-add", {{"lun-group-name", "data"}, {"path", "/vol/vol0/grouped"}}).passed);
    auto uuidOf = [&](const std::string &path) { return other.call("lun-list", {{"path", path}}).field(0, "uuid"); };
    const std::string grouped = uuidOf("/vol/vol0/grouped"), elsewhere = uuidOf("/vol/vol1/elsewhere");
    kavel::e2e::MethodAnswer view = kavel::e2e::callService(
        *product_, "ExposePaths.LUNames=\"uuid-0\",InitiatorPortIDs=\"" + std::string(host1) + "\",DeviceAccesses=2", nullptr);
    ASSERT_EQ(view.returnValue, 0u) << view.errorDescription;

    struct Case {
        const char *what;
        std::string arguments;
        std::set<std::string> volumes;
    } cases[] = {
        {"every volume", "ElementType=2", {"uuid-0", grouped, elsewhere}},
        {"every volume of a pool", "ElementType=2,Criteria=2,Usage=2," + reference("ThePool", poolPath("vol0")),
         {"uuid-0", grouped}},
        {"free to return", "ElementType=2,Criteria=3", {elsewhere}},
        {"in use", "ElementType=2,Criteria=4", {"uuid-0", grouped}},
        {"in use in another pool", "ElementType=2,Criteria=4," + reference("ThePool", poolPath("vol1")), {}},
        {"another usage", "ElementType=2,Usage=3", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Answer answer = call("GetElementsBasedOnUsage." + c.arguments);
        ASSERT_EQ(answer.returnValue, 0u) << answer.errorDescription;
        EXPECT_EQ(std::set<std::string>(answer.elements.begin(), answer.elements.end()), c.volumes);
    }
    for (const auto &[arguments, reason] : {std::pair<std::string, std::string>{"Criteria=2", "ElementType is required"},
                                            {"ElementType=4", "ElementType 4 is not supported"},
                                            {"ElementType=2,Criteria=5", "Criteria 5 is not supported"},
                                            {"ElementType=2," + reference("ThePool", poolPath("vol9")),
                                             "ThePool names no storage pool"}}) {
        Answer refused = call("GetElementsBasedOnUsage." + arguments);
        EXPECT_EQ(refused.errorCode, 4u) << arguments;
        EXPECT_NE(refused.errorDescription.find(reason), std::string::npos) << refused.errorDescription;
    }
}

// Each refused call names what is wrong, and none reaches the storage system.
TEST_F(BlockServices, BadArgumentsAreRefusedBeforeAnyRequest) {
    const std::string inPool = reference("InPool", poolPath("vol0"));
    struct Case {
        const char *what;
        std::string arguments;
        const char *reason;
    } cases[] = {
        {"no InPool", "CreateOrModifyElementFromStoragePool.ElementName=\"a\",ElementType=2,Size=1048576",
         "InPool is required"},
        {"no Size", "CreateOrModifyElementFromStoragePool.ElementName=\"a\",ElementType=2," + inPool, "Size is required"},
        {"no ElementType", "CreateOrModifyElementFromStoragePool.ElementName=\"a\",Size=1048576," + inPool,
         "ElementType (or a Goal) is required"},
        {"a logical disk", "CreateOrModifyElementFromStoragePool.ElementName=\"a\",ElementType=4,Size=1048576," + inPool,
         "ElementType 4 is not supported"},
        {"the primordial pool", "CreateOrModifyElementFromStoragePool.ElementName=\"a\",ElementType=2,Size=1048576," +
                                    reference("InPool", poolPath("aggr0")),
         "is the primordial pool"},
        {"a pool that is not there", "CreateOrModifyElementFromStoragePool.ElementName=\"a\",ElementType=2,Size=1048576," +
                                         reference("InPool", poolPath("vol9")),
         "InPool names no storage pool"},
        {"a name with a slash", "CreateOrModifyElementFromStoragePool.ElementName=\"../a\",ElementType=2,Size=1048576," + inPool,
         "is not a volume name"},
        {"a Goal that is no setting", "CreateOrModifyElementFromStoragePool.ElementName=\"a\",ElementType=2,Size=1048576," +
                                          inPool + "," + reference("Goal", poolPath("vol0")),
         "Goal names no storage setting of this storage system"},
        {"a Goal of a pool not there", "CreateOrModifyElementFromStoragePool.ElementName=\"a\",Size=1048576," + inPool + "," +
                                           reference("Goal", settingPath("vol9", "thin")),
         "Goal names no storage setting"},
        {"a Goal of another pool", "CreateOrModifyElementFromStoragePool.ElementName=\"a\",Size=1048576," + inPool + "," +
                                       reference("Goal", settingPath("vol1", "thin")),
         "Goal is a setting of pool vol1, not of pool vol0"},
        {"a thin Goal for a thick volume", "CreateOrModifyElementFromStoragePool.ElementName=\"a\",ElementType=2,Size=1048576," +
                                               inPool + "," + reference("Goal", settingPath("vol0", "thin")),
         "Goal is a setting for ElementType 5, not 2"},
        {"a Goal of a kind no pool makes", "CreateOrModifyElementFromStoragePool.ElementName=\"a\",Size=1048576," + inPool +
                                               "," + reference("Goal", settingPath("vol0", "mirrored")),
         "Goal names no storage setting"},
        {"a resize to another kind", "CreateOrModifyElementFromStoragePool.Size=2097152," +
                                         reference("Goal", settingPath("vol0", "thin")) + "," +
                                         reference("TheElement", volumePath("uuid-0")),
         "Goal is a setting for ElementType 5, not 2 (the volume's own)"},
        {"resize of a volume not there", "CreateOrModifyElementFromStoragePool.ElementType=2,Size=1048576," +
                                             reference("TheElement", volumePath("uuid-9")),
         "TheElement names no storage volume"},
        {"resize in another pool", "CreateOrModifyElementFromStoragePool.ElementType=2,Size=1048576," +
                                       reference("InPool", poolPath("vol1")) + "," + reference("TheElement", volumePath("uuid-0")),
         "InPool is not the pool of TheElement"},
        {"return without TheElement", "ReturnToStoragePool", "TheElement is required"},
        {"return of a volume not there", "ReturnToStoragePool." + reference("TheElement", volumePath("uuid-9")),
         "TheElement names no storage volume"},
    };
    kavel::array::testing::ApiClient other(product_->array());
    ASSERT_TRUE(other.call("lun-create", {{"path", "/vol/vol1/elsewhere"}, {"size", "1048576"}}).passed) << "pool vol1";
    product_->array().clearLog();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Answer answer = call(c.arguments);
        EXPECT_EQ(answer.errorCode, 4u) << "CIM_ERR_INVALID_PARAMETER: " << answer.errorDescription;
        EXPECT_NE(answer.errorDescription.find(c.reason), std::string::npos) << answer.errorDescription;
        EXPECT_EQ(answer.errorDescription.rfind("KAVEL_StorageConfigurationService: ", 0), 0u) << answer.errorDescription;
    }
    for (const auto &request : product_->array().requestLog())
        EXPECT_TRUE(request.name.ends_with("-list")) << request.name << " reached the storage system";
}

}  // namespace
