// The kept-alive connection to the storage system closes while ExposePaths adds a second host to a view:
// the storage system either carried the igroup-add out before the connection closed or not. Either way
// the request reaches it once, and the call's answer and the storage system agree, also after the next
// use of the storage system has run the journal's repairs.
#include "method_answer.h"
#include "product.h"

#include <gtest/gtest.h>

namespace {

using kavel::array::FaultMode;
using kavel::e2e::MethodAnswer;

constexpr const char *host1 = "iqn.1994-05.com.example:host1";
constexpr const char *host2 = "iqn.1994-05.com.example:host2";

size_t requestsNamed(kavel::array::Simulator &array, const std::string &name) {
    size_t count = 0;
    for (const auto &request : array.requestLog()) count += request.name == name;
    return count;
}

MethodAnswer call(kavel::e2e::Product &product, const std::string &methodAndArguments) {
    std::string failure;
    MethodAnswer answer = kavel::e2e::callService(product, methodAndArguments, &failure);
    EXPECT_EQ(failure, "") << methodAndArguments;
    return answer;
}

TEST(LostAnswer, AChangeWhoseConnectionClosesIsSentOnceAndItsAnswerAgreesWithTheStorageSystem) {
    struct Case {
        const char *what;
        FaultMode mode;
        bool carriedOut;
    } cases[] = {
        {"carried out, then the connection closed", FaultMode::LostAnswer, true},
        {"the connection closed before it was carried out", FaultMode::Close, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        kavel::e2e::ProductOptions options;
        options.luns.push_back({"/vol/vol0/lun0", "uuid-0", 1 << 20, ""});
        kavel::e2e::Product product(options);
        MethodAnswer created =
            call(product, std::string("ExposePaths.LUNames=\"uuid-0\",InitiatorPortIDs=\"") + host1 + "\"");
        ASSERT_EQ(created.returnValue, 0u) << created.errorDescription;
        ASSERT_EQ(created.deviceIDs.size(), 1u);
        const std::string view = created.deviceIDs[0];
        product.array().clearLog();
        // The call's look-ups go first on the connection the view's creation left open.
        product.array().armFault({"igroup-add", 1, c.mode});

        MethodAnswer added = call(product, std::string("ExposePaths.InitiatorPortIDs=\"") + host2 + "\"," +
                                               kavel::e2e::controllerArgument("ProtocolControllers", view));
        EXPECT_EQ(requestsNamed(product.array(), "igroup-add"), 1u) << "the change was sent again";
        const std::vector<std::string> expected =
            c.carriedOut ? std::vector<std::string>{host1, host2} : std::vector<std::string>{host1};
        if (c.carriedOut) {
            EXPECT_EQ(added.returnValue, 0u) << added.errorDescription;
            EXPECT_EQ(added.deviceIDs, std::vector<std::string>{view});
        } else {
            EXPECT_TRUE(added.errorCode.has_value()) << "a change not carried out was answered as done";
            EXPECT_NE(added.errorDescription.find("broke off"), std::string::npos) << added.errorDescription;
        }
        ASSERT_EQ(product.array().dump().groups.size(), 1u);
        EXPECT_EQ(product.array().dump().groups[0].members, expected);

        // The next use of the storage system repairs what the journal holds as unfinished: nothing here.
        kavel::e2e::CommandResult get = product.wbemcli("gi", kavel::e2e::Product::serviceObjectPath());
        EXPECT_EQ(get.exitCode, 0) << get.err;
        const kavel::array::State after = product.array().dump();
        ASSERT_EQ(after.groups.size(), 1u);
        EXPECT_EQ(after.groups[0].members, expected);
        EXPECT_EQ(after.maps.size(), 1u);
        EXPECT_EQ(product.stopServer(), 0) << product.serverLog();
    }
}

}  // namespace
