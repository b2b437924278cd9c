#include "tgtd_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "subprocess.h"
#include "tgt.h"

namespace kavel::array {

namespace {

constexpr int kStartTimeoutMs = 10000;
constexpr int kStopTimeoutMs = 10000;

bool onPath(const std::string &program) {
    const char *path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "");
    std::string dir;
    while (std::getline(dirs, dir, ':'))
        if (!dir.empty() && access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    return false;
}

// A TCP port on 127.0.0.1 that nothing listens on right now.
std::uint16_t freeLoopbackPort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bool ok = bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
              getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0;
    close(fd);
    if (!ok) throw std::runtime_error("no free loopback port");
    return ntohs(address.sin_port);
}

std::string readAll(const std::string &path) {
    std::ifstream in(path);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// tgtd stays up without its portal when the port was taken meanwhile; its log says so.
bool portalBound(const std::string &logFile) { return readAll(logFile).find("failed to create/bind") == std::string::npos; }

// tgtd's control ports run from 0 to 32767; a random one, so that instances of parallel tests differ.
std::string someControlPort() {
    std::random_device source;
    return std::to_string(1000 + source() % 31000);
}

}  // namespace

bool TgtdInstance::available(std::string *reason) {
    std::string why;
    if (geteuid() != 0) why = "tgtd needs root";
    for (const char *program : {"tgtd", "tgtadm", "iscsi-ls"})
        if (why.empty() && !onPath(program)) why = std::string(program) + " is not installed (packages tgt, libiscsi-bin)";
    if (reason) *reason = why;
    return why.empty();
}

TgtdInstance::TgtdInstance() {
    std::string why;
    if (!available(&why)) throw std::runtime_error(why);
    std::filesystem::create_directories("/var/run/tgtd");
    for (int attempt = 0; attempt < 3 && !daemon_; ++attempt) {
        port_ = freeLoopbackPort();
        controlPort_ = someControlPort();
        logFile_ = (std::filesystem::temp_directory_path() / ("kavel-tgtd-" + controlPort_ + ".log")).string();
        std::string output;
        if (runCommand({"tgtadm", "-C", controlPort_, "--mode", "target", "--op", "show"}, &output, 5000) == 0) continue;  // taken
        auto daemon = std::make_unique<ChildProcess>(
            std::vector<std::string>{"tgtd", "-f", "-C", controlPort_, "--iscsi", "portal=127.0.0.1:" + std::to_string(port_)}, logFile_);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartTimeoutMs);
        while (std::chrono::steady_clock::now() < deadline) {
            std::string output;
            if (runCommand({"tgtadm", "-C", controlPort_, "--mode", "target", "--op", "show"}, &output, 5000) == 0) {
                daemon_ = std::move(daemon);
                if (!portalBound(logFile_)) stop();  // and try another port
                break;
            }
            if (daemon->wait(0) != -1) break;  // it ended (port taken?): try other ports
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    if (!daemon_) throw std::runtime_error("tgtd did not start; see " + logFile_);
}

TgtdInstance::~TgtdInstance() { stop(); }

void TgtdInstance::stop() {
    if (!daemon_) return;
    std::vector<std::string> tgtadm = {"tgtadm", "-C", controlPort_};
    auto run = [&](std::initializer_list<std::string> rest) {
        std::vector<std::string> arguments = tgtadm;
        arguments.insert(arguments.end(), rest);
        return runCommand(arguments, nullptr, 10000);
    };
    // tgtd ignores a plain terminate while targets exist.
    run({"--op", "update", "--mode", "sys", "--name", "State", "--value", "offline"});
    for (const Target &target : parseTargets(show()))
        run({"--lld", "iscsi", "--op", "delete", "--force", "--mode", "target", "--tid", std::to_string(target.tid)});
    run({"--op", "delete", "--mode", "system"});
    if (daemon_->wait(kStopTimeoutMs) == -1) daemon_->kill(SIGKILL);
    daemon_.reset();
    std::error_code ignored;
    std::filesystem::remove(logFile_, ignored);
    std::filesystem::remove("/var/run/tgtd/socket." + controlPort_, ignored);
    std::filesystem::remove("/var/run/tgtd/socket." + controlPort_ + ".lock", ignored);
}

std::string TgtdInstance::portalUrl() const { return "iscsi://127.0.0.1:" + std::to_string(port_) + "/"; }

TgtOptions TgtdInstance::simulatorSettings() const {
    TgtOptions settings;
    settings.enabled = true;
    settings.controlPort = controlPort_;
    settings.portal = "127.0.0.1:" + std::to_string(port_);
    return settings;
}

std::string TgtdInstance::show() const {
    std::string output;
    runCommand({"tgtadm", "-C", controlPort_, "--lld", "iscsi", "--mode", "target", "--op", "show"}, &output, 10000);
    return output;
}

std::string TgtdInstance::iscsiLs(const std::string &initiator) const {
    std::string output;
    runCommand({"iscsi-ls", "-i", initiator, "-s", portalUrl()}, &output, 20000);
    return output;
}

std::string TgtdInstance::inquiry(const std::string &initiator, const std::string &target, unsigned lun,
                                  unsigned page) const {
    std::string output;
    runCommand({"iscsi-inq", "-i", initiator, "-e", "1", "-c", std::to_string(page),
                portalUrl() + target + "/" + std::to_string(lun)},
               &output, 20000);
    return output;
}

std::map<std::string, std::vector<unsigned>> TgtdInstance::visibleLuns(const std::string &initiator) const {
    return parseIscsiLs(iscsiLs(initiator));
}

std::map<std::string, std::vector<unsigned>> parseIscsiLs(const std::string &output) {
    std::map<std::string, std::vector<unsigned>> targets;
    std::istringstream lines(output);
    std::string line;
    std::string current;
    while (std::getline(lines, line)) {
        if (line.rfind("Target:", 0) == 0) {
            current = line.substr(7, line.find(' ') - 7);
            targets[current];
        } else if (line.rfind("Lun:", 0) == 0 && !current.empty() && line.find("DIRECT_ACCESS") != std::string::npos) {
            targets[current].push_back(static_cast<unsigned>(std::stoul(line.substr(4))));
        }
    }
    return targets;
}

}  // namespace kavel::array
