// The DeviceID of the protocol controller (view) of an initiator group, as the methods return it and
// decodeProtocolControllerDeviceID reads it back.
#ifndef KAVEL_PROVUTIL_DEVICE_IDS_H
#define KAVEL_PROVUTIL_DEVICE_IDS_H

#include <string>

namespace kavel::provutil {

std::string protocolControllerDeviceID(const std::string &groupName);

}  // namespace kavel::provutil

#endif
