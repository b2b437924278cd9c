// Writers sharing commits: each returns only once a commit holding its work ended, a failed commit
// fails and undoes its whole batch, and a writer whose work throws leaves no one waiting.
#include "common/group_commit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kavel::common {
namespace {

// A stand-in for a database connection: rows written in the open transaction, rows committed.
struct FakeConnection {
    std::vector<int> pending;
    std::vector<int> committed;
    int commits = 0;
    bool failNextCommit = false;
    std::chrono::milliseconds commitTime{0};
};

bool writeRow(GroupCommit &commits, FakeConnection &db, int row) {
    return commits.write([&] { return true; }, [&] { db.pending.push_back(row); },
                         [&] {
                             std::this_thread::sleep_for(db.commitTime);
                             ++db.commits;
                             if (db.failNextCommit) {
                                 db.failNextCommit = false;
                                 db.pending.clear();
                                 return false;
                             }
                             db.committed.insert(db.committed.end(), db.pending.begin(), db.pending.end());
                             db.pending.clear();
                             return true;
                         });
}

bool isCommitted(GroupCommit &commits, const FakeConnection &db, int row) {
    auto lock = commits.exclusive();
    for (int committed : db.committed)
        if (committed == row) return true;
    return false;
}

TEST(GroupCommit, ConcurrentWritersShareCommitsAndReturnOnlyOnceTheirRowIsCommitted) {
    GroupCommit commits;
    FakeConnection db;
    db.commitTime = std::chrono::milliseconds(2);
    constexpr int kThreads = 8, kRowsEach = 25;
    std::atomic<int> notCommittedOnReturn{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRowsEach; ++i) {
                const int row = t * kRowsEach + i;
                if (!writeRow(commits, db, row) || !isCommitted(commits, db, row)) ++notCommittedOnReturn;
            }
        });
    for (std::thread &thread : threads) thread.join();
    EXPECT_EQ(notCommittedOnReturn.load(), 0);
    EXPECT_EQ(db.committed.size(), static_cast<size_t>(kThreads * kRowsEach));
    EXPECT_LT(db.commits, kThreads * kRowsEach) << "writers waiting together share a commit";
}

TEST(GroupCommit, AFailedCommitFailsEveryWriterOfItsBatchAndUndoesTheirWorkLatestFirst) {
    GroupCommit commits;
    FakeConnection db;
    db.failNextCommit = true;
    std::vector<std::string> undone;
    const bool committed = commits.write([&] { return true; },
                                         [&] {
                                             db.pending.push_back(1);
                                             commits.undoIfNotCommitted([&] { undone.push_back("first"); });
                                             commits.undoIfNotCommitted([&] { undone.push_back("second"); });
                                         },
                                         [&] { return !std::exchange(db.failNextCommit, false); });
    EXPECT_FALSE(committed);
    EXPECT_EQ(undone, (std::vector<std::string>{"second", "first"}));
    EXPECT_TRUE(writeRow(commits, db, 2)) << "the next batch commits";
    EXPECT_TRUE(undone.size() == 2) << "nothing is undone for a batch that committed";
}

TEST(GroupCommit, ABeginThatFailsOrWorkThatThrowsLeavesTheNextWriterFree) {
    GroupCommit commits;
    FakeConnection db;
    EXPECT_FALSE(commits.write([] { return false; }, [] { FAIL() << "work ran without a transaction"; }, [] { return true; }));
    EXPECT_THROW(commits.write([] { return true; }, [] { throw std::runtime_error("refused"); }, [] { return true; }),
                 std::runtime_error);
    EXPECT_TRUE(writeRow(commits, db, 7));
    auto lock = commits.quiet();
    EXPECT_EQ(db.committed, std::vector<int>{7});
}

}  // namespace
}  // namespace kavel::common
