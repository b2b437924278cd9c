// Masking groups as a generic client reads and makes them, through wbemcli and CIM-XML: a view the storage system made of its host,
// port and LUN groups, and a view made without groups (an initiator group with its LUN maps), which shows
// groups derived from it; each checked against what the storage system holds, also after it changed behind
// the object manager's back.
#include "api_client.h"
#include "cimxml_client.h"
#include "method_answer.h"
#include "product.h"
#include "tgtd_fixture.h"
#include "wbemcli_answer.h"

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <thread>

#include <unistd.h>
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

// The same namespace serves the object paths given to wbemcli and the CIM-XML requests, so a group
// named in one way can be looked up in the other.
constexpr const char *kavelNamespace = "root/kavel";
constexpr const char *host1 = "iqn.1994-05.com.example:host1";
constexpr const char *host2 = "iqn.1994-05.com.example:host2";
// A namespace-scope object with a run-time initialiser, so it is set before main starts and is
// ready for the tests, which run later.
const std::string systemPath = Product::storageSystemObjectPath();

// Gives a path such as root/kavel:KAVEL_DeviceMaskingGroup.InstanceID="X" for the instance ID X.
// Nothing is escaped, so the ID must not hold a double quote.
std::string instanceIDPath(const std::string &className, const std::string &instanceID) {
    return std::string(kavelNamespace) + ":" + className + ".InstanceID=\"" + instanceID + "\"";
}

// A view is keyed by the name of its initiator group on the storage system: view1 gives the
// DeviceID KAVEL_PC:view1. That holds for a view made of groups and for one made without them.
std::string viewPath(const std::string &group) {
    return std::string(kavelNamespace) +
           ":KAVEL_SCSIProtocolController.SystemCreationClassName=\"KAVEL_StorageSystem\",SystemName=\"" +
           kavel::e2e::systemName + "\",CreationClassName=\"KAVEL_SCSIProtocolController\",DeviceID=\"KAVEL_PC:" +
           group + "\"";
}

// Collects one property over several objects as a set, so order and repetition in the answer do
// not matter to the comparison. An object without the property makes at() throw, which fails the
// test instead of passing over the object.
std::set<std::string> valuesOf(const std::vector<Answered> &objects, const std::string &property) {
    std::set<std::string> values;
    for (const Answered &object : objects) values.insert(object.properties.at(property));
    return values;
}

// Gives the system's name, the kind and the group's name, joined by colons. The tests use IMG, TMG
// and DMG for stored initiator, port and LUN groups, and VIMG, VTMG and VDMG with the view's name
// for the groups derived from a view made without groups.
std::string groupID(const char *kind, const std::string &name) {
    return std::string(kavel::e2e::systemName) + ":" + kind + ":" + name;
}

// Starts a fresh product for each test and holds two ways to the same data: query() asks the
// object manager as a client would, while storage_ speaks to the storage system directly.
// Comparing the two is what shows that the object manager tells the truth.
class GroupMasking : public ::testing::Test {
protected:
    // Kept apart from start() so that a derived fixture can call start() with its own options in
    // place of these defaults.
    void SetUp() override { start(kavel::e2e::ProductOptions{}); }

    // The product with three LUNs lun0..lun2 (uuid-0..uuid-2) unless options give LUNs, and hosts host1 and host2.
    void start(kavel::e2e::ProductOptions options) {
        // The size is tested, not the index: with no LUNs in the options this adds lun0, lun1 and
        // lun2, and with three given it adds none. The tests rely on the pairing of lunN with
        // uuid-N when they check a CIM change against a LUN path.
        for (int index = 0; options.luns.size() < 3; ++index)
            options.luns.push_back({"/vol/vol0/lun" + std::to_string(index), "uuid-" + std::to_string(index), 1 << 20, ""});
        // The product must exist first, because the API client on the next line is built from its
        // simulated array.
        product_ = std::make_unique<Product>(options);
        storage_ = std::make_unique<ApiClient>(product_->array());
        // Both hosts are known to the storage system from the start, so hardwareIDOf() can find
        // them. A test that wants a host unknown so far uses another name and creates it itself.
        for (const char *host : {host1, host2})
            mustPass("initiator-create", {{"name", host}, {"type", "iscsi"}, {"os-type", "linux"}});
        // The port's name is asked of the storage system and not assumed. If several ports are of
        // type iscsi, the last one listed is kept.
        kavel::array::testing::Reply ports = storage_->call("port-list");
        for (size_t index = 0; index < ports.records.size(); ++index)
            if (ports.field(index, "type") == "iscsi") iscsiPort_ = ports.field(index, "name");
        // An empty name means that no iSCSI port was listed. Stopping here gives a clearer failure
        // than a refused portgroup-add in makeGroupView().
        ASSERT_FALSE(iscsiPort_.empty());
    }
    void TearDown() override {
        // The product is null when SetUp ended before start() made it, as when a derived fixture
        // skips the test; TearDown runs in that case too.
        if (product_) {
            // The exit status is part of every test that started a product: a server that does not
            // stop with 0 fails the test even if all its answers were right, and its log is
            // printed.
            EXPECT_EQ(product_->stopServer(), 0) << product_->serverLog();
        }
    }

    // Sends a request straight to the storage system, past the object manager. The ASSERT leaves
    // only this function, so after a failure the calling test is marked failed but goes on with
    // its next line.
    void mustPass(const std::string &request, const Params &params) {
        kavel::array::testing::Reply reply = storage_->call(request, params);
        ASSERT_TRUE(reply.passed) << request << ": " << reply.errorNumber << " " << reply.reason;
    }

    // A view of the storage system's groups: hosts host1, the iSCSI port, LUNs lun2 then lun0.
    void makeGroupView() {
        // The element name and delete-on-empty are given values that a test can recognise when it
        // reads the group back through CIM. The option for deletion when unassociated is left out,
        // and the first test expects it to read false.
        mustPass("hostgroup-create", {{"host-group-name", "hosts1"}, {"initiator-group-type", "iscsi"},
                                      {"os-type", "linux"}, {"element-name", "Build hosts"},
                                      {"delete-on-empty", "true"}});
        mustPass("hostgroup-add", {{"host-group-name", "hosts1"}, {"initiator", host1}});
        mustPass("portgroup-create", {{"port-group-name", "ports1"}});
        mustPass("portgroup-add", {{"port-group-name", "ports1"}, {"port", iscsiPort_}});
        mustPass("lungroup-create", {{"lun-group-name", "luns1"}});
        // The order is deliberately not the order of the names: lun2 gets place 1 and lun0 place
        // 2, so an answer sorted by path or uuid would be told apart from one that keeps the
        // group's sequence.
        for (const char *path : {"/vol/vol0/lun2", "/vol/vol0/lun0"})
            mustPass("lungroup-add", {{"lun-group-name", "luns1"}, {"path", path}});
        // The three groups must exist before this request names them. The initiator group named
        // here, view1, is the view's own and gives the view its name; it is distinct from the host
        // group hosts1, whose hosts it takes.
        mustPass("view-create", {{"initiator-group-name", "view1"}, {"host-group", "hosts1"}, {"port-group", "ports1"},
                                 {"lun-group", "luns1"}});
    }

    // A view made without groups, as ExposePaths makes one: host2 with lun1.
    void makePlainView() {
        mustPass("igroup-create", {{"initiator-group-name", "plain"}, {"initiator-group-type", "iscsi"},
                                   {"os-type", "linux"}});
        mustPass("igroup-add", {{"initiator-group-name", "plain"}, {"initiator", host2}});
        // No LUN id is asked for, so the storage system picks one. A later test expects it to be 0
        // for this first LUN of the view.
        mustPass("lun-map", {{"initiator-group", "plain"}, {"path", "/vol/vol0/lun1"}});
    }

    // Runs one wbemcli operation and parses what it printed. The third argument of wbemcli() stays
    // empty because that place is for the assignments of a modification; the options, such as -ac
    // and -arc, narrow an association query.
    std::vector<Answered> query(const std::string &operation, const std::string &path,
                                const std::vector<std::string> &options = {}) {
        CommandResult result = product_->wbemcli(operation, path, {}, options);
        // Does not stop the test: the output is parsed even after a failed command, and callers
        // that index into the answer check its size first.
        EXPECT_EQ(result.exitCode, 0) << operation << " " << path << "\n" << result.out << result.err;
        return parseAnswer(result.out);
    }

    // Asks for instance names only, and for a class or its subclasses: CIM_InitiatorMaskingGroup
    // answers the stored and the derived KAVEL_InitiatorMaskingGroup instances alike. The result
    // is a set, so an instance listed twice would not be noticed here.
    std::set<std::string> instanceIDs(const std::string &className) {
        return keysOf(query("ein", std::string(kavelNamespace) + ":" + className), "InstanceID");
    }

    // Null until start() has run; TearDown tests for that before it uses it.
    std::unique_ptr<Product> product_;
    std::unique_ptr<ApiClient> storage_;
    // Set by start() and used as the one member of ports1.
    std::string iscsiPort_;
};

