// Object paths, keys, method arguments and instances, reached only through the broker's and the
// objects' function tables, so any CMPI object manager can host the provider.
#include "cmpi_status.h"

#include <cstdio>

#include <string>
#include <vector>

#include "common/ascii.h"

using namespace kavel::provutil;

namespace {

bool hasEncodingTable(const CMPIBroker *broker) { return broker != nullptr && broker->eft != nullptr; }

// Object managers differ in which rc they give for an absent key or argument.
bool meansAbsent(CMPIrc rc) { return rc == CMPI_RC_ERR_NOT_FOUND || rc == CMPI_RC_ERR_NO_SUCH_PROPERTY; }

bool isNull(const CMPIData &data) { return (data.state & CMPI_nullValue) != 0; }

CMPIData absentKey(CMPIType type) {
    CMPIData data{};
    data.type = type;
    data.state = CMPI_nullValue | CMPI_notFound;
    return data;
}

CMPIData badValue() {
    CMPIData data{};
    data.type = CMPI_null;
    data.state = CMPI_badValue;
    return data;
}

enum class KeyLookup { found, absent, failed };

// Without a broker there is no way to make a message string: such failures carry only an rc.
KeyLookup lookUpKey(CMPIStatus *status, const CMPIObjectPath *path, const char *key, CMPIData &data) {
    if (path == nullptr || path->ft == nullptr || key == nullptr) {
        status->rc = CMPI_RC_ERR_INVALID_PARAMETER;
        status->msg = nullptr;
        return KeyLookup::failed;
    }
    CMPIStatus keyStatus{CMPI_RC_OK, nullptr};
    data = path->ft->getKey(path, key, &keyStatus);
    if (meansAbsent(keyStatus.rc)) return KeyLookup::absent;
    if (keyStatus.rc != CMPI_RC_OK) {
        *status = keyStatus;
        return KeyLookup::failed;
    }
    if ((data.state & CMPI_notFound) != 0) return KeyLookup::absent;
    return KeyLookup::found;
}

bool isStringType(CMPIType type) { return type == CMPI_string || type == CMPI_chars; }

const char *stringOfKey(const CMPIData &data) {
    if (isNull(data)) return nullptr;
    if (data.type == CMPI_string) return charsOf(data.value.string);
    if (data.type == CMPI_chars) return data.value.chars;
    return nullptr;
}

std::string classNameOf(const CMPIObjectPath *path) {
    if (path == nullptr || path->ft == nullptr || path->ft->getClassName == nullptr) return "(unknown class)";
    const char *name = charsOf(path->ft->getClassName(path, nullptr));
    return name != nullptr ? name : "(unknown class)";
}

std::string typeCode(CMPIType type) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%04x", static_cast<unsigned>(type));
    return text;
}

CMPIData keyAsBrokerString(const CMPIBroker *broker, CMPIStatus *status, const CMPIData &key, const char *keyName) {
    CMPIData result{};
    result.type = CMPI_string;
    if (isNull(key)) {
        result.state = CMPI_nullValue;
        return result;
    }
    CMPIStatus stringStatus{CMPI_RC_OK, nullptr};
    result.value.string = broker->eft->newString(broker, stringOfKey(key), &stringStatus);
    if (stringStatus.rc != CMPI_RC_OK || result.value.string == nullptr) {
        adoptBrokerFailure(broker, status, stringStatus, std::string("Could not copy key ") + keyName);
        return badValue();
    }
    result.state = CMPI_goodValue;
    return result;
}

// The path's key names, NULL-ended, so that a property filter never drops a key property.
std::vector<const char *> keyNamesOf(const CMPIObjectPath *path) {
    std::vector<const char *> names;
    if (path != nullptr && path->ft != nullptr) {
        CMPIStatus countStatus{CMPI_RC_OK, nullptr};
        CMPICount count = path->ft->getKeyCount(path, &countStatus);
        for (CMPICount i = 0; countStatus.rc == CMPI_RC_OK && i < count; ++i) {
            CMPIString *name = nullptr;
            CMPIStatus keyStatus{CMPI_RC_OK, nullptr};
            path->ft->getKeyAt(path, i, &name, &keyStatus);
            const char *chars = keyStatus.rc == CMPI_RC_OK ? charsOf(name) : nullptr;
            if (chars != nullptr) names.push_back(chars);
        }
    }
    names.push_back(nullptr);
    return names;
}

} // namespace

