// Both servers tell systemd (Type=notify) when they are ready, once they listen, and when they stop.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "process.h"

namespace {

using namespace std::chrono_literals;

// The datagram socket systemd offers a service in NOTIFY_SOCKET.
class NotifySocket {
public:
    explicit NotifySocket(const std::string &path) : path_(path) {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
            throw std::runtime_error("cannot bind " + path);
    }
    ~NotifySocket() { close(fd_); }
    NotifySocket(const NotifySocket &) = delete;
    NotifySocket &operator=(const NotifySocket &) = delete;

    // The next message, or "" when none comes within the limit.
    std::string next(std::chrono::milliseconds limit) {
        pollfd waiting{fd_, POLLIN, 0};
        if (poll(&waiting, 1, static_cast<int>(limit.count())) != 1) return {};
        char buffer[512];
        ssize_t length = recv(fd_, buffer, sizeof buffer, 0);
        return length > 0 ? std::string(buffer, static_cast<size_t>(length)) : std::string();
    }

private:
    std::string path_;
    int fd_ = -1;
};

void writePrivateFile(const std::string &path, const std::string &content) {
    std::ofstream(path) << content;
    chmod(path.c_str(), 0600);
}

TEST(Readiness, ServersNotifyReadyOnceListeningAndStoppingOnSigterm) {
    kavel::e2e::ScratchFolder folder;
    writePrivateFile(folder.file("array.toml"), "[auth]\nuser = \"admin\"\npassword = \"pw\"\n");
    const std::vector<std::pair<std::string, std::vector<std::string>>> servers = {
        {"simulator",
         {KAVEL_ARRAY_PROGRAM, "serve", "--db", folder.file("array.db"), "--config", folder.file("array.toml"),
          "--port", "0"}},
        {"object manager",
         {KAVEL_CIMSERVER_PROGRAM, "--port", "0", "--allow-unauthenticated", "--schema", KAVEL_SCHEMA_DIR}},
    };
    for (size_t index = 0; index < servers.size(); ++index) {
        const auto &[what, argv] = servers[index];
        const std::string socketPath = folder.file("notify-" + std::to_string(index));
        NotifySocket notify(socketPath);
        kavel::e2e::BackgroundProcess server;
        const std::string log = folder.file("server.log");
        server.start(argv, log, {"NOTIFY_SOCKET=" + socketPath});
        std::string ready = notify.next(30s);
        std::ifstream logFile(log);
        std::string output((std::istreambuf_iterator<char>(logFile)), std::istreambuf_iterator<char>());
        EXPECT_EQ(ready, "READY=1") << what << ": " << output;
        EXPECT_NE(output.find("listening on http://"), std::string::npos) << what << ": listening line before READY";
        EXPECT_EQ(server.stop(), 0) << what;
        EXPECT_EQ(notify.next(5s), "STOPPING=1") << what;
    }
}

}  // namespace