TEST_F(GroupMasking, EveryViewShowsItsGroupsWhicheverWayItWasMade) {
    makeGroupView();
    makePlainView();
    // Both views have three groups, but the IDs differ in kind: hosts1 is a group with a name of
    // its own, whereas the derived group carries the name of its view, plain.
    const std::string hosts1 = groupID("IMG", "hosts1"), plainHosts = groupID("VIMG", "plain");
    const std::string luns1 = groupID("DMG", "luns1"), plainLuns = groupID("VDMG", "plain");
    const std::string ports1 = groupID("TMG", "ports1"), plainPorts = groupID("VTMG", "plain");
    // The sets are compared whole, so a view made of groups must not show derived groups besides
    // its stored ones: an ID of kind VIMG with the name view1 would fail here.
    EXPECT_EQ(instanceIDs("CIM_InitiatorMaskingGroup"), (std::set<std::string>{hosts1, plainHosts}));
    EXPECT_EQ(instanceIDs("CIM_TargetMaskingGroup"), (std::set<std::string>{ports1, plainPorts}));
    EXPECT_EQ(instanceIDs("CIM_DeviceMaskingGroup"), (std::set<std::string>{luns1, plainLuns}));

    // The stored group says what the storage system keeps; the derived one goes with its view.
    std::vector<Answered> stored = query("gi", instanceIDPath("KAVEL_InitiatorMaskingGroup", hosts1));
    // The size is asserted before the element is used, since indexing an empty vector would be
    // undefined behaviour and could end the whole test program.
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].properties["ElementName"], "Build hosts");
    EXPECT_EQ(stored[0].properties["DeleteOnEmpty"], "true");
    // makeGroupView() gave no value for this one, so this checks the default of a stored group, in
    // contrast to the derived group below.
    EXPECT_EQ(stored[0].properties["DeleteWhenBecomesUnassociated"], "false");
    std::vector<Answered> derived = query("gi", instanceIDPath("KAVEL_InitiatorMaskingGroup", plainHosts));
    ASSERT_EQ(derived.size(), 1u);
    // A derived group has no element name stored anywhere, so it shows the name of the view.
    EXPECT_EQ(derived[0].properties["ElementName"], "plain");
    // True because such a group exists only as long as its view does; the test of changes behind
    // the object manager's back shows it vanish together with the view.
    EXPECT_EQ(derived[0].properties["DeleteWhenBecomesUnassociated"], "true");

    // Members: hardware IDs, the portal's endpoint, volumes in their sequence.
    for (const auto &[group, host] : {std::pair{hosts1, host1}, std::pair{plainHosts, host2}})
        EXPECT_EQ(valuesOf(query("ai", instanceIDPath("KAVEL_InitiatorMaskingGroup", group),
                                 {"-ac", "CIM_MemberOfCollection", "-arc", "CIM_StorageHardwareID"}),
                           "StorageID"),
                  (std::set<std::string>{host}));
    // Both views are expected to lead to a single endpoint: ports1 because it holds one iSCSI
    // port, and the derived group because the system offers one iSCSI endpoint.
    for (const std::string &group : {ports1, plainPorts}) {
        // No result class is given, so the size of one also rules out members of any other class.
        std::vector<Answered> endpoints = query("ain", instanceIDPath("KAVEL_TargetMaskingGroup", group),
                                                {"-ac", "CIM_MemberOfCollection"});
        ASSERT_EQ(endpoints.size(), 1u) << group;
        EXPECT_NE(endpoints[0].path.find("KAVEL_iSCSIProtocolEndpoint"), std::string::npos);
    }
    // Asks for the association instances and not for the volumes, because AssignedSequence belongs
    // to the link between a group and a volume. The same volume can have another place in another
    // group.
    std::vector<Answered> sequence = query("ri", instanceIDPath("KAVEL_DeviceMaskingGroup", luns1),
                                           {"-arc", "CIM_OrderedMemberOfCollection"});
    // Keyed by place, so two links that claim the same place would overwrite each other and leave
    // one entry too few for the comparison.
    std::map<std::string, std::string> volumeAt;
    for (const Answered &link : sequence)
        volumeAt[link.properties.at("AssignedSequence")] = referencedKey(link, "Member", "DeviceID");
    // This is the order of adding in makeGroupView(): lun2 first gives place 1 to uuid-2, and lun0
    // second gives place 2 to uuid-0.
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
        // The result is compared as a whole set with one ID, so a view that also led to the other
        // view's group would fail.
        EXPECT_EQ(keysOf(query("ain", viewPath(view), {"-ac", "CIM_AssociatedInitiatorMaskingGroup"}), "InstanceID"),
                  (std::set<std::string>{hosts}));
        EXPECT_EQ(keysOf(query("ain", viewPath(view), {"-ac", "CIM_AssociatedDeviceMaskingGroup"}), "InstanceID"),
                  (std::set<std::string>{devices}));
        // The way back uses the association's general class, CIM_AssociatedMaskingGroup, where the
        // way out named the class for one kind of group. The view is recognised by its DeviceID,
        // for example KAVEL_PC:plain.
        EXPECT_EQ(keysOf(query("ain", instanceIDPath("KAVEL_InitiatorMaskingGroup", hosts),
                               {"-ac", "CIM_AssociatedMaskingGroup"}),
                         "DeviceID"),
                  (std::set<std::string>{std::string("KAVEL_PC:") + view}));
    }

    // The service reaches every group, the system hosts them; both have the capabilities.
    std::vector<Answered> services = query("ein", std::string(kavelNamespace) + ":CIM_GroupMaskingMappingService");
    // The service's path is taken from this answer and used in the queries below, so exactly one
    // must be there.
    ASSERT_EQ(services.size(), 1u);
    EXPECT_EQ(keysOf(query("ain", services[0].path, {"-ac", "CIM_ServiceAffectsElement", "-arc", "CIM_InitiatorMaskingGroup"}),
                     "InstanceID"),
              (std::set<std::string>{hosts1, plainHosts}));
    // Six is three groups for each of the two views: hosts1, ports1 and luns1 are stored, and the
    // other three are derived from plain.
    EXPECT_EQ(query("ain", systemPath, {"-ac", "CIM_HostedCollection", "-arc", "CIM_MaskingGroup"}).size(), 6u);
    EXPECT_EQ(query("ain", systemPath, {"-ac", "CIM_HostedService", "-arc", "CIM_GroupMaskingMappingService"}).size(), 1u);
    // The capabilities are to be found from the system as well as from the service, because a
    // client may start its search at either.
    for (const std::string &owner : {systemPath, services[0].path}) {
        std::vector<Answered> capabilities =
            query("ai", owner, {"-ac", "CIM_ElementCapabilities", "-arc", "CIM_GroupMaskingMappingCapabilities"});
        ASSERT_EQ(capabilities.size(), 1u);
        EXPECT_NE(capabilities[0].properties["SupportedDeviceGroupFeatures"].find("5"), std::string::npos);
    }

    // From a member to the groups that hold it, stored and derived: a host in a stored group and a view made
    // without groups, a LUN at its place in each group's sequence.
    mustPass("hostgroup-create", {{"host-group-name", "hosts2"}, {"initiator-group-type", "iscsi"}, {"os-type", "linux"}});
    // host2 is now in the stored group hosts2 and also in the view plain, so its hardware ID has
    // to lead to one stored and one derived group.
    mustPass("hostgroup-add", {{"host-group-name", "hosts2"}, {"initiator", host2}});
    // luns2 takes lun0 first and lun1 second. lun0 is second in luns1, so a place kept with the
    // volume instead of with the membership would give a wrong answer for one of the two groups.
    mustPass("lungroup-create", {{"lun-group-name", "luns2"}});
    for (const char *path : {"/vol/vol0/lun0", "/vol/vol0/lun1"})
        mustPass("lungroup-add", {{"lun-group-name", "luns2"}, {"path", path}});
    const std::string hosts2 = groupID("IMG", "hosts2"), luns2 = groupID("DMG", "luns2");
    // The paths of the hardware IDs are taken from the groups' answers, so the walk back starts
    // from exactly what a client was given.
    std::vector<Answered> hardwareIDs;
    for (const std::string &group : {hosts1, hosts2})
        for (Answered &id : query("ain", instanceIDPath("KAVEL_InitiatorMaskingGroup", group),
                                  {"-ac", "CIM_MemberOfCollection", "-arc", "CIM_StorageHardwareID"}))
            hardwareIDs.push_back(std::move(id));
    ASSERT_EQ(hardwareIDs.size(), 2u);
    // Holds entries of host and group joined by a space, so one set comparison covers both hosts
    // and would also show a group reported for the wrong one.
    std::set<std::string> groupsOfHosts;
    // The initiator's name is part of a hardware ID's path, which is how the two IDs are told
    // apart here.
    for (const Answered &id : hardwareIDs)
        for (const std::string &group : keysOf(query("ain", id.path, {"-ac", "CIM_MemberOfCollection"}), "InstanceID"))
            groupsOfHosts.insert((id.path.find("host1") != std::string::npos ? "host1 " : "host2 ") + group);
    // host1 has one entry although it is in the view view1 too: a view made of groups adds no
    // group of its own. host2 has two, one stored and one derived.
    EXPECT_EQ(groupsOfHosts, (std::set<std::string>{"host1 " + hosts1, "host2 " + hosts2, "host2 " + plainHosts}));
    for (const auto &[uuid, expected] :
         {std::pair<std::string, std::set<std::string>>{"uuid-0", {luns1 + " 2", luns2 + " 1"}},
          std::pair<std::string, std::set<std::string>>{"uuid-1", {luns2 + " 2", plainLuns + " 1"}},
          std::pair<std::string, std::set<std::string>>{"uuid-2", {luns1 + " 1"}}}) {
        // An entry is the group's ID, a space and the place. For uuid-1 these are place 2 in
        // luns2, where it was added after lun0, and place 1 in plain's derived group, where it is
        // alone.
        std::set<std::string> places;
        for (const Answered &link : query("ri", Product::volumeObjectPath(uuid), {"-arc", "CIM_OrderedMemberOfCollection"}))
            places.insert(referencedKey(link, "Collection", "InstanceID") + " " + link.properties.at("AssignedSequence"));
        EXPECT_EQ(places, expected) << uuid;
    }
}

TEST_F(GroupMasking, ChangesBehindTheObjectManagersBackAreSeen) {
    makeGroupView();
    // Here this name holds an object path, not the bare instance ID it held in the test before.
    const std::string hosts1 = instanceIDPath("KAVEL_InitiatorMaskingGroup", groupID("IMG", "hosts1"));
    // A lambda so that the same question can be put again after a change. Each use runs wbemcli
    // anew and keeps nothing from the last answer.
    auto members = [&] {
        return valuesOf(query("ai", hosts1, {"-ac", "CIM_MemberOfCollection"}), "StorageID");
    };
    EXPECT_EQ(members(), (std::set<std::string>{host1}));
    // Goes directly to the storage system, so the object manager is not involved in the change. An
    // answer served from what it knew earlier would still show host1 alone.
    mustPass("hostgroup-add", {{"host-group-name", "hosts1"}, {"initiator", host2}});
    EXPECT_EQ(members(), (std::set<std::string>{host1, host2}));
    // The view's hardware IDs follow, as the Masking and Mapping side shows them.
    EXPECT_EQ(valuesOf(query("ai", viewPath("view1"), {"-ac", "CIM_AssociatedPrivilege"}), "StorageID"),
              (std::set<std::string>{host1, host2}));

    // A view taken away leaves its groups, unassociated; a plain view's groups go with it.
    makePlainView();
    // The view is named by its initiator group. Its host group, port group and LUN group are
    // separate objects and stay.
    mustPass("view-destroy", {{"initiator-group-name", "view1"}});
    // The group still holds host2 and a LUN map at this point, and is destroyed with force.
    mustPass("igroup-destroy", {{"initiator-group-name", "plain"}, {"force", "true"}});
    // The stored host group must outlive view1, and the group derived from plain must be gone; one
    // exact set checks both.
    EXPECT_EQ(instanceIDs("CIM_InitiatorMaskingGroup"), (std::set<std::string>{groupID("IMG", "hosts1")}));
    EXPECT_EQ(query("ain", hosts1, {"-ac", "CIM_AssociatedInitiatorMaskingGroup"}).size(), 0u);
    // Calls wbemcli directly because query() expects exit code 0, and here the request must fail.
    EXPECT_EQ(product_->wbemcli("gi", instanceIDPath("KAVEL_InitiatorMaskingGroup", groupID("VIMG", "plain"))).exitCode == 0,
              false);
}

