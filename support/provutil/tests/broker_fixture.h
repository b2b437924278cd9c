// A real broker with an open call scope, and readers for what a call left in its CMPIStatus.
#ifndef KAVEL_PROVUTIL_TESTS_BROKER_FIXTURE_H
#define KAVEL_PROVUTIL_TESTS_BROKER_FIXTURE_H

#include "broker.h"
#include "provutil.h"

#include <gtest/gtest.h>

#include <string>

class BrokerTest : public ::testing::Test {
  protected:
    kavel::broker::Broker broker;
    kavel::broker::Broker::CallScope scope = broker.beginCall();
    const CMPIBroker *mb = broker.cmpi();
    CMPIStatus status{CMPI_RC_OK, nullptr};

    std::string message() const {
        if (status.msg == nullptr) return "";
        const char *chars = status.msg->ft->getCharPtr(status.msg, nullptr);
        return chars != nullptr ? chars : "";
    }
    void resetStatus() { status = {CMPI_RC_OK, nullptr}; }

    CMPIObjectPath *path(const std::vector<std::pair<std::string, std::string>> &keys = {}) {
        return broker.newObjectPath("root/kavel", "KAVEL_Test", keys);
    }
};

#endif
