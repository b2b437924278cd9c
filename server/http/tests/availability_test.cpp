// The server stays available under slow and hostile peers, through real sockets: provider calls that
// wait hold up no other request; idle, trickling and surplus connections are closed; ambiguous framing
// and NUL bytes in passwords are refused, faults in a request head are answered once; password guessing is
// slowed down.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/testing/test_support.h"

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

// A client on one kept-alive connection: whole requests out, whole answers in.
class KeptAlive {
public:
    KeptAlive(uint16_t port, const char *fromAddress) : fd_(connectTo(port, fromAddress)) {}
    ~KeptAlive() { closeConnection(); }
    KeptAlive(const KeptAlive &) = delete;
    KeptAlive &operator=(const KeptAlive &) = delete;

    // The status of the answer; 0 when the connection was closed, or the time ran out, without one. The
    // connection is closed after an answer that says so.
    long call(const std::string &request, int milliseconds = 5000) {
        if (fd_ < 0 || !sendAll(fd_, request)) return 0;
        auto deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
        std::string received;
        size_t headerEnd = std::string::npos;
        size_t wanted = 0;
        while (headerEnd == std::string::npos || received.size() < wanted) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            pollfd waiting{fd_, POLLIN, 0};
            char buffer[4096];
            ssize_t got = left > 0 && poll(&waiting, 1, static_cast<int>(left)) == 1 ? read(fd_, buffer, sizeof buffer) : 0;
            if (got <= 0) {
                closeConnection();
                return 0;
            }
            received.append(buffer, static_cast<size_t>(got));
            if (headerEnd == std::string::npos && (headerEnd = received.find("\r\n\r\n")) != std::string::npos) {
                head_ = received.substr(0, headerEnd);
                for (char &c : head_) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                size_t length = head_.find("content-length:");
                wanted = headerEnd + 4 + (length == std::string::npos ? 0 : std::stoul(head_.substr(length + 15)));
            }
        }
        if (head_.find("connection: close") != std::string::npos) closeConnection();
        return received.rfind("HTTP/1.1 ", 0) == 0 ? std::stol(received.substr(9, 3)) : 0;
    }
    bool closed() const { return fd_ < 0; }

private:
    void closeConnection() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }
    int fd_;
    std::string head_;  // of the last answer, lower-cased
};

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

