// The provider's test fixture: a broker, a running storage system simulator on a loopback port, a
// storage-system registry naming it, a filer record for it, a call scope and a call status. What
// a test needs to see is here: the trace lines, the requests that reached the storage system (its
// request log) and the state it is left in (its dump).
//
//     class MyTest : public ccs_test::ProviderFixture {};
//     TEST_F(MyTest, ...) {
//         seedLun("/vol/vol0/lun0", "uuid-0");
//         CMPIArgs *in = newArgs();
//         setStrings(in, "LUNames", {"uuid-0"});
//         extractExposePathsParameters(mb(), filer, in, &params, &status);
//         EXPECT_EQ(status.rc, CMPI_RC_OK) << message();
//         EXPECT_EQ(requestNames(), (std::vector<std::string>{...}));
//     }
//
// TearDown frees the filer record and the server handle, disarms every fault switch, and checks
// that the test left no block of wsicalloc/wsistrdup unfreed (set checkAllocations = false to skip).
#ifndef KAVEL_CCS_TESTS_PROVIDER_FIXTURE_H
#define KAVEL_CCS_TESTS_PROVIDER_FIXTURE_H

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "broker.h"
#include "ccs_internal.h"
#include "ccsimpl.h"
#include "cmpimacs.h"
#include "provutil.h"
#include "simulator.h"
#include "storageapi.h"
#include "storageapi_testing.h"

namespace ccs_test {

inline constexpr const char *kClassName = CCS_CLASS_NAME;
inline constexpr const char *kFilerName = "array1";
inline constexpr const char *kNamespace = "root/kavel";

// The characters of a CMPIString, or "" for none.
inline std::string textOf(const CMPIString *string) {
    if (string == nullptr) return "";
    const char *chars = string->ft->getCharPtr(string, nullptr);
    return chars != nullptr ? chars : "";
}

// The elements of a list of strings (LUN paths, target port IDs, ...), in order.
inline std::vector<std::string> stringsOf(const WSIList *list) {
    std::vector<std::string> out;
    for (WSIListNode *node = WSIList_getFirst(list); node != nullptr; node = WSIList_getNext(node))
        out.emplace_back(static_cast<const char *>(WSIList_getElement(node)));
    return out;
}

// The elements of a list of 2-byte blocks, in order.
inline std::vector<std::uint16_t> uint16sOf(const WSIList *list) {
    std::vector<std::uint16_t> out;
    for (WSIListNode *node = WSIList_getFirst(list); node != nullptr; node = WSIList_getNext(node))
        out.push_back(*static_cast<const std::uint16_t *>(WSIList_getElement(node)));
    return out;
}

// Name, type and OS type of each initiator record of a list, in order.
inline std::vector<kavel::array::Initiator> initiatorsOf(const WSIList *list) {
    std::vector<kavel::array::Initiator> out;
    for (WSIListNode *node = WSIList_getFirst(list); node != nullptr; node = WSIList_getNext(node)) {
        const auto *record = static_cast<const KAVELInitiator *>(WSIList_getElement(node));
        out.push_back({record->name ? record->name : "", record->type ? record->type : "",
                       record->osType ? record->osType : ""});
    }
    return out;
}

class ProviderFixture : public ::testing::Test {
  public:
    void SetUp() override {
        sim.start();
        writeAndLoadRegistry();
        kavelResetCaches();
        scope.emplace(broker.beginCall());
        allocationBaseline = wsiOutstandingAllocations();
        filer = newFiler(kFilerName, sim.address().c_str(), sim.port(), KAVEL_TRANSPORT_HTTP, sim.user().c_str(),
                         sim.password().c_str(), 0);
        ASSERT_NE(filer, nullptr);
    }

    void TearDown() override {
        wsiFailAllocationAt(0);
        broker.disarmFaults();
        sim.clearFaults();
        if (server != nullptr) destroyServerInfo(server);
        server = nullptr;
        freeFiler(filer);
        filer = nullptr;
        if (checkAllocations) {
            EXPECT_EQ(wsiOutstandingAllocations(), allocationBaseline) << "blocks of wsicalloc/wsistrdup left unfreed";
        }
        scope.reset();
        std::error_code ignored;
        if (!registryFolder.empty()) std::filesystem::remove_all(registryFolder, ignored);
    }

    const CMPIBroker *mb() const { return broker.cmpi(); }

    // The call's server handle, opened on first use and closed by TearDown.
    KAVELServer *openServer() {
        if (server == nullptr) server = openFilerConnection(filer);
        return server;
    }

    // ------------------------------------------------------------ the call's status

    std::string message() const { return textOf(status.msg); }
    void resetStatus() { status = {CMPI_RC_OK, nullptr}; }

    // ------------------------------------------------------------ arguments

