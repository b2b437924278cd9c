// Where the log goes, what a line looks like, and a log file opened again after rotation.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/logging.h"

namespace kavel::logging {
namespace {

// The first line with each run of digits as one '#' (std::regex trips a false uninitialised-use
// warning of the sanitizer build).
std::string shapeOfFirstLine(const std::string &text) {
    std::string shape;
    for (char c : text.substr(0, text.find('\n'))) {
        const bool digit = c >= '0' && c <= '9';
        if (!digit || shape.empty() || shape.back() != '#') shape += digit ? '#' : c;
    }
    return shape;
}

std::string contentOf(const std::filesystem::path &file) {
    std::ifstream in(file);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(LogDestination, NamedFileThenSyslogThenTheJournalUnderSystemd) {
    struct Case {
        const char *file;
        bool syslog;
        const char *journalStream;
        const char *invocationId;
        Destination expected;
    };
    for (const Case &c : std::vector<Case>{
             {"", false, nullptr, nullptr, Destination::standardError},
             {"", false, "", "", Destination::standardError},
             {"", false, "8:1234", nullptr, Destination::journal},
             {"", false, nullptr, "0123abcd", Destination::journal},
             {"", true, "8:1234", nullptr, Destination::syslog},
             {"/var/log/x.log", false, "8:1234", "0123abcd", Destination::file},
         }) {
        LogSettings settings;
        settings.file = c.file;
        settings.syslog = c.syslog;
        EXPECT_EQ(chooseDestination(settings, c.journalStream, c.invocationId), c.expected) << c.file << c.syslog;
    }
    LogSettings both;
    both.file = "/var/log/x.log";
    both.syslog = true;
    EXPECT_THROW(chooseDestination(both, nullptr, nullptr), std::runtime_error);
    EXPECT_THROW(parseLevel("verbose"), std::runtime_error);
    EXPECT_EQ(parseLevel("debug"), spdlog::level::debug);
}

TEST(LogText, OutsideTextCannotStartALineOrForgeAField) {
    EXPECT_EQ(escaped("alice"), "alice");
    EXPECT_EQ(escaped("eve\n2026-01-01 info forged"), "eve\\x0a2026-01-01 info forged");
    EXPECT_EQ(escaped("a\"b\\c\x7f\xc3\xa9"), "a\\\"b\\\\c\\x7f\\xc3\\xa9");
}

TEST(LogFile, OpenedAgainAfterRotationAndAuditLinesKeptAtAnyLevel) {
    auto folder = std::filesystem::temp_directory_path() / ("kavel-log-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    LogSettings settings;
    settings.file = (folder / "server.log").string();
    settings.level = "warn";
    setUp("kavel-test", settings);
    spdlog::warn("before rotation");
    audit()->info("audit: user=alice");
    spdlog::info("below the level");
    std::filesystem::rename(folder / "server.log", folder / "server.log.1");
    reopen();
    spdlog::warn("after rotation");

    std::string old = contentOf(folder / "server.log.1"), fresh = contentOf(folder / "server.log");
    EXPECT_THAT(shapeOfFirstLine(old), ::testing::AnyOf("#-#-#T#:#:#.#+#:# warning [#] before rotation",
                                                        "#-#-#T#:#:#.#-#:# warning [#] before rotation"))
        << old;
    EXPECT_NE(old.find("audit: user=alice"), std::string::npos) << old;
    EXPECT_EQ(old.find("below the level"), std::string::npos) << old;
    EXPECT_EQ(old.find("after rotation"), std::string::npos) << old;
    EXPECT_NE(fresh.find("after rotation"), std::string::npos) << fresh;

    std::filesystem::remove_all(folder);
    setUp("kavel-test", LogSettings{});
}

}  // namespace
}  // namespace kavel::logging
