// Port-ID classification, resolution of port IDs to initiators (implicit creation included) and of
// logical-unit names to LUN paths, against the storage system simulator.
#include <clocale>
#include <string>
#include <thread>
#include <vector>

#include "provider_fixture.h"

namespace {

using ccs_test::initiatorsOf;
using ccs_test::ProviderFixture;
using ccs_test::stringsOf;
using kavel::array::Initiator;

// Shared by every port ID whose form is refused, whichever rule it breaks.
const char *const invalidPortIDMessage = "KAVEL_ControllerConfigurationService InitiatorPortIDs must be formatted as "
                                         "'0102030405060708' (FCP) or iqn.- (iSCSI) or eui.- (iSCSI)";

struct ClassificationCase {
    const char *portID;
    PortIDKind kind;
};
// The rows fix two rules. iSCSI: "iqn" or "eui" in any case plus at least one more character, with
// no dot required, so "iQnx" passes and "iqn" does not. FCP: exactly 16 ASCII letters or digits,
// so 15, 17, a dash, a byte above ASCII or the colon form all fail.
const ClassificationCase kClassificationCases[] = {
    {"iqn.1992-08.host1", PORT_ID_ISCSI},
    {"IQN.x", PORT_ID_ISCSI},
    {"iQnx", PORT_ID_ISCSI},
    {"eui.0123456789abcdef", PORT_ID_ISCSI},
    {"EuI0", PORT_ID_ISCSI},
    {"EUI0123456789ABC", PORT_ID_ISCSI}, // 16 alphanumerics, but the iSCSI test comes first
    {"iqn", PORT_ID_INVALID},
    {"eui", PORT_ID_INVALID},
    {"2100001b32012345", PORT_ID_FCP},
    {"2100001B32012345", PORT_ID_FCP},
    {"ZZZZZZZZZZZZZZZZ", PORT_ID_FCP}, // letters beyond hex pass the form test
    {"21:00:00:1b:32:01:23:45", PORT_ID_INVALID},
    {"2100001b3201234", PORT_ID_INVALID},
    {"2100001b320123456", PORT_ID_INVALID},
    {"2100001b3201234-", PORT_ID_INVALID},
    {"2100001b3201234\xc3", PORT_ID_INVALID},
    {"", PORT_ID_INVALID},
    {"host1", PORT_ID_INVALID},
};

TEST(PortIDClassification, ByFormAlone) {
    for (const auto &c : kClassificationCases) EXPECT_EQ(classifyPortID(c.portID), c.kind) << '"' << c.portID << '"';
}

// Under a Turkish locale the C library folds 'I' to a dotless i: the prefixes are compared in ASCII.
TEST(PortIDClassification, TheSameUnderAnotherLocale) {
    // Copied into a string because the pointer setlocale returns may be overwritten by the next
    // call. The locale belongs to the whole process, so it has to be put back for the tests that
    // follow.
    const std::string saved = setlocale(LC_ALL, nullptr);
    // Leaving the test at this point needs no restoring: a setlocale call that fails changes
    // nothing.
    ASSERT_NE(setlocale(LC_ALL, "tr_TR.UTF-8"), nullptr) << "the locale tr_TR.UTF-8 (Debian's locales-all, "
                                                            "installed by scripts/setup.sh) is missing";
    // EXPECT rather than ASSERT, so that a mismatch still lets the line that restores the locale
    // run.
    for (const auto &c : kClassificationCases) EXPECT_EQ(classifyPortID(c.portID), c.kind) << '"' << c.portID << '"';
    setlocale(LC_ALL, saved.c_str());
}

class InitiatorResolution : public ProviderFixture {
  protected:
    // Resolves the port IDs; the records found, or nothing when the call returned NULL.
    // failAllocation: the allocation of the call (counted from 1) to fail, 0 for none.
    std::optional<std::vector<Initiator>> resolve(const std::vector<std::string> &portIDs, int allowCreate,
                                                  unsigned long failAllocation = 0) {
        // The list gets its own heap copies, because WSIList_free hands each element to wsifree
        // afterwards.
        WSIList *ids = WSIList_new();
        for (const auto &id : portIDs) WSIList_append(ids, wsistrdup(id.c_str()));
        // Armed only after the list is built, so its allocations are not counted and 1 means the
        // first one made by resolveInitiators itself.
        wsiFailAllocationAt(failAllocation);
        WSIList *found = resolveInitiators(mb(), filer, ids, allowCreate, &status);
        // The port IDs are released before the result is read, so the records found must not point
        // into them.
        WSIList_free(ids, wsifree);
        // Keeps NULL apart from an empty list: the first becomes nullopt, the second an empty
        // vector.
        if (found == nullptr) return std::nullopt;
        std::vector<Initiator> records = initiatorsOf(found);
        WSIList_free(found, freeKAVELInitiator);
        return records;
    }
    void seedInitiators(const std::vector<Initiator> &initiators) {
        kavel::array::State state;
        state.initiators = initiators;
        seed(state);
    }
    // Lists the creations that were sent, including refused ones, so it can hold more names than
    // the storage system has initiators. "?" marks a request without a name.
    std::vector<std::string> createdNames() const {
        std::vector<std::string> names;
        for (const auto &request : sim.requestLog())
            if (request.name == "initiator-create") names.push_back(request.param("name").value_or("?"));
        return names;
    }
};

TEST_F(InitiatorResolution, AbsentAndEmptyLists) {
    // NULL comes back with an OK status here, so NULL alone does not mean failure; the status has
    // to be looked at too.
    EXPECT_EQ(resolveInitiators(mb(), filer, nullptr, 1, &status), nullptr);
    EXPECT_EQ(status.rc, CMPI_RC_OK);
    auto none = resolve({}, 1);
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());
    EXPECT_EQ(status.rc, CMPI_RC_OK);
    EXPECT_TRUE(sim.requestLog().empty()) << "an empty list looks nothing up";
}

