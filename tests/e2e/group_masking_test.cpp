// Masking groups as a generic client reads them, through wbemcli: a view the storage system made of its host,
// port and LUN groups, and a view made without groups (an initiator group with its LUN maps), which shows
// groups derived from it; each checked against what the storage system holds, also after it changed behind
// the object manager's back.
#include "api_client.h"
#include "product.h"
#include "wbemcli_answer.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <tuple>

namespace {

using kavel::array::testing::ApiClient;
using kavel::array::testing::Params;
using kavel::e2e::Answered;
using kavel::e2e::CommandResult;
using kavel::e2e::keysOf;
using kavel::e2e::parseAnswer;
using kavel::e2e::Product;
using kavel::e2e::referencedKey;

constexpr const char *kavelNamespace = "root/kavel";
constexpr const char *host1 = "iqn.1994-05.com.example:host1";
constexpr const char *host2 = "iqn.1994-05.com.example:host2";
const std::string systemPath = Product::storageSystemObjectPath();

std::string instanceIDPath(const std::string &className, const std::string &instanceID) {
    return std::string(kavelNamespace) + ":" + className + ".InstanceID=\"" + instanceID + "\"";
}

std::string viewPath(const std::string &group) {
    return std::string(kavelNamespace) +
           ":KAVEL_SCSIProtocolController.SystemCreationClassName=\"KAVEL_StorageSystem\",SystemName=\"" +
           kavel::e2e::systemName + "\",CreationClassName=\"KAVEL_SCSIProtocolController\",DeviceID=\"KAVEL_PC:" +
           group + "\"";
}

std::set<std::string> valuesOf(const std::vector<Answered> &objects, const std::string &property) {
    std::set<std::string> values;
    for (const Answered &object : objects) values.insert(object.properties.at(property));
    return values;
}

std::string groupID(const char *kind, const std::string &name) {
    return std::string(kavel::e2e::systemName) + ":" + kind + ":" + name;
}

class GroupMasking : public ::testing::Test {
protected:
    void SetUp() override {
        kavel::e2e::ProductOptions options;
        for (int index = 0; index < 3; ++index)
            options.luns.push_back({"/vol/vol0/lun" + std::to_string(index), "uuid-" + std::to_string(index), 1 << 20, ""});
        product_ = std::make_unique<Product>(options);
        storage_ = std::make_unique<ApiClient>(product_->array());
        for (const char *host : {host1, host2})
            mustPass("initiator-create", {{"name", host}, {"type", "iscsi"}, {"os-type", "linux"}});
        kavel::array::testing::Reply ports = storage_->call("port-list");
        for (size_t index = 0; index < ports.records.size(); ++index)
            if (ports.field(index, "type") == "iscsi") iscsiPort_ = ports.field(index, "name");
        ASSERT_FALSE(iscsiPort_.empty());
    }
    void TearDown() override { EXPECT_EQ(product_->stopServer(), 0) << product_->serverLog(); }

    void mustPass(const std::string &request, const Params &params) {
        kavel::array::testing::Reply reply = storage_->call(request, params);
        ASSERT_TRUE(reply.passed) << request << ": " << reply.errorNumber << " " << reply.reason;
    }

    // A view of the storage system's groups: hosts host1, the iSCSI port, LUNs lun2 then lun0.
    void makeGroupView() {
        mustPass("hostgroup-create", {{"host-group-name", "hosts1"}, {"initiator-group-type", "iscsi"},
                                      {"os-type", "linux"}, {"element-name", "Build hosts"},
                                      {"delete-on-empty", "true"}});
        mustPass("hostgroup-add", {{"host-group-name", "hosts1"}, {"initiator", host1}});
        mustPass("portgroup-create", {{"port-group-name", "ports1"}});
        mustPass("portgroup-add", {{"port-group-name", "ports1"}, {"port", iscsiPort_}});
        mustPass("lungroup-create", {{"lun-group-name", "luns1"}});
        for (const char *path : {"/vol/vol0/lun2", "/vol/vol0/lun0"})
            mustPass("lungroup-add", {{"lun-group-name", "luns1"}, {"path", path}});
        mustPass("view-create", {{"initiator-group-name", "view1"}, {"host-group", "hosts1"}, {"port-group", "ports1"},
                                 {"lun-group", "luns1"}});
    }

