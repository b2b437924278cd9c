// A server that cannot open its listener says where and why.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "server/main/cim_server.h"
#include "server/testing/test_support.h"

namespace kavel::cimom::testing {
namespace {

TEST(ListenFailure, APortInUseIsNamedWithTheReason) {
    int taken = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(taken, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(listen(taken, 1), 0);
    ASSERT_EQ(getsockname(taken, reinterpret_cast<sockaddr *>(&address), &length), 0);
    const std::string port = std::to_string(ntohs(address.sin_port));

    TempDir dir;
    ServerConfig config = testConfig(dir);
    config.httpPort = ntohs(address.sin_port);
    CimServer server(config);
    try {
        server.start();
        ADD_FAILURE() << "listened on a port in use";
    } catch (const HttpError &error) {
        const std::string message = error.what();
        EXPECT_EQ(message.rfind("cannot listen on 127.0.0.1:" + port + ": ", 0), 0u) << message;
        EXPECT_NE(message.find("port " + port + ": Address already in use"), std::string::npos) << message;
    }
    close(taken);
}

}  // namespace
}  // namespace kavel::cimom::testing
