// Running programs with an argument vector (never through a shell): spawn, read their output, stop them.
#ifndef KAVEL_ARRAY_SUBPROCESS_H
#define KAVEL_ARRAY_SUBPROCESS_H

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace kavel::array {

// A child process whose standard output and error are read through a pipe (or go to a file).
class ChildProcess {
public:
    // argv[0] without a slash is looked up on PATH. With outputFile, output goes there and is not read.
    explicit ChildProcess(const std::vector<std::string> &argv, const std::string &outputFile = "");
    ~ChildProcess();  // kills (SIGKILL) and reaps a child still running
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    // Reads output until a line starts with prefix; returns that line, or "" after timeoutMs or at end of output.
    std::string waitForLine(const std::string &prefix, int timeoutMs);
    // Everything read so far.
    const std::string &output() const { return output_; }
    void kill(int signal);
    pid_t pid() const { return pid_; }
    // Waits for the exit (at most timeoutMs); the exit status, or -1 on time-out, 128+n for signal n.
    int wait(int timeoutMs);

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string output_;
    size_t scanned_ = 0;
};

// Runs a command to its end (killed after timeoutMs) and returns its exit status (-1: did not start or end in
// time); its output in *output.
int runCommand(const std::vector<std::string> &argv, std::string *output, int timeoutMs = 30000);

// A temporary directory removed with the object.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::filesystem::path &path() const { return path_; }
    std::filesystem::path operator/(const std::string &name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Writes a file with the given mode.
void writeFile(const std::filesystem::path &path, const std::string &content, unsigned mode);

}  // namespace kavel::array

#endif
