// The five storage requests: what reaches the storage system, the trace lines, the error mapping
// per request, refused parameters, and a status that already holds an error.
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "provider_fixture.h"

namespace {

using ccs_test::ProviderFixture;
using kavel::array::FaultMode;
using Params = std::vector<std::pair<std::string, std::string>>;

// One operation, called with three values (the third only used by igroupCreate).
struct Operation {
    // The request's name as the storage system sees it. It is also the key for operationNamed and
    // for arming a fault, so it must match exactly.
    const char *request;
    // One signature for all five functions, whose own parameter orders differ. The lambdas below
    // do the reordering, so the tests can pass group first and second value next everywhere.
    std::function<void(const CMPIBroker *, KAVELServer *, const char *, const char *, const char *, CMPIStatus *)>
        call;
};

// The function takes type and OS type ahead of the name, so a, b, c are passed on as b, c, a.
const Operation igroupCreateOp = {"igroup-create", [](auto mb, auto server, auto a, auto b, auto c, auto status) {
                                      // group name, group type, OS type
                                      igroupCreate(mb, server, b, c, a, status);
                                  }};
const Operation igroupAddOp = {"igroup-add", [](auto mb, auto server, auto a, auto b, auto, auto status) {
                                   igroupAdd(mb, server, a, b, status);
                               }};
// The status comes before the two values in this function, unlike in the other four.
const Operation igroupRemoveOp = {"igroup-remove", [](auto mb, auto server, auto a, auto b, auto, auto status) {
                                      igroupRemove(mb, server, status, a, b);
                                  }};
// With null for the extra argument, the request carries only the group and the path, as the log
// check in the first test shows.
const Operation lunMapOp = {"lun-map", [](auto mb, auto server, auto a, auto b, auto, auto status) {
                                lunMap(mb, server, a, b, nullptr, status);
                            }};
const Operation lunUnmapOp = {"lun-unmap", [](auto mb, auto server, auto a, auto b, auto, auto status) {
                                  lunUnmap(mb, server, a, b, status);
                              }};

// Finds an operation by the text of its name, or returns null. The tests dereference the result at
// once, so each name in their tables must be one of these five.
const Operation *operationNamed(const std::string &request) {
    for (const Operation *op : {&igroupCreateOp, &igroupAddOp, &igroupRemoveOp, &lunMapOp, &lunUnmapOp})
        if (request == op->request) return op;
    return nullptr;
}

class StorageRequests : public ProviderFixture {
  public:
    // The storage system starts with one LUN and one initiator but no group and no map, so a test
    // that needs a group has to create it. A failed assertion here keeps the test body from
    // running.
    void SetUp() override {
        ProviderFixture::SetUp();
        kavel::array::State state;
        state.luns = {{"/vol/vol0/lun0", "uuid-0", 1u << 20, ""}};
        state.initiators = {{"iqn.2000-01.host1", "iscsi", "linux"}};
        seed(state);
        ASSERT_NE(openServer(), nullptr);
    }
    // The third value reaches only igroupCreate; the other operations ignore it, so the default
    // does no harm there.
    void run(const Operation &op, const char *a, const char *b, const char *c = "linux") {
        op.call(mb(), server, a, b, c, &status);
    }
    // A refusal of the storage system: its reason, the request it refused, and the storage system.
    std::string refusal(const std::string &reason, const std::string &request) const {
        // For reason "internal" and request "lun-map" this gives "internal [request lun-map]
        // (storage system ...)" with the fixture's filer name at the end.
        return reason + " [request " + request + "] (storage system " + ccs_test::kFilerName + ")";
    }
};

TEST_F(StorageRequests, EachSendsItsParametersInOrderAndChangesTheStorageSystem) {
    run(igroupCreateOp, "g1", "iscsi", "linux");
    run(igroupAddOp, "g1", "iqn.2000-01.host1");
    run(lunMapOp, "g1", "/vol/vol0/lun0");
    // One check covers all three calls, because a request that passes leaves an earlier error in
    // the status; a failure of the first would still be seen here.
    ASSERT_EQ(status.rc, CMPI_RC_OK) << message();

    auto state = sim.dump();
    ASSERT_EQ(state.groups.size(), 1u);
    EXPECT_EQ(state.groups[0].name, "g1");
    EXPECT_EQ(state.groups[0].type, "iscsi");
    EXPECT_EQ(state.groups[0].osType, "linux");
    EXPECT_EQ(state.groups[0].members, std::vector<std::string>{"iqn.2000-01.host1"});
    ASSERT_EQ(state.maps.size(), 1u);
    EXPECT_EQ(state.maps[0].path, "/vol/vol0/lun0");

    run(lunUnmapOp, "g1", "/vol/vol0/lun0");
    run(igroupRemoveOp, "g1", "iqn.2000-01.host1");
    ASSERT_EQ(status.rc, CMPI_RC_OK) << message();
    state = sim.dump();
    EXPECT_TRUE(state.maps.empty());
    // Removing the last initiator empties the group but does not delete it; at(0) still finds g1.
    EXPECT_TRUE(state.groups.at(0).members.empty());

    auto log = changeRequests();
    ASSERT_EQ(log.size(), 5u);
    // Every change carries an id of its own, by which a lost answer is settled.
    auto ids = requestIdsOfChanges();
    EXPECT_EQ(ids.size(), 5u);
    // A set drops duplicates, so equal sizes mean that no two of the five ids are the same.
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size());
    EXPECT_EQ(log[0].name, "igroup-create");
    EXPECT_EQ(log[0].params,
              (Params{{"initiator-group-name", "g1"}, {"initiator-group-type", "iscsi"}, {"os-type", "linux"}}));
    EXPECT_EQ(log[1].name, "igroup-add");
    EXPECT_EQ(log[1].params, (Params{{"initiator-group-name", "g1"}, {"initiator", "iqn.2000-01.host1"}}));
    EXPECT_EQ(log[2].name, "lun-map");
    // The group travels as "initiator-group" in the two lun requests but as "initiator-group-name"
    // in the three igroup requests.
    EXPECT_EQ(log[2].params, (Params{{"initiator-group", "g1"}, {"path", "/vol/vol0/lun0"}}));
    EXPECT_EQ(log[3].name, "lun-unmap");
    EXPECT_EQ(log[3].params, (Params{{"initiator-group", "g1"}, {"path", "/vol/vol0/lun0"}}));
    EXPECT_EQ(log[4].name, "igroup-remove");
    // The caller gave only group and initiator; igroupRemove adds the force parameter itself.
    EXPECT_EQ(log[4].params,
              (Params{{"initiator-group-name", "g1"}, {"initiator", "iqn.2000-01.host1"}, {"force", "true"}}));