// ---------------------------------------------------------------- the service's methods

using kavel::e2e::KeyBindings;

// Builds the reference for the classes keyed by their system. The last key's name differs by
// class: volumes and views have DeviceID, the iSCSI endpoint has Name.
std::string systemOwnedXml(const std::string &className, const std::string &lastKey, const std::string &value) {
    return kavel::e2e::instanceNameXml(className, {{"SystemCreationClassName", "KAVEL_StorageSystem"},
                                                   {"SystemName", kavel::e2e::systemName},
                                                   {"CreationClassName", className},
                                                   {lastKey, value}});
}

// The reference to the service instance a method is called on. Both services used here take the
// system's own name as their Name, so the class name is all that distinguishes them.
std::string serviceXml(const std::string &className) {
    return kavel::e2e::instanceNameXml(className, {{"Name", kavel::e2e::systemName},
                                                   {"SystemCreationClassName", "KAVEL_StorageSystem"},
                                                   {"SystemName", kavel::e2e::systemName},
                                                   {"CreationClassName", className}});
}

std::string instanceIDXml(const std::string &className, const std::string &instanceID) {
    return kavel::e2e::instanceNameXml(className, {{"InstanceID", instanceID}});
}

using kavel::e2e::referenceParameter;
using kavel::e2e::referencesParameter;
using kavel::e2e::valueParameter;

// What one extrinsic call answered. A call answers a return value or a CIM error, so normally
// either returnValue or error is filled, and the tests check that the right one is.
struct Called {
    // Empty if the answer had no return value, which keeps a CIM error or an unreadable answer
    // from being taken for 0, the value for success.
    std::optional<unsigned> returnValue;
    std::string error;  // the CIM error's description, when the call answered one
    std::map<std::string, std::string> outKeys;  // output reference argument -> its InstanceID or DeviceID
    // The whole answer as received, kept so that a failed check can print it.
    std::string body;
};

// Adds calls of the service's methods over CIM-XML to the fixture. The helpers return references
// as XML text ready to be put into a parameter list, or instance IDs, which instanceIDXml() turns
// into such references.
class GroupMaskingMethods : public GroupMasking {
protected:
    // Parameters are XML fragments simply joined to one string, so a test leaves one out by not
    // adding it. The class defaults to the masking service and is overridden to create hardware
    // IDs.
    Called call(const std::string &method, const std::string &parameters,
                const std::string &serviceClass = "KAVEL_GroupMaskingMappingService") {
        // The client is local to the call, so no client object is shared when a test runs a call
        // on a second thread.
        kavel::e2e::CimXmlClient client(product_->cimUrl(), product_->user(), product_->password());
        kavel::e2e::HttpAnswer answer =
            client.call(method, std::string(kavelNamespace) + ":" + serviceClass,
                        kavel::e2e::methodRequest(method, kavelNamespace, serviceXml(serviceClass), parameters));
        // The body is stored before parsing: if it is not XML, the early return still gives the
        // caller something to print, with returnValue and error left empty.
        Called called;
        called.body = answer.body;
        pugi::xml_document document;
        if (!document.load_string(answer.body.c_str())) return called;
        // pugixml answers a null node when nothing matches, and a null node has no children. An
        // answer without METHODRESPONSE therefore leaves all fields unset instead of crashing.
        pugi::xml_node response = document.select_node("//METHODRESPONSE").node();
        if (pugi::xml_node error = response.child("ERROR")) called.error = error.attribute("DESCRIPTION").value();
        if (pugi::xml_node value = response.child("RETURNVALUE").child("VALUE"))
            called.returnValue = value.text().as_uint();
        // Reads the output references. An output parameter is recorded if its reference has an
        // InstanceID or a DeviceID key; others are left out of outKeys. For a created view,
        // ProtocolController gets a value such as KAVEL_PC:view1.
        for (pugi::xml_node parameter : response.children("PARAMVALUE"))
            for (const char *key : {"InstanceID", "DeviceID"})
                if (pugi::xpath_node found = parameter.select_node(
                        (std::string(".//KEYBINDING[@NAME='") + key + "']/KEYVALUE").c_str()))
                    called.outKeys[parameter.attribute("NAME").value()] = found.node().text().get();
        return called;
    }

    // CreateGroup with its members; the InstanceID of the group made.
    std::string createGroup(const std::string &name, unsigned type, const std::vector<std::string> &members) {
        // The type decides what the members must be: the tests pass 2 with hardware IDs, 3 with
        // endpoints and 4 with volumes. An empty member list is accepted for type 4, which a later
        // test uses.
        Called called = call("CreateGroup", valueParameter("GroupName", "string", name) +
                                                valueParameter("Type", "uint16", std::to_string(type)) +
                                                referencesParameter("Members", members));
        // Only records a failure; the function then returns an empty ID, because operator[] adds a
        // missing key with an empty value.
        EXPECT_EQ(called.returnValue, 0u) << called.body;
        return called.outKeys["MaskingGroup"];
    }

    // The arguments naming a view's three groups (their InstanceIDs).
    static std::string viewGroups(const std::string &hosts, const std::string &ports, const std::string &luns) {
        // Each group is named under the class that fits its kind. The IDs are expected as
        // createGroup() returned them, not as XML.
        return referenceParameter("InitiatorMaskingGroup", instanceIDXml("KAVEL_InitiatorMaskingGroup", hosts)) +
               referenceParameter("TargetMaskingGroup", instanceIDXml("KAVEL_TargetMaskingGroup", ports)) +
               referenceParameter("DeviceMaskingGroup", instanceIDXml("KAVEL_DeviceMaskingGroup", luns));
    }

    // DeleteGroup with Force of a view's three groups, each answered 0.
    void deleteGroupsForcibly(const std::string &hosts, const std::string &ports, const std::string &luns) {
        // The class and the ID must belong together in the reference, so they are paired here.
        // Force matters for a group that is still in a view: without it DeleteGroup refuses, as
        // RefusalsChangeNothing shows.
        for (const auto &[className, id] : {std::pair{"KAVEL_InitiatorMaskingGroup", hosts},
                                            std::pair{"KAVEL_TargetMaskingGroup", ports},
                                            std::pair{"KAVEL_DeviceMaskingGroup", luns}}) {
            Called gone = call("DeleteGroup", referenceParameter("MaskingGroup", instanceIDXml(className, id)) +
                                                  valueParameter("Force", "boolean", "true"));
            EXPECT_EQ(gone.returnValue, 0u) << gone.body;
        }
    }

    // For an initiator the storage system does not know yet: the call goes to the hardware ID
    // service, not the masking service. The reference returned can be used directly as a member.
    std::string hardwareID(const std::string &initiator) {
        Called called = call("CreateStorageHardwareID",
                             valueParameter("StorageID", "string", initiator) + valueParameter("IDType", "uint16", "5"),
                             "KAVEL_StorageHardwareIDManagementService");
        EXPECT_EQ(called.returnValue, 0u) << called.body;
        return instanceIDXml("KAVEL_StorageHardwareID", called.outKeys["HardwareID"]);
    }

    // The hardware ID of an initiator the storage system has.
    std::string hardwareIDOf(const std::string &initiator) {
        // Searches the hardware IDs by initiator name instead of building the ID, so it works for
        // initiators created directly on the storage system. The count() test comes first because
        // at() throws on an absent property.
        for (const Answered &found : query("ei", std::string(kavelNamespace) + ":KAVEL_StorageHardwareID"))
            if (found.properties.count("StorageID") && found.properties.at("StorageID") == initiator)
                return instanceIDXml("KAVEL_StorageHardwareID", kavel::e2e::keyOf(found.path, "InstanceID"));
        // The empty string returned after this would make the next method call fail in some less
        // clear way; the recorded message names the real cause.
        ADD_FAILURE() << "no hardware ID of " << initiator;
        return "";
    }

    std::string portalEndpoint() {
        std::vector<Answered> endpoints = query("ein", std::string(kavelNamespace) + ":KAVEL_iSCSIProtocolEndpoint");
        EXPECT_EQ(endpoints.size(), 1u);
        // at(0) throws if no endpoint was found, which ends the test with a message, where plain
        // indexing would be undefined behaviour.
        return systemOwnedXml("KAVEL_iSCSIProtocolEndpoint", "Name", kavel::e2e::keyOf(endpoints.at(0).path, "Name"));
    }

    // Built without asking whether the volume exists, so that a test can also name one that does
    // not, such as uuid-9.
    static std::string volume(const std::string &uuid) { return systemOwnedXml("KAVEL_StorageVolume", "DeviceID", uuid); }

    // The LUN id each LUN path of the view has on the storage system.
    std::map<std::string, unsigned> mapsOf(const std::string &view) {
        // Reads the simulator's own state, so a check against it does not depend on what the
        // object manager says. Keyed by LUN path: a view in which lun0 has id 5 gives
        // /vol/vol0/lun0 with 5.
        std::map<std::string, unsigned> maps;
        for (const kavel::array::LunMap &map : product_->array().dump().maps)
            if (map.group == view) maps[map.path] = map.lunId;
        return maps;
    }
};

