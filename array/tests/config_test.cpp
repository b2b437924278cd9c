// The daemon's configuration file and HTTPS.
#include <gtest/gtest.h>

#include "api_client.h"
#include "config.h"
#include "subprocess.h"
#include "simulator.h"

namespace kavel::array::testing {
namespace {

TEST(ConfigTest, ReadsEverySetting) {
    TempDir dir;
    std::string path = (dir / "array.toml").string();
    writeFile(path,
              "[auth]\nuser = \"ops\"\npassword = \"s3cret\"\n"
              "[system]\nname = \"array7\"\nid = \"sn7\"\n"
              "[server]\nlisten = \"127.0.0.2\"\nport = 8089\ncertificate = \"/c.pem\"\nprivate-key = \"/k.pem\"\n"
              "[log]\nlevel = \"debug\"\nfile = \"/var/log/a.log\"\n"
              "[tgt]\nenabled = true\ntgtadm = \"/usr/sbin/tgtadm\"\ncontrol-port = 7\n"
              "[tasks]\nzeroing-threshold = 1048576\nzeroing-rate = 2097152\nslow-milliseconds = 1500\nkept-seconds = 60\n",
              0600);
    DaemonConfig config = loadConfig(path);
    EXPECT_EQ(config.options.user, "ops");
    EXPECT_EQ(config.options.password, "s3cret");
    EXPECT_EQ(config.options.systemName, "array7");
    EXPECT_EQ(config.options.systemId, "sn7");
    EXPECT_EQ(config.options.listenAddress, "127.0.0.2");
    EXPECT_EQ(config.options.port, 8089);
    EXPECT_EQ(config.options.certificateFile, "/c.pem");
    EXPECT_EQ(config.options.keyFile, "/k.pem");
    EXPECT_EQ(config.log.level, "debug");
    EXPECT_EQ(config.log.file, "/var/log/a.log");
    EXPECT_TRUE(config.options.tgt.enabled);
    EXPECT_EQ(config.options.tgt.tgtadm, "/usr/sbin/tgtadm");
    EXPECT_EQ(config.options.tgt.controlPort, "7");
    EXPECT_EQ(config.options.tasks.zeroingThresholdBytes, 1048576u);
    EXPECT_EQ(config.options.tasks.zeroingBytesPerSecond, 2097152u);
    EXPECT_EQ(config.options.tasks.slowMilliseconds, 1500u);
    EXPECT_EQ(config.options.tasks.keptSeconds, 60u);
}

TEST(ConfigTest, RefusesWhatItCannotUse) {
    TempDir dir;
    std::string path = (dir / "array.toml").string();
    struct Case {
        const char *what;
        std::string content;
        unsigned mode;
        const char *message;
    };
    const std::vector<Case> cases = {
        {"group-readable", "[auth]\nuser = \"a\"\npassword = \"topsecret\"\n", 0640, "readable by its owner only"},
        {"world-readable", "[auth]\nuser = \"a\"\npassword = \"topsecret\"\n", 0604, "mode 0604"},
        {"no password", "[auth]\nuser = \"a\"\n", 0600, "auth.password"},
        {"empty password", "[auth]\nuser = \"a\"\npassword = \"\"\n", 0600, "auth.password"},
        {"port as text", "[auth]\nuser = \"a\"\npassword = \"topsecret\"\n[server]\nport = \"80\"\n", 0600, "server.port"},
        {"port too large", "[auth]\nuser = \"a\"\npassword = \"topsecret\"\n[server]\nport = 70000\n", 0600, "server.port"},
        {"not TOML", "[auth\n", 0600, "array.toml:1:6: "},
        {"password line malformed", "[auth]\nuser = \"a\"\npassword = \"topsecret\n", 0600,
         "array.toml:3:22: syntax error on a line that sets a password"},
        {"unknown setting", "[auth]\nuser = \"a\"\npassword = \"topsecret\"\n[server]\nkey = \"/k.pem\"\n", 0600,
         "array.toml:5: unknown setting \"key\" in [server]"},
        {"snake_case setting", "[auth]\nuser = \"a\"\npassword = \"topsecret\"\n[tgt]\ncontrol_port = 1\n", 0600,
         "array.toml:5: unknown setting \"control_port\" in [tgt] (settings are spelled with hyphens"},
    };
    for (const Case &c : cases) {
        writeFile(path, c.content, c.mode);
        try {
            loadConfig(path);
            ADD_FAILURE() << c.what << " was accepted";
        } catch (const std::runtime_error &error) {
            std::string message = error.what();
            EXPECT_NE(message.find(c.message), std::string::npos) << c.what << ": " << message;
            EXPECT_EQ(message.find("topsecret"), std::string::npos) << c.what << ": the password is never shown";
        }
    }
    EXPECT_THROW(loadConfig((dir / "missing.toml").string()), std::runtime_error);
}

TEST(HttpsTest, ServesOverTlsWithACheckedCertificate) {
    TempDir dir;
    std::string cert = (dir / "cert.pem").string();
    std::string key = (dir / "key.pem").string();
    std::string output;
    ASSERT_EQ(runCommand({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert, "-days",
                          "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"},
                         &output),
              0)
        << output;
    Options options;
    options.certificateFile = cert;
    options.keyFile = key;
    Simulator simulator(options);
    simulator.start();
    ASSERT_EQ(simulator.baseUrl().rfind("https://127.0.0.1:", 0), 0u) << simulator.baseUrl();

    ApiClient client(simulator);
    client.setCaFile(cert);
    Reply reply = client.call("system-info");
    EXPECT_TRUE(reply.passed) << reply.reason << reply.body;

    ApiClient untrusting(simulator);  // the system's CA list does not know the certificate
    EXPECT_TRUE(untrusting.call("system-info").transportFailed);

    ApiClient plain("http://127.0.0.1:" + std::to_string(simulator.port()), simulator.user(), simulator.password());
    EXPECT_FALSE(plain.call("system-info").passed);

    Options halfTls;
    halfTls.certificateFile = cert;
    Simulator refused(halfTls);
    EXPECT_THROW(refused.start(), std::runtime_error);
}

}  // namespace
}  // namespace kavel::array::testing
