// The group masking service's methods under storage faults and beside other clients, through the real server:
// - the fault sweep: each method's call runs once cleanly, then again from the same start with each of its
//   storage requests refused, answered with a body that is not XML, answered HTTP 500, answered only after the
//   time-out, cut off, or carried out with its answer lost. Afterwards the storage system holds what it held
//   before the call or what the clean run left, and the answer tells which;
// - two object managers on one storage system, their clients changing groups and views at random beside
//   ExposePaths/HidePaths and beside changes made on the storage system directly: afterwards the storage
//   system holds what the successful calls said, and both caches show it.
#include "api_client.h"
#include "cimxml_client.h"
#include "method_answer.h"
#include "product.h"
#include "storage_faults.h"
#include "support/provutil/percent_codec.h"

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

using kavel::array::Fault;
using kavel::array::FaultMode;
using kavel::array::State;
using kavel::e2e::instanceNameXml;
using kavel::e2e::Product;
using kavel::e2e::referenceParameter;
using kavel::e2e::referencesParameter;
using kavel::e2e::systemName;
using kavel::e2e::valueParameter;

constexpr const char *kavelNamespace = "root/kavel";
constexpr const char *kGroupService = "KAVEL_GroupMaskingMappingService";
constexpr const char *host1 = "iqn.1994-05.com.example.host1";
constexpr const char *host2 = "iqn.1994-05.com.example.host2";
constexpr const char *iscsiPort = "iqn.2026-12.kavel.sn0001";  // the simulator's by default

// The storage system knows a LUN by its path, the CIM objects by its UUID. Both come from one
// index, so LUN 2 is /vol/vol0/lun2 in a State and uuid-2 in a DeviceID, and seenIn translates
// between the two.
std::string lunPath(int index) { return "/vol/vol0/lun" + std::to_string(index); }
std::string lunUuid(int index) { return "uuid-" + std::to_string(index); }

// A name as the keys of our objects carry it.
std::string percentEncoded(const std::string &name) { return kavel::provutil::percentEncode(name); }

std::string serviceXml(const std::string &className) {
    return instanceNameXml(className, {{"Name", systemName},
                                       {"SystemCreationClassName", "KAVEL_StorageSystem"},
                                       {"SystemName", systemName},
                                       {"CreationClassName", className}});
}

std::string hardwareID(const std::string &initiator) {
    return instanceNameXml("KAVEL_StorageHardwareID", {{"InstanceID", std::string(systemName) + ":HWID:" + percentEncoded(initiator)}});
}

std::string volume(int lun) {
    return instanceNameXml("KAVEL_StorageVolume", {{"SystemCreationClassName", "KAVEL_StorageSystem"},
                                                   {"SystemName", systemName},
                                                   {"CreationClassName", "KAVEL_StorageVolume"},
                                                   {"DeviceID", lunUuid(lun)}});
}

// The endpoint's Name is the port name with ",t,0x0001" behind it, while a port group in a State
// holds the bare port name. seenIn adds the same suffix before it compares.
std::string portalEndpoint() {
    return instanceNameXml("KAVEL_iSCSIProtocolEndpoint", {{"SystemCreationClassName", "KAVEL_StorageSystem"},
                                                           {"SystemName", systemName},
                                                           {"CreationClassName", "KAVEL_iSCSIProtocolEndpoint"},
                                                           {"Name", std::string(iscsiPort) + ",t,0x0001"}});
}

// kind: IMG, TMG or DMG (a storage system's group), VIMG, VTMG or VDMG (a group derived from a view).
std::string group(const std::string &kind, const std::string &name) {
    // Only the ending counts, so IMG and VIMG give the same class and differ just in the
    // InstanceID. Whatever ends in neither IMG nor TMG is taken for a device group.
    const char *className = kind.ends_with("IMG")   ? "KAVEL_InitiatorMaskingGroup"
                            : kind.ends_with("TMG") ? "KAVEL_TargetMaskingGroup"
                                                    : "KAVEL_DeviceMaskingGroup";
    return instanceNameXml(className, {{"InstanceID", std::string(systemName) + ":" + kind + ":" + percentEncoded(name)}});
}

// A view has no name of its own here: its DeviceID is "KAVEL_PC:" and the encoded name of its
// initiator group, so view("v1") names KAVEL_PC:v1.
std::string view(const std::string &initiatorGroup) {
    return instanceNameXml("KAVEL_SCSIProtocolController", {{"SystemCreationClassName", "KAVEL_StorageSystem"},
                                                            {"SystemName", systemName},
                                                            {"CreationClassName", "KAVEL_SCSIProtocolController"},
                                                            {"DeviceID", "KAVEL_PC:" + percentEncoded(initiatorGroup)}});
}

// The outcome of one method call, kept so that three cases stay apart: no method response at all
// (answered is false), a CIM error (error is set) and a return value. The raw body stays for
// failure messages and for reading output parameters.
struct Answer {
    bool answered = false;          // a method response came
    std::optional<unsigned> value;  // its return value
    std::string error;              // its CIM error's description
    std::string body;
    // An absent return value does not equal 0, so a call without a response, or one answered by an
    // error whose description is empty, does not count as a success.
    bool succeeded() const { return value == 0u && error.empty(); }
};

