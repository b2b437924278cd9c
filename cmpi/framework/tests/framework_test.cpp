// The provider as an object manager loads it: the real library opened with dlopen, its MI tables driven
// through the broker object model, the provider library behind it talking to the in-process simulator.
#include "broker.h"
#include "provutil.h"
#include "simulator.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <unistd.h>

namespace {

using kavel::broker::Broker;
using kavel::broker::stringOf;

constexpr const char *nameSpace = "root/kavel";
constexpr const char *systemClass = "KAVEL_StorageSystem";
constexpr const char *serviceClass = "KAVEL_ControllerConfigurationService";
constexpr const char *hostingClass = "KAVEL_HostedControllerConfigurationService";
// Two registry entries reaching the same simulator; the second needs encoding in CIM names.
constexpr const char *firstSystem = "array1";
constexpr const char *secondSystem = "lab array 2";
constexpr const char *firstSystemName = "KAVEL:array1";
constexpr const char *secondSystemName = "KAVEL:lab%20array%202";

using InstanceFactory = CMPIInstanceMI *(*)(const CMPIBroker *, const CMPIContext *, CMPIStatus *);
using MethodFactory = CMPIMethodMI *(*)(const CMPIBroker *, const CMPIContext *, CMPIStatus *);
using AssociationFactory = CMPIAssociationMI *(*)(const CMPIBroker *, const CMPIContext *, CMPIStatus *);

std::string keyOf(const CMPIObjectPath *path, const char *key) {
    CMPIStatus status{CMPI_RC_OK, nullptr};
    return stringOf(path->ft->getKey(path, key, &status)).value_or("<none>");
}

std::string classOf(const CMPIObjectPath *path) {
    CMPIString *name = path->ft->getClassName(path, nullptr);
    return name->ft->getCharPtr(name, nullptr);
}

const CMPIObjectPath *refKeyOf(const CMPIObjectPath *path, const char *key) {
    CMPIStatus status{CMPI_RC_OK, nullptr};
    CMPIData data = path->ft->getKey(path, key, &status);
    return data.type == CMPI_ref ? data.value.ref : nullptr;
}

std::string messageOf(const CMPIStatus &status) {
    return status.msg != nullptr ? status.msg->ft->getCharPtr(status.msg, nullptr) : "";
}

class ScratchFile {
public:
    ScratchFile(const std::string &name, const std::string &content) {
        path_ = (std::filesystem::temp_directory_path() / (name + "-" + std::to_string(getpid()))).string();
        std::ofstream(path_) << content;
        std::filesystem::permissions(path_, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }
    ~ScratchFile() { std::remove(path_.c_str()); }
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

std::string registryEntry(const std::string &name, const kavel::array::Simulator &array) {
    return "[storage-system.\"" + name + "\"]\naddress = \"" + array.address() + "\"\nport = " +
           std::to_string(array.port()) + "\ntransport = \"http\"\nuser = \"" + array.user() + "\"\npassword = \"" +
           array.password() + "\"\n";
}

class Framework : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        array_ = new kavel::array::Simulator();
        array_->start();
        array_->seedLun({"/vol/vol0/lun0", "uuid-lun0", 1 << 20, ""});
        registry_ = new ScratchFile("framework-registry.toml",
                                    registryEntry(firstSystem, *array_) + registryEntry(secondSystem, *array_));
        char *error = nullptr;
        ASSERT_EQ(kavelRegistryLoad(registry_->path().c_str(), &error), 0) << (error ? error : "");
        library_ = dlopen(KAVEL_FRAMEWORK_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(library_, nullptr) << dlerror();
    }

    static void TearDownTestSuite() {
        if (library_ != nullptr) dlclose(library_);
        delete registry_;
        delete array_;
    }

    void SetUp() override {
        ASSERT_NE(library_, nullptr);
        scope_.emplace(broker_.beginCall());
        context_ = broker_.newContext(nameSpace);
        auto createInstance = reinterpret_cast<InstanceFactory>(dlsym(library_, "KAVEL_CCSProvider_Create_InstanceMI"));
        auto createMethod = reinterpret_cast<MethodFactory>(dlsym(library_, "KAVEL_CCSProvider_Create_MethodMI"));
        auto createAssociation =
            reinterpret_cast<AssociationFactory>(dlsym(library_, "KAVEL_CCSProvider_Create_AssociationMI"));
        ASSERT_TRUE(createInstance && createMethod && createAssociation);
        CMPIStatus status{CMPI_RC_OK, nullptr};
        instanceMI_ = createInstance(broker_.cmpi(), context_, &status);
        methodMI_ = createMethod(broker_.cmpi(), context_, &status);
        associationMI_ = createAssociation(broker_.cmpi(), context_, &status);
        ASSERT_TRUE(instanceMI_ && methodMI_ && associationMI_) << messageOf(status);
    }

    void TearDown() override {
        if (instanceMI_ != nullptr) instanceMI_->ft->cleanup(instanceMI_, context_, true);
        if (methodMI_ != nullptr) methodMI_->ft->cleanup(methodMI_, context_, true);
        if (associationMI_ != nullptr) associationMI_->ft->cleanup(associationMI_, context_, true);
        scope_.reset();
    }

    CMPIObjectPath *classPath(const std::string &className) { return broker_.newObjectPath(nameSpace, className); }

    CMPIObjectPath *systemPath(const std::string &name) {
        return broker_.newObjectPath(nameSpace, systemClass, {{"CreationClassName", systemClass}, {"Name", name}});
    }

    CMPIObjectPath *servicePath(const std::string &systemName) {
        return broker_.newObjectPath(nameSpace, serviceClass,
                                     {{"Name", systemName},
                                      {"SystemCreationClassName", systemClass},
                                      {"SystemName", systemName},
                                      {"CreationClassName", serviceClass}});
    }

    std::vector<const CMPIObjectPath *> enumerateNames(const std::string &className, CMPIStatus &status) {
        kavel::broker::Result result = broker_.newResult();
        status = instanceMI_->ft->enumerateInstanceNames(instanceMI_, context_, result.cmpi(), classPath(className));
        return result.objectPaths();
    }

    static kavel::array::Simulator *array_;
    static ScratchFile *registry_;
    static void *library_;
    Broker broker_;
    std::optional<Broker::CallScope> scope_;
    CMPIContext *context_ = nullptr;
    CMPIInstanceMI *instanceMI_ = nullptr;
    CMPIMethodMI *methodMI_ = nullptr;
    CMPIAssociationMI *associationMI_ = nullptr;
};

kavel::array::Simulator *Framework::array_ = nullptr;
ScratchFile *Framework::registry_ = nullptr;
void *Framework::library_ = nullptr;

TEST(FrameworkLibrary, ExportsOnlyTheThreeFactories) {
    FILE *listing = popen("nm -D --defined-only '" KAVEL_FRAMEWORK_LIBRARY "'", "r");
    ASSERT_NE(listing, nullptr);
    std::set<std::string> functions;
    char line[1024];
    while (std::fgets(line, sizeof line, listing) != nullptr) {
        char type = 0;
        char name[900] = "";
        if (std::sscanf(line, "%*s %c %899s", &type, name) == 2 && (type == 'T' || type == 'W' || type == 'D' ||
                                                                     type == 'B' || type == 'V' || type == 'i'))
            functions.insert(name);
    }
    pclose(listing);
    functions.erase("_init");
    functions.erase("_fini");
    EXPECT_EQ(functions, (std::set<std::string>{"KAVEL_CCSProvider_Create_AssociationMI",
                                                "KAVEL_CCSProvider_Create_InstanceMI",
                                                "KAVEL_CCSProvider_Create_MethodMI"}));
}

TEST_F(Framework, EnumeratesEachClassOncePerConfiguredStorageSystem) {
    struct Case {
        const char *requested;
        const char *answeredClass;
    } cases[] = {
        {systemClass, systemClass},
        {serviceClass, serviceClass},
        {hostingClass, hostingClass},
        {"CIM_ComputerSystem", systemClass},         // a superclass answers with its served subclass
        {"cim_controllerconfigurationservice", serviceClass},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.requested);
        CMPIStatus status;
        std::vector<const CMPIObjectPath *> paths = enumerateNames(c.requested, status);
        ASSERT_EQ(status.rc, CMPI_RC_OK) << messageOf(status);
        ASSERT_EQ(paths.size(), 2u);
        std::set<std::string> systems;
        for (const CMPIObjectPath *path : paths) {
            EXPECT_EQ(classOf(path), c.answeredClass);
            if (c.answeredClass == systemClass) systems.insert(keyOf(path, "Name"));
            else if (c.answeredClass == serviceClass) systems.insert(keyOf(path, "SystemName"));
            else {
                const CMPIObjectPath *system = refKeyOf(path, "Antecedent");
                const CMPIObjectPath *service = refKeyOf(path, "Dependent");
                ASSERT_TRUE(system && service);
                EXPECT_EQ(keyOf(system, "Name"), keyOf(service, "SystemName"));
                systems.insert(keyOf(system, "Name"));
            }
        }
        EXPECT_EQ(systems, (std::set<std::string>{firstSystemName, secondSystemName}));
    }
    CMPIStatus status;
    EXPECT_TRUE(enumerateNames("CIM_StorageVolume", status).empty());
    EXPECT_EQ(status.rc, CMPI_RC_OK);
}

TEST_F(Framework, StorageSystemInstancesCarryTheirRegistryNameAndHonourThePropertyList) {
    kavel::broker::Result all = broker_.newResult();
    CMPIStatus status =
        instanceMI_->ft->enumerateInstances(instanceMI_, context_, all.cmpi(), classPath(systemClass), nullptr);
    ASSERT_EQ(status.rc, CMPI_RC_OK);
    ASSERT_EQ(all.instances().size(), 2u);
    std::set<std::string> elementNames;
    for (const CMPIInstance *instance : all.instances()) {
        elementNames.insert(stringOf(instance->ft->getProperty(instance, "ElementName", nullptr)).value_or(""));
        EXPECT_EQ(stringOf(instance->ft->getProperty(instance, "CreationClassName", nullptr)), systemClass);
    }
    EXPECT_EQ(elementNames, (std::set<std::string>{firstSystem, secondSystem}));

    const char *onlyElementName[] = {"ElementName", nullptr};
    kavel::broker::Result some = broker_.newResult();
    status = instanceMI_->ft->getInstance(instanceMI_, context_, some.cmpi(), systemPath(secondSystemName),
                                          onlyElementName);
    ASSERT_EQ(status.rc, CMPI_RC_OK) << messageOf(status);
    ASSERT_EQ(some.instances().size(), 1u);
    const CMPIInstance *instance = some.instances()[0];
    EXPECT_EQ(stringOf(instance->ft->getProperty(instance, "ElementName", nullptr)), secondSystem);
    CMPIStatus absent{CMPI_RC_OK, nullptr};
    instance->ft->getProperty(instance, "Caption", &absent);
    EXPECT_NE(absent.rc, CMPI_RC_OK);
}

TEST_F(Framework, GetInstanceAnswersEachServedClassAndRefusesStrangers) {
    CMPIObjectPath *hosting = broker_.newObjectPath(nameSpace, hostingClass);
    CMPIValue value;
    value.ref = systemPath(firstSystemName);
    hosting->ft->addKey(hosting, "Antecedent", &value, CMPI_ref);
    value.ref = servicePath(firstSystemName);
    hosting->ft->addKey(hosting, "Dependent", &value, CMPI_ref);
    CMPIObjectPath *crossed = broker_.newObjectPath(nameSpace, hostingClass);
    value.ref = systemPath(firstSystemName);
    crossed->ft->addKey(crossed, "Antecedent", &value, CMPI_ref);
    value.ref = servicePath(secondSystemName);
    crossed->ft->addKey(crossed, "Dependent", &value, CMPI_ref);

    struct Case {
        const char *what;
        CMPIObjectPath *path;
        CMPIrc rc;
    } cases[] = {
        {"storage system", systemPath(firstSystemName), CMPI_RC_OK},
        {"unconfigured storage system", systemPath("KAVEL:elsewhere"), CMPI_RC_ERR_NOT_FOUND},
        {"service", servicePath(secondSystemName), CMPI_RC_OK},
        {"service of an unconfigured system", servicePath("KAVEL:elsewhere"), CMPI_RC_ERR_NOT_FOUND},
        {"hosting association", hosting, CMPI_RC_OK},
        {"system with another system's service", crossed, CMPI_RC_ERR_NOT_FOUND},
        {"class not served", broker_.newObjectPath(nameSpace, "CIM_StorageVolume", {{"DeviceID", "x"}}),
         CMPI_RC_ERR_NOT_FOUND},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        kavel::broker::Result result = broker_.newResult();
        CMPIStatus status = instanceMI_->ft->getInstance(instanceMI_, context_, result.cmpi(), c.path, nullptr);
        EXPECT_EQ(status.rc, c.rc) << messageOf(status);
        EXPECT_EQ(result.instances().size(), c.rc == CMPI_RC_OK ? 1u : 0u);
    }
}

TEST_F(Framework, AssociatorsFollowTheHostingAssociationBothWaysAndHonourTheFilters) {
    struct Case {
        const char *what;
        bool fromSystem;
        const char *assocClass, *resultClass, *role, *resultRole;
        size_t expected;
    } cases[] = {
        {"system to service", true, nullptr, nullptr, nullptr, nullptr, 1},
        {"system to service, all filters", true, "CIM_HostedService", "CIM_Service", "antecedent", "Dependent", 1},
        {"system, wrong role", true, nullptr, nullptr, "Dependent", nullptr, 0},
        {"system, wrong result role", true, nullptr, nullptr, nullptr, "Antecedent", 0},
        {"system, wrong result class", true, nullptr, "CIM_System", nullptr, nullptr, 0},
        {"system, other association", true, "CIM_SystemDevice", nullptr, nullptr, nullptr, 0},
        {"service to system", false, nullptr, nullptr, nullptr, nullptr, 1},
        {"service to system, all filters", false, hostingClass, "CIM_ComputerSystem", "Dependent", "Antecedent", 1},
        {"service, wrong role", false, nullptr, nullptr, "Antecedent", nullptr, 0},
        {"service, wrong result class", false, nullptr, serviceClass, nullptr, nullptr, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        CMPIObjectPath *source = c.fromSystem ? systemPath(secondSystemName) : servicePath(secondSystemName);
        kavel::broker::Result names = broker_.newResult();
        CMPIStatus status = associationMI_->ft->associatorNames(associationMI_, context_, names.cmpi(), source,
                                                                c.assocClass, c.resultClass, c.role, c.resultRole);
        ASSERT_EQ(status.rc, CMPI_RC_OK) << messageOf(status);
        ASSERT_EQ(names.objectPaths().size(), c.expected);
        kavel::broker::Result instances = broker_.newResult();
        status = associationMI_->ft->associators(associationMI_, context_, instances.cmpi(), source, c.assocClass,
                                                 c.resultClass, c.role, c.resultRole, nullptr);
        ASSERT_EQ(status.rc, CMPI_RC_OK) << messageOf(status);
        ASSERT_EQ(instances.instances().size(), c.expected);
        if (c.expected == 0) continue;
        const CMPIObjectPath *found = names.objectPaths()[0];
        EXPECT_EQ(classOf(found), c.fromSystem ? serviceClass : systemClass);
        EXPECT_EQ(keyOf(found, c.fromSystem ? "SystemName" : "Name"), secondSystemName);
    }
    // Objects of storage systems that are not configured have no associations, and that is no error.
    for (CMPIObjectPath *stranger : {systemPath("KAVEL:elsewhere"), servicePath("KAVEL:elsewhere")}) {
        kavel::broker::Result names = broker_.newResult();
        CMPIStatus status = associationMI_->ft->associatorNames(associationMI_, context_, names.cmpi(), stranger,
                                                                nullptr, nullptr, nullptr, nullptr);
        EXPECT_EQ(status.rc, CMPI_RC_OK) << messageOf(status);
        EXPECT_TRUE(names.objectPaths().empty());
    }
}

TEST_F(Framework, ReferencesNameTheHostingAssociationFromEitherEnd) {
    struct Case {
        const char *what;
        bool fromSystem;
        const char *resultClass, *role;
        size_t expected;
    } cases[] = {
        {"from system", true, nullptr, nullptr, 1},
        {"from system as antecedent", true, "CIM_Dependency", "Antecedent", 1},
        {"from system as dependent", true, nullptr, "Dependent", 0},
        {"from service as dependent", false, hostingClass, "dependent", 1},
        {"from service, other association", false, "CIM_ServiceAffectsElement", nullptr, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        CMPIObjectPath *source = c.fromSystem ? systemPath(firstSystemName) : servicePath(firstSystemName);
        kavel::broker::Result names = broker_.newResult();
        CMPIStatus status = associationMI_->ft->referenceNames(associationMI_, context_, names.cmpi(), source,
                                                               c.resultClass, c.role);
        ASSERT_EQ(status.rc, CMPI_RC_OK) << messageOf(status);
        ASSERT_EQ(names.objectPaths().size(), c.expected);
        kavel::broker::Result instances = broker_.newResult();
        status = associationMI_->ft->references(associationMI_, context_, instances.cmpi(), source, c.resultClass,
                                                c.role, nullptr);
        ASSERT_EQ(status.rc, CMPI_RC_OK) << messageOf(status);
        ASSERT_EQ(instances.instances().size(), c.expected);
        if (c.expected == 0) continue;
        const CMPIObjectPath *hosting = names.objectPaths()[0];
        EXPECT_EQ(classOf(hosting), hostingClass);
        EXPECT_EQ(keyOf(refKeyOf(hosting, "Antecedent"), "Name"), firstSystemName);
        EXPECT_EQ(keyOf(refKeyOf(hosting, "Dependent"), "SystemName"), firstSystemName);
    }
}

TEST_F(Framework, InvokeMethodReturnsTheLibrarysValueAndOutputArgument) {
    array_->reset();
    array_->seedLun({"/vol/vol0/lun0", "uuid-lun0", 1 << 20, ""});
    CMPIArgs *in = broker_.newArgs();
    CMPIArgs *out = broker_.newArgs();
    kavel::broker::setArg(in, "LUNames", broker_.newStringArray({"uuid-lun0"}));
    kavel::broker::setArg(in, "InitiatorPortIDs", broker_.newStringArray({"iqn.1994-05.com.example:host1"}));
    kavel::broker::Result result = broker_.newResult();
    CMPIStatus status = methodMI_->ft->invokeMethod(methodMI_, context_, result.cmpi(), servicePath(firstSystemName),
                                                    "ExposePaths", in, out);
    ASSERT_EQ(status.rc, CMPI_RC_OK) << messageOf(status);
    ASSERT_EQ(result.items().size(), 1u);
    EXPECT_EQ(result.items()[0].type, CMPI_uint32);
    EXPECT_EQ(result.items()[0].value.uint32, 0u);
    CMPIData controllers = out->ft->getArg(out, "ProtocolControllers", nullptr);
    ASSERT_EQ(controllers.type, CMPI_refA);
    EXPECT_EQ(controllers.value.array->ft->getSize(controllers.value.array, nullptr), 1u);
    kavel::array::State state = array_->dump();
    ASSERT_EQ(state.groups.size(), 1u);
    EXPECT_EQ(state.groups[0].members, std::vector<std::string>{"iqn.1994-05.com.example:host1"});
    ASSERT_EQ(state.maps.size(), 1u);
    EXPECT_EQ(state.maps[0].path, "/vol/vol0/lun0");
}

TEST_F(Framework, MethodsOutsideTheServiceAndUnsupportedMethods) {
    kavel::broker::Result unsupported = broker_.newResult();
    CMPIStatus status = methodMI_->ft->invokeMethod(methodMI_, context_, unsupported.cmpi(),
                                                    servicePath(firstSystemName), "StartService", broker_.newArgs(),
                                                    broker_.newArgs());
    EXPECT_EQ(status.rc, CMPI_RC_OK) << messageOf(status);
    ASSERT_EQ(unsupported.items().size(), 1u);
    EXPECT_EQ(unsupported.items()[0].value.uint32, 1u);

    kavel::broker::Result onSystem = broker_.newResult();
    status = methodMI_->ft->invokeMethod(methodMI_, context_, onSystem.cmpi(), systemPath(firstSystemName),
                                         "RequestStateChange", broker_.newArgs(), broker_.newArgs());
    EXPECT_EQ(status.rc, CMPI_RC_ERR_NOT_SUPPORTED);
    EXPECT_TRUE(onSystem.items().empty());
}

TEST_F(Framework, ErrorsOfTheLibraryReachTheObjectManager) {
    kavel::broker::Result result = broker_.newResult();
    CMPIObjectPath *wrongKeys = broker_.newObjectPath(
        nameSpace, serviceClass, {{"Name", "KAVEL:other"}, {"SystemName", firstSystemName}});
    CMPIStatus status = methodMI_->ft->invokeMethod(methodMI_, context_, result.cmpi(), wrongKeys, "HidePaths",
                                                    broker_.newArgs(), broker_.newArgs());
    EXPECT_EQ(status.rc, CMPI_RC_ERR_NOT_FOUND);
    EXPECT_EQ(messageOf(status), "KAVEL_ControllerConfigurationService Instance not found");
    EXPECT_TRUE(result.items().empty());
}

TEST(FrameworkLoading, AMissingProviderLibraryFailsTheFactoryWithItsPath) {
    Broker broker;
    auto scope = broker.beginCall();
    setenv("KAVEL_CCS_IMPL", "/nonexistent/libcontrollerconfigserviceimpl.so", 1);
    void *library = dlopen(KAVEL_FRAMEWORK_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr);
    auto create = reinterpret_cast<InstanceFactory>(dlsym(library, "KAVEL_CCSProvider_Create_InstanceMI"));
    CMPIStatus status{CMPI_RC_OK, nullptr};
    CMPIInstanceMI *mi = create(broker.cmpi(), broker.newContext(nameSpace), &status);
    unsetenv("KAVEL_CCS_IMPL");
    EXPECT_EQ(mi, nullptr);
    EXPECT_EQ(status.rc, CMPI_RC_ERR_FAILED);
    EXPECT_NE(messageOf(status).find("/nonexistent/libcontrollerconfigserviceimpl.so"), std::string::npos);
    dlclose(library);
}

} // namespace
