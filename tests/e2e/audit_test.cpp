// The object manager's log as an operator audits it: one line for every call that changes the storage
// system (who, from where, what, with which arguments, how it ended and why it failed), refused logins,
// and never a password.
#include "method_answer.h"
#include "product.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

using kavel::e2e::MethodAnswer;
using kavel::e2e::Product;

constexpr const char *host1 = "iqn.1994-05.com.example:host1";

// The lines of the log that hold every one of the texts.
std::vector<std::string> linesWith(const std::string &log, const std::vector<std::string> &texts) {
    std::vector<std::string> found;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        bool all = true;
        for (const std::string &text : texts) all = all && line.find(text) != std::string::npos;
        if (all) found.push_back(line);
    }
    return found;
}

class Audit : public ::testing::Test {
protected:
    void SetUp() override {
        kavel::e2e::ProductOptions options;
        for (int index = 0; index < 2; ++index)
            options.luns.push_back({"/vol/vol0/lun" + std::to_string(index), "uuid-" + std::to_string(index), 1 << 20, ""});
        product_ = std::make_unique<Product>(options);
    }
    void TearDown() override { EXPECT_EQ(product_->stopServer(), 0) << product_->serverLog(); }

    MethodAnswer call(const std::string &methodAndArguments) {
        std::string failure;
        MethodAnswer answer = kavel::e2e::callService(*product_, methodAndArguments, &failure);
        EXPECT_EQ(failure, "") << methodAndArguments;
        return answer;
    }

    std::unique_ptr<Product> product_;
};

TEST_F(Audit, EveryChangingCallIsLoggedWithUserAddressArgumentsAndResult) {
    MethodAnswer exposed = call(std::string("ExposePaths.LUNames=\"uuid-0\",InitiatorPortIDs=\"") + host1 + "\"");
    ASSERT_EQ(exposed.deviceIDs.size(), 1u) << exposed.errorDescription;
    const std::string view = exposed.deviceIDs[0];
    call("HidePaths.LUNames=\"uuid-0\"," + kavel::e2e::controllerArgument("ProtocolControllers", view));
    call("DeleteProtocolController.DeleteUnits=false," + kavel::e2e::controllerArgument("ProtocolController", view));
    product_->array().armFault({"lun-map", 1, kavel::array::FaultMode::Fail, kavel::array::kLunIdInUse,
                                "LUN id 1 is in use"});
    MethodAnswer failed = call(std::string("ExposePaths.LUNames=\"uuid-1\",InitiatorPortIDs=\"") + host1 + "\"");
    ASSERT_TRUE(failed.errorCode.has_value());
    product_->wbemcli("ei", "root/kavel:KAVEL_StorageSystem");

    std::string log = product_->serverLog();
    const std::string who = "audit: user=\"" + product_->user() + "\" address=127.0.0.1 ";
    struct Expected {
        std::vector<std::string> texts;
    };
    for (const Expected &expected : std::vector<Expected>{
             {{who + "method=ExposePaths target=", "KAVEL_ControllerConfigurationService", "LUNames=[\"uuid-0\"]",
               std::string("InitiatorPortIDs=[\"") + host1 + "\"]", "result=done returned=0"}},
             {{who + "method=HidePaths ", "LUNames=[\"uuid-0\"]", "ProtocolControllers=[", "result=done returned=0"}},
             {{who + "method=DeleteProtocolController ", "DeleteUnits=\"false\"", "ProtocolController=\"", "result=done returned=0"}},
             {{who + "method=ExposePaths ", "LUNames=[\"uuid-1\"]", "result=failed (CIM error", "LUN id 1 is in use"}},
         }) {
        EXPECT_EQ(linesWith(log, expected.texts).size(), 1u) << expected.texts.front() << "\n" << log;
    }
    EXPECT_TRUE(linesWith(log, {"audit:", "EnumerateInstances"}).empty()) << "reads are not audited";
    EXPECT_EQ(log.find(product_->password()), std::string::npos);
}

TEST_F(Audit, ARefusedLoginNamesAddressAndUserButNeverThePassword) {
    const std::string wrongPassword = "not-the-Password-42";
    kavel::e2e::CommandResult refused =
        product_->wbemcliAs(product_->user(), wrongPassword, "ei", "root/kavel:KAVEL_StorageSystem");
    EXPECT_NE(refused.exitCode, 0);
    std::string log = product_->serverLog();
    EXPECT_EQ(linesWith(log, {"login refused: address=127.0.0.1 user=\"" + product_->user() + "\""}).size(), 1u) << log;
    EXPECT_EQ(log.find(wrongPassword), std::string::npos) << log;
    EXPECT_EQ(log.find(product_->password()), std::string::npos);
}

}  // namespace