    // igroup-remove writes no trace line; igroup-add's begins with a blank.
    EXPECT_EQ(traceTexts(), (std::vector<std::string>{"Invoking igroup-create operation", " Invoking igroup-add operation",
                                                      "Invoking lun-map operation", "Invoking lun-unmap operation"}));
    for (const auto &line : recorder.traceLines()) {
        EXPECT_EQ(line.level, CMPI_LEV_INFO);
        EXPECT_EQ(line.component, ccs_test::kClassName);
    }
}

TEST_F(StorageRequests, ErrorNumbersMapPerRequest) {
    struct Case {
        const char *request;
        unsigned errorNumber;
        CMPIrc rc;
    };
    // The same number can mean different codes for different requests: 9008 is ALREADY_EXISTS for
    // igroup-add but FAILED for igroup-create and igroup-remove, and 9016 is FAILED for lun-map
    // but ALREADY_EXISTS for lun-unmap. One mapping shared by all requests would break these rows.
    const Case cases[] = {
        {"igroup-create", 9004, CMPI_RC_ERR_ALREADY_EXISTS},
        {"igroup-create", 9008, CMPI_RC_ERR_FAILED},
        {"igroup-create", 9003, CMPI_RC_ERR_FAILED},
        {"igroup-add", 9005, CMPI_RC_ERR_INVALID_PARAMETER},
        {"igroup-add", 9006, CMPI_RC_ERR_INVALID_PARAMETER},
        {"igroup-add", 9008, CMPI_RC_ERR_ALREADY_EXISTS},
        {"igroup-add", 9051, CMPI_RC_ERR_ALREADY_EXISTS},
        {"igroup-add", 9007, CMPI_RC_ERR_FAILED},
        {"igroup-add", 9003, CMPI_RC_ERR_FAILED},
        {"igroup-remove", 9007, CMPI_RC_ERR_NOT_FOUND},
        {"igroup-remove", 9003, CMPI_RC_ERR_FAILED},
        {"igroup-remove", 9008, CMPI_RC_ERR_FAILED},
        {"lun-map", 9003, CMPI_RC_ERR_NOT_FOUND},
        {"lun-map", 9017, CMPI_RC_ERR_NOT_FOUND},
        {"lun-map", 9023, CMPI_RC_ERR_ALREADY_EXISTS},
        {"lun-map", 9039, CMPI_RC_ERR_ALREADY_EXISTS},
        {"lun-map", 9016, CMPI_RC_ERR_FAILED},
        {"lun-unmap", 9003, CMPI_RC_ERR_NOT_FOUND},
        {"lun-unmap", 9017, CMPI_RC_ERR_NOT_FOUND},
        {"lun-unmap", 9016, CMPI_RC_ERR_ALREADY_EXISTS},
        {"lun-unmap", 9039, CMPI_RC_ERR_FAILED},
        {"lun-unmap", 9023, CMPI_RC_ERR_FAILED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.request) + " " + std::to_string(c.errorNumber));
        resetStatus();
        const std::string reason = "refused with " + std::to_string(c.errorNumber);
        // The fault applies to the next request of this name and sets both number and reason, so
        // the outcome does not depend on g1 or x existing.
        sim.armFault({c.request, 1, FaultMode::Fail, c.errorNumber, reason});
        run(*operationNamed(c.request), "g1", "x");
        EXPECT_EQ(status.rc, c.rc);
        EXPECT_EQ(message(), refusal(reason, c.request));
    }
    // Every other number, of every request, is a plain failure.
    for (const char *request : {"igroup-create", "igroup-add", "igroup-remove", "lun-map", "lun-unmap"}) {
        SCOPED_TRACE(request);
        resetStatus();
        // 9500 has no row in the table above, so it must take the fallback.
        sim.armFault({request, 1, FaultMode::Fail, 9500, "internal"});
        run(*operationNamed(request), "g1", "x");
        EXPECT_EQ(status.rc, CMPI_RC_ERR_FAILED);
        EXPECT_EQ(message(), refusal("internal", request));
    }
    // igroup-create was sent four times by now, three times from the table and once from the loop,
    // and each was refused, so not even g1 may exist.
    EXPECT_TRUE(sim.dump().groups.empty()) << "a refused request changes nothing";
}