// Makes a client for each call, so threads that call at the same time share no client object. The
// service class is both the target of the call and the class in the service's own instance name,
// which is why ExposePaths and DeleteProtocolController only have to pass another class.
Answer callMethod(const Product &product, const std::string &method, const std::string &parameters,
                  const std::string &serviceClass = kGroupService) {
    kavel::e2e::CimXmlClient client(product.cimUrl(), product.user(), product.password());
    kavel::e2e::HttpAnswer http = client.call(method, std::string(kavelNamespace) + ":" + serviceClass,
                                              kavel::e2e::methodRequest(method, kavelNamespace, serviceXml(serviceClass),
                                                                        parameters));
    Answer answer;
    answer.body = http.body;
    pugi::xml_document document;
    // Anything but HTTP 200 with well-formed XML returns here with answered still false. The body
    // is already stored, so the caller can show what came instead.
    if (http.status != 200 || !document.load_string(http.body.c_str())) return answer;
    pugi::xml_node response = document.select_node("//METHODRESPONSE").node();
    answer.answered = static_cast<bool>(response);
    if (pugi::xml_node error = response.child("ERROR")) answer.error = error.attribute("DESCRIPTION").value();
    if (pugi::xml_node value = response.child("RETURNVALUE").child("VALUE")) answer.value = value.text().as_uint();
    return answer;
}

// Used in two ways: to make an object manager look at the storage system before the call under
// test, and by pairsOf to read whole associations.
kavel::e2e::HttpAnswer enumerateNames(const Product &product, const std::string &className) {
    kavel::e2e::CimXmlClient client(product.cimUrl(), product.user(), product.password());
    return client.call("EnumerateInstanceNames", kavelNamespace,
                       kavel::e2e::intrinsicRequest(
                           "EnumerateInstanceNames", kavelNamespace,
                           kavel::e2e::intrinsicParameter("ClassName", "<CLASSNAME NAME=\"" + className + "\"/>")));
}

// A state in a form that compares what a client sees: group and view members as sets, the initiator groups of
// views made by CreateMaskingView by their place. (A LUN group's sequence is not compared: a LUN put back
// after a failed removal comes back last, as the storage system has no request that puts a member back at
// its place.)
State normalized(State state) {
    // The name CreateMaskingView gives an initiator group differs from run to run, so "view-17"
    // and "view-42" both become "view-*". It is replaced in groups, maps and views alike, so the
    // three still refer to each other. Two such views in one state could no longer be told apart.
    auto stable = [](std::string &name) {
        if (name.starts_with("view-")) name = "view-*";
    };
    for (auto &group : state.groups) {
        stable(group.name);
        std::sort(group.members.begin(), group.members.end());
    }
    for (auto &map : state.maps) stable(map.group);
    for (auto &made : state.views) stable(made.group);
    for (auto &masking : state.maskingGroups) std::sort(masking.members.begin(), masking.members.end());
    // Sorting comes after the renaming, so the generated part of a name has no influence on the
    // order.
    std::sort(state.groups.begin(), state.groups.end(), [](auto &a, auto &b) { return a.name < b.name; });
    // The LUN id is not part of the sort key, but it stays in the map and is still compared: a LUN
    // that came back at another id makes the states differ.
    std::sort(state.maps.begin(), state.maps.end(),
              [](auto &a, auto &b) { return std::tie(a.group, a.path) < std::tie(b.group, b.path); });
    std::sort(state.initiators.begin(), state.initiators.end(), [](auto &a, auto &b) { return a.name < b.name; });
    std::sort(state.maskingGroups.begin(), state.maskingGroups.end(),
              [](auto &a, auto &b) { return std::tie(a.kind, a.name) < std::tie(b.kind, b.name); });
    std::sort(state.views.begin(), state.views.end(), [](auto &a, auto &b) { return a.group < b.group; });
    return state;
}

// A state as text, for the failure messages.
std::string described(const State &state) {
    // The sweep compares two states by these texts after normalized has ordered them. A difference
    // in something not printed here, such as the LUNs or the initiators, does not show there, so a
    // field that the sweep has to check must be added to the text.
    std::string text;
    for (const auto &group : state.groups) {
        text += "igroup " + group.name + ":";
        for (const auto &member : group.members) text += " " + member;
        text += "\n";
    }
    // The LUN id is printed behind the path, as in "map v1 /vol/vol0/lun0 @4", so a map restored
    // at the wrong id is seen as a change.
    for (const auto &map : state.maps) text += "map " + map.group + " " + map.path + " @" + std::to_string(map.lunId) + "\n";
    for (const auto &group : state.maskingGroups) {
        text += group.kind + "group " + group.name + ":";
        for (const auto &member : group.members) text += " " + member;
        text += "\n";
    }
    for (const auto &made : state.views)
        text += "view " + made.group + " = " + made.hostGroup + " " + made.portGroup + " " + made.lunGroup + "\n";
    return text;
}

// ---------------------------------------------------------------- the fault sweep

// Three LUNs, host1 and host2.
State baseState() {
    State state;
    for (int index = 0; index < 3; ++index) state.luns.push_back({lunPath(index), lunUuid(index), 1 << 20, ""});
    state.initiators = {{host1, "iscsi", "linux"}, {host2, "iscsi", "linux"}};
    return state;
}

// The groups "hosts" (given hosts), "ports" (the iSCSI port), "luns" (given LUNs), and with a view, view "v1" of them.
State groupState(const std::vector<std::string> &hosts, const std::vector<int> &luns, bool withView) {
    State state = baseState();
    std::vector<std::string> paths;
    for (int lun : luns) paths.push_back(lunPath(lun));
    // The three groups exist with or without the view. The hosts and LUN paths given here are used
    // again for the view below, since a view of groups has to show exactly what its groups hold.
    state.maskingGroups = {{"host", "hosts", "iscsi", "linux", "", false, false, true, hosts},
                           {"port", "ports", "", "", "", false, false, true, {iscsiPort}},
                           {"lun", "luns", "", "", "", false, false, true, paths}};
    if (!withView) return state;
    // A view is stored in three places that must agree: an initiator group with the hosts of
    // "hosts", one map for each LUN of "luns", and the entry in views that ties it to its three
    // groups. Without that last entry the first two are a view made without groups.
    state.groups.push_back({"v1", "iscsi", "linux", "", hosts});
    // Not at the lowest ids: a LUN put back must come back at its own.
    for (size_t index = 0; index < paths.size(); ++index)
        state.maps.push_back({"v1", paths[index], static_cast<unsigned>(4 + index)});
    state.views.push_back({"v1", "hosts", "ports", "luns"});
    return state;
}

