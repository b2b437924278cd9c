// The provider path end to end: wbemcli against the server with the test provider loaded.
#include <gtest/gtest.h>

#include "test_support.h"

namespace kavel::cimom::testing {
namespace {

class WbemcliTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server_ = new TestServer(); }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    static CommandResult wbemcli(const std::string &arguments) {
        return runCommand("wbemcli " + arguments);
    }
    static std::string url(const std::string &object) { return "'" + server_->url(object) + "'"; }
    static TestServer *server_;
};

TestServer *WbemcliTest::server_ = nullptr;

TEST_F(WbemcliTest, EnumerateInstanceNames) {
    auto result = wbemcli("-nl ein " + url("TEST_Widget"));
    EXPECT_EQ(result.exitCode, 0) << result.output;
    EXPECT_NE(result.output.find("TEST_Widget.Name=\"alpha\""), std::string::npos) << result.output;
}

}  // namespace
}  // namespace kavel::cimom::testing