// No fault is armed here: each refusal comes from the state the simulator holds, which checks that
// the numbers it gives by itself lead to the expected codes.
TEST_F(StorageRequests, RealRefusalsOfTheStorageSystem) {
    run(igroupCreateOp, "g1", "iscsi");
    ASSERT_EQ(status.rc, CMPI_RC_OK) << message();
    run(igroupCreateOp, "g1", "iscsi");
    EXPECT_EQ(status.rc, CMPI_RC_ERR_ALREADY_EXISTS) << message();
    resetStatus();
    // The group exists and the initiator is known, but it was never added to the group.
    run(igroupRemoveOp, "g1", "iqn.2000-01.host1");
    EXPECT_EQ(status.rc, CMPI_RC_ERR_NOT_FOUND) << message();
    resetStatus();
    // The LUN exists but is not mapped to g1. This unmap answers ALREADY_EXISTS, whereas removing
    // an initiator that is not a member answers NOT_FOUND; callers must not treat the two alike.
    run(lunUnmapOp, "g1", "/vol/vol0/lun0");
    EXPECT_EQ(status.rc, CMPI_RC_ERR_ALREADY_EXISTS) << message();
    resetStatus();
    run(lunMapOp, "no-such-group", "/vol/vol0/lun0");
    EXPECT_EQ(status.rc, CMPI_RC_ERR_NOT_FOUND) << message();
}