// One method call of the sweep. The start state is a function rather than a value, so each run
// builds it anew; the parameters are the finished XML and are sent unchanged in every run.
struct Scenario {
    const char *name;
    std::function<State()> start;
    const char *method;
    std::string parameters;
};

const Scenario &scenario(int index) {
    // Built once, at the first call, and kept until the program ends, so the references handed out
    // stay valid. Each entry's call must succeed and change something when no fault is armed, or
    // the sweep stops at its clean run.
    static const std::vector<Scenario> scenarios = {
        {"CreateGroup of a host group with two hosts", baseState, "CreateGroup",
         valueParameter("GroupName", "string", "made") + valueParameter("Type", "uint16", "2") +
             referencesParameter("Members", {hardwareID(host1), hardwareID(host2)})},
        {"CreateGroup of a LUN group with two LUNs", baseState, "CreateGroup",
         valueParameter("GroupName", "string", "made") + valueParameter("Type", "uint16", "4") +
             referencesParameter("Members", {volume(1), volume(0)})},
        {"CreateGroup of a port group", baseState, "CreateGroup",
         valueParameter("GroupName", "string", "made") + valueParameter("Type", "uint16", "3") +
             referencesParameter("Members", {portalEndpoint()})},
        {"AddMembers of two LUNs to a view's LUN group", [] { return groupState({host1}, {0}, true); }, "AddMembers",
         referenceParameter("MaskingGroup", group("DMG", "luns")) + referencesParameter("Members", {volume(2), volume(1)})},
        {"RemoveMembers of both hosts of a view's host group", [] { return groupState({host1, host2}, {0}, true); },
         "RemoveMembers",
         referenceParameter("MaskingGroup", group("IMG", "hosts")) +
             referencesParameter("Members", {hardwareID(host2), hardwareID(host1)})},
        {"RemoveMembers of two LUNs of a view's LUN group", [] { return groupState({host1}, {0, 1, 2}, true); },
         "RemoveMembers",
         referenceParameter("MaskingGroup", group("DMG", "luns")) + referencesParameter("Members", {volume(0), volume(1)})},
        {"CreateMaskingView", [] { return groupState({host1}, {0, 1}, false); }, "CreateMaskingView",
         valueParameter("ElementName", "string", "made view") +
             referenceParameter("InitiatorMaskingGroup", group("IMG", "hosts")) +
             referenceParameter("TargetMaskingGroup", group("TMG", "ports")) +
             referenceParameter("DeviceMaskingGroup", group("DMG", "luns"))},
        {"ModifyMaskingView with another LUN group",
         [] {
             State state = groupState({host1}, {0}, true);
             // The other group holds LUNs 2 and 1 and the view's present group only LUN 0, so the
             // exchange has no LUN in common: LUN 0 has to go and both others have to come.
             state.maskingGroups.push_back({"lun", "other", "", "", "", false, false, true, {lunPath(2), lunPath(1)}});
             return state;
         },
         "ModifyMaskingView",
         valueParameter("Operation", "uint16", "2") + referenceParameter("ProtocolController", view("v1")) +
             referenceParameter("MaskingGroup", group("DMG", "other")) + valueParameter("Force", "boolean", "true")},
        {"DeleteMaskingView with its groups", [] { return groupState({host1}, {0, 1}, true); }, "DeleteMaskingView",
         referenceParameter("ProtocolController", view("v1")) +
             valueParameter("DeleteWhenBecomesUnassociated", "boolean", "true")},
        {"DeleteGroup (Force) of a host group in a view", [] { return groupState({host1}, {0}, true); }, "DeleteGroup",
         referenceParameter("MaskingGroup", group("IMG", "hosts")) + valueParameter("Force", "boolean", "true")},
        {"AddMembers of two LUNs to a view made without groups",
         [] {
             State state = baseState();
             state.groups.push_back({"plain", "iscsi", "linux", "", {host1}});
             // An initiator group and its map with no entry in views: this is what makes it a view
             // without groups, reached through the derived VIMG, VTMG and VDMG groups.
             state.maps.push_back({"plain", lunPath(0), 0});
             return state;
         },
         "AddMembers",
         referenceParameter("MaskingGroup", group("VDMG", "plain")) +
             referencesParameter("Members", {volume(1), volume(2)})},
        {"RemoveMembers of two LUNs of a view made without groups",
         [] {
             State state = baseState();
             state.groups.push_back({"plain", "iscsi", "linux", "", {host1}});
             // LUNs 0, 1 and 2 lie at ids 3, 4 and 5. The call removes LUNs 2 and 0; when it fails
             // after taking one away, that LUN must be back at 5 or 3, not at the lowest free id.
             for (int lun : {0, 1, 2}) state.maps.push_back({"plain", lunPath(lun), static_cast<unsigned>(3 + lun)});
             return state;
         },
         "RemoveMembers",
         referenceParameter("MaskingGroup", group("VDMG", "plain")) +
             referencesParameter("Members", {volume(2), volume(0)})},
        {"RemoveMembers of both hosts of a view made without groups",
         [] {
             State state = baseState();
             state.groups.push_back({"plain", "iscsi", "linux", "", {host1, host2}});
             state.maps.push_back({"plain", lunPath(0), 0});
             return state;
         },
         "RemoveMembers",
         referenceParameter("MaskingGroup", group("VIMG", "plain")) +
             referencesParameter("Members", {hardwareID(host1), hardwareID(host2)})},
    };
    return scenarios.at(static_cast<size_t>(index));
}
// Must equal the number of entries in the table above. A smaller number leaves the last scenarios
// out of the sweep without a word; a larger one makes at() throw.
constexpr int kScenarios = 13;