TEST_F(GroupMaskingMethods, AClientMasksAVolumeToANewHostThroughGroups) {
    // start() does not create this host, so the test also covers the step of making an initiator
    // known.
    const std::string host3 = "iqn.1994-05.com.example:host3";
    const std::string hosts = createGroup("hosts1", 2, {hardwareID(host3)});
    const std::string ports = createGroup("ports1", 3, {portalEndpoint()});
    const std::string luns = createGroup("luns1", 4, {volume("uuid-0")});
    EXPECT_EQ(hosts, groupID("IMG", "hosts1"));
    // The three calls must have made real groups on the storage system, not merely answered an ID.
    EXPECT_EQ(product_->array().dump().maskingGroups.size(), 3u);

    // DeviceNumbers are matched to the volumes of the device group, so one volume takes one
    // number. It is 5 here because the number picked without a wish for the first LUN is 0, which
    // would prove nothing.
    Called made = call("CreateMaskingView",
                       valueParameter("ElementName", "string", "web servers") +
                           viewGroups(hosts, ports, luns) +
                           kavel::e2e::stringArrayParameter("DeviceNumbers", {"5"}));
    ASSERT_EQ(made.returnValue, 0u) << made.body;
    // The view's name is taken from the DeviceID that was answered, not from ElementName, and is
    // the key to the storage system's state in the checks below.
    const std::string view = kavel::e2e::groupOfDeviceID(made.outKeys["ProtocolController"]);
    ASSERT_EQ(product_->array().dump().views.size(), 1u);
    // Confirms that the answered name is that of the view really made; mapsOf() would otherwise
    // look for maps of a view that is not there.
    EXPECT_EQ(product_->array().dump().views[0].group, view);
    EXPECT_EQ(mapsOf(view), (std::map<std::string, unsigned>{{"/vol/vol0/lun0", 5}}));
    // The Masking and Mapping side sees the view, its host and its LUN at the number asked for.
    std::vector<Answered> units = query("ri", viewPath(view), {"-arc", "CIM_ProtocolControllerForUnit"});
    ASSERT_EQ(units.size(), 1u);
    EXPECT_EQ(units[0].properties["DeviceNumber"], "5");
    EXPECT_EQ(valuesOf(query("ai", viewPath(view), {"-ac", "CIM_AssociatedPrivilege"}), "StorageID"),
              (std::set<std::string>{host3}));
    EXPECT_EQ(keysOf(query("ain", viewPath(view), {"-ac", "CIM_AssociatedDeviceMaskingGroup"}), "InstanceID"),
              (std::set<std::string>{luns}));

    // No device number is given, so the choice is left to the product. For this reason only the
    // number of LUN maps is checked after it.
    Called added = call("AddMembers", referenceParameter("MaskingGroup", instanceIDXml("KAVEL_DeviceMaskingGroup", luns)) +
                                          referencesParameter("Members", {volume("uuid-1")}));
    EXPECT_EQ(added.returnValue, 0u) << added.body;
    EXPECT_EQ(mapsOf(view).size(), 2u);
    // The change is made to the group, and the view must follow: the map of lun0 disappears
    // although no call named the view.
    Called removed = call("RemoveMembers", referenceParameter("MaskingGroup", instanceIDXml("KAVEL_DeviceMaskingGroup", luns)) +
                                               referencesParameter("Members", {volume("uuid-0")}));
    EXPECT_EQ(removed.returnValue, 0u) << removed.body;
    EXPECT_EQ(mapsOf(view).count("/vol/vol0/lun0"), 0u);
    EXPECT_EQ(mapsOf(view).count("/vol/vol0/lun1"), 1u);

    // The controller's full reference has to be built again here, since outKeys keeps just the
    // DeviceID.
    Called deleted = call("DeleteMaskingView", referenceParameter("ProtocolController",
                                                                  systemOwnedXml("KAVEL_SCSIProtocolController", "DeviceID",
                                                                                 made.outKeys["ProtocolController"])));
    EXPECT_EQ(deleted.returnValue, 0u) << deleted.body;
    EXPECT_TRUE(product_->array().dump().views.empty());
    // Deleting the view must not delete its groups, so all three are still there to be removed by
    // the calls that follow.
    EXPECT_EQ(product_->array().dump().maskingGroups.size(), 3u);
    deleteGroupsForcibly(hosts, ports, luns);
    EXPECT_TRUE(product_->array().dump().maskingGroups.empty());
}

// A view holds one group of each kind: ModifyMaskingView's Add Group with Force puts another group in its
// place, the view follows it (device numbers honoured), and the capabilities say so.
TEST_F(GroupMaskingMethods, AViewTakesAnotherGroupInThePlaceOfItsOwn) {
    // view1 starts with host1, ports1 and the LUNs lun2 and lun0. The replacements below have no
    // member in common with it, so a leftover of the old group would be visible.
    makeGroupView();
    const std::string view1 = systemOwnedXml("KAVEL_SCSIProtocolController", "DeviceID", "KAVEL_PC:view1");
    // Operation 2 is the adding one. Force is always sent, as a view already has a group of the
    // kind; without it the answer is 6, as RefusalsChangeNothing checks.
    auto modify = [&](const std::string &group, const std::string &extra) {
        return call("ModifyMaskingView", valueParameter("Operation", "uint16", "2") +
                                             referenceParameter("ProtocolController", view1) +
                                             referenceParameter("MaskingGroup", group) +
                                             valueParameter("Force", "boolean", "true") + extra);
    };
    const std::string luns2 = createGroup("luns2", 4, {volume("uuid-1")});
    Called lunsSet = modify(instanceIDXml("KAVEL_DeviceMaskingGroup", luns2),
                            kavel::e2e::stringArrayParameter("DeviceNumbers", {"7"}));
    EXPECT_EQ(lunsSet.returnValue, 0u) << lunsSet.body;
    // The map is compared whole: lun1 is there at the 7 asked for, and the maps of lun2 and lun0
    // from the old group are gone.
    EXPECT_EQ(mapsOf("view1"), (std::map<std::string, unsigned>{{"/vol/vol0/lun1", 7}}));
    EXPECT_EQ(keysOf(query("ain", viewPath("view1"), {"-ac", "CIM_AssociatedDeviceMaskingGroup"}), "InstanceID"),
              (std::set<std::string>{luns2}));

    // Replaces the second kind of group in the same view, without device numbers, so that the swap
    // of hosts is seen to leave the LUN group set before in place.
    const std::string hosts2 = createGroup("hosts2", 2, {hardwareIDOf(host2)});
    Called hostsSet = modify(instanceIDXml("KAVEL_InitiatorMaskingGroup", hosts2), "");
    EXPECT_EQ(hostsSet.returnValue, 0u) << hostsSet.body;
    // One copy of the state serves all checks below, so they describe the same moment.
    const kavel::array::State state = product_->array().dump();
    ASSERT_EQ(state.views.size(), 1u);
    // The fields are the view, its host group, port group and LUN group. ports1 is unchanged,
    // because ModifyMaskingView replaces just the group of the kind it was given.
    EXPECT_EQ(state.views[0], (kavel::array::View{"view1", "hosts2", "ports1", "luns2"}));
    // The view's own initiator group keeps the name view1; its members must have been exchanged,
    // so host2 has to stand there alone and host1 must be gone.
    auto view = std::find_if(state.groups.begin(), state.groups.end(), [](auto &g) { return g.name == "view1"; });
    ASSERT_NE(view, state.groups.end());
    EXPECT_EQ(view->members, (std::vector<std::string>{host2}));

    std::vector<Answered> capabilities =
        query("ei", std::string(kavelNamespace) + ":KAVEL_GroupMaskingMappingCapabilities");
    ASSERT_EQ(capabilities.size(), 1u);
    EXPECT_EQ(capabilities[0].properties["SupportedSynchronousActions"], "19,20,21,22,23,24,25");
    EXPECT_EQ(capabilities[0].properties["ClientSelectableDeviceNumbers"], "true");
}

