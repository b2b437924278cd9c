// The provider utility library's storage look-ups and changes against the simulator.
#include "storage_system_fixture.h"

namespace {

using namespace kavel::storageapi::testing;
using kavel::array::State;

constexpr const char *kHost1 = "iqn.1993-08.org.debian:host1";
constexpr const char *kHost2 = "iqn.1993-08.org.debian:host2";
constexpr const char *kFcpPort = "21:00:00:1b:32:01:23:45";

class LookupsTest : public StorageSystemTest {
protected:
    // The seed has one LUN, three initiators, two groups and no mappings. Group g2 has an empty
    // element name and an FCP member, which the tests below use for the null name and the type
    // filter.
    void SetUp() override {
        StorageSystemTest::SetUp();
        simulator.seed(State{{{"/vol/vol0/lun0", "6000a0b1-0000", 4096, ""}},
                             {{kHost1, "iscsi", "linux"}, {kHost2, "iscsi", "windows"}, {kFcpPort, "fcp", "linux"}},
                             {{"g1", "iscsi", "linux", "first view", {kHost1}}, {"g2", "fcp", "linux", "", {kFcpPort}}},
                             {}});
    }

    // A null group, name or type leaves that filter out. The names are copied into strings before
    // the list and its records are freed, so the result outlives them.
    std::vector<std::string> initiatorNames(const char *group, const char *name, const char *type, int useCache,
                                            int *returned = nullptr) {
        KAVELStatus status = {1, 0, nullptr};
        WSIList *list = WSIList_new();
        int count = getAllInitiators(filer, group, name, type, useCache, list, &status);
        if (returned) *returned = count;
        // checkStatus returns true when the status holds a failure, so a passing call is expected
        // to give false.
        EXPECT_FALSE(checkStatus(&status)) << status.message;
        std::vector<std::string> names;
        for (WSIListNode *node = WSIList_getFirst(list); node; node = WSIList_getNext(node))
            names.emplace_back(static_cast<KAVELInitiator *>(WSIList_getElement(node))->name);
        EXPECT_EQ(static_cast<size_t>(count), names.size());
        WSIList_free(list, freeKAVELInitiator);
        clearKAVELStatus(&status);
        return names;
    }
};

TEST_F(LookupsTest, GroupsCarryTheirDetails) {
    KAVELStatus status = {1, 0, nullptr};
    WSIList *list = WSIList_new();
    EXPECT_EQ(getAllGroups(filer, nullptr, 0, list, &status), 2);
    auto *first = static_cast<KAVELIGroup *>(WSIList_getElement(WSIList_getFirst(list)));
    auto *second = static_cast<KAVELIGroup *>(WSIList_getElement(WSIList_getNext(WSIList_getFirst(list))));
    EXPECT_STREQ(first->name, "g1");
    EXPECT_STREQ(first->elementName, "first view");
    EXPECT_STREQ(second->type, "fcp");
    // The empty element name of g2 arrives as a null pointer, not as an empty string, so callers
    // must test for it.
    EXPECT_EQ(second->elementName, nullptr);
    // No match is a count of 0 and not an error. The list keeps the two records from the first
    // call, and they are freed together at the end.
    EXPECT_EQ(getAllGroups(filer, "G1", 0, list, &status), 0);  // names are case-sensitive
    EXPECT_FALSE(checkStatus(&status));
    WSIList_free(list, freeKAVELIGroup);
    clearKAVELStatus(&status);
}

TEST_F(LookupsTest, InitiatorFilters) {
    // Results come in name order, not in the order of the seed: the FCP port was seeded last but
    // is expected first, since "21:" sorts before "iqn". Filters are combined, so g2 with type
    // iscsi gives nothing because its one member is an FCP port.
    struct Case {
        const char *group;
        const char *name;
        const char *type;
        std::vector<std::string> expected;
    } cases[] = {
        {nullptr, kHost1, nullptr, {kHost1}},
        {nullptr, "iqn.none", nullptr, {}},
        {nullptr, "21:00:00:1B:32:01:23:45", nullptr, {kFcpPort}},  // FCP names are kept in lower case
        {nullptr, nullptr, "iscsi", {kHost1, kHost2}},
        {"g1", nullptr, nullptr, {kHost1}},
        {"g1", kHost2, nullptr, {}},
        {"g2", nullptr, "iscsi", {}},
        {nullptr, nullptr, nullptr, {kFcpPort, kHost1, kHost2}},
    };
    // Each case runs with the cache and then without it, and both ways must give the same names in
    // the same order.
    for (const Case &c : cases)
        for (int useCache : {1, 0})
            EXPECT_EQ(initiatorNames(c.group, c.name, c.type, useCache), c.expected)
                << (c.name ? c.name : "-") << " " << (c.group ? c.group : "-") << " cache " << useCache;
}

TEST_F(LookupsTest, MembersOfAGroup) {
    KAVELStatus status = {1, 0, nullptr};
    WSIList *list = WSIList_new();
    EXPECT_EQ(getFilerInitiators(filer, "g1", nullptr, nullptr, 0, list, &status), 1);
    auto *member = static_cast<KAVELInitiator *>(WSIList_getElement(WSIList_getFirst(list)));
    EXPECT_STREQ(member->name, kHost1);
    EXPECT_STREQ(member->type, "iscsi");
    EXPECT_STREQ(member->osType, "linux");
    // An initiator that is not in an existing group is an empty result without an error, while a
    // missing group is error 9003 with the group's name in the message.
    EXPECT_EQ(getFilerInitiators(filer, "g1", kHost2, nullptr, 0, list, &status), 0);
    EXPECT_FALSE(checkStatus(&status));
    EXPECT_EQ(getFilerInitiators(filer, "missing", nullptr, nullptr, 0, list, &status), 0);
    EXPECT_EQ(status.errorNumber, 9003u);
    EXPECT_NE(std::string(status.message).find("missing"), std::string::npos);
    WSIList_free(list, freeKAVELInitiator);
    clearKAVELStatus(&status);
}

TEST_F(LookupsTest, AddingAndForgettingInitiators) {
    const char *created = "iqn.2026-12.org.example:new";
    KAVELStatus status = {1, 0, nullptr};
    addInitiator(filer, created, "iscsi", "default", &status);
    EXPECT_FALSE(checkStatus(&status)) << status.message;
    // The cached look-up must find the initiator straight after it was created, even though the
    // cache may have been filled before.
    EXPECT_EQ(initiatorNames(nullptr, created, nullptr, 1), std::vector<std::string>{created});
    // The second creation fails with 9012 and the status is cleared afterwards, because the same
    // record is handed to the next call.
    addInitiator(filer, created, "iscsi", "default", &status);
    EXPECT_EQ(status.errorNumber, 9012u);
    clearKAVELStatus(&status);
    addInitiator(filer, "bad", "fcp", "default", &status);
    EXPECT_EQ(status.errorNumber, 9005u);
    clearKAVELStatus(&status);

    // The cache took the new initiator from its answer: forgetting it asks nothing again.
    simulator.clearLog();
    deleteCachedInitiator(filer, created, &status);
    EXPECT_EQ(initiatorNames(nullptr, created, nullptr, 1), std::vector<std::string>{created});
    EXPECT_EQ(countRequests("initiator-list") + countRequests("change-list"), 0u);
    // Three seeded initiators and the one created make 4; the duplicate and the malformed FCP name
    // added nothing.
    EXPECT_EQ(simulator.dump().initiators.size(), 4u);

    // A name refused before sending never enters the cache, so later look-ups of other names still work.
    const char *refused = "iqn.2026-12.org.example:bad\x01name";
    // XML 1.0 does not allow the character U+0001, not even escaped, so this name cannot be put
    // into a request.
    addInitiator(filer, refused, "iscsi", "default", &status);
    EXPECT_TRUE(checkStatus(&status));
    clearKAVELStatus(&status);
    deleteCachedInitiator(filer, refused, &status);
    const char *later = "iqn.2026-12.org.example:later";
    addInitiator(filer, later, "iscsi", "default", &status);
    EXPECT_FALSE(checkStatus(&status)) << status.message;
    // A second filer record stands for a later provider call, so the look-up does not lean on
    // anything kept in the fixture's record.
    KAVELFiler *nextCall = newFilerRecord();
    // The list may be null when just the count is wanted.
    int found = getAllInitiators(nextCall, nullptr, later, nullptr, 1, nullptr, &status);
    EXPECT_EQ(found, 1);
    EXPECT_FALSE(checkStatus(&status)) << status.message;
    freeFiler(nextCall);
    clearKAVELStatus(&status);
}

TEST_F(LookupsTest, StorageVolumesResolveToLunPaths) {
    CMPIStatus status = {CMPI_RC_OK, nullptr};
    // The path belongs to the caller and is released with wsifree.
    char *path = getLUNPathByStorageVolumeName(strings.broker(), filer, "6000a0b1-0000", &status);
    EXPECT_STREQ(path, "/vol/vol0/lun0");
    wsifree(path);

    // Volume names are compared with case, unlike FCP port names, so the same digits with capital
    // letters are not found.
    EXPECT_EQ(getLUNPathByStorageVolumeName(strings.broker(), filer, "6000A0B1-0000", &status), nullptr);
    EXPECT_EQ(status.rc, CMPI_RC_ERR_NOT_FOUND);
    EXPECT_NE(StringBroker::message(status).find("6000A0B1-0000"), std::string::npos);

    // This LUN appears after the cache was filled by the look-ups above, so a name missing from
    // the cache has to lead to a new question to the storage system.
    simulator.seedLun({"/vol/vol1/late", "late-uuid", 4096, ""});
    status = {CMPI_RC_OK, nullptr};
    path = getLUNPathByStorageVolumeName(strings.broker(), filer, "late-uuid", &status);
    EXPECT_STREQ(path, "/vol/vol1/late");
    wsifree(path);

    // A LUN the cache knows needs no storage system; one it does not know does.
    simulator.stop();
    path = getLUNPathByStorageVolumeName(strings.broker(), filer, "late-uuid", &status);
    EXPECT_STREQ(path, "/vol/vol1/late");
    wsifree(path);
    EXPECT_EQ(getLUNPathByStorageVolumeName(strings.broker(), filer, "unknown-uuid", &status), nullptr);
    // With the storage system unreachable nobody can say that the LUN does not exist, so the code
    // is a general failure and not CMPI_RC_ERR_NOT_FOUND.
    EXPECT_EQ(status.rc, CMPI_RC_ERR_FAILED);
    EXPECT_NE(StringBroker::message(status).find("could not connect"), std::string::npos);
}

TEST_F(LookupsTest, ElementNamesAndForcedDeletion) {
    CMPIStatus status = {CMPI_RC_OK, nullptr};
    EXPECT_EQ(setIGroupElementName(strings.broker(), filer, "g2", "second view", &status), 1);
    // Index 1 is g2, the second group of the seed.
    EXPECT_EQ(simulator.dump().groups[1].elementName, "second view");
    EXPECT_EQ(setIGroupElementName(strings.broker(), filer, "missing", "x", &status), 0);
    EXPECT_EQ(status.rc, CMPI_RC_ERR_NOT_FOUND);
    EXPECT_TRUE(StringBroker::message(status).ends_with("(storage system " + systemName + ")"));

    ServerPtr server = connect();
    status = {CMPI_RC_OK, nullptr};
    // The log entry checked below shows that the force parameter was really sent. The last
    // argument becomes the start of the message when building the request fails.
    deleteIGroupForcibly(strings.broker(), server.get(), "g1", &status, "KAVEL_ControllerConfigurationService");
    EXPECT_EQ(status.rc, CMPI_RC_OK);
    EXPECT_EQ(simulator.requestLog().back().param("force"), std::optional<std::string>("true"));
    deleteIGroupForcibly(strings.broker(), server.get(), "g1", &status, "KAVEL_ControllerConfigurationService");
    EXPECT_EQ(status.rc, CMPI_RC_ERR_NOT_FOUND);
    // The control character stops the request while it is being built, so the message names the
    // parameter and carries no storage system suffix.
    deleteIGroupForcibly(strings.broker(), server.get(), "bad\x01", &status, "KAVEL_ControllerConfigurationService");
    EXPECT_EQ(StringBroker::message(status),
              "KAVEL_ControllerConfigurationService Could not add 'initiator-group-name' parameter");
    // Of the two seeded groups g1 was deleted once, and the two later attempts changed nothing, so
    // g2 is left.
    EXPECT_EQ(simulator.dump().groups.size(), 1u);
}

TEST_F(LookupsTest, RecordsAreFreshCopiesEvenWhenAllocationFails) {
    KAVELStatus status = {1, 0, nullptr};
    WSIList *list = WSIList_new();
    // With the cache already loaded, the allocations counted in the loop are those made for
    // copying records, not those for fetching them.
    ASSERT_EQ(getAllGroups(filer, nullptr, 0, list, &status), 2);  // loads the cache first
    WSIList_free(list, freeKAVELIGroup);
    for (unsigned long failAt = 1; failAt <= 8; ++failAt) {
        list = WSIList_new();
        // Armed after the list is made, so that the list's own allocation is not the one that
        // fails. Every position from 1 to 8 must end in an error, which means that copying the two
        // groups takes at least eight allocations.
        wsiFailAllocationAt(failAt);
        const int count = getAllGroups(filer, nullptr, 0, list, &status);
        // Switched off again before the checks, so that nothing after the tested call can run into
        // the failure.
        wsiFailAllocationAt(0);
        EXPECT_TRUE(checkStatus(&status)) << failAt;
        // After a failure the list may hold some of the records, and the count must agree with it
        // so that a caller can still walk and free them.
        EXPECT_EQ(static_cast<size_t>(count), WSIList_getLength(list));
        WSIList_free(list, freeKAVELIGroup);
        clearKAVELStatus(&status);
    }
}

}  // namespace