class GroupFaultSweep : public ::testing::TestWithParam<int> {
protected:
    static constexpr unsigned kTimeoutMs = 300;
    // Must stay above kTimeoutMs, or the late answer would arrive in time and the fault would be
    // none. With 300 and 450 the object manager has given up 150 ms before the answer is due.
    static constexpr unsigned kLateAnswerMs = 450;

    void SetUp() override {
        // The object manager's time-out for a storage answer, short enough that a held-up answer is given up on.
        setenv("KAVEL_STORAGE_TIMEOUT_MS", std::to_string(kTimeoutMs).c_str(), 1);
        // The variable is in the environment only while the product is made. It is removed
        // directly afterwards, so nothing that this process starts later picks up the short
        // time-out.
        product_ = std::make_unique<Product>(kavel::e2e::ProductOptions{});
        unsetenv("KAVEL_STORAGE_TIMEOUT_MS");
    }
    void TearDown() override {
        // gtest calls TearDown even when SetUp threw, and then there is no product to stop.
        if (product_) {
            EXPECT_EQ(product_->stopServer(), 0) << product_->serverLog();
        }
    }

    // What one call did. Both states are dumps of the simulator, not the scenario's own State, so
    // they went through the same hands and can be compared with each other.
    struct Run {
        Answer answer;
        State before, after;
        std::vector<std::string> requests;  // what reached the storage system during the call
    };

    // The scenario's call from its start state, with the fault armed (none when nullopt).
    Run run(const Scenario &scenario, const std::optional<Fault> &fault) {
        kavel::array::Simulator &array = product_->array();
        array.clearFaults();
        array.reset();
        // Faults are cleared and the old state dropped before the new one is put in, so a run does
        // not depend on how the one before it ended. The dump that follows is the state to which a
        // failed call must return.
        array.seed(scenario.start());
        Run outcome;
        outcome.before = array.dump();
        // The object manager reads the replaced state at its next look: the groups and hardware IDs listed once,
        // so that the call under test finds its caches warm, as a client's next call would.
        for (const char *className : {"KAVEL_InitiatorMaskingGroup", "KAVEL_StorageHardwareID"})
            EXPECT_EQ(enumerateNames(*product_, className).status, 200);
        // The log is cleared and the fault armed only after the listing above. The log then holds
        // just the requests of the method under test, and request 1 of the fault is the method's
        // first request, not one that filled a cache.
        array.clearLog();
        if (fault) array.armFault(*fault);
        outcome.answer = callMethod(*product_, scenario.method, scenario.parameters);
        for (const auto &request : array.requestLog()) outcome.requests.push_back(request.name);
        // The wait is the whole delay, counted from the method's return. The held-up request came
        // in before that, so its delay is over when the state is dumped; a dump taken at once
        // could miss a change that still arrives.
        if (fault && fault->mode == FaultMode::Latency)
            std::this_thread::sleep_for(std::chrono::milliseconds(fault->latencyMs));  // a late request lands
        array.clearFaults();
        outcome.after = array.dump();
        return outcome;
    }

    std::unique_ptr<Product> product_;
};

TEST_P(GroupFaultSweep, EveryStorageFaultEndsAsBeforeOrAsTheSuccessSays) {
    const Scenario &tested = scenario(GetParam());
    SCOPED_TRACE(tested.name);
    // The clean run gives the sweep two things: how many storage requests there are to disturb,
    // and the state that an answered success must leave behind.
    const Run clean = run(tested, std::nullopt);
    ASSERT_TRUE(clean.answer.succeeded()) << clean.answer.body;
    // If the clean call changed nothing, "as before" and "as after success" would be the same
    // state, and the comparisons below could not tell a right answer from a wrong one.
    ASSERT_NE(normalized(clean.after), normalized(clean.before)) << "the clean call changes something";
    ASSERT_FALSE(clean.requests.empty());
    // Requests count from 1, as the fault does, while the list of names starts at 0, hence k - 1
    // below. A method with 5 storage requests is run 5 times for each kind of fault. Every run
    // starts from a newly seeded state, so one failing case does not spoil the next.
    for (unsigned k = 1; k <= clean.requests.size(); ++k)
        for (const kavel::e2e::StorageFault &mode : kavel::e2e::everyStorageFault(kLateAnswerMs)) {
            SCOPED_TRACE("request " + std::to_string(k) + " (" + clean.requests[k - 1] + ") " + mode.name);
            // The "*" stands for a request of any name, so k alone picks the one to disturb.
            const Run faulty = run(tested, Fault{"*", k, mode.mode, 9500, "injected fault", mode.latencyMs});
            // Without a method response neither outcome can be judged, so this ends the scenario;
            // the differences found below are non-fatal and let the sweep go on.
            ASSERT_TRUE(faulty.answer.answered) << "no method response: " << faulty.answer.body;
            if (faulty.answer.succeeded()) {
                // The texts are compared rather than the states so that a failure prints both
                // sides in readable form.
                EXPECT_EQ(described(normalized(faulty.after)), described(normalized(clean.after)))
                    << "success answered, but not its result";
            } else {
                EXPECT_FALSE(faulty.answer.error.empty() && faulty.answer.value == 0u);
                // An error is a promise that nothing was done. A method that had already carried
                // out some of its requests must therefore have undone them before it answered.
                EXPECT_EQ(described(normalized(faulty.after)), described(normalized(faulty.before)))
                    << "an error answered (" << faulty.answer.error << "), but the storage system changed";
            }
        }
}