TEST_F(GroupMaskingMethods, RefusalsChangeNothing) {
    makeGroupView();
    // Needed for the cases about derived groups and about a view made without groups.
    makePlainView();
    const std::string hosts1 = instanceIDXml("KAVEL_InitiatorMaskingGroup", groupID("IMG", "hosts1"));
    const std::string luns1 = instanceIDXml("KAVEL_DeviceMaskingGroup", groupID("DMG", "luns1"));
    const std::string ports1 = instanceIDXml("KAVEL_TargetMaskingGroup", groupID("TMG", "ports1"));
    // A well-formed ID of the right class and system, for which no group exists, so the refusal is
    // about the missing group and not about a malformed reference.
    const std::string missing = instanceIDXml("KAVEL_DeviceMaskingGroup", groupID("DMG", "nosuch"));
    const std::string host2ID = hardwareIDOf(host2);
    // Left empty on purpose: adding host1, which hosts1 already holds, can then be refused only
    // because of that other group, not because it is a member here.
    mustPass("hostgroup-create", {{"host-group-name", "hosts2"}, {"initiator-group-type", "iscsi"}, {"os-type", "linux"}});
    const std::string hosts2 = instanceIDXml("KAVEL_InitiatorMaskingGroup", groupID("IMG", "hosts2"));
    const std::string otherSystemHost = instanceIDXml("KAVEL_StorageHardwareID", "KAVEL:other:HWID:x");
    const std::string plainLuns = instanceIDXml("KAVEL_DeviceMaskingGroup", groupID("VDMG", "plain"));
    // The type is passed as text so that a case can send a number that is no group type, such as
    // 5.
    auto group = [](const std::string &name, const std::string &type) {
        return valueParameter("GroupName", "string", name) + valueParameter("Type", "uint16", type);
    };
    const std::string view1 = systemOwnedXml("KAVEL_SCSIProtocolController", "DeviceID", "KAVEL_PC:view1");
    const std::string plainView = systemOwnedXml("KAVEL_SCSIProtocolController", "DeviceID", "KAVEL_PC:plain");
    // A group that is in no view, holding a LUN that view1 lacks, so it can stand for a legitimate
    // replacement that is refused for a missing Force or for bad device numbers.
    mustPass("lungroup-create", {{"lun-group-name", "luns2"}});
    mustPass("lungroup-add", {{"lun-group-name", "luns2"}, {"path", "/vol/vol0/lun1"}});
    const std::string luns2 = instanceIDXml("KAVEL_DeviceMaskingGroup", groupID("DMG", "luns2"));
    // Leaves Force out; a case that needs it adds the fragment below. Thus the same operation can
    // be tried with and without it.
    auto modify = [&](const char *operation, const std::string &view, const std::string &group) {
        return valueParameter("Operation", "uint16", operation) + referenceParameter("ProtocolController", view) +
               referenceParameter("MaskingGroup", group);
    };
    const std::string force = valueParameter("Force", "boolean", "true");
    // The service puts its class name before its error texts, and the expected texts are compared
    // whole, so the prefix is part of them.
    const std::string service = "KAVEL_GroupMaskingMappingService: ";
    // Each refusal answers a return value, or a CIM error that tells the client what to change.
    struct Case {
        // Names the case in failure output, through SCOPED_TRACE in the loop.
        const char *what;
        const char *method;
        std::string parameters;
        // Without a value the call must answer a CIM error and no return value. With one, for
        // example 5, error must be empty: the two columns are checked together, so a refusal
        // cannot slip from one form to the other.
        std::optional<unsigned> answer;
        // The complete description expected. For the device number 4096 it names the range 0 to
        // 4095, so 4096 is the first number beyond the limit, and a correct bound is tested
        // exactly there.
        std::string error;
    } cases[] = {
        {"an unknown group type", "CreateGroup", group("g", "5") + referencesParameter("Members", {host2ID}), 5, ""},
        {"an initiator group without a member to type it", "CreateGroup", group("g", "2"), 5, ""},
        {"a hardware ID in a device group", "CreateGroup", group("g", "4") + referencesParameter("Members", {host2ID}), 5, ""},
        {"a volume in an initiator group", "CreateGroup", group("g", "2") + referencesParameter("Members", {volume("uuid-1")}), 5, ""},
        {"a member of another system", "CreateGroup", group("g", "2") + referencesParameter("Members", {otherSystemHost}), 5, ""},
        {"a volume that does not exist", "CreateGroup", group("g", "4") + referencesParameter("Members", {volume("uuid-9")}), 5, ""},
        {"hosts that need not share LUN ids", "CreateGroup",
         group("g", "2") + referencesParameter("Members", {host2ID}) +
             valueParameter("ConsistentLogicalUnitNumber", "boolean", "false"), 5, ""},
        {"a name another host group has", "CreateGroup", group("hosts1", "2") + referencesParameter("Members", {host2ID}),
         std::nullopt, service + "GroupName \"hosts1\" is already the name of a KAVEL_InitiatorMaskingGroup"},
        {"a name another device group has", "CreateGroup", group("luns1", "4"), std::nullopt,
         service + "GroupName \"luns1\" is already the name of a KAVEL_DeviceMaskingGroup"},
        {"a name another target group has", "CreateGroup", group("ports1", "3"), std::nullopt,
         service + "GroupName \"ports1\" is already the name of a KAVEL_TargetMaskingGroup"},
        {"a name the storage system cannot take", "CreateGroup", group("a b", "2") + referencesParameter("Members", {host2ID}), 5, ""},
        {"a missing group", "AddMembers", referenceParameter("MaskingGroup", missing) + referencesParameter("Members", {volume("uuid-1")}), 5, ""},
        {"an initiator of another host group", "AddMembers",
         referenceParameter("MaskingGroup", hosts2) + referencesParameter("Members", {hardwareIDOf(host1)}), 6, ""},
        {"a member already in the group", "AddMembers",
         referenceParameter("MaskingGroup", hosts1) + referencesParameter("Members", {hardwareIDOf(host1)}), 5, ""},
        {"device numbers for the wrong count", "AddMembers",
         referenceParameter("MaskingGroup", luns1) + referencesParameter("Members", {volume("uuid-1")}) +
             kavel::e2e::stringArrayParameter("DeviceNumbers", {"7", "8"}),
         std::nullopt, service + "DeviceNumbers size is not equal to Members size."},
        {"a device number out of range", "AddMembers",
         referenceParameter("MaskingGroup", luns1) + referencesParameter("Members", {volume("uuid-1")}) +
             kavel::e2e::stringArrayParameter("DeviceNumbers", {"4096"}),
         std::nullopt, service + "DeviceNumbers element \"4096\" is not a number from 0 to 4095"},
        {"a device number that is not decimal", "AddMembers",
         referenceParameter("MaskingGroup", luns1) + referencesParameter("Members", {volume("uuid-1")}) +
             kavel::e2e::stringArrayParameter("DeviceNumbers", {"0x5"}),
         std::nullopt, service + "DeviceNumbers element \"0x5\" is not a number from 0 to 4095"},
        {"device numbers for hosts", "AddMembers",
         referenceParameter("MaskingGroup", hosts2) + referencesParameter("Members", {host2ID}) +
             kavel::e2e::stringArrayParameter("DeviceNumbers", {"1"}),
         std::nullopt, service + "DeviceNumbers are given for a group of volumes only"},
        {"a device number in use in the view", "AddMembers",
         referenceParameter("MaskingGroup", luns1) + referencesParameter("Members", {volume("uuid-1")}) +
             kavel::e2e::stringArrayParameter("DeviceNumbers", {"0"}),
         std::nullopt, service + "DeviceNumber 0 is already in use in the view"},
        {"a device number a host of the view sees another LUN at", "AddMembers",
         referenceParameter("MaskingGroup", luns1) + referencesParameter("Members", {volume("uuid-1")}) +
             kavel::e2e::stringArrayParameter("DeviceNumbers", {"5"}),
         std::nullopt, service + "DeviceNumber 5 is already in use for a host of the view through another view"},
        {"a view's device numbers for the wrong count", "CreateMaskingView",
         referenceParameter("InitiatorMaskingGroup", hosts1) + referenceParameter("TargetMaskingGroup", ports1) +
             referenceParameter("DeviceMaskingGroup", luns1) + kavel::e2e::stringArrayParameter("DeviceNumbers", {"1"}),
         std::nullopt, service + "DeviceNumbers size is not equal to DeviceMaskingGroup size."},
        {"a view's device number twice", "CreateMaskingView",
         referenceParameter("InitiatorMaskingGroup", hosts1) + referenceParameter("TargetMaskingGroup", ports1) +
             referenceParameter("DeviceMaskingGroup", luns1) + kavel::e2e::stringArrayParameter("DeviceNumbers", {"3", "3"}),
         std::nullopt, service + "DeviceNumbers gives 3 for more than one LUN"},
        {"a member not in the group", "RemoveMembers",
         referenceParameter("MaskingGroup", luns1) + referencesParameter("Members", {volume("uuid-1")}), 5, ""},
        {"a group in a view, not forced", "DeleteGroup", referenceParameter("MaskingGroup", luns1), std::nullopt,
         service + "MaskingGroup is in the masking view \"view1\": Force true deletes the view with the group"},
        {"a group that goes with its view", "DeleteGroup", referenceParameter("MaskingGroup", plainLuns), 5, ""},
        {"a derived group in a new view", "CreateMaskingView",
         referenceParameter("InitiatorMaskingGroup", hosts1) + referenceParameter("TargetMaskingGroup", ports1) +
             referenceParameter("DeviceMaskingGroup", plainLuns), 5, ""},
        {"a view without its device group", "CreateMaskingView",
         referenceParameter("InitiatorMaskingGroup", hosts1) + referenceParameter("TargetMaskingGroup", ports1),
         std::nullopt, service + "a view needs a DeviceMaskingGroup"},
        {"a view without its initiator group", "CreateMaskingView",
         referenceParameter("TargetMaskingGroup", ports1) + referenceParameter("DeviceMaskingGroup", luns1),
         std::nullopt, service + "a view needs an InitiatorMaskingGroup"},
        {"a view that does not exist", "DeleteMaskingView",
         referenceParameter("ProtocolController", systemOwnedXml("KAVEL_SCSIProtocolController", "DeviceID", "KAVEL_PC:nosuch")), 5, ""},
        {"an operation that is neither add nor remove", "ModifyMaskingView", modify("4", view1, luns2) + force, 5, ""},
        {"a view's own group taken away", "ModifyMaskingView", modify("3", view1, luns1), 1, ""},
        {"a group taken from a view it is not in", "ModifyMaskingView", modify("3", view1, luns2), 5, ""},
        {"a group added to the view it is in", "ModifyMaskingView", modify("2", view1, luns1) + force, 5, ""},
        {"a group in the place of the view's own, not forced", "ModifyMaskingView", modify("2", view1, luns2), 6, ""},
        {"a group added to a view made without groups", "ModifyMaskingView", modify("2", plainView, luns2) + force, 1, ""},
        {"a derived group added to a view", "ModifyMaskingView", modify("2", view1, plainLuns) + force, 5, ""},
        {"a missing view", "ModifyMaskingView",
         modify("2", systemOwnedXml("KAVEL_SCSIProtocolController", "DeviceID", "KAVEL_PC:nosuch"), luns2) + force, 5, ""},
        {"device numbers for the wrong count in the view", "ModifyMaskingView",
         modify("2", view1, luns2) + force + kavel::e2e::stringArrayParameter("DeviceNumbers", {"1", "2"}),
         std::nullopt, service + "DeviceNumbers size is not equal to MaskingGroup size."},
        {"a device number a host of the view sees another LUN at, for the view's new group", "ModifyMaskingView",
         modify("2", view1, luns2) + force + kavel::e2e::stringArrayParameter("DeviceNumbers", {"5"}),
         std::nullopt, service + "DeviceNumber 5 is already in use for a host of the view through another view"},
    };
    // host1 of view1 sees lun0 at LUN id 5 through another view.
    mustPass("igroup-create", {{"initiator-group-name", "other"}, {"initiator-group-type", "iscsi"}, {"os-type", "linux"}});
    // The same host in a second initiator group is what makes LUN id 5 taken for view1, although
    // view1 itself has no LUN at 5. The cases that ask for 5 depend on this and on the lun-id in
    // the next request.
    mustPass("igroup-add", {{"initiator-group-name", "other"}, {"initiator", host1}});
    mustPass("lun-map", {{"initiator-group", "other"}, {"path", "/vol/vol0/lun0"}, {"lun-id", "5"}});
    // Must come after the last of the preparation, including the group made just above; taken
    // earlier, it would differ from the state after the very first case.
    const kavel::array::State before = product_->array().dump();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Called called = call(c.method, c.parameters);
        // Compares an optional with an optional, so a missing return value is equal only to an
        // expected std::nullopt.
        EXPECT_EQ(called.returnValue, c.answer) << called.body;
        EXPECT_EQ(called.error, c.error) << called.body;
        // Checked after each case and not once at the end, so the trace names the case that
        // changed something. The cases share one product, and each of them counts on the ones
        // before it having left the state alone.
        EXPECT_EQ(product_->array().dump(), before);
    }
}

