/*
 * Splits a listener URL into its parts and decides whether its host may be sent to.
 * parseListenerUrl() works on the text alone; AllowedDestinations::check() then resolves the host
 * and holds each IPv4 or IPv6 address found against the networks the constructor read. Both refuse
 * by throwing std::invalid_argument, and the parser's messages begin with a verb so that they read
 * on from whatever names the URL.
 */
#include "server/indications/destinations.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstring>
#include <stdexcept>

#include "common/ascii.h"

namespace kavel::indications {

using storageapi::asciiLowered;

namespace {

// Digits only, and at least one: a sign, a space or empty text is refused before a caller hands
// the text to std::stoi.
bool numeric(std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

ListenerUrl parseListenerUrl(std::string_view url) {
    ListenerUrl result;
    size_t schemeEnd = url.find("://");
    if (schemeEnd == std::string_view::npos) throw std::invalid_argument("is not a URL (no scheme)");
    std::string scheme = asciiLowered(url.substr(0, schemeEnd));
    if (scheme == "https") result.tls = true;
    else if (scheme != "http") throw std::invalid_argument("has scheme " + scheme + ": only http and https are sent to");
    std::string_view rest = url.substr(schemeEnd + 3);
    size_t pathStart = rest.find('/');
    std::string_view authority = rest.substr(0, pathStart);
    result.path = pathStart == std::string_view::npos ? "/" : std::string(rest.substr(pathStart));
    if (authority.find('@') != std::string_view::npos) throw std::invalid_argument("carries user information");
    std::string_view portText;
    // An IPv6 literal has colons of its own, so only the brackets tell where its port begins:
    // [::1]:5990 gives host ::1 and port 5990. Without them ::1 is cut at its first colon and
    // refused for naming no host.
    if (!authority.empty() && authority.front() == '[') {
        size_t close = authority.find(']');
        if (close == std::string_view::npos) throw std::invalid_argument("has an unclosed [");
        result.host = std::string(authority.substr(1, close - 1));
        std::string_view after = authority.substr(close + 1);
        if (!after.empty() && after.front() != ':') throw std::invalid_argument("has text after ]");
        if (!after.empty()) portText = after.substr(1);
    } else {
        size_t colon = authority.find(':');
        result.host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) portText = authority.substr(colon + 1);
    }
    if (result.host.empty()) throw std::invalid_argument("names no host");
    result.port = result.tls ? 5989 : 5988;
    // A colon with nothing after it keeps the default port. The length is tested before std::stoi,
    // so a long run of digits is refused instead of overflowing; 65536 has five digits and falls
    // to the range test.
    if (!portText.empty()) {
        if (!numeric(portText) || portText.size() > 5 || std::stoi(std::string(portText)) < 1 ||
            std::stoi(std::string(portText)) > 65535)
            throw std::invalid_argument("has port " + std::string(portText) + ", not one from 1 to 65535");
        result.port = std::stoi(std::string(portText));
    }
    // The cast keeps bytes from 0x80 up from counting as negative where char is signed, so they
    // pass.
    for (char c : result.path)
        if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) throw std::invalid_argument("has a space or control character");
    return result;
}

AllowedDestinations::AllowedDestinations() : AllowedDestinations(std::vector<std::string>{"127.0.0.0/8", "::1"}) {}

AllowedDestinations::AllowedDestinations(const std::vector<std::string> &networks) : texts_(networks) {
    for (const auto &text : networks) {
        size_t slash = text.find('/');
        std::string address = text.substr(0, slash);
        Network network{};
        if (inet_pton(AF_INET, address.c_str(), network.address) == 1) network.family = AF_INET;
        else if (inet_pton(AF_INET6, address.c_str(), network.address) == 1) network.family = AF_INET6;
        else throw std::invalid_argument("allowed destination " + text + " is not an address or network");
        int bits = network.family == AF_INET ? 32 : 128;
        // Without a slash the prefix covers every bit, so the entry stands for that one address.
        network.prefix = bits;
        if (slash != std::string::npos) {
            std::string prefix = text.substr(slash + 1);
            if (!numeric(prefix) || prefix.size() > 3 || std::stoi(prefix) > bits)
                throw std::invalid_argument("allowed destination " + text + " has a prefix length that is not 0 to " +
                                            std::to_string(bits));
            network.prefix = std::stoi(prefix);
        }
        networks_.push_back(network);
    }
}

bool AllowedDestinations::contains(int family, const unsigned char *address) const {
    for (const auto &network : networks_) {
        if (network.family != family) continue;
        int whole = network.prefix / 8, rest = network.prefix % 8;
        if (std::memcmp(network.address, address, whole) != 0) continue;
        unsigned char mask = static_cast<unsigned char>(0xff << (8 - rest));
        // With rest 0 the byte at whole must not be read: for a full IPv6 prefix it would be index
        // 16, past the end.
        if (rest && (network.address[whole] & mask) != (address[whole] & mask)) continue;
        return true;
    }
    return false;
}

std::vector<std::string> AllowedDestinations::check(const ListenerUrl &url) const {
    addrinfo hints{};
    // One socket type, so that an address is not listed again for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    int status = getaddrinfo(url.host.c_str(), nullptr, &hints, &found);
    if (status != 0) throw std::invalid_argument("host " + url.host + " cannot be resolved: " + gai_strerror(status));
    std::vector<std::string> addresses;
    std::string refused;
    for (addrinfo *entry = found; entry; entry = entry->ai_next) {
        const unsigned char *bytes = nullptr;
        if (entry->ai_family == AF_INET)
            bytes = reinterpret_cast<const unsigned char *>(&reinterpret_cast<sockaddr_in *>(entry->ai_addr)->sin_addr);
        else if (entry->ai_family == AF_INET6)
            bytes = reinterpret_cast<const unsigned char *>(&reinterpret_cast<sockaddr_in6 *>(entry->ai_addr)->sin6_addr);
        if (!bytes) continue;
        char text[INET6_ADDRSTRLEN] = {};
        inet_ntop(entry->ai_family, bytes, text, sizeof text);
        if (!contains(entry->ai_family, bytes)) refused = text;
        else addresses.push_back(text);
    }
    freeaddrinfo(found);
    // One address outside the networks refuses the host even when others are inside, since a
    // connection could pick any of them.
    if (!refused.empty() || addresses.empty())
        throw std::invalid_argument("host " + url.host + " is at " + (refused.empty() ? "no address" : refused) +
                                    ", outside the allowed destinations");
    return addresses;
}

}  // namespace kavel::indications
