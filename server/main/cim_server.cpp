/*
 * Overlays settings from a file onto a ServerConfig, builds the object manager from it, opens its
 * listeners and takes it all down again. Requests enter at the HTTP server and pass through the
 * operations to the repository and the providers; providers call back through the broker's
 * upcalls, which also carry indications to the dispatcher. The constructor makes the parts in
 * order of dependence, because they hold references and bare pointers to one another, and the
 * destructor releases them from the HTTP side inwards. No port is open until start, which learns
 * the real ports and only then announces them.
 */
#include "server/main/cim_server.h"

#include <gnutls/gnutls.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "broker.h"
#include "common/settings_file.h"
#include "server/indications/change_watcher.h"
#include "server/indications/indication_provider.h"
#include "server/interop/interop.h"
#include "server/logins/users.h"
#include "server/operations/operations.h"
#include "server/providers/providers.h"
#include "server/providers/upcalls.h"
#include "server/schema/mof_reader.h"
#include "server/schema/repository.h"

namespace kavel::cimom {

namespace {

// Reads in binary, so the bytes arrive unchanged. Only a failure to open is reported, with what
// naming the file's role; an empty file gives an empty string.
std::string fileText(const std::string &path, const char *what) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ConfigError(std::string("cannot read ") + what + " " + path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Parses the string only to validate it and frees the result at once; the listener gets the text
// itself. Checking here gives an error that names the faulty spot before any port opens.
void checkTlsPriorities(const std::string &priorities) {
    gnutls_priority_t parsed = nullptr;
    const char *wrong = nullptr;
    int result = gnutls_priority_init(&parsed, priorities.c_str(), &wrong);
    if (result == GNUTLS_E_SUCCESS) {
        gnutls_priority_deinit(parsed);
        return;
    }
    // GnuTLS points wrong at the place in the string where parsing failed. When it leaves the
    // pointer null, the whole string is quoted instead.
    std::string at = wrong ? std::string(wrong) : priorities;
    throw ConfigError("TLS priorities \"" + priorities + "\" are not a valid GnuTLS priority string (at \"" + at +
                      "\"): " + gnutls_strerror(result));
}

// gethostname need not terminate a name it cuts short. The array starts zeroed and only 255 of its
// 256 bytes are offered, so the last byte stays zero whatever happens. A failed call or an empty
// name gives "localhost".
std::string machineName() {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
    return name;
}

// Provider traces are for developers: below the operator's info level.
spdlog::level::level_enum traceLevel(int level) {
    switch (level) {
        case CMPI_LEV_WARNING: return spdlog::level::warn;
        case CMPI_LEV_VERBOSE: return spdlog::level::trace;
        // Takes in CMPI_LEV_INFO and any level not listed above, so an unknown value from a
        // provider is still logged.
        default: return spdlog::level::debug;
    }
}

}  // namespace

// Settings absent from the file leave the config as it was, so defaults or earlier values stand.
// Values are assigned as they are read: when a later section throws, the earlier ones have already
// changed config, and the caller should not go on with it.
void applyConfigFile(const std::filesystem::path &file, ServerConfig &config) {
    try {
        settings::SettingsFile settingsFile = settings::SettingsFile::read(file.string());
        settingsFile.top().allowOnly({"server", "auth", "repository", "providers", "log", "indications"});

        settings::Section server = settingsFile.section("server");
        // A setting appears twice in each section: in the list of allowed names and in the line
        // that assigns it. A new one needs both.
        server.allowOnly({"listen", "http", "http-port", "https-port", "certificate", "private-key", "tls-priorities",
                          "host-name",
                          "threads", "max-calls", "max-connections", "max-connections-per-address", "connection-timeout",
                          "header-timeout",
                          "max-request-seconds", "max-body-bytes", "max-header-bytes"});
        settings::assignIfSet(server.string("listen"), config.listenAddress);
        settings::assignIfSet(server.boolean("http"), config.http);
        // Port 0 is allowed and lets the system pick a free port, which is why start logs and
        // announces the port that listen returns rather than this value.
        settings::assignIfSet(server.integer("http-port", 0, 65535), config.httpPort);
        settings::assignIfSet(server.integer("https-port", 0, 65535), config.httpsPort);
        settings::assignIfSet(server.string("certificate"), config.certificateFile);
        settings::assignIfSet(server.string("private-key"), config.privateKeyFile);
        settings::assignIfSet(server.string("tls-priorities"), config.tlsPriorities);
        settings::assignIfSet(server.string("host-name"), config.hostName);
        HttpLimits &limits = config.limits;
        settings::assignIfSet(server.integer("threads", 1, 256), limits.threads);
        settings::assignIfSet(server.integer("max-calls", 1, 4096), limits.maxCalls);
        settings::assignIfSet(server.integer("max-connections", 1, 100000), limits.maxConnections);
        settings::assignIfSet(server.integer("max-connections-per-address", 0, 100000), limits.maxConnectionsPerAddress);
        settings::assignIfSet(server.integer("connection-timeout", 1, 3600), limits.connectionTimeoutSeconds);
        settings::assignIfSet(server.integer("header-timeout", 1, 3600), limits.headerTimeoutSeconds);
        settings::assignIfSet(server.integer("max-request-seconds", 1, 3600), limits.maxRequestSeconds);
        // The upper bounds are powers of two: 1 << 30 is 1073741824 bytes (1 GiB) for a body, and
        // 1 << 24 is 16777216 bytes (16 MiB) for the headers below.
        settings::assignIfSet(server.integer("max-body-bytes", 1024, int64_t{1} << 30), limits.maxBodyBytes);
        settings::assignIfSet(server.integer("max-header-bytes", 4096, int64_t{1} << 24), limits.maxHeaderBytes);

        settings::Section auth = settingsFile.section("auth");
        auth.allowOnly({"users-file", "pam-service", "pam-config-directory", "allow-unauthenticated"});
        settings::assignIfSet(auth.string("users-file"), config.usersFile);
        settings::assignIfSet(auth.string("pam-service"), config.pamService);
        settings::assignIfSet(auth.string("pam-config-directory"), config.pamConfigDirectory);
        settings::assignIfSet(auth.boolean("allow-unauthenticated"), config.allowUnauthenticated);

        settings::Section repository = settingsFile.section("repository");
        repository.allowOnly({"schema", "namespaces"});
        settings::assignIfSet(repository.string("schema"), config.schemaDirectory);
        if (auto namespaces = repository.strings("namespaces")) {
            // One empty name spoils the whole list, so ["root/test", ""] is refused here. An empty
            // list passes this test and is refused by the CimServer constructor instead.
            if (std::any_of(namespaces->begin(), namespaces->end(), [](const std::string &ns) { return ns.empty(); }))
                repository.fail(*repository.get("namespaces"), "setting repository.namespaces holds an empty name");
            config.namespaces = std::move(*namespaces);
        }

        settings::Section providers = settingsFile.section("providers");
        providers.allowOnly({"registration", "directory"});
        settings::assignIfSet(providers.string("registration"), config.registrationFile);
        settings::assignIfSet(providers.string("directory"), config.providerDirectory);

        settings::Section indications = settingsFile.section("indications");
        indications.allowOnly({"allowed-destinations", "delivery-retry-attempts", "delivery-retry-interval",
                               "delivery-queue-length", "listener-ca-file", "verify-listener-certificates",
                               "change-poll-interval"});
        // The outer catch takes SettingsError only, so an invalid_argument thrown for a malformed
        // destination has to be caught here and reported as a fault of this setting.
        if (auto allowed = indications.strings("allowed-destinations")) {
            try {
                config.indications.allowedDestinations = indications::AllowedDestinations(*allowed);
            } catch (const std::invalid_argument &error) {
                indications.fail(*indications.get("allowed-destinations"),
                                 std::string("setting indications.allowed-destinations: ") + error.what());
            }
        }
        settings::assignIfSet(indications.integer("delivery-retry-attempts", 0, 100),
                              config.indications.deliveryRetryAttempts);
        settings::assignIfSet(indications.integer("delivery-retry-interval", 1, 3600),
                              config.indications.deliveryRetryIntervalSeconds);
        settings::assignIfSet(indications.integer("delivery-queue-length", 1, 100000),
                              config.indications.maxQueuedPerDestination);
        settings::assignIfSet(indications.string("listener-ca-file"), config.indications.listenerCaFile);
        settings::assignIfSet(indications.boolean("verify-listener-certificates"),
                              config.indications.verifyListenerCertificates);
        // In milliseconds, from 50 to one minute; watchStorageSystems hands it to the change
        // watchers as their poll interval.
        settings::assignIfSet(indications.integer("change-poll-interval", 50, 60000),
                              config.indications.changePollMilliseconds);

        settings::Section log = settingsFile.section("log");
        log.allowOnly({"level", "file", "syslog"});
        settings::assignIfSet(log.string("level"), config.log.level);
        settings::assignIfSet(log.string("file"), config.log.file);
        settings::assignIfSet(log.boolean("syslog"), config.log.syslog);
    } catch (const settings::SettingsError &error) {
        // Callers then have one error type to handle for a bad configuration, whether it is found
        // here or in the constructor.
        throw ConfigError(error.what());
    }
}

// Builds every part but opens no port. Anything wrong with the users file, the schema or the
// registrations throws from here, before a client could connect. Work is done on config_, the
// server's own copy, because the host name and the namespaces may be completed below.
CimServer::CimServer(const ServerConfig &config) : config_(config) {
    if (config_.hostName.empty()) config_.hostName = machineName();
    // Must come before the interop namespaces are added, which would hide that the configuration
    // named none.
    if (config_.namespaces.empty()) throw ConfigError("no namespace to serve");
    for (const auto &name : interopNamespaces()) {
        // Compared without regard to case, so a configured spelling that differs only in case
        // counts as listed and is not added a second time.
        bool listed = std::any_of(config_.namespaces.begin(), config_.namespaces.end(),
                                  [&](const std::string &ns) { return iequals(ns, name); });
        if (!listed) config_.namespaces.push_back(name);
    }

    // users_ stays null only when there is neither a users file nor a PAM service and
    // unauthenticated access is allowed; start and the HTTP server read the null as no login. With
    // a file or a PAM service configured, allowUnauthenticated has no effect.
    if (!config_.usersFile.empty()) {
        users_ = std::make_unique<UserStore>(UserStore::load(config_.usersFile));
        // A fresh install has an empty users file: serve, refusing every login, until one is added.
        if (users_->size() == 0 && config_.pamService.empty())
            spdlog::warn("users file {} names no user yet: every login is refused until one is added "
                         "(kavel-cimserver passwd --users {} --user NAME) and the server is restarted",
                         config_.usersFile, config_.usersFile);
    } else if (!config_.pamService.empty()) {
        // A store without entries names nobody, so verify passes every user on to PAM.
        users_ = std::make_unique<UserStore>();
    } else if (!config_.allowUnauthenticated) {
        throw ConfigError("no users file: give one (--users) or a PAM service (--pam-service), or allow "
                          "unauthenticated access on loopback explicitly (--allow-unauthenticated)");
    }
    // users_ cannot be null here: with a PAM service set, one of the first two branches above has
    // made it.
    if (!config_.pamService.empty()) {
        users_->usePam(config_.pamService, config_.pamConfigDirectory);
        spdlog::info("users not in the users file are checked by the PAM service {}", config_.pamService);
    }

    MofReader reader;
    reader.readDirectory(config_.schemaDirectory);
    repository_ = std::make_unique<Repository>();
    // Runs after the interop namespaces were added, so that the schema is loaded into them too.
    repository_->load(reader.content(), config_.namespaces);
    spdlog::info("schema: {} classes from {}", repository_->subclasses("", true).size(), config_.schemaDirectory);

    broker_ = std::make_unique<broker::Broker>();
    // Both sinks are in place before any provider library is loaded, so messages from loading are
    // not lost.
    broker_->setTraceSink([](const broker::TraceLine &line) {
        spdlog::log(traceLevel(line.level), "trace {}: {}", line.component, line.text);
    });
    broker_->setLogSink([](const broker::LogLine &line) {
        spdlog::log(line.severity == CMPI_SEV_ERROR     ? spdlog::level::err
                    : line.severity == CMPI_SEV_WARNING ? spdlog::level::warn
                                                        : spdlog::level::info,
                    "provider {}: {}",
                    line.id, line.text);
    });

    providers_ = std::make_unique<ProviderManager>(*broker_);
    upcalls_ = std::make_unique<ObjectManagerUpcalls>(*repository_, *providers_, *broker_);
    // The broker gets a bare pointer while upcalls_ keeps the ownership, so the destructor has to
    // clear it before upcalls_ is released.
    broker_->setUpcalls(upcalls_.get());
    std::string registration = config_.registrationFile;
    // Without a configured registration, a providers.toml in the schema directory is used if there
    // is one. If not, no provider library is loaded and the server runs with its built-in
    // providers. A configured path is not tested for existence here but goes straight to the
    // reader.
    if (registration.empty()) {
        auto fallback = std::filesystem::path(config_.schemaDirectory) / "providers.toml";
        if (std::filesystem::exists(fallback)) registration = fallback.string();
    }
    std::vector<ProfileDeclaration> profiles;
    if (!registration.empty()) {
        auto registrations = readRegistrations(registration);
        providers_->load(registrations, config_.providerDirectory, *repository_);
        for (const auto &entry : registrations) {
            spdlog::info("provider {} loaded from lib{}.so", entry.name, entry.library);
            profiles.insert(profiles.end(), entry.profiles.begin(), entry.profiles.end());
        }
    }
    // Made after the registrations are read, because the profiles they declare are passed in here.
    interop_ = std::make_unique<InteropProviders>(*repository_, *broker_, profiles, config_.hostName);
    interop_->registerWith(*providers_);
    std::vector<std::string> sourceNamespaces;
    // The namespaces indications can come from: with root/test configured and the interop
    // namespaces added above, only root/test remains.
    for (const auto &ns : config_.namespaces)
        if (!isInteropNamespace(ns)) sourceNamespaces.push_back(ns);
    indications_ = std::make_unique<indications::IndicationProviders>(*repository_, *broker_, config_.indications,
                                                                      config_.hostName, sourceNamespaces);
    indications_->registerWith(*providers_);
    // The upcalls are needed before the indication providers exist, so the link to the dispatcher
    // is made afterwards. The cast holds because the constructor put an ObjectManagerUpcalls
    // there. The lambda keeps a bare pointer into indications_.
    static_cast<ObjectManagerUpcalls &>(*upcalls_).deliverIndicationsTo(
        [dispatcher = &indications_->dispatcher()](const std::string &nameSpace, Instance indication) {
            dispatcher->publish(nameSpace, std::move(indication));
        });
    watchStorageSystems(sourceNamespaces);
    operations_ = std::make_unique<Operations>(*repository_, *providers_, *broker_, config_.hostName);
    // Comes last because it takes the finished operations. The users go in as a bare pointer, null
    // when no login is asked for.
    http_ = std::make_unique<CimHttpServer>(*operations_, users_.get(), config_.limits, config_.loginBrake);
}

// The change watchers of the configured storage systems, in the namespace where the storage providers serve
// them (none when no provider serves them).
void CimServer::watchStorageSystems(const std::vector<std::string> &sourceNamespaces) {
    for (const std::string &nameSpace : sourceNamespaces) {
        // The first namespace with a provider for the class gets the watchers and ends the search:
        // if two namespaces had one, the second would not be watched.
        if (!providers_->instanceProvider(nameSpace, "KAVEL_StorageSystem")) continue;
        indications::IndicationDispatcher &dispatcher = indications_->dispatcher();
        // The lambdas refer to the dispatcher owned by indications_, not to a local object, so
        // they outlive this call. In return watchers_ must be released before indications_, as the
        // destructor does.
        indications::IndicationOutlet outlet{
            [&dispatcher] { return dispatcher.anySubscription(); },
            [&dispatcher](const std::string &from, Instance indication) { dispatcher.publish(from, std::move(indication)); }};
        indications::WatchSettings settings;
        settings.pollInterval = std::chrono::milliseconds(config_.indications.changePollMilliseconds);
        settings.hostName = config_.hostName;
        watchers_ = std::make_unique<indications::ChangeWatchers>(*broker_, *repository_, nameSpace, std::move(outlet),
                                                                  std::move(settings));
        // The hook holds a bare pointer to the watchers. The destructor therefore releases the
        // HTTP server and the operations, through which subscriptions arrive, before it resets
        // watchers_.
        indications_->whenSubscribed([watchers = watchers_.get()] { watchers->anchor(); });
        return;
    }
}

// Stops all activity first, then releases users before what they use. The broker loses its pointer
// to the upcalls before they go, and the provider manager goes before the indication and interop
// providers registered with it. The broker, the repository and the users are left to the members'
// own destruction after this body.
CimServer::~CimServer() {
    stop();
    http_.reset();
    operations_.reset();
    watchers_.reset();
    if (broker_) broker_->setUpcalls(nullptr);
    providers_.reset();
    indications_.reset();
    interop_.reset();
    upcalls_.reset();
}

void CimServer::start() {
    bool haveCertificate = !config_.certificateFile.empty(), haveKey = !config_.privateKeyFile.empty();
    // From here on haveCertificate stands for both files: a certificate without a key, or a key
    // without a certificate, has thrown.
    if (haveCertificate != haveKey) throw ConfigError("HTTPS needs both a certificate and a private key");
    if (!config_.http && !haveCertificate) throw ConfigError("neither HTTP nor HTTPS is enabled");
    // Everything HTTPS needs is checked before any listener opens, so that a bad key never leaves the
    // server half started on plain HTTP.
    Listener secure;
    if (haveCertificate) {
        // The same rule as for the users file: a regular file of the effective user, with no
        // permission for group or others. A breach throws UsersError, not ConfigError.
        checkOwnerOnly(config_.privateKeyFile, "private key file");
        checkTlsPriorities(config_.tlsPriorities);
        secure.address = config_.listenAddress;
        secure.port = config_.httpsPort;
        secure.tls = true;
        secure.certificatePem = fileText(config_.certificateFile, "certificate");
        secure.privateKeyPem = fileText(config_.privateKeyFile, "private key");
        secure.tlsPriorities = config_.tlsPriorities;
    }
    if (config_.http) {
        Listener listener;
        listener.address = config_.listenAddress;
        listener.port = config_.httpPort;
        // The returned port replaces the configured one from here on, as the two differ when 0 was
        // configured.
        httpPort_ = http_->listen(listener);
        spdlog::info("listening on http://{}:{}", urlHost(config_.listenAddress), httpPort_);
    }
    if (haveCertificate) {
        httpsPort_ = http_->listen(secure);
        spdlog::info("listening on https://{}:{} (TLS priorities {})", urlHost(config_.listenAddress), httpsPort_,
                     config_.tlsPriorities);
    }
    // Where a client reaches the listeners: the listen address, or the host name for a wildcard address.
    bool wildcard = config_.listenAddress == "0.0.0.0" || config_.listenAddress == "::";
    std::string reachedAt = wildcard ? config_.hostName : urlHost(config_.listenAddress);
    bool basic = users_ != nullptr;
    std::vector<AccessPoint> accessPoints;
    // A port of zero here means the listener was not opened, so only listeners in use are
    // announced.
    if (httpPort_) accessPoints.push_back(AccessPoint{false, reachedAt, httpPort_, basic});
    if (httpsPort_) accessPoints.push_back(AccessPoint{true, reachedAt, httpsPort_, basic});
    // This cannot happen in the constructor, because the ports are known only after listening.
    interop_->setAccessPoints(std::move(accessPoints));
    if (watchers_) watchers_->start();
}

indications::IndicationDispatcher &CimServer::indicationDispatcher() { return indications_->dispatcher(); }

// Stops the watchers and the HTTP server, both sources of indications, before the dispatcher that
// delivers them. The parts stay allocated, and the destructor calls this again after an explicit
// stop, so each part has to bear being stopped twice. watchers_ is null when no namespace has a
// storage provider.
void CimServer::stop() {
    if (watchers_) watchers_->stop();
    if (http_) http_->stop();
    if (indications_) indications_->dispatcher().stop();
}

}  // namespace kavel::cimom
