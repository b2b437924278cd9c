// The walk a generic management client takes from the storage system to its pools, volumes, views,
// initiators and ports, through wbemcli, with every instance checked against the simulator's state.
#include "method_answer.h"
#include "product.h"
#include "wbemcli_answer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

namespace {

using kavel::array::State;
using kavel::e2e::Answered;
using kavel::e2e::CommandResult;
using kavel::e2e::keyOf;
using kavel::e2e::keysOf;
using kavel::e2e::MethodAnswer;
using kavel::e2e::parseAnswer;
using kavel::e2e::Product;
using kavel::e2e::referencedKey;

constexpr const char *host1 = "iqn.1994-05.com.example:host1";
constexpr const char *kavelNamespace = "root/kavel";
const std::string systemPath = Product::storageSystemObjectPath();
const std::string servicePath = Product::serviceObjectPath();

bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

std::string viewPath(const std::string &deviceID, const std::string &systemName = kavel::e2e::systemName) {
    return std::string(kavelNamespace) +
           ":KAVEL_SCSIProtocolController.SystemCreationClassName=\"KAVEL_StorageSystem\",SystemName=\"" +
           systemName + "\",CreationClassName=\"KAVEL_SCSIProtocolController\",DeviceID=\"" + deviceID + "\"";
}

std::string volumePath(const std::string &uuid, const std::string &systemName = kavel::e2e::systemName) {
    return std::string(kavelNamespace) +
           ":KAVEL_StorageVolume.SystemCreationClassName=\"KAVEL_StorageSystem\",SystemName=\"" + systemName +
           "\",CreationClassName=\"KAVEL_StorageVolume\",DeviceID=\"" + uuid + "\"";
}

// An object keyed by its system and one key of its own (DeviceID of a device, Name of an access point).
std::string systemOwnedPath(const std::string &className, const std::string &key, const std::string &value,
                            const std::string &systemName = kavel::e2e::systemName) {
    return std::string(kavelNamespace) + ":" + className +
           ".SystemCreationClassName=\"KAVEL_StorageSystem\",SystemName=\"" + systemName +
           "\",CreationClassName=\"" + className + "\"," + key + "=\"" + value + "\"";
}

std::string instancePath(const std::string &className, const std::string &instanceID) {
    return std::string(kavelNamespace) + ":" + className + ".InstanceID=\"" + instanceID + "\"";
}

class Discovery : public ::testing::Test {
protected:
    void SetUp() override {
        kavel::e2e::ProductOptions options;
        // uuid-0 and uuid-2 in vol0, uuid-1 in vol1; 1, 2 and 3 MiB.
        for (int index = 0; index < 3; ++index)
            options.luns.push_back({"/vol/vol" + std::to_string(index % 2) + "/lun" + std::to_string(index),
                                    "uuid-" + std::to_string(index), std::uint64_t(index + 1) << 20, ""});
        product_ = std::make_unique<Product>(options);
    }
    void TearDown() override { EXPECT_EQ(product_->stopServer(), 0) << product_->serverLog(); }

    std::vector<Answered> query(const std::string &operation, const std::string &path,
                                const std::vector<std::string> &options = {}) {
        CommandResult result = product_->wbemcli(operation, path, {}, options);
        EXPECT_EQ(result.exitCode, 0) << operation << " " << path << "\n" << result.out << result.err;
        return parseAnswer(result.out);
    }

    // The CIM error a request answers with (wbemcli's message), or "" when it passed.
    std::string failure(const std::string &operation, const std::string &path) {
        CommandResult result = product_->wbemcli(operation, path);
        return result.exitCode == 0 ? "" : result.err + result.out;
    }

    std::string exposeView(const std::string &arguments) {
        MethodAnswer answer = kavel::e2e::callService(*product_, "ExposePaths." + arguments, nullptr);
        EXPECT_EQ(answer.returnValue, 0u) << answer.errorDescription;
        return answer.deviceIDs.size() == 1 ? answer.deviceIDs[0] : "";
    }

