// CIM operations over HTTP and HTTPS: POST /cimom with the CIM headers, HTTP Basic authentication,
// limits on body and header size, connections and idle time. Each listener is a microhttpd daemon
// with a pool of threads; requests of one connection are served in turn (keep-alive).
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

struct MHD_Daemon;

namespace kavel::cimom {

class CredentialCache;
class Operations;
class UserStore;

struct HttpLimits {
    size_t maxBodyBytes = 4 * 1024 * 1024;
    size_t maxHeaderBytes = 32 * 1024;  // the memory a connection may use for its request line and headers
    unsigned maxConnections = 64;
    unsigned maxConnectionsPerAddress = 0;  // 0: no limit of its own
    unsigned connectionTimeoutSeconds = 30;
    unsigned maxRequestSeconds = 60;  // from the request's headers to the end of its body
    unsigned threads = 8;
};

struct Listener {
    std::string address = "127.0.0.1";
    uint16_t port = 5988;  // 0: any free port
    bool tls = false;
    std::string certificatePem;
    std::string privateKeyPem;
    std::string tlsPriorities;  // GnuTLS priority string; empty: GnuTLS's defaults
};

class HttpError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// True for 127.0.0.0/8, ::1 and "localhost".
bool isLoopbackAddress(const std::string &address);
// The address as a URL names it: IPv6 addresses in brackets.
std::string urlHost(const std::string &address);

class CimHttpServer {
public:
    // users nullptr: no authentication (only allowed on loopback listeners).
    CimHttpServer(const Operations &operations, const UserStore *users, HttpLimits limits);
    ~CimHttpServer();
    CimHttpServer(const CimHttpServer &) = delete;
    CimHttpServer &operator=(const CimHttpServer &) = delete;

    // Starts a listener; throws HttpError when the address is bad, refused or cannot be bound.
    // Returns the port it listens on.
    uint16_t listen(const Listener &listener);
    void stop();

    // Called by the daemons; public for the C callbacks only.
    struct Connection;
    const Operations &operations() const { return operations_; }
    const UserStore *users() const { return users_; }
    const HttpLimits &limits() const { return limits_; }
    CredentialCache &credentialCache() { return *credentialCache_; }

private:
    const Operations &operations_;
    const UserStore *users_;
    HttpLimits limits_;
    // One per server: credentials that passed one users file must not pass another server's.
    std::unique_ptr<CredentialCache> credentialCache_;
    std::vector<MHD_Daemon *> daemons_;
    std::vector<std::unique_ptr<Listener>> listeners_;  // keep the TLS material alive while serving
};

}  // namespace kavel::cimom