TEST_F(GroupMaskingMethods, AStorageFaultPartWayLeavesNothingBehind) {
    // A third host, because the failure is to strike at the third member, when two have already
    // been added.
    mustPass("initiator-create", {{"name", "iqn.1994-05.com.example:host3"}, {"type", "iscsi"}, {"os-type", "linux"}});
    // Taken before the hardware IDs are looked up and before the call, so it is the state that
    // must be restored exactly.
    const kavel::array::State before = product_->array().dump();
    const std::vector<std::string> members{hardwareIDOf(host1), hardwareIDOf(host2),
                                           hardwareIDOf("iqn.1994-05.com.example:host3")};
    // Lets two hostgroup-add requests pass and fails the third. By then the group exists with
    // host1 and host2 in it, so simply stopping would leave it behind.
    product_->array().armFault({"hostgroup-add", 3, kavel::array::FaultMode::Fail, kavel::array::kInternalError, "disk full"});
    Called called = call("CreateGroup", valueParameter("GroupName", "string", "hosts9") +
                                            valueParameter("Type", "uint16", "2") + referencesParameter("Members", members));
    // Accepts a CIM error as well as a return value other than 0; only a report of success would
    // be wrong.
    EXPECT_FALSE(called.returnValue.has_value() && *called.returnValue == 0) << called.body;
    // The storage system's own reason must reach the client, not just the fact of a failure.
    EXPECT_NE(called.error.find("disk full"), std::string::npos) << called.body;
    EXPECT_EQ(product_->array().dump(), before);
}

// Counts the requests of one name that the simulator has logged, adding each comparison as 0 or 1.
// The tests use it to see how often a change was sent, which the final state alone would not show.
size_t requestsNamed(kavel::array::Simulator &array, const std::string &name) {
    size_t count = 0;
    for (const auto &request : array.requestLog()) count += request.name == name;
    return count;
}

// ModifyInstance of a group's writable properties is a change of the storage system's group (its *-set);
// what cannot be changed is refused with its reason and nothing changed.
TEST_F(GroupMaskingMethods, AGroupsWritablePropertiesAreChangedOnTheStorageSystem) {
    makeGroupView();
    makePlainView();
    // Returns a copy of the group as the storage system has it. Names are compared without regard
    // to kind, which suffices here because hosts1, ports1 and luns1 all differ.
    auto stored = [&](const std::string &name) {
        for (const kavel::array::MaskingGroup &group : product_->array().dump().maskingGroups)
            if (group.name == name) return group;
        ADD_FAILURE() << "no group " << name;
        return kavel::array::MaskingGroup{};
    };
    const std::string hosts = instanceIDPath("KAVEL_InitiatorMaskingGroup", groupID("IMG", "hosts1"));
    // The three values all differ from what makeGroupView() set up: DeleteOnEmpty was true and
    // DeleteWhenBecomesUnassociated was false. A property that was silently ignored would be
    // noticed.
    CommandResult changed =
        product_->wbemcli("mi", hosts, {"ElementName=\"Web hosts\",DeleteOnEmpty=false,DeleteWhenBecomesUnassociated=true"});
    ASSERT_EQ(changed.exitCode, 0) << changed.out << changed.err;
    kavel::array::MaskingGroup group = stored("hosts1");
    EXPECT_EQ(group.elementName, "Web hosts");
    EXPECT_FALSE(group.deleteOnEmpty);
    EXPECT_TRUE(group.deleteWhenUnassociated);
    // Reads the group again through the object manager, since the change must show there as well
    // as on the storage system.
    std::vector<Answered> shown = query("gi", hosts);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].properties["ElementName"], "Web hosts");
    EXPECT_EQ(shown[0].properties["DeleteWhenBecomesUnassociated"], "true");
    const std::string luns = instanceIDPath("KAVEL_DeviceMaskingGroup", groupID("DMG", "luns1"));
    changed = product_->wbemcli("mi", luns, {"ElementName=\"Build LUNs\""});
    ASSERT_EQ(changed.exitCode, 0) << changed.out << changed.err;
    EXPECT_EQ(stored("luns1").elementName, "Build LUNs");
    // Three properties were changed, but one request is expected: they travel together, so the
    // group is not left with half of them.
    EXPECT_EQ(requestsNamed(product_->array(), "hostgroup-set"), 1u);
    EXPECT_EQ(requestsNamed(product_->array(), "lungroup-set"), 1u);
    // What a group shows already is nothing to change.
    changed = product_->wbemcli("mi", luns, {"ElementName=\"Build LUNs\",DeleteOnEmpty=false"});
    EXPECT_EQ(changed.exitCode, 0) << changed.out << changed.err;
    // Still 1 from the first change of luns1. Both values equal what the group has, DeleteOnEmpty
    // by default, so the call succeeds without sending a request.
    EXPECT_EQ(requestsNamed(product_->array(), "lungroup-set"), 1u);

    struct Case {
        const char *what;
        std::string path;
        std::string assignment;
        // Looked for as part of the output, so that whatever wbemcli prints around it does not
        // matter.
        std::string reason;
    } cases[] = {
        {"hosts that need not share LUN ids", hosts, "ConsistentLogicalUnitNumber=false",
         "ConsistentLogicalUnitNumber must be true: the hosts of a view always share their LUN ids"},
        {"a group derived from a view made without groups", instanceIDPath("KAVEL_DeviceMaskingGroup", groupID("VDMG", "plain")),
         "ElementName=\"x\"", "the groups of a view made without groups have no settings of their own"},
        {"a group that does not exist", instanceIDPath("KAVEL_DeviceMaskingGroup", groupID("DMG", "nosuch")),
         "ElementName=\"x\"", "no KAVEL_DeviceMaskingGroup of that name"},
    };
    // Taken after the successful changes above, which are part of the state the refused ones must
    // preserve.
    const kavel::array::State before = product_->array().dump();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        CommandResult refused = product_->wbemcli("mi", c.path, {c.assignment});
        EXPECT_NE(refused.exitCode, 0) << refused.out;
        // Both output streams are searched, so the check does not depend on which of them wbemcli
        // uses for the reason.
        EXPECT_NE((refused.out + refused.err).find(c.reason), std::string::npos) << refused.out << refused.err;
        EXPECT_EQ(product_->array().dump(), before);
    }
    // Properties that are not writable are taken as read from a whole instance, but not asked to change.
    const std::string description = "<INSTANCE CLASSNAME=\"KAVEL_InitiatorMaskingGroup\"><PROPERTY NAME=\"Description\" "
                                    "TYPE=\"string\"><VALUE>x</VALUE></PROPERTY></INSTANCE>";
    // This request is written as CIM-XML by hand, so that its PropertyList explicitly names
    // Description, the property that is not writable.
    kavel::e2e::CimXmlClient client(product_->cimUrl(), product_->user(), product_->password());
    kavel::e2e::PullAnswer refused = kavel::e2e::parsePullAnswer(
        client
            .call("ModifyInstance", kavelNamespace,
                  kavel::e2e::intrinsicRequest(
                      "ModifyInstance", kavelNamespace,
                      kavel::e2e::intrinsicParameter(
                          "ModifiedInstance", "<VALUE.NAMEDINSTANCE>" +
                                                  instanceIDXml("KAVEL_InitiatorMaskingGroup", groupID("IMG", "hosts1")) +
                                                  description + "</VALUE.NAMEDINSTANCE>") +
                          kavel::e2e::intrinsicParameter("PropertyList", "<VALUE.ARRAY><VALUE>Description</VALUE></VALUE.ARRAY>")))
            .body);
    // The message must list the writable properties, so a client learns what it may send instead.
    EXPECT_NE(refused.errorDescription.find("Description cannot be changed: the writable properties of "
                                            "KAVEL_InitiatorMaskingGroup are ElementName, DeleteOnEmpty, "
                                            "DeleteWhenBecomesUnassociated and ConsistentLogicalUnitNumber"),
              std::string::npos)
        << refused.errorDescription;
    EXPECT_EQ(product_->array().dump(), before);
}

// An object manager killed (SIGKILL) in the middle of a CreateGroup leaves a half-made group; after the
// restart, the next call that may change the storage system takes it away first.
TEST_F(GroupMaskingMethods, AGroupHalfMadeWhenTheObjectManagerWasKilledIsTakenAwayAfterTheRestart) {
    const std::string host3 = "iqn.1994-05.com.example:host3";
    mustPass("initiator-create", {{"name", host3}, {"type", "iscsi"}, {"os-type", "linux"}});
    const std::vector<std::string> members{hardwareIDOf(host1), hardwareIDOf(host2), hardwareIDOf(host3)};
    // Long enough for the loop below, which looks every 10 ms, to see the request and for the kill
    // to fall while it is still being worked on.
    constexpr unsigned latencyMs = 1500;
    // Delays the third hostgroup-add and does not fail it. When the process is killed the group
    // exists with two members, and the third request is on its way.
    product_->array().armFault({"hostgroup-add", 3, kavel::array::FaultMode::Latency, 0, "", latencyMs});
    // The call blocks until it is answered or the connection breaks, so it runs on a thread of its
    // own while the test kills the server. Its result is not looked at, since no useful answer can
    // come.
    std::thread client([&] {
        call("CreateGroup", valueParameter("GroupName", "string", "hosts9") + valueParameter("Type", "uint16", "2") +
                                referencesParameter("Members", members));
    });
    // Bounds the wait: if the third request never comes, the loop ends after 30 seconds and the
    // count below fails, instead of the test hanging.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (requestsNamed(product_->array(), "hostgroup-add") < 3 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    product_->killAndRestartServer();
    // Joined before the first ASSERT. An ASSERT that returned from the test with the thread still
    // joinable would make its destructor call std::terminate.
    client.join();
    // Exactly three: fewer would mean the kill did not come at the intended moment, more that
    // something was sent again.
    ASSERT_EQ(requestsNamed(product_->array(), "hostgroup-add"), 3u) << product_->serverLog();
    // The storage system carries out the request it was working on when its client died.
    std::this_thread::sleep_for(std::chrono::milliseconds(latencyMs + 300));
    // Confirms the situation the test needs. Without the half-made group there would be nothing to
    // repair, and the checks after it would pass for no reason.
    ASSERT_EQ(product_->array().dump().maskingGroups.size(), 1u) << "the killed call left no group behind";
    // The restarted server is asked to read, and the unfinished group must still be listed:
    // undoing is left to the next call that may change something.
    EXPECT_EQ(instanceIDs("KAVEL_InitiatorMaskingGroup").count(groupID("IMG", "hosts9")), 1u)
        << "a read undid the killed call";

    // This is that next call. It has nothing to do with hosts9, so the repair cannot come from
    // handling the same group.
    const std::string luns = createGroup("luns8", 4, {volume("uuid-2")});
    const kavel::array::State state = product_->array().dump();
    // One group in all means that hosts9 is gone and luns8, made after the repair, has stayed.
    ASSERT_EQ(state.maskingGroups.size(), 1u);
    EXPECT_EQ(state.maskingGroups[0].name, "luns8");
    // The log line shows that the group was removed by the undoing of the recorded call and not by
    // some other way.
    EXPECT_NE(product_->serverLog().find("Undid the unfinished CreateGroup call"), std::string::npos)
        << product_->serverLog();
}