    std::unique_ptr<Product> product_;
};

TEST_F(Discovery, FromTheSystemToItsVolumesPoolsAndFirmware) {
    std::vector<Answered> systems = query("ei", std::string(kavelNamespace) + ":CIM_ComputerSystem");
    ASSERT_EQ(systems.size(), 1u);
    EXPECT_EQ(systems[0].properties["OperationalStatus"], "2");
    EXPECT_EQ(systems[0].properties["IdentifyingDescriptions"], "SNIA:DNS Name");
    EXPECT_EQ(systems[0].properties["OtherIdentifyingInfo"], product_->array().address());

    const State state = product_->array().dump();
    std::vector<Answered> volumes = query("ai", systemPath, {"-ac", "CIM_SystemDevice", "-arc", "CIM_StorageVolume"});
    ASSERT_EQ(volumes.size(), state.luns.size());
    for (const kavel::array::Lun &lun : state.luns) {
        SCOPED_TRACE(lun.path);
        auto found = std::find_if(volumes.begin(), volumes.end(),
                                  [&](const Answered &volume) { return keyOf(volume.path, "DeviceID") == lun.uuid; });
        ASSERT_NE(found, volumes.end());
        const std::string naa = found->properties["Name"];
        EXPECT_EQ(naa.size(), 32u) << naa;
        EXPECT_EQ(naa.substr(0, 7), "65A4B56") << "NAA 6 and the system's company id";
        EXPECT_EQ(found->properties["NameFormat"], "9");
        EXPECT_EQ(found->properties["NameNamespace"], "2");
        EXPECT_EQ(found->properties["OtherIdentifyingInfo"], naa + "," + lun.uuid);
        EXPECT_EQ(found->properties["IdentifyingDescriptions"], "SCSI unit serial number,KAVEL LUN identifier");
        EXPECT_EQ(found->properties["ElementName"], lun.path);
        EXPECT_EQ(found->properties["BlockSize"], "512");
        EXPECT_EQ(found->properties["NumberOfBlocks"], std::to_string(lun.size / 512));
        EXPECT_EQ(found->properties["ConsumableBlocks"], std::to_string(lun.size / 512));
        EXPECT_EQ(found->properties["OperationalStatus"], "2");
        EXPECT_EQ(query("gi", volumePath(lun.uuid)).size(), 1u);
    }

    const std::uint64_t volumeBytes = product_->array().options().volumeBytes;
    const std::uint64_t aggregateBytes = product_->array().options().aggregateBytes;
    std::map<std::string, std::pair<std::string, std::string>> expectedPools{
        {"aggr0", {std::to_string(aggregateBytes), std::to_string(aggregateBytes - (6 << 20))}},
        {"vol0", {std::to_string(volumeBytes), std::to_string(volumeBytes - (4 << 20))}},
        {"vol1", {std::to_string(volumeBytes), std::to_string(volumeBytes - (2 << 20))}},
    };
    std::vector<Answered> pools = query("ai", systemPath, {"-ac", "CIM_HostedStoragePool"});
    ASSERT_EQ(pools.size(), expectedPools.size());
    for (Answered &pool : pools) {
        SCOPED_TRACE(pool.path);
        const auto &[total, remaining] = expectedPools.at(pool.properties["PoolID"]);
        EXPECT_EQ(pool.properties["TotalManagedSpace"], total);
        EXPECT_EQ(pool.properties["RemainingManagedSpace"], remaining);
        EXPECT_EQ(pool.properties["Primordial"], pool.properties["PoolID"] == "aggr0" ? "true" : "false");
    }

    const std::string vol0 = instancePath("KAVEL_StoragePool", "KAVEL:array1:POOL:vol0");
    EXPECT_EQ(keysOf(query("ain", vol0, {"-ac", "CIM_AllocatedFromStoragePool", "-arc", "CIM_StorageVolume"}), "DeviceID"),
              (std::set<std::string>{"uuid-0", "uuid-2"}));
    EXPECT_EQ(keysOf(query("ain", vol0, {"-ac", "CIM_AllocatedFromStoragePool", "-arc", "CIM_StoragePool"}), "InstanceID"),
              (std::set<std::string>{"KAVEL:array1:POOL:aggr0"}));
    EXPECT_EQ(keysOf(query("ain", volumePath("uuid-1"), {"-ac", "CIM_AllocatedFromStoragePool"}), "InstanceID"),
              (std::set<std::string>{"KAVEL:array1:POOL:vol1"}));

    std::vector<Answered> firmware = query("ai", systemPath, {"-ac", "CIM_InstalledSoftwareIdentity"});
    ASSERT_EQ(firmware.size(), 1u);
    EXPECT_EQ(firmware[0].properties["VersionString"], product_->array().options().version);
    EXPECT_EQ(keysOf(query("ain", firmware[0].path, {"-ac", "CIM_ElementSoftwareIdentity"}), "Name"),
              (std::set<std::string>{kavel::e2e::systemName}));
}

TEST_F(Discovery, AnExposedViewIsFoundEverywhereUntilItIsDeleted) {
    const std::string deviceID = exposeView(std::string("LUNames=\"uuid-0\",\"uuid-2\",InitiatorPortIDs=\"") + host1 + "\"");
    ASSERT_FALSE(deviceID.empty());
    const std::string view = viewPath(deviceID);
    const std::string group = kavel::e2e::groupOfDeviceID(deviceID);
    State state = product_->array().dump();
    auto record = std::find_if(state.groups.begin(), state.groups.end(), [&](auto &g) { return g.name == group; });
    ASSERT_NE(record, state.groups.end());

    std::vector<Answered> got = query("gi", view);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].properties["ElementName"], record->elementName);
    EXPECT_EQ(keysOf(query("ein", std::string(kavelNamespace) + ":CIM_SCSIProtocolController"), "DeviceID"),
              (std::set<std::string>{deviceID}));
    EXPECT_EQ(keysOf(query("ain", systemPath, {"-ac", "CIM_SystemDevice", "-arc", "CIM_ProtocolController"}), "DeviceID"),
              (std::set<std::string>{deviceID}));
    EXPECT_EQ(keysOf(query("ain", servicePath, {"-ac", "CIM_ConcreteDependency"}), "DeviceID"),
              (std::set<std::string>{deviceID}));
    EXPECT_EQ(keysOf(query("ain", view, {"-ac", "CIM_ConcreteDependency"}), "CreationClassName"),
              (std::set<std::string>{"KAVEL_ControllerConfigurationService"}));
    // The service affects (manages) the views it made, in both directions.
    EXPECT_EQ(keysOf(query("ain", servicePath, {"-ac", "CIM_ServiceAffectsElement", "-ar", "AffectingElement"}),
                     "DeviceID"),
              (std::set<std::string>{deviceID}));
    std::vector<Answered> affects = query("ri", view, {"-arc", "CIM_ServiceAffectsElement"});
    ASSERT_EQ(affects.size(), 1u);
    EXPECT_EQ(referencedKey(affects[0], "AffectingElement", "CreationClassName"), "KAVEL_ControllerConfigurationService");
    EXPECT_EQ(affects[0].properties["ElementEffects"], "5");

    // Each mapped volume with its LUN id, in both directions.
    std::map<std::string, std::string> lunIds;
    for (const auto &map : state.maps)
        if (map.group == group) lunIds[map.path == "/vol/vol0/lun0" ? "uuid-0" : "uuid-2"] = std::to_string(map.lunId);
    ASSERT_EQ(lunIds.size(), 2u);
    std::vector<Answered> units = query("ri", view, {"-arc", "CIM_ProtocolControllerForUnit"});
    ASSERT_EQ(units.size(), 2u);
    for (Answered &unit : units) {
        const std::string uuid = referencedKey(unit, "Dependent", "DeviceID");
        EXPECT_EQ(unit.properties["DeviceNumber"], lunIds[uuid]) << uuid;
        EXPECT_EQ(unit.properties["DeviceAccess"], "2");
    }
    EXPECT_EQ(keysOf(query("ain", volumePath("uuid-2"), {"-ac", "CIM_ProtocolControllerForUnit"}), "DeviceID"),
              (std::set<std::string>{deviceID}));

    // The initiator, through its privilege and directly.
    std::vector<Answered> privileges = query("ain", view, {"-ac", "CIM_AuthorizedTarget"});
    ASSERT_EQ(privileges.size(), 1u);
    std::vector<Answered> hardwareIDs = query("ai", privileges[0].path, {"-ac", "CIM_AuthorizedSubject"});
    ASSERT_EQ(hardwareIDs.size(), 1u);
    EXPECT_EQ(hardwareIDs[0].properties["StorageID"], host1);
    EXPECT_EQ(hardwareIDs[0].properties["IDType"], "5");
    EXPECT_EQ(keysOf(query("ain", hardwareIDs[0].path, {"-ac", "CIM_AssociatedPrivilege"}), "DeviceID"),
              (std::set<std::string>{deviceID}));

    ASSERT_EQ(kavel::e2e::callService(*product_, "HidePaths.LUNames=\"uuid-2\"," +
                                                     kavel::e2e::controllerArgument("ProtocolControllers", deviceID),
                                      nullptr)
                  .returnValue,
              0u);
    units = query("ri", view, {"-arc", "CIM_ProtocolControllerForUnit"});
    ASSERT_EQ(units.size(), 1u);
    EXPECT_EQ(referencedKey(units[0], "Dependent", "DeviceID"), "uuid-0");

    ASSERT_EQ(kavel::e2e::callService(*product_, "DeleteProtocolController." +
                                                     kavel::e2e::controllerArgument("ProtocolController", deviceID) +
                                                     ",DeleteUnits=true",
                                      nullptr)
                  .returnValue,
              0u);
    EXPECT_TRUE(contains(failure("gi", view), "CIM_ERR_NOT_FOUND"));
    EXPECT_TRUE(query("ain", systemPath, {"-ac", "CIM_SystemDevice", "-arc", "CIM_SCSIProtocolController"}).empty());
    EXPECT_TRUE(query("ain", servicePath, {"-ac", "CIM_ConcreteDependency"}).empty());
    EXPECT_TRUE(query("ain", servicePath, {"-ac", "CIM_ServiceAffectsElement"}).empty());
    EXPECT_TRUE(query("ain", volumePath("uuid-0"), {"-ac", "CIM_ProtocolControllerForUnit"}).empty());
    EXPECT_TRUE(query("ein", std::string(kavelNamespace) + ":CIM_AuthorizedPrivilege").empty());
    EXPECT_EQ(query("ein", std::string(kavelNamespace) + ":CIM_StorageHardwareID").size(), 1u)
        << "initiators stay when their view goes";
}

