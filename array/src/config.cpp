#include "config.h"

#include <sys/stat.h>

#include <cstdio>
#include <stdexcept>
#include <toml++/toml.h>

namespace kavel::array {

namespace {

std::string octal(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

template <typename T>
void read(const toml::table &table, const char *section, const char *key, T &target) {
    const toml::node *node = table.at_path(std::string(section) + "." + key).node();
    if (!node) return;
    std::optional<T> value = node->value<T>();
    if (!value) throw std::runtime_error(std::string("setting ") + section + "." + key + " has the wrong type");
    target = *value;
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
    toml::table table;
    try {
        table = toml::parse_file(path);
    } catch (const toml::parse_error &error) {
        throw std::runtime_error("configuration file " + path + ": " + std::string(error.description()));
    }
    DaemonConfig config;
    Options &options = config.options;
    read(table, "auth", "user", options.user);
    read(table, "auth", "password", options.password);
    if (options.user.empty() || options.password.empty())
        throw std::runtime_error("configuration file " + path + " must set auth.user and auth.password");
    read(table, "system", "name", options.systemName);
    read(table, "system", "id", options.systemId);
    read(table, "server", "listen", options.listenAddress);
    std::int64_t port = options.port;
    read(table, "server", "port", port);
    if (port < 0 || port > 65535) throw std::runtime_error("setting server.port must be from 0 to 65535");
    options.port = static_cast<std::uint16_t>(port);
    read(table, "server", "certificate", options.certificateFile);
    read(table, "server", "key", options.keyFile);
    read(table, "server", "log-level", config.logLevel);
    read(table, "tgt", "enabled", options.tgt.enabled);
    read(table, "tgt", "tgtadm", options.tgt.tgtadm);
    std::int64_t controlPort = -1;
    read(table, "tgt", "control-port", controlPort);
    if (controlPort >= 0) options.tgt.controlPort = std::to_string(controlPort);
    read(table, "tgt", "iqn-prefix", options.tgt.iqnPrefix);
    return config;
}

}  // namespace kavel::array
