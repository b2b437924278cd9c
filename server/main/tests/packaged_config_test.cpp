// The configuration the package installs names every setting, commented out, with the value the installed
// server takes without it: uncommented whole, it is accepted and changes nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server/main/cim_server.h"
#include "server/testing/test_support.h"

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

bool allOf(const std::string &text, bool (*allowed)(char)) {
    return !text.empty() && std::all_of(text.begin(), text.end(), allowed);
}
bool lowerLetter(char c) { return c >= 'a' && c <= 'z'; }
bool nameCharacter(char c) { return lowerLetter(c) || c == '-'; }

// A line "# [section]" or "# name = value" of the packaged file: the text without "# ", and the setting's
// name (empty for a section). (std::regex trips a false uninitialised-use warning of g++ 12 in the
// sanitizer build.)
struct CommentedOut {
    std::string text;
    std::string name;
};
std::optional<CommentedOut> commentedOut(const std::string &line) {
    if (line.rfind("# ", 0) != 0) return std::nullopt;
    std::string text = line.substr(2);
    if (text.size() > 2 && text.front() == '[' && text.back() == ']' &&
        allOf(text.substr(1, text.size() - 2), lowerLetter))
        return CommentedOut{text, ""};
    size_t equals = text.find(" = ");
    if (equals == std::string::npos || !allOf(text.substr(0, equals), nameCharacter)) return std::nullopt;
    return CommentedOut{text, text.substr(0, equals)};
}

TEST(PackagedConfiguration, EverySettingIsThereCommentedOutWithTheInstalledServersValue) {
    std::ifstream packaged(KAVEL_PACKAGED_SERVER_CONFIG);
    ASSERT_TRUE(packaged) << KAVEL_PACKAGED_SERVER_CONFIG;
    std::string uncommented;
    std::vector<std::string> names;
    for (std::string line; std::getline(packaged, line);) {
        std::optional<CommentedOut> setting = commentedOut(line);
        if (!setting) continue;
        uncommented += setting->text + "\n";
        if (!setting->name.empty()) names.push_back(setting->name);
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
