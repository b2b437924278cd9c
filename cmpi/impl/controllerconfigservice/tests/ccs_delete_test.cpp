// DeleteProtocolController: deleting a view with LUNs mapped and initiators in it, and its two arguments.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "ccs_method_fixture.h"

namespace {

using ccs_test::kHostA;
using ccs_test::MethodFixture;
using ccs_test::Outcome;
using Strings = std::vector<std::string>;

class DeleteTest : public MethodFixture {
  protected:
    void SetUp() override {
        MethodFixture::SetUp();
        seedLuns(2);
        seedView("hosts", {kHostA}, 2);
        sim.clearLog();
    }
    Outcome remove(const CMPIArgs *in) { return invoke("DeleteProtocolController", in, newArgs()); }
    // ProtocolController is a single reference.
    void nameView(CMPIArgs *in, const std::string &group) {
        ASSERT_EQ(kavel::broker::setArg(in, "ProtocolController", protocolControllerPath(group)), CMPI_RC_OK);
    }
    void setBoolean(CMPIArgs *in, const char *name, bool value) {
        CMPIValue data;
        data.boolean = value;
        ASSERT_EQ(CMAddArg(in, name, &data, CMPI_boolean).rc, CMPI_RC_OK);
    }
};

TEST_F(DeleteTest, DeletesTheViewWhateverDeleteUnitsSays) {
    for (std::optional<bool> deleteUnits : {std::optional<bool>{}, std::optional<bool>{true}, std::optional<bool>{false}}) {
        if (!view("hosts")) seedView("hosts", {kHostA}, 2);
        sim.clearLog();
        recorder.clear();
        CMPIArgs *in = newArgs();
        nameView(in, "hosts");
        if (deleteUnits) setBoolean(in, "DeleteUnits", *deleteUnits);
        CMPIArgs *out = newArgs();
        resetStatus();
        CMPIData result = invokeMethodImpl(mb(), nullptr, &status, servicePath(), "DeleteProtocolController", in, out);
        ASSERT_EQ(status.rc, CMPI_RC_OK) << message();
        EXPECT_EQ(result.type, CMPI_uint32);
        EXPECT_EQ(result.value.uint32, 0u);
        EXPECT_FALSE(view("hosts").has_value());
        EXPECT_TRUE(sim.dump().maps.empty());
        EXPECT_EQ(sim.dump().luns.size(), 2u) << "no logical unit is deleted";
        EXPECT_FALSE(hasOutput(out));
        EXPECT_EQ(cachedGroupCount("hosts"), 0) << "the cache forgot the group";
        EXPECT_EQ(traceTexts(), (Strings{"invokeMethodImpl called", "DeleteProtocolController operation starting...",
                                         "Extracting ProtocolController parameter",
                                         "Extracting DeleteUnits parameter"}));
    }
}

TEST_F(DeleteTest, RefusedArgumentsDeleteNothing) {
    struct Case {
        const char *what;
        int form;  // 0 absent, 1 reference array, 2 no DeviceID, 3 undecodable DeviceID, 4 DeleteUnits a string
        CMPIrc rc;
        const char *message;
        size_t traces;
    };
    const Case cases[] = {
        {"ProtocolController absent", 0, CMPI_RC_ERR_NOT_FOUND,
         "KAVEL_ControllerConfigurationService: Parameter 'ProtocolController' is missing.", 3},
        {"an array of references", 1, CMPI_RC_ERR_INVALID_PARAMETER,
         "KAVEL_ControllerConfigurationService: Parameter 'ProtocolController' must be of type, Reference.", 3},
        {"no DeviceID key", 2, CMPI_RC_ERR_FAILED,
         "KAVEL_ControllerConfigurationService: ProtocolController element has NULL DeviceID key.", 3},
        // The decoder's reason reaches the client, not an out-of-memory error it could not act on.
        {"DeviceID of no group", 3, CMPI_RC_ERR_FAILED,
         "\"hosts\" is not a KAVEL protocol controller DeviceID: it does not begin with \"KAVEL_PC:\"", 3},
        {"DeleteUnits a string", 4, CMPI_RC_ERR_INVALID_PARAMETER,
         "KAVEL_ControllerConfigurationService: Parameter 'DeleteUnits' must be of type boolean.", 4},
    };
    const kavel::array::State before = sim.dump();
    for (const Case &c : cases) {
        sim.clearLog();
        recorder.clear();
        CMPIArgs *in = newArgs();
        if (c.form == 1) setRefs(in, "ProtocolController", {protocolControllerPath("hosts")});
        // Controllers of this storage system, so that only their DeviceID is wrong.
        const std::pair<std::string, std::string> system{"SystemName", "KAVEL:array1"};
        if (c.form == 2)
            kavel::broker::setArg(in, "ProtocolController",
                                  broker.newObjectPath(ccs_test::kNamespace, "KAVEL_SCSIProtocolController", {system}));
        if (c.form == 3)
            kavel::broker::setArg(in, "ProtocolController",
                                  broker.newObjectPath(ccs_test::kNamespace, "KAVEL_SCSIProtocolController",
                                                       {system, {"DeviceID", "hosts"}}));
        if (c.form == 4) {
            nameView(in, "hosts");
            kavel::broker::setArg(in, "DeleteUnits", "true");
        }
        Outcome outcome = remove(in);
        EXPECT_EQ(outcome.rc, c.rc) << c.what;
        EXPECT_EQ(outcome.message, c.message) << c.what;
        EXPECT_EQ(outcome.result.value.uint32, 4u) << c.what;
        EXPECT_EQ(traceTexts().size(), c.traces) << c.what;
        EXPECT_TRUE(sim.requestLog().empty()) << c.what;
    }
    EXPECT_EQ(sim.dump(), before);
}

TEST_F(DeleteTest, RefusedDeletionFailsAndLeavesTheView) {
    sim.armFault({"igroup-destroy", 1, kavel::array::FaultMode::Fail, 9500, "destroy refused"});
    CMPIArgs *in = newArgs();
    nameView(in, "hosts");
    Outcome outcome = remove(in);
    EXPECT_NE(outcome.rc, CMPI_RC_OK);
    EXPECT_EQ(outcome.result.value.uint32, 4u);
    EXPECT_TRUE(view("hosts").has_value());
}

// Out of memory while decoding the DeviceID is this method's own text; a malformed DeviceID keeps the
// decoder's reason.
TEST_F(DeleteTest, UndecodableReferenceSaysWhy) {
    CMPIArgs *in = newArgs();
    nameView(in, "hosts");
    wsiFailAllocationAt(1);
    char *name = extractProtocolControllerParam(mb(), &status, 1, in);
    wsiFailAllocationAt(0);
    EXPECT_EQ(name, nullptr);
    EXPECT_EQ(status.rc, CMPI_RC_ERR_FAILED);
    EXPECT_EQ(message(), "KAVEL_ControllerConfigurationService: Insufficient Memory.");

    resetStatus();
    CMPIArgs *malformed = newArgs();
    ASSERT_EQ(kavel::broker::setArg(malformed, "ProtocolController",
                                    broker.newObjectPath(ccs_test::kNamespace, "KAVEL_SCSIProtocolController",
                                                         {{"DeviceID", "host1"}})),
              CMPI_RC_OK);
    EXPECT_EQ(extractProtocolControllerParam(mb(), &status, 1, malformed), nullptr);
    EXPECT_EQ(status.rc, CMPI_RC_ERR_FAILED);
    EXPECT_NE(message().find("host1"), std::string::npos) << message();
    EXPECT_TRUE(sim.requestLog().empty());
}

}  // namespace
