// Small helpers over the CMPI broker shared by the three provider interfaces.
#ifndef KAVEL_FRAMEWORK_CIM_SUPPORT_H
#define KAVEL_FRAMEWORK_CIM_SUPPORT_H

#include "cmpidt.h"
#include "cmpift.h"

#include <string>

namespace kavel::framework {

constexpr const char *providerName = "KAVEL_CCSProvider";

CMPIStatus okStatus();
// A status with rc and a message made through the broker; the message starts with the provider's name.
CMPIStatus errorStatus(const CMPIBroker *broker, CMPIrc rc, const std::string &message);
bool failed(const CMPIStatus &status);

// The class name of a path (borrowed from the broker), or NULL.
const char *classNameOfPath(const CMPIObjectPath *path);
// A string key (CMPI_string or CMPI_chars) of a path, or NULL when absent or not a string.
const char *stringKey(const CMPIObjectPath *path, const char *key);
// A reference key of a path, or NULL.
const CMPIObjectPath *referenceKey(const CMPIObjectPath *path, const char *key);

// Hands every object path or instance element of array to the result; stops at the first failure.
CMPIStatus returnArrayElements(const CMPIResult *result, const CMPIArray *array);

} // namespace kavel::framework

#endif
