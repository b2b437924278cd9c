// Checkpoints taken off the commits: the writer's own commits no longer checkpoint, and the
// checkpoint thread keeps the log from growing.
#include "common/wal_checkpoints.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>

namespace kavel::common {
namespace {

class WalCheckpointsTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "kavel-wal-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        directory_ = pattern;
        path_ = (directory_ / "state.db").string();
        ASSERT_EQ(sqlite3_open(path_.c_str(), &db_), SQLITE_OK);
        exec("PRAGMA journal_mode=WAL; CREATE TABLE rows(id INTEGER PRIMARY KEY, text TEXT)");
    }
    void TearDown() override {
        sqlite3_close(db_);
        std::filesystem::remove_all(directory_);
    }
    void exec(const char *sql) { ASSERT_EQ(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db_); }
    // The log file keeps the size of its longest run between restarts.
    std::uintmax_t logBytes() const { return std::filesystem::file_size(path_ + "-wal"); }
    void commitRows(int count, std::chrono::milliseconds pause = {}) {
        for (int i = 0; i < count; ++i) {
            exec("INSERT INTO rows(text) VALUES(printf('%.500c', 'x'))");
            std::this_thread::sleep_for(pause);
        }
    }

    std::filesystem::path directory_;
    std::string path_;
    sqlite3 *db_ = nullptr;
};

TEST_F(WalCheckpointsTest, CommitsNoLongerCheckpointByThemselves) {
    WalCheckpoints checkpoints(db_, path_, {}, 2000);
    commitRows(1200);
    EXPECT_GT(logBytes(), 1200u * 4096) << "SQLite's own checkpoint (at 1000 pages) ran";
}

TEST_F(WalCheckpointsTest, TheCheckpointThreadKeepsTheLogShort) {
    std::string failure;
    WalCheckpoints checkpoints(db_, path_, [&](const std::string &reason) { failure = reason; }, 8);
    // Each commit adds a page to the log; the thread may be held up for a while on a busy machine, so
    // the log is only asked to stay well below what the commits alone would make of it.
    commitRows(600, std::chrono::milliseconds(1));
    EXPECT_LT(logBytes(), 300u * 4096) << "without checkpoints it holds 600 pages and more";
    EXPECT_EQ(failure, "");
}

}  // namespace
}  // namespace kavel::common
