// What every program of the project shares: its version, the install layout it runs from, and one way to
// read a command line (help and version exit 0, a usage error exits 2).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace CLI {
class App;
}

namespace kavel::program {

// The project version ("0.1.0").
const char *version();

// Where the running program's files are. `installed` is true when the program runs from an install tree
// (its data folder exists); the folders are then those of that tree, wherever it was copied to.
struct Layout {
    bool installed = false;
    std::filesystem::path programDir;
    std::filesystem::path dataDir;      // schema and registration
    std::filesystem::path providerDir;  // provider libraries
    std::filesystem::path configDir;
    std::filesystem::path stateDir;  // outside an install tree: "state" beside the program's folder
};

// Which install folder a program is installed into.
enum class InstallFolder { bin, sbin };

// The layout of the install tree that a program at `program` belongs to.
Layout layoutOf(const std::filesystem::path &program, InstallFolder folder);
// The same for the running program (/proc/self/exe).
Layout currentLayout(InstallFolder folder);

// Adds --version to `app`; it prints "NAME VERSION".
void addVersionFlag(CLI::App &app);

// Parses the command line: nothing when the program goes on, else the exit status after CLI11 printed
// help or the version (0) or a usage error (2).
std::optional<int> parseCommandLine(CLI::App &app, int argc, char **argv);

// Tells systemd (a Type=notify unit) that the service is ready, or stopping; nothing outside systemd.
void notifyReady();
void notifyStopping();

}  // namespace kavel::program