TEST_F(InitiatorResolution, FindsExistingInitiatorsInPortIDOrder) {
    // Seeded in the opposite order to the look-up below, so a result in the storage system's order
    // would fail. The FCP name is stored in colon form: "2100001B32012345" has to be lowered and
    // split into pairs to match "21:00:00:1b:32:01:23:45".
    seedInitiators({{"iqn.1992-08.host1", "iscsi", "linux"}, {"21:00:00:1b:32:01:23:45", "fcp", "windows"}});
    auto found = resolve({"2100001B32012345", "iqn.1992-08.host1", "iqn.1992-08.host1"}, 0);
    ASSERT_TRUE(found.has_value()) << message();
    // The same port ID twice is looked up twice and appears twice.
    EXPECT_EQ(*found, (std::vector<Initiator>{{"21:00:00:1b:32:01:23:45", "fcp", "windows"},
                                              {"iqn.1992-08.host1", "iscsi", "linux"},
                                              {"iqn.1992-08.host1", "iscsi", "linux"}}));
    EXPECT_TRUE(changeRequests().empty());
}

TEST_F(InitiatorResolution, MissingInitiatorWithoutCreationIsInvalidParameter) {
    seedInitiators({{"iqn.1992-08.host1", "iscsi", "linux"}});
    // The missing one stands in the middle: the initiator already found before it is given up, and
    // the caller gets no partial list.
    EXPECT_FALSE(resolve({"iqn.1992-08.host1", "iqn.1992-08.host2", "iqn.1992-08.host1"}, 0).has_value());
    EXPECT_EQ(status.rc, CMPI_RC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(message(), "KAVEL_ControllerConfigurationService One or more initiators do not exist");
    EXPECT_TRUE(changeRequests().empty());
    EXPECT_EQ(sim.dump().initiators.size(), 1u);
}

TEST_F(InitiatorResolution, CreatesMissingInitiatorsWithDefaultOSType) {
    seedInitiators({{"iqn.1992-08.host1", "iscsi", "linux"}});
    // An existing initiator sits between two missing ones, so the result must keep the order of
    // the port IDs while mixing found and created records.
    auto found = resolve({"IQN.1992-08.Host2", "iqn.1992-08.host1", "2100001B32012345"}, 1);
    ASSERT_TRUE(found.has_value()) << message();
    // The iSCSI name goes to the storage system exactly as given; the FCP one as the storage system writes it.
    EXPECT_EQ(*found, (std::vector<Initiator>{{"IQN.1992-08.Host2", "iscsi", "default"},
                                              {"iqn.1992-08.host1", "iscsi", "linux"},
                                              {"21:00:00:1b:32:01:23:45", "fcp", "default"}}));
    auto creates = changeRequests();
    // Two creations for three port IDs: the existing initiator keeps its "linux" and is not sent
    // again.
    ASSERT_EQ(creates.size(), 2u);
    EXPECT_EQ(creates[0].params, (std::vector<std::pair<std::string, std::string>>{
                                     {"name", "IQN.1992-08.Host2"}, {"type", "iscsi"}, {"os-type", "default"}}));
    EXPECT_EQ(creates[1].params, (std::vector<std::pair<std::string, std::string>>{
                                     {"name", "21:00:00:1b:32:01:23:45"}, {"type", "fcp"}, {"os-type", "default"}}));
}

// Creations are not rolled back. Of four port IDs the third fails: the first two initiators stay
// on the storage system, and the fourth is never tried.
TEST_F(InitiatorResolution, LaterFailureKeepsEarlierCreationsAndStopsThere) {
    struct Case {
        const char *third;
        CMPIrc rc;
        const char *message; // empty: the utility library's own
    };
    const Case cases[] = {
        {"iqn", CMPI_RC_ERR_INVALID_PARAMETER, invalidPortIDMessage},
        {"21:00:00:1b:32:01:23:45", CMPI_RC_ERR_INVALID_PARAMETER, invalidPortIDMessage},
        {"", CMPI_RC_ERR_INVALID_PARAMETER, invalidPortIDMessage},
        {"ZZZZZZZZZZZZZZZZ", CMPI_RC_ERR_INVALID_PARAMETER, ""}, // FCP in form, but no WWN
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.third);
        sim.reset();
        // Resetting the simulator alone is not enough: a cache that still knew the initiators of
        // the previous round would keep the two expected creations from being sent.
        kavelResetCaches();
        resetStatus();
        EXPECT_FALSE(resolve({"iqn.2000-01.a", "2100001b32012345", c.third, "iqn.2000-01.after"}, 1).has_value());
        EXPECT_EQ(status.rc, c.rc);
        if (*c.message != '\0') {
            EXPECT_EQ(message(), c.message);
        }
        EXPECT_EQ(createdNames(), (std::vector<std::string>{"iqn.2000-01.a", "21:00:00:1b:32:01:23:45"}));
        EXPECT_EQ(sim.dump().initiators.size(), 2u);
    }
}

