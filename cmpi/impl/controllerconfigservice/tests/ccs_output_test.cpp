// The output argument ProtocolControllers and the refresh of the cached mapping state of LUNs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ccs_method_fixture.h"

namespace {

using ccs_test::MethodFixture;

class OutputTest : public MethodFixture {
  protected:
    CMPIObjectPath *target() { return servicePath(); }

    WSIList *pathList(const std::vector<std::string> &paths) {
        WSIList *list = WSIList_new();
        for (const std::string &path : paths) WSIList_append(list, wsistrdup(path.c_str()));
        return list;
    }
};

TEST_F(OutputTest, WritesOneReferenceToTheGroupsProtocolController) {
    CMPIArgs *out = newArgs();
    setProtocolControllersOut(mb(), filer, target(), "host group", out, &status);
    ASSERT_EQ(status.rc, CMPI_RC_OK) << message();
    ASSERT_EQ(CMGetArgCount(out, nullptr), 1u);
    CMPIString *name = nullptr;
    CMPIData data = CMGetArgAt(out, 0, &name, nullptr);
    EXPECT_EQ(ccs_test::textOf(name), "ProtocolControllers");
    ASSERT_EQ(data.type, CMPI_refA);
    ASSERT_EQ(CMGetArrayCount(data.value.array, nullptr), 1u);
    CMPIData element = CMGetArrayElementAt(data.value.array, 0, nullptr);
    ASSERT_EQ(element.type, CMPI_ref);
    EXPECT_EQ(kavel::broker::pathText(element.value.ref), kavel::broker::pathText(protocolControllerPath("host group")));
}

TEST_F(OutputTest, BuildFailuresAddNoArgument) {
    struct Case {
        const char *what;
        const char *brokerFault;  // nullptr: none
        bool withoutSystemName;
        const char *groupName;
    };
    const Case cases[] = {
        // newArray is armed to show that it is not reached.
        {"system name not encoded", "newArray", true, "g"},
        {"array not made", "newArray", false, "g"},
        {"controller path not made", nullptr, false, nullptr},
        {"element not set", "setElementAt", false, "g"},
    };
    for (const Case &c : cases) {
        resetStatus();
        broker.disarmFaults();
        if (c.brokerFault) broker.armFault(c.brokerFault, 1, CMPI_RC_ERR_FAILED, "broker refused");
        char *name = filer->name;
        if (c.withoutSystemName) filer->name = nullptr;
        CMPIArgs *out = newArgs();
        setProtocolControllersOut(mb(), filer, target(), c.groupName, out, &status);
        filer->name = name;
        EXPECT_NE(status.rc, CMPI_RC_OK) << c.what;
        if (c.withoutSystemName) { EXPECT_NE(message(), "broker refused") << c.what; }
        EXPECT_FALSE(hasOutput(out)) << c.what;
    }
}

TEST_F(OutputTest, RefusedAddArgIsReportedAsAFailure) {
    broker.armFault("addArg", 1, CMPI_RC_ERR_FAILED, "no room for an argument");
    CMPIArgs *out = newArgs();
    setProtocolControllersOut(mb(), filer, target(), "g", out, &status);
    EXPECT_EQ(status.rc, CMPI_RC_ERR_FAILED);
    EXPECT_EQ(message(), "no room for an argument");
    EXPECT_FALSE(hasOutput(out));
}

// LUNs the cache knows are answered from it; one it does not know is asked for, and the first failure ends
// the refresh.
TEST_F(OutputTest, RefreshAsksAboutUnknownLUNsUntilTheFirstFailure) {
    seedLuns(3);
    WSIList *paths = pathList({lunPath(0), "/vol/vol0/missing", lunPath(2)});
    refreshLUNMappingState(mb(), filer, paths, &status);
    EXPECT_EQ(status.rc, CMPI_RC_ERR_FAILED);
    EXPECT_NE(message().find("/vol/vol0/missing"), std::string::npos) << message();
    EXPECT_EQ(paramsOf("lun-list", "path"), (std::vector<std::string>{"<none>", "/vol/vol0/missing"}));
    WSIList_free(paths, wsifree);
}

TEST_F(OutputTest, RefreshOfNoLUNsOrAfterAnErrorAsksNothing) {
    seedLuns(1);
    WSIList *empty = WSIList_new();
    WSIList *paths = pathList({lunPath(0)});
    refreshLUNMappingState(mb(), filer, nullptr, &status);
    refreshLUNMappingState(mb(), filer, empty, &status);
    EXPECT_EQ(status.rc, CMPI_RC_OK);
    raiseCMPIError(mb(), &status, CMPI_RC_ERR_NOT_FOUND, "earlier error");
    refreshLUNMappingState(mb(), filer, paths, &status);
    EXPECT_EQ(message(), "earlier error");
    EXPECT_TRUE(sim.requestLog().empty());
    WSIList_free(empty, wsifree);
    WSIList_free(paths, wsifree);
}

}  // namespace
