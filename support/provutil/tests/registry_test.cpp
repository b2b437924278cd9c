// The storage-system registry: the file format, its refusals, reloads, lazy loading and the filer records.
#include "broker_fixture.h"
#include "temp_files.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr const char *secret = "s3cret-XYZ";

struct LoadResult {
    int rc;
    std::string error;
};

LoadResult load(const std::string &path) {
    char *error = nullptr;
    int rc = kavelRegistryLoad(path.c_str(), &error);
    LoadResult result{rc, error != nullptr ? error : ""};
    wsifree(error);
    return result;
}

std::string system(const std::string &name, const std::string &settings) {
    return "[storage-system." + name + "]\n" + settings;
}

const std::string baseSettings = "address = \"192.0.2.1\"\nport = 8443\nuser = \"admin\"\n";
const std::string inlinePassword = std::string("password = \"") + secret + "\"\n";

struct FilerDeleter {
    void operator()(KAVELFiler *filer) const { freeFiler(filer); }
};
using FilerPtr = std::unique_ptr<KAVELFiler, FilerDeleter>;

FilerPtr filerOf(const char *name, CMPIStatus &status) {
    status = {CMPI_RC_OK, nullptr};
    return FilerPtr(getFilerByName(&status, nullptr, nullptr, nullptr, name, 0));
}

TEST(Registry, LoadsEverySettingAndItsDefaults) {
    TempFolder folder;
    folder.write("zeta.pw", "from-file\n");
    std::string registry = folder.write(
        "systems.toml",
        system("zeta", "address = \"array.example\"\nport = 443\nuser = \"root\"\npassword-file = \"zeta.pw\"\n") +
            system("\"lab array/2\"", "address = \"127.0.0.1\"\nport = 8080\ntransport = \"http\"\nuser = "
                                      "\"admin\"\nverify-certificate = false\n" + inlinePassword));
    ASSERT_EQ(load(registry).error, "");

    ASSERT_EQ(kavelRegistryCount(), 2u);
    EXPECT_STREQ(kavelRegistryNameAt(0), "lab array/2");
    EXPECT_STREQ(kavelRegistryNameAt(1), "zeta");
    EXPECT_EQ(kavelRegistryNameAt(2), nullptr);

    CMPIStatus status;
    FilerPtr zeta = filerOf("zeta", status);
    ASSERT_NE(zeta, nullptr);
    EXPECT_EQ(status.rc, CMPI_RC_OK);
    EXPECT_STREQ(zeta->name, "zeta");
    EXPECT_STREQ(zeta->address, "array.example");
    EXPECT_EQ(zeta->port, 443u);
    EXPECT_STREQ(zeta->transport, "https");
    EXPECT_STREQ(zeta->user, "root");
    EXPECT_STREQ(zeta->password, "from-file");
    EXPECT_EQ(zeta->verifyCertificate, 1);

    FilerPtr lab = filerOf("lab array/2", status);
    ASSERT_NE(lab, nullptr);
    EXPECT_STREQ(lab->transport, "http");
    EXPECT_STREQ(lab->password, secret);
    EXPECT_EQ(lab->verifyCertificate, 0);
}

TEST(Registry, UnknownStorageSystemIsNotFound) {
    TempFolder folder;
    ASSERT_EQ(load(folder.write("systems.toml", system("array1", baseSettings + inlinePassword))).error, "");
    CMPIStatus status;
    for (const char *name : {"array2", "ARRAY1", "array1 ", ""}) {
        EXPECT_EQ(filerOf(name, status), nullptr) << name;
        EXPECT_EQ(status.rc, CMPI_RC_ERR_NOT_FOUND) << name;
    }
    EXPECT_EQ(filerOf(nullptr, status), nullptr);
    EXPECT_EQ(status.rc, CMPI_RC_ERR_INVALID_PARAMETER);
}

class RegistryMessages : public BrokerTest {};

TEST_F(RegistryMessages, UnknownStorageSystemIsNamedAndAFailedLoadSaysWhy) {
    TempFolder folder;
    ASSERT_EQ(load(folder.write("systems.toml", system("array1", baseSettings + inlinePassword))).error, "");
    EXPECT_EQ(getFilerByName(&status, mb, nullptr, nullptr, "array 9", 0), nullptr);
    EXPECT_EQ(status.rc, CMPI_RC_ERR_NOT_FOUND);
    EXPECT_EQ(message(), "Storage system \"array 9\" is not configured");
}

