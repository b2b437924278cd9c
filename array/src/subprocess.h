// Running the kavel-array executable from tests: spawn with an argument vector, read its output, kill it.
#ifndef KAVEL_ARRAY_TESTS_PROCESS_H
#define KAVEL_ARRAY_TESTS_PROCESS_H

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace kavel::array::testing {

// A child process whose standard output (and, merged, error) the test reads.
class ChildProcess {
public:
    explicit ChildProcess(const std::vector<std::string> &argv);
    ~ChildProcess();  // kills (SIGKILL) and reaps a child still running
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    // Reads output until a line starts with prefix; returns that line, or "" after timeoutMs or at end of output.
    std::string waitForLine(const std::string &prefix, int timeoutMs);
    // Everything read so far.
    const std::string &output() const { return output_; }
    void kill(int signal);
    // Waits for the exit (at most timeoutMs); the exit status, or -1 on time-out, 128+n for signal n.
    int wait(int timeoutMs);

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string output_;
    size_t scanned_ = 0;
};

// Runs a command to its end (bounded by timeoutMs) and returns its exit status; output in *output.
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

}  // namespace kavel::array::testing

#endif
