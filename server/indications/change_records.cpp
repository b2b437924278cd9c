/*
 * Turns one record of a storage system's change log into a list of object paths, each marked
 * created, modified or deleted. objectChangesOf() runs a ChangeReader over the record; the reader
 * splits it into its own fields and its steps, picks the effects by request name and appends them
 * in that order. StorageObjectNames builds the paths from the namespace and system name it was
 * given, so that the same object gets the same path wherever it is named. A request the reader
 * does not know adds nothing. replacesState() is a separate test on the request name.
 */
#include "server/indications/change_records.h"

#include <string_view>

#include "support/provutil/device_ids.h"
#include "support/provutil/percent_codec.h"

namespace kavel::indications {

using cimom::CimType;
using cimom::ObjectPath;
using cimom::Value;

namespace {

constexpr const char *kSystemClass = "KAVEL_StorageSystem";
constexpr const char *kViewClass = "KAVEL_SCSIProtocolController";
constexpr const char *kVolumeClass = "KAVEL_StorageVolume";
constexpr const char *kPoolClass = "KAVEL_StoragePool";
constexpr const char *kHardwareIDClass = "KAVEL_StorageHardwareID";
constexpr const char *kUnitClass = "KAVEL_ProtocolControllerForUnit";
// The aggregate every volume takes its space from (docs/storage-api.md, "Objects").
constexpr const char *kAggregate = "aggr0";

Value text(const std::string &value) { return Value::scalar(CimType::String, value); }

using Fields = std::vector<std::pair<std::string, std::string>>;

// The first field of that name wins. Null means absent, which callers need to tell from present
// but empty; the pointer reaches into the fields and lasts no longer than they do.
const std::string *field(const Fields &fields, std::string_view name) {
    for (const auto &[key, value] : fields)
        if (key == name) return &value;
    return nullptr;
}

// For callers to whom a missing field and an empty one are the same.
std::string fieldOr(const Fields &fields, std::string_view name) {
    const std::string *value = field(fields, name);
    return value ? *value : std::string();
}

// The volume a LUN's path names: its last folder ("/" for a LUN at the top).
std::string volumeOfPath(const std::string &path) {
    // For "/vol/data/lun1" the last slash is at 9 and the one before it at 4, so four characters
    // from 5 are taken: "data". With no earlier slash, as in "data/lun1", npos + 1 wraps to 0 and
    // the result is still "data".
    const size_t last = path.rfind('/');
    // The test for 0 also keeps last - 1 below from wrapping round to the end of the string.
    if (last == std::string::npos || last == 0) return "/";
    const size_t before = path.rfind('/', last - 1);
    return path.substr(before + 1, last - before - 1);
}

// One row ties a kind of masking group to the request prefix that acts on it, the field naming it
// there, and the field by which other requests report that it went with them.
struct GroupRequest {
    const char *prefix;       // "hostgroup-"
    const char *nameField;    // "host-group-name"
    const char *destroyedAs;  // "destroyed-host-group"
    MaskingGroupKind kind;
};

constexpr GroupRequest kGroupRequests[] = {
    {"hostgroup-", "host-group-name", "destroyed-host-group", MaskingGroupKind::Hosts},
    {"lungroup-", "lun-group-name", "destroyed-lun-group", MaskingGroupKind::Luns},
    {"portgroup-", "port-group-name", "destroyed-port-group", MaskingGroupKind::Ports},
};

// Gathers the changes of one record. It keeps references to the names and the lookup, so both must
// outlive it.
class ChangeReader {
public:
    ChangeReader(const StorageObjectNames &names, const LunUuidOfPath &uuidOf) : names_(names), uuidOf_(uuidOf) {}

    // A record's own fields (up to its first step), then each step as the record of its request.
    void read(const std::string &request, const Fields &fields) {
        // With the fields name=a, step=igroup-add, host-group=h the head is just name=a, and the
        // rest is read as an igroup-add record with host-group=h. Keeping the parts separate stops
        // a field of one step from being found by another.
        Fields head;
        size_t at = 0;
        for (; at < fields.size() && fields[at].first != "step"; ++at) head.push_back(fields[at]);
        readOwn(request, head);
        while (at < fields.size()) {
            // The value of a "step" field is the request name of that step; the fields up to the
            // next "step" belong to it.
            const std::string &stepRequest = fields[at].second;
            Fields stepFields;
            for (++at; at < fields.size() && fields[at].first != "step"; ++at) stepFields.push_back(fields[at]);
            readOwn(stepRequest, stepFields);
        }
    }

    std::vector<ObjectChange> changes;

private:
    void add(Lifecycle what, ObjectPath path) { changes.push_back({what, std::move(path)}); }

    std::optional<ObjectPath> volumeAt(const Fields &fields) {
        // The uuid in the record comes first because the lookup by path can come back empty, for
        // instance when the LUN is not known under that path.
        if (const std::string *uuid = field(fields, "uuid")) return names_.volume(*uuid);
        std::optional<std::string> uuid = uuidOf_(fieldOr(fields, "path"));
        if (!uuid) return std::nullopt;
        return names_.volume(*uuid);
    }

