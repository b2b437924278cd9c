// The server stays available under slow and hostile peers, through real sockets: provider calls that
// wait hold up no other request; idle, trickling and surplus connections are closed; ambiguous framing
// and NUL bytes in passwords are refused; password guessing is slowed down.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace kavel::cimom::testing {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const char *kAlpha =
    "<INSTANCENAME CLASSNAME=\"TEST_Widget\"><KEYBINDING NAME=\"Name\"><KEYVALUE VALUETYPE=\"string\">alpha"
    "</KEYVALUE></KEYBINDING></INSTANCENAME>";

std::string classNameParameter(const std::string &name) {
    return "<IPARAMVALUE NAME=\"ClassName\"><CLASSNAME NAME=\"" + name + "\"/></IPARAMVALUE>";
}

// base64 of text (the test's own, for Authorization headers written by hand).
std::string base64(const std::string &text) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string encoded;
    for (size_t i = 0; i < text.size(); i += 3) {
        unsigned chunk = static_cast<unsigned char>(text[i]) << 16;
        if (i + 1 < text.size()) chunk |= static_cast<unsigned char>(text[i + 1]) << 8;
        if (i + 2 < text.size()) chunk |= static_cast<unsigned char>(text[i + 2]);
        encoded += alphabet[(chunk >> 18) & 63];
        encoded += alphabet[(chunk >> 12) & 63];
        encoded += i + 1 < text.size() ? alphabet[(chunk >> 6) & 63] : '=';
        encoded += i + 2 < text.size() ? alphabet[chunk & 63] : '=';
    }
    return encoded;
}

// A whole EnumerateClassNames request with these credentials (user:password, possibly with a NUL); unless
// kept alive, it asks the server to close the connection after the answer.
std::string classNamesRequest(const std::string &credentials, bool keepAlive = false) {
    std::string body = intrinsicBody("EnumerateClassNames", "");
    return "POST /cimom HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(keepAlive ? "" : "Connection: close\r\n") +
           "Authorization: Basic " + base64(credentials) +
           "\r\nContent-Type: application/xml\r\nCIMOperation: MethodCall\r\nCIMMethod: EnumerateClassNames\r\n"
           "CIMObject: root/test\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

bool sendAll(int fd, const std::string &text) {
    for (size_t sent = 0; sent < text.size();) {
        ssize_t wrote = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (wrote <= 0) return false;
        sent += static_cast<size_t>(wrote);
    }
    return true;
}

// The status of the answer to a raw request sent from an address, 0 for none; closed tells whether the
// server closed the connection after it.
long rawCall(uint16_t port, const std::string &request, const char *fromAddress = "127.0.0.1",
             bool *closed = nullptr) {
    int fd = connectTo(port, fromAddress);
    if (fd < 0) return 0;
    std::string received;
    bool ended = !sendAll(fd, request) || closedWithin(fd, 5000, received);
    close(fd);
    if (closed) *closed = ended;
    if (received.rfind("HTTP/1.1 ", 0) != 0) return 0;
    return std::stol(received.substr(9, 3));
}

HttpAnswer stall(uint16_t port, unsigned milliseconds) {
    return cimCall(port,
                   methodBody("Stall", kAlpha,
                              "<PARAMVALUE NAME=\"Milliseconds\"><VALUE>" + std::to_string(milliseconds) +
                                  "</VALUE></PARAMVALUE>"),
                   "Stall", "root/test:TEST_Widget.Name=\"alpha\"");
}

TEST(Availability, ProviderCallsThatWaitHoldUpNoOtherRequest) {
    TempDir dir;
    ServerConfig config = testConfig(dir);
    config.limits.threads = 2;
    TestServer server(config);
    const uint16_t port = server.port();

    // Three times as many waiting calls as connection threads, as calls to a stalled storage system are.
    constexpr int kStalls = 6;
    std::atomic<int> stallsAnswered{0};
    std::vector<std::future<long>> stalls;
    for (int i = 0; i < kStalls; ++i)
        stalls.push_back(std::async(std::launch::async, [&] {
            long status = stall(port, 3000).status;
            ++stallsAnswered;
            return status;
        }));
    std::this_thread::sleep_for(300ms);

    struct Case {
        const char *what;
        std::string body, method, object, expected;
    };
    const std::vector<Case> cases = {
        {"GetClass", intrinsicBody("GetClass", classNameParameter("TEST_Widget")), "GetClass", "root/test",
         "<CLASS NAME=\"TEST_Widget\""},
        {"EnumerateInstanceNames", intrinsicBody("EnumerateInstanceNames", classNameParameter("TEST_Widget")),
         "EnumerateInstanceNames", "root/test", "alpha"},
        {"GetInstance", intrinsicBody("GetInstance", "<IPARAMVALUE NAME=\"InstanceName\">" + std::string(kAlpha) +
                                                         "</IPARAMVALUE>"),
         "GetInstance", "root/test", "<INSTANCE CLASSNAME=\"TEST_Widget\""},
    };
    for (const Case &c : cases) {
        HttpAnswer answer = cimCall(port, c.body, c.method, c.object);
        EXPECT_EQ(answer.status, 200) << c.what;
        EXPECT_NE(answer.body.find(c.expected), std::string::npos) << c.what << ": " << answer.body;
        EXPECT_EQ(stallsAnswered.load(), 0) << c.what << " waited for the stalled calls";
    }
    for (auto &call : stalls) EXPECT_EQ(call.get(), 200);
}

class Limits : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir();
        ServerConfig config = testConfig(*dir_);
        config.limits.maxConnections = 8;
        config.limits.maxConnectionsPerAddress = 4;
        config.limits.connectionTimeoutSeconds = 2;
        config.limits.headerTimeoutSeconds = 2;
        server_ = new TestServer(config);
    }
    static void TearDownTestSuite() {
        delete server_;
        delete dir_;
    }
    static uint16_t port() { return server_->port(); }
    static long classNamesFrom(const char *address) {
        return rawCall(port(), classNamesRequest(std::string(kUser) + ":" + kPassword), address);
    }
    // Waits until the server has let every connection of an earlier case go.
    static void settle() { std::this_thread::sleep_for(300ms); }
    static TempDir *dir_;
    static TestServer *server_;
};

