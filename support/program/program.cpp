#include "support/program/program.h"

#include <CLI/CLI.hpp>
#include <systemd/sd-daemon.h>

#include <system_error>

#include "kavel_build_info.h"

namespace kavel::program {

namespace {

constexpr int usageErrorStatus = 2;

std::filesystem::path normal(const std::filesystem::path &path) { return path.lexically_normal(); }

}  // namespace

const char *version() { return KAVEL_VERSION; }

Layout layoutOf(const std::filesystem::path &program, InstallFolder folder) {
    Layout layout;
    layout.programDir = normal(program.parent_path());
    const char *prefixFromProgram =
        folder == InstallFolder::sbin ? KAVEL_LAYOUT_PREFIX_FROM_SBIN : KAVEL_LAYOUT_PREFIX_FROM_BIN;
    std::filesystem::path prefix = normal(layout.programDir / prefixFromProgram);
    layout.dataDir = normal(prefix / KAVEL_LAYOUT_DATA_DIR);
    layout.providerDir = normal(prefix / KAVEL_LAYOUT_PROVIDER_DIR);
    layout.configDir = normal(prefix / KAVEL_LAYOUT_CONFIG_DIR);
    layout.stateDir = normal(prefix / KAVEL_LAYOUT_STATE_DIR);
    std::error_code error;
    layout.installed = std::filesystem::is_directory(layout.dataDir, error);
    // A program run from the build tree keeps its state beside the build, not in the system's state folder.
    if (!layout.installed) layout.stateDir = normal(layout.programDir / ".." / "state");
    return layout;
}

Layout currentLayout(InstallFolder folder) {
    std::error_code error;
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) self = std::filesystem::current_path(error) / "program";
    return layoutOf(self, folder);
}

void addVersionFlag(CLI::App &app) {
    app.set_version_flag("--version", app.get_name() + " " + version(), "print the version and exit");
}

std::optional<int> parseCommandLine(CLI::App &app, int argc, char **argv) {
    try {
        app.parse(argc, argv);
        return std::nullopt;
    } catch (const CLI::Success &done) {  // --help or --version
        return app.exit(done);
    } catch (const CLI::ParseError &error) {
        app.exit(error);
        return usageErrorStatus;
    }
}

void notifyReady() { sd_notify(0, "READY=1"); }

void notifyStopping() { sd_notify(0, "STOPPING=1"); }

}  // namespace kavel::program