INSTANTIATE_TEST_SUITE_P(GroupMethods, GroupFaultSweep, ::testing::Range(0, kScenarios),
                         [](const ::testing::TestParamInfo<int> &info) {
                             std::string name;
                             // gtest takes only letters, digits and underscores in a test name, so
                             // everything else is dropped: "CreateGroup of a port group" becomes
                             // CreateGroupofaportgroup. The names must still differ from each
                             // other after that.
                             for (char c : std::string(scenario(info.param).name))
                                 if (std::isalnum(static_cast<unsigned char>(c))) name += c;
                             return name;
                         });

// ---------------------------------------------------------------- two object managers at random

constexpr int kLuns = 6;

// The DeviceID key of the reference an answer gives for parameter.
std::string outputDeviceID(const std::string &body, const std::string &parameter) {
    pugi::xml_document document;
    // The reference is taken out of the answer as XML text and parsed as a document of its own, so
    // a DeviceID elsewhere in the answer cannot be picked up. A missing or unreadable reference
    // gives an empty string.
    const std::string reference = kavel::e2e::outputReference(body, parameter);
    if (!document.load_string(reference.c_str())) return {};
    return document.select_node("//KEYBINDING[@NAME='DeviceID']/KEYVALUE").node().text().get();
}

// The (collection, member) pairs of an association as their keys (InstanceID, DeviceID or Name), as an object
// manager lists them.
std::set<std::pair<std::string, std::string>> pairsOf(const Product &product, const std::string &association,
                                                      const char *collectionRole, const char *memberRole) {
    std::set<std::pair<std::string, std::string>> pairs;
    pugi::xml_document document;
    kavel::e2e::HttpAnswer answer = enumerateNames(product, association);
    EXPECT_EQ(answer.status, 200) << association;
    // An answer that cannot be parsed gives an empty set, which then fails the comparison with the
    // storage system's state in the test.
    if (!document.load_string(answer.body.c_str())) return pairs;
    // The role is looked for among the direct children of the instance name, since it names one
    // end of the association; the key is then looked for at any depth below that end. The first of
    // InstanceID, DeviceID and Name that is found wins, and an end with none of them gives an
    // empty string.
    auto keyOf = [](const pugi::xml_node &instance, const char *role) {
        pugi::xml_node reference =
            instance.select_node((std::string("KEYBINDING[@NAME='") + role + "']/VALUE.REFERENCE").c_str()).node();
        for (const char *key : {"InstanceID", "DeviceID", "Name"})
            if (pugi::xml_node value =
                    reference.select_node((std::string(".//KEYBINDING[@NAME='") + key + "']/KEYVALUE").c_str()).node())
                return std::string(value.text().get());
        return std::string();
    };
    for (pugi::xpath_node instance : document.select_nodes("//IRETURNVALUE/INSTANCENAME"))
        pairs.emplace(keyOf(instance.node(), collectionRole), keyOf(instance.node(), memberRole));
    return pairs;
}

// What a client sees of the groups: every group with its members, every view with its groups.
struct GroupsSeen {
    std::set<std::pair<std::string, std::string>> members;  // (group InstanceID, member key)
    std::set<std::pair<std::string, std::string>> views;    // (view DeviceID, group InstanceID)
    // Compares both sets. The test needs it to hold what an object manager shows against what
    // seenIn expects.
    bool operator==(const GroupsSeen &) const = default;
};

// gtest finds this function by the type of its argument and uses it to print a failed comparison,
// one member or view on each line.
void PrintTo(const GroupsSeen &seen, std::ostream *out) {
    for (const auto &[group, member] : seen.members) *out << "\n  " << group << " has " << member;
    for (const auto &[made, group] : seen.views) *out << "\n  " << made << " of " << group;
}

GroupsSeen seenThrough(const Product &product) {
    GroupsSeen seen;
    // Members come from two associations, one of them ordered, and are put into one set. The order
    // of members is therefore not part of what is compared.
    seen.members = pairsOf(product, "KAVEL_MemberOfCollection", "Collection", "Member");
    for (const auto &pair : pairsOf(product, "KAVEL_OrderedMemberOfCollection", "Collection", "Member"))
        seen.members.insert(pair);
    // The Antecedent end is the view and the Dependent end the group, so the pairs come out as the
    // views field describes them.
    for (const char *association : {"KAVEL_AssociatedInitiatorMaskingGroup", "KAVEL_AssociatedTargetMaskingGroup",
                                    "KAVEL_AssociatedDeviceMaskingGroup"})
        for (const auto &pair : pairsOf(product, association, "Antecedent", "Dependent")) seen.views.insert(pair);
    return seen;
}