TEST_F(StorageRequests, AParameterThatCannotBeAddedSendsNothing) {
    // XML 1.0 cannot carry the character U+0001, so the parameter is refused while the request is
    // being built. The escape ends before the "v", which is not a hexadecimal digit.
    const char *bad = "bad\x01value";
    struct Case {
        const char *request;
        int position; // which of the values is bad: 0 group, 1 second, 2 third (igroup-create's OS type)
        const char *message;
    };
    const Case cases[] = {
        {"igroup-create", 0,
         "KAVEL_ControllerConfigurationService Could not add 'initiator-group-name' parameter"},
        {"igroup-create", 1, "KAVEL_ControllerConfigurationService Could not add initiator-group-type parameter"},
        {"igroup-create", 2, "KAVEL_ControllerConfigurationService Could not add os-type parameter"},
        {"igroup-add", 0, "KAVEL_ControllerConfigurationService Could not add initiator-group-name parameter"},
        {"igroup-add", 1, "KAVEL_ControllerConfigurationService Could not add initiator parameter"},
        {"igroup-remove", 0, "KAVEL_ControllerConfigurationService Could not add initiator-group-name parameter"},
        {"igroup-remove", 1, "KAVEL_ControllerConfigurationService Could not add initiator parameter"},
        {"lun-map", 0, "KAVEL_ControllerConfigurationService Could not add 'initiator-group' parameter"},
        {"lun-map", 1, "KAVEL_ControllerConfigurationService Could not add 'path' parameter"},
        {"lun-unmap", 0, "KAVEL_ControllerConfigurationServiceCould not add 'initiator-group' parameter"},
        {"lun-unmap", 1, "KAVEL_ControllerConfigurationService Could not add 'path' parameter"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.request) + " " + std::to_string(c.position));
        resetStatus();
        // Just one value is replaced per row: for lun-map at position 1 the call gets "g1", the
        // bad text and "linux". The values before it must be accepted for the expected message to
        // come up.
        const char *values[] = {"g1", "iscsi", "linux"};
        values[c.position] = bad;
        run(*operationNamed(c.request), values[0], values[1], values[2]);
        EXPECT_EQ(status.rc, CMPI_RC_ERR_FAILED);
        EXPECT_EQ(message(), c.message);
    }
    // Checked once after all rows, so a single change request sent by any of them fails the test.
    EXPECT_TRUE(changeRequests().empty());
}

// Out of memory at each step of building a request: the element (allocation 1), then each parameter.
TEST_F(StorageRequests, OutOfMemoryWhileBuildingSendsNothing) {
    const std::string head = "KAVEL_ControllerConfigurationService ";
    struct Case {
        const char *request;
        // Counted from the moment the failure is armed. For igroup-remove, 1 is the element, 2 the
        // group name, 3 the initiator and 4 the force parameter, so adding or reordering
        // parameters shifts these numbers.
        unsigned long allocation;
        std::string message;
    };
    const Case cases[] = {
        {"igroup-create", 1, head + "Could not create the 'igroup-create' api"},
        {"igroup-create", 2, head + "Could not add 'initiator-group-name' parameter"},
        {"igroup-create", 3, head + "Could not add initiator-group-type parameter"},
        {"igroup-create", 4, head + "Could not add os-type parameter"},
        {"igroup-add", 1, head + "Could not create the api call element"},
        {"igroup-add", 3, head + "Could not add initiator parameter"},
        {"igroup-remove", 1, head + "Could not create the api call element"},
        {"igroup-remove", 2, head + "Could not add initiator-group-name parameter"},
        {"igroup-remove", 4, head + "Could not add force parameter parameter"},
        {"lun-map", 1, head + "Could not create 'lun-map' api"},
        {"lun-map", 3, head + "Could not add 'path' parameter"},
        {"lun-unmap", 1, head + "Could not create 'lun-unmap' api"},
        {"lun-unmap", 2, "KAVEL_ControllerConfigurationServiceCould not add 'initiator-group' parameter"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.request) + ", allocation " + std::to_string(c.allocation));
        resetStatus();
        wsiFailAllocationAt(c.allocation);
        run(*operationNamed(c.request), "g1", "iqn.2000-01.host1");
        // Disarms the failure before the checks, so that a count the request did not reach cannot
        // hit a later allocation.
        wsiFailAllocationAt(0);
        EXPECT_EQ(status.rc, CMPI_RC_ERR_FAILED);
        EXPECT_EQ(message(), c.message);
    }
    // This looks at the whole log and not only at changes, so opening the server in SetUp has left
    // no request there either.
    EXPECT_TRUE(sim.requestLog().empty());
}

