#include "config.h"

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <stdexcept>

#include "common/settings_file.h"

namespace kavel::array {

namespace {

std::string octal(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

}  // namespace

void checkOwnerOnly(const std::string &path) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) throw std::runtime_error("cannot read the configuration file " + path);
    if (info.st_mode & (S_IRWXG | S_IRWXO))
        throw std::runtime_error("configuration file " + path + " has mode " + octal(info.st_mode) +
                                 ": it holds a password, so it must be readable by its owner only (chmod 600 " + path + ")");
}

DaemonConfig loadConfig(const std::string &path) {
    checkOwnerOnly(path);
    try {
        settings::SettingsFile file = settings::SettingsFile::read(path);
        file.top().allowOnly({"auth", "system", "server", "log", "tgt", "tasks"});
        DaemonConfig config;
        Options &options = config.options;

        settings::Section auth = file.section("auth");
        auth.allowOnly({"user", "password"});
        settings::assignIfSet(auth.string("user"), options.user);
        settings::assignIfSet(auth.string("password"), options.password);
        if (options.user.empty() || options.password.empty())
            throw std::runtime_error("configuration file " + path + " must set auth.user and auth.password");

        settings::Section system = file.section("system");
        system.allowOnly({"name", "id"});
        settings::assignIfSet(system.string("name"), options.systemName);
        settings::assignIfSet(system.string("id"), options.systemId);

        settings::Section server = file.section("server");
        server.allowOnly({"listen", "port", "certificate", "private-key"});
        settings::assignIfSet(server.string("listen"), options.listenAddress);
        if (auto port = server.integer("port", 0, 65535)) options.port = static_cast<std::uint16_t>(*port);
        settings::assignIfSet(server.string("certificate"), options.certificateFile);
        settings::assignIfSet(server.string("private-key"), options.keyFile);

        settings::Section log = file.section("log");
        log.allowOnly({"level", "file", "syslog"});
        settings::assignIfSet(log.string("level"), config.log.level);
        settings::assignIfSet(log.string("file"), config.log.file);
        settings::assignIfSet(log.boolean("syslog"), config.log.syslog);

        settings::Section tgt = file.section("tgt");
        tgt.allowOnly({"enabled", "tgtadm", "control-port", "iqn-prefix"});
        settings::assignIfSet(tgt.boolean("enabled"), options.tgt.enabled);
        settings::assignIfSet(tgt.string("tgtadm"), options.tgt.tgtadm);
        if (auto controlPort = tgt.integer("control-port", 0, 32767)) options.tgt.controlPort = std::to_string(*controlPort);
        settings::assignIfSet(tgt.string("iqn-prefix"), options.tgt.iqnPrefix);

        settings::Section tasks = file.section("tasks");
        tasks.allowOnly({"zeroing-threshold", "zeroing-rate", "slow-milliseconds", "kept-seconds"});
        if (auto threshold = tasks.integer("zeroing-threshold", 0, INT64_MAX))
            options.tasks.zeroingThresholdBytes = static_cast<std::uint64_t>(*threshold);
        if (auto rate = tasks.integer("zeroing-rate", 1, INT64_MAX))
            options.tasks.zeroingBytesPerSecond = static_cast<std::uint64_t>(*rate);
        if (auto slow = tasks.integer("slow-milliseconds", 0, 86400000)) options.tasks.slowMilliseconds = static_cast<unsigned>(*slow);
        if (auto kept = tasks.integer("kept-seconds", 0, 86400 * 30)) options.tasks.keptSeconds = static_cast<unsigned>(*kept);
        return config;
    } catch (const settings::SettingsError &error) {
        throw std::runtime_error("configuration file " + std::string(error.what()));
    }
}

}  // namespace kavel::array
