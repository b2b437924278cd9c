/*
 * Turns the options into the list of portals to report, splitting each address and pairing it with
 * the interface that holds it. In tgt mode portalsOf takes one snapshot of the host's addresses
 * and matches every served portal against it; otherwise it only splits the configured address and
 * looks at no interface. Both sides of a match are rewritten by inet_ntop first, so plain text
 * comparison is enough. A specific address that no interface holds is still reported, while a
 * wildcard with no match adds nothing.
 */
#include "portal.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>
#include <tuple>

namespace kavel::array {

namespace {

bool allDigits(const std::string &text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// The address as inet_ntop writes it, so that two spellings of one IPv6 address compare equal.
std::optional<std::string> canonicalAddress(int family, const void *address) {
    char text[INET6_ADDRSTRLEN] = {};
    if (inet_ntop(family, address, text, sizeof text) == nullptr) return std::nullopt;
    return std::string(text);
}

std::optional<std::string> canonicalAddress(const std::string &ipAddress) {
    in6_addr v6{};
    // inet_pton accepts numeric addresses only and resolves no names, so a host name ends in
    // nullopt. "0:0:0:0:0:0:0:1" comes back as "::1".
    if (inet_pton(AF_INET6, ipAddress.c_str(), &v6) == 1) return canonicalAddress(AF_INET6, &v6);
    in_addr v4{};
    if (inet_pton(AF_INET, ipAddress.c_str(), &v4) == 1) return canonicalAddress(AF_INET, &v4);
    return std::nullopt;
}

std::optional<std::string> addressOf(const sockaddr *address) {
    if (address->sa_family == AF_INET)
        return canonicalAddress(AF_INET, &reinterpret_cast<const sockaddr_in *>(address)->sin_addr);
    if (address->sa_family == AF_INET6)
        return canonicalAddress(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(address)->sin6_addr);
    return std::nullopt;
}

std::string macAddressOf(const sockaddr_ll &link) {
    static const char *hex = "0123456789abcdef";
    std::string mac;
    // The second bound keeps the loop inside sll_addr when the reported length is greater than
    // that array; a longer hardware address is cut there.
    for (unsigned i = 0; i < link.sll_halen && i < sizeof link.sll_addr; ++i) {
        if (i > 0) mac += ':';
        mac += hex[link.sll_addr[i] >> 4];
        mac += hex[link.sll_addr[i] & 15];
    }
    return mac;
}

}  // namespace

std::optional<std::pair<std::string, std::string>> splitPortalAddress(const std::string &address) {
    std::string host, port;
    if (!address.empty() && address[0] == '[') {
        size_t close = address.find("]:");
        if (close == std::string::npos) return std::nullopt;
        // For "[::1]:3260" close is 4, so the host is the 3 characters from index 1, "::1", and
        // the port starts at index 6.
        host = address.substr(1, close - 1);
        port = address.substr(close + 2);
    } else {
        size_t colon = address.rfind(':');
        // Without brackets exactly one colon is accepted: in "::1:3260" the port could not be told
        // from a last group of the address.
        if (colon == std::string::npos || address.find(':') != colon) return std::nullopt;
        host = address.substr(0, colon);
        port = address.substr(colon + 1);
    }
    if (host.empty() || !allDigits(port)) return std::nullopt;
    return std::make_pair(host, port);
}

namespace {

// An address of this host, as inet_ntop writes it, with the interface that holds it.
struct HostAddress {
    int family;
    std::string ipAddress;
    EthernetPort port;
};

std::vector<HostAddress> hostAddresses() {
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) return {};
    // Frees the list on every way out. The lambda and the loop below read it through the raw
    // pointer, and the strings are copied out before it goes.
    std::unique_ptr<ifaddrs, void (*)(ifaddrs *)> owned(list, freeifaddrs);
    // getifaddrs gives the hardware address in an AF_PACKET entry of its own, apart from the IP
    // entries, so it is looked up by interface name. An interface without such an entry gets "".
    auto macAddressOfInterface = [&](const char *name) {
        for (const ifaddrs *entry = list; entry != nullptr; entry = entry->ifa_next)
            if (entry->ifa_addr != nullptr && entry->ifa_addr->sa_family == AF_PACKET && std::strcmp(entry->ifa_name, name) == 0)
                return macAddressOf(*reinterpret_cast<const sockaddr_ll *>(entry->ifa_addr));
        return std::string();
    };
    std::vector<HostAddress> addresses;
    for (const ifaddrs *entry = list; entry != nullptr; entry = entry->ifa_next)
        if (entry->ifa_addr != nullptr)
            if (std::optional<std::string> address = addressOf(entry->ifa_addr))
                addresses.push_back(HostAddress{entry->ifa_addr->sa_family, *address,
                                                EthernetPort{entry->ifa_name, macAddressOfInterface(entry->ifa_name)}});
    return addresses;
}

std::string portalAddress(int family, const std::string &ipAddress, const std::string &tcpPort) {
    return (family == AF_INET6 ? "[" + ipAddress + "]" : ipAddress) + ":" + tcpPort;
}

// One portal tgtd serves on: at its address, or at each address of its family when it is a wildcard.
void addServedPortal(const std::string &served, const std::vector<HostAddress> &host, std::vector<Portal> &portals) {
    auto parts = splitPortalAddress(served);
    std::optional<std::string> ipAddress = parts ? canonicalAddress(parts->first) : std::nullopt;
    // Text that does not split, or whose host is a name, is reported as it was given, with the
    // other fields empty.
    if (!ipAddress) {
        portals.push_back(Portal{served, "", "", "", ""});
        return;
    }
    const int family = ipAddress->find(':') != std::string::npos ? AF_INET6 : AF_INET;
    const bool wildcard = *ipAddress == "0.0.0.0" || *ipAddress == "::";
    bool held = false;
    for (const HostAddress &address : host) {
        if (wildcard ? address.family != family : address.ipAddress != *ipAddress) continue;
        portals.push_back(Portal{portalAddress(family, address.ipAddress, parts->second), address.ipAddress,
                                 parts->second, address.port.name, address.port.macAddress});
        held = true;
        if (!wildcard) return;
    }
    if (!held && !wildcard) portals.push_back(Portal{served, parts->first, parts->second, "", ""});
}

}  // namespace

std::vector<Portal> portalsOf(const Options &options) {
    const TgtOptions &tgt = options.tgt;
    if (!tgt.enabled) {
        Portal portal{options.iscsiPortal, "", "", options.iscsiEthernetPort.name, options.iscsiEthernetPort.macAddress};
        if (auto parts = splitPortalAddress(portal.address)) std::tie(portal.ipAddress, portal.tcpPort) = *parts;
        return {portal};
    }
    std::vector<std::string> served = tgt.servedPortals;
    if (served.empty()) served.push_back(tgt.portal.empty() ? options.iscsiPortal : tgt.portal);
    const std::vector<HostAddress> host = hostAddresses();
    std::vector<Portal> portals;
    for (const std::string &portal : served) addServedPortal(portal, host, portals);
    return portals;
}

}  // namespace kavel::array