TEST(Availability, ACallLongerThanTheIdleTimeOutIsAnswered) {
    // A connection whose call runs is not idle: its answer is written however long the call took.
    TempDir dir;
    ServerConfig config = testConfig(dir);
    config.limits.connectionTimeoutSeconds = 1;
    TestServer server(config);
    EXPECT_EQ(stall(server.port(), 2500).status, 200);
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

TEST_F(Limits, ALimitRefusesNewcomersAndKeepsServingTheConnectionsInUse) {
    // Every place of an address, or every place in all, taken by kept-alive clients: a newcomer is answered
    // 503 and closed, and the clients in use go on being answered on their connections.
    struct Case {
        const char *what;
        std::vector<const char *> inUse;
        const char *newcomer;
    };
    const std::vector<Case> cases = {
        {"per address", {"127.0.0.2", "127.0.0.2", "127.0.0.2", "127.0.0.2"}, "127.0.0.2"},
        {"in all", {"127.0.0.2", "127.0.0.2", "127.0.0.2", "127.0.0.2", "127.0.0.3", "127.0.0.3", "127.0.0.3",
                    "127.0.0.3"},
         "127.0.0.4"},
    };
    const std::string request = classNamesRequest(std::string(kUser) + ":" + kPassword, true);
    for (const Case &c : cases) {
        std::vector<std::unique_ptr<KeptAlive>> clients;
        for (const char *address : c.inUse) {
            clients.push_back(std::make_unique<KeptAlive>(port(), address));
            EXPECT_EQ(clients.back()->call(request), 200) << c.what;
        }
        KeptAlive newcomer(port(), c.newcomer);
        EXPECT_EQ(newcomer.call(request), 503) << c.what;
        EXPECT_TRUE(newcomer.closed()) << c.what;
        for (auto &client : clients) {
            EXPECT_EQ(client->call(request), 200) << c.what;
            EXPECT_FALSE(client->closed()) << c.what;
        }
        clients.clear();
        settle();
    }
}

TEST_F(Limits, OneAddressCannotTakeEveryPlace) {
    // Trickling headers from one address: past the per-address limit the newcomers are refused (and
    // closed, as they send no whole request), and clients from elsewhere are served.
    std::vector<int> trickling;
    for (int i = 0; i < 8; ++i) {
        int fd = connectTo(port(), "127.0.0.2");
        ASSERT_GE(fd, 0);
        sendAll(fd, "POST /cimom HTTP/1.1\r\nHost: 127.0.0.1\r\n");
        trickling.push_back(fd);
    }
    EXPECT_EQ(classNamesFrom("127.0.0.1"), 200);
    // The refused ones go after a second, the others only at the header time-out (2 s): a moment after the
    // first has gone, exactly four have. (Watched rather than slept through, so that a slow machine does
    // not see the time-out as well.)
    std::vector<bool> gone(trickling.size(), false);
    auto goneNow = [&] {
        for (size_t i = 0; i < trickling.size(); ++i) {
            pollfd waiting{trickling[i], POLLIN, 0};
            char buffer[512];
            while (!gone[i] && poll(&waiting, 1, 0) == 1) gone[i] = read(trickling[i], buffer, sizeof buffer) <= 0;
        }
        return std::count(gone.begin(), gone.end(), true);
    };
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    long refused = 0;
    while (goneNow() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(300ms);  // the refused are closed in one sweep or the next
    refused = goneNow();
    EXPECT_EQ(refused, 4);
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

TEST_F(Limits, AmbiguousFramingIsRefusedAndTheConnectionClosed) {
    // Where two readers could take different ends of the body, neither is served: 400, and closed.
    const std::string body = intrinsicBody("EnumerateClassNames", "");
    const std::string request = classNamesRequest(std::string(kUser) + ":" + kPassword, true);
    const std::string head = request.substr(0, request.find("\r\n\r\n"));
    char chunkSize[16];
    std::snprintf(chunkSize, sizeof chunkSize, "%zx\r\n", body.size());
    const std::string chunked = std::string(chunkSize) + body + "\r\n0\r\n\r\n";
    struct Case {
        const char *what;
        std::string request;
        long status;
        bool closed;
    };
    const std::vector<Case> cases = {
        {"Content-Length and Transfer-Encoding", head + "\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked, 400, true},
        {"two different Content-Length headers", head + "\r\nContent-Length: 5\r\n\r\n" + body, 400, true},
        {"the same Content-Length twice", head + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
         200, false},
    };
    for (const Case &c : cases) {
        KeptAlive client(port(), "127.0.0.1");
        EXPECT_EQ(client.call(c.request), c.status) << c.what;
        EXPECT_EQ(client.closed(), c.closed) << c.what;
    }
    EXPECT_EQ(classNamesFrom("127.0.0.1"), 200);
}

// What the server sends back to a raw request until it closes the connection, within 5 s (closed tells
// whether it did). The request goes out from a thread of its own, so that one larger than the server takes
// holds nothing up.
std::string answerUntilClosed(uint16_t port, const std::string &request, bool &closed) {
    int fd = connectTo(port);
    if (fd < 0) return "";
    std::thread sender([fd, &request] { sendAll(fd, request); });
    std::string received;
    closed = closedWithin(fd, 5000, received);
    shutdown(fd, SHUT_RDWR);  // ends a send that the server no longer reads
    sender.join();
    close(fd);
    return received;
}

// How many status lines an answer holds.
int statusLines(const std::string &answer) {
    int lines = answer.rfind("HTTP/1.1 ", 0) == 0 ? 1 : 0;
    for (size_t at = answer.find("\nHTTP/1.1 "); at != std::string::npos; at = answer.find("\nHTTP/1.1 ", at + 1)) ++lines;
    return lines;
}

TEST_F(Limits, FaultsInARequestHeadAreAnsweredOnceAndTheConnectionClosed) {
    const std::string body = intrinsicBody("EnumerateClassNames", "");
    const std::string request = classNamesRequest(std::string(kUser) + ":" + kPassword);
    const std::string head = request.substr(0, request.find("\r\nContent-Length:"));  // each case gives its own
    const std::string length = "\r\nContent-Length: " + std::to_string(body.size());
    const std::string nul(1, '\0');
    char chunkSize[16];
    std::snprintf(chunkSize, sizeof chunkSize, "%zx", body.size());
    const std::string chunked = "\r\nTransfer-Encoding: chunked\r\n\r\n";
    struct Case {
        const char *what;
        std::string request;
        long status;
    };
    const std::vector<Case> cases = {
        {"a Content-Length that is not a number", head + "\r\nContent-Length: 12x\r\n\r\n" + body, 400},
        {"a Content-Length too large for 64 bits", head + "\r\nContent-Length: 123456789012345678901\r\n\r\n" + body, 413},
        {"white space after the Content-Length", head + length + " \t\r\n\r\n" + body, 200},
        {"a NUL inside a header value", head + "\r\nX-Note: a" + nul + "b" + length + "\r\n\r\n" + body, 400},
        {"a NUL ending a header value", head + "\r\nX-Note: a" + nul + length + "\r\n\r\n" + body, 400},
        {"a NUL inside the last header value", head + length + nul + "9\r\n\r\n" + body, 400},
        {"a header line folded onto the one before", head + "\r\nX-Note: a\r\n b" + length + "\r\n\r\n" + body, 400},
        {"a chunk extension longer than a connection's memory",
         head + chunked + chunkSize + ";" + std::string(1 << 20, 'e') + "\r\n" + body + "\r\n0\r\n\r\n", 413},
        {"a chunked body", head + chunked + chunkSize + ";note=1\r\n" + body + "\r\n0\r\n\r\n", 200},
        {"a Transfer-Encoding other than chunked", head + "\r\nTransfer-Encoding: gzip\r\n\r\n" + body, 501},
    };
    for (const Case &c : cases) {
        bool closed = false;
        const std::string answer = answerUntilClosed(port(), c.request, closed);
        EXPECT_EQ(answer.rfind("HTTP/1.1 ", 0) == 0 ? std::stol(answer.substr(9, 3)) : 0, c.status) << c.what;
        EXPECT_EQ(statusLines(answer), 1) << c.what << ":\n" << answer;
        EXPECT_TRUE(closed) << c.what;
    }
    EXPECT_EQ(classNamesFrom("127.0.0.1"), 200);
}

TEST_F(Limits, APasswordWithANulByteIsRefused) {
    const std::string good = std::string(kUser) + ":" + kPassword;
    EXPECT_EQ(rawCall(port(), classNamesRequest(good)), 200);
    EXPECT_EQ(rawCall(port(), classNamesRequest(good + std::string(1, '\0') + "anything")), 401);
    EXPECT_EQ(rawCall(port(), classNamesRequest(std::string(kUser) + std::string(1, '\0') + ":" + kPassword)), 401);
}

// Calls of kept-alive clients over a few seconds: how many, how many were not answered 200, the slowest.
struct CallTally {
    std::atomic<int> calls{0};
    std::atomic<int> failed{0};  // answered otherwise, or closed without an answer
    std::atomic<long> slowestMs{0};
    std::mutex mutex;
    std::string failures;  // "status after ms" of each, for the message

    void add(long status, Clock::duration took) {
        ++calls;
        if (status != 200) {
            ++failed;
            std::lock_guard lock(mutex);
            if (failures.size() < 200)
                failures += std::to_string(status) + " after " +
                            std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()) + " ms; ";
        }
        long ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
        for (long seen = slowestMs; ms > seen && !slowestMs.compare_exchange_weak(seen, ms);) {
        }
    }
};

// Each client calls on its own kept-alive connection until the time is up.
void callKeptAlive(uint16_t port, const std::vector<const char *> &addresses, Clock::duration duration,
                   CallTally &tally) {
    const std::string request = classNamesRequest(std::string(kUser) + ":" + kPassword, true);
    const auto until = Clock::now() + duration;
    std::vector<std::thread> clients;
    for (const char *address : addresses)
        clients.emplace_back([&, address] {
            KeptAlive client(port, address);
            while (Clock::now() < until && !client.closed()) {
                auto start = Clock::now();
                tally.add(client.call(request), Clock::now() - start);
            }
        });
    for (std::thread &client : clients) client.join();
}

TEST(ManyConnections, KeptAliveClientsFromOneAddressAreAllAnswered) {
    // More kept-alive clients from one address than there once were places for it (32): every call is
    // answered, promptly, on the connection it was sent on.
    TempDir dir;
    TestServer server(testConfig(dir));
    CallTally tally;
    callKeptAlive(server.port(), std::vector<const char *>(48, "127.0.0.1"), 3s, tally);
    EXPECT_GT(tally.calls.load(), 48 * 10);
    EXPECT_EQ(tally.failed.load(), 0) << "of " << tally.calls.load() << " calls: " << tally.failures;
    EXPECT_LT(tally.slowestMs.load(), 1000);
}

// Connections from many addresses that send a request line and then trickle header bytes, one every
// 200 ms, connecting again whenever the server closes one; bounded by its time.
class SlowLoris {
public:
    SlowLoris(uint16_t port, unsigned addresses, unsigned perAddress) : port_(port) {
        for (unsigned a = 0; a < addresses; ++a) {
            addresses_.push_back("127.0.1." + std::to_string(a + 1));
            for (unsigned i = 0; i < perAddress; ++i) sockets_.push_back({a, open(a)});
        }
        thread_ = std::thread([this] { trickle(); });
    }
    ~SlowLoris() {
        stop_ = true;
        thread_.join();
        for (const auto &socket : sockets_)
            if (socket.fd >= 0) close(socket.fd);
    }
    // How many of its connections the server has closed so far.
    int closedByServer() const { return closed_; }

private:
    struct Socket {
        unsigned address;
        int fd;
    };
    int open(unsigned address) {
        int fd = connectTo(port_, addresses_[address].c_str());
        if (fd >= 0) sendAll(fd, "POST /cimom HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ");
        return fd;
    }
    void trickle() {
        while (!stop_) {
            for (Socket &socket : sockets_) {
                pollfd waiting{socket.fd, POLLIN, 0};
                char byte;
                bool gone = socket.fd < 0 || (poll(&waiting, 1, 0) == 1 && read(socket.fd, &byte, 1) <= 0) ||
                            !sendAll(socket.fd, "a");
                if (!gone) continue;
                if (socket.fd >= 0) {
                    close(socket.fd);
                    ++closed_;
                }
                socket.fd = open(socket.address);
            }
            std::this_thread::sleep_for(200ms);
        }
    }
    uint16_t port_;
    std::vector<std::string> addresses_;
    std::vector<Socket> sockets_;
    std::atomic<bool> stop_{false};
    std::atomic<int> closed_{0};
    std::thread thread_;
};

unsigned threadsOfThisProcess() {
    unsigned threads = 0;
    for ([[maybe_unused]] const auto &task : std::filesystem::directory_iterator("/proc/self/task")) ++threads;
    return threads;
}

TEST(ManyConnections, LegitimateClientsAreServedWithinASecondDuringASlowLorisFromFiftyAddresses) {
    // With the default limits the server holds every trickling connection (without a thread for each) and
    // still serves everyone else; with every place taken, a connection still reading its headers makes
    // room for a client from an address that holds fewer.
    struct Case {
        const char *what;
        unsigned maxConnections;  // 0: the default
        unsigned perAddress;
        bool allHeld;
    };
    const std::vector<Case> cases = {
        {"thousands held", 0, 30, true},
        {"every place taken", 64, 3, false},
    };
    for (const Case &c : cases) {
        TempDir dir;
        ServerConfig config = testConfig(dir);
        if (c.maxConnections != 0) {
            config.limits.maxConnections = c.maxConnections;
            config.limits.maxConnectionsPerAddress = 0;
        }
        TestServer server(config);
        SlowLoris attack(server.port(), 50, c.perAddress);
        std::this_thread::sleep_for(500ms);

        CallTally tally;
        auto keptAlive = std::async(std::launch::async, [&] {
            callKeptAlive(server.port(), {"127.0.0.1", "127.0.0.2"}, 3s, tally);
        });
        const std::string fresh = classNamesRequest(std::string(kUser) + ":" + kPassword);
        for (auto until = Clock::now() + 3s; Clock::now() < until; std::this_thread::sleep_for(5ms)) {
            auto start = Clock::now();
            tally.add(rawCall(server.port(), fresh, "127.0.0.3"), Clock::now() - start);
        }
        keptAlive.get();
        EXPECT_GT(tally.calls.load(), 20) << c.what;
        EXPECT_EQ(tally.failed.load(), 0) << c.what << ": of " << tally.calls.load() << " calls: " << tally.failures;
        EXPECT_LT(tally.slowestMs.load(), 1000) << c.what;
        if (c.allHeld) {
            EXPECT_EQ(attack.closedByServer(), 0) << c.what;
            EXPECT_LT(threadsOfThisProcess(), 200u) << c.what;
        }
    }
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
    // 2400 ms from the latest failure, which the server counted before its answer came back here.
    EXPECT_GE(Clock::now() - start, 2350ms);
    EXPECT_EQ(other.get(), 200);
    // The success lifted the brake.
    start = Clock::now();
    EXPECT_EQ(rawCall(port, classNamesRequest(good), "127.0.0.2"), 200);
    EXPECT_LT(Clock::now() - start, 2400ms);
}

}  // namespace
}  // namespace kavel::cimom::testing
