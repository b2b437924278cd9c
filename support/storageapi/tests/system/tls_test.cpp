// HTTPS to the storage system: the certificate is checked unless checking is turned off.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/storageapi/tests/handles.h"
#include "simulator.h"
#include "storageapi.h"

namespace {

using namespace kavel::storageapi::testing;

// A self-signed certificate for 127.0.0.1 in a fresh temporary folder, made for this test only.
class TlsStorageSystemTest : public ::testing::Test {
protected:
    void SetUp() override {
        char folderTemplate[] = "/tmp/kavel-tls-XXXXXX";
        ASSERT_NE(mkdtemp(folderTemplate), nullptr);
        folder = folderTemplate;
        certificate = folder + "/cert.pem";
        const std::string key = folder + "/key.pem";
        pid_t child = fork();
        if (child == 0) {
            freopen("/dev/null", "w", stderr);  // openssl's progress dots
            execlp("openssl", "openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key.c_str(),
                   "-out", certificate.c_str(), "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                   "subjectAltName=IP:127.0.0.1", static_cast<char *>(nullptr));
            _exit(127);
        }
        int exitStatus = 0;
        waitpid(child, &exitStatus, 0);
        ASSERT_TRUE(WIFEXITED(exitStatus) && WEXITSTATUS(exitStatus) == 0) << "openssl could not make a certificate";
        kavel::array::Options options;
        options.certificateFile = certificate;
        options.keyFile = key;
        simulator = std::make_unique<kavel::array::Simulator>(options);
        simulator->start();
    }
    void TearDown() override {
        simulator.reset();
        unsetenv("KAVEL_STORAGE_CA_FILE");
        std::filesystem::remove_all(folder);
    }

    int systemInfoPasses(int verify, std::string *text = nullptr) {
        ServerPtr server(createServerInfo("127.0.0.1", simulator->port(), KAVEL_TRANSPORT_HTTPS,
                                          simulator->user().c_str(), simulator->password().c_str(), verify));
        ElementPtr request(createElement("system-info"));
        ElementPtr response(invokeServerElement(server.get(), request.get()));
        if (text) *text = errorText(response.get(), server.get());
        return checkResultStatus(response.get(), server.get(), request.get(), __FILE__, __LINE__);
    }

    std::string folder;
    std::string certificate;
    std::unique_ptr<kavel::array::Simulator> simulator;
};

TEST_F(TlsStorageSystemTest, UntrustedCertificateIsRefusedUnlessCheckingIsOff) {
    std::string text;
    EXPECT_EQ(systemInfoPasses(1, &text), 0);
    EXPECT_NE(text.find("certificate"), std::string::npos) << text;
    EXPECT_EQ(systemInfoPasses(0), 1);
}

TEST_F(TlsStorageSystemTest, TrustedCertificatePasses) {
    setenv("KAVEL_STORAGE_CA_FILE", certificate.c_str(), 1);
    EXPECT_EQ(systemInfoPasses(1), 1);
}

}  // namespace