    CMPIArgs *newArgs() { return broker.newArgs(); }
    void setStrings(CMPIArgs *in, const char *name, const std::vector<std::string> &values) {
        ASSERT_EQ(kavel::broker::setArg(in, name, broker.newStringArray(values)), CMPI_RC_OK);
    }
    void setUint16s(CMPIArgs *in, const char *name, const std::vector<std::uint16_t> &values) {
        ASSERT_EQ(kavel::broker::setArg(in, name, broker.newUint16Array(values)), CMPI_RC_OK);
    }
    void setRefs(CMPIArgs *in, const char *name, const std::vector<const CMPIObjectPath *> &paths) {
        ASSERT_EQ(kavel::broker::setArg(in, name, broker.newRefArray(paths)), CMPI_RC_OK);
    }
    // The protocol controller of an initiator group, as a client names it.
    CMPIObjectPath *protocolControllerPath(const std::string &groupName) {
        CMPIStatus pathStatus = {CMPI_RC_OK, nullptr};
        CMPIObjectPath *reference = broker.newObjectPath(kNamespace, "KAVEL_SCSIProtocolController");
        char *systemName = encodeSystemName(mb(), &pathStatus, kFilerName);
        CMPIObjectPath *path =
            newProtocolControllerObjectPath(mb(), reference, groupName.c_str(), systemName, &pathStatus);
        wsifree(systemName);
        EXPECT_EQ(pathStatus.rc, CMPI_RC_OK) << textOf(pathStatus.msg);
        return path;
    }
    // The target path of the service, as a client names it: its Name is its SystemName.
    CMPIObjectPath *servicePath() {
        CMPIStatus pathStatus = {CMPI_RC_OK, nullptr};
        char *systemName = encodeSystemName(mb(), &pathStatus, kFilerName);
        CMPIObjectPath *path = broker.newObjectPath(
            kNamespace, kClassName,
            {{"SystemCreationClassName", "KAVEL_StorageSystem"},
             {"SystemName", systemName ? systemName : ""},
             {"CreationClassName", kClassName},
             {"Name", systemName ? systemName : ""}});
        wsifree(systemName);
        return path;
    }

    // ------------------------------------------------------------ what a client and the storage system see

    std::vector<std::string> traceTexts() const {
        std::vector<std::string> texts;
        for (const auto &line : recorder.traceLines()) texts.push_back(line.text);
        return texts;
    }
    std::vector<std::string> requestNames() const {
        std::vector<std::string> names;
        for (const auto &request : sim.requestLog()) names.push_back(request.name);
        return names;
    }
    // The look-ups of the caches and the settling of a lost answer change nothing; every other request does.
    static bool isChangeRequest(const std::string &name) {
        return !name.ends_with("-list") && name != "system-info" && name != "request-settle";
    }
    // The change requests with their own parameters: the id each carries (for settling a lost answer) is
    // left out, see requestIdsOfChanges.
    std::vector<kavel::array::LoggedRequest> changeRequests() const {
        std::vector<kavel::array::LoggedRequest> changes;
        for (auto request : sim.requestLog()) {
            if (!isChangeRequest(request.name)) continue;
            std::erase_if(request.params, [](const auto &param) { return param.first == "request-id"; });
            changes.push_back(std::move(request));
        }
        return changes;
    }
    // The request-id of each change request that carries one.
    std::vector<std::string> requestIdsOfChanges() const {
        std::vector<std::string> ids;
        for (const auto &request : sim.requestLog())
            for (const auto &[name, value] : request.params)
                if (isChangeRequest(request.name) && name == "request-id") ids.push_back(value);
        return ids;
    }
    std::vector<std::string> changeRequestNames() const {
        std::vector<std::string> names;
        for (const auto &request : changeRequests()) names.push_back(request.name);
        return names;
    }

    // ------------------------------------------------------------ storage-system state

    void seedLun(const std::string &path, const std::string &uuid, std::uint64_t size = 1u << 20) {
        sim.seedLun({path, uuid, size, ""});
    }
    // Adds initiators, groups and maps (and LUNs) in one go; the caches read the storage system afresh.
    void seed(const kavel::array::State &state) {
        sim.seed(state);
        kavelResetCaches();
    }

    kavel::broker::Broker broker;
    kavel::broker::TraceRecorder recorder{broker};
    kavel::array::Simulator sim;
    std::optional<kavel::broker::Broker::CallScope> scope;
    KAVELFiler *filer = nullptr;
    KAVELServer *server = nullptr;
    CMPIStatus status = {CMPI_RC_OK, nullptr};
    bool checkAllocations = true;

  private:
    static std::string quoted(const std::string &text) {
        std::string out = "\"";
        for (char c : text) {
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        return out + "\"";
    }

    // The registry names the simulator as kFilerName, so that getFilerByName finds it.
    void writeAndLoadRegistry() {
        std::string pattern = (std::filesystem::temp_directory_path() / "ccs-test-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        registryFolder = pattern;
        const std::string file = registryFolder + "/storage-systems.toml";
        {
            std::ofstream out(file, std::ios::trunc);
            out << "[storage-system." << kFilerName << "]\n"
                << "address = " << quoted(sim.address()) << "\n"
                << "port = " << sim.port() << "\n"
                << "transport = \"http\"\n"
                << "user = " << quoted(sim.user()) << "\n"
                << "password = " << quoted(sim.password()) << "\n";
        }
        chmod(file.c_str(), 0600);
        char *error = nullptr;
        int rc = kavelRegistryLoad(file.c_str(), &error);
        std::string why = error != nullptr ? error : "";
        wsifree(error);
        if (rc != 0) throw std::runtime_error("registry not loaded: " + why);
    }

    std::string registryFolder;
    long allocationBaseline = 0;
};

} // namespace ccs_test

#endif
