// A started in-process simulator with a client, and a small configuration many tests start from.
#ifndef KAVEL_ARRAY_TESTS_FIXTURE_H
#define KAVEL_ARRAY_TESTS_FIXTURE_H

#include <gtest/gtest.h>

#include <memory>

#include "api_client.h"
#include "simulator.h"

namespace kavel::array::testing {

// A request a table of refusals sends, and the error number it must answer.
struct RefusedCase {
    const char *what;
    const char *request;
    Params params;
    unsigned errorNumber;
};

class SimulatorTest : public ::testing::Test {
protected:
    void SetUp() override {
        simulator = std::make_unique<Simulator>();
        simulator->start();
        client = std::make_unique<ApiClient>(*simulator);
    }

    // Two LUNs; iSCSI initiators host1 and host2 and an FCP one; group linux-hosts (host1, lun0 at id 0),
    // empty group windows-hosts (iSCSI, windows) and empty group fcp-hosts.
    void seedSmallConfiguration() {
        State state;
        state.luns = {{"/vol/vol0/lun0", "uuid-0", 1048576, ""}, {"/vol/vol0/lun1", "uuid-1", 2097152, ""}};
        state.initiators = {{"iqn.1994-05.com.example:host1", "iscsi", "linux"},
                            {"iqn.1994-05.com.example:host2", "iscsi", "linux"},
                            {"21:00:00:1b:32:01:23:45", "fcp", "linux"}};
        state.groups = {{"linux-hosts", "iscsi", "linux", "", {"iqn.1994-05.com.example:host1"}},
                        {"windows-hosts", "iscsi", "windows", "", {}},
                        {"fcp-hosts", "fcp", "linux", "", {}}};
        state.maps = {{"linux-hosts", "/vol/vol0/lun0", 0}};
        simulator->seed(state);
    }

    std::unique_ptr<Simulator> simulator;
    std::unique_ptr<ApiClient> client;
};

}  // namespace kavel::array::testing

#endif