    // A long LUN request's task ("task"), which the storage configuration service serves as a job.
    void jobStartedBy(const Fields &fields) {
        if (const std::string *task = field(fields, "task")) add(Lifecycle::Created, names_.job(*task));
    }

    void poolsOf(const std::string &volume) {
        // Space moves between the volume and the aggregate beneath it, so a change of LUN size or
        // number touches both pools.
        add(Lifecycle::Modified, names_.pool(volume));
        add(Lifecycle::Modified, names_.pool(kAggregate));
    }

    // The groups a request took with it ("destroyed-<kind>-group").
    void destroyedGroups(const Fields &fields) {
        for (const GroupRequest &group : kGroupRequests)
            if (const std::string *name = field(fields, group.destroyedAs))
                add(Lifecycle::Deleted, names_.maskingGroup(group.kind, *name));
    }

    // The group a view's initiator group was changed with ("host-group" / "lun-group").
    void changedWith(const Fields &fields) {
        if (const std::string *hosts = field(fields, "host-group"))
            add(Lifecycle::Modified, names_.maskingGroup(MaskingGroupKind::Hosts, *hosts));
        if (const std::string *luns = field(fields, "lun-group"))
            add(Lifecycle::Modified, names_.maskingGroup(MaskingGroupKind::Luns, *luns));
    }

    void unit(Lifecycle what, const Fields &fields) {
        std::optional<ObjectPath> volume = volumeAt(fields);
        // Without a uuid the association cannot be named and is left out; the group changes below
        // do not depend on it and are still added.
        if (volume) add(what, names_.unit(names_.view(fieldOr(fields, "initiator-group")), *volume));
        changedWith(fields);
    }

    // Returns true once a prefix matches, even if the verb added no change, so readOwn() does not
    // look at the request again.
    bool readGroupRequest(const std::string &request, const Fields &fields) {
        for (const GroupRequest &group : kGroupRequests) {
            if (!request.starts_with(group.prefix)) continue;
            // "hostgroup-add" leaves "add", which lets the three kinds of group share one set of
            // verbs.
            const std::string verb = request.substr(std::string_view(group.prefix).size());
            ObjectPath path = names_.maskingGroup(group.kind, fieldOr(fields, group.nameField));
            if (verb == "create")
                add(Lifecycle::Created, std::move(path));
            else if (verb == "destroy" || fieldOr(fields, "destroyed") == "true")
                add(Lifecycle::Deleted, std::move(path));
            else if (verb == "set" || verb == "add" || verb == "remove")
                add(Lifecycle::Modified, std::move(path));
            return true;
        }
        return false;
    }

    // Reads one request without its steps. Group requests go first through the table; the others
    // are matched by their full name, apart from the "view-" family at the end.
    void readOwn(const std::string &request, const Fields &fields) {
        if (readGroupRequest(request, fields)) return;
        const std::string group = fieldOr(fields, "initiator-group-name");
        if (request == "initiator-create") {
            add(Lifecycle::Created, names_.hardwareID(fieldOr(fields, "name")));
        } else if (request == "initiator-destroy") {
            add(Lifecycle::Deleted, names_.hardwareID(fieldOr(fields, "name")));
        } else if (request == "igroup-create") {
            add(Lifecycle::Created, names_.view(group));
        } else if (request == "igroup-set-element-name") {
            add(Lifecycle::Modified, names_.view(group));
        } else if (request == "igroup-add" || request == "igroup-remove") {
            add(Lifecycle::Modified, names_.view(group));
            // An initiator group change may carry a host or LUN group changed along with it, so
            // one request can yield up to three modifications.
            changedWith(fields);
        } else if (request == "igroup-destroy") {
            add(Lifecycle::Deleted, names_.view(group));
            destroyedGroups(fields);
        } else if (request == "lun-map") {
            unit(Lifecycle::Created, fields);
        } else if (request == "lun-unmap") {
            unit(Lifecycle::Deleted, fields);
        } else if (request == "lun-create" || request == "admin-seed-lun") {
            add(Lifecycle::Created, names_.volume(fieldOr(fields, "uuid")));
            const std::string *volume = field(fields, "volume");
            // A volume named in the record wins over the one worked out from the path.
            poolsOf(volume ? *volume : volumeOfPath(fieldOr(fields, "path")));
            jobStartedBy(fields);
        } else if (request == "lun-resize" || request == "lun-destroy") {
            // Resize and destroy differ only in what happens to the volume itself; both change the
            // pools and may start a job.
            add(request == "lun-resize" ? Lifecycle::Modified : Lifecycle::Deleted,
                names_.volume(fieldOr(fields, "uuid")));
            poolsOf(volumeOfPath(fieldOr(fields, "path")));
            jobStartedBy(fields);
        } else if (request == "task-end" || request == "task-cancel") {
            // Ending and cancelling leave the job in place with a new state, so they modify it;
            // only "task-delete" removes it.
            add(Lifecycle::Modified, names_.job(fieldOr(fields, "id")));
        } else if (request == "task-delete") {
            add(Lifecycle::Deleted, names_.job(fieldOr(fields, "id")));
        } else if (request.starts_with("view-")) {
            // Only the destroyed groups are taken from a view request's own fields; what its steps
            // did is added by read() as it goes through them.
            destroyedGroups(fields);
        }
    }