TEST_F(StorageRequests, AnEarlierErrorInTheStatusNeitherStopsNorSurvivesARequest) {
    CMPIString *earlier = broker.newString("earlier error");
    // The order matters, since the first call of each step has to pass: the group must exist
    // before the initiator and the LUN are attached, and both must be attached before they are
    // taken away.
    const std::pair<const Operation *, const char *> steps[] = {{&igroupCreateOp, "iscsi"},
                                                                {&igroupAddOp, "iqn.2000-01.host1"},
                                                                {&lunMapOp, "/vol/vol0/lun0"},
                                                                {&lunUnmapOp, "/vol/vol0/lun0"},
                                                                {&igroupRemoveOp, "iqn.2000-01.host1"}};
    for (const auto &[op, second] : steps) {
        SCOPED_TRACE(op->request);
        // Passed: the earlier error stays as it was.
        status = {CMPI_RC_ERR_NOT_SUPPORTED, earlier};
        run(*op, "g1", second, "linux");
        EXPECT_EQ(status.rc, CMPI_RC_ERR_NOT_SUPPORTED);
        // The pointer is compared, not the text: the status must still hold the very same string
        // object.
        EXPECT_EQ(status.msg, earlier);
        // Refused: the new error replaces it.
        sim.armFault({op->request, 1, FaultMode::Fail, 9500, "second"});
        // The earlier error is still in the status at this point, so this also shows that a
        // refusal overwrites both code and message.
        run(*op, "g1", "x");
        EXPECT_EQ(status.rc, CMPI_RC_ERR_FAILED);
        EXPECT_EQ(message(), refusal("second", op->request));
    }
    // Each name appears twice, once for the call that passed and once for the refused one: a
    // refused request does reach the storage system and is logged.
    EXPECT_EQ(changeRequestNames(), (std::vector<std::string>{"igroup-create", "igroup-create", "igroup-add",
                                                              "igroup-add", "lun-map", "lun-map", "lun-unmap",
                                                              "lun-unmap", "igroup-remove", "igroup-remove"}));
    // Of the two igroup-create requests only the first took effect, and igroup-remove takes out
    // the initiator, not the group.
    EXPECT_EQ(sim.dump().groups.size(), 1u);
}

TEST_F(StorageRequests, NoAnswerIsAFailureAndTheHandleStaysUsable) {
    // Three ways to get no usable answer. None carries an error number to map, so each ends as a
    // plain failure with some text.
    for (FaultMode mode : {FaultMode::Close, FaultMode::Malformed, FaultMode::Http500}) {
        resetStatus();
        sim.armFault({"lun-map", 1, mode});
        run(lunMapOp, "g1", "/vol/vol0/lun0");
        EXPECT_EQ(status.rc, CMPI_RC_ERR_FAILED);
        EXPECT_FALSE(message().empty());
    }
    // The reset is needed because a passing request does not clear an old error; without it the
    // check below would see the last failure.
    resetStatus();
    // This goes through the same server handle as the three failed exchanges.
    run(igroupCreateOp, "g1", "fcp");
    EXPECT_EQ(status.rc, CMPI_RC_OK) << message();
}

} // namespace
