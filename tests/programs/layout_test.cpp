// An installed program finds its files from where it is, so a whole install tree may be moved (a staging
// root); a program outside an install tree is told so.
#include <gtest/gtest.h>

#include <filesystem>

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
}

}  // namespace
