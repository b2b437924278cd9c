// kavel-array: the storage system simulator as a daemon, and its offline tools (seed, dump).
#include <CLI/CLI.hpp>
#include <spdlog/spdlog.h>

#include <pugixml.hpp>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iostream>

#include "common/signal_watch.h"
#include "config.h"
#include "engine.h"
#include "protocol.h"
#include "simulator.h"
#include "store.h"
#include "support/program/program.h"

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
    std::string logFile;
    bool syslog = false;
};

struct SeedArguments {
    std::string database;
    Lun lun;
};

int serve(const ServeArguments &arguments, kavel::logging::SignalWatch &signals) {
    DaemonConfig config = loadConfig(arguments.config);
    if (!arguments.logLevel.empty()) config.log.level = arguments.logLevel;
    if (!arguments.logFile.empty()) config.log.file = arguments.logFile;
    if (arguments.syslog) config.log.syslog = true;
    kavel::logging::setUp("kavel-array", config.log);
    Options &options = config.options;
    options.databasePath = arguments.database;
    if (arguments.port >= 0) options.port = static_cast<std::uint16_t>(arguments.port);
    if (!arguments.listen.empty()) options.listenAddress = arguments.listen;
    if (!arguments.certificate.empty()) options.certificateFile = arguments.certificate;
    if (!arguments.key.empty()) options.keyFile = arguments.key;
    if (arguments.tgt) options.tgt.enabled = true;

    spdlog::info("kavel-array {} starting", kavel::program::version());
    Simulator simulator(options);
    simulator.start();
    signals.serving();
    // Tests and scripts read the port from this line, the same as the object manager's.
    std::cout << "kavel-array: listening on " << simulator.baseUrl() << std::endl;
    kavel::program::notifyReady();
    int received = signals.waitForStop();
    kavel::program::notifyStopping();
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

// A value as the table shows it: quoted when it is empty or holds a space, a quote or a control character.
std::string tableValue(const std::string &value) {
    bool plain = !value.empty() && std::none_of(value.begin(), value.end(), [](unsigned char c) {
        return c <= ' ' || c == '"' || c == 0x7f;
    });
    if (plain) return value;
    std::string quoted = "\"";
    for (unsigned char c : value) {
        if (c == '"' || c == '\\') quoted += '\\';
        if (c < ' ' || c == 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            quoted += escaped;
        } else {
            quoted += static_cast<char>(c);
        }
    }
    return quoted + "\"";
}

// One line per record, its kind first: "lun     path=/vol/vol0/lun0 uuid=... size=...".
void printTable(const Answer &answer) {
    size_t width = 0;
    for (const Record &record : answer.records) width = std::max(width, record.kind.size());
    std::cout << "generation " << answer.generation << "\n";
    for (const Record &record : answer.records) {
        std::cout << record.kind << std::string(width - record.kind.size(), ' ');
        for (const auto &[name, value] : record.fields) std::cout << ' ' << name << '=' << tableValue(value);
        std::cout << "\n";
    }
}

int dump(const std::string &database, const std::string &format) {
    if (!std::filesystem::exists(database)) throw std::runtime_error("no database " + database);
    sql::Connection db(database);
    sql::Transaction tx(db, false);
    Answer answer;
    answer.generation = store::generation(db);
    answer.records = dumpRecords(db, "");  // no configuration read: the system id, and so the LUNs' NAA, unknown
    if (format == "table") {
        printTable(answer);
    } else if (format == "indented") {
        pugi::xml_document document;
        document.load_string(renderAnswer(answer).c_str());
        document.save(std::cout, "  ", pugi::format_indent | pugi::format_no_declaration);
    } else {
        std::cout << renderAnswer(answer) << std::endl;
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    kavel::logging::SignalWatch signals;
    CLI::App app{"KAVEL storage system simulator", "kavel-array"};
    kavel::program::addVersionFlag(app);
    app.require_subcommand(1);
    // An installed simulator keeps its state and configuration in the install tree's folders; one run from
    // the build tree is told where they are.
    const kavel::program::Layout layout = kavel::program::currentLayout(kavel::program::InstallFolder::bin);
    auto fileOption = [&layout](CLI::App *command, const std::string &name, std::string &target,
                                const std::filesystem::path &folder, const std::string &file, const std::string &help) {
        CLI::Option *option = command->add_option(name, target, help)->type_name("FILE");
        if (!layout.installed) return option->required();
        target = (folder / file).string();
        return option->default_str(target);
    };

    ServeArguments serveArguments;
    CLI::App *serveCommand = app.add_subcommand("serve", "serve the management API");
    fileOption(serveCommand, "--db", serveArguments.database, layout.stateDir, "array.db",
               "SQLite database file (created when missing)");
    fileOption(serveCommand, "--config", serveArguments.config, layout.configDir, "array.toml",
               "TOML configuration file, mode 0600")
        ->check(CLI::ExistingFile.description(""));
    serveCommand->add_option("--port", serveArguments.port, "TCP port (0: any free port)")
        ->type_name("PORT")
        ->default_str("server.port of the configuration, else any free port")
        ->check(CLI::Range(0, 65535).description(""));
    serveCommand->add_option("--listen", serveArguments.listen, "listening address")
        ->type_name("ADDRESS")
        ->default_str("127.0.0.1");
    serveCommand->add_option("--certificate", serveArguments.certificate, "TLS certificate (PEM) for HTTPS")
        ->type_name("FILE")
        ->default_str("none")
        ->check(CLI::ExistingFile.description(""));
    serveCommand->add_option("--private-key", serveArguments.key, "TLS private key (PEM) for HTTPS")
        ->type_name("FILE")
        ->default_str("none")
        ->check(CLI::ExistingFile.description(""));
    // The spellings of the first releases.
    serveCommand->add_option("--cert", serveArguments.certificate)->group("")->check(CLI::ExistingFile);
    serveCommand->add_option("--key", serveArguments.key)->group("")->check(CLI::ExistingFile);
    serveCommand->add_flag("--tgt", serveArguments.tgt, "realise iSCSI groups on the running tgtd");
    serveCommand->add_option("--log-level", serveArguments.logLevel, "trace, debug, info, warn, error, critical, off")
        ->type_name("LEVEL")
        ->default_str("log.level of the configuration, else info")
        ->check(CLI::IsMember({"trace", "debug", "info", "warn", "error", "critical", "off"}).description(""));
    serveCommand->add_option("--log-file", serveArguments.logFile, "log file, opened again on SIGHUP")
        ->type_name("FILE")
        ->default_str("the journal under systemd, else standard error");
    serveCommand->add_flag("--syslog", serveArguments.syslog, "log to syslog");

    SeedArguments seedArguments;
    CLI::App *seedCommand = app.add_subcommand("seed-lun", "add a LUN to the database");
    fileOption(seedCommand, "--db", seedArguments.database, layout.stateDir, "array.db", "SQLite database file");
    seedCommand->add_option("--path", seedArguments.lun.path, "LUN path, e.g. /vol/vol0/lun0")->type_name("PATH")->required();
    seedCommand->add_option("--uuid", seedArguments.lun.uuid, "unique identifier")->type_name("UUID")->required();
    seedCommand->add_option("--size", seedArguments.lun.size, "size in bytes")->type_name("BYTES")->required();
    seedCommand->add_option("--backing-file", seedArguments.lun.backingFile, "file holding the LUN's data")
        ->type_name("FILE")
        ->default_str("none");

    std::string dumpDatabase;
    CLI::App *dumpCommand = app.add_subcommand("dump", "print the whole state: XML records or a table");
    fileOption(dumpCommand, "--db", dumpDatabase, layout.stateDir, "array.db", "SQLite database file");
    std::string dumpFormat = "xml";
    dumpCommand->add_option("--format", dumpFormat, "xml (one line, as the API answers), indented XML, or a table")
        ->type_name("FORMAT")
        ->capture_default_str()
        ->check(CLI::IsMember({"xml", "indented", "table"}).description(""));

    if (auto status = kavel::program::parseCommandLine(app, argc, argv)) return *status;
    try {
        if (serveCommand->parsed()) return serve(serveArguments, signals);
        if (seedCommand->parsed()) return seedLun(seedArguments);
        if (dumpCommand->parsed()) return dump(dumpDatabase, dumpFormat);
    } catch (const std::exception &error) {
        std::cerr << "kavel-array: " << error.what() << std::endl;
        return 1;
    }
    return 0;
}
