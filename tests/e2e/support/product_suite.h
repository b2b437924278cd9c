// A test suite sharing one product (simulator and object manager) among its tests: started before the
// first test, stopped after the last, the server's clean exit checked. Suite is the deriving fixture, so
// each suite has its own product.
#ifndef KAVEL_E2E_PRODUCT_SUITE_H
#define KAVEL_E2E_PRODUCT_SUITE_H

#include "product.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kavel::e2e {

template <typename Suite>
class ProductSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        try {
            product_ = new Product();
        } catch (const std::exception &error) {
            startFailure_ = error.what();
        }
    }
    static void TearDownTestSuite() {
        if (product_ == nullptr) return;
        EXPECT_EQ(product_->stopServer(), 0) << product_->serverLog();
        delete product_;
        product_ = nullptr;
    }
    void SetUp() override { ASSERT_NE(product_, nullptr) << startFailure_; }

    // wbemcli that must succeed.
    static CommandResult run(const std::string &operation, const std::string &path,
                             const std::vector<std::string> &options = {}) {
        CommandResult result = product_->wbemcli(operation, path, {}, options);
        EXPECT_EQ(result.exitCode, 0) << operation << " " << path << "\n" << result.out << result.err;
        return result;
    }

    static inline Product *product_ = nullptr;
    static inline std::string startFailure_;
};

} // namespace kavel::e2e

#endif
