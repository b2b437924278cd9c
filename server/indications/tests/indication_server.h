// The pieces the tests of the indication service share: a real object manager serving the product's schema
// (no providers), CIM-XML instances of filters, destinations and subscriptions, and intrinsic calls on the
// interop namespace as a user.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "server/main/cim_server.h"
#include "server/testing/test_support.h"

namespace kavel::cimom {

inline constexpr const char *kOther = "other";
inline constexpr const char *kOtherPassword = "0ther-pass";

std::string property(const std::string &name, const std::string &type, const std::string &value);
std::string filterInstance(const std::string &name, const std::string &query, const std::string &language = "WQL");
std::string destinationInstance(const std::string &name, const std::string &url, int persistence = 2);
std::string subscriptionInstance(const std::string &filter, const std::string &handler,
                                 const std::string &extraProperties = "");
std::string className(const std::string &name);
std::string instanceName(const std::string &name);

// What the server answered: the CIM status (0 for none) and the return value's first element as text.
struct Answer {
    int code = 0;
    std::string description;
    std::string returned;  // the first element of IRETURNVALUE, as XML
    size_t count = 0;      // elements in IRETURNVALUE
};

class IndicationServerTest : public ::testing::Test {
protected:
    testing::TempDir dir;
    ServerConfig config;
    std::unique_ptr<CimServer> server;

    void SetUp() override;
    // Settings of the test before its server starts.
    virtual void configure() {}
    // A server anew with the config as it is now.
    void start();

    Answer call(const std::string &method, const std::string &parameters, const std::string &user = testing::kUser,
                const std::string &nameSpace = "interop");
    // CreateInstance, expected to succeed: the new instance's name as XML.
    std::string create(const std::string &instance, const std::string &user = testing::kUser);
    // CreateInstance, expected to fail: its status code.
    int refusal(const std::string &instance);
    size_t count(const std::string &cls, const std::string &user = testing::kUser);
};

}  // namespace kavel::cimom
