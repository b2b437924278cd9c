// The object manager assembled: settings, class repository, broker, providers, operations and listeners.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/logging.h"
#include "server/http/http_server.h"
#include "server/indications/subscriptions.h"

namespace kavel::broker {
class Broker;
class Upcalls;
}

namespace kavel::cimom {

class Repository;
class ProviderManager;
class Operations;
class UserStore;
class InteropProviders;
}  // namespace kavel::cimom

namespace kavel::indications {
class ChangeWatchers;
class IndicationProviders;
class IndicationDispatcher;
}

namespace kavel::cimom {

// TLS 1.2 and 1.3 only, ciphers of at least 128-bit security, forward secrecy (no RSA key exchange),
// no SHA-1, the server's order of preference.
inline constexpr const char *kDefaultTlsPriorities =
    "SECURE128:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2:-RSA:-SHA1:%SERVER_PRECEDENCE";

struct ServerConfig {
    std::string listenAddress = "127.0.0.1";
    bool http = true;
    uint16_t httpPort = 5988;
    uint16_t httpsPort = 5989;
    std::string certificateFile;  // HTTPS is served when both are given
    std::string privateKeyFile;
    std::string tlsPriorities = kDefaultTlsPriorities;  // GnuTLS priority string of the HTTPS listener
    std::string usersFile;
    std::string pamService;          // empty: no PAM
    std::string pamConfigDirectory;  // empty: /etc/pam.d
    bool allowUnauthenticated = false;  // only on loopback, and only when asked for
    std::string schemaDirectory = "schema";
    std::vector<std::string> namespaces{"root/kavel"};
    std::string registrationFile;  // default: providers.toml in the schema directory, when it exists
    std::string providerDirectory = "cmpi/lib";
    std::string hostName;  // default: this machine's name
    logging::LogSettings log;
    HttpLimits limits;
    LoginBrakeSettings loginBrake;
    indications::IndicationSettings indications;  // stateDirectory: where permanent subscriptions are kept
};

// Applies the settings of a TOML configuration file; throws ConfigError naming a wrong setting.
void applyConfigFile(const std::filesystem::path &file, ServerConfig &config);

class CimServer {
public:
    // Loads the users, the schema and the providers; throws (ConfigError, MofError, UsersError) saying why
    // the server cannot start.
    explicit CimServer(const ServerConfig &config);
    ~CimServer();

    // Opens the listeners; throws HttpError.
    void start();
    void stop();
    uint16_t httpPort() const { return httpPort_; }
    uint16_t httpsPort() const { return httpsPort_; }
    broker::Broker &broker() { return *broker_; }
    const Repository &repository() const { return *repository_; }
    const Operations &operations() const { return *operations_; }
    // Where the sources of indications publish them.
    indications::IndicationDispatcher &indicationDispatcher();

private:
    ServerConfig config_;
    std::unique_ptr<Repository> repository_;
    std::unique_ptr<UserStore> users_;
    std::unique_ptr<broker::Broker> broker_;
    std::unique_ptr<broker::Upcalls> upcalls_;
    std::unique_ptr<InteropProviders> interop_;  // outlives the providers, which point into it
    std::unique_ptr<indications::IndicationProviders> indications_;  // likewise
    std::unique_ptr<indications::ChangeWatchers> watchers_;  // ends before the providers it reads through
    std::unique_ptr<ProviderManager> providers_;
    std::unique_ptr<Operations> operations_;
    std::unique_ptr<CimHttpServer> http_;
    uint16_t httpPort_ = 0;
    uint16_t httpsPort_ = 0;

    void watchStorageSystems(const std::vector<std::string> &sourceNamespaces);
};

}  // namespace kavel::cimom
