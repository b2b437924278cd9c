#include "storage_systems.h"

#include "cim_support.h"
#include "provutil.h"
#include "served_classes.h"

#include <algorithm>
#include <mutex>

namespace kavel::framework {
namespace {

constexpr const char *storageSystemCaption = "KAVEL storage system";
constexpr const char *storageSystemDescription = "A KAVEL block-storage system";
constexpr const char *nameFormatOther = "Other";
constexpr CMPIUint16 dedicatedStorage = 3;
constexpr CMPIUint16 dedicatedBlockServer = 15;
constexpr CMPIUint16 enabledStateEnabled = 2;
constexpr CMPIUint16 requestedStateNotApplicable = 12;
constexpr CMPIUint16 enabledDefaultEnabled = 2;
constexpr CMPIUint16 enabledStateUnknown = 0;
constexpr CMPIUint16 operationalStatusOK = 2;
constexpr CMPIUint16 operationalStatusNoContact = 12;
constexpr CMPIUint16 operationalStatusLostCommunication = 13;

std::optional<std::string> encodedSystemName(const CMPIBroker *broker, const std::string &registryName,
                                             CMPIStatus *status) {
    char *encoded = encodeSystemName(broker, status, registryName.c_str());
    if (failed(*status) || encoded == nullptr) {
        wsifree(encoded);
        return std::nullopt;
    }
    std::string name = encoded;
    wsifree(encoded);
    return name;
}

void setStringProperty(const CMPIInstance *instance, const char *name, const char *value, const char **properties,
                       CMPIStatus *status) {
    if (failed(*status) || !isPropertyPresent(name, properties)) return;
    *status = instance->ft->setProperty(instance, name, reinterpret_cast<const CMPIValue *>(value), CMPI_chars);
}

void setUint16Property(const CMPIInstance *instance, const char *name, CMPIUint16 number, const char **properties,
                       CMPIStatus *status) {
    if (failed(*status) || !isPropertyPresent(name, properties)) return;
    CMPIValue value{};
    value.uint16 = number;
    *status = instance->ft->setProperty(instance, name, &value, CMPI_uint16);
}

void setArrayProperty(const CMPIBroker *broker, const CMPIInstance *instance, const char *name, CMPIType type,
                      const std::vector<CMPIValue> &elements, const char **properties, CMPIStatus *status) {
    if (failed(*status) || !isPropertyPresent(name, properties)) return;
    CMPIArray *array = broker->eft->newArray(broker, static_cast<CMPICount>(elements.size()), type, status);
    for (CMPICount index = 0; !failed(*status) && index < elements.size(); ++index)
        *status = array->ft->setElementAt(array, index, &elements[index], type);
    if (failed(*status)) return;
    CMPIValue value{};
    value.array = array;
    *status = instance->ft->setProperty(instance, name, &value, static_cast<CMPIType>(type | CMPI_ARRAY));
}

void setStringArrayProperty(const CMPIBroker *broker, const CMPIInstance *instance, const char *name,
                            const std::vector<std::string> &texts, const char **properties, CMPIStatus *status) {
    std::vector<CMPIValue> elements;
    for (const std::string &text : texts) {
        if (failed(*status)) return;
        CMPIValue element{};
        element.string = broker->eft->newString(broker, text.c_str(), status);
        elements.push_back(element);
    }
    setArrayProperty(broker, instance, name, CMPI_string, elements, properties, status);
}

// The network name by which clients know the storage system, from its registry record.
std::string addressOf(const CMPIBroker *broker, const std::string &registryName) {
    CMPIStatus status = okStatus();
    KAVELFiler *filer = getFilerByName(&status, broker, nullptr, nullptr, registryName.c_str(), 0);
    std::string address = filer != nullptr && filer->address != nullptr ? filer->address : "";
    freeFiler(filer);
    return address;
}

// What the last contact with a storage system showed, as its CIM status.
struct Health {
    CMPIUint16 operational = operationalStatusOK;
    CMPIUint16 enabled = enabledStateEnabled;
    std::string problem;  // empty when it answered
};

KAVELContactState lastContactOf(const KAVELFiler &filer, std::string &reason) {
    char *text = nullptr;
    KAVELContactState state = kavelLastContact(filer.address, filer.port, filer.transport, &text);
    reason = text != nullptr ? text : "";
    wsifree(text);
    return state;
}

// A storage system this process has not talked to yet, or whose last contact failed, is asked for its
// identity, so that its status tells what is true now rather than a guess or an old failure.
void contactOnce(const KAVELFiler &filer) {
    KAVELServer *server = createServerInfo(filer.address, filer.port, filer.transport, filer.user, filer.password,
                                           filer.verifyCertificate);
    KAVELElement *request = server != nullptr ? createElement("system-info") : nullptr;
    if (request != nullptr) freeElement(invokeServerElement(server, request));
    freeElement(request);
    destroyServerInfo(server);
}

struct LoggedContact {
    std::string registryName;
    KAVELContactState state;
};

// Logs each change of a storage system's contact state once.
void logChange(const CMPIBroker *broker, const std::string &registryName, KAVELContactState state,
               const std::string &reason) {
    static std::mutex mutex;
    static std::vector<LoggedContact> logged;
    {
        std::lock_guard lock(mutex);
        auto entry = std::find_if(logged.begin(), logged.end(),
                                  [&](const LoggedContact &contact) { return contact.registryName == registryName; });
        if (entry == logged.end()) {
            logged.push_back({registryName, state});
            if (state == KAVEL_CONTACT_ANSWERED) return;
        } else {
            if (entry->state == state) return;
            entry->state = state;
        }
    }
    std::string text = "storage system \"" + registryName + "\" " +
                       (state == KAVEL_CONTACT_ANSWERED ? std::string("answers again") : "cannot be used: " + reason);
    broker->eft->logMessage(broker, state == KAVEL_CONTACT_ANSWERED ? CMPI_SEV_INFO : CMPI_SEV_WARNING,
                            providerName, text.c_str(), nullptr);
}

Health healthOf(const CMPIBroker *broker, const std::string &registryName) {
    Health health;
    CMPIStatus status = okStatus();
    KAVELFiler *filer = getFilerByName(&status, broker, nullptr, nullptr, registryName.c_str(), 0);
    if (filer == nullptr) return health;
    std::string reason;
    KAVELContactState state = lastContactOf(*filer, reason);
    if (state != KAVEL_CONTACT_ANSWERED) {
        contactOnce(*filer);
        state = lastContactOf(*filer, reason);
    }
    freeFiler(filer);
    if (state != KAVEL_CONTACT_NONE) logChange(broker, registryName, state, reason);
    if (state == KAVEL_CONTACT_ANSWERED || state == KAVEL_CONTACT_NONE) return health;
    health.operational = state == KAVEL_CONTACT_UNREACHABLE ? operationalStatusLostCommunication
                                                            : operationalStatusNoContact;
    health.enabled = enabledStateUnknown;
    health.problem = reason;
    return health;
}

void setReferenceProperty(const CMPIInstance *instance, const char *name, const CMPIObjectPath *path,
                          const char **properties, CMPIStatus *status) {
    if (failed(*status) || !isPropertyPresent(name, properties)) return;
    CMPIValue value{};
    value.ref = const_cast<CMPIObjectPath *>(path);
    *status = instance->ft->setProperty(instance, name, &value, CMPI_ref);
}

void addReferenceKey(const CMPIObjectPath *path, const char *name, const CMPIObjectPath *target, CMPIStatus *status) {
    if (failed(*status)) return;
    CMPIValue value{};
    value.ref = const_cast<CMPIObjectPath *>(target);
    *status = path->ft->addKey(path, name, &value, CMPI_ref);
}

} // namespace

std::vector<std::string> configuredStorageSystems() {
    std::vector<std::string> names;
    size_t count = kavelRegistryCount();
    for (size_t index = 0; index < count; ++index) {
        const char *name = kavelRegistryNameAt(index);
        if (name != nullptr) names.emplace_back(name);
    }
    return names;
}

std::optional<std::string> storageSystemNamedBy(const CMPIBroker *broker, const CMPIObjectPath *path) {
    const char *creationClass = stringKey(path, "CreationClassName");
    if (creationClass != nullptr && !sameCimName(creationClass, storageSystemClassName)) return std::nullopt;
    const char *name = stringKey(path, "Name");
    if (name == nullptr) return std::nullopt;
    for (const std::string &registryName : configuredStorageSystems()) {
        CMPIStatus status = okStatus();
        std::optional<std::string> encoded = encodedSystemName(broker, registryName, &status);
        if (encoded && *encoded == name) return registryName;
    }
    return std::nullopt;
}

CMPIObjectPath *storageSystemPath(const CMPIBroker *broker, const CMPIObjectPath *reference,
                                  const std::string &registryName, CMPIStatus *status) {
    std::optional<std::string> encoded = encodedSystemName(broker, registryName, status);
    if (!encoded) return nullptr;
    CMPIObjectPath *path = createCMPIObjectPath(broker, status, reference, storageSystemClassName);
    if (failed(*status)) return nullptr;
    *status = path->ft->addKey(path, "CreationClassName", reinterpret_cast<const CMPIValue *>(storageSystemClassName),
                               CMPI_chars);
    if (failed(*status)) return nullptr;
    *status = path->ft->addKey(path, "Name", reinterpret_cast<const CMPIValue *>(encoded->c_str()), CMPI_chars);
    return failed(*status) ? nullptr : path;
}

CMPIInstance *storageSystemInstance(const CMPIBroker *broker, const CMPIObjectPath *reference,
                                    const std::string &registryName, const char **properties, CMPIStatus *status) {
    CMPIObjectPath *path = storageSystemPath(broker, reference, registryName, status);
    if (path == nullptr) return nullptr;
    CMPIInstance *instance = newCMPIInstance(broker, path, status, properties);
    if (failed(*status) || instance == nullptr) return nullptr;
    setStringProperty(instance, "CreationClassName", storageSystemClassName, properties, status);
    setStringProperty(instance, "Name", stringKey(path, "Name"), properties, status);
    setStringProperty(instance, "ElementName", registryName.c_str(), properties, status);
    setStringProperty(instance, "Caption", storageSystemCaption, properties, status);
    setStringProperty(instance, "Description", storageSystemDescription, properties, status);
    setStringProperty(instance, "NameFormat", nameFormatOther, properties, status);
    CMPIValue storageRole{}, blockServerRole{};
    storageRole.uint16 = dedicatedStorage;
    blockServerRole.uint16 = dedicatedBlockServer;
    setArrayProperty(broker, instance, "Dedicated", CMPI_uint16, {storageRole, blockServerRole}, properties, status);
    bool statusAsked = isPropertyPresent("OperationalStatus", properties) ||
                       isPropertyPresent("StatusDescriptions", properties) || isPropertyPresent("EnabledState", properties);
    Health health = statusAsked ? healthOf(broker, registryName) : Health{};
    CMPIValue operational{};
    operational.uint16 = health.operational;
    setArrayProperty(broker, instance, "OperationalStatus", CMPI_uint16, {operational}, properties, status);
    if (!health.problem.empty())
        setStringArrayProperty(broker, instance, "StatusDescriptions", {health.problem}, properties, status);
    if (isPropertyPresent("OtherIdentifyingInfo", properties) || isPropertyPresent("IdentifyingDescriptions", properties)) {
        setStringArrayProperty(broker, instance, "OtherIdentifyingInfo", {addressOf(broker, registryName)}, properties,
                               status);
        setStringArrayProperty(broker, instance, "IdentifyingDescriptions", {"SNIA:DNS Name"}, properties, status);
    }
    setUint16Property(instance, "EnabledState", health.enabled, properties, status);
    setUint16Property(instance, "RequestedState", requestedStateNotApplicable, properties, status);
    setUint16Property(instance, "EnabledDefault", enabledDefaultEnabled, properties, status);
    return failed(*status) ? nullptr : instance;
}

CMPIObjectPath *hostingPath(const CMPIBroker *broker, const CMPIObjectPath *reference,
                            const CMPIObjectPath *system, const CMPIObjectPath *service, CMPIStatus *status) {
    CMPIObjectPath *path = createCMPIObjectPath(broker, status, reference, hostingClassName);
    if (failed(*status)) return nullptr;
    addReferenceKey(path, antecedentRole, system, status);
    addReferenceKey(path, dependentRole, service, status);
    return failed(*status) ? nullptr : path;
}

CMPIInstance *hostingInstance(const CMPIBroker *broker, const CMPIObjectPath *reference,
                              const CMPIObjectPath *system, const CMPIObjectPath *service, const char **properties,
                              CMPIStatus *status) {
    CMPIObjectPath *path = hostingPath(broker, reference, system, service, status);
    if (path == nullptr) return nullptr;
    CMPIInstance *instance = newCMPIInstance(broker, path, status, properties);
    if (failed(*status) || instance == nullptr) return nullptr;
    setReferenceProperty(instance, antecedentRole, system, properties, status);
    setReferenceProperty(instance, dependentRole, service, properties, status);
    return failed(*status) ? nullptr : instance;
}

} // namespace kavel::framework