extern "C" {

const char *getKeyAsConstChar(CMPIStatus *status, const CMPIObjectPath *path, const char *key) {
    CMPIStatus ignored{CMPI_RC_OK, nullptr};
    if (status == nullptr) status = &ignored;
    CMPIData data{};
    if (lookUpKey(status, path, key, data) != KeyLookup::found) return nullptr;
    return stringOfKey(data);
}

char *getKeyAsChar(CMPIStatus *status, const CMPIObjectPath *path, const char *key) {
    CMPIStatus ignored{CMPI_RC_OK, nullptr};
    if (status == nullptr) status = &ignored;
    const char *value = getKeyAsConstChar(status, path, key);
    if (value == nullptr) return nullptr;
    char *copy = wsistrdup(value);
    if (copy == nullptr) {
        status->rc = CMPI_RC_ERR_FAILED;
        status->msg = nullptr;
    }
    return copy;
}

CMPIData getObjectPathKey(const CMPIBroker *broker, CMPIStatus *status, const CMPIObjectPath *path,
                          const char *key, CMPIType type) {
    CMPIStatus ignored{CMPI_RC_OK, nullptr};
    if (status == nullptr) status = &ignored;
    if (!hasEncodingTable(broker)) {
        raiseCMPIError(broker, status, CMPI_RC_ERR_FAILED, nullptr);
        return badValue();
    }
    CMPIData data{};
    switch (lookUpKey(status, path, key, data)) {
    case KeyLookup::absent: return absentKey(type);
    case KeyLookup::failed:
        if (status->msg == nullptr)
            raise(broker, status, status->rc, std::string("Could not read key ") + (key ? key : "(null)"));
        return badValue();
    case KeyLookup::found: break;
    }
    bool stringWanted = isStringType(type);
    if (stringWanted ? !isStringType(data.type) : data.type != type) {
        raise(broker, status, CMPI_RC_ERR_TYPE_MISMATCH,
              "Key " + std::string(key) + " of " + classNameOf(path) + " has CMPI type " + typeCode(data.type) +
                  ", not the requested " + typeCode(type));
        return badValue();
    }
    if (type == CMPI_string) return keyAsBrokerString(broker, status, data, key);
    if (type == CMPI_chars) {
        CMPIData chars = data;
        chars.type = CMPI_chars;
        chars.value.chars = const_cast<char *>(stringOfKey(data));
        return chars;
    }
    return data;
}

int isParamPresent(const char *className, const CMPIBroker *broker, const CMPIArgs *in, const char *name,
                   CMPIData *data, CMPIStatus *status) {
    CMPIData local{};
    if (data == nullptr) data = &local;
    *data = badValue();
    if (in == nullptr || in->ft == nullptr || name == nullptr) return 0;
    CMPIStatus argStatus{CMPI_RC_OK, nullptr};
    *data = in->ft->getArg(in, name, &argStatus);
    if (meansAbsent(argStatus.rc)) return 0;
    if (argStatus.rc != CMPI_RC_OK) {
        adoptBrokerFailure(broker, status, argStatus,
                           std::string(className ? className : "") + ": Could not read parameter " + name);
        return 0;
    }
    // A parameter sent without a value carries nothing a method could use.
    if ((data->state & (CMPI_nullValue | CMPI_notFound)) != 0) return 0;
    return 1;
}

int isSupportedMethod(const char *methodName, const char **names) {
    if (methodName == nullptr || names == nullptr) return 0;
    for (const char **name = names; *name != nullptr; ++name)
        if (kavel::storageapi::equalIgnoringAsciiCase(methodName, *name)) return 1;
    return 0;
}

CMPIObjectPath *createCMPIObjectPath(const CMPIBroker *broker, CMPIStatus *status, const CMPIObjectPath *reference,
                                     const char *className) {
    std::string what = std::string("Could not create an object path of class ") + (className ? className : "(null)");
    if (!hasEncodingTable(broker) || className == nullptr) {
        raise(broker, status, CMPI_RC_ERR_INVALID_PARAMETER, what + ": no broker or no class name");
        return nullptr;
    }
    if (reference == nullptr || reference->ft == nullptr) {
        raise(broker, status, CMPI_RC_ERR_INVALID_PARAMETER, what + ": no reference path to take the namespace from");
        return nullptr;
    }
    CMPIStatus brokerStatus{CMPI_RC_OK, nullptr};
    CMPIString *ns = reference->ft->getNameSpace(reference, &brokerStatus);
    if (brokerStatus.rc != CMPI_RC_OK) {
        adoptBrokerFailure(broker, status, brokerStatus, what + ": the reference path's namespace cannot be read");
        return nullptr;
    }
    CMPIObjectPath *path = broker->eft->newObjectPath(broker, charsOf(ns), className, &brokerStatus);
    if (brokerStatus.rc != CMPI_RC_OK || path == nullptr) adoptBrokerFailure(broker, status, brokerStatus, what);
    return path;
}

CMPIInstance *newCMPIInstance(const CMPIBroker *broker, const CMPIObjectPath *path, CMPIStatus *status,
                              const char **propertyList) {
    std::string what = "Could not create an instance of " + classNameOf(path);
    if (!hasEncodingTable(broker) || path == nullptr) {
        raise(broker, status, CMPI_RC_ERR_INVALID_PARAMETER, what + ": no broker or no object path");
        return nullptr;
    }
    CMPIStatus brokerStatus{CMPI_RC_OK, nullptr};
    CMPIInstance *instance = broker->eft->newInstance(broker, path, &brokerStatus);
    if (brokerStatus.rc != CMPI_RC_OK || instance == nullptr) {
        adoptBrokerFailure(broker, status, brokerStatus, what);
        return instance;
    }
    if (propertyList != nullptr) {
        std::vector<const char *> keys = keyNamesOf(path);
        brokerStatus = instance->ft->setPropertyFilter(instance, propertyList, keys.data());
        if (brokerStatus.rc != CMPI_RC_OK)
            adoptBrokerFailure(broker, status, brokerStatus, what + ": its property list cannot be applied");
    }
    return instance;
}

int addEmptyPropertyArray(const CMPIBroker *broker, CMPIStatus *status, CMPIInstance *instance,
                          const KAVELPropertyType *table, const char **propertyList) {
    if (status != nullptr && status->rc != CMPI_RC_OK) return 0;
    if (instance == nullptr || instance->ft == nullptr || table == nullptr) return 1;
    for (const KAVELPropertyType *entry = table; entry->name != nullptr; ++entry) {
        if (!isPropertyPresent(entry->name, propertyList)) continue;
        // A NULL value pointer gives the property the NULL value of its type.
        CMPIStatus setStatus = instance->ft->setProperty(instance, entry->name, nullptr, entry->type);
        if (setStatus.rc != CMPI_RC_OK) {
            adoptBrokerFailure(broker, status, setStatus, std::string("Could not set property ") + entry->name);
            return 0;
        }
    }
    return 1;
}

} // extern "C"
