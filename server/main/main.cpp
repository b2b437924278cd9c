// kavel-cimserver: the CIM object manager, and its passwd subcommand that sets a user's password.
#include <CLI/CLI.hpp>
#include <spdlog/spdlog.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "common/signal_watch.h"
#include "server/logins/users.h"
#include "server/main/cim_server.h"
#include "server/providers/providers.h"
#include "server/schema/mof_reader.h"
#include "support/program/program.h"

using namespace kavel::cimom;

// The allocator the program links (server/CMakeLists.txt) reads its settings from this name: memory a call
// or a cache load frees goes back to the system at once, as the C library's trim gave it back, instead of
// being held for seconds in case it is asked for again.
extern "C" {
// Runs the object manager until a stop signal arrives, or sets one user's password and exits.
// Settings are built up in layers, each overriding the one before: the defaults of ServerConfig,
// the places of the install or build tree, the TOML file, then the options given on the command
// line. main assembles them, sets up logging and hands the result to serve, together with the
// signal watch it made at the very start. Failures on either path arrive in main as exceptions and
// end the program with status 1.
const char *malloc_conf = "dirty_decay_ms:0,muzzy_decay_ms:0";
}

namespace {

// Reads one line from standard input without echoing it when it is a terminal.
std::string readPassword() {
    // With piped input there is no prompt and no terminal setting is touched, so scripts can feed
    // the password.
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
        // Echo comes back before anything else is printed. The newline makes up for the Enter key,
        // which was not echoed.
        tcsetattr(STDIN_FILENO, TCSANOW, &saved);
        std::fprintf(stderr, "\n");
    }
    // getline drops only the line feed, so input with CRLF line ends, "secret\r\n", would
    // otherwise store "secret\r". The empty test comes first because back() is undefined on an
    // empty string.
    if (!password.empty() && password.back() == '\r') password.pop_back();
    return password;
}

// The folder of the intent journal, which the provider utility library takes from KAVEL_STATE_DIRECTORY:
// the environment's when set, else the layout's (the install tree's state folder, or beside the build).
std::string useStateDirectory(const kavel::program::Layout &layout) {
    constexpr const char *variable = "KAVEL_STATE_DIRECTORY";
    const char *set = std::getenv(variable);
    if (set && *set) return set;
    // The last argument overwrites: the variable may exist but be empty, and without overwriting
    // it would stay so for the library that reads it.
    setenv(variable, layout.stateDir.c_str(), 1);
    return layout.stateDir.string();
}

// The order matters: the state directory has to be in the environment before CimServer's
// constructor loads the providers, and the addresses are printed only after start() has opened the
// listeners. The configuration is taken by value because the state directory is filled in here.
int serve(ServerConfig config, const kavel::program::Layout &layout, kavel::logging::SignalWatch &signals) {
    spdlog::info("kavel-cimserver {} starting", kavel::program::version());
    config.indications.stateDirectory = useStateDirectory(layout);
    spdlog::info("state directory: {}", config.indications.stateDirectory.string());
    CimServer server(config);
    server.start();
    // Reached only when loading and opening the listeners have succeeded. Up to here a SIGTERM
    // counts as one received while starting; from here on waitForStop hands it back for an orderly
    // stop.
    signals.serving();
    std::string host = urlHost(config.listenAddress);
    // The port comes from the server, not from the configuration: with --port 0 the configuration
    // still says 0, while the server knows the port it was given.
    if (config.http) std::printf("kavel-cimserver: listening on http://%s:%u\n", host.c_str(), server.httpPort());
    if (server.httpsPort())
        std::printf("kavel-cimserver: listening on https://%s:%u\n", host.c_str(), server.httpsPort());
    // Standard output is fully buffered when it goes to a file or pipe, so without the flush these
    // lines would sit in memory while the server waits for its signal.
    std::fflush(stdout);
    kavel::program::notifyReady();
    int received = signals.waitForStop();
    kavel::program::notifyStopping();
    spdlog::info("signal {}: stopping", received);
    server.stop();
    return 0;
}

}  // namespace

// The settings an installed server starts with: its own install tree's schema, providers and users file. A
// server run from the build tree takes the schema folder of the current directory and the libraries built
// beside it.
ServerConfig defaultConfig(const kavel::program::Layout &layout) {
    ServerConfig config;
    if (layout.installed) {
        config.schemaDirectory = (layout.dataDir / "schema").string();
        config.providerDirectory = layout.providerDir.string();
        // Only when it is there: a server that asks PAM alone has none.
        const std::filesystem::path users = layout.configDir / "users";
        if (std::filesystem::exists(users)) config.usersFile = users.string();
    } else {
        // The path is worked out as text, without looking at the disk: a program directory
        // /build/bin gives /build/lib.
        config.providerDirectory = (layout.programDir / ".." / "lib").lexically_normal().string();
    }
    return config;
}

