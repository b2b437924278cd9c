#include "method_answer.h"

#include "product.h"

#include <pugixml.hpp>

namespace kavel::e2e {

MethodAnswer parseMethodAnswer(const CommandResult &result) {
    MethodAnswer answer;
    pugi::xml_document document;
    if (!document.load_string(result.out.c_str())) return answer;
    pugi::xml_node response = document.child("METHODRESPONSE");
    if (pugi::xml_node error = response.child("ERROR")) {
        answer.errorCode = error.attribute("CODE").as_uint();
        answer.errorDescription = error.attribute("DESCRIPTION").value();
    }
    if (pugi::xml_node value = response.child("RETURNVALUE").child("VALUE")) answer.returnValue = value.text().as_uint();
    auto deviceIDsOf = [&](const std::string &parameter, std::vector<std::string> &deviceIDs) {
        for (pugi::xpath_node key : response.select_nodes(
                 ("PARAMVALUE[@NAME='" + parameter + "']//INSTANCENAME/KEYBINDING[@NAME='DeviceID']/KEYVALUE").c_str()))
            deviceIDs.push_back(key.node().text().get());
    };
    deviceIDsOf("ProtocolControllers", answer.deviceIDs);
    deviceIDsOf("TheElements", answer.elements);
    if (pugi::xpath_node key = response.select_node("PARAMVALUE[@NAME='TheElement']//KEYBINDING[@NAME='DeviceID']/KEYVALUE"))
        answer.element = key.node().text().get();
    if (pugi::xpath_node key = response.select_node("PARAMVALUE[@NAME='Job']//KEYBINDING[@NAME='InstanceID']/KEYVALUE"))
        answer.job = key.node().text().get();
    if (pugi::xpath_node size = response.select_node("PARAMVALUE[@NAME='Size']/VALUE"))
        answer.size = size.node().text().as_ullong();
    return answer;
}

MethodAnswer callService(Product &product, const std::string &methodAndArguments, std::string *failure) {
    CommandResult result = product.wbemcli("cmx", Product::serviceObjectPath(), {methodAndArguments});
    if (result.exitCode != 0 && failure != nullptr)
        *failure = "wbemcli cmx exited with " + std::to_string(result.exitCode) + ": " + result.out + result.err;
    return parseMethodAnswer(result);
}

MethodAnswer callConfigurationService(Product &product, const std::string &methodAndArguments) {
    return parseMethodAnswer(product.wbemcli("cmx", Product::configurationServiceObjectPath(), {methodAndArguments}));
}

std::string referenceArgument(const std::string &name, const std::string &objectPath) {
    return name + "=localhost/" + objectPath;
}

std::string groupOfDeviceID(const std::string &deviceID) {
    const std::string prefix = "KAVEL_PC:";
    std::string name;
    for (size_t index = prefix.size(); index < deviceID.size(); ++index) {
        if (deviceID[index] == '%' && index + 2 < deviceID.size()) {
            name += static_cast<char>(std::stoi(deviceID.substr(index + 1, 2), nullptr, 16));
            index += 2;
        } else {
            name += deviceID[index];
        }
    }
    return name;
}

std::string controllerArgument(const std::string &name, const std::string &deviceID) {
    // wbemcli reads a reference argument as host/namespace:class.keys.
    return name + "=localhost/" + kavelNamespace +
           ":KAVEL_SCSIProtocolController.SystemCreationClassName=\"KAVEL_StorageSystem\",SystemName=\"" + systemName +
           "\",CreationClassName=\"KAVEL_SCSIProtocolController\",DeviceID=\"" + deviceID + "\"";
}

} // namespace kavel::e2e