// A client chooses the LUN ids with DeviceNumbers, for a new view and for one it extends: the storage
// system maps each LUN at its number, and the view's ProtocolControllerForUnit shows it as DeviceNumber.
TEST_F(Discovery, LUNsAreMappedAndShownAtTheDeviceNumbersAskedFor) {
    const std::string deviceID =
        exposeView(std::string("LUNames=\"uuid-0\",InitiatorPortIDs=\"") + host1 + "\",DeviceNumbers=\"5\"");
    ASSERT_FALSE(deviceID.empty());
    const std::string view = viewPath(deviceID);
    EXPECT_EQ(exposeView("LUNames=\"uuid-2\",\"uuid-1\",DeviceNumbers=\"12\",\"9\"," +
                         kavel::e2e::controllerArgument("ProtocolControllers", deviceID)),
              deviceID);

    const std::string group = kavel::e2e::groupOfDeviceID(deviceID);
    std::map<std::string, unsigned> idOfPath;
    for (const auto &map : product_->array().dump().maps)
        if (map.group == group) idOfPath[map.path] = map.lunId;
    EXPECT_EQ(idOfPath, (std::map<std::string, unsigned>{{"/vol/vol0/lun0", 5}, {"/vol/vol1/lun1", 9}, {"/vol/vol0/lun2", 12}}));

    std::map<std::string, std::string> numberOfVolume;
    for (Answered &unit : query("ri", view, {"-arc", "CIM_ProtocolControllerForUnit"}))
        numberOfVolume[referencedKey(unit, "Dependent", "DeviceID")] = unit.properties["DeviceNumber"];
    EXPECT_EQ(numberOfVolume, (std::map<std::string, std::string>{{"uuid-0", "5"}, {"uuid-1", "9"}, {"uuid-2", "12"}}));
}

