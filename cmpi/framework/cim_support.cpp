#include "cim_support.h"

namespace kavel::framework {

CMPIStatus okStatus() { return CMPIStatus{CMPI_RC_OK, nullptr}; }

CMPIStatus errorStatus(const CMPIBroker *broker, CMPIrc rc, const std::string &message) {
    std::string text = std::string(providerName) + ": " + message;
    return CMPIStatus{rc, broker->eft->newString(broker, text.c_str(), nullptr)};
}

bool failed(const CMPIStatus &status) { return status.rc != CMPI_RC_OK; }

const char *classNameOfPath(const CMPIObjectPath *path) {
    if (path == nullptr) return nullptr;
    CMPIString *name = path->ft->getClassName(path, nullptr);
    return name != nullptr ? name->ft->getCharPtr(name, nullptr) : nullptr;
}

const char *stringKey(const CMPIObjectPath *path, const char *key) {
    if (path == nullptr) return nullptr;
    CMPIStatus status = okStatus();
    CMPIData data = path->ft->getKey(path, key, &status);
    if (failed(status) || (data.state & (CMPI_nullValue | CMPI_badValue)) != 0) return nullptr;
    if (data.type == CMPI_chars) return data.value.chars;
    if (data.type == CMPI_string && data.value.string != nullptr)
        return data.value.string->ft->getCharPtr(data.value.string, nullptr);
    return nullptr;
}

const CMPIObjectPath *referenceKey(const CMPIObjectPath *path, const char *key) {
    if (path == nullptr) return nullptr;
    CMPIStatus status = okStatus();
    CMPIData data = path->ft->getKey(path, key, &status);
    if (failed(status) || data.type != CMPI_ref || (data.state & (CMPI_nullValue | CMPI_badValue)) != 0)
        return nullptr;
    return data.value.ref;
}

CMPIStatus returnArrayElements(const CMPIResult *result, const CMPIArray *array) {
    if (array == nullptr) return okStatus();
    CMPIStatus status = okStatus();
    CMPICount size = array->ft->getSize(array, &status);
    for (CMPICount index = 0; !failed(status) && index < size; ++index) {
        CMPIData element = array->ft->getElementAt(array, index, &status);
        if (failed(status)) break;
        if ((element.state & (CMPI_nullValue | CMPI_badValue)) != 0) continue;
        if (element.type == CMPI_ref)
            status = result->ft->returnObjectPath(result, element.value.ref);
        else if (element.type == CMPI_instance)
            status = result->ft->returnInstance(result, element.value.inst);
    }
    return status;
}

} // namespace kavel::framework