    const StorageObjectNames &names_;
    const LunUuidOfPath &uuidOf_;
};

}  // namespace

StorageObjectNames::StorageObjectNames(std::string nameSpace, std::string systemName)
    : nameSpace_(std::move(nameSpace)), systemName_(std::move(systemName)) {}

ObjectPath StorageObjectNames::system() const {
    return ObjectPath{"", nameSpace_, kSystemClass, {{"CreationClassName", text(kSystemClass)}, {"Name", text(systemName_)}}};
}

// The class name goes in twice, as the class of the path and as its CreationClassName key, and the
// two have to agree.
ObjectPath StorageObjectNames::device(const char *className, const std::string &deviceID) const {
    return ObjectPath{"",
                      nameSpace_,
                      className,
                      {{"SystemCreationClassName", text(kSystemClass)},
                       {"SystemName", text(systemName_)},
                       {"CreationClassName", text(className)},
                       {"DeviceID", text(deviceID)}}};
}

// The key is system name, kind and encoded id joined by colons: the pool "data" of "KAVEL:box"
// becomes "KAVEL:box:POOL:data". The kind keeps a pool and a job with the same id apart.
ObjectPath StorageObjectNames::byInstanceID(const char *className, const char *kind, const std::string &id) const {
    return ObjectPath{
        "", nameSpace_, className, {{"InstanceID", text(systemName_ + ":" + kind + ":" + provutil::percentEncode(id))}}};
}

ObjectPath StorageObjectNames::view(const std::string &group) const {
    return device(kViewClass, provutil::protocolControllerDeviceID(group));
}

ObjectPath StorageObjectNames::volume(const std::string &uuid) const { return device(kVolumeClass, uuid); }

ObjectPath StorageObjectNames::pool(const std::string &pool) const { return byInstanceID(kPoolClass, "POOL", pool); }

ObjectPath StorageObjectNames::job(const std::string &task) const { return byInstanceID("KAVEL_ConcreteJob", "JOB", task); }

ObjectPath StorageObjectNames::hardwareID(const std::string &initiator) const {
    return byInstanceID(kHardwareIDClass, "HWID", initiator);
}

ObjectPath StorageObjectNames::maskingGroup(MaskingGroupKind kind, const std::string &name) const {
    switch (kind) {
    case MaskingGroupKind::Hosts:
        return byInstanceID("KAVEL_InitiatorMaskingGroup", "IMG", name);
    case MaskingGroupKind::Ports:
        return byInstanceID("KAVEL_TargetMaskingGroup", "TMG", name);
    case MaskingGroupKind::Luns:
        // Leaves the switch for the return below, so the function returns a value on each path.
        break;
    }
    return byInstanceID("KAVEL_DeviceMaskingGroup", "DMG", name);
}

ObjectPath StorageObjectNames::unit(const ObjectPath &view, const ObjectPath &volume) const {
    // The view is the Antecedent and the volume the Dependent. The change watcher finds a view's
    // units by the "Antecedent" key, so the roles and names must stay as they are.
    return ObjectPath{"", nameSpace_, kUnitClass, {{"Antecedent", Value::reference(view)}, {"Dependent", Value::reference(volume)}}};
}

bool StorageObjectNames::isView(const ObjectPath &path) { return cimom::iequals(path.className, kViewClass); }

// A missing key, a key that is no reference and an empty reference all count as no match. The
// paths are compared in canonical form, not field by field.
bool StorageObjectNames::refersTo(const ObjectPath &path, const char *key, const ObjectPath &object) {
    const cimom::KeyBinding *binding = path.findKey(key);
    return binding && binding->value.type == CimType::Reference && !binding->value.refs.empty() &&
           binding->value.refs.front().canonical() == object.canonical();
}

std::vector<ObjectChange> objectChangesOf(const StorageObjectNames &names, const ChangeRecord &record,
                                          const LunUuidOfPath &uuidOf) {
    ChangeReader reader(names, uuidOf);
    reader.read(record.request, record.fields);
    // The list is a member of a local object, which a plain return would copy; the move avoids
    // that.
    return std::move(reader.changes);
}

bool replacesState(const ChangeRecord &record) {
    // "admin-seed-lun" is left out because ChangeReader can tell it as the creation of one volume.
    return record.request == "admin-reset" || (record.request.starts_with("admin-") && record.request != "admin-seed-lun");
}

}  // namespace kavel::indications
