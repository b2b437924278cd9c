#include "process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char **environ;

namespace kavel::e2e {
namespace {

using Clock = std::chrono::steady_clock;

struct ArgumentVector {
    std::vector<std::string> strings;
    std::vector<char *> pointers;
    explicit ArgumentVector(std::vector<std::string> values) : strings(std::move(values)) {
        for (std::string &value : strings) pointers.push_back(value.data());
        pointers.push_back(nullptr);
    }
    char **data() { return pointers.data(); }
};

ArgumentVector environmentWith(const std::vector<std::string> &extra) {
    std::vector<std::string> entries;
    for (char **entry = environ; *entry != nullptr; ++entry) {
        std::string text = *entry;
        std::string name = text.substr(0, text.find('='));
        bool overridden = false;
        for (const std::string &added : extra)
            if (added.substr(0, added.find('=')) == name) overridden = true;
        if (!overridden) entries.push_back(text);
    }
    entries.insert(entries.end(), extra.begin(), extra.end());
    return ArgumentVector(entries);
}

pid_t spawn(const std::vector<std::string> &argv, const std::vector<std::string> &extraEnvironment,
            posix_spawn_file_actions_t *actions) {
    ArgumentVector arguments(argv);
    ArgumentVector environment = environmentWith(extraEnvironment);
    pid_t pid = -1;
    int error = posix_spawnp(&pid, arguments.strings[0].c_str(), actions, nullptr, arguments.data(),
                             environment.data());
    if (error != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(error));
    return pid;
}

int exitCodeOf(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

// Pumps input into fd 0 of the child and collects fds 1 and 2 until both close or the deadline passes;
// closes all three either way.
bool pump(int input, int output, int error, const std::string &text, CommandResult &result, Clock::time_point deadline) {
    size_t written = 0;
    if (text.empty()) { close(input); input = -1; }
    bool inTime = true;
    while (output >= 0 || error >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd fds[3] = {{output, POLLIN, 0}, {error, POLLIN, 0}, {input, POLLOUT, 0}};
        if (left <= 0 || (poll(fds, 3, static_cast<int>(left)) < 0 && errno != EINTR)) {
            inTime = false;
            break;
        }
        char buffer[8192];
        for (int index = 0; index < 2; ++index) {
            int &fd = index == 0 ? output : error;
            if (fd < 0 || fds[index].revents == 0) continue;
            ssize_t count = read(fd, buffer, sizeof buffer);
            if (count > 0) (index == 0 ? result.out : result.err).append(buffer, static_cast<size_t>(count));
            else { close(fd); fd = -1; }
        }
        if (input >= 0 && fds[2].revents != 0) {
            ssize_t count = write(input, text.data() + written, text.size() - written);
            if (count > 0) written += static_cast<size_t>(count);
            if (count <= 0 || written == text.size()) { close(input); input = -1; }
        }
    }
    for (int fd : {input, output, error})
        if (fd >= 0) close(fd);
    return inTime;
}

} // namespace

CommandResult runCommand(const std::vector<std::string> &argv, std::chrono::milliseconds timeout,
                         const std::vector<std::string> &extraEnvironment, const std::string &input) {
    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        std::string reason = std::strerror(errno);
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]})
            if (fd >= 0) close(fd);
        throw std::runtime_error("cannot make pipes: " + reason);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    CommandResult result;
    pid_t pid = -1;
    try {
        pid = spawn(argv, extraEnvironment, &actions);
    } catch (...) {
        posix_spawn_file_actions_destroy(&actions);
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
        throw;
    }
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    close(err[1]);
    signal(SIGPIPE, SIG_IGN);
    bool finished = pump(in[1], out[0], err[0], input, result, Clock::now() + timeout);
    if (!finished) {
        kill(pid, SIGKILL);
        result.timedOut = true;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    result.exitCode = result.timedOut ? -1 : exitCodeOf(status);
    return result;
}

BackgroundProcess::~BackgroundProcess() { stop(); }

void BackgroundProcess::start(const std::vector<std::string> &argv, const std::string &logFile,
                              const std::vector<std::string> &extraEnvironment) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    try {
        pid_ = spawn(argv, extraEnvironment, &actions);
    } catch (...) {
        posix_spawn_file_actions_destroy(&actions);
        throw;
    }
    posix_spawn_file_actions_destroy(&actions);
}

bool BackgroundProcess::running() {
    if (pid_ < 0) return false;
    int status = 0;
    pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == 0) return true;
    status_ = done == pid_ ? exitCodeOf(status) : -1;
    pid_ = -1;
    return false;
}

int BackgroundProcess::stop(std::chrono::milliseconds grace) {
    if (!running()) return status_;
    kill(pid_, SIGTERM);
    auto deadline = Clock::now() + grace;
    while (Clock::now() < deadline) {
        if (!running()) return status_;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    status_ = -1;
    return status_;
}

ScratchFolder::ScratchFolder(const std::string &base) {
    const char *temporary = std::getenv("TMPDIR");
    std::string root = !base.empty() ? base : temporary != nullptr && *temporary != '\0' ? temporary : "/tmp";
    std::string pattern = root + "/kavel-e2e-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a scratch folder");
    path_ = pattern;
}

ScratchFolder::~ScratchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

void writeFile(const std::string &path, const std::string &content, unsigned mode) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
    fchmod(fd, mode);
    size_t done = 0;
    while (done < content.size()) {
        ssize_t count = write(fd, content.data() + done, content.size() - done);
        if (count <= 0) { close(fd); throw std::runtime_error("cannot write " + path); }
        done += static_cast<size_t>(count);
    }
    close(fd);
}

std::string readFile(const std::string &path) {
    std::ifstream stream(path, std::ios::binary);
    std::ostringstream text;
    text << stream.rdbuf();
    return text.str();
}

std::uint16_t freeLoopbackPort() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        if (fd >= 0) close(fd);
        throw std::runtime_error("cannot find a free loopback port");
    }
    close(fd);
    return ntohs(address.sin_port);
}

bool waitForLoopbackPort(std::uint16_t port, std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool connected = connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
        close(fd);
        if (connected) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
}

} // namespace kavel::e2e
