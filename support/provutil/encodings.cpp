// Names of the storage system, of protocol controllers and of FCP ports as CIM clients see them.
//
//   CIM system name:           "KAVEL:" + percent-encoded registry name of the storage system
//   protocol controller DeviceID: "KAVEL_PC:" + percent-encoded initiator-group name
//
// Both decode back to exactly the name they were made from; anything else is refused.
#include "cmpi_status.h"
#include "device_ids.h"
#include "percent_codec.h"
#include "common/ascii.h"

#include <cstring>
#include <string>
#include <string_view>

using namespace kavel::provutil;

namespace {

constexpr std::string_view systemNamePrefix = "KAVEL:";
constexpr std::string_view deviceIDPrefix = "KAVEL_PC:";
constexpr const char *protocolControllerClass = "KAVEL_SCSIProtocolController";
constexpr const char *storageSystemClass = "KAVEL_StorageSystem";

char *freshCopy(const std::string &text) { return wsistrdup(text.c_str()); }

// The name behind prefix + percent-encoding, or false with the reason.
bool decodePrefixed(std::string_view encoded, std::string_view prefix, std::string &name, std::string &why) {
    if (encoded.substr(0, prefix.size()) != prefix) {
        why = "it does not begin with \"" + std::string(prefix) + "\"";
        return false;
    }
    return percentDecode(encoded.substr(prefix.size()), name, why);
}

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool addCharsKey(const CMPIBroker *broker, CMPIStatus *status, CMPIObjectPath *path, const char *key,
                 const char *value) {
    // For CMPI_chars the string itself stands in the place of the value.
    CMPIStatus keyStatus = path->ft->addKey(path, key, reinterpret_cast<const CMPIValue *>(value), CMPI_chars);
    if (keyStatus.rc == CMPI_RC_OK) return true;
    adoptBrokerFailure(broker, status, keyStatus, std::string("Could not add key ") + key + " to a protocol controller path");
    return false;
}

} // namespace

std::string kavel::provutil::protocolControllerDeviceID(const std::string &groupName) {
    return std::string(deviceIDPrefix) + percentEncode(groupName);
}

extern "C" {

char *encodeSystemName(const CMPIBroker *broker, CMPIStatus *status, const char *storageSystem) {
    if (storageSystem == nullptr) {
        raiseCMPIError(broker, status, CMPI_RC_ERR_INVALID_PARAMETER, "No storage system name to encode");
        return nullptr;
    }
    char *encoded = freshCopy(std::string(systemNamePrefix) + percentEncode(storageSystem));
    if (encoded == nullptr)
        raiseCMPIError(broker, status, CMPI_RC_ERR_FAILED, "Insufficient memory for a system name");
    return encoded;
}

void decodeSystemName(const CMPIBroker *broker, CMPIStatus *status, char *copy, char **filerName) {
    if (filerName != nullptr) *filerName = nullptr;
    if (copy == nullptr) {
        raiseCMPIError(broker, status, CMPI_RC_ERR_INVALID_PARAMETER, "No system name to decode");
        return;
    }
    std::string name, why;
    if (!decodePrefixed(copy, systemNamePrefix, name, why)) {
        raise(broker, status, CMPI_RC_ERR_NOT_FOUND,
              "\"" + std::string(copy) + "\" is not a KAVEL system name: " + why);
        return;
    }
    // Decoding never lengthens the name, so it fits where its encoded form stood.
    char *decoded = copy + systemNamePrefix.size();
    std::memcpy(decoded, name.c_str(), name.size() + 1);
    if (filerName != nullptr) *filerName = decoded;
}

void decodeProtocolControllerDeviceID(const char *deviceID, char **groupName, KAVELStatus *kstatus) {
    if (groupName == nullptr) return;
    *groupName = nullptr;
    std::string name, why;
    if (deviceID == nullptr) {
        why = "No protocol controller DeviceID to decode";
    } else if (!decodePrefixed(deviceID, deviceIDPrefix, name, why)) {
        why = "\"" + std::string(deviceID) + "\" is not a KAVEL protocol controller DeviceID: " + why;
    } else {
        *groupName = freshCopy(name);
        if (*groupName != nullptr) return;
        // Out of memory is recorded without a text: each caller words it as its clients know it.
    }
    if (kstatus != nullptr) setKAVELStatus(kstatus, 0, why.empty() ? nullptr : why.c_str());
}

CMPIObjectPath *newProtocolControllerObjectPath(const CMPIBroker *broker, const CMPIObjectPath *reference,
                                                const char *groupName, const char *systemName, CMPIStatus *status) {
    if (groupName == nullptr || systemName == nullptr) {
        raiseCMPIError(broker, status, CMPI_RC_ERR_INVALID_PARAMETER,
                       "A protocol controller path needs a group name and a system name");
        return nullptr;
    }
    CMPIObjectPath *path = createCMPIObjectPath(broker, status, reference, protocolControllerClass);
    if (path == nullptr || (status != nullptr && status->rc != CMPI_RC_OK)) return nullptr;
    std::string deviceID = protocolControllerDeviceID(groupName);
    if (addCharsKey(broker, status, path, "SystemCreationClassName", storageSystemClass) &&
        addCharsKey(broker, status, path, "SystemName", systemName) &&
        addCharsKey(broker, status, path, "CreationClassName", protocolControllerClass) &&
        addCharsKey(broker, status, path, "DeviceID", deviceID.c_str()))
        return path;
    return nullptr;
}

char *decodeWWN(const CMPIBroker *broker, CMPIStatus *status, const char *portID) {
    size_t length = portID != nullptr ? std::strlen(portID) : 0;
    bool wellFormed = length == 16;
    for (size_t i = 0; wellFormed && i < length; ++i) wellFormed = isHexDigit(portID[i]);
    if (!wellFormed) {
        raiseFormattedError(broker, status, CMPI_RC_ERR_INVALID_PARAMETER,
                            "FCP port ID \"%s\" is not 16 hexadecimal digits", portID ? portID : "(null)");
        return nullptr;
    }
    std::string name;
    for (size_t i = 0; i < length; i += 2) {
        if (i > 0) name += ':';
        name += kavel::storageapi::asciiLower(portID[i]);
        name += kavel::storageapi::asciiLower(portID[i + 1]);
    }
    char *initiatorName = freshCopy(name);
    if (initiatorName == nullptr)
        raiseCMPIError(broker, status, CMPI_RC_ERR_FAILED, "Insufficient memory for an FCP initiator name");
    return initiatorName;
}

} // extern "C"
