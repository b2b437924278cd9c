// The path parameter record: the order arguments are read in, which error wins, what is left behind.
#include <string>
#include <vector>

#include "provider_fixture.h"

namespace {

using ccs_test::initiatorsOf;
using ccs_test::ProviderFixture;
using ccs_test::stringsOf;
using ccs_test::uint16sOf;

const std::vector<std::string> exposeTrace = {
    "Extracting ProtocolControllers parameter", "Extracting LUNames parameter",
    "Extracting InitiatorPortIDs parameter",   "Extracting TargetPortIDs parameter",
    "Extracting DeviceNumbers parameter",      "Extracting DeviceAccesses parameter"};

std::vector<std::string> firstOf(const std::vector<std::string> &lines, size_t count) {
    return std::vector<std::string>(lines.begin(), lines.begin() + static_cast<long>(count));
}

bool allNull(const PathParameters &p) {
    return !p.groupName && !p.lunPaths && !p.initiators && !p.targetPortIDs && !p.deviceNumbers && !p.deviceAccesses;
}

class PathParameterRecord : public ProviderFixture {
  protected:
    void SetUp() override {
        ProviderFixture::SetUp();
        seedLun("/vol/vol0/lun0", "uuid-0");
        seedLun("/vol/vol0/lun1", "uuid-1");
    }
    void TearDown() override {
        freePathParameters(&params);
        ProviderFixture::TearDown();
    }
    // Every argument, well formed.
    CMPIArgs *fullArgs() {
        CMPIArgs *in = newArgs();
        setRefs(in, "ProtocolControllers", {protocolControllerPath("host1")});
        setStrings(in, "LUNames", {"uuid-1", "uuid-0"});
        setStrings(in, "InitiatorPortIDs", {"iqn.2000-01.host1", "2100001b32012345"});
        setStrings(in, "TargetPortIDs", {"t1"});
        setStrings(in, "DeviceNumbers", {"3", "4"});
        setUint16s(in, "DeviceAccesses", {2, 3});
        return in;
    }
    size_t initiatorCreations() const {
        size_t count = 0;
        for (const auto &request : sim.requestLog()) count += request.name == "initiator-create";
        return count;
    }
    PathParameters params = {};
};

TEST_F(PathParameterRecord, ExposePathsReadsEveryArgumentInOrder) {
    extractExposePathsParameters(mb(), filer, fullArgs(), &params, &status);
    ASSERT_EQ(status.rc, CMPI_RC_OK) << message();
    EXPECT_EQ(traceTexts(), exposeTrace);
    EXPECT_STREQ(params.groupName, "host1");
    EXPECT_EQ(stringsOf(params.lunPaths), (std::vector<std::string>{"/vol/vol0/lun1", "/vol/vol0/lun0"}));
    auto initiators = initiatorsOf(params.initiators);
    ASSERT_EQ(initiators.size(), 2u);
    EXPECT_EQ(initiators[0].name, "iqn.2000-01.host1");
    EXPECT_EQ(initiators[1].name, "21:00:00:1b:32:01:23:45");
    EXPECT_EQ(initiatorCreations(), 2u);
    EXPECT_EQ(stringsOf(params.targetPortIDs), std::vector<std::string>{"t1"});
    EXPECT_EQ(stringsOf(params.deviceNumbers), (std::vector<std::string>{"3", "4"}));
    EXPECT_EQ(uint16sOf(params.deviceAccesses), (std::vector<std::uint16_t>{2, 3}));
}

TEST_F(PathParameterRecord, HidePathsIgnoresDeviceArgumentsAndCreatesNothing) {
    kavel::array::State state;
    state.initiators = {{"iqn.2000-01.host1", "iscsi", "linux"}};
    seed(state);
    CMPIArgs *in = newArgs();
    setStrings(in, "InitiatorPortIDs", {"iqn.2000-01.host1"});
    setStrings(in, "DeviceNumbers", {"x"});
    setStrings(in, "DeviceAccesses", {"of the wrong type"});
    extractHidePathsParameters(mb(), filer, in, &params, &status);
    ASSERT_EQ(status.rc, CMPI_RC_OK) << message();
    EXPECT_EQ(traceTexts(), firstOf(exposeTrace, 4));
    EXPECT_EQ(initiatorsOf(params.initiators).size(), 1u);
    EXPECT_EQ(params.deviceNumbers, nullptr);
    EXPECT_EQ(params.deviceAccesses, nullptr);

    resetStatus();
    freePathParameters(&params);
    setStrings(in, "InitiatorPortIDs", {"iqn.2000-01.host1", "iqn.2000-01.unknown"});
    extractHidePathsParameters(mb(), filer, in, &params, &status);
    EXPECT_EQ(status.rc, CMPI_RC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(message(), "KAVEL_ControllerConfigurationService One or more initiators do not exist");
    EXPECT_TRUE(allNull(params));
    EXPECT_EQ(initiatorCreations(), 0u);
}

TEST_F(PathParameterRecord, NoArgumentsAtAll) {
    extractExposePathsParameters(mb(), filer, newArgs(), &params, &status);
    EXPECT_EQ(status.rc, CMPI_RC_OK) << message();
    EXPECT_TRUE(allNull(params));
    EXPECT_EQ(traceTexts(), exposeTrace);
    EXPECT_TRUE(sim.requestLog().empty());
}

// Several arguments are wrong; the first in reading order is reported, later ones are not even traced,
// and the record is cleared. Initiators created before the failure stay on the storage system.
TEST_F(PathParameterRecord, FirstWrongArgumentInReadingOrderWins) {
    struct Case {
        const char *what;
        void (*spoil)(PathParameterRecord &, CMPIArgs *);
        CMPIrc rc;
        std::string message; // empty: only the rc is fixed (the utility library words it)
        size_t traced;
        size_t created;
    };
    const Case cases[] = {
        {"two protocol controllers",
         [](PathParameterRecord &f, CMPIArgs *in) {
             f.setRefs(in, "ProtocolControllers", {f.protocolControllerPath("a"), f.protocolControllerPath("b")});
             f.setStrings(in, "LUNames", {"no-such-volume"});
             f.setStrings(in, "InitiatorPortIDs", {"bad"});
         },
         CMPI_RC_ERR_INVALID_PARAMETER,
         "KAVEL_ControllerConfigurationService: Parameter ProtocolControllers must have 1 or 0 elements", 1, 0},
        {"unknown volume before a malformed port ID",
         [](PathParameterRecord &f, CMPIArgs *in) {
             f.setStrings(in, "LUNames", {"uuid-0", "no-such-volume"});
             f.setStrings(in, "InitiatorPortIDs", {"bad"});
         },
         CMPI_RC_ERR_NOT_FOUND, "", 2, 0},
        {"malformed port ID after a created initiator",
         [](PathParameterRecord &f, CMPIArgs *in) {
             f.setStrings(in, "InitiatorPortIDs", {"iqn.2000-01.host1", "bad"});
             f.setUint16s(in, "TargetPortIDs", {1});
         },
         CMPI_RC_ERR_INVALID_PARAMETER,
         "KAVEL_ControllerConfigurationService InitiatorPortIDs must be formatted as '0102030405060708' (FCP) "
         "or iqn.- (iSCSI) or eui.- (iSCSI)",
         3, 1},
        {"target port IDs of the wrong type",
         [](PathParameterRecord &f, CMPIArgs *in) { f.setUint16s(in, "TargetPortIDs", {1}); },
         CMPI_RC_ERR_INVALID_PARAMETER,
         "KAVEL_ControllerConfigurationService: Parameter TargetPortIDs must be type String Array", 4, 2},
        {"device accesses of the wrong type",
         [](PathParameterRecord &f, CMPIArgs *in) { f.setStrings(in, "DeviceAccesses", {"2"}); },
         CMPI_RC_ERR_INVALID_PARAMETER,
         "KAVEL_ControllerConfigurationService: Parameter DeviceAccesses must be type uint16", 6, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        sim.reset();
        seedLun("/vol/vol0/lun0", "uuid-0");
        seedLun("/vol/vol0/lun1", "uuid-1");
        kavelResetCaches();
        recorder.clear();
        resetStatus();
        CMPIArgs *in = fullArgs();
        c.spoil(*this, in);
        extractExposePathsParameters(mb(), filer, in, &params, &status);
        EXPECT_EQ(status.rc, c.rc) << message();
        if (!c.message.empty()) {
            EXPECT_EQ(message(), c.message);
        }
        EXPECT_TRUE(allNull(params));
        EXPECT_EQ(traceTexts(), firstOf(exposeTrace, c.traced));
        EXPECT_EQ(initiatorCreations(), c.created);
        EXPECT_EQ(sim.dump().initiators.size(), c.created);
    }
}

TEST_F(PathParameterRecord, FreeingTwiceIsHarmless) {
    extractExposePathsParameters(mb(), filer, fullArgs(), &params, &status);
    ASSERT_EQ(status.rc, CMPI_RC_OK) << message();
    freePathParameters(&params);
    EXPECT_TRUE(allNull(params));
    freePathParameters(&params);
    EXPECT_TRUE(allNull(params));
}

TEST_F(PathParameterRecord, OutOfMemoryAnywhereLeavesNothingAllocated) {
    // Fails each allocation of a full extraction in turn; every run must end cleared and leak nothing
    // (the fixture counts the blocks).
    extractExposePathsParameters(mb(), filer, fullArgs(), &params, &status);
    ASSERT_EQ(status.rc, CMPI_RC_OK) << message();
    freePathParameters(&params);
    for (unsigned long n = 1;; n++) {
        SCOPED_TRACE(n);
        sim.reset();
        seedLun("/vol/vol0/lun0", "uuid-0");
        seedLun("/vol/vol0/lun1", "uuid-1");
        kavelResetCaches();
        resetStatus();
        CMPIArgs *in = fullArgs();
        wsiFailAllocationAt(n);
        extractExposePathsParameters(mb(), filer, in, &params, &status);
        const unsigned long made = wsiAllocationCount();
        wsiFailAllocationAt(0);
        if (n > made) {
            EXPECT_EQ(status.rc, CMPI_RC_OK) << message();
            freePathParameters(&params);
            break;
        }
        // A failed trace text is no error; any other failed allocation is.
        if (status.rc != CMPI_RC_OK) {
            EXPECT_TRUE(allNull(params));
        }
        freePathParameters(&params);
        ASSERT_LT(n, 500u) << "allocation count does not converge";
    }
}

} // namespace
