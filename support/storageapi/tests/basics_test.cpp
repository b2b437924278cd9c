// Memory, lists, status record and the name tests.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "storageapi.h"
#include "storageapi_testing.h"

namespace {

struct AllocationSwitchOff {
    ~AllocationSwitchOff() { wsiFailAllocationAt(0); }
};

TEST(Memory, CallocIsZeroedAndRefusesOverflow) {
    const long before = wsiOutstandingAllocations();
    auto *block = static_cast<unsigned char *>(wsicalloc(16, 4));
    ASSERT_NE(block, nullptr);
    for (int i = 0; i < 64; ++i) EXPECT_EQ(block[i], 0);
    EXPECT_EQ(wsiOutstandingAllocations(), before + 1);
    wsifree(block);
    EXPECT_EQ(wsiOutstandingAllocations(), before);

    EXPECT_EQ(wsicalloc(SIZE_MAX / 2, 3), nullptr);
    void *empty = wsicalloc(0, 8);  // a zero-sized block is still a block
    EXPECT_NE(empty, nullptr);
    wsifree(empty);
    wsifree(nullptr);
    EXPECT_EQ(wsiOutstandingAllocations(), before);
}

TEST(Memory, StrdupCopiesAndAcceptsNull) {
    char *copy = wsistrdup("igroup<&>");
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy, "igroup<&>");
    wsifree(copy);
    EXPECT_EQ(wsistrdup(nullptr), nullptr);
}

TEST(Memory, FailsExactlyTheChosenAllocation) {
    AllocationSwitchOff off;
    wsiFailAllocationAt(3);
    void *first = wsicalloc(1, 1);
    char *second = wsistrdup("x");
    char *third = wsistrdup("y");
    void *fourth = wsicalloc(1, 1);
    EXPECT_NE(first, nullptr);
    EXPECT_NE(second, nullptr);
    EXPECT_EQ(third, nullptr);
    EXPECT_NE(fourth, nullptr);
    EXPECT_EQ(wsiAllocationCount(), 4u);
    wsifree(first);
    wsifree(second);
    wsifree(fourth);

    wsiFailAllocationAt(0);
    EXPECT_EQ(wsiAllocationCount(), 0u);
    void *again = wsicalloc(1, 1);
    EXPECT_NE(again, nullptr);
    wsifree(again);
}

TEST(Memory, LibraryInternalCopiesAreNotCounted) {
    AllocationSwitchOff off;
    wsiFailAllocationAt(1);
    KAVELStatus status = {1, 0, nullptr};
    setKAVELStatus(&status, 0, "kept");  // the status copies through the library's own allocation
    EXPECT_STREQ(status.message, "kept");
    EXPECT_EQ(wsiAllocationCount(), 0u);
    clearKAVELStatus(&status);
}

int matchesString(const void *element, const void *key) {
    return std::strcmp(static_cast<const char *>(element), static_cast<const char *>(key)) == 0;
}

std::vector<std::string> freedElements;
void recordFree(void *element) {
    freedElements.emplace_back(static_cast<char *>(element));
    wsifree(element);
}

