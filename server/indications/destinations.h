// Where the object manager may send indications: listener URLs whose host is an address inside one of
// the allowed networks (loopback alone by default), so that no client can make the server post elsewhere.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kavel::indications {

// A listener URL: http or https, a host (an IP address, or a name resolving to allowed addresses only), a
// port (default 5988 for http, 5989 for https) and a path.
struct ListenerUrl {
    bool tls = false;
    std::string host;  // without the brackets of an IPv6 literal
    int port = 0;
    std::string path;  // "/" when none is given
};

// Parses a listener URL; throws std::invalid_argument saying what is wrong.
ListenerUrl parseListenerUrl(std::string_view url);

class AllowedDestinations {
public:
    // 127.0.0.0/8 and ::1.
    AllowedDestinations();
    // Networks as "address/prefix" or a single address; throws std::invalid_argument naming a wrong one.
    explicit AllowedDestinations(const std::vector<std::string> &networks);

    // The addresses the host resolves to, each inside an allowed network; throws std::invalid_argument
    // saying why the destination is refused.
    std::vector<std::string> check(const ListenerUrl &url) const;

    const std::vector<std::string> &networks() const { return texts_; }

private:
    struct Network {
        int family;
        unsigned char address[16];
        int prefix;
    };
    std::vector<Network> networks_;
    std::vector<std::string> texts_;

    bool contains(int family, const unsigned char *address) const;
};

}  // namespace kavel::indications
