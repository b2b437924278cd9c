// Reading the XML answer of wbemcli cmx, and writing protocol-controller arguments in wbemcli's form.
#ifndef KAVEL_E2E_METHOD_ANSWER_H
#define KAVEL_E2E_METHOD_ANSWER_H

#include "process.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kavel::e2e {

struct MethodAnswer {
    std::optional<unsigned> returnValue;
    std::optional<unsigned> errorCode;
    std::string errorDescription;
    std::vector<std::string> deviceIDs;  // of the ProtocolControllers output argument
    std::string element;                 // DeviceID of the TheElement output argument
    std::vector<std::string> elements;   // DeviceIDs of the TheElements output argument
    std::optional<std::uint64_t> size;   // the Size output argument
    std::string job;                     // InstanceID of the Job output argument
};

MethodAnswer parseMethodAnswer(const CommandResult &result);

class Product;
// Calls a method of the service with wbemcli cmx: methodAndArguments is Method.name=value,...
MethodAnswer callService(Product &product, const std::string &methodAndArguments, std::string *failure);

// Calls a method of the storage configuration service the same way.
MethodAnswer callConfigurationService(Product &product, const std::string &methodAndArguments);
// name=<the object at objectPath>, as wbemcli reads a reference argument.
std::string referenceArgument(const std::string &name, const std::string &objectPath);

// The initiator-group name a protocol controller's DeviceID encodes.
std::string groupOfDeviceID(const std::string &deviceID);

// name=<the protocol controller of DeviceID deviceID>, as wbemcli reads a reference argument.
std::string controllerArgument(const std::string &name, const std::string &deviceID);

} // namespace kavel::e2e

#endif
