// HTTPS settings: the TLS priorities reach the listener, a bad priority string or an unguarded private key
// stops the start before any listener opens.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "server/logins/users.h"
#include "server/testing/test_support.h"

namespace kavel::cimom::testing {
namespace {

// libcurl keeps the lowest version in the low bits and the highest in the high bits, so the two
// are joined with an or. CURL_SSLVERSION_TLSv1_2 alone would mean 1.2 or later and let the client
// move up to 1.3.
constexpr long only(long version, long max) { return version | max; }
const long tls12 = only(CURL_SSLVERSION_TLSv1_2, CURL_SSLVERSION_MAX_TLSv1_2);
const long tls13 = only(CURL_SSLVERSION_TLSv1_3, CURL_SSLVERSION_MAX_TLSv1_3);

ServerConfig httpsConfig(const TempDir &dir, const Certificate &made) {
    ServerConfig config = testConfig(dir);
    config.http = false;
    // Port 0 lets the system pick a free port; the test asks httpsPort() which one it became.
    config.httpsPort = 0;
    config.certificateFile = made.certificate.string();
    config.privateKeyFile = made.key.string();
    return config;
}

TEST(Tls, ThePrioritySettingDecidesWhichClientsGetIn) {
    TempDir dir;
    Certificate made = makeCertificate(dir);
    struct Case {
        const char *priorities;  // nullptr: the default
        long clientVersions;
        bool served;
    };
    // The default has to serve both versions, while each restricted string is tried with the one
    // version it leaves out.
    for (const Case &c : std::vector<Case>{
             {nullptr, tls13, true},
             {nullptr, tls12, true},
             {"NORMAL:-VERS-ALL:+VERS-TLS1.2", tls13, false},
             {"NORMAL:-VERS-ALL:+VERS-TLS1.3", tls12, false},
         }) {
        SCOPED_TRACE(c.priorities ? c.priorities : "default");
        ServerConfig config = httpsConfig(dir, made);
        if (c.priorities) config.tlsPriorities = c.priorities;
        CimServer server(config);
        server.start();
        HttpRequest request;
        request.caFile = made.certificate.string();
        request.tlsVersions = c.clientVersions;
        request.body = intrinsicBody("EnumerateClassNames", "");
        request.headers = {"CIMOperation: MethodCall", "CIMMethod: EnumerateClassNames", "CIMObject: root/test"};
        if (c.served) {
            EXPECT_EQ(httpCall(server.httpsPort(), request).status, 200);
        } else {
            // A refused handshake leaves no HTTP status to compare, so the refusal shows as the
            // exception from httpCall.
            EXPECT_THROW(httpCall(server.httpsPort(), request), std::runtime_error);
        }
    }
}

TEST(Tls, NoListenerOpensWhenHttpsCannotStart) {
    TempDir dir;
    Certificate made = makeCertificate(dir);
    struct Case {
        const char *what;
        const char *priorities;
        mode_t keyMode;
        const char *message;
    };
    // Each case spoils one thing: the first two keep the default priorities and loosen the key's
    // mode, the third has a 0600 key and a wrong string. The message fragment then shows which
    // check stopped the start.
    for (const Case &c : std::vector<Case>{
             {"a key others can read", kDefaultTlsPriorities, 0644, "private key file"},
             {"a key its group can read", kDefaultTlsPriorities, 0640, "private key file"},
             {"a misspelt priority string", "SECURE128:+VERS-TLS9.9", 0600, "at \"+VERS-TLS9.9\""},
         }) {
        SCOPED_TRACE(c.what);
        ServerConfig config = httpsConfig(dir, made);
        config.http = true;  // the plain listener would open first
        config.tlsPriorities = c.priorities;
        // The cases share one key file, so each sets its mode anew, before start() looks at it.
        chmod(made.key.c_str(), c.keyMode);
        CimServer server(config);
        try {
            server.start();
            // ADD_FAILURE does not throw, so the port check below still runs after an unexpected
            // start.
            ADD_FAILURE() << "started";
        } catch (const std::exception &error) {
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
        }
        EXPECT_EQ(server.httpPort(), 0) << "the HTTP listener opened";
    }
}

}  // namespace
}  // namespace kavel::cimom::testing
