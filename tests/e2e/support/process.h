// Running the real programs of an end-to-end test: commands with a time limit, background servers,
// scratch folders and loopback ports.
#ifndef KAVEL_E2E_PROCESS_H
#define KAVEL_E2E_PROCESS_H

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace kavel::e2e {

struct CommandResult {
    int exitCode = -1;  // -1 when killed or not started
    bool timedOut = false;
    std::string out;
    std::string err;
};

// Runs argv (argv[0] looked up on PATH) with extra NAME=VALUE environment entries, feeding input to its
// standard input; kills it when it runs longer than timeout.
CommandResult runCommand(const std::vector<std::string> &argv, std::chrono::milliseconds timeout,
                         const std::vector<std::string> &extraEnvironment = {}, const std::string &input = {});

// A program running in the background with its output in a log file; stopped by stop() or the destructor.
class BackgroundProcess {
public:
    BackgroundProcess() = default;
    ~BackgroundProcess();
    BackgroundProcess(const BackgroundProcess &) = delete;
    BackgroundProcess &operator=(const BackgroundProcess &) = delete;

    void start(const std::vector<std::string> &argv, const std::string &logFile,
               const std::vector<std::string> &extraEnvironment = {});
    // SIGTERM, then SIGKILL when it has not ended within grace. Returns the exit status (-1 when killed).
    int stop(std::chrono::milliseconds grace = std::chrono::seconds(10));
    bool running();
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int status_ = -1;
};

// A fresh folder below $TMPDIR (or /tmp), removed with everything in it by the destructor.
class ScratchFolder {
public:
    // Under base, or under TMPDIR (else /tmp) when base is empty.
    explicit ScratchFolder(const std::string &base = "");
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder &) = delete;
    ScratchFolder &operator=(const ScratchFolder &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

void writeFile(const std::string &path, const std::string &content, unsigned mode = 0600);
std::string readFile(const std::string &path);

// A loopback TCP port that was free a moment ago.
std::uint16_t freeLoopbackPort();
// True once something accepts connections on 127.0.0.1:port, false after timeout.
bool waitForLoopbackPort(std::uint16_t port, std::chrono::milliseconds timeout);

} // namespace kavel::e2e

#endif
