// The configuration the package installs names every setting, commented out, with the value the installed
// server takes without it: uncommented whole, it is accepted and changes nothing.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "cim_server.h"
#include "test_support.h"

namespace kavel::cimom::testing {
namespace {

// Each setting as text, named as in the file, to compare two configurations readably.
std::vector<std::pair<std::string, std::string>> settingsOf(const ServerConfig &config) {
    auto flag = [](bool value) { return std::string(value ? "true" : "false"); };
    std::string namespaces;
    for (const auto &name : config.namespaces) namespaces += name + ";";
    const HttpLimits &limits = config.limits;
    return {{"listen", config.listenAddress},
            {"http", flag(config.http)},
            {"http-port", std::to_string(config.httpPort)},
            {"https-port", std::to_string(config.httpsPort)},
            {"certificate", config.certificateFile},
            {"private-key", config.privateKeyFile},
            {"tls-priorities", config.tlsPriorities},
            {"host-name", config.hostName},
            {"threads", std::to_string(limits.threads)},
            {"max-calls", std::to_string(limits.maxCalls)},
            {"max-connections", std::to_string(limits.maxConnections)},
            {"max-connections-per-address", std::to_string(limits.maxConnectionsPerAddress)},
            {"connection-timeout", std::to_string(limits.connectionTimeoutSeconds)},
            {"header-timeout", std::to_string(limits.headerTimeoutSeconds)},
            {"max-request-seconds", std::to_string(limits.maxRequestSeconds)},
            {"max-body-bytes", std::to_string(limits.maxBodyBytes)},
            {"max-header-bytes", std::to_string(limits.maxHeaderBytes)},
            {"users-file", config.usersFile},
            {"pam-service", config.pamService},
            {"pam-config-directory", config.pamConfigDirectory},
            {"allow-unauthenticated", flag(config.allowUnauthenticated)},
            {"schema", config.schemaDirectory},
            {"namespaces", namespaces},
            {"registration", config.registrationFile},
            {"directory", config.providerDirectory},
            {"level", config.log.level},
            {"file", config.log.file},
            {"syslog", flag(config.log.syslog)}};
}

TEST(PackagedConfiguration, EverySettingIsThereCommentedOutWithTheInstalledServersValue) {
    std::ifstream packaged(KAVEL_PACKAGED_SERVER_CONFIG);
    ASSERT_TRUE(packaged) << KAVEL_PACKAGED_SERVER_CONFIG;
    const std::regex commentedOut(R"(^# (\[[a-z]+\]|([a-z-]+) = .*)$)");
    std::string uncommented;
    std::vector<std::string> names;
    for (std::string line; std::getline(packaged, line);) {
        std::smatch match;
        if (!std::regex_match(line, match, commentedOut)) continue;
        uncommented += match[1].str() + "\n";
        if (match[2].matched) names.push_back(match[2].str());
    }
    TempDir dir;
    const auto file = dir.path() / "cimserver.toml";
    std::ofstream(file) << uncommented;

    // The installed server's own defaults: those of any server, with its install tree's places.
    ServerConfig installed;
    installed.usersFile = KAVEL_INSTALLED_USERS_FILE;
    installed.schemaDirectory = KAVEL_INSTALLED_SCHEMA_DIR;
    installed.providerDirectory = KAVEL_INSTALLED_PROVIDER_DIR;
    ServerConfig read;
    applyConfigFile(file, read);
    EXPECT_EQ(settingsOf(read), settingsOf(installed)) << uncommented;

    std::vector<std::string> expectedNames;
    for (const auto &[name, value] : settingsOf(installed)) expectedNames.push_back(name);
    EXPECT_EQ(names, expectedNames) << "each setting once, in this order";
}

}  // namespace
}  // namespace kavel::cimom::testing
