// What an operator finds in the object manager's log: refused logins and error answers with the client's
// address, a log file opened again on SIGHUP, and a stop on SIGTERM even before the server listens.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/logging.h"
#include "server/operations/audit.h"
#include "server/testing/test_support.h"

// Tests the log at three levels: the text describeArguments makes of a call's arguments, the log
// of a server inside the test process, and the log of the real program run as a child. The signal
// tests need the child, because they stop it or make it reopen its file from outside.
// ServerProcess starts it and collects its output, while waitForText and waitForEnd poll with a
// limit, so a server that hangs fails the test instead of blocking it.
extern char **environ;

namespace kavel::cimom::testing {
namespace {

// A file that does not exist yet reads as empty, which lets waitForText poll for a log the server
// has still to create.
std::string contentOf(const std::filesystem::path &file) {
    std::ifstream in(file);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Waits up to ten seconds for the file to hold the text.
bool waitForText(const std::filesystem::path &file, const std::string &text) {
    for (int i = 0; i < 1000; ++i) {
        if (contentOf(file).find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// The object manager program with its standard output and error in a file.
class ServerProcess {
public:
    ServerProcess(std::vector<std::string> arguments, const std::filesystem::path &output) {
        // The program path has to go in before the pointers are gathered: inserting later could
        // move the strings and leave argv pointing at freed memory.
        arguments.insert(arguments.begin(), KAVEL_CIMSERVER);
        std::vector<char *> argv;
        for (auto &argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // Comes after the file is opened as descriptor 1. Both descriptors then share one file
        // position, so output and errors follow each other instead of overwriting.
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~ServerProcess() {
        if (pid_ > 0) {
            // SIGKILL cannot be caught or ignored, so the blocking waitpid returns even when a
            // failed test leaves a stalled server behind.
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    void signal(int number) const { kill(pid_, number); }
    // The wait status once it ended within ten seconds, or -1.
    int waitForEnd() {
        for (int i = 0; i < 1000; ++i) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                // The process is reaped and its number may be used again, so the destructor must
                // not kill it. After a timeout pid_ is kept and the destructor cleans up.
                pid_ = -1;
                return status;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }

private:
    pid_t pid_ = -1;
};

TEST(AuditLine, ArgumentsAreQuotedEscapedBoundedAndSecretsHidden) {
    auto strings = [](std::vector<std::string> items) {
        Value value = Value::null(CimType::String, true);
        value.isNull = false;
        value.items = std::move(items);
        return value;
    };
    // Six more than the 64 items that are written out, hence "... 6 more" in the expected text.
    std::vector<std::string> many(70, "x");
    struct Case {
        std::vector<Argument> arguments;
        std::string expected;
    };
    for (const Case &c : std::vector<Case>{
             {{{"LUNames", strings({"uuid-0", "uuid-1"})}, {"DeviceAccesses", Value::scalar(CimType::Uint16, "2")}},
              "{LUNames=[\"uuid-0\", \"uuid-1\"], DeviceAccesses=2}"},
             {{{"ElementName", Value::scalar(CimType::String, "a\"b\nc")}}, "{ElementName=\"a\\\"b\\x0ac\"}"},
             {{{"Password", Value::scalar(CimType::String, "hunter2")}, {"ChapSecret", strings({"s"})}},
              "{Password=(hidden), ChapSecret=(hidden)}"},
             {{{"Names", strings(many)}}, "... 6 more]}"},
             {{{"Name", Value::scalar(CimType::String, std::string(600, 'y'))}}, "\"... (600 bytes)}"},
             {{{"Nothing", Value::null(CimType::String)}}, "{Nothing=null}"},
         }) {
        std::string line = describeArguments(c.arguments);
        // Only the end of the line is compared, so the long cases need not spell out their start.
        // The size test comes first because the subtraction would wrap around for a line shorter
        // than the expected text.
        EXPECT_TRUE(line.size() >= c.expected.size() &&
                    line.compare(line.size() - c.expected.size(), c.expected.size(), c.expected) == 0)
            << line;
        EXPECT_EQ(line.find("hunter2"), std::string::npos);
        EXPECT_LT(line.size(), 2000u);
    }
}

TEST(ServerLog, RefusedLoginsAndErrorAnswersNameTheClientAndNeverThePassword) {
    TempDir dir;
    logging::LogSettings settings;
    settings.file = (dir.path() / "server.log").string();
    logging::setUp("kavel-cimserver", settings);
    {
        TestServer server(testConfig(dir));
        HttpRequest forged;
        forged.body = intrinsicBody("GetClass", "");
        // The user name, everything before the first colon, holds a line break followed by what
        // looks like a log entry. Written raw it would start a line of its own; the log must show
        // it as \x0a inside the quotes.
        forged.credentials = "eve\n2026-01-01 info forged:wrong-pass-77";
        EXPECT_EQ(httpCall(server.port(), forged).status, 401);
        HttpAnswer missing = cimCall(server.port(),
                                     intrinsicBody("GetClass", "<IPARAMVALUE NAME=\"ClassName\"><CLASSNAME NAME=\"TEST_None\"/>"
                                                               "</IPARAMVALUE>"),
                                     "GetClass", kNamespace);
        EXPECT_NE(missing.body.find("ERROR CODE=\"6\""), std::string::npos) << missing.body;
    }
    std::string log = contentOf(settings.file);
    // Moves logging off the file before the temporary directory goes away, and only after the log
    // has been read.
    logging::setUp("kavel-cimserver", {});
    EXPECT_NE(log.find("login refused: address=127.0.0.1 user=\"eve\\x0a2026-01-01 info forged\"\n"), std::string::npos)
        << log;
    EXPECT_NE(log.find("answered with an error: user=\"tester\" address=127.0.0.1 method=GetClass namespace=\"root/test\" "
                       "(CIM error 6: \"class TEST_None does not exist in namespace root/test\")"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("wrong-pass-77"), std::string::npos) << log;
    EXPECT_EQ(log.find(kPassword), std::string::npos) << log;
}

TEST(ServerLog, SighupOpensTheLogFileAgainAndTheServerKeepsServing) {
    TempDir dir;
    auto log = dir.path() / "server.log", rotated = dir.path() / "server.log.1", output = dir.path() / "output";
    ServerProcess server({"--allow-unauthenticated", "--port", "0", "--schema", KAVEL_TEST_MOF_DIR, "--namespace",
                          kNamespace, "--providers", std::string(KAVEL_TEST_MOF_DIR) + "/providers.toml",
                          "--provider-dir", KAVEL_TEST_PROVIDER_DIR, "--log-file", log.string()},
                         output);
    ASSERT_TRUE(waitForText(output, "listening on http://127.0.0.1:")) << contentOf(output);
    // Renaming does not disturb the open file: the server goes on writing to it under its new name
    // until SIGHUP makes it open the old name afresh.
    std::filesystem::rename(log, rotated);
    server.signal(SIGHUP);
    ASSERT_TRUE(waitForText(log, "log file " + log.string() + " opened again")) << contentOf(rotated);
    // The two checks fix the moment of the switch: the signal is noted in the old file, the
    // reopening only in the new one.
    EXPECT_NE(contentOf(rotated).find("signal 1 (SIGHUP)"), std::string::npos);
    EXPECT_EQ(contentOf(rotated).find("opened again"), std::string::npos);
    std::string text = contentOf(output);
    auto port = static_cast<uint16_t>(std::stoi(text.substr(text.find("127.0.0.1:") + 10)));
    HttpRequest request;
    request.credentials = "";
    request.body = intrinsicBody("EnumerateClassNames", "");
    request.headers = {"Content-Type: application/xml", "CIMOperation: MethodCall", "CIMMethod: EnumerateClassNames",
                       std::string("CIMObject: ") + kNamespace};
    EXPECT_EQ(httpCall(port, request).status, 200);

    server.signal(SIGTERM);
    int status = server.waitForEnd();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << contentOf(output);
    EXPECT_NE(contentOf(log).find("signal 15: stopping"), std::string::npos) << contentOf(log);
}

TEST(ServerLog, SigtermStopsAServerStillReadingItsSchema) {
    TempDir dir;
    // The schema includes a pipe nobody writes to: reading it waits for ever.
    std::ofstream(dir.path() / "a.mof") << "#pragma include(\"stall.mof\")\n";
    ASSERT_EQ(mkfifo((dir.path() / "stall.mof").c_str(), 0600), 0);
    auto output = dir.path() / "output";
    ServerProcess server({"--allow-unauthenticated", "--port", "0", "--schema", dir.path().string()}, output);
    // The stalled server prints nothing that could be waited for, so a fixed pause gives it time
    // to reach the pipe.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    server.signal(SIGTERM);
    int status = server.waitForEnd();
    // Here the process ends by the signal itself, unlike a serving one, which stops in order and
    // exits with 0.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    EXPECT_NE(contentOf(output).find("signal 15 while starting: stopping"), std::string::npos) << contentOf(output);
    EXPECT_EQ(contentOf(output).find("listening"), std::string::npos);
}

}  // namespace
}  // namespace kavel::cimom::testing