// The same from the storage system's own state: a view made without groups shows the groups derived from it.
GroupsSeen seenIn(const State &state) {
    GroupsSeen seen;
    std::map<std::string, std::string> uuidOf;
    // Masking groups and maps name LUNs by path, but clients see the UUID as the DeviceID, so each
    // path is translated before it is entered.
    for (const auto &lun : state.luns) uuidOf[lun.path] = lun.uuid;
    const std::string system = systemName;
    // Builds the same InstanceID as group() and hardwareID() do: system, kind and encoded name
    // with colons between them. All must keep one form, or the expected keys match nothing the
    // object managers list.
    auto id = [&](const std::string &kind, const std::string &name) { return system + ":" + kind + ":" + percentEncoded(name); };
    for (const auto &group : state.maskingGroups)
        for (const std::string &member : group.members) {
            if (group.kind == "host") seen.members.emplace(id("IMG", group.name), id("HWID", member));
            if (group.kind == "port") seen.members.emplace(id("TMG", group.name), member + ",t,0x0001");
            if (group.kind == "lun") seen.members.emplace(id("DMG", group.name), uuidOf[member]);
        }
    std::set<std::string> madeOfGroups;
    for (const auto &made : state.views) {
        // Remembers the initiator groups that belong to a view of groups. Their hosts and LUNs
        // were already entered through the masking groups, so both loops below pass over them;
        // otherwise derived groups would be expected that no client is shown.
        madeOfGroups.insert(made.group);
        for (const auto &[kind, name] : {std::pair{"IMG", made.hostGroup}, std::pair{"TMG", made.portGroup},
                                         std::pair{"DMG", made.lunGroup}})
            seen.views.emplace("KAVEL_PC:" + percentEncoded(made.group), id(kind, name));
    }
    for (const auto &group : state.groups) {
        if (madeOfGroups.count(group.name)) continue;
        for (const std::string &member : group.members) seen.members.emplace(id("VIMG", group.name), id("HWID", member));
        // A view made without groups has no port group to take the port from, so its derived
        // target group is expected to hold the one iSCSI port.
        seen.members.emplace(id("VTMG", group.name), std::string(iscsiPort) + ",t,0x0001");
        for (const char *kind : {"VIMG", "VTMG", "VDMG"})
            seen.views.emplace("KAVEL_PC:" + percentEncoded(group.name), id(kind, group.name));
    }
    // The LUNs of a derived device group are not listed in the initiator group; they follow from
    // its maps, one member for each map.
    for (const auto &map : state.maps)
        if (!madeOfGroups.count(map.group)) seen.members.emplace(id("VDMG", map.group), uuidOf[map.path]);
    return seen;
}

// What one client believes from the answers it got, of the groups and views it made (names it alone uses).
struct Belief {
    std::map<std::string, std::set<std::string>> hostGroups;  // name -> hosts
    std::map<std::string, std::set<std::string>> lunGroups;   // name -> LUN paths
    std::map<std::string, std::pair<std::string, std::string>> views;  // initiator group -> host group, LUN group
    std::map<std::string, std::set<std::string>> plainViews;  // initiator group -> LUN paths (one host each)
    // Goes into the names of new groups and is never turned back, so a client does not use a name
    // twice, even after deleting the group that had it.
    int made = 0;

    // Looks through this client's own views only. That is enough, because no other client uses its
    // groups.
    bool inView(const std::string &group) const {
        return std::any_of(views.begin(), views.end(),
                           [&](const auto &view) { return view.second.first == group || view.second.second == group; });
    }
    // Host names contain the client's tag, so a host that is in none of this client's groups is in
    // no other client's groups either.
    bool hostFree(const std::string &host) const {
        return std::none_of(hostGroups.begin(), hostGroups.end(), [&](const auto &group) { return group.second.count(host); });
    }
};

void setPresence(std::set<std::string> &values, const std::string &value, bool present) {
    if (present)
        values.insert(value);
    else
        values.erase(value);
}

// The map must not be empty: the remainder by a size of 0 is undefined, so callers test for that
// first. The result refers into the map, so a caller that goes on to erase the entry copies the
// name beforehand.
template <typename Map>
const auto &anyOf(const Map &map, std::mt19937 &random) {
    auto at = map.begin();
    std::advance(at, random() % map.size());
    return *at;
}

