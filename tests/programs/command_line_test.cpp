// Every program answers --version with the project version, --help with its options, and a usage error
// with status 2 before doing anything.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "kavel_build_info.h"
#include "process.h"

namespace {

using kavel::e2e::runCommand;

struct Case {
    const char *what;
    std::vector<std::string> argv;
    int exitCode;
    std::string out;  // expected in standard output
    std::string err;  // expected in standard error
};

const std::string version = KAVEL_VERSION;

TEST(CommandLine, VersionHelpAndUsageErrors) {
    const std::vector<Case> cases = {
        {"server version", {KAVEL_CIMSERVER_PROGRAM, "--version"}, 0, "kavel-cimserver " + version + "\n", ""},
        {"simulator version", {KAVEL_ARRAY_PROGRAM, "--version"}, 0, "kavel-array " + version + "\n", ""},
        {"load generator version", {KAVEL_LOAD_PROGRAM, "--version"}, 0, "cimserver_load " + version + "\n", ""},
        {"server help shows placeholders and defaults", {KAVEL_CIMSERVER_PROGRAM, "--help"}, 0,
         "--port PORT=5988", ""},
        {"simulator help", {KAVEL_ARRAY_PROGRAM, "serve", "--help"}, 0, "--certificate FILE=none", ""},
        {"load generator help", {KAVEL_LOAD_PROGRAM, "--help"}, 0, "--rounds", ""},
        {"server unknown option", {KAVEL_CIMSERVER_PROGRAM, "--bogus"}, 2, "", "--bogus"},
        {"server port not a number", {KAVEL_CIMSERVER_PROGRAM, "--port", "x"}, 2, "", "--port"},
        {"server port out of range", {KAVEL_CIMSERVER_PROGRAM, "--port", "65536"}, 2, "", "--port"},
        {"server unknown log level", {KAVEL_CIMSERVER_PROGRAM, "--log-level", "loud"}, 2, "", "--log-level"},
        {"server missing configuration file", {KAVEL_CIMSERVER_PROGRAM, "-c", "/nonexistent/kavel.toml"}, 2, "",
         "/nonexistent/kavel.toml"},
        {"passwd without its options", {KAVEL_CIMSERVER_PROGRAM, "passwd"}, 2, "", "--users"},
        {"simulator without a command", {KAVEL_ARRAY_PROGRAM}, 2, "", "subcommand"},
        {"simulator port not a number", {KAVEL_ARRAY_PROGRAM, "serve", "--port", "x"}, 2, "", "--port"},
        {"simulator dump without its database", {KAVEL_ARRAY_PROGRAM, "dump"}, 2, "", "--db"},
        {"load generator rounds not a number", {KAVEL_LOAD_PROGRAM, "--rounds", "x"}, 2, "", "--rounds"},
        {"load generator no clients", {KAVEL_LOAD_PROGRAM, "--clients", ""}, 2, "", "--clients"},
    };
    for (const Case &c : cases) {
        auto result = runCommand(c.argv, std::chrono::seconds(20));
        EXPECT_EQ(result.exitCode, c.exitCode) << c.what << "\nout: " << result.out << "\nerr: " << result.err;
        EXPECT_NE(result.out.find(c.out), std::string::npos) << c.what << "\nout: " << result.out;
        EXPECT_NE(result.err.find(c.err), std::string::npos) << c.what << "\nerr: " << result.err;
    }
}

// The simulator's old spellings of the certificate options still work, hidden from the help.
TEST(CommandLine, OldCertificateSpellingsAreAcceptedButNotShown) {
    auto help = runCommand({KAVEL_ARRAY_PROGRAM, "serve", "--help"}, std::chrono::seconds(20));
    EXPECT_EQ(help.out.find("--cert "), std::string::npos) << help.out;
    EXPECT_EQ(help.out.find("--key "), std::string::npos) << help.out;
    for (const char *option : {"--cert", "--key"}) {
        auto old = runCommand({KAVEL_ARRAY_PROGRAM, "serve", option, "/nonexistent.pem"}, std::chrono::seconds(20));
        EXPECT_EQ(old.exitCode, 2) << old.err;
        EXPECT_NE(old.err.find("/nonexistent.pem"), std::string::npos) << option << ": " << old.err;
        EXPECT_EQ(old.err.find("not expected"), std::string::npos) << option << ": " << old.err;
    }
}

// The simulator's dump: the one-line XML answer by default, indented XML or a table on request.
TEST(CommandLine, DumpPrintsXmlIndentedXmlOrATable) {
    kavel::e2e::ScratchFolder folder;
    const std::string database = folder.file("array.db");
    auto seeded = runCommand({KAVEL_ARRAY_PROGRAM, "seed-lun", "--db", database, "--path", "/vol/vol0/lun 0", "--uuid",
                              "6000c29a-0000-4000-8000-000000000000", "--size", "1048576"},
                             std::chrono::seconds(20));
    ASSERT_EQ(seeded.exitCode, 0) << seeded.err;
    struct Format {
        std::vector<std::string> option;
        std::vector<std::string> expected;  // in standard output
        size_t lines;                       // at least
    };
    const std::vector<Format> formats = {
        {{}, {"<", "6000c29a-0000-4000-8000-000000000000"}, 1},
        {{"--format", "xml"}, {"<", "6000c29a-0000-4000-8000-000000000000"}, 1},
        {{"--format", "indented"}, {"\n  <", "6000c29a-0000-4000-8000-000000000000"}, 3},
        {{"--format", "table"}, {"generation ", "lun", "=\"/vol/vol0/lun 0\"", "=6000c29a-0000-4000-8000-000000000000"}, 2},
    };
    for (const Format &format : formats) {
        std::vector<std::string> argv = {KAVEL_ARRAY_PROGRAM, "dump", "--db", database};
        argv.insert(argv.end(), format.option.begin(), format.option.end());
        auto dump = runCommand(argv, std::chrono::seconds(20));
        const std::string name = format.option.empty() ? "default" : format.option.back();
        EXPECT_EQ(dump.exitCode, 0) << name << ": " << dump.err;
        for (const std::string &expected : format.expected)
            EXPECT_NE(dump.out.find(expected), std::string::npos) << name << " lacks " << expected << ":\n" << dump.out;
        EXPECT_GE(static_cast<size_t>(std::count(dump.out.begin(), dump.out.end(), '\n')), format.lines) << name;
    }
    auto wrong = runCommand({KAVEL_ARRAY_PROGRAM, "dump", "--db", database, "--format", "json"}, std::chrono::seconds(20));
    EXPECT_EQ(wrong.exitCode, 2) << wrong.err;
}

}  // namespace