TEST_F(InitiatorResolution, RefusedCreationPassesTheStorageSystemsReasonOn) {
    // The 2 lets the first creation pass and refuses the second. The number 9005 ends as FAILED
    // here, although igroup-add turns it into INVALID_PARAMETER: implicit creation does not share
    // that mapping.
    sim.armFault({"initiator-create", 2, kavel::array::FaultMode::Fail, 9005, "name not valid for type"});
    EXPECT_FALSE(resolve({"iqn.2000-01.a", "iqn.2000-01.b", "iqn.2000-01.c"}, 1).has_value());
    EXPECT_EQ(status.rc, CMPI_RC_ERR_FAILED);
    EXPECT_NE(message().find("name not valid for type"), std::string::npos) << message();
    // The refused second creation is in the log, the third was not attempted.
    EXPECT_EQ(createdNames(), (std::vector<std::string>{"iqn.2000-01.a", "iqn.2000-01.b"}));
    ASSERT_EQ(sim.dump().initiators.size(), 1u);

    // The refused initiator is not taken for existing afterwards.
    resetStatus();
    // Creation is switched off, so INVALID_PARAMETER can only mean that the initiator was looked
    // up and is still missing.
    EXPECT_FALSE(resolve({"iqn.2000-01.b"}, 0).has_value());
    EXPECT_EQ(status.rc, CMPI_RC_ERR_INVALID_PARAMETER);
}

// Two calls name the same new initiator at once: the first creation to arrive is held up, the other
// call's look-up misses it and its creation passes, and the held-up one is then refused as a duplicate.
// Both calls go on with the initiator that exists. The second call comes through a record of another
// name for the same storage system, so that no shared cache puts the two calls in a row (as with two
// object managers).
TEST_F(InitiatorResolution, ConcurrentImplicitCreationOfOneInitiatorSucceedsTwice) {
    // The delay has to outlast the other call's look-up and creation; if it were too short, the
    // overlap described above might not happen.
    sim.armFault({"initiator-create", 1, kavel::array::FaultMode::Latency, 0, "", 400});
    KAVELFiler *second = newFiler("array1-elsewhere", sim.address().c_str(), sim.port(), KAVEL_TRANSPORT_HTTP,
                                  sim.user().c_str(), sim.password().c_str(), 0);
    ASSERT_NE(second, nullptr);
    // Each thread gets its own status and result, so the two share nothing that would need a lock,
    // and all checks run after the joins.
    struct Call {
        KAVELFiler *filer;
        CMPIStatus status;
        std::vector<Initiator> found;
    };
    Call calls[] = {{filer, {CMPI_RC_OK, nullptr}, {}}, {second, {CMPI_RC_OK, nullptr}, {}}};
    auto run = [&](Call &call) {
        WSIList *ids = WSIList_new();
        WSIList_append(ids, wsistrdup("iqn.2000-01.shared"));
        WSIList *found = resolveInitiators(mb(), call.filer, ids, 1, &call.status);
        WSIList_free(ids, wsifree);
        if (found != nullptr) call.found = initiatorsOf(found);
        WSIList_free(found, freeKAVELInitiator);
    };
    // std::thread copies its arguments; std::ref makes the lambda work on the entries of calls,
    // where the checks below read the results.
    std::thread first(run, std::ref(calls[0]));
    std::thread other(run, std::ref(calls[1]));
    first.join();
    other.join();
    // Only after both joins, as the second thread uses this record until it ends.
    freeFiler(second);
    for (const Call &call : calls) {
        EXPECT_EQ(call.status.rc, CMPI_RC_OK) << ccs_test::textOf(call.status.msg);
        EXPECT_EQ(call.found, (std::vector<Initiator>{{"iqn.2000-01.shared", "iscsi", "default"}}));
    }
    // Guards the scenario itself: with a single creation in the log, the two calls would have run
    // one after the other and the duplicate would never have been met.
    EXPECT_EQ(createdNames().size(), 2u) << "both calls found the initiator missing";
    EXPECT_EQ(sim.dump().initiators.size(), 1u);
}

