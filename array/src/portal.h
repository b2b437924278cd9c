// The iSCSI portal that port-list reports: its address, split into IP address and TCP port, and the Ethernet
// port that carries that address (docs/storage-api.md).
#ifndef KAVEL_ARRAY_PORTAL_H
#define KAVEL_ARRAY_PORTAL_H

#include <optional>
#include <string>
#include <utility>

#include "simulator.h"

namespace kavel::array {

struct Portal {
    std::string address;       // "host:port", "[v6 address]:port" for IPv6
    std::string ipAddress;     // the host part, without brackets
    std::string tcpPort;
    std::string ethernetPort;  // "" when no Ethernet port of this host carries the address
    std::string macAddress;    // six colon-separated pairs of lower-case hex digits, or ""
};

// In tgt mode the portal tgtd serves, on the network interface of this host that holds its address;
// otherwise the simulated portal Options::iscsiPortal on the simulated Ethernet port of Options.
Portal portalOf(const Options &options);

// "host:port" or "[host]:port" split into its parts; nullopt when it is neither.
std::optional<std::pair<std::string, std::string>> splitPortalAddress(const std::string &address);

// The network interface of this host that holds the IP address, with its hardware address.
std::optional<EthernetPort> interfaceHolding(const std::string &ipAddress);

}  // namespace kavel::array

#endif
