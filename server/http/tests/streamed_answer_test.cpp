// Long answers go out while their providers still return: chunked, well-formed when whole, ended by
// trailer fields when a provider fails midway, and given up (the provider stopped) when the client goes
// away or stops reading.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "server/testing/test_support.h"

namespace kavel::cimom::testing {
namespace {

constexpr const char *kWidgets = "<IPARAMVALUE NAME=\"ClassName\"><CLASSNAME NAME=\"TEST_Widget\"/></IPARAMVALUE>";
constexpr const char *kFirstWidget =
    "<IPARAMVALUE NAME=\"ObjectName\"><INSTANCENAME CLASSNAME=\"TEST_Widget\"><KEYBINDING NAME=\"Name\">"
    "<KEYVALUE>crowd-0</KEYVALUE></KEYBINDING></INSTANCENAME></IPARAMVALUE>";

// caFile: over HTTPS, trusting that certificate.
HttpAnswer callIn(uint16_t port, const std::string &nameSpace, const std::string &method,
                  const std::string &parameters, const std::string &caFile = "") {
    HttpRequest request;
    request.caFile = caFile;
    request.body = intrinsicBody(method, parameters, nameSpace);
    request.headers = {"Content-Type: application/xml; charset=\"utf-8\"", "CIMOperation: MethodCall",
                       "CIMMethod: " + method, "CIMObject: " + nameSpace};
    return httpCall(port, request);
}

size_t count(const std::string &body, const std::string &what) {
    size_t found = 0;
    for (size_t at = body.find(what); at != std::string::npos; at = body.find(what, at + 1)) ++found;
    return found;
}

std::string wbemcli(uint16_t port, const std::string &command, const std::string &object) {
    return "wbemcli " + command + " -noverify 'http://" + kUser + ":" + kPassword + "@127.0.0.1:" +
           std::to_string(port) + "/" + object + "'";
}

struct CrowdServer {
    TempDir dir;
    ServerConfig config = [this] {
        ServerConfig made = testConfig(dir);
        serveCrowds(made, dir);
        made.limits.connectionTimeoutSeconds = 2;  // a reader that stalls is given up soon
        return made;
    }();
    TestServer server{config};
    Crowd crowd;
};

TEST(StreamedAnswers, AreChunkedAndWellFormedForLargeListings) {
    CrowdServer crowds;
    const unsigned size = crowds.crowd.size();
    struct Case {
        const char *method;
        const char *parameters;
        const char *item;
    };
    const Case cases[] = {
        {"EnumerateInstances", kWidgets, "<VALUE.NAMEDINSTANCE>"},
        {"EnumerateInstanceNames", kWidgets, "<INSTANCENAME "},
        {"Associators", kFirstWidget, "<VALUE.OBJECTWITHPATH>"},
        {"AssociatorNames", kFirstWidget, "<OBJECTPATH>"},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.method);
        HttpAnswer answer = callIn(crowds.server.port(), "root/crowd", test.method, test.parameters);
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.headers["transfer-encoding"], "chunked");
        EXPECT_EQ(answer.headers.count("cimstatuscode"), 0u);
        EXPECT_EQ(count(answer.body, test.item), size);
        CommandResult lint = runCommand("xmllint --noout -", answer.body);
        EXPECT_EQ(lint.exitCode, 0) << lint.output.substr(0, 500);
    }
    // A small answer stays one piece.
    HttpAnswer small = callIn(crowds.server.port(), kNamespace, "EnumerateInstanceNames", kWidgets);
    EXPECT_EQ(small.headers.count("transfer-encoding"), 0u);
    EXPECT_NE(small.headers.count("content-length"), 0u);

    CommandResult listed = runCommand(wbemcli(crowds.server.port(), "ein", "root/crowd:TEST_Widget"));
    EXPECT_EQ(listed.exitCode, 0) << listed.output.substr(0, 500);
    EXPECT_EQ(count(listed.output, "TEST_Widget.Name=\"crowd-"), size);
}