// The connection to the storage system closes while CreateMaskingView makes the view: the storage system
// made it before the connection closed, or not. Either way the request reaches it once, and the call's
// answer and the storage system agree, also after the next call has run the journal's repairs.
TEST_F(GroupMaskingMethods, AViewWhoseAnswerWasLostIsMadeOnceAndAnsweredAsItIs) {
    struct Case {
        const char *what;
        kavel::array::FaultMode mode;
        // What the storage system really did, which decides the answer, the number of views and
        // the clean-up expected in the loop.
        bool carriedOut;
    } cases[] = {
        {"made, then the connection closed", kavel::array::FaultMode::LostAnswer, true},
        {"the connection closed before it was made", kavel::array::FaultMode::Close, false},
    };
    // The groups are made once and serve both cases, which works because the loop ends by
    // destroying whatever view was made.
    const std::string hosts = createGroup("hosts1", 2, {hardwareIDOf(host1)});
    const std::string ports = createGroup("ports1", 3, {portalEndpoint()});
    const std::string luns = createGroup("luns1", 4, {volume("uuid-0")});
    const std::string view = viewGroups(hosts, ports, luns);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Starts the count of requests at zero for this case; otherwise the view-create of the
        // first case would be counted in the second.
        product_->array().clearLog();
        product_->array().armFault({"view-create", 1, c.mode});
        Called made = call("CreateMaskingView", view);
        // A change whose answer was lost may have been carried out. Sending it again could make a
        // second view or end in a refusal, so it must be sent once and its outcome found by other
        // means.
        EXPECT_EQ(requestsNamed(product_->array(), "view-create"), 1u) << "the change was sent again";
        // Success must be reported exactly when the view exists: in the first case although the
        // answer was lost, in the second not.
        EXPECT_EQ(made.returnValue.has_value() && *made.returnValue == 0, c.carriedOut) << made.body;
        EXPECT_EQ(product_->array().dump().views.size(), c.carriedOut ? 1u : 0u);
        // The next call that may change the storage system repairs what the journal holds: nothing here.
        createGroup(std::string("spare-") + (c.carriedOut ? "1" : "2"), 4, {});
        // Read again after the spare group was made, because a repair that wrongly undid the view
        // would show only now.
        const kavel::array::State after = product_->array().dump();
        ASSERT_EQ(after.views.size(), c.carriedOut ? 1u : 0u);
        if (c.carriedOut) {
            // The ID given to the client must be that of the view that exists, although the
            // storage system's own answer never arrived.
            EXPECT_EQ(after.views[0].group, kavel::e2e::groupOfDeviceID(made.outKeys["ProtocolController"]));
        }
        // Makes the next case start without a view, with the same three groups free to be used.
        for (const kavel::array::View &left : after.views) mustPass("view-destroy", {{"initiator-group-name", left.group}});
    }
}

