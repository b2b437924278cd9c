// kavel-cimserver: the CIM object manager, and its passwd subcommand that sets a user's password.
#include <CLI/CLI.hpp>
#include <spdlog/spdlog.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "cim_server.h"
#include "common/signal_watch.h"
#include "mof_reader.h"
#include "providers.h"
#include "users.h"

using namespace kavel::cimom;

namespace {

// Reads one line from standard input without echoing it when it is a terminal.
std::string readPassword() {
    bool terminal = isatty(STDIN_FILENO);
    termios saved{};
    if (terminal) {
        std::fprintf(stderr, "Password: ");
        tcgetattr(STDIN_FILENO, &saved);
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
    }
    std::string password;
    std::getline(std::cin, password);
    if (terminal) {
        tcsetattr(STDIN_FILENO, TCSANOW, &saved);
        std::fprintf(stderr, "\n");
    }
    if (!password.empty() && password.back() == '\r') password.pop_back();
    return password;
}

int serve(ServerConfig config, kavel::logging::SignalWatch &signals) {
    CimServer server(config);
    server.start();
    signals.serving();
    std::string host = urlHost(config.listenAddress);
    if (config.http) std::printf("kavel-cimserver: listening on http://%s:%u\n", host.c_str(), server.httpPort());
    if (server.httpsPort())
        std::printf("kavel-cimserver: listening on https://%s:%u\n", host.c_str(), server.httpsPort());
    std::fflush(stdout);
    int received = signals.waitForStop();
    spdlog::info("signal {}: stopping", received);
    server.stop();
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    kavel::logging::SignalWatch signals;
    CLI::App app{"kavel-cimserver: CIM object manager (CIM-XML over HTTP and HTTPS)"};
    ServerConfig config;
    std::string configFile;
    std::vector<std::string> namespaces;
    app.add_option("-c,--config", configFile, "TOML configuration file")->check(CLI::ExistingFile);
    auto *listen = app.add_option("--listen", "listen address (default 127.0.0.1)");
    auto *port = app.add_option("--port", "HTTP port (default 5988; 0: any free port)");
    auto *httpsPort = app.add_option("--https-port", "HTTPS port (default 5989)");
    auto *certificate = app.add_option("--certificate", "TLS certificate (PEM) for HTTPS");
    auto *key = app.add_option("--private-key", "TLS private key (PEM) for HTTPS; readable by its owner only");
    auto *tlsPriorities = app.add_option("--tls-priorities", "GnuTLS priority string of HTTPS (default: TLS 1.2 and 1.3, "
                                                             "forward secrecy, no SHA-1)");
    auto *pamService = app.add_option("--pam-service", "also accept users that this PAM service accepts (default: none)");
    auto *users = app.add_option("--users", "users file (name:hash lines); readable by its owner only");
    auto *schema = app.add_option("--schema", "directory of the MOF files (default schema)");
    app.add_option("--namespace", namespaces, "namespace to serve (repeatable; default root/kavel)");
    auto *registration = app.add_option("--providers", "provider registration file (TOML)");
    auto *providerDir = app.add_option("--provider-dir", "directory of the provider libraries (default cmpi/lib)");
    auto *logLevel = app.add_option("--log-level", "trace, debug, info, warn, error or off (default info)");
    auto *logFile = app.add_option("--log-file", "log file, opened again on SIGHUP (default: the journal under "
                                                 "systemd, else standard error)");
    bool syslog = false;
    app.add_flag("--syslog", syslog, "log to syslog");
    bool noHttp = false;
    bool allowUnauthenticated = false;
    app.add_flag("--no-http", noHttp, "serve HTTPS only");
    app.add_flag("--allow-unauthenticated", allowUnauthenticated,
                 "serve without a users file (loopback addresses only)");

    auto *passwd = app.add_subcommand("passwd", "set a user's password in the users file (password read from stdin)");
    std::string passwdFile, passwdUser;
    passwd->add_option("--users", passwdFile, "users file")->required();
    passwd->add_option("--user", passwdUser, "user name")->required();

    CLI11_PARSE(app, argc, argv);

    try {
        if (passwd->parsed()) {
            std::string password = readPassword();
            setUserPassword(passwdFile, passwdUser, password);
            std::fill(password.begin(), password.end(), '\0');
            std::fprintf(stderr, "password of %s set in %s\n", passwdUser.c_str(), passwdFile.c_str());
            return 0;
        }
        if (!configFile.empty()) applyConfigFile(configFile, config);
        auto take = [](CLI::Option *option, auto &target) {
            if (option->count()) target = option->as<std::decay_t<decltype(target)>>();
        };
        take(listen, config.listenAddress);
        take(port, config.httpPort);
        take(httpsPort, config.httpsPort);
        take(certificate, config.certificateFile);
        take(key, config.privateKeyFile);
        take(tlsPriorities, config.tlsPriorities);
        take(users, config.usersFile);
        take(pamService, config.pamService);
        take(schema, config.schemaDirectory);
        take(registration, config.registrationFile);
        take(providerDir, config.providerDirectory);
        take(logLevel, config.log.level);
        take(logFile, config.log.file);
        if (syslog) config.log.syslog = true;
        if (!namespaces.empty()) config.namespaces = namespaces;
        if (noHttp) config.http = false;
        if (allowUnauthenticated) config.allowUnauthenticated = true;
        kavel::logging::setUp("kavel-cimserver", config.log);
        return serve(config, signals);
    } catch (const std::exception &error) {
        std::fprintf(stderr, "kavel-cimserver: %s\n", error.what());
        return 1;
    }
}
