#include "cim_server.h"

#include <spdlog/spdlog.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <toml++/toml.h>

#include "broker.h"
#include "mof_reader.h"
#include "operations.h"
#include "providers.h"
#include "repository.h"
#include "upcalls.h"
#include "users.h"

namespace kavel::cimom {

namespace {

template <typename T>
void read(const toml::table &table, const char *section, const char *key, T &target) {
    const toml::node *node = table.at_path(std::string(section) + "." + key).node();
    if (!node) return;
    auto value = node->value<T>();
    if (!value) throw ConfigError(std::string("setting ") + section + "." + key + " has the wrong type");
    target = *value;
}

template <typename Number>
void readNumber(const toml::table &table, const char *section, const char *key, Number &target, int64_t low,
                int64_t high) {
    const toml::node *node = table.at_path(std::string(section) + "." + key).node();
    if (!node) return;
    auto value = node->value<int64_t>();
    if (!value || *value < low || *value > high)
        throw ConfigError(std::string("setting ") + section + "." + key + " must be a number from " +
                          std::to_string(low) + " to " + std::to_string(high));
    target = static_cast<Number>(*value);
}

std::string fileText(const std::string &path, const char *what) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ConfigError(std::string("cannot read ") + what + " " + path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string machineName() {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
    return name;
}

spdlog::level::level_enum traceLevel(int level) {
    switch (level) {
        case CMPI_LEV_WARNING: return spdlog::level::warn;
        case CMPI_LEV_VERBOSE: return spdlog::level::debug;
        default: return spdlog::level::info;
    }
}

}  // namespace

void setLogLevel(const std::string &level) {
    auto parsed = spdlog::level::from_str(level);
    if (parsed == spdlog::level::off && level != "off")
        throw ConfigError("unknown log level \"" + level + "\" (trace, debug, info, warn, error, off)");
    spdlog::set_level(parsed);
}

void applyConfigFile(const std::filesystem::path &file, ServerConfig &config) {
    toml::table table;
    try {
        table = toml::parse_file(file.string());
    } catch (const toml::parse_error &error) {
        throw ConfigError(file.string() + ": " + std::string(error.description()));
    }
    read(table, "server", "listen", config.listenAddress);
    read(table, "server", "http", config.http);
    readNumber(table, "server", "http_port", config.httpPort, 0, 65535);
    readNumber(table, "server", "https_port", config.httpsPort, 0, 65535);
    read(table, "server", "certificate", config.certificateFile);
    read(table, "server", "private_key", config.privateKeyFile);
    read(table, "server", "host_name", config.hostName);
    readNumber(table, "server", "threads", config.limits.threads, 1, 256);
    readNumber(table, "server", "max_connections", config.limits.maxConnections, 1, 100000);
    readNumber(table, "server", "max_connections_per_address", config.limits.maxConnectionsPerAddress, 0, 100000);
    readNumber(table, "server", "connection_timeout", config.limits.connectionTimeoutSeconds, 1, 3600);
    readNumber(table, "server", "max_request_seconds", config.limits.maxRequestSeconds, 1, 3600);
    readNumber(table, "server", "max_body_bytes", config.limits.maxBodyBytes, 1024, int64_t{1} << 30);
    readNumber(table, "server", "max_header_bytes", config.limits.maxHeaderBytes, 4096, int64_t{1} << 24);
    read(table, "auth", "users_file", config.usersFile);
    read(table, "auth", "allow_unauthenticated", config.allowUnauthenticated);
    read(table, "repository", "schema", config.schemaDirectory);
    if (const toml::array *namespaces = table.at_path("repository.namespaces").as_array()) {
        config.namespaces.clear();
        for (const auto &element : *namespaces) {
            auto ns = element.value<std::string>();
            if (!ns || ns->empty()) throw ConfigError("repository.namespaces must be a list of names");
            config.namespaces.push_back(*ns);
        }
    }
    read(table, "providers", "registration", config.registrationFile);
    read(table, "providers", "directory", config.providerDirectory);
    read(table, "log", "level", config.logLevel);
    read(table, "log", "file", config.logFile);
}

CimServer::CimServer(const ServerConfig &config) : config_(config) {
    if (config_.hostName.empty()) config_.hostName = machineName();
    if (config_.namespaces.empty()) throw ConfigError("no namespace to serve");

    if (!config_.usersFile.empty()) {
        users_ = std::make_unique<UserStore>(UserStore::load(config_.usersFile));
        if (users_->size() == 0) throw UsersError("users file " + config_.usersFile + " names no user");
    } else if (!config_.allowUnauthenticated) {
        throw ConfigError("no users file: give one (--users), or allow unauthenticated access on loopback "
                          "explicitly (--allow-unauthenticated)");
    }

    MofReader reader;
    reader.readDirectory(config_.schemaDirectory);
    repository_ = std::make_unique<Repository>();
    repository_->load(reader.content(), config_.namespaces);
    spdlog::info("schema: {} classes from {}", repository_->subclasses("", true).size(), config_.schemaDirectory);

    broker_ = std::make_unique<broker::Broker>();
    broker_->setTraceSink([](const broker::TraceLine &line) {
        spdlog::log(traceLevel(line.level), "trace {}: {}", line.component, line.text);
    });
    broker_->setLogSink([](const broker::LogLine &line) {
        spdlog::log(line.severity == CMPI_SEV_ERROR ? spdlog::level::err : spdlog::level::info, "provider {}: {}",
                    line.id, line.text);
    });

    providers_ = std::make_unique<ProviderManager>(*broker_);
    upcalls_ = std::make_unique<ObjectManagerUpcalls>(*repository_, *providers_, *broker_);
    broker_->setUpcalls(upcalls_.get());
    std::string registration = config_.registrationFile;
    if (registration.empty()) {
        auto fallback = std::filesystem::path(config_.schemaDirectory) / "providers.toml";
        if (std::filesystem::exists(fallback)) registration = fallback.string();
    }
    if (!registration.empty()) {
        auto registrations = readRegistrations(registration);
        providers_->load(registrations, config_.providerDirectory, *repository_);
        for (const auto &entry : registrations) spdlog::info("provider {} loaded from lib{}.so", entry.name, entry.library);
    }
    operations_ = std::make_unique<Operations>(*repository_, *providers_, *broker_, config_.hostName);
    http_ = std::make_unique<CimHttpServer>(*operations_, users_.get(), config_.limits);
}

CimServer::~CimServer() {
    stop();
    http_.reset();
    operations_.reset();
    if (broker_) broker_->setUpcalls(nullptr);
    providers_.reset();
    upcalls_.reset();
}

void CimServer::start() {
    if (config_.http) {
        Listener listener;
        listener.address = config_.listenAddress;
        listener.port = config_.httpPort;
        httpPort_ = http_->listen(listener);
        spdlog::info("listening on http://{}:{}", urlHost(config_.listenAddress), httpPort_);
    }
    bool haveCertificate = !config_.certificateFile.empty(), haveKey = !config_.privateKeyFile.empty();
    if (haveCertificate != haveKey) throw ConfigError("HTTPS needs both a certificate and a private key");
    if (haveCertificate) {
        checkOwnerOnly(config_.privateKeyFile, "private key file");
        Listener listener;
        listener.address = config_.listenAddress;
        listener.port = config_.httpsPort;
        listener.tls = true;
        listener.certificatePem = fileText(config_.certificateFile, "certificate");
        listener.privateKeyPem = fileText(config_.privateKeyFile, "private key");
        httpsPort_ = http_->listen(listener);
        spdlog::info("listening on https://{}:{}", urlHost(config_.listenAddress), httpsPort_);
    }
    if (!config_.http && !haveCertificate) throw ConfigError("neither HTTP nor HTTPS is enabled");
}

void CimServer::stop() {
    if (http_) http_->stop();
}

}  // namespace kavel::cimom