int main(int argc, char **argv) {
    // Comes before the slow work of parsing, loading the schema and starting the server, so that a
    // stop signal during any of it is already watched for.
    kavel::logging::SignalWatch signals;
    CLI::App app{"kavel-cimserver: CIM object manager (CIM-XML over HTTP and HTTPS)", "kavel-cimserver"};
    kavel::program::addVersionFlag(app);
    const kavel::program::Layout layout = kavel::program::currentLayout(kavel::program::InstallFolder::sbin);
    ServerConfig config = defaultConfig(layout);
    std::string configFile;
    // Empty for a server run from the build tree, which therefore reads a configuration file only
    // when -c names one.
    const std::string defaultConfigFile = layout.installed ? (layout.configDir / "cimserver.toml").string() : "";
    std::vector<std::string> namespaces;
    // Options made here are bound to no variable. Parsing happens before the configuration file is
    // read, so values written straight into config would be overwritten by the file; they stay in
    // the option until take() fetches them. default_str changes only the help text.
    auto setting = [&app](const std::string &name, const std::string &placeholder, const std::string &shown,
                          const std::string &help) {
        return app.add_option(name, help)->type_name(placeholder)->default_str(shown);
    };
    app.add_option("-c,--config", configFile, "TOML configuration file (read when it exists unless given)")
        ->type_name("FILE")
        ->default_str(defaultConfigFile.empty() ? "none" : defaultConfigFile)
        ->check(CLI::ExistingFile.description(""));
    // 65536 is refused while parsing, so the later conversion to uint16_t stays in range.
    const CLI::Validator portNumber = CLI::Range(0, 65535).description("");
    auto *listen = setting("--listen", "ADDRESS", config.listenAddress, "listen address");
    auto *port = setting("--port", "PORT", std::to_string(config.httpPort), "HTTP port (0: any free port)")->check(portNumber);
    auto *httpsPort = setting("--https-port", "PORT", std::to_string(config.httpsPort), "HTTPS port")->check(portNumber);
    auto *certificate = setting("--certificate", "FILE", "none", "TLS certificate (PEM) for HTTPS");
    auto *key = setting("--private-key", "FILE", "none", "TLS private key (PEM) for HTTPS; readable by its owner only");
    auto *tlsPriorities = setting("--tls-priorities", "PRIORITIES", "TLS 1.2 and 1.3, forward secrecy, no SHA-1",
                                  "GnuTLS priority string of HTTPS");
    auto *pamService = setting("--pam-service", "SERVICE", "none", "also accept users that this PAM service accepts");
    auto *users = setting("--users", "FILE", config.usersFile.empty() ? "none" : config.usersFile,
                          "users file (name:hash lines); readable by its owner only");
    auto *schema = setting("--schema", "DIR", config.schemaDirectory, "directory of the MOF files");
    app.add_option("--namespace", namespaces, "namespace to serve (repeatable)")
        ->type_name("NAMESPACE")
        ->default_str(config.namespaces.front());
    auto *registration = setting("--providers", "FILE", "providers.toml in the schema directory",
                                 "provider registration file (TOML)");
    auto *providerDir = setting("--provider-dir", "DIR", config.providerDirectory, "directory of the provider libraries");
    auto *logLevel = setting("--log-level", "LEVEL", config.log.level, "trace, debug, info, warn, error, critical or off")
                         ->check(CLI::IsMember({"trace", "debug", "info", "warn", "error", "critical", "off"}).description(""));
    auto *logFile = setting("--log-file", "FILE", "the journal under systemd, else standard error",
                            "log file, opened again on SIGHUP");
    bool syslog = false;
    app.add_flag("--syslog", syslog, "log to syslog");
    bool noHttp = false;
    bool allowUnauthenticated = false;
    app.add_flag("--no-http", noHttp, "serve HTTPS only");
    app.add_flag("--allow-unauthenticated", allowUnauthenticated,
                 "serve without a users file (loopback addresses only)");

    auto *passwd = app.add_subcommand("passwd", "set a user's password in the users file (password read from stdin)");
    std::string passwdFile, passwdUser;
    passwd->add_option("--users", passwdFile, "users file")->type_name("FILE")->required();
    passwd->add_option("--user", passwdUser, "user name")->type_name("NAME")->required();

    // What counts is whether there is a status, not its value: a status of 0 ends the program here
    // too.
    if (auto status = kavel::program::parseCommandLine(app, argc, argv)) return *status;

    try {
        // Handled before the configuration file and logging, so a faulty configuration cannot keep
        // a password from being set.
        if (passwd->parsed()) {
            std::string password = readPassword();
            setUserPassword(passwdFile, passwdUser, password);
            std::fill(password.begin(), password.end(), '\0');
            std::fprintf(stderr, "password of %s set in %s\n", passwdUser.c_str(), passwdFile.c_str());
            return 0;
        }
        if (configFile.empty() && !defaultConfigFile.empty() && std::filesystem::exists(defaultConfigFile))
            configFile = defaultConfigFile;
        if (!configFile.empty()) applyConfigFile(configFile, config);
        // count() is 0 for an option left out, and its target then keeps what the file or the
        // defaults gave. If the file sets HTTP port 8080, that stays without --port, while --port
        // 0 replaces it although it is zero.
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
        // Namespaces on the command line replace the whole list; they are not added to the file's
        // or the default one.
        if (!namespaces.empty()) config.namespaces = namespaces;
        if (noHttp) config.http = false;
        if (allowUnauthenticated) config.allowUnauthenticated = true;
        kavel::logging::setUp("kavel-cimserver", config.log);
        return serve(config, layout, signals);
    } catch (const std::exception &error) {
        // Written straight to standard error, since the failure may come before logging is set up.
        std::fprintf(stderr, "kavel-cimserver: %s\n", error.what());
        return 1;
    }
}