TEST(StreamedAnswers, GoOutOverHttpsAsOverHttp) {
    TempDir dir;
    Certificate made = makeCertificate(dir);
    ServerConfig config = testConfig(dir);
    serveCrowds(config, dir);
    config.http = false;
    config.httpsPort = 0;
    config.certificateFile = made.certificate.string();
    config.privateKeyFile = made.key.string();
    CimServer server(config);
    server.start();
    Crowd crowd;
    HttpAnswer answer =
        callIn(server.httpsPort(), "root/crowd", "EnumerateInstances", kWidgets, made.certificate.string());
    EXPECT_EQ(answer.headers["transfer-encoding"], "chunked");
    EXPECT_EQ(count(answer.body, "<VALUE.NAMEDINSTANCE>"), crowd.size());
    EXPECT_NE(answer.body.find("</CIM>"), std::string::npos);
}

TEST(StreamedAnswers, EndWithTheErrorInTheTrailerWhenAProviderFailsMidway) {
    CrowdServer crowds;
    for (const char *method : {"EnumerateInstances", "EnumerateInstanceNames"}) {
        SCOPED_TRACE(method);
        HttpAnswer answer = callIn(crowds.server.port(), "root/brokencrowd", method, kWidgets);
        EXPECT_EQ(answer.headers["transfer-encoding"], "chunked");
        EXPECT_EQ(answer.headers["trailer"], "CIMError, CIMStatusCode, CIMStatusCodeDescription");
        EXPECT_EQ(answer.headers["cimstatuscode"], "1");
        EXPECT_NE(answer.headers["cimstatuscodedescription"].find("the crowd broke up"), std::string::npos);
        EXPECT_EQ(answer.body.find("</CIM>"), std::string::npos) << "the answer must not look whole";
    }
    CommandResult listed = runCommand(wbemcli(crowds.server.port(), "ein", "root/brokencrowd:TEST_Widget"));
    EXPECT_NE(listed.exitCode, 0) << listed.output.substr(0, 500);
    // The server goes on serving the connection's next requests and others.
    EXPECT_EQ(count(callIn(crowds.server.port(), "root/crowd", "EnumerateInstanceNames", kWidgets).body,
                    "<INSTANCENAME "),
              crowds.crowd.size());
}

// Sends an EnumerateInstances of the throng on a connection of its own, and reads the given bytes of it.
int startReading(uint16_t port, size_t bytes) {
    std::string body = intrinsicBody("EnumerateInstances", kWidgets, "root/throng");
    std::string request = "POST /cimom HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic dGVzdGVyOnMzY3JldC1wYXNz\r\n"
                          "Content-Type: application/xml; charset=\"utf-8\"\r\nCIMOperation: MethodCall\r\n"
                          "CIMMethod: EnumerateInstances\r\nCIMObject: root/throng\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body;
    int fd = connectTo(port);
    if (fd < 0) return -1;
    int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
        close(fd);
        return -1;
    }
    char buffer[4096];
    for (size_t got = 0; got < bytes;) {
        ssize_t read = recv(fd, buffer, sizeof buffer, 0);
        if (read <= 0) break;
        got += static_cast<size_t>(read);
    }
    return fd;
}

TEST(StreamedAnswers, StopTheProviderWhenTheClientGoesAwayOrStopsReading) {
    CrowdServer crowds;
    const unsigned throng = 200000;
    for (bool closes : {true, false}) {
        SCOPED_TRACE(closes ? "the client closes" : "the client stops reading");
        unsigned returned = crowds.crowd.returned();
        unsigned refusals = crowds.crowd.refusals();
        int fd = startReading(crowds.server.port(), 256 * 1024);
        ASSERT_GE(fd, 0);
        if (closes) close(fd);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (crowds.crowd.refusals() == refusals && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(crowds.crowd.refusals(), refusals + 1) << "the provider was not stopped";
        EXPECT_EQ(crowds.crowd.callsRunning(), 0u);
        EXPECT_LT(crowds.crowd.returned() - returned, throng / 4) << "the provider ran on far past the reader";
        if (!closes) close(fd);
    }
    EXPECT_EQ(count(callIn(crowds.server.port(), "root/crowd", "EnumerateInstanceNames", kWidgets).body,
                    "<INSTANCENAME "),
              crowds.crowd.size());
}

}  // namespace
}  // namespace kavel::cimom::testing
