// CIM operations over HTTP and HTTPS: POST /cimom with the CIM headers, HTTP Basic authentication with a
// brake on guessing, limits on body and header size and time, connections (per address and in all) and
// idle time. Each listener is a microhttpd daemon whose few event-loop threads read and write every
// connection; a connection waiting for a request costs no thread. Work that may take long (a call, a
// password check, a braked login's turn) sets its connection aside: the call runs on the call pool, the
// turn comes from a timer, and the connection is taken back to write the answer. So a provider call
// waiting on a storage system holds up only its own connection, never another request. Requests of one
// connection are served in turn (keep-alive).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

struct MHD_Connection;
struct MHD_Daemon;

namespace kavel::cimom {

class CallPool;
class ConnectionGuard;
class CredentialCache;
class LoginBrake;
class Operations;
class UserStore;

struct HttpLimits {
    size_t maxBodyBytes = 4 * 1024 * 1024;
    size_t maxHeaderBytes = 32 * 1024;  // the memory a connection may use for its request line and headers
    unsigned maxConnections = 4096;  // in all; past it new connections are refused (see connection_guard.h)
    unsigned maxConnectionsPerAddress = 64;  // from one client address; 0: no limit of its own
    unsigned connectionTimeoutSeconds = 30;  // idle, waiting for a request
    unsigned headerTimeoutSeconds = 10;  // from opening or a request line to the end of the headers
    unsigned maxRequestSeconds = 60;  // from the request's headers to the end of its body
    unsigned threads = 4;  // event-loop threads of each listener
    unsigned maxCalls = 256;  // calls running at once (a thread each); more wait their turn
};

// The brake on password guessing (see login_brake.h): failures in a row before it, and its first wait.
struct LoginBrakeSettings {
    unsigned freeFailures = 5;
    unsigned firstDelayMilliseconds = 250;
    unsigned maxDelayMilliseconds = 8000;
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
    CimHttpServer(const Operations &operations, const UserStore *users, HttpLimits limits,
                  LoginBrakeSettings brake = {});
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
    ConnectionGuard &connectionGuard() { return *guard_; }
    LoginBrake &loginBrake() { return *brake_; }
    CallPool &calls() { return *calls_; }
    // Sets a connection aside (suspends it) until it is taken back; false when the server is stopping.
    // Called on the connection's event-loop thread.
    bool setAside(MHD_Connection *connection);
    // Takes a connection back, from any thread: now, or once its time has come (at once when stopping).
    void takeBack(MHD_Connection *connection);
    void takeBackAt(std::chrono::steady_clock::time_point when, MHD_Connection *connection);

private:
    void tick();

    const Operations &operations_;
    const UserStore *users_;
    HttpLimits limits_;
    // One per server: credentials that passed one users file must not pass another server's.
    std::unique_ptr<CredentialCache> credentialCache_;
    std::unique_ptr<ConnectionGuard> guard_;
    std::unique_ptr<LoginBrake> brake_;
    std::unique_ptr<CallPool> calls_;
    std::vector<MHD_Daemon *> daemons_;
    std::vector<std::unique_ptr<Listener>> listeners_;  // keep the TLS material alive while serving

    std::mutex asideMutex_;
    std::condition_variable asideChanged_;
    unsigned aside_ = 0;  // connections set aside, which must all be back before a daemon stops
    std::multimap<std::chrono::steady_clock::time_point, MHD_Connection *> due_;  // braked logins' turns
    bool stopping_ = false;  // nothing more is set aside; braked logins get their turn at once
    bool finished_ = false;  // the ticker ends
    std::thread ticker_;  // sweeps the connections and takes back braked logins
};

}  // namespace kavel::cimom