    // A view made without groups, as ExposePaths makes one: host2 with lun1.
    void makePlainView() {
        mustPass("igroup-create", {{"initiator-group-name", "plain"}, {"initiator-group-type", "iscsi"},
                                   {"os-type", "linux"}});
        mustPass("igroup-add", {{"initiator-group-name", "plain"}, {"initiator", host2}});
        mustPass("lun-map", {{"initiator-group", "plain"}, {"path", "/vol/vol0/lun1"}});
    }

    std::vector<Answered> query(const std::string &operation, const std::string &path,
                                const std::vector<std::string> &options = {}) {
        CommandResult result = product_->wbemcli(operation, path, {}, options);
        EXPECT_EQ(result.exitCode, 0) << operation << " " << path << "\n" << result.out << result.err;
        return parseAnswer(result.out);
    }

    std::set<std::string> instanceIDs(const std::string &className) {
        return keysOf(query("ein", std::string(kavelNamespace) + ":" + className), "InstanceID");
    }

    std::unique_ptr<Product> product_;
    std::unique_ptr<ApiClient> storage_;
    std::string iscsiPort_;
};

TEST_F(GroupMasking, EveryViewShowsItsGroupsWhicheverWayItWasMade) {
    makeGroupView();
    makePlainView();
    const std::string hosts1 = groupID("IMG", "hosts1"), plainHosts = groupID("VIMG", "plain");
    const std::string luns1 = groupID("DMG", "luns1"), plainLuns = groupID("VDMG", "plain");
    const std::string ports1 = groupID("TMG", "ports1"), plainPorts = groupID("VTMG", "plain");
    EXPECT_EQ(instanceIDs("CIM_InitiatorMaskingGroup"), (std::set<std::string>{hosts1, plainHosts}));
    EXPECT_EQ(instanceIDs("CIM_TargetMaskingGroup"), (std::set<std::string>{ports1, plainPorts}));
    EXPECT_EQ(instanceIDs("CIM_DeviceMaskingGroup"), (std::set<std::string>{luns1, plainLuns}));

    // The stored group says what the storage system keeps; the derived one goes with its view.
    std::vector<Answered> stored = query("gi", instanceIDPath("KAVEL_InitiatorMaskingGroup", hosts1));
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].properties["ElementName"], "Build hosts");
    EXPECT_EQ(stored[0].properties["DeleteOnEmpty"], "true");
    EXPECT_EQ(stored[0].properties["DeleteWhenBecomesUnassociated"], "false");
    std::vector<Answered> derived = query("gi", instanceIDPath("KAVEL_InitiatorMaskingGroup", plainHosts));
    ASSERT_EQ(derived.size(), 1u);
    EXPECT_EQ(derived[0].properties["ElementName"], "plain");
    EXPECT_EQ(derived[0].properties["DeleteWhenBecomesUnassociated"], "true");

    // Members: hardware IDs, the portal's endpoint, volumes in their sequence.
    for (const auto &[group, host] : {std::pair{hosts1, host1}, std::pair{plainHosts, host2}})
        EXPECT_EQ(valuesOf(query("ai", instanceIDPath("KAVEL_InitiatorMaskingGroup", group),
                                 {"-ac", "CIM_MemberOfCollection", "-arc", "CIM_StorageHardwareID"}),
                           "StorageID"),
                  (std::set<std::string>{host}));
    for (const std::string &group : {ports1, plainPorts}) {
        std::vector<Answered> endpoints = query("ain", instanceIDPath("KAVEL_TargetMaskingGroup", group),
                                                {"-ac", "CIM_MemberOfCollection"});
        ASSERT_EQ(endpoints.size(), 1u) << group;
        EXPECT_NE(endpoints[0].path.find("KAVEL_iSCSIProtocolEndpoint"), std::string::npos);
    }
    std::vector<Answered> sequence = query("ri", instanceIDPath("KAVEL_DeviceMaskingGroup", luns1),
                                           {"-arc", "CIM_OrderedMemberOfCollection"});
    std::map<std::string, std::string> volumeAt;
    for (const Answered &link : sequence)
        volumeAt[link.properties.at("AssignedSequence")] = referencedKey(link, "Member", "DeviceID");
    EXPECT_EQ(volumeAt, (std::map<std::string, std::string>{{"1", "uuid-2"}, {"2", "uuid-0"}}));
    EXPECT_EQ(keysOf(query("ai", instanceIDPath("KAVEL_DeviceMaskingGroup", plainLuns),
                           {"-ac", "CIM_OrderedMemberOfCollection"}),
                     "DeviceID"),
              (std::set<std::string>{"uuid-1"}));
    // A device group's volumes are not also plain members.
    EXPECT_EQ(query("ain", instanceIDPath("KAVEL_DeviceMaskingGroup", luns1), {"-ac", "KAVEL_MemberOfCollection"})
                  .size(),
              0u);

    // Each view to its groups and back.
    for (const auto &[view, hosts, devices] :
         {std::tuple{"view1", hosts1, luns1}, std::tuple{"plain", plainHosts, plainLuns}}) {
        EXPECT_EQ(keysOf(query("ain", viewPath(view), {"-ac", "CIM_AssociatedInitiatorMaskingGroup"}), "InstanceID"),
                  (std::set<std::string>{hosts}));
        EXPECT_EQ(keysOf(query("ain", viewPath(view), {"-ac", "CIM_AssociatedDeviceMaskingGroup"}), "InstanceID"),
                  (std::set<std::string>{devices}));
        EXPECT_EQ(keysOf(query("ain", instanceIDPath("KAVEL_InitiatorMaskingGroup", hosts),
                               {"-ac", "CIM_AssociatedMaskingGroup"}),
                         "DeviceID"),
                  (std::set<std::string>{std::string("KAVEL_PC:") + view}));
    }

    // The service reaches every group, the system hosts them; both have the capabilities.
    std::vector<Answered> services = query("ein", std::string(kavelNamespace) + ":CIM_GroupMaskingMappingService");
    ASSERT_EQ(services.size(), 1u);
    EXPECT_EQ(keysOf(query("ain", services[0].path, {"-ac", "CIM_ServiceAffectsElement", "-arc", "CIM_InitiatorMaskingGroup"}),
                     "InstanceID"),
              (std::set<std::string>{hosts1, plainHosts}));
    EXPECT_EQ(query("ain", systemPath, {"-ac", "CIM_HostedCollection", "-arc", "CIM_MaskingGroup"}).size(), 6u);
    EXPECT_EQ(query("ain", systemPath, {"-ac", "CIM_HostedService", "-arc", "CIM_GroupMaskingMappingService"}).size(), 1u);
    for (const std::string &owner : {systemPath, services[0].path}) {
        std::vector<Answered> capabilities =
            query("ai", owner, {"-ac", "CIM_ElementCapabilities", "-arc", "CIM_GroupMaskingMappingCapabilities"});
        ASSERT_EQ(capabilities.size(), 1u);
        EXPECT_NE(capabilities[0].properties["SupportedDeviceGroupFeatures"].find("5"), std::string::npos);
    }
}