// A RemoveMembers that fails part way gives the LUNs it took back to the view at the ids the hosts saw
// them at, for a LUN group of a view and for the device group derived from a view made without groups.
TEST_F(GroupMaskingMethods, LunsAFailedRemovalTookComeBackAtTheirIds) {
    // luns1 holds uuid-2 and uuid-0, and plain holds uuid-1. Each case therefore adds a volume
    // that its view does not have yet.
    makeGroupView();
    makePlainView();
    struct Case {
        const char *what;
        std::string group;
        std::string view;
        const char *atSeven;  // the volume added at LUN id 7, then removed first
        const char *other;    // the one whose removal fails
        const char *removal;  // the request of each LUN's removal
    } cases[] = {
        {"a LUN group of a view", instanceIDXml("KAVEL_DeviceMaskingGroup", groupID("DMG", "luns1")), "view1",
         "uuid-1", "uuid-2", "lungroup-remove"},
        {"a view made without groups", instanceIDXml("KAVEL_DeviceMaskingGroup", groupID("VDMG", "plain")), "plain",
         "uuid-0", "uuid-1", "lun-unmap"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The number 7 is one the storage system would not pick by itself for the next LUN here,
        // so a LUN restored without its old id would come back at another one.
        Called added = call("AddMembers", referenceParameter("MaskingGroup", c.group) +
                                              kavel::e2e::stringArrayParameter("DeviceNumbers", {"7"}) +
                                              referencesParameter("Members", {volume(c.atSeven)}));
        ASSERT_EQ(added.returnValue, 0u) << added.body;
        // Taken after the addition, so it contains the LUN at 7 and the ids the other LUNs were
        // given.
        const std::map<std::string, unsigned> before = mapsOf(c.view);
        // The first removal succeeds and the second fails. In the first case uuid-1 is already out
        // of luns1 when the removal of uuid-2 fails, so uuid-1 has to be put back.
        product_->array().armFault({c.removal, 2, kavel::array::FaultMode::Fail, kavel::array::kInternalError, "disk full"});
        Called removed = call("RemoveMembers", referenceParameter("MaskingGroup", c.group) +
                                                   referencesParameter("Members", {volume(c.atSeven), volume(c.other)}));
        EXPECT_NE(removed.error.find("disk full"), std::string::npos) << removed.body;
        // Compares paths with their ids, not merely the set of LUNs: a host that finds a LUN at
        // another number would take it for a different device.
        EXPECT_EQ(mapsOf(c.view), before) << "the LUN at id 7 came back elsewhere";
        // Removes the armed failure so that it cannot affect the requests of the next case or of
        // TearDown.
        product_->array().clearFaults();
    }
}

TEST_F(GroupMaskingMethods, AViewMadeWithoutGroupsIsChangedThroughTheGroupsDerivedFromIt) {
    makePlainView();
    // All three IDs carry the name of the view, since the groups exist on the storage system only
    // as parts of its initiator group.
    const std::string hosts = instanceIDXml("KAVEL_InitiatorMaskingGroup", groupID("VIMG", "plain"));
    const std::string luns = instanceIDXml("KAVEL_DeviceMaskingGroup", groupID("VDMG", "plain"));
    const std::string ports = instanceIDXml("KAVEL_TargetMaskingGroup", groupID("VTMG", "plain"));
    // For a derived device group, adding a member has to become a LUN map of the initiator group,
    // as there is no LUN group to add it to.
    Called added = call("AddMembers", referenceParameter("MaskingGroup", luns) +
                                          referencesParameter("Members", {volume("uuid-2")}) +
                                          kavel::e2e::stringArrayParameter("DeviceNumbers", {"9"}));
    EXPECT_EQ(added.returnValue, 0u) << added.body;
    // lun1 has the id 0 that the storage system chose when makePlainView() mapped it, and lun2 the
    // 9 asked for. The addition must leave the first one as it was.
    EXPECT_EQ(mapsOf("plain"), (std::map<std::string, unsigned>{{"/vol/vol0/lun1", 0}, {"/vol/vol0/lun2", 9}}));
    added = call("AddMembers", referenceParameter("MaskingGroup", hosts) + referencesParameter("Members", {hardwareIDOf(host1)}));
    EXPECT_EQ(added.returnValue, 0u) << added.body;
    Called removed = call("RemoveMembers", referenceParameter("MaskingGroup", luns) +
                                               referencesParameter("Members", {volume("uuid-1")}));
    EXPECT_EQ(removed.returnValue, 0u) << removed.body;
    // Taken after the three changes; it is also the state the refused change of the ports must
    // leave untouched.
    const kavel::array::State state = product_->array().dump();
    EXPECT_EQ(mapsOf("plain"), (std::map<std::string, unsigned>{{"/vol/vol0/lun2", 9}}));
    auto plain = std::find_if(state.groups.begin(), state.groups.end(), [](auto &g) { return g.name == "plain"; });
    ASSERT_NE(plain, state.groups.end());
    // In order of adding: host2 came with the view, and host1 was added through the derived group.
    EXPECT_EQ(plain->members, (std::vector<std::string>{host2, host1}));
    // Such a view is served through every port of its type.
    Called ported = call("AddMembers", referenceParameter("MaskingGroup", ports) + referencesParameter("Members", {portalEndpoint()}));
    // There is no port group to change behind this derived group, so the call is refused with 1,
    // and the state is compared as a whole.
    EXPECT_EQ(ported.returnValue, 1u) << ported.body;
    EXPECT_EQ(product_->array().dump(), state);
}

// ---------------------------------------------------------------- a host that logs in

// The simulator realises every view on a private tgtd; libiscsi's tools log in as a host and show what it
// sees. Skipped where tgtd cannot run (it needs root, tgtd, tgtadm and iscsi-ls).
class GroupMaskingOnTgt : public GroupMaskingMethods {
protected:
    // Replaces the base SetUp and calls start() itself at the end, because the product has to be
    // given the settings of a running tgtd and LUNs with backing files.
    void SetUp() override {
        std::string why;
        // GTEST_SKIP returns from SetUp at once, with product_ and tgtd_ still null. TearDown runs
        // all the same, which is why it tests both.
        if (!kavel::array::TgtdInstance::available(&why)) GTEST_SKIP() << why;
        // Must be running before its settings are read into the options, and so before the product
        // is started.
        tgtd_ = std::make_unique<kavel::array::TgtdInstance>();
        kavel::e2e::ProductOptions options;
        options.tgt = tgtd_->simulatorSettings();
        for (int index = 0; index < 3; ++index) {
            const std::string backing = files_.file("lun" + std::to_string(index) + ".img");
            kavel::e2e::writeFile(backing, "");
            // Extends the empty file to 4 MiB, 4194304 bytes, which is the size given for the LUN
            // on the next line. The file is sparse, so it takes up hardly any disk space.
            ASSERT_EQ(truncate(backing.c_str(), 4 << 20), 0);
            options.luns.push_back({"/vol/vol0/lun" + std::to_string(index), "uuid-" + std::to_string(index), 4 << 20,
                                    backing});
        }
        start(options);
    }
    // The order matters: the server is stopped and the product with its simulator destroyed before
    // tgtd ends, because the simulator works on that tgtd as long as it lives.
    void TearDown() override {
        GroupMaskingMethods::TearDown();
        product_.reset();
        if (tgtd_) tgtd_->stop();
    }

    // The LUN ids the host sees, over all targets.
    std::set<unsigned> lunIdsSeenBy(const std::string &host) {
        // Merges the targets, so an id that the host sees on two of them counts once. Tests that
        // care about the target use visibleLuns() itself.
        std::set<unsigned> ids;
        for (const auto &[target, luns] : tgtd_->visibleLuns(host)) ids.insert(luns.begin(), luns.end());
        return ids;
    }

    // The volume's Name (its NAA identifier).
    std::string volumeName(const std::string &uuid) {
        std::vector<Answered> found = query("gi", std::string(kavelNamespace) + ":KAVEL_StorageVolume.SystemCreationClassName="
                                                  "\"KAVEL_StorageSystem\",SystemName=\"" + kavel::e2e::systemName +
                                                  "\",CreationClassName=\"KAVEL_StorageVolume\",DeviceID=\"" + uuid + "\"");
        // An empty name stands for a volume that was not found; the caller checks the length, so
        // that case does not pass unnoticed.
        return found.size() == 1 ? found[0].properties["Name"] : "";
    }

    std::string viewReference(const std::string &deviceID) {
        return referenceParameter("ProtocolController", systemOwnedXml("KAVEL_SCSIProtocolController", "DeviceID", deviceID));
    }

    // Declared before tgtd_, so it is destroyed after it, and the backing files' folder outlasts
    // the instance that serves them.
    kavel::e2e::ScratchFolder files_;
    std::unique_ptr<kavel::array::TgtdInstance> tgtd_;
};

// The flow of a generic client, from the interop namespace to a host that logs in and sees what it masked
// at the numbers it asked for, and back to nothing.
TEST_F(GroupMaskingOnTgt, AHostSeesWhatAGenericClientMasksToItThroughGroups) {
    std::vector<Answered> profiles = query("ei", "interop:CIM_RegisteredProfile");
    auto profile = std::find_if(profiles.begin(), profiles.end(), [](const Answered &found) {
        // count() comes first because at() would throw for a profile without a RegisteredName and
        // end the search.
        return found.properties.count("RegisteredName") && found.properties.at("RegisteredName") == "Group Masking and Mapping";
    });
    ASSERT_NE(profile, profiles.end());
    // The service is reached from the registered profile by association, so the test does not need
    // to know its class to get there; the name is checked only afterwards.
    std::vector<Answered> services = query("ain", profile->path, {"-ac", "CIM_ElementConformsToProfile"});
    ASSERT_EQ(services.size(), 1u);
    EXPECT_NE(services[0].path.find("KAVEL_GroupMaskingMappingService"), std::string::npos) << services[0].path;

    const std::string host3 = "iqn.1994-05.com.example:host3";
    const std::string hosts = createGroup("hosts3", 2, {hardwareID(host3)});
    const std::string ports = createGroup("targets", 3, {portalEndpoint()});
    const std::string luns = createGroup("luns3", 4, {volume("uuid-0")});
    const std::string lunsXml = instanceIDXml("KAVEL_DeviceMaskingGroup", luns);
    Called made = call("CreateMaskingView",
                       viewGroups(hosts, ports, luns) +
                           kavel::e2e::stringArrayParameter("DeviceNumbers", {"3"}));
    ASSERT_EQ(made.returnValue, 0u) << made.body;
    const std::string view = kavel::e2e::groupOfDeviceID(made.outKeys["ProtocolController"]);
    // What the host finds when it logs in, as a map from target name to LUN ids. It comes from the
    // iSCSI side and so does not depend on the object manager or on the simulator's records.
    auto seen = tgtd_->visibleLuns(host3);
    // One view must appear as one target. It is an ASSERT because begin() is used in the lines
    // below.
    ASSERT_EQ(seen.size(), 1u) << tgtd_->iscsiLs(host3);
    EXPECT_EQ(seen.begin()->first, product_->array().targetName(view));
    ASSERT_EQ(seen.begin()->second, std::vector<unsigned>{3});
    const std::string naa = volumeName("uuid-0");
    // Guards the search below: with an empty name it would look for a designator without an
    // identifier. The expected length is 32 characters.
    ASSERT_EQ(naa.size(), 32u);
    // Reads page 0x83 of the LUN, the SCSI Device Identification page, from which a host learns
    // what volume it is looking at, independent of its LUN number.
    const std::string identification = tgtd_->inquiry(host3, seen.begin()->first, 3, 0x83);
    // Ties both views of the volume together: the Name the client reads through CIM must be the
    // identifier the host reads from the device.
    EXPECT_NE(identification.find("Designator:[naa." + naa + "]"), std::string::npos) << identification;
    EXPECT_TRUE(lunIdsSeenBy(host1).empty()) << "a host outside the view sees nothing";

    Called added = call("AddMembers", referenceParameter("MaskingGroup", lunsXml) +
                                          referencesParameter("Members", {volume("uuid-1")}) +
                                          kavel::e2e::stringArrayParameter("DeviceNumbers", {"5"}));
    EXPECT_EQ(added.returnValue, 0u) << added.body;
    // The LUN at 3 must keep its number while the new one arrives at 5.
    EXPECT_EQ(lunIdsSeenBy(host3), (std::set<unsigned>{3, 5}));
    Called removed = call("RemoveMembers", referenceParameter("MaskingGroup", lunsXml) +
                                               referencesParameter("Members", {volume("uuid-0")}));
    EXPECT_EQ(removed.returnValue, 0u) << removed.body;
    // Just the removed volume disappears, and the remaining one is not renumbered.
    EXPECT_EQ(lunIdsSeenBy(host3), (std::set<unsigned>{5}));

    Called deleted = call("DeleteMaskingView", viewReference(made.outKeys["ProtocolController"]));
    EXPECT_EQ(deleted.returnValue, 0u) << deleted.body;
    EXPECT_TRUE(tgtd_->visibleLuns(host3).empty()) << tgtd_->iscsiLs(host3);
    // Looks in tgtd's own listing too: the target must be gone altogether, not merely refuse the
    // host's login.
    EXPECT_EQ(tgtd_->show().find(product_->array().targetName(view)), std::string::npos) << tgtd_->show();
    deleteGroupsForcibly(hosts, ports, luns);
    EXPECT_TRUE(product_->array().dump().maskingGroups.empty());
}

// One model whichever service made a view: a view made of groups is changed by ExposePaths and HidePaths,
// a view made by ExposePaths by AddMembers of its derived device group, and the host sees each change.
TEST_F(GroupMaskingOnTgt, AViewOfEitherServiceIsChangedByTheOther) {
    const std::string hosts = createGroup("hosts1", 2, {hardwareIDOf(host1)});
    const std::string ports = createGroup("targets", 3, {portalEndpoint()});
    const std::string luns = createGroup("luns1", 4, {volume("uuid-0")});
    Called made = call("CreateMaskingView",
                       viewGroups(hosts, ports, luns));
    ASSERT_EQ(made.returnValue, 0u) << made.body;
    // The argument by which ExposePaths and HidePaths are told to change this view; without it
    // ExposePaths makes a new one, as further below.
    const std::string groupView = kavel::e2e::controllerArgument("ProtocolControllers", made.outKeys["ProtocolController"]);
    // No device number was asked for, so the test checks that there is one LUN and not which id it
    // has.
    ASSERT_EQ(lunIdsSeenBy(host1).size(), 1u) << tgtd_->iscsiLs(host1);
    std::string failure;
    kavel::e2e::MethodAnswer exposed = kavel::e2e::callService(
        *product_, "ExposePaths.LUNames=\"uuid-1\",DeviceNumbers=\"7\"," + groupView, &failure);
    ASSERT_EQ(exposed.returnValue, 0u) << failure << exposed.errorDescription;
    // The new LUN is looked for at 7 alone, since the id of the first was not prescribed.
    EXPECT_EQ(lunIdsSeenBy(host1).count(7), 1u) << tgtd_->iscsiLs(host1);
    // ExposePaths must extend the view's LUN group, not put another beside it, so there are still
    // the three groups made above.
    EXPECT_EQ(product_->array().dump().maskingGroups.size(), 3u);
    std::vector<Answered> members = query("ain", instanceIDPath("KAVEL_DeviceMaskingGroup", luns),
                                          {"-ac", "CIM_OrderedMemberOfCollection"});
    EXPECT_EQ(keysOf(members, "DeviceID"), (std::set<std::string>{"uuid-0", "uuid-1"})) << "the LUN group follows";
    kavel::e2e::MethodAnswer hidden =
        kavel::e2e::callService(*product_, "HidePaths.LUNames=\"uuid-0\"," + groupView, &failure);
    ASSERT_EQ(hidden.returnValue, 0u) << failure << hidden.errorDescription;
    // uuid-0 had the unprescribed id and is gone; uuid-1 stays at 7. HidePaths must take the
    // volume from the group's view without touching the others.
    EXPECT_EQ(lunIdsSeenBy(host1), (std::set<unsigned>{7}));

    // Names no controller, so a new view is made for host2, one without groups, from which the
    // object manager derives them.
    kavel::e2e::MethodAnswer plain = kavel::e2e::callService(
        *product_, std::string("ExposePaths.LUNames=\"uuid-2\",InitiatorPortIDs=\"") + host2 + "\"", &failure);
    ASSERT_EQ(plain.returnValue, 0u) << failure << plain.errorDescription;
    EXPECT_EQ(lunIdsSeenBy(host2).size(), 1u);
    std::string derived;  // the device group derived from the view ExposePaths made, the only one of its kind
    // The derived group is found by the kind in its ID, VDMG, because the name of the view was
    // chosen by ExposePaths and is not known here. luns1 is of kind DMG and is passed over.
    for (const std::string &id : instanceIDs("KAVEL_DeviceMaskingGroup"))
        if (id.find(":VDMG:") != std::string::npos) derived = id;
    Called added = call("AddMembers", referenceParameter("MaskingGroup", instanceIDXml("KAVEL_DeviceMaskingGroup", derived)) +
                                          referencesParameter("Members", {volume("uuid-0")}) +
                                          kavel::e2e::stringArrayParameter("DeviceNumbers", {"9"}));
    EXPECT_EQ(added.returnValue, 0u) << added.body;
    EXPECT_EQ(lunIdsSeenBy(host2).count(9), 1u) << tgtd_->iscsiLs(host2);
    // Together with the check for 9 this shows that uuid-2, exposed when the view was made, is
    // still visible beside the added uuid-0.
    EXPECT_EQ(lunIdsSeenBy(host2).size(), 2u);
}

}  // namespace