TEST(List, KeepsOrderLengthAndFindsElements) {
    WSIList *list = WSIList_new();
    ASSERT_NE(list, nullptr);
    EXPECT_TRUE(WSIList_isEmpty(list));
    EXPECT_EQ(WSIList_getFirst(list), nullptr);
    EXPECT_EQ(WSIList_getFirstElement(list, nullptr, nullptr), nullptr);
    for (const char *name : {"a", "b", "c"}) ASSERT_TRUE(WSIList_append(list, wsistrdup(name)));
    EXPECT_EQ(WSIList_getLength(list), 3u);
    EXPECT_FALSE(WSIList_isEmpty(list));

    std::string walked;
    for (WSIListNode *node = WSIList_getFirst(list); node; node = WSIList_getNext(node))
        walked += static_cast<char *>(WSIList_getElement(node));
    EXPECT_EQ(walked, "abc");

    EXPECT_STREQ(static_cast<char *>(WSIList_getFirstElement(list, nullptr, nullptr)), "a");
    EXPECT_STREQ(static_cast<char *>(WSIList_getFirstElement(list, matchesString, "b")), "b");
    EXPECT_EQ(WSIList_getFirstElement(list, matchesString, "z"), nullptr);

    freedElements.clear();
    WSIList_free(list, recordFree);
    EXPECT_EQ(freedElements, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(List, NullListsAndNodesAreEmpty) {
    EXPECT_EQ(WSIList_getLength(nullptr), 0u);
    EXPECT_TRUE(WSIList_isEmpty(nullptr));
    EXPECT_EQ(WSIList_getFirst(nullptr), nullptr);
    EXPECT_EQ(WSIList_getNext(nullptr), nullptr);
    EXPECT_EQ(WSIList_getElement(nullptr), nullptr);
    EXPECT_FALSE(WSIList_append(nullptr, nullptr));
    WSIList_free(nullptr, recordFree);

    WSIList *list = WSIList_new();
    ASSERT_TRUE(WSIList_append(list, nullptr));  // NULL elements are stored like any other
    EXPECT_EQ(WSIList_getLength(list), 1u);
    WSIList_free(list, nullptr);
}

TEST(Status, RecordsReplacesAndClears) {
    KAVELStatus status = {1, 0, nullptr};
    EXPECT_FALSE(checkStatus(&status));

    setKAVELStatusError(&status, 9003, "no such group");
    EXPECT_TRUE(checkStatus(&status));
    EXPECT_EQ(status.errorNumber, 9003u);
    EXPECT_STREQ(status.message, "no such group");

    setKAVELStatus(&status, 0, "second failure");
    EXPECT_TRUE(checkStatus(&status));
    EXPECT_EQ(status.errorNumber, 0u);
    EXPECT_STREQ(status.message, "second failure");

    clearKAVELStatus(&status);
    EXPECT_FALSE(checkStatus(&status));
    EXPECT_EQ(status.succeeded, 1);
    EXPECT_EQ(status.errorNumber, 0u);
    EXPECT_EQ(status.message, nullptr);

    setKAVELStatus(&status, 0, nullptr);  // a failure without words is still a failure
    EXPECT_TRUE(checkStatus(&status));
    setKAVELStatus(&status, 1, nullptr);
    EXPECT_FALSE(checkStatus(&status));
    clearKAVELStatus(&status);
    EXPECT_FALSE(checkStatus(nullptr));
}

TEST(Names, PropertyListIgnoresAsciiCase) {
    const char *list[] = {"Name", "ElementName", nullptr};
    const char *empty[] = {nullptr};
    struct Case {
        const char *name;
        const char **properties;
        int expected;
    } cases[] = {
        {"Name", list, 1},        {"NAME", list, 1},  {"elementname", list, 1}, {"Names", list, 0},
        {"Nam", list, 0},         {"Caption", list, 0}, {"Caption", nullptr, 1}, {"Name", empty, 0},
        {nullptr, list, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(!!isPropertyPresent(c.name, c.properties), c.expected) << (c.name ? c.name : "(null)");
}

TEST(Names, StringFilterPassesOnlyEqualValues) {
    struct Case {
        const char *value;
        const char *filter;
        int expected;
    } cases[] = {
        {"grp1", "grp1", 1}, {"grp1", nullptr, 1}, {nullptr, nullptr, 1}, {nullptr, "grp1", 0},
        {"grp1", "GRP1", 0}, {"grp1", "grp", 0},   {"grp", "grp1", 0},    {"", "", 1},
        {"grp1", "", 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(!!passesStringFilter(c.value, c.filter), c.expected)
            << (c.value ? c.value : "(null)") << " / " << (c.filter ? c.filter : "(null)");
}

}  // namespace