TEST_F(GroupMasking, ChangesBehindTheObjectManagersBackAreSeen) {
    makeGroupView();
    const std::string hosts1 = instanceIDPath("KAVEL_InitiatorMaskingGroup", groupID("IMG", "hosts1"));
    auto members = [&] {
        return valuesOf(query("ai", hosts1, {"-ac", "CIM_MemberOfCollection"}), "StorageID");
    };
    EXPECT_EQ(members(), (std::set<std::string>{host1}));
    mustPass("hostgroup-add", {{"host-group-name", "hosts1"}, {"initiator", host2}});
    EXPECT_EQ(members(), (std::set<std::string>{host1, host2}));
    // The view's hardware IDs follow, as the Masking and Mapping side shows them.
    EXPECT_EQ(valuesOf(query("ai", viewPath("view1"), {"-ac", "CIM_AssociatedPrivilege"}), "StorageID"),
              (std::set<std::string>{host1, host2}));

    // A view taken away leaves its groups, unassociated; a plain view's groups go with it.
    makePlainView();
    mustPass("view-destroy", {{"initiator-group-name", "view1"}});
    mustPass("igroup-destroy", {{"initiator-group-name", "plain"}, {"force", "true"}});
    EXPECT_EQ(instanceIDs("CIM_InitiatorMaskingGroup"), (std::set<std::string>{groupID("IMG", "hosts1")}));
    EXPECT_EQ(query("ain", hosts1, {"-ac", "CIM_AssociatedInitiatorMaskingGroup"}).size(), 0u);
    EXPECT_EQ(product_->wbemcli("gi", instanceIDPath("KAVEL_InitiatorMaskingGroup", groupID("VIMG", "plain"))).exitCode == 0,
              false);
}

}  // namespace
