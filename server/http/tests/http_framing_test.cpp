// The corrections of the HTTP library's reading of a request head apply to the server's own listeners
// only (their access handler refuses what the corrections let through): another daemon in the same
// process is read as the library reads it. The server's side is tested through real requests in
// availability_test.cpp (Limits.FaultsInARequestHeadAreAnsweredOnceAndTheConnectionClosed).
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "server/testing/test_support.h"

namespace kavel::cimom::testing {
namespace {

// A daemon of the library's own, on a free loopback port, that answers every request once its body is
// in: 500 for /fail, else 200; it notes the path of every request its handler is given.
class PlainDaemon {
public:
    PlainDaemon() {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        daemon_ = MHD_start_daemon(MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL, 0, nullptr, nullptr, &answer, this,
                                   MHD_OPTION_SOCK_ADDR, &address, MHD_OPTION_END);
        if (daemon_) port_ = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT)->port;
    }
    ~PlainDaemon() {
        if (daemon_) MHD_stop_daemon(daemon_);
    }
    uint16_t port() const { return port_; }
    std::vector<std::string> paths() {
        std::lock_guard lock(mutex_);
        return paths_;
    }

private:
    static MHD_Result answer(void *context, MHD_Connection *connection, const char *url, const char *, const char *,
                             const char *, size_t *uploadSize, void **state) {
        auto &self = *static_cast<PlainDaemon *>(context);
        if (!*state) {
            *state = &self;
            std::lock_guard lock(self.mutex_);
            self.paths_.emplace_back(url);
            return MHD_YES;
        }
        if (*uploadSize > 0) {
            *uploadSize = 0;
            return MHD_YES;
        }
        MHD_Response *response = MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
        MHD_Result result = MHD_queue_response(connection, std::strcmp(url, "/fail") == 0 ? 500 : 200, response);
        MHD_destroy_response(response);
        return result;
    }

    MHD_Daemon *daemon_ = nullptr;
    uint16_t port_ = 0;
    std::mutex mutex_;
    std::vector<std::string> paths_;
};

std::string exchange(uint16_t port, const std::string &request) {
    int fd = connectTo(port);
    if (fd < 0) return "";
    std::string received;
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size()))
        closedWithin(fd, 3000, received);
    close(fd);
    return received;
}

TEST(Framing, ADaemonThatIsNotTheServersReadsRequestsAsTheLibraryDoes) {
    TestServer server;  // a server of ours in the same process, whose listeners are watched
    PlainDaemon daemon;
    ASSERT_NE(daemon.port(), 0);
    // A Content-Length that is not a number is not reported absent to it: what follows the head is not
    // read as a request of its own (for a daemon whose handler does not refuse it, that would be one).
    std::string answer = exchange(daemon.port(), "POST /first HTTP/1.1\r\nHost: x\r\nContent-Length: 38x\r\n\r\n"
                                                 "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(answer.rfind("HTTP/1.1 400", 0), 0u) << answer;
    for (const std::string &path : daemon.paths()) EXPECT_NE(path, "/smuggled");
    // Its own 500 stays a 500.
    answer = exchange(daemon.port(), "GET /fail HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(answer.rfind("HTTP/1.1 500", 0), 0u) << answer;
}

}  // namespace
}  // namespace kavel::cimom::testing
