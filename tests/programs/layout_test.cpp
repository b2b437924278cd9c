// An installed program finds its files from where it is, so a whole install tree may be moved (a staging
// root); a program outside an install tree is told so.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "kavel_build_info.h"
#include "process.h"
#include "support/program/program.h"

namespace {

namespace fs = std::filesystem;
using kavel::program::InstallFolder;
using kavel::program::layoutOf;

TEST(InstallLayout, FoldersFollowTheInstallTreeWhereverItIs) {
    kavel::e2e::ScratchFolder root;
    // A tree installed with the prefix /usr, copied below the scratch folder.
    const fs::path installedPrefix = fs::path(root.path()) / "usr";
    fs::create_directories(installedPrefix / KAVEL_LAYOUT_DATA_DIR);

    for (InstallFolder folder : {InstallFolder::sbin, InstallFolder::bin}) {
        const fs::path programDir = installedPrefix / (folder == InstallFolder::sbin ? "sbin" : "bin");
        const auto layout = layoutOf(programDir / "program", folder);
        EXPECT_TRUE(layout.installed);
        EXPECT_EQ(layout.programDir, programDir);
        EXPECT_EQ(layout.dataDir, installedPrefix / KAVEL_LAYOUT_DATA_DIR);
        EXPECT_EQ(layout.providerDir, (installedPrefix / KAVEL_LAYOUT_PROVIDER_DIR).lexically_normal());
        EXPECT_EQ(layout.configDir, (installedPrefix / KAVEL_LAYOUT_CONFIG_DIR).lexically_normal());
        EXPECT_EQ(layout.stateDir, (installedPrefix / KAVEL_LAYOUT_STATE_DIR).lexically_normal());
        // Configuration and state stay inside the moved tree.
        EXPECT_EQ(layout.configDir.string().rfind(root.path(), 0), 0u) << layout.configDir;
        EXPECT_EQ(layout.stateDir.string().rfind(root.path(), 0), 0u) << layout.stateDir;
    }
}

TEST(InstallLayout, AProgramOutsideAnInstallTreeIsNotInstalled) {
    kavel::e2e::ScratchFolder root;
    const auto layout = layoutOf(fs::path(root.path()) / "build" / "bin" / "kavel-array", InstallFolder::bin);
    EXPECT_FALSE(layout.installed);
    EXPECT_EQ(layout.programDir, fs::path(root.path()) / "build" / "bin");
    EXPECT_EQ(layout.stateDir, fs::path(root.path()) / "build" / "state") << "beside the build, not the system's";
}

// The object manager built in this tree keeps its intent journal beside the build, not in the system's
// state folder; KAVEL_STATE_DIRECTORY still names another.
TEST(InstallLayout, TheBuildTreesObjectManagerKeepsItsStateBesideTheBuild) {
    kavel::e2e::ScratchFolder folder;
    const fs::path buildState = (fs::path(KAVEL_CIMSERVER_PROGRAM).parent_path() / ".." / "state").lexically_normal();
    struct Case {
        std::vector<std::string> environment;
        std::string stateDirectory;
    } cases[] = {{{}, buildState.string()}, {{"KAVEL_STATE_DIRECTORY=" + folder.file("chosen")}, folder.file("chosen")}};
    const char *inherited = std::getenv("KAVEL_STATE_DIRECTORY");
    const std::string saved = inherited ? inherited : "";
    unsetenv("KAVEL_STATE_DIRECTORY");
    int run = 0;
    for (const Case &c : cases) {
        const std::string log = folder.file("server-" + std::to_string(run++) + ".log");
        kavel::e2e::BackgroundProcess server;
        server.start({KAVEL_CIMSERVER_PROGRAM, "--port", "0", "--allow-unauthenticated", "--schema", KAVEL_SCHEMA_DIR},
                     log, c.environment);
        std::string output;
        for (int wait = 0; wait < 300 && output.find("listening on") == std::string::npos; ++wait) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            std::ifstream in(log);
            output.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        EXPECT_EQ(server.stop(), 0);
        EXPECT_NE(output.find("state directory: " + c.stateDirectory + "\n"), std::string::npos) << output;
    }
    if (inherited) setenv("KAVEL_STATE_DIRECTORY", saved.c_str(), 1);
}

}  // namespace
