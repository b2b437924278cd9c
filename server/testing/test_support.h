// Shared pieces of the object manager's tests: a temporary directory, a server on an ephemeral loopback
// port serving the test schema and provider, an HTTP client and a command runner.
#pragma once

#include <dlfcn.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "server/main/cim_server.h"

namespace kavel::cimom::testing {

class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::filesystem::path &path() const { return path_; }

private:
    std::filesystem::path path_;
};

inline constexpr const char *kUser = "tester";
inline constexpr const char *kPassword = "s3cret-pass";
inline constexpr const char *kNamespace = "root/test";

// The settings of a server for the test schema and provider, with a users file holding kUser.
ServerConfig testConfig(const TempDir &dir);

// Serves the test provider's crowds (test_provider.cpp): root/crowd, root/brokencrowd and root/throng.
void serveCrowds(ServerConfig &config, const TempDir &dir);

// What the test provider tells of its crowds: how many widgets its calls returned, how many of its calls
// are running, and how many ended because the object manager refused a widget.
struct Crowd {
    void *library = dlopen(KAVEL_TEST_PROVIDER_DIR "/libkavel_test_provider.so", RTLD_NOW | RTLD_NOLOAD);
    unsigned read(const char *name) const {
        auto function = reinterpret_cast<unsigned (*)()>(dlsym(library, name));
        return function ? function() : ~0u;
    }
    unsigned size() const { return read("TEST_Provider_CrowdSize"); }
    unsigned returned() const { return read("TEST_Provider_CrowdReturned"); }
    unsigned callsRunning() const { return read("TEST_Provider_CrowdCallsRunning"); }
    unsigned refusals() const { return read("TEST_Provider_CrowdRefusals"); }
    Crowd() = default;
    Crowd(const Crowd &) = delete;
    Crowd &operator=(const Crowd &) = delete;
    ~Crowd() {
        if (library) dlclose(library);
    }
};

class TestServer {
public:
    explicit TestServer(ServerConfig config);
    TestServer();
    ~TestServer();
    uint16_t port() const { return server_->httpPort(); }
    CimServer &server() { return *server_; }
    // http://tester:pw@127.0.0.1:port/root/test:<object>
    std::string url(const std::string &object) const;

private:
    std::unique_ptr<TempDir> dir_;
    std::unique_ptr<CimServer> server_;
};

struct HttpAnswer {
    long status = 0;
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string body;
};

struct HttpRequest {
    std::string body;
    std::vector<std::string> headers;  // "Name: value"
    std::string credentials = std::string(kUser) + ":" + kPassword;  // "" for none
    std::string method = "POST";
    std::string path = "/cimom";
    std::string caFile;  // HTTPS, trusting this certificate, when given
    long tlsVersions = 0;  // CURLOPT_SSLVERSION: the TLS versions the client offers; 0: curl's default
    std::string host = "127.0.0.1";
};

HttpAnswer httpCall(uint16_t port, const HttpRequest &request);

// A POST of a CIM request with the headers it needs.
HttpAnswer cimCall(uint16_t port, const std::string &body, const std::string &method, const std::string &object);

// A request body: an intrinsic call with its IPARAMVALUE elements.
std::string intrinsicBody(const std::string &method, const std::string &parameters,
                          const std::string &nameSpace = kNamespace);
// A method call on the instance (LOCALINSTANCEPATH content after the namespace) with PARAMVALUE elements.
std::string methodBody(const std::string &method, const std::string &instanceName, const std::string &parameters,
                       const std::string &nameSpace = kNamespace);

// A plain TCP connection to the server on loopback, from the given local address (any 127.x.y.z);
// -1 when it cannot be made.
int connectTo(uint16_t port, const char *fromAddress = "127.0.0.1");
// True when the server closes the connection within the time; bytes it sends first are collected.
bool closedWithin(int fd, int milliseconds, std::string &received);

struct Certificate {
    std::filesystem::path certificate, key;
};

// A self-signed certificate for 127.0.0.1 and its key (owner-only) in the directory.
Certificate makeCertificate(const TempDir &dir);

struct CommandResult {
    int exitCode = -1;
    std::string output;  // standard output and error
};

// Runs the shell command, bounded by a time limit; stdin is the given text.
CommandResult runCommand(const std::string &command, const std::string &input = "");

}  // namespace kavel::cimom::testing