TempDir *Limits::dir_ = nullptr;
TestServer *Limits::server_ = nullptr;

TEST_F(Limits, IdleConnectionsMakeRoomForNewClients) {
    // Every place taken by idle connections from two addresses: a new client still gets in.
    std::vector<int> idle;
    for (const char *address : {"127.0.0.2", "127.0.0.3"})
        for (int i = 0; i < 4; ++i) idle.push_back(connectTo(port(), address));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(classNamesFrom("127.0.0.1"), 200);
    // The one closed for it was idle the longest.
    std::string received;
    EXPECT_TRUE(closedWithin(idle.front(), 1000, received));
    for (int fd : idle) close(fd);
    settle();
}

TEST_F(Limits, OneAddressCannotTakeEveryPlace) {
    // Trickling headers are not idle: past the per-address limit the newcomers are closed at once,
    // and clients from elsewhere are served.
    std::vector<int> trickling;
    for (int i = 0; i < 8; ++i) {
        int fd = connectTo(port(), "127.0.0.2");
        ASSERT_GE(fd, 0);
        sendAll(fd, "POST /cimom HTTP/1.1\r\nHost: 127.0.0.1\r\n");
        trickling.push_back(fd);
        std::this_thread::sleep_for(20ms);
    }
    std::this_thread::sleep_for(200ms);
    int refused = 0;
    for (int fd : trickling) {
        std::string received;
        refused += closedWithin(fd, 50, received);
    }
    EXPECT_EQ(refused, 4);
    EXPECT_EQ(classNamesFrom("127.0.0.1"), 200);
    for (int fd : trickling) close(fd);
    settle();
}

