// The daemon's log file: opened again on SIGHUP (log rotation), and SIGTERM stops the daemon cleanly.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "api_client.h"
#include "subprocess.h"

namespace kavel::array::testing {
namespace {

std::string contentOf(const std::filesystem::path &file) {
    std::ifstream in(file);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool waitForText(const std::filesystem::path &file, const std::string &text) {
    for (int i = 0; i < 1000; ++i) {
        if (contentOf(file).find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST(DaemonLog, SighupOpensTheLogFileAgainAndSigtermStops) {
    TempDir dir;
    auto log = dir / "array.log", rotated = dir / "array.log.1";
    std::string config = (dir / "array.toml").string();
    writeFile(config, "[auth]\nuser = \"admin\"\npassword = \"pw-of-the-test\"\n[log]\nfile = \"" + log.string() + "\"\n",
              0600);
    ChildProcess daemon({KAVEL_ARRAY_BINARY, "serve", "--db", (dir / "state.db").string(), "--config", config,
                         "--port", "0"});
    ASSERT_FALSE(daemon.waitForLine("kavel-array: listening on ", 20000).empty()) << daemon.output();
    ASSERT_TRUE(waitForText(log, "serving the management API")) << contentOf(log);
    std::filesystem::rename(log, rotated);
    daemon.kill(SIGHUP);
    ASSERT_TRUE(waitForText(log, "log file " + log.string() + " opened again")) << contentOf(rotated);
    EXPECT_NE(contentOf(rotated).find("signal 1 (SIGHUP)"), std::string::npos) << contentOf(rotated);
    daemon.kill(SIGTERM);
    EXPECT_EQ(daemon.wait(10000), 0) << daemon.output();
    EXPECT_NE(contentOf(log).find("stopping on signal 15"), std::string::npos) << contentOf(log);
    EXPECT_EQ(contentOf(log).find("pw-of-the-test"), std::string::npos);
}

}  // namespace
}  // namespace kavel::array::testing
