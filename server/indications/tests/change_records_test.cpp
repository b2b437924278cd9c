// What records of the change log did to the objects clients see, for the records whose steps and group
// fields the watcher's own test against the simulator does not reach.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/indications/change_records.h"

namespace {

using namespace kavel::indications;

// "+", "~" or "-", the class, and what names the object: a device's DeviceID, an InstanceID, or a unit's
// two ends.
std::string described(const ObjectChange &change) {
    // The value of change.what indexes this array, so the marks have to stand in the order in
    // which its enumerators count from zero: creation, modification, deletion.
    static const char *marks[] = {"+", "~", "-"};
    std::string text = std::string(marks[static_cast<int>(change.what)]) + " " + change.path.className + " ";
    // DeviceID is tried before InstanceID, and a path with neither gives "?". Such an object then
    // shows up as a readable mismatch in the comparison instead of ending the test run.
    auto keyOf = [](const kavel::cimom::ObjectPath &path) {
        for (const char *name : {"DeviceID", "InstanceID"})
            if (const kavel::cimom::KeyBinding *key = path.findKey(name)) return key->value.items.at(0);
        return std::string("?");
    };
    // An Antecedent key marks an association, and its two references are named in place of a key
    // of its own, as in "+ KAVEL_ProtocolControllerForUnit KAVEL_PC:v uuid-0". Dependent is
    // dereferenced unchecked, so a path with the one end must have the other too.
    if (const kavel::cimom::KeyBinding *antecedent = change.path.findKey("Antecedent"))
        return text + keyOf(antecedent->value.refs.at(0)) + " " + keyOf(change.path.findKey("Dependent")->value.refs.at(0));
    return text + keyOf(change.path);
}

TEST(ChangeRecords, StepsAndGroupFieldsNameEveryObjectTheRequestChanged) {
    const StorageObjectNames names("root/kavel", "KAVEL:array1");
    // Only lun0 has a UUID here. The lun-map of /vol/vol0/gone gets nullopt and so must yield no
    // change, while records that carry their own uuid field, such as uuid-9, do not depend on this
    // lookup.
    const LunUuidOfPath uuidOf = [](const std::string &path) -> std::optional<std::string> {
        if (path == "/vol/vol0/lun0") return std::string("uuid-0");
        return std::nullopt;
    };
    // Fields are an ordered list in which names repeat, and those after a "step" belong to that
    // step. In view-create, igroup-create gives "+" for the view v, igroup-add gives "~" for v and
    // for host group h, and lun-map gives "+" for the unit and "~" for LUN group l. The port group
    // p, named only ahead of the steps, yields nothing.
    struct Case {
        ChangeRecord record;
        std::vector<std::string> expected;
    } cases[] = {
        {{7, "view-create", {{"initiator-group-name", "v"}, {"host-group", "h"}, {"port-group", "p"}, {"lun-group", "l"},
                             {"step", "igroup-create"}, {"initiator-group-name", "v"}, {"initiator-group-type", "iscsi"},
                             {"step", "igroup-add"}, {"initiator-group-name", "v"}, {"initiator", "iqn.x"}, {"host-group", "h"},
                             {"step", "lun-map"}, {"initiator-group", "v"}, {"path", "/vol/vol0/lun0"}, {"lun-id", "0"},
                             {"lun-group", "l"}, {"request-id", "r1"}}},
         {"+ KAVEL_SCSIProtocolController KAVEL_PC:v", "~ KAVEL_SCSIProtocolController KAVEL_PC:v",
          "~ KAVEL_InitiatorMaskingGroup KAVEL:array1:IMG:h", "+ KAVEL_ProtocolControllerForUnit KAVEL_PC:v uuid-0",
          "~ KAVEL_DeviceMaskingGroup KAVEL:array1:DMG:l"}},
        {{8, "lungroup-remove", {{"lun-group-name", "l"}, {"path", "/vol/vol0/lun0"}, {"destroyed", "true"},
                                 {"step", "lun-unmap"}, {"initiator-group", "v"}, {"path", "/vol/vol0/lun0"},
                                 {"mapped", "false"}, {"lun-group", "l"}}},
         {"- KAVEL_DeviceMaskingGroup KAVEL:array1:DMG:l", "- KAVEL_ProtocolControllerForUnit KAVEL_PC:v uuid-0",
          "~ KAVEL_DeviceMaskingGroup KAVEL:array1:DMG:l"}},
        {{9, "view-destroy", {{"initiator-group-name", "v"}, {"destroyed-host-group", "h"}, {"step", "igroup-destroy"},
                              {"initiator-group-name", "v"}, {"member", "iqn.x"}}},
         {"- KAVEL_InitiatorMaskingGroup KAVEL:array1:IMG:h", "- KAVEL_SCSIProtocolController KAVEL_PC:v"}},
        {{10, "portgroup-create", {{"port-group-name", "ports 1"}, {"element-name", ""}}},
         {"+ KAVEL_TargetMaskingGroup KAVEL:array1:TMG:ports%201"}},
        // A LUN the cache no longer knows (destroyed since) names no unit.
        {{11, "lun-map", {{"initiator-group", "v"}, {"path", "/vol/vol0/gone"}, {"lun-id", "1"}}}, {}},
        {{12, "lun-destroy", {{"path", "/lun9"}, {"uuid", "uuid-9"}}},
         {"- KAVEL_StorageVolume uuid-9", "~ KAVEL_StoragePool KAVEL:array1:POOL:%2F",
          "~ KAVEL_StoragePool KAVEL:array1:POOL:aggr0"}},
        {{13, "admin-reset", {}}, {}},
        // A long request starts a job; its end changes the job, and what an end took back is in its steps.
        {{14, "lun-create", {{"path", "/vol/vol0/big"}, {"uuid", "uuid-b"}, {"volume", "vol0"}, {"task", "3"}}},
         {"+ KAVEL_StorageVolume uuid-b", "~ KAVEL_StoragePool KAVEL:array1:POOL:vol0",
          "~ KAVEL_StoragePool KAVEL:array1:POOL:aggr0", "+ KAVEL_ConcreteJob KAVEL:array1:JOB:3"}},
        {{15, "task-end", {{"id", "3"}, {"state", "failed"}, {"step", "lun-destroy"}, {"path", "/vol/vol0/big"},
                           {"uuid", "uuid-b"}}},
         {"~ KAVEL_ConcreteJob KAVEL:array1:JOB:3", "- KAVEL_StorageVolume uuid-b",
          "~ KAVEL_StoragePool KAVEL:array1:POOL:vol0", "~ KAVEL_StoragePool KAVEL:array1:POOL:aggr0"}},
        {{16, "task-delete", {{"id", "3"}}}, {"- KAVEL_ConcreteJob KAVEL:array1:JOB:3"}},
    };
    // The vectors are compared whole, so the order of the changes counts, and a change told twice
    // fails as surely as one left out. The trace names the request, since the cases share one
    // assertion.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.record.request);
        std::vector<std::string> found;
        for (const ObjectChange &change : objectChangesOf(names, c.record, uuidOf)) found.push_back(described(change));
        EXPECT_EQ(found, c.expected);
    }
    // admin-reset yields no object changes in the table above; that it replaces the state is told
    // by this separate answer. Another admin request must not be taken for one.
    EXPECT_TRUE(replacesState({13, "admin-reset", {}}));
    EXPECT_FALSE(replacesState({14, "admin-seed-lun", {}}));
}

}  // namespace
