// The provider path end to end: wbemcli against the server with the test provider loaded.
#include <gtest/gtest.h>

#include "server/testing/test_support.h"

namespace kavel::cimom::testing {
namespace {

// Runs the wbemcli program against a server inside the test process and looks for pieces of text
// in what it prints. One TestServer serves the whole suite: it is made before the first test and
// deleted after the last, so the tests share whatever state it holds. url() may be called only
// between those two points, and wraps the address in single quotes because object paths contain
// double quotes that the shell would otherwise remove.
class WbemcliTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server_ = new TestServer(); }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    static std::string url(const std::string &object) { return "'" + server_->url(object) + "'"; }
    static TestServer *server_;
};

TestServer *WbemcliTest::server_ = nullptr;

TEST_F(WbemcliTest, ServesEveryOperationThroughTheProvider) {
    const std::string alpha = "TEST_Widget.Name=\"alpha\"";
    struct Case {
        std::string arguments;
        std::vector<std::string> expected;
    };
    // The cases run in this order against the one server, so anything a Resize call leaves behind
    // is there for the cases after it.
    const Case cases[] = {
        {"ecn " + url(""), {"root/test:TEST_Base", "root/test:TEST_WidgetLink"}},
        {"gc " + url("TEST_Widget"), {"root/test:TEST_Widget", "Size=", "Tags="}},
        {"-nl ein " + url("TEST_Widget"),
         {"root/test:TEST_Widget.Name=\"alpha\"", "root/test:TEST_Widget.Name=\"beta\"",
          "root/test:TEST_Gadget.Name=\"gamma\""}},
        {"-nl ei " + url("TEST_Base") + " Name,Size", {"-Name=\"gamma\"", "-Size=3"}},
        // an embedded instance comes as the string of its INSTANCE element
        {"-nl gi " + url("TEST_Gadget.Name=\"gamma\""), {"-Extra=\"extra\"", "-Inner=\"<INSTANCE CLASSNAME=\"TEST_Widget\"><PROPERTY NAME=\"Name\" TYPE=\"string\"><VALUE>alpha"}},
        {"-nl gi " + url(alpha), {"-Name=\"alpha\"", "-Size=1", "-Active=true", "-Tags=\"red\",\"<&>\"",
                                  "-Description=\"seen by tester in root/test\""}},
        {"-nl ain " + url(alpha), {"testhost/root/test:TEST_Widget.Name=\"beta\""}},
        {"-nl ain -ac TEST_WidgetLink -ar Left -arr Right " + url(alpha), {"TEST_Widget.Name=\"beta\""}},
        {"-nl ai " + url(alpha), {"-Name=\"beta\"", "-Size=2", "-Description=\"seen by tester in root/test\""}},
        {"cm " + url(alpha) + " Count", {"Count: 3"}},
        // wbemcli reads a reference argument as host/namespace:path.
        {"cmx " + url(alpha) + " 'Resize.NewSize=1,Peers=peerhost/root/test:TEST_Widget.Name=\"beta\"'",
         {"<PARAMVALUE NAME=\"Peers\" PARAMTYPE=\"reference\"><VALUE.REFARRAY><VALUE.REFERENCE><INSTANCEPATH>"
          "<NAMESPACEPATH><HOST>peerhost</HOST>"}},
        {"-nl rin " + url(alpha), {"TEST_WidgetLink.Left="}},
        {"-nl ri " + url(alpha), {"-Left=", "-Right="}},
        {"cm " + url(alpha) + " 'Resize.NewSize=5,Labels=\"a\",\"b\",Force=false'",
         {"Resize: 10", "Previous (string): size 1 a b unforced"}},
        {"cmx " + url(alpha) + " 'Resize.NewSize=5,Force=true'",
         {"<RETURNVALUE PARAMTYPE=\"uint32\"><VALUE>10</VALUE></RETURNVALUE>",
          "<PARAMVALUE NAME=\"Peers\" PARAMTYPE=\"reference\"><VALUE.REFARRAY>",
          "<KEYVALUE VALUETYPE=\"string\">beta</KEYVALUE>"}},
    };
    for (const auto &c : cases) {
        auto result = runCommand("wbemcli " + c.arguments);
        // Each text is looked for on its own, anywhere in the output, so neither their order nor
        // extra output matters. A failure shows the arguments and everything wbemcli printed.
        for (const auto &text : c.expected)
            EXPECT_NE(result.output.find(text), std::string::npos) << c.arguments << "\nwanted: " << text << "\ngot:\n"
                                                                   << result.output;
    }
}

TEST_F(WbemcliTest, FiltersAssociationsByRole) {
    // The counterpart of the case with -ar Left above, which finds beta from alpha. Asked for the
    // Right role, the same object must not lead to beta.
    auto result = runCommand("wbemcli -nl ain -ar Right " + url("TEST_Widget.Name=\"alpha\""));
    EXPECT_EQ(result.output.find("beta"), std::string::npos) << result.output;
}

TEST_F(WbemcliTest, ShowsTheProvidersErrorAndAWrongPassword) {
    auto failed = runCommand("wbemcli cm " + url("TEST_Widget.Name=\"alpha\"") + " Fail");
    EXPECT_NE(failed.output.find("widget failure"), std::string::npos) << failed.output;
    // Built by hand because the address needs a wrong password; user, port and class are real, so
    // the password alone is the reason for refusal.
    std::string wrong = "'http://" + std::string(kUser) + ":wrong@127.0.0.1:" + std::to_string(server_->port()) +
                        "/root/test:TEST_Widget'";
    auto refused = runCommand("wbemcli ein " + wrong);
    EXPECT_NE(refused.output.find("Invalid username/password"), std::string::npos) << refused.output;
}

}  // namespace
}  // namespace kavel::cimom::testing