TEST_F(Discovery, AssociationFiltersHoldInBothDirections) {
    const std::string deviceID = exposeView(std::string("LUNames=\"uuid-0\",\"uuid-2\",InitiatorPortIDs=\"") + host1 + "\"");
    struct Case {
        const char *what;
        std::string operation, path;
        std::vector<std::string> options;
        size_t answers;
    } cases[] = {
        {"view as antecedent", "ain", viewPath(deviceID), {"-ac", "CIM_ProtocolControllerForUnit", "-ar", "Antecedent"}, 2},
        {"view is no dependent", "ain", viewPath(deviceID), {"-ac", "CIM_ProtocolControllerForUnit", "-ar", "Dependent"}, 0},
        {"far end is no antecedent", "ain", viewPath(deviceID), {"-ac", "CIM_ProtocolControllerForUnit", "-arr", "Antecedent"}, 0},
        {"result class volume", "ain", viewPath(deviceID), {"-ac", "CIM_ProtocolControllerForDevice", "-arc", "CIM_StorageExtent"}, 2},
        {"result class pool", "ain", viewPath(deviceID), {"-ac", "CIM_ProtocolControllerForUnit", "-arc", "CIM_StoragePool"}, 0},
        {"volume as dependent", "ain", volumePath("uuid-0"), {"-ac", "CIM_ProtocolControllerForUnit", "-ar", "Dependent", "-arr", "Antecedent"}, 1},
        {"references by role", "rin", volumePath("uuid-0"), {"-arc", "CIM_ProtocolControllerForUnit", "-ar", "Antecedent"}, 0},
        {"references of a dependency", "rin", volumePath("uuid-0"), {"-arc", "CIM_Dependency"}, 2},
        {"system parts by role", "ain", systemPath, {"-ac", "CIM_Component", "-ar", "PartComponent"}, 0},
        // enumerations of a superclass answer the subclasses: 3 volumes, the view, 2 FC ports, the
        // portal's Ethernet port, and the 4 disks with their 4 media; the portal, its TCP and IP endpoints
        // and the 2 FC ports' endpoints
        {"logical devices", "ein", std::string(kavelNamespace) + ":CIM_LogicalDevice", {}, 15},
        {"access points", "ein", std::string(kavelNamespace) + ":CIM_ServiceAccessPoint", {}, 5},
        // masking, volumes, group masking, and the storage capabilities of the two volume pools
        {"capabilities", "ein", std::string(kavelNamespace) + ":CIM_Capabilities", {}, 5},
        {"identities", "ein", std::string(kavelNamespace) + ":CIM_Identity", {}, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Answered> answers = query(c.operation, c.path, c.options);
        EXPECT_EQ(answers.size(), c.answers);
    }
}

TEST_F(Discovery, ObjectsOfAnotherSystemAndStaleViewsAreNotFound) {
    const std::string deviceID = exposeView(std::string("LUNames=\"uuid-0\",InitiatorPortIDs=\"") + host1 + "\"");
    const std::string paths[] = {
        viewPath(deviceID, "KAVEL:array2"),
        viewPath("KAVEL_PC:no-such-group"),
        viewPath("no-prefix"),
        volumePath("uuid-0", "KAVEL:array2"),
        volumePath("uuid-9"),
        instancePath("KAVEL_StoragePool", "KAVEL:array2:POOL:vol0"),
        instancePath("KAVEL_StoragePool", "KAVEL:array1:POOL:vol7"),
        instancePath("KAVEL_StorageHardwareID", "KAVEL:array1:HWID:iqn.1994-05.com.example%3Ahost2"),
        instancePath("KAVEL_ProtocolControllerMaskingCapabilities", "KAVEL:array2:CAPS:masking"),
        instancePath("KAVEL_ProtocolControllerMaskingCapabilities", "KAVEL:array1x:CAPS:masking"),
        instancePath("KAVEL_StorageHardwareID", "KAVEL:array1:HWID:iqn.1994-05.com.example%3Ahost1:extra"),
        instancePath("KAVEL_StorageHardwareID", "KAVEL:array1:HWID:iqn.1994-05.com.example%zzhost1"),
        instancePath("KAVEL_StorageHardwareID", "KAVEL:array1:POOL:iqn.1994-05.com.example%3Ahost1"),
        instancePath("KAVEL_AuthorizedPrivilege", "KAVEL:array1:PRIV:iqn.1994-05.com.example%3Ahost1"),
    };
    for (const std::string &path : paths) EXPECT_TRUE(contains(failure("gi", path), "CIM_ERR_NOT_FOUND")) << path;
    EXPECT_TRUE(query("ain", viewPath("KAVEL_PC:no-such-group"), {"-ac", "CIM_ProtocolControllerForUnit"}).empty());
}

// Every object the server lists is found by its own path and by no path with one key changed: a wrong
// CreationClassName names no object, however right the other keys are.
TEST_F(Discovery, AnObjectIsFoundOnlyWhenEveryKeyMatches) {
    ASSERT_FALSE(exposeView(std::string("LUNames=\"uuid-0\",InitiatorPortIDs=\"") + host1 + "\"").empty());
    // Every class and association, from the roots of their hierarchies; an association's references are
    // written out, so their keys are changed one at a time too.
    std::set<std::string> paths;
    for (const char *space : {kavelNamespace, "interop"})
        for (const char *root : {"CIM_ManagedElement", "CIM_Dependency", "CIM_Component", "CIM_ElementConformsToProfile",
                                 "CIM_ElementCapabilities", "CIM_AuthorizedSubject", "CIM_AuthorizedTarget",
                                 "CIM_ServiceAffectsElement", "CIM_SAPAvailableForElement", "CIM_AssociatedPrivilege"})
            for (const Answered &object : query("ein", std::string(space) + ":" + root))
                // wbemcli writes UseKey after the Target reference and reads it back as a key of that reference.
                if (!contains(object.path, ":KAVEL_AssociatedPrivilege.")) paths.insert(object.path);
    ASSERT_GT(paths.size(), 30u);
    size_t tried = 0;
    for (const std::string &path : paths) {
        SCOPED_TRACE(path);
        EXPECT_EQ(failure("gi", path), "");
        // Each quoted key value in turn, replaced by one that names nothing.
        for (size_t open = path.find("=\""); open != std::string::npos; open = path.find("=\"", open + 1)) {
            size_t close = path.find('"', open + 2);
            ASSERT_NE(close, std::string::npos);
            std::string wrong = path.substr(0, open + 2) + "CIM_Nothing" + path.substr(close);
            EXPECT_TRUE(contains(failure("gi", wrong), "CIM_ERR_NOT_FOUND")) << wrong;
            ++tried;
        }
    }
    EXPECT_GT(tried, paths.size());
}

TEST_F(Discovery, ViewsSeeTheTargetPortsOfTheirType) {
    const std::string iscsiView = exposeView(std::string("LUNames=\"uuid-0\",InitiatorPortIDs=\"") + host1 + "\"");
    const std::string fcpView = exposeView("LUNames=\"uuid-1\",InitiatorPortIDs=\"2100001B32012345\"");
    const auto &options = product_->array().options();

    std::vector<Answered> endpoints =
        query("ai", systemPath, {"-ac", "CIM_HostedAccessPoint", "-arc", "CIM_SCSIProtocolEndpoint"});
    ASSERT_EQ(endpoints.size(), 1 + options.fcPorts.size());
    std::vector<Answered> portals = query("ai", viewPath(iscsiView), {"-ac", "CIM_SAPAvailableForElement"});
    ASSERT_EQ(portals.size(), 1u);
    EXPECT_TRUE(contains(portals[0].properties["Description"], options.iscsiPortal));
    EXPECT_EQ(portals[0].properties["ConnectionType"], "7");
    EXPECT_EQ(portals[0].properties["Role"], "3");

    std::vector<Answered> fcPorts = query("ai", viewPath(fcpView), {"-ac", "CIM_ProtocolControllerForPort"});
    ASSERT_EQ(fcPorts.size(), options.fcPorts.size());
    EXPECT_EQ(keysOf(fcPorts, "DeviceID"), (std::set<std::string>{"500A098100000001", "500A098200000001"}));
    EXPECT_EQ(query("ain", fcPorts[0].path, {"-ac", "CIM_DeviceSAPImplementation"}).size(), 1u);
    EXPECT_EQ(query("ain", systemPath, {"-ac", "CIM_SystemDevice", "-arc", "CIM_FCPort"}).size(), options.fcPorts.size());
    EXPECT_TRUE(query("ain", viewPath(iscsiView), {"-ac", "CIM_ProtocolControllerForPort"}).empty());

    // Each kind of target port conforms to its own registered profile.
    EXPECT_EQ(keysOf(query("ain", portals[0].path,
                           {"-ac", "CIM_ElementConformsToProfile"}),
                     "InstanceID"),
              (std::set<std::string>{"KAVEL:SNIA:iSCSI-Target-Ports:1.6.1"}));
    EXPECT_EQ(keysOf(query("ain", fcPorts[0].path,
                           {"-ac", "CIM_ElementConformsToProfile"}),
                     "InstanceID"),
              (std::set<std::string>{"KAVEL:SNIA:FC-Target-Ports:1.6.1"}));
}

// The chain a client walks from the iSCSI portal to the address hosts reach it at, and back: the portal
// serves each iSCSI view as a target of its node, is bound to its TCP port, which is bound to its IP
// address, which the Ethernet port carrying it implements. An FC port implements its SCSI endpoint.
TEST_F(Discovery, TargetPortsLeadToTheirTargetsAddressesAndPortsAndBack) {
    const std::string iscsiView = exposeView(std::string("LUNames=\"uuid-0\",InitiatorPortIDs=\"") + host1 + "\"");
    const std::string fcpView = exposeView("LUNames=\"uuid-1\",InitiatorPortIDs=\"2100001B32012345\"");
    const auto &options = product_->array().options();
    // The one object a step reaches (the walk goes on from it, or from nothing when there is not one).
    auto step = [&](const std::string &from, const std::vector<std::string> &filters) {
        std::vector<Answered> found = query("ai", from, filters);
        EXPECT_EQ(found.size(), 1u) << from;
        return found.size() == 1 ? found[0] : Answered{};
    };

    std::vector<Answered> portals =
        query("ai", systemPath, {"-ac", "CIM_HostedAccessPoint", "-arc", "CIM_iSCSIProtocolEndpoint"});
    ASSERT_EQ(portals.size(), 1u);
    Answered &portal = portals[0];
    EXPECT_EQ(portal.properties["Role"], "3");
    Answered node = step(portal.path, {"-ac", "CIM_SAPAvailableForElement", "-arc", "CIM_SCSIProtocolController"});
    EXPECT_EQ(keyOf(node.path, "DeviceID"), iscsiView);
    EXPECT_EQ(node.properties["NameFormat"], "3");
    EXPECT_EQ(node.properties["Name"], product_->array().targetName(kavel::e2e::groupOfDeviceID(iscsiView)));
    Answered tcp = step(portal.path, {"-ac", "CIM_BindsTo", "-arc", "CIM_TCPProtocolEndpoint"});
    EXPECT_EQ(tcp.properties["PortNumber"], "3260");
    Answered ip = step(tcp.path, {"-ac", "CIM_BindsTo", "-arc", "CIM_IPProtocolEndpoint"});
    EXPECT_EQ(ip.properties["IPv4Address"], "127.0.0.1");
    EXPECT_EQ(ip.properties.count("IPv6Address"), 0u);
    Answered ethernet = step(ip.path, {"-ac", "CIM_DeviceSAPImplementation", "-arc", "CIM_EthernetPort"});
    EXPECT_EQ(ethernet.properties["PermanentAddress"], "020000000001");
    EXPECT_EQ(ethernet.properties["ElementName"], options.iscsiEthernetPort.name);
    for (const Answered *object : {&tcp, &ip, &ethernet}) EXPECT_EQ(query("gi", object->path).size(), 1u) << object->path;

    // Back, each step from the end a role names.
    struct Back {
        std::string from;
        const char *association, *role;
        std::string to;
    } back[] = {
        {ethernet.path, "CIM_DeviceSAPImplementation", "Antecedent", ip.path},
        {ip.path, "CIM_BindsTo", "Antecedent", tcp.path},
        {tcp.path, "CIM_BindsTo", "Antecedent", portal.path},
        {tcp.path, "CIM_BindsTo", "Dependent", ip.path},
        {portal.path, "CIM_BindsTo", "Dependent", tcp.path},
        {node.path, "CIM_SAPAvailableForElement", "ManagedElement", portal.path},
    };
    for (const Back &b : back)
        EXPECT_EQ(step(b.from, {"-ac", b.association, "-ar", b.role}).path, b.to) << b.from << " " << b.association;
    EXPECT_TRUE(query("ai", portal.path, {"-ac", "CIM_BindsTo", "-ar", "Antecedent"}).empty());
    for (const Answered *object : {&tcp, &ip})
        EXPECT_EQ(keyOf(step(object->path, {"-ac", "CIM_HostedAccessPoint"}).path, "Name"), kavel::e2e::systemName);
    EXPECT_EQ(keyOf(step(ethernet.path, {"-ac", "CIM_SystemDevice"}).path, "Name"), kavel::e2e::systemName);

    std::vector<Answered> fcPorts = query("ai", systemPath, {"-ac", "CIM_SystemDevice", "-arc", "CIM_FCPort"});
    ASSERT_EQ(fcPorts.size(), options.fcPorts.size());
    for (const Answered &port : fcPorts) {
        SCOPED_TRACE(port.path);
        Answered endpoint = step(port.path, {"-ac", "CIM_DeviceSAPImplementation", "-arc", "CIM_ProtocolEndpoint"});
        EXPECT_TRUE(contains(endpoint.path, "KAVEL_SCSIProtocolEndpoint"));
        EXPECT_EQ(keyOf(endpoint.path, "Name"), keyOf(port.path, "DeviceID"));
        EXPECT_EQ(endpoint.properties["Role"], "3");
        EXPECT_EQ(step(endpoint.path, {"-ac", "CIM_DeviceSAPImplementation"}).path, port.path);
        EXPECT_EQ(keyOf(step(endpoint.path, {"-ac", "CIM_SAPAvailableForElement"}).path, "DeviceID"), fcpView);
    }
}

// The target ports are asked of the storage system once per call, however many views a portal serves.
TEST_F(Discovery, ThePortalsViewsAreReadWithOneAskingOfThePorts) {
    for (const char *host : {"iqn.1994-05.com.example:a", "iqn.1994-05.com.example:b", "iqn.1994-05.com.example:c"})
        ASSERT_FALSE(exposeView(std::string("LUNames=\"uuid-0\",InitiatorPortIDs=\"") + host + "\"").empty());
    std::vector<Answered> portals =
        query("ain", systemPath, {"-ac", "CIM_HostedAccessPoint", "-arc", "CIM_iSCSIProtocolEndpoint"});
    ASSERT_EQ(portals.size(), 1u);
    product_->array().clearLog();
    EXPECT_EQ(query("ai", portals[0].path, {"-ac", "CIM_SAPAvailableForElement"}).size(), 3u);
    size_t asked = 0;
    for (const auto &request : product_->array().requestLog()) asked += request.name == "port-list";
    EXPECT_EQ(asked, 1u);
}

// Each object of the chain by its own name only: another system's, another address or port, another class.
TEST_F(Discovery, TargetPortObjectsOfAWrongNameAreNotFound) {
    const std::string tcp = systemOwnedPath("KAVEL_TCPProtocolEndpoint", "Name", "127.0.0.1:3260");
    const std::string ip = systemOwnedPath("KAVEL_IPProtocolEndpoint", "Name", "127.0.0.1");
    const std::string ethernet = systemOwnedPath("KAVEL_EthernetPort", "DeviceID", "e0a");
    for (const std::string &path : {tcp, ip, ethernet}) EXPECT_EQ(failure("gi", path), "") << path;
    const std::string paths[] = {
        systemOwnedPath("KAVEL_TCPProtocolEndpoint", "Name", "127.0.0.1:3260", "KAVEL:array2"),
        systemOwnedPath("KAVEL_TCPProtocolEndpoint", "Name", "127.0.0.1:3261"),
        systemOwnedPath("KAVEL_TCPProtocolEndpoint", "Name", "127.0.0.1"),
        systemOwnedPath("KAVEL_IPProtocolEndpoint", "Name", "127.0.0.1", "KAVEL:array2"),
        systemOwnedPath("KAVEL_IPProtocolEndpoint", "Name", "127.0.0.2"),
        systemOwnedPath("KAVEL_IPProtocolEndpoint", "Name", "127.0.0.1:3260"),
        systemOwnedPath("KAVEL_EthernetPort", "DeviceID", "e0a", "KAVEL:array2"),
        systemOwnedPath("KAVEL_EthernetPort", "DeviceID", "e0b"),
        systemOwnedPath("KAVEL_EthernetPort", "DeviceID", "E0A"),
        systemOwnedPath("KAVEL_FCPort", "DeviceID", "e0a"),
    };
    for (const std::string &path : paths) EXPECT_TRUE(contains(failure("gi", path), "CIM_ERR_NOT_FOUND")) << path;

    // A binding by its own ends only: the same two endpoints the other way round are bound nowhere.
    std::vector<Answered> bindings = query("ein", std::string(kavelNamespace) + ":CIM_BindsTo");
    ASSERT_EQ(bindings.size(), 2u);
    for (const Answered &binding : bindings) {
        SCOPED_TRACE(binding.path);
        EXPECT_EQ(failure("gi", binding.path), "");
        const std::string antecedentKey = "Antecedent=", dependentKey = ",Dependent=";
        const size_t antecedent = binding.path.find(antecedentKey), dependent = binding.path.find(dependentKey);
        ASSERT_LT(antecedent, dependent);
        ASSERT_NE(dependent, std::string::npos);
        const std::string lower = binding.path.substr(antecedent + antecedentKey.size(),
                                                      dependent - antecedent - antecedentKey.size());
        const std::string upper = binding.path.substr(dependent + dependentKey.size());
        const std::string swapped = binding.path.substr(0, antecedent) + antecedentKey + upper + dependentKey + lower;
        EXPECT_TRUE(contains(failure("gi", swapped), "CIM_ERR_NOT_FOUND")) << swapped;
    }
}

TEST_F(Discovery, CapabilitiesTellWhatExposePathsDoes) {
    std::vector<Answered> capabilities = query("ai", servicePath, {"-ac", "CIM_ElementCapabilities"});
    ASSERT_EQ(capabilities.size(), 1u);
    std::map<std::string, std::string> expected{
        {"ValidHardwareIdTypes", "2,5"}, {"ExposePathsSupported", "true"}, {"ClientSelectableDeviceNumbers", "true"},
        {"OneHardwareIDPerView", "false"}, {"PortsPerView", "4"}, {"SPCAllowsNoInitiators", "false"},
        {"CreateProtocolControllerSupported", "false"},
    };
    for (const auto &[name, value] : expected) EXPECT_EQ(capabilities[0].properties[name], value) << name;
}

TEST_F(Discovery, TheHardwareIDServiceCreatesAndDeletesInitiators) {
    std::vector<Answered> services = query("ain", systemPath, {"-ac", "CIM_HostedService", "-arc", "CIM_StorageHardwareIDManagementService"});
    ASSERT_EQ(services.size(), 1u);
    const std::string service = services[0].path;
    auto call = [&](const std::string &arguments) {
        return kavel::e2e::parseMethodAnswer(product_->wbemcli("cmx", service, {arguments})).returnValue;
    };
    struct Case {
        const char *arguments;
        unsigned returnValue;
    } creations[] = {
        {"CreateStorageHardwareID.StorageID=\"2100001B32012345\",IDType=2", 0},
        {"CreateStorageHardwareID.StorageID=\"2100001b32012345\",IDType=2", 0x1000},
        {"CreateStorageHardwareID.ElementName=\"build host 9\",StorageID=\"iqn.1994-05.com.example:Host9\",IDType=5", 0},
        {"CreateStorageHardwareID.StorageID=\"2100001B3201\",IDType=2", 5},
        {"CreateStorageHardwareID.StorageID=\"iqn.1994-05.com.example:\xef\xbf\xbf\",IDType=5", 5},  // U+FFFF
        {"CreateStorageHardwareID.StorageID=\"host.example\",IDType=4", 0x1001},
    };
    for (const Case &c : creations) EXPECT_EQ(call(c.arguments), c.returnValue) << c.arguments;
    State state = product_->array().dump();
    ASSERT_EQ(state.initiators.size(), 2u);
    EXPECT_EQ(state.initiators[0].name, "21:00:00:1b:32:01:23:45");
    EXPECT_EQ(state.initiators[0].type, "fcp");

    const std::string hardwareID = "HardwareID=" + instancePath("KAVEL_StorageHardwareID", "KAVEL:array1:HWID:21%3A00%3A00%3A1b%3A32%3A01%3A23%3A45");
    EXPECT_EQ(call("DeleteStorageHardwareID." + hardwareID), 0u);
    EXPECT_EQ(call("DeleteStorageHardwareID." + hardwareID), 0x1000u);
    EXPECT_EQ(call("DeleteStorageHardwareID.HardwareID=" +
                   instancePath("KAVEL_StorageHardwareID", "KAVEL:array1:HWID:iqn.1994-05.com.example%3A%EF%BF%BF")),
              0x1000u);
    state = product_->array().dump();
    ASSERT_EQ(state.initiators.size(), 1u);
    EXPECT_EQ(state.initiators[0].name, "iqn.1994-05.com.example:Host9");
    const std::string kept = "KAVEL:array1:HWID:iqn.1994-05.com.example%3AHost9";
    EXPECT_EQ(keysOf(query("ein", std::string(kavelNamespace) + ":CIM_StorageHardwareID"), "InstanceID"),
              (std::set<std::string>{kept}))
        << "named as the storage system spells it";
    // The ElementName it was created with is kept by the storage system: a fresh object manager reads it too.
    for (bool restarted : {false, true}) {
        if (restarted) product_->killAndRestartServer();
        std::vector<Answered> hardwareID = query("gi", instancePath("KAVEL_StorageHardwareID", kept));
        ASSERT_EQ(hardwareID.size(), 1u);
        EXPECT_EQ(hardwareID[0].properties["ElementName"], "build host 9") << restarted;
    }
    EXPECT_EQ(product_->array().dump().initiators.at(0).elementName, "build host 9");
    EXPECT_EQ(keysOf(query("ain", service, {"-ac", "CIM_ConcreteDependency"}), "InstanceID"), (std::set<std::string>{kept}))
        << "the service manages every hardware ID";
    EXPECT_EQ(keysOf(query("ain", service, {"-ac", "CIM_ServiceAffectsElement"}), "InstanceID"),
              (std::set<std::string>{kept}));
}

}  // namespace

