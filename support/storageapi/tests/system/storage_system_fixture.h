// A fresh simulated storage system per test, a filer record for it, and helpers to send requests
// and read what reached the storage system.
#ifndef KAVEL_STORAGEAPI_TESTS_STORAGE_SYSTEM_FIXTURE_H
#define KAVEL_STORAGEAPI_TESTS_STORAGE_SYSTEM_FIXTURE_H

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/storageapi/tests/handles.h"
#include "support/storageapi/tests/string_broker.h"
#include "provutil.h"
#include "simulator.h"
#include "storageapi.h"
#include "storageapi_testing.h"

namespace kavel::storageapi::testing {

using Params = std::vector<std::pair<std::string, std::string>>;

class StorageSystemTest : public ::testing::Test {
protected:
    void SetUp() override {
        simulator.start();
        outstandingBefore = wsiOutstandingAllocations();
        const auto *test = ::testing::UnitTest::GetInstance()->current_test_info();
        systemName = std::string(test->test_suite_name()) + "." + test->name();
        filer = newFilerRecord();
        ASSERT_NE(filer, nullptr);
    }
    void TearDown() override {
        freeFiler(filer);
        EXPECT_EQ(wsiOutstandingAllocations(), outstandingBefore) << "blocks handed out and not freed";
    }

    KAVELFiler *newFilerRecord(const std::string &password = "") {
        return newFiler(systemName.c_str(), simulator.address().c_str(), simulator.port(), KAVEL_TRANSPORT_HTTP,
                        simulator.user().c_str(), (password.empty() ? simulator.password() : password).c_str(), 1);
    }
    ServerPtr connect() {
        return ServerPtr(createServerInfo(simulator.address().c_str(), simulator.port(), KAVEL_TRANSPORT_HTTP,
                                          simulator.user().c_str(), simulator.password().c_str(), 1));
    }
    // One request through the library, as the provider sends it.
    ElementPtr send(KAVELServer *server, const std::string &name, const Params &params = {}) {
        ElementPtr request(createElement(name.c_str()));
        for (const auto &[param, value] : params) EXPECT_TRUE(addStringElement(request.get(), param.c_str(), value.c_str()));
        return ElementPtr(invokeServerElement(server, request.get()));
    }
    void sendPassing(const std::string &name, const Params &params) {
        ServerPtr server = connect();
        ElementPtr response = send(server.get(), name, params);
        ASSERT_EQ(checkResultStatus(response.get(), server.get(), nullptr, __FILE__, __LINE__), 1)
            << name << ": " << errorText(response.get(), server.get());
    }
    std::vector<std::string> requestNames() const {
        std::vector<std::string> names;
        for (const auto &request : simulator.requestLog()) names.push_back(request.name);
        return names;
    }
    size_t countRequests(const std::string &name) const {
        size_t count = 0;
        for (const std::string &logged : requestNames()) count += logged == name;
        return count;
    }

    int countGroups() {
        KAVELStatus status = {1, 0, nullptr};
        int count = getAllGroups(filer, nullptr, 0, nullptr, &status);
        EXPECT_FALSE(checkStatus(&status)) << (status.message ? status.message : "");
        clearKAVELStatus(&status);
        return count;
    }

    kavel::array::Simulator simulator;
    StringBroker strings;
    std::string systemName;
    KAVELFiler *filer = nullptr;
    long outstandingBefore = 0;
};

}  // namespace kavel::storageapi::testing

#endif
