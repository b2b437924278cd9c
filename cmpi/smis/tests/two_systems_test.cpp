// The storage providers as an object manager loads them (dlopen, the broker object model), with two
// configured storage systems that both have a group named "shared": every object names its own system,
// and a name of one system is never answered from the other.
#include "broker.h"
#include "provutil.h"
#include "simulator.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

namespace {

using kavel::broker::Broker;
using kavel::broker::stringOf;

constexpr const char *nameSpace = "root/kavel";
constexpr const char *viewClass = "KAVEL_SCSIProtocolController";
using InstanceFactory = CMPIInstanceMI *(*)(const CMPIBroker *, const CMPIContext *, CMPIStatus *);
using AssociationFactory = CMPIAssociationMI *(*)(const CMPIBroker *, const CMPIContext *, CMPIStatus *);

std::string keyOf(const CMPIObjectPath *path, const char *key) {
    CMPIStatus status{CMPI_RC_OK, nullptr};
    return stringOf(path->ft->getKey(path, key, &status)).value_or("<none>");
}

// (SystemName, DeviceID) of each path.
std::set<std::pair<std::string, std::string>> devicesOf(const std::vector<const CMPIObjectPath *> &paths) {
    std::set<std::pair<std::string, std::string>> devices;
    for (const CMPIObjectPath *path : paths) devices.emplace(keyOf(path, "SystemName"), keyOf(path, "DeviceID"));
    return devices;
}

kavel::array::State stateWith(const std::string &uuid, const std::string &onlyHere) {
    const std::string host = "iqn.1994-05.com.example:" + onlyHere;
    kavel::array::State state;
    state.luns = {{"/vol/vol0/lun0", uuid, 1 << 20, ""}};
    state.initiators = {{host, "iscsi", "linux"}};
    state.groups = {{"shared", "iscsi", "linux", "", {host}}, {onlyHere, "iscsi", "linux", "", {}}};
    state.maps = {{"shared", "/vol/vol0/lun0", 4}};
    return state;
}

class TwoSystems : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        alpha_ = new kavel::array::Simulator();
        beta_ = new kavel::array::Simulator();
        alpha_->seed(stateWith("uuid-alpha", "only-alpha"));
        beta_->seed(stateWith("uuid-beta", "only-beta"));
        alpha_->start();
        beta_->start();
        registry_ = (std::filesystem::temp_directory_path() / ("two-systems-" + std::to_string(getpid()) + ".toml")).string();
        std::ofstream(registry_) << entry("alpha", *alpha_) << entry("beta", *beta_);
        std::filesystem::permissions(registry_, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        char *error = nullptr;
        ASSERT_EQ(kavelRegistryLoad(registry_.c_str(), &error), 0) << (error ? error : "");
        library_ = dlopen(KAVEL_STORAGE_PROVIDERS_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(library_, nullptr) << dlerror();
    }

    static void TearDownTestSuite() {
        if (library_ != nullptr) dlclose(library_);
        std::remove(registry_.c_str());
        delete alpha_;
        delete beta_;
    }

    static std::string entry(const std::string &name, const kavel::array::Simulator &array) {
        return "[storage-system." + name + "]\naddress = \"" + array.address() + "\"\nport = " +
               std::to_string(array.port()) + "\ntransport = \"http\"\nuser = \"" + array.user() + "\"\npassword = \"" +
               array.password() + "\"\n";
    }

    void SetUp() override {
        ASSERT_NE(library_, nullptr);
        scope_.emplace(broker_.beginCall());
        context_ = broker_.newContext(nameSpace);
        CMPIStatus status{CMPI_RC_OK, nullptr};
        auto masking = reinterpret_cast<InstanceFactory>(dlsym(library_, "KAVEL_MaskingProvider_Create_InstanceMI"));
        auto array = reinterpret_cast<AssociationFactory>(dlsym(library_, "KAVEL_ArrayProvider_Create_AssociationMI"));
        auto units = reinterpret_cast<AssociationFactory>(dlsym(library_, "KAVEL_MaskingProvider_Create_AssociationMI"));
        ASSERT_TRUE(masking && array && units);
        maskingMI_ = masking(broker_.cmpi(), context_, &status);
        arrayAssociations_ = array(broker_.cmpi(), context_, &status);
        maskingAssociations_ = units(broker_.cmpi(), context_, &status);
        ASSERT_TRUE(maskingMI_ && arrayAssociations_ && maskingAssociations_);
    }

    void TearDown() override {
        if (maskingMI_) maskingMI_->ft->cleanup(maskingMI_, context_, true);
        if (arrayAssociations_) arrayAssociations_->ft->cleanup(arrayAssociations_, context_, true);
        if (maskingAssociations_) maskingAssociations_->ft->cleanup(maskingAssociations_, context_, true);
        scope_.reset();
    }

    CMPIObjectPath *viewPath(const std::string &systemName, const std::string &group) {
        return broker_.newObjectPath(nameSpace, viewClass,
                                     {{"SystemCreationClassName", "KAVEL_StorageSystem"},
                                      {"SystemName", systemName},
                                      {"CreationClassName", viewClass},
                                      {"DeviceID", "KAVEL_PC:" + group}});
    }

    std::vector<const CMPIObjectPath *> associatorNames(CMPIAssociationMI *mi, CMPIObjectPath *source,
                                                        const char *assocClass) {
        kavel::broker::Result result = broker_.newResult();
        CMPIStatus status = mi->ft->associatorNames(mi, context_, result.cmpi(), source, assocClass, nullptr, nullptr, nullptr);
        EXPECT_EQ(status.rc, CMPI_RC_OK);
        return result.objectPaths();
    }

    static kavel::array::Simulator *alpha_, *beta_;
    static std::string registry_;
    static void *library_;
    Broker broker_;
    std::optional<Broker::CallScope> scope_;
    CMPIContext *context_ = nullptr;
    CMPIInstanceMI *maskingMI_ = nullptr;
    CMPIAssociationMI *arrayAssociations_ = nullptr;
    CMPIAssociationMI *maskingAssociations_ = nullptr;
};

kavel::array::Simulator *TwoSystems::alpha_ = nullptr;
kavel::array::Simulator *TwoSystems::beta_ = nullptr;
std::string TwoSystems::registry_;
void *TwoSystems::library_ = nullptr;

TEST_F(TwoSystems, EnumerationsAnswerEachSystemsOwnViews) {
    kavel::broker::Result result = broker_.newResult();
    CMPIStatus status = maskingMI_->ft->enumerateInstanceNames(maskingMI_, context_, result.cmpi(),
                                                               broker_.newObjectPath(nameSpace, viewClass));
    ASSERT_EQ(status.rc, CMPI_RC_OK);
    EXPECT_EQ(devicesOf(result.objectPaths()),
              (std::set<std::pair<std::string, std::string>>{{"KAVEL:alpha", "KAVEL_PC:shared"},
                                                             {"KAVEL:alpha", "KAVEL_PC:only-alpha"},
                                                             {"KAVEL:beta", "KAVEL_PC:shared"},
                                                             {"KAVEL:beta", "KAVEL_PC:only-beta"}}));
}

TEST_F(TwoSystems, ANameOfOneSystemIsNotFoundInTheOther) {
    struct Case {
        const char *system, *group;
        CMPIrc rc;
    } cases[] = {
        {"KAVEL:alpha", "only-alpha", CMPI_RC_OK},
        {"KAVEL:beta", "only-alpha", CMPI_RC_ERR_NOT_FOUND},
        {"KAVEL:beta", "shared", CMPI_RC_OK},
        {"KAVEL:gamma", "shared", CMPI_RC_ERR_NOT_FOUND},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.system) + " " + c.group);
        kavel::broker::Result result = broker_.newResult();
        CMPIStatus status = maskingMI_->ft->getInstance(maskingMI_, context_, result.cmpi(), viewPath(c.system, c.group), nullptr);
        EXPECT_EQ(status.rc, c.rc);
        EXPECT_EQ(result.instances().size(), c.rc == CMPI_RC_OK ? 1u : 0u);
    }
}

TEST_F(TwoSystems, AssociationsStayWithinTheirSystem) {
    CMPIObjectPath *beta = broker_.newObjectPath(nameSpace, "KAVEL_StorageSystem",
                                                 {{"CreationClassName", "KAVEL_StorageSystem"}, {"Name", "KAVEL:beta"}});
    std::set<std::pair<std::string, std::string>> devices =
        devicesOf(associatorNames(arrayAssociations_, beta, "KAVEL_SystemDevice"));
    EXPECT_TRUE(devices.count({"KAVEL:beta", "uuid-beta"}));
    EXPECT_TRUE(devices.count({"KAVEL:beta", "KAVEL_PC:only-beta"}));
    for (const auto &[system, deviceID] : devices) EXPECT_EQ(system, "KAVEL:beta") << deviceID;

    EXPECT_EQ(devicesOf(associatorNames(maskingAssociations_, viewPath("KAVEL:alpha", "shared"),
                                        "KAVEL_ProtocolControllerForUnit")),
              (std::set<std::pair<std::string, std::string>>{{"KAVEL:alpha", "uuid-alpha"}}));
}

}  // namespace