// One client's random group and view calls on its own objects through one object manager.
void groupCalls(const Product &product, const std::string &tag, std::chrono::steady_clock::time_point until,
                Belief &belief, int &calls) {
    // Seeded from the tag, so the clients draw different sequences. A run still does not repeat
    // exactly, since the number of turns and the answers depend on timing.
    std::mt19937 random(std::hash<std::string>{}(tag));
    // Gives names such as iqn.1994-05.com.example.a0h2. The test registers exactly these
    // initiators, numbers 0 to 2 for each tag, so the two places must be changed together.
    auto host = [&](unsigned index) { return "iqn.1994-05.com.example." + tag + "h" + std::to_string(index); };
    auto lun = [&] { return static_cast<int>(random() % kLuns); };
    // The time is looked at only between turns, so a call that has begun is finished and its
    // answer still goes into the belief.
    while (std::chrono::steady_clock::now() < until) {
        ++calls;
        // Names look like "a0-17". The part up to the dash is how the test later finds this
        // client's groups in the storage system. The number goes up every turn, also when the turn
        // creates nothing.
        const std::string name = tag + "-" + std::to_string(++belief.made);
        // Ten equally likely draws for nine actions: changing a LUN group has two of them, and the
        // default takes the 9. A turn whose precondition does not hold ends without a call, and in
        // every case the belief changes only after a call that succeeded.
        switch (random() % 10) {
        case 0: {  // a host group of a host in none
            const std::string member = host(random() % 3);
            if (!belief.hostFree(member)) break;
            if (callMethod(product, "CreateGroup", valueParameter("GroupName", "string", name) +
                                                       valueParameter("Type", "uint16", "2") +
                                                       referencesParameter("Members", {hardwareID(member)}))
                    .succeeded())
                belief.hostGroups[name] = {member};
            break;
        }
        case 1: {
            const int member = lun();
            if (callMethod(product, "CreateGroup", valueParameter("GroupName", "string", name) +
                                                       valueParameter("Type", "uint16", "4") +
                                                       referencesParameter("Members", {volume(member)}))
                    .succeeded())
                belief.lunGroups[name] = {lunPath(member)};
            break;
        }
        case 2:
        case 3: {  // a LUN in or out of a LUN group
            if (belief.lunGroups.empty()) break;
            auto &[groupName, paths] = anyOf(belief.lunGroups, random);
            const int member = lun();
            const bool in = paths.count(lunPath(member)) > 0;
            // The last LUN is not taken out, so a LUN group of this client always has at least one
            // member.
            if (in && paths.size() == 1) break;
            if (callMethod(product, in ? "RemoveMembers" : "AddMembers",
                           referenceParameter("MaskingGroup", group("DMG", groupName)) +
                               referencesParameter("Members", {volume(member)}))
                    .succeeded())
                setPresence(belief.lunGroups[groupName], lunPath(member), !in);
            break;
        }
        case 4: {  // a view of a host group and a LUN group in none
            if (belief.hostGroups.empty() || belief.lunGroups.empty()) break;
            // The groups are drawn first and tested afterwards: when either is already in a view,
            // the turn is given up. Each group is thus in at most one view, which inView relies on
            // when it decides whether a group may be deleted.
            const std::string hosts = anyOf(belief.hostGroups, random).first;
            const std::string luns = anyOf(belief.lunGroups, random).first;
            if (belief.inView(hosts) || belief.inView(luns)) break;
            Answer made = callMethod(product, "CreateMaskingView",
                                     referenceParameter("InitiatorMaskingGroup", group("IMG", hosts)) +
                                         referenceParameter("TargetMaskingGroup", group("TMG", "ports")) +
                                         referenceParameter("DeviceMaskingGroup", group("DMG", luns)));
            // No name is passed for the view, so the name of its initiator group is known only
            // from the answer. It is read out of the returned DeviceID and becomes the key in the
            // belief, to be matched with the stored view later.
            if (made.succeeded())
                belief.views[kavel::e2e::groupOfDeviceID(outputDeviceID(made.body, "ProtocolController"))] = {hosts, luns};
            break;
        }
        case 5: {
            if (belief.views.empty()) break;
            const std::string made = anyOf(belief.views, random).first;
            // The parameter that would delete the groups along with the view is left out, so the
            // belief keeps both groups and they can go into another view.
            if (callMethod(product, "DeleteMaskingView", referenceParameter("ProtocolController", view(made))).succeeded())
                belief.views.erase(made);
            break;
        }
        case 6: {  // a group in no view
            const bool hosts = random() % 2 == 0;
            // Refers to the client's own map, not to a copy, so that the erase below takes the
            // group out of the belief.
            auto &groups = hosts ? belief.hostGroups : belief.lunGroups;
            if (groups.empty()) break;
            const std::string groupName = anyOf(groups, random).first;
            if (belief.inView(groupName)) break;
            if (callMethod(product, "DeleteGroup", referenceParameter("MaskingGroup", group(hosts ? "IMG" : "DMG", groupName)))
                    .succeeded())
                groups.erase(groupName);
            break;
        }
        case 7: {  // a view made without groups, by the controller configuration service
            const int member = lun();
            Answer made = callMethod(product, "ExposePaths",
                                     kavel::e2e::stringArrayParameter("LUNames", {lunUuid(member)}) +
                                         kavel::e2e::stringArrayParameter("InitiatorPortIDs", {host(random() % 3)}) +
                                         kavel::e2e::uint16ArrayParameter("DeviceAccesses", {2}),
                                     "KAVEL_ControllerConfigurationService");
            pugi::xml_document document;
            std::string controllers = kavel::e2e::protocolControllerReferences(made.body);
            // A success whose reference cannot be read is not recorded. The view then exists in
            // the storage system without a belief, and the count of views at the end of the test
            // shows it.
            if (made.succeeded() && document.load_string(controllers.c_str()))
                belief.plainViews[kavel::e2e::groupOfDeviceID(
                    document.select_node("//KEYBINDING[@NAME='DeviceID']/KEYVALUE").node().text().get())] = {lunPath(member)};
            break;
        }
        case 8: {  // a LUN into a view made without groups, through its derived group
            if (belief.plainViews.empty()) break;
            auto &[made, paths] = anyOf(belief.plainViews, random);
            const int member = lun();
            // The derived group is only asked to take a LUN it does not have yet. LUNs of such a
            // view are never removed one by one here; they go when the whole view is deleted.
            if (paths.count(lunPath(member))) break;
            if (callMethod(product, "AddMembers", referenceParameter("MaskingGroup", group("VDMG", made)) +
                                                      referencesParameter("Members", {volume(member)}))
                    .succeeded())
                belief.plainViews[made].insert(lunPath(member));
            break;
        }
        default: {
            if (belief.plainViews.empty()) break;
            // A copy, not a reference: the erase after the call destroys the key in the map.
            const std::string made = anyOf(belief.plainViews, random).first;
            if (callMethod(product, "DeleteProtocolController",
                           referenceParameter("ProtocolController", view(made)) +
                               valueParameter("DeleteUnits", "boolean", "false"),
                           "KAVEL_ControllerConfigurationService")
                    .succeeded())
                belief.plainViews.erase(made);
        }
        }
    }
}

// Changes made on the storage system directly, behind both object managers' backs: LUN groups of its own.
void directCalls(kavel::array::Simulator &array, std::chrono::steady_clock::time_point until, Belief &belief, int &calls) {
    // Speaks to the simulator with its own requests and passes by both object managers, so their
    // caches can learn of these changes only from the storage system.
    kavel::array::testing::ApiClient storage(array);
    std::mt19937 random(7);
    while (std::chrono::steady_clock::now() < until) {
        ++calls;
        const int member = static_cast<int>(random() % kLuns);
        const unsigned pick = random() % 4;
        // One draw in four makes a group, one destroys a group and two change a LUN. With no group
        // left to change, every draw makes one.
        if (pick == 0 || belief.lunGroups.empty()) {
            const std::string name = "direct-" + std::to_string(++belief.made);
            // The group is believed only when both requests passed. If it were made but its LUN
            // refused, it would be found in the storage system without a belief and fail the
            // comparison.
            if (storage.call("lungroup-create", {{"lun-group-name", name}}).passed &&
                storage.call("lungroup-add", {{"lun-group-name", name}, {"path", lunPath(member)}}).passed)
                belief.lunGroups[name] = {lunPath(member)};
            continue;
        }
        const std::string name = anyOf(belief.lunGroups, random).first;
        if (pick == 1) {
            if (storage.call("lungroup-destroy", {{"lun-group-name", name}}).passed) belief.lunGroups.erase(name);
        } else {
            // Unlike the clients' groups, a group made here may lose its last LUN. It then stays
            // in the belief with an empty set, which equals a stored group without members.
            const bool in = belief.lunGroups[name].count(lunPath(member)) > 0;
            if (storage.call(in ? "lungroup-remove" : "lungroup-add", {{"lun-group-name", name}, {"path", lunPath(member)}}).passed)
                setPresence(belief.lunGroups[name], lunPath(member), !in);
        }
    }
}

