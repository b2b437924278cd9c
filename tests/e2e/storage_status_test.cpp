// A storage system's CIM status tells what the last contact with it showed: answering, unreachable, or
// refusing our password; a refused registry file is an error of the enumeration, not an empty answer.
#include "process.h"
#include "product.h"

#include <gtest/gtest.h>

namespace {

using kavel::e2e::CommandResult;
using kavel::e2e::Product;

// The registry's text with one setting's value replaced.
std::string withSetting(const std::string &registry, const std::string &setting, const std::string &value) {
    // The newline in front ties the match to the start of a line, so port is not found inside a
    // longer name. A setting on the very first line is not found either, and the text then comes
    // back unchanged.
    size_t start = registry.find("\n" + setting + " = ");
    if (start == std::string::npos) return registry;
    // The replaced line must end in a newline, since substr throws when none is found. The value
    // is inserted as given, so a string has to bring its own quotes.
    size_t end = registry.find('\n', start + 1);
    return registry.substr(0, start) + "\n" + setting + " = " + value + registry.substr(end);
}

TEST(StorageSystemStatus, FollowsTheLastContact) {
    struct Case {
        const char *what;
        std::string setting, value;
        // The commas around a number keep a longer number or a longer property name from matching.
        std::vector<std::string> shown;
    };
    for (const Case &c : std::vector<Case>{
             {"answering", "", "", {",OperationalStatus=2,", ",EnabledState=2,"}},
             {"wrong password", "password", "\"not-the-password\"",
              {",OperationalStatus=12,", ",EnabledState=0,", "StatusDescriptions=\"it refused the configured user"}},
             {"nothing listening", "port", "1",
              {",OperationalStatus=13,", ",EnabledState=0,", "StatusDescriptions=\"could not connect to the storage system on port 1"}},
         }) {
        SCOPED_TRACE(c.what);
        Product product;
        // The registry is rewritten after the product is made and the server is not restarted, so
        // the change has to be picked up while it runs.
        if (!c.setting.empty())
            kavel::e2e::writeFile(product.registryPath(),
                                  withSetting(kavel::e2e::readFile(product.registryPath()), c.setting, c.value));
        CommandResult answer = product.wbemcli("ei", "root/kavel:KAVEL_StorageSystem");
        // A storage system that cannot be reached is still listed: the failure shows in its
        // status, not in the exit code.
        EXPECT_EQ(answer.exitCode, 0) << answer.err;
        for (const std::string &text : c.shown) EXPECT_NE(answer.out.find(text), std::string::npos) << text << "\n" << answer.out;
        EXPECT_EQ(answer.out.find(product.password()), std::string::npos);
        if (!c.setting.empty()) {
            EXPECT_NE(product.serverLog().find("storage system \"array1\" cannot be used: "), std::string::npos)
                << product.serverLog();
        }
        EXPECT_EQ(product.stopServer(), 0) << product.serverLog();
    }
}

TEST(StorageSystemStatus, ARefusedRegistryIsAnErrorThatSaysWhy) {
    Product product;
    // The content is written back unchanged and only the mode differs, so nothing else can cause
    // the refusal.
    kavel::e2e::writeFile(product.registryPath(), kavel::e2e::readFile(product.registryPath()), 0644);
    CommandResult answer = product.wbemcli("ei", "root/kavel:KAVEL_StorageSystem");
    EXPECT_NE(answer.exitCode, 0) << answer.out;
    // Both streams are searched, so it does not matter where wbemcli prints the error.
    EXPECT_NE((answer.out + answer.err).find("holds passwords but has mode 0644"), std::string::npos)
        << answer.out << answer.err;
    EXPECT_NE(product.serverLog().find("holds passwords but has mode 0644"), std::string::npos) << product.serverLog();
    EXPECT_EQ(product.stopServer(), 0) << product.serverLog();
}

}  // namespace