// Runs in a fresh process: the registry loads lazily from a world-readable file holding a password.
int notFoundAfterRefusedLazyLoad() {
    TempFolder folder;
    std::string registry = folder.write("systems.toml", system("array1", baseSettings + inlinePassword), 0644);
    setenv("KAVEL_STORAGE_SYSTEMS", registry.c_str(), 1);
    kavel::broker::Broker broker;
    auto scope = broker.beginCall();
    CMPIStatus status{CMPI_RC_OK, nullptr};
    KAVELFiler *filer = getFilerByName(&status, broker.cmpi(), nullptr, nullptr, "array1", 0);
    std::string text = status.msg ? status.msg->ft->getCharPtr(status.msg, nullptr) : "";
    bool named = text.rfind("Storage system \"array1\" is not configured (Storage-system registry " + registry +
                                ": holds passwords but has mode 0644",
                            0) == 0;
    bool secretKept = text.find(secret) == std::string::npos;
    return filer == nullptr && status.rc == CMPI_RC_ERR_NOT_FOUND && named && secretKept ? 0 : 1;
}

TEST(RegistryMessagesDeathTest, NotFoundAfterARefusedLazyLoadSaysWhy) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(notFoundAfterRefusedLazyLoad()), testing::ExitedWithCode(0), "");
}

struct Refusal {
    const char *what;
    std::string text;
    mode_t mode;
    const char *expected;
};

TEST(Registry, RefusesUnsafeOrMalformedFilesAndNeverQuotesAPassword) {
    TempFolder folder;
    folder.write("open.pw", std::string(secret) + "\n", 0644);
    folder.write("group.pw", secret, 0640);
    folder.write("empty.pw", "", 0600);
    const std::vector<Refusal> refusals = {
        {"inline password, world-readable", system("a", baseSettings + inlinePassword), 0644,
         "holds passwords but has mode 0644"},
        {"inline password, group-readable", system("a", baseSettings + inlinePassword), 0640, "mode 0640"},
        {"password file readable by others", system("a", baseSettings + "password-file = \"open.pw\"\n"), 0600,
         "open.pw has mode 0644"},
        {"password file readable by the group", system("a", baseSettings + "password-file = \"group.pw\"\n"),
         0600, "group.pw has mode 0640"},
        {"empty password file", system("a", baseSettings + "password-file = \"empty.pw\"\n"), 0600, "is empty"},
        {"missing password file", system("a", baseSettings + "password-file = \"none.pw\"\n"), 0600,
         "cannot be opened"},
        {"plain HTTP to a remote address", system("a", baseSettings + inlinePassword + "transport = \"http\"\n"),
         0600, "loopback"},
        {"unknown transport", system("a", baseSettings + inlinePassword + "transport = \"ftp\"\n"), 0600,
         "transport must be \"https\" or \"http\""},
        {"port out of range", system("a", "address = \"h\"\nport = 70000\nuser = \"u\"\n" + inlinePassword), 0600,
         "port 70000"},
        {"port missing", system("a", "address = \"h\"\nuser = \"u\"\n" + inlinePassword), 0600, "port is missing"},
        {"address missing", system("a", "port = 1\nuser = \"u\"\n" + inlinePassword), 0600, "address is missing"},
        {"user missing", system("a", "address = \"h\"\nport = 1\n" + inlinePassword), 0600, "user is missing"},
        {"both passwords", system("a", baseSettings + inlinePassword + "password-file = \"x\"\n"), 0600,
         "exactly one of password and password-file"},
        {"no password", system("a", baseSettings), 0600, "exactly one of password and password-file"},
        {"empty password", system("a", baseSettings + "password = \"\"\n"), 0600, "password is empty"},
        {"misspelt setting", system("a", baseSettings + inlinePassword + "pasword = \"x\"\n"), 0600,
         "systems.toml:6: unknown setting \"pasword\""},
        {"snake_case setting", system("a", baseSettings + inlinePassword + "verify_certificate = false\n"), 0600,
         "systems.toml:6: unknown setting \"verify_certificate\" in [storage-system \"a\"] (settings are spelled "
         "with hyphens: \"verify-certificate\")"},
        {"wrong type", system("a", baseSettings + inlinePassword + "verify-certificate = \"yes\"\n"), 0600,
         "verify-certificate must be true or false"},
        {"other top-level table", "[storage-systems.a]\n" + baseSettings + inlinePassword, 0600,
         "systems.toml:1: unknown top-level setting \"storage-systems\""},
        {"syntax error on a password line", system("a", baseSettings + "password = \"" + secret + "\n"), 0600,
         "systems.toml:5:23: syntax error on a line that sets a password"},
    };
    for (const Refusal &refusal : refusals) {
        std::string registry = folder.write("systems.toml", refusal.text, refusal.mode);
        LoadResult result = load(registry);
        EXPECT_NE(result.rc, 0) << refusal.what;
        EXPECT_NE(result.error.find(refusal.expected), std::string::npos) << refusal.what << ": " << result.error;
        EXPECT_NE(result.error.find(registry), std::string::npos) << refusal.what << ": " << result.error;
        EXPECT_EQ(result.error.find(secret), std::string::npos) << refusal.what << ": " << result.error;
    }
}

