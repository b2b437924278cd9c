// What a record of a storage system's change log (docs/storage-api.md, "Change log") did to the objects
// the storage providers serve, named as they name them (cmpi/smis/README.md): which views, units, hardware
// IDs, masking groups, volumes, pools and jobs were created, changed or deleted.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server/schema/cim_model.h"

namespace kavel::indications {

enum class Lifecycle { Created, Modified, Deleted };

struct ObjectChange {
    Lifecycle what;
    cimom::ObjectPath path;
};

struct ChangeRecord {
    uint64_t generation = 0;
    std::string request;
    std::vector<std::pair<std::string, std::string>> fields;  // in the order the log gives them
};

enum class MaskingGroupKind { Hosts, Ports, Luns };

// The object paths of one storage system's objects in the namespace that serves them.
class StorageObjectNames {
public:
    // systemName: the storage system's CIM system name ("KAVEL:<encoded registry name>").
    StorageObjectNames(std::string nameSpace, std::string systemName);

    const std::string &nameSpace() const { return nameSpace_; }
    const std::string &systemName() const { return systemName_; }

    cimom::ObjectPath system() const;
    cimom::ObjectPath view(const std::string &group) const;
    cimom::ObjectPath volume(const std::string &uuid) const;
    cimom::ObjectPath pool(const std::string &pool) const;
    cimom::ObjectPath hardwareID(const std::string &initiator) const;
    // The job of a task of the storage system (a long LUN request).
    cimom::ObjectPath job(const std::string &task) const;
    cimom::ObjectPath maskingGroup(MaskingGroupKind kind, const std::string &name) const;
    // The ProtocolControllerForUnit of a view and a volume.
    cimom::ObjectPath unit(const cimom::ObjectPath &view, const cimom::ObjectPath &volume) const;
    static bool isView(const cimom::ObjectPath &path);
    // Whether the path's reference key names the object.
    static bool refersTo(const cimom::ObjectPath &path, const char *key, const cimom::ObjectPath &object);

private:
    cimom::ObjectPath device(const char *className, const std::string &deviceID) const;
    cimom::ObjectPath byInstanceID(const char *className, const char *kind, const std::string &id) const;

    std::string nameSpace_;
    std::string systemName_;
};

// The uuid of the LUN at a path, for records that name a LUN by its path alone; nothing when unknown.
using LunUuidOfPath = std::function<std::optional<std::string>(const std::string &path)>;

// The objects the record changed, in the order it changed them. A record the log cannot say more of
// (admin-reset, bulk seeding) changes nothing here.
std::vector<ObjectChange> objectChangesOf(const StorageObjectNames &names, const ChangeRecord &record,
                                          const LunUuidOfPath &uuidOf);

// True for a record after which the storage system's state is not known from the log (its state was
// replaced as a whole).
bool replacesState(const ChangeRecord &record);

}  // namespace kavel::indications
