// kavel-array: the storage system simulator as a daemon, and its offline tools (seed, dump).
#include <CLI/CLI.hpp>
#include <signal.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <filesystem>
#include <iostream>

#include "config.h"
#include "engine.h"
#include "protocol.h"
#include "simulator.h"
#include "store.h"

using namespace kavel::array;

namespace {

struct ServeArguments {
    std::string database;
    std::string config;
    int port = -1;
    std::string listen;
    std::string certificate;
    std::string key;
    bool tgt = false;
    std::string logLevel;
};

struct SeedArguments {
    std::string database;
    Lun lun;
};

void useStderrLog(const std::string &level) {
    auto logger = spdlog::stderr_color_mt("kavel-array");
    spdlog::set_default_logger(logger);
    spdlog::level::level_enum parsed = spdlog::level::from_str(level);
    if (parsed == spdlog::level::off && level != "off") throw std::runtime_error("unknown log level '" + level + "'");
    spdlog::set_level(parsed);
}

sigset_t stopSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    return signals;
}

int serve(const ServeArguments &arguments) {
    DaemonConfig config = loadConfig(arguments.config);
    useStderrLog(arguments.logLevel.empty() ? config.logLevel : arguments.logLevel);
    Options &options = config.options;
    options.databasePath = arguments.database;
    if (arguments.port >= 0) options.port = static_cast<std::uint16_t>(arguments.port);
    if (!arguments.listen.empty()) options.listenAddress = arguments.listen;
    if (!arguments.certificate.empty()) options.certificateFile = arguments.certificate;
    if (!arguments.key.empty()) options.keyFile = arguments.key;
    if (arguments.tgt) options.tgt.enabled = true;

    // Block the stop signals before any thread starts, so that only sigwait sees them.
    sigset_t signals = stopSignals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    Simulator simulator(options);
    simulator.start();
    // Tests and scripts read the port from this line.
    std::cout << "listening " << simulator.baseUrl() << std::endl;
    int received = 0;
    sigwait(&signals, &received);
    spdlog::info("stopping on signal {}", received);
    simulator.stop();
    return 0;
}

int seedLun(const SeedArguments &arguments) {
    Options options;
    options.databasePath = arguments.database;
    Simulator simulator(options);
    simulator.seedLun(arguments.lun);
    return 0;
}

int dump(const std::string &database) {
    if (!std::filesystem::exists(database)) throw std::runtime_error("no database " + database);
    sql::Connection db(database);
    sql::Transaction tx(db, false);
    Answer answer;
    answer.generation = store::generation(db);
    answer.records = dumpRecords(db);
    std::cout << renderAnswer(answer) << std::endl;
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    CLI::App app{"KAVEL storage system simulator"};
    app.require_subcommand(1);

    ServeArguments serveArguments;
    CLI::App *serveCommand = app.add_subcommand("serve", "serve the management API");
    serveCommand->add_option("--db", serveArguments.database, "SQLite database file (created when missing)")->required();
    serveCommand->add_option("--config", serveArguments.config, "TOML configuration file, mode 0600")
        ->required()
        ->check(CLI::ExistingFile);
    serveCommand->add_option("--port", serveArguments.port, "TCP port (0: any free port)")->check(CLI::Range(0, 65535));
    serveCommand->add_option("--listen", serveArguments.listen, "listening address (default 127.0.0.1)");
    serveCommand->add_option("--cert", serveArguments.certificate, "TLS certificate (PEM) for HTTPS")->check(CLI::ExistingFile);
    serveCommand->add_option("--key", serveArguments.key, "TLS private key (PEM) for HTTPS")->check(CLI::ExistingFile);
    serveCommand->add_flag("--tgt", serveArguments.tgt, "realise iSCSI groups on the running tgtd");
    serveCommand->add_option("--log-level", serveArguments.logLevel, "trace, debug, info, warn, error, critical, off");

    SeedArguments seedArguments;
    CLI::App *seedCommand = app.add_subcommand("seed-lun", "add a LUN to the database");
    seedCommand->add_option("--db", seedArguments.database, "SQLite database file")->required();
    seedCommand->add_option("--path", seedArguments.lun.path, "LUN path, e.g. /vol/vol0/lun0")->required();
    seedCommand->add_option("--uuid", seedArguments.lun.uuid, "unique identifier")->required();
    seedCommand->add_option("--size", seedArguments.lun.size, "size in bytes")->required();
    seedCommand->add_option("--backing-file", seedArguments.lun.backingFile, "file holding the LUN's data");

    std::string dumpDatabase;
    CLI::App *dumpCommand = app.add_subcommand("dump", "print the whole state as XML records");
    dumpCommand->add_option("--db", dumpDatabase, "SQLite database file")->required();

    CLI11_PARSE(app, argc, argv);
    try {
        if (serveCommand->parsed()) return serve(serveArguments);
        if (seedCommand->parsed()) return seedLun(seedArguments);
        if (dumpCommand->parsed()) return dump(dumpDatabase);
    } catch (const std::exception &error) {
        std::cerr << "kavel-array: " << error.what() << std::endl;
        return 1;
    }
    return 0;
}