// Four clients, two on each of two object managers of one storage system, and changes made on the storage
// system directly, for a few seconds.
TEST(GroupsOfTwoObjectManagers, RandomChangesLeaveWhatTheSuccessfulCallsSaidAndBothCachesShowIt) {
    constexpr int kClients = 4;
    const std::vector<std::string> tags{"a0", "b1", "a2", "b3"};
    kavel::e2e::ProductOptions options;
    for (int index = 0; index < kLuns; ++index) options.luns.push_back({lunPath(index), lunUuid(index), 1 << 20, ""});
    Product first(options);
    kavel::e2e::ProductOptions sharing;
    sharing.sharedStorage = &first.array();
    // The second product works on the simulator of the first, so the first must live longer. Being
    // declared earlier, it is destroyed later.
    Product second(sharing);
    State hosts;
    for (const std::string &tag : tags)
        for (int index = 0; index < 3; ++index)
            hosts.initiators.push_back({"iqn.1994-05.com.example." + tag + "h" + std::to_string(index), "iscsi", "linux"});
    // The one port group that all clients name in CreateMaskingView. Its name starts with no
    // client's prefix, so the comparison of groups below leaves it out.
    hosts.maskingGroups.push_back({"port", "ports", "", "", "", false, false, true, {iscsiPort}});
    first.array().seed(hosts);

    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    // One belief and one counter for each thread, the last for the direct changes. The vectors get
    // their full size before the threads start, so the references passed on stay valid, and since
    // each thread writes only to its own place no lock is needed.
    std::vector<Belief> beliefs(kClients + 1);
    std::vector<int> calls(kClients + 1, 0);
    std::vector<std::thread> threads;
    for (int client = 0; client < kClients; ++client)
        threads.emplace_back([&, client] {
            // Even clients go to the first object manager and odd ones to the second: a0 and a2
            // against b1 and b3. Each manager therefore has to notice groups and views that were
            // made through the other.
            groupCalls(client % 2 == 0 ? first : second, tags[client], until, beliefs[client], calls[client]);
        });
    threads.emplace_back([&] { directCalls(first.array(), until, beliefs[kClients], calls[kClients]); });
    for (std::thread &thread : threads) thread.join();

    // Taken after all threads have ended, so the state no longer changes and the beliefs can be
    // read without a lock.
    const State stored = first.array().dump();
    // The storage system holds what each client's successful calls said of its own groups and views.
    for (int client = 0; client <= kClients; ++client) {
        const Belief &belief = beliefs[client];
        const std::string prefix = client < kClients ? tags[client] + "-" : "direct-";
        SCOPED_TRACE(prefix + " after " + std::to_string(calls[client]) + " calls");
        std::map<std::string, std::set<std::string>> hostGroups, lunGroups;
        for (const auto &group : stored.maskingGroups) {
            if (!group.name.starts_with(prefix)) continue;
            (group.kind == "host" ? hostGroups : lunGroups)[group.name] =
                std::set<std::string>(group.members.begin(), group.members.end());
        }
        // Whole maps are compared, so a group that is missing, one too many and one with a wrong
        // member all fail here.
        EXPECT_EQ(hostGroups, belief.hostGroups);
        EXPECT_EQ(lunGroups, belief.lunGroups);
        for (const auto &[made, groups] : belief.views)
            EXPECT_TRUE(std::any_of(stored.views.begin(), stored.views.end(), [&](const auto &view) {
                // Also compares the two groups, so a view tied to the wrong host or LUN group is
                // not accepted because its name is right.
                return view.group == made && view.hostGroup == groups.first && view.lunGroup == groups.second;
            })) << "view " << made;
        for (const auto &[made, paths] : belief.plainViews) {
            std::set<std::string> mapped;
            for (const auto &map : stored.maps)
                if (map.group == made) mapped.insert(map.path);
            // LUNs of a view made without groups exist only as maps, so they are collected from
            // there before they are compared.
            EXPECT_EQ(mapped, paths) << "view " << made;
        }
    }
    size_t views = 0;
    for (const Belief &belief : beliefs) views += belief.views.size() + belief.plainViews.size();
    // The loops above find views that are missing; this finds those left over. Each view of either
    // kind has one initiator group and the test puts in none itself, so the numbers must be equal.
    EXPECT_EQ(stored.groups.size(), views) << "a view no successful call made, or one it took away";
    // If nearly all calls failed, beliefs and storage system would agree by being empty. This asks
    // for some real changes; the port group put in at the start counts as one of the 8.
    EXPECT_GE(stored.views.size() + stored.maskingGroups.size(), 8u) << "few of the calls passed";
    // Both object managers' caches show the storage system as it is.
    const GroupsSeen expected = seenIn(stored);
    // Both managers are held against the storage system's own state and not only against each
    // other, since two caches could agree and both be out of date.
    EXPECT_EQ(seenThrough(first), expected);
    EXPECT_EQ(seenThrough(second), expected);
    EXPECT_EQ(first.stopServer(), 0) << first.serverLog();
    EXPECT_EQ(second.stopServer(), 0) << second.serverLog();
}

}  // namespace