TEST_F(Limits, TricklingARequestLineOrHeadersEndsTheConnection) {
    // One byte every 300 ms keeps a connection from ever going idle; the time limits end it anyway.
    struct Case {
        const char *what;
        std::string sentAtOnce;
        std::string trickled;
    };
    const std::vector<Case> cases = {
        {"request line", "", "POST /cimom HTTP/1.1 and on and on and on and on and on and on and on"},
        {"headers", "POST /cimom HTTP/1.1\r\nHost: 127.0.0.1\r\n", "X-Slow: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
    };
    for (const Case &c : cases) {
        int fd = connectTo(port());
        ASSERT_GE(fd, 0);
        sendAll(fd, c.sentAtOnce);
        bool closed = false;
        std::string received;
        for (char byte : c.trickled) {
            if (!sendAll(fd, std::string(1, byte)) || (closed = closedWithin(fd, 300, received))) break;
        }
        EXPECT_TRUE(closed) << c.what << ": still open after " << c.trickled.size() * 300 << " ms";
        close(fd);
    }
    EXPECT_EQ(classNamesFrom("127.0.0.1"), 200);
}

TEST_F(Limits, ContentLengthWithTransferEncodingIsRefusedAndTheConnectionClosed) {
    std::string body = intrinsicBody("EnumerateClassNames", "");
    std::string request = classNamesRequest(std::string(kUser) + ":" + kPassword, true);
    request.insert(request.find("\r\n\r\n"), "\r\nTransfer-Encoding: chunked");
    std::string chunked = request.substr(0, request.find("\r\n\r\n") + 4);
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", body.size());
    chunked += size + body + "\r\n0\r\n\r\n";
    bool closed = false;
    EXPECT_EQ(rawCall(port(), chunked, "127.0.0.1", &closed), 400);
    EXPECT_TRUE(closed);
    EXPECT_EQ(classNamesFrom("127.0.0.1"), 200);
}

TEST_F(Limits, APasswordWithANulByteIsRefused) {
    const std::string good = std::string(kUser) + ":" + kPassword;
    EXPECT_EQ(rawCall(port(), classNamesRequest(good)), 200);
    EXPECT_EQ(rawCall(port(), classNamesRequest(good + std::string(1, '\0') + "anything")), 401);
    EXPECT_EQ(rawCall(port(), classNamesRequest(std::string(kUser) + std::string(1, '\0') + ":" + kPassword)), 401);
}

TEST(LoginBrakeTest, RepeatedFailuresFromAnAddressAreSlowedDown) {
    TempDir dir;
    ServerConfig config = testConfig(dir);
    config.loginBrake.freeFailures = 2;
    config.loginBrake.firstDelayMilliseconds = 300;
    TestServer server(config);
    const uint16_t port = server.port();

    // Unknown users and wrong passwords count alike. After two free failures the attempts wait 300, 600
    // and 1200 ms for their turn.
    const std::vector<std::string> guesses = {"nobody:x", std::string(kUser) + ":wrong", "nobody:y",
                                              std::string(kUser) + ":wronger", "root:toor"};
    auto start = Clock::now();
    for (const std::string &guess : guesses) EXPECT_EQ(rawCall(port, classNamesRequest(guess), "127.0.0.2"), 401);
    EXPECT_GE(Clock::now() - start, 2100ms);

    // Another address is not braked; the braked one gets in with the right password, after its turn.
    const std::string good = std::string(kUser) + ":" + kPassword;
    auto other = std::async(std::launch::async, [&] { return rawCall(port, classNamesRequest(good), "127.0.0.3"); });
    start = Clock::now();
    EXPECT_EQ(rawCall(port, classNamesRequest(good), "127.0.0.2"), 200);
    EXPECT_GE(Clock::now() - start, 2400ms);
    EXPECT_EQ(other.get(), 200);
    // The success lifted the brake.
    start = Clock::now();
    EXPECT_EQ(rawCall(port, classNamesRequest(good), "127.0.0.2"), 200);
    EXPECT_LT(Clock::now() - start, 2400ms);
}

}  // namespace
}  // namespace kavel::cimom::testing
