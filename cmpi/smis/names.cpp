#include "cmpi/smis/names.h"

#include "cmpi/smis/model.h"
#include "support/provutil/device_ids.h"
#include "support/provutil/percent_codec.h"
#include "common/ascii.h"

#include <algorithm>

namespace kavel::smis {
namespace {

constexpr const char *systemNamePrefix = "KAVEL:";

Value text(const std::string &value) { return Value::string(value); }

bool keyIs(const ObjectName &name, const char *key, const std::string &expected) {
    const std::string *value = name.stringKey(key);
    return value != nullptr && *value == expected;
}

bool keyIsClass(const ObjectName &name, const char *key, const char *className) {
    const std::string *value = name.stringKey(key);
    return value != nullptr && storageapi::equalIgnoringAsciiCase(*value, className);
}

// An object keyed by its system: of className on the scope's system.
bool ownedBySystem(const SystemScope &scope, const ObjectName &name, const char *className) {
    return name.isOfClass(className) && keyIsClass(name, "SystemCreationClassName", classes::storageSystem) &&
           keyIs(name, "SystemName", scope.systemName()) && keyIsClass(name, "CreationClassName", className);
}

std::optional<std::string> decoded(const std::string &encoded) {
    std::string name, why;
    if (!provutil::percentDecode(encoded, name, why)) return std::nullopt;
    return name;
}

ObjectName systemOwnedName(const SystemScope &scope, const char *className, const char *lastKey,
                           const std::string &value) {
    return ObjectName{className,
                      {{"SystemCreationClassName", text(classes::storageSystem)},
                       {"SystemName", text(scope.systemName())},
                       {"CreationClassName", text(className)},
                       {lastKey, text(value)}}};
}

ObjectName serviceName(const SystemScope &scope, const char *className) {
    // The Name of a service is its system's name: one service of each kind per system.
    return ObjectName{className,
                      {{"Name", text(scope.systemName())},
                       {"SystemCreationClassName", text(classes::storageSystem)},
                       {"SystemName", text(scope.systemName())},
                       {"CreationClassName", text(className)}}};
}

}  // namespace

ObjectName systemObjectName(const SystemScope &scope) {
    return ObjectName{classes::storageSystem,
                      {{"CreationClassName", text(classes::storageSystem)}, {"Name", text(scope.systemName())}}};
}

ObjectName controllerServiceName(const SystemScope &scope) { return serviceName(scope, classes::controllerService); }
ObjectName hardwareIDServiceName(const SystemScope &scope) { return serviceName(scope, classes::hardwareIDService); }
ObjectName storageConfigurationServiceName(const SystemScope &scope) {
    return serviceName(scope, classes::storageConfigurationService);
}
ObjectName groupMaskingServiceName(const SystemScope &scope) { return serviceName(scope, classes::groupMaskingService); }

ObjectName deviceName(const SystemScope &scope, const char *className, const std::string &deviceID) {
    return systemOwnedName(scope, className, "DeviceID", deviceID);
}

std::optional<std::string> deviceIDOf(const SystemScope &scope, const ObjectName &name, const char *className) {
    const std::string *deviceID = name.stringKey("DeviceID");
    if (deviceID == nullptr || name.keys.size() != 4 || !ownedBySystem(scope, name, className)) return std::nullopt;
    return *deviceID;
}

ObjectName accessPointName(const SystemScope &scope, const char *className, const std::string &name) {
    return systemOwnedName(scope, className, "Name", name);
}

std::optional<std::string> accessPointOf(const SystemScope &scope, const ObjectName &name, const char *className) {
    const std::string *value = name.stringKey("Name");
    if (value == nullptr || name.keys.size() != 4 || !ownedBySystem(scope, name, className)) return std::nullopt;
    return *value;
}

ObjectName instanceName(const SystemScope &scope, const char *className, const char *kind,
                        const std::vector<std::string> &parts) {
    std::string instanceID = scope.systemName() + ":" + kind;
    for (const std::string &part : parts) instanceID += ":" + provutil::percentEncode(part);
    return ObjectName{className, {{"InstanceID", text(instanceID)}}};
}

std::optional<std::vector<std::string>> instanceIDOf(const SystemScope &scope, const ObjectName &name,
                                                     const char *className, const char *kind, size_t parts) {
    const std::string *instanceID = name.stringKey("InstanceID");
    if (!name.isOfClass(className) || instanceID == nullptr || name.keys.size() != 1) return std::nullopt;
    const std::string head = scope.systemName() + ":" + kind;
    if (instanceID->compare(0, head.size(), head) != 0) return std::nullopt;
    std::vector<std::string> decodedParts;
    for (size_t at = head.size(); at < instanceID->size();) {
        if ((*instanceID)[at] != ':') return std::nullopt;
        const size_t end = std::min(instanceID->find(':', at + 1), instanceID->size());
        std::optional<std::string> part = decoded(instanceID->substr(at + 1, end - at - 1));
        if (!part) return std::nullopt;
        decodedParts.push_back(std::move(*part));
        at = end;
    }
    if (decodedParts.size() != parts) return std::nullopt;
    return decodedParts;
}

ObjectName physicalElementName(const SystemScope &scope, const char *className, const char *kind, const std::string &id) {
    ObjectName name = instanceName(scope, className, kind, {id});
    name.keys[0].first = "Tag";
    name.keys.emplace_back("CreationClassName", text(className));
    return name;
}

std::optional<std::string> physicalElementOf(const SystemScope &scope, const ObjectName &name, const char *className,
                                             const char *kind) {
    const std::string *tag = name.stringKey("Tag");
    if (tag == nullptr || name.keys.size() != 2 || !keyIsClass(name, "CreationClassName", className)) return std::nullopt;
    auto parts = instanceIDOf(scope, ObjectName{name.className, {{"InstanceID", text(*tag)}}}, className, kind, 1);
    return parts ? std::optional<std::string>((*parts)[0]) : std::nullopt;
}

ObjectName viewName(const SystemScope &scope, const std::string &group) {
    return deviceName(scope, classes::view, provutil::protocolControllerDeviceID(group));
}

std::optional<std::string> groupOfView(const SystemScope &scope, const ObjectName &name) {
    std::optional<std::string> deviceID = deviceIDOf(scope, name, classes::view);
    if (!deviceID) return std::nullopt;
    char *group = nullptr;
    KAVELStatus kstatus = {1, 0, nullptr};
    decodeProtocolControllerDeviceID(deviceID->c_str(), &group, &kstatus);
    clearKAVELStatus(&kstatus);
    std::optional<std::string> answer;
    if (group != nullptr) answer = group;
    wsifree(group);
    return answer;
}

bool isSystem(const SystemScope &scope, const ObjectName &name) {
    return name.isOfClass(classes::storageSystem) && name.keys.size() == 2 &&
           keyIsClass(name, "CreationClassName", classes::storageSystem) && keyIs(name, "Name", scope.systemName());
}

bool isControllerService(const SystemScope &scope, const ObjectName &name) {
    return sameObject(name, controllerServiceName(scope));
}

std::optional<std::string> systemNameOf(const ObjectName &name) {
    if (const std::string *system = name.stringKey("SystemName")) return *system;
    if (name.isOfClass(classes::storageSystem)) {
        if (const std::string *system = name.stringKey("Name")) return *system;
    }
    const std::string *instanceID = name.stringKey("InstanceID");
    if (instanceID == nullptr) instanceID = name.stringKey("Tag");  // a physical element's
    if (instanceID != nullptr) {
        // "KAVEL:<encoded registry name>:<kind>:...": the encoding holds no ':'.
        const size_t prefix = std::char_traits<char>::length(systemNamePrefix);
        if (instanceID->compare(0, prefix, systemNamePrefix) != 0) return std::nullopt;
        const size_t end = instanceID->find(':', prefix);
        if (end == std::string::npos) return std::nullopt;
        return instanceID->substr(0, end);
    }
    for (const auto &[key, value] : name.keys)
        if (value.kind == Value::Kind::Reference && value.reference) return systemNameOf(*value.reference);
    return std::nullopt;
}

}  // namespace kavel::smis