namespace {

// Nothing is answered from a copy: when the storage system does not answer, neither do its objects.
TEST_F(Discovery, AStorageSystemThatDoesNotAnswerFailsTheCallInsteadOfAnsweringEmpty) {
    ASSERT_EQ(query("ein", std::string(kavelNamespace) + ":CIM_StorageVolume").size(), 3u);
    product_->array().stop();
    for (const std::string &path : {std::string(kavelNamespace) + ":CIM_StorageVolume", volumePath("uuid-0")}) {
        const std::string answer = failure(path == volumePath("uuid-0") ? "gi" : "ei", path);
        EXPECT_TRUE(contains(answer, "CIM_ERR_FAILED")) << path << ": " << answer;
        EXPECT_TRUE(contains(answer, std::string("storage system ") + kavel::e2e::storageSystemName)) << answer;
    }
}

}  // namespace

namespace {

// An IPv6 portal's IP endpoint carries the address and its type, which clients filter on.
TEST(PortalAddress, AnIPv6PortalTellsItsAddressType) {
    struct Case {
        const char *portal, *address, *type;
    } cases[] = {
        {"[::1]:3260", "::1", "3"},
        {"[fe80::1]:3260", "fe80::1", "5"},
        {"[2001:db8::5]:860", "2001:db8::5", "6"},
        {"[::ffff:192.0.2.1]:3260", "::ffff:192.0.2.1", "7"},
        {"[fec0::1]:3260", "fec0::1", "8"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.portal);
        kavel::e2e::ProductOptions options;
        options.iscsiPortal = c.portal;
        Product product(options);
        std::vector<Answered> ips = parseAnswer(product.wbemcli("ei", std::string(kavelNamespace) + ":CIM_IPProtocolEndpoint").out);
        ASSERT_EQ(ips.size(), 1u);
        EXPECT_EQ(ips[0].properties["IPv6Address"], c.address);
        EXPECT_EQ(ips[0].properties["IPv6AddressType"], c.type);
        EXPECT_EQ(ips[0].properties.count("IPv4Address"), 0u);
        std::vector<Answered> tcps = parseAnswer(product.wbemcli("ai", ips[0].path, {}, {"-ac", "CIM_BindsTo"}).out);
        ASSERT_EQ(tcps.size(), 1u);
        EXPECT_EQ(keyOf(tcps[0].path, "Name"), c.portal);
        EXPECT_EQ(product.stopServer(), 0) << product.serverLog();
    }
}

}  // namespace
