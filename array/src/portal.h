// The iSCSI portals that port-list reports: each address split into IP address and TCP port, with the
// Ethernet port that carries that address (docs/storage-api.md).
#ifndef KAVEL_ARRAY_PORTAL_H
#define KAVEL_ARRAY_PORTAL_H

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "simulator.h"

namespace kavel::array {

struct Portal {
    std::string address;       // "host:port", "[v6 address]:port" for IPv6
    std::string ipAddress;     // the host part, without brackets
    std::string tcpPort;
    std::string ethernetPort;  // "" when no Ethernet port of this host carries the address
    std::string macAddress;    // six colon-separated pairs of lower-case hex digits, or ""
};

// In tgt mode the portals tgtd serves (Options::tgt.servedPortals; else tgt.portal, else iscsiPortal), each on
// the network interface of this host that holds its address, and a wildcard one (0.0.0.0, ::) at every address
// of its family on this host; otherwise the simulated portal Options::iscsiPortal on Options::iscsiEthernetPort.
std::vector<Portal> portalsOf(const Options &options);

// "host:port" or "[host]:port" split into its parts; nullopt when it is neither.
std::optional<std::pair<std::string, std::string>> splitPortalAddress(const std::string &address);

}  // namespace kavel::array

#endif
