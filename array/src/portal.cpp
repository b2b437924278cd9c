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
        host = address.substr(1, close - 1);
        port = address.substr(close + 2);
    } else {
        size_t colon = address.rfind(':');
        if (colon == std::string::npos || address.find(':') != colon) return std::nullopt;
        host = address.substr(0, colon);
        port = address.substr(colon + 1);
    }
    if (host.empty() || !allDigits(port)) return std::nullopt;
    return std::make_pair(host, port);
}

std::optional<EthernetPort> interfaceHolding(const std::string &ipAddress) {
    std::optional<std::string> wanted = canonicalAddress(ipAddress);
    ifaddrs *list = nullptr;
    if (!wanted || getifaddrs(&list) != 0) return std::nullopt;
    std::unique_ptr<ifaddrs, void (*)(ifaddrs *)> owned(list, freeifaddrs);
    const char *name = nullptr;
    for (const ifaddrs *entry = list; entry != nullptr && name == nullptr; entry = entry->ifa_next)
        if (entry->ifa_addr != nullptr && addressOf(entry->ifa_addr) == wanted) name = entry->ifa_name;
    if (name == nullptr) return std::nullopt;
    for (const ifaddrs *entry = list; entry != nullptr; entry = entry->ifa_next)
        if (entry->ifa_addr != nullptr && entry->ifa_addr->sa_family == AF_PACKET && std::strcmp(entry->ifa_name, name) == 0)
            return EthernetPort{name, macAddressOf(*reinterpret_cast<const sockaddr_ll *>(entry->ifa_addr))};
    return std::nullopt;
}

Portal portalOf(const Options &options) {
    const bool tgt = options.tgt.enabled;
    Portal portal{tgt && !options.tgt.portal.empty() ? options.tgt.portal : options.iscsiPortal, "", "", "", ""};
    if (auto parts = splitPortalAddress(portal.address)) std::tie(portal.ipAddress, portal.tcpPort) = *parts;
    if (!tgt) {
        portal.ethernetPort = options.iscsiEthernetPort.name;
        portal.macAddress = options.iscsiEthernetPort.macAddress;
    } else if (auto port = interfaceHolding(portal.ipAddress)) {
        portal.ethernetPort = port->name;
        portal.macAddress = port->macAddress;
    }
    return portal;
}

}  // namespace kavel::array