TEST_F(InitiatorResolution, RefusedLookUpPassesTheReasonOn) {
    // A look-up that fails is not the same as an initiator that is missing: although creation is
    // allowed, none is sent.
    sim.armFault({"initiator-list", 1, kavel::array::FaultMode::Fail, 9500, "list unavailable"});
    EXPECT_FALSE(resolve({"iqn.2000-01.a"}, 1).has_value());
    EXPECT_EQ(status.rc, CMPI_RC_ERR_FAILED);
    EXPECT_NE(message().find("list unavailable"), std::string::npos) << message();
    EXPECT_TRUE(createdNames().empty());
}

TEST_F(InitiatorResolution, OutOfMemoryForTheISCSINameCopy) {
    // The last argument fails the call's very first allocation. The empty request log below shows
    // that the name is copied before anything is looked up.
    EXPECT_FALSE(resolve({"iqn.2000-01.a"}, 1, 1).has_value());
    EXPECT_EQ(status.rc, CMPI_RC_ERR_FAILED);
    EXPECT_EQ(message(), "KAVEL_ControllerConfigurationService Insufficient Memory");
    EXPECT_TRUE(sim.requestLog().empty());
}

class LUNPathResolution : public ProviderFixture {
  protected:
    // The list returned belongs to the caller, who frees it with wsifree; it may be NULL.
    WSIList *resolve(const std::vector<std::string> &names) {
        WSIList *list = WSIList_new();
        for (const auto &name : names) WSIList_append(list, wsistrdup(name.c_str()));
        WSIList *paths = resolveLUNPaths(mb(), filer, list, &status);
        WSIList_free(list, wsifree);
        return paths;
    }
};

TEST_F(LUNPathResolution, NamesToPathsInOrder) {
    seedLun("/vol/vol0/lun0", "uuid-0");
    seedLun("/vol/vol0/lun1", "uuid-1");
    // Same convention as for initiators: no list gives NULL and OK, while an empty list gives an
    // empty one that must still be freed, and neither sends a request.
    EXPECT_EQ(resolveLUNPaths(mb(), filer, nullptr, &status), nullptr);
    EXPECT_EQ(status.rc, CMPI_RC_OK);

    WSIList *empty = resolve({});
    ASSERT_NE(empty, nullptr);
    EXPECT_TRUE(WSIList_isEmpty(empty));
    WSIList_free(empty, wsifree);
    EXPECT_TRUE(sim.requestLog().empty());

    // Three names for two LUNs: a repeated name yields its path again, and the order follows the
    // names, not the order of seeding.
    WSIList *paths = resolve({"uuid-1", "uuid-0", "uuid-1"});
    EXPECT_EQ(status.rc, CMPI_RC_OK) << message();
    EXPECT_EQ(stringsOf(paths), (std::vector<std::string>{"/vol/vol0/lun1", "/vol/vol0/lun0", "/vol/vol0/lun1"}));
    WSIList_free(paths, wsifree);
}

TEST_F(LUNPathResolution, UnknownNameStopsWithTheLibrarysError) {
    seedLun("/vol/vol0/lun0", "uuid-0");
    // The path already found for "uuid-0" is dropped, and NULL is returned instead of a shorter
    // list.
    EXPECT_EQ(resolve({"uuid-0", "no-such-volume", "uuid-0"}), nullptr);
    // An unknown name is NOT_FOUND here, whereas a missing initiator is reported as
    // INVALID_PARAMETER.
    EXPECT_EQ(status.rc, CMPI_RC_ERR_NOT_FOUND);
    EXPECT_NE(message().find("no-such-volume"), std::string::npos) << message();
}

} // namespace