TEST(Registry, PlainHttpOnlyToLoopbackAddresses) {
    TempFolder folder;
    struct Case {
        const char *address;
        bool allowed;
    };
    for (const Case &c : std::vector<Case>{{"127.0.0.1", true}, {"127.8.9.10", true}, {"::1", true},
                                           {"localhost", true}, {"LocalHost", true}, {"::ffff:127.0.0.1", true},
                                           {"128.0.0.1", false}, {"10.0.0.1", false}, {"0.0.0.0", false},
                                           {"::", false}, {"::ffff:10.0.0.1", false}, {"localhost.evil.example", false},
                                           {"127.0.0.1.example", false}}) {
        std::string registry = folder.write(
            "systems.toml", system("a", std::string("address = \"") + c.address + "\"\nport = 80\nuser = \"u\"\n" +
                                            "transport = \"http\"\n" + inlinePassword));
        LoadResult result = load(registry);
        EXPECT_EQ(result.rc == 0, c.allowed) << c.address << ": " << result.error;
    }
}

TEST(Registry, OwnerOnlyPasswordFilesAllowAReadableRegistry) {
    TempFolder folder;
    folder.write("a.pw", secret, 0400);
    std::string registry = folder.write("systems.toml", system("a", baseSettings + "password-file = \"" +
                                                                         folder.path() + "/a.pw\"\n"),
                                        0644);
    EXPECT_EQ(load(registry).error, "");
    EXPECT_EQ(kavelRegistryCount(), 1u);
}

TEST(Registry, FailedLoadKeepsTheRegistryBefore) {
    TempFolder folder;
    ASSERT_EQ(load(folder.write("good.toml", system("kept", baseSettings + inlinePassword))).error, "");
    LoadResult missing = load(folder.path() + "/missing.toml");
    EXPECT_NE(missing.rc, 0);
    EXPECT_NE(missing.error.find("missing.toml: cannot be opened"), std::string::npos) << missing.error;
    EXPECT_NE(load(folder.write("bad.toml", "[storage-system.x\n")).rc, 0);
    ASSERT_EQ(kavelRegistryCount(), 1u);
    EXPECT_STREQ(kavelRegistryNameAt(0), "kept");
}

TEST(Registry, EmptyFileIsAnEmptyRegistry) {
    TempFolder folder;
    ASSERT_EQ(load(folder.write("systems.toml", "# no storage systems yet\n")).error, "");
    EXPECT_EQ(kavelRegistryCount(), 0u);
    EXPECT_EQ(kavelRegistryNameAt(0), nullptr);
}

TEST(Registry, NamesHandedOutOutliveAReload) {
    TempFolder folder;
    ASSERT_EQ(load(folder.write("a.toml", system("alpha", baseSettings + inlinePassword))).error, "");
    const char *alpha = kavelRegistryNameAt(0);
    ASSERT_EQ(load(folder.write("b.toml", system("beta", baseSettings + inlinePassword))).error, "");
    EXPECT_STREQ(alpha, "alpha");
    EXPECT_STREQ(kavelRegistryNameAt(0), "beta");
}

// Runs in a fresh process: nothing is loaded until the first look-up.
int lazyLoadRetriesUntilTheFileIsFixed() {
    TempFolder folder;
    std::string registry = folder.path() + "/systems.toml";
    setenv("KAVEL_STORAGE_SYSTEMS", registry.c_str(), 1);
    bool emptyWhileMissing = kavelRegistryCount() == 0;
    folder.write("systems.toml", system("lazy", baseSettings + inlinePassword));
    bool loadedOnceFixed = kavelRegistryCount() == 1 && std::strcmp(kavelRegistryNameAt(0), "lazy") == 0;
    return emptyWhileMissing && loadedOnceFixed ? 0 : 1;
}

TEST(RegistryDeathTest, LoadsLazilyFromTheEnvironmentAndRetriesUntilTheFileIsFixed) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(lazyLoadRetriesUntilTheFileIsFixed()), testing::ExitedWithCode(0), "");
}

TEST(Registry, ConcurrentLookUpsAndReloads) {
    TempFolder folder;
    std::string first = folder.write("a.toml", system("shared", baseSettings + inlinePassword));
    std::string second = folder.write("b.toml", system("shared", "address = \"127.0.0.1\"\nport = 9\nuser = "
                                                                 "\"u\"\n" + inlinePassword));
    ASSERT_EQ(load(first).error, "");
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                CMPIStatus status;
                FilerPtr filer = filerOf("shared", status);
                if (filer == nullptr || kavelRegistryNameAt(0) == nullptr) ++failures;
            }
        });
    threads.emplace_back([&] {
        for (int i = 0; i < 100; ++i)
            if (load(i % 2 ? first : second).rc != 0) ++failures;
    });
    for (std::thread &thread : threads) thread.join();
    EXPECT_EQ(failures, 0);
}

} // namespace
