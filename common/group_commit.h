// Concurrent writers of one database connection sharing its commits. A writer adds its rows to the
// open transaction and returns once a commit holding them has ended. The writer that finds nobody
// queued behind it commits for the whole batch, so writers that arrive together pay for one commit
// between them instead of one each, and a writer alone commits at once.
#ifndef KAVEL_COMMON_GROUP_COMMIT_H
#define KAVEL_COMMON_GROUP_COMMIT_H

#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace kavel::common {

class GroupCommit {
public:
    // The connection, once no commit is using it (a batch may be open): for reads.
    std::unique_lock<std::mutex> exclusive() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !committing_; });
        return lock;
    }

    // The connection with no batch open and no commit running: for closing it.
    std::unique_lock<std::mutex> quiet() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !committing_ && !batch_; });
        return lock;
    }

    // Runs work inside the batch's transaction, which begin() opens when none is, and returns once
    // commit() has ended that batch: true when it committed. commit() rolls back when it fails.
    // begin() and work() run under the lock; commit() runs alone on the connection, unlocked.
    template <class Begin, class Work, class Commit>
    bool write(Begin &&begin, Work &&work, Commit &&commit) {
        std::unique_lock lock(mutex_);
        ++queuedWriters_;
        changed_.wait(lock, [&] { return !committing_; });
        --queuedWriters_;
        if (!batch_) {
            if (!begin()) return false;
            batch_ = std::make_shared<Batch>();
        }
        const std::shared_ptr<Batch> batch = batch_;
        std::exception_ptr failure;
        try {
            work();
        } catch (...) {
            failure = std::current_exception();
        }
        bool committed;
        if (queuedWriters_ > 0) {  // a writer waiting to add its rows commits this batch
            changed_.wait(lock, [&] { return batch->done; });
            committed = batch->committed;
        } else {
            committed = commitBatch(lock, batch, commit);
        }
        if (failure) std::rethrow_exception(failure);
        return committed;
    }

    // During work(): what to run, while no other writer can start, if its batch does not commit.
    // The latest added runs first.
    void undoIfNotCommitted(std::function<void()> undo) {
        if (batch_) batch_->undo.push_back(std::move(undo));
    }

private:
    struct Batch {
        bool done = false;
        bool committed = false;
        std::vector<std::function<void()>> undo;
    };

    // Returns with the lock released.
    template <class Commit>
    bool commitBatch(std::unique_lock<std::mutex> &lock, const std::shared_ptr<Batch> &batch, Commit &commit) {
        committing_ = true;
        batch_.reset();
        lock.unlock();
        bool committed = false;
        try {
            committed = commit();
        } catch (...) {
        }
        if (!committed)
            for (auto undo = batch->undo.rbegin(); undo != batch->undo.rend(); ++undo) (*undo)();
        lock.lock();
        committing_ = false;
        batch->done = true;
        batch->committed = committed;
        lock.unlock();  // woken writers need the lock: not held while they wake, nor taken back after
        changed_.notify_all();
        return committed;
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    bool committing_ = false;
    unsigned queuedWriters_ = 0;    // writers waiting for a commit to end
    std::shared_ptr<Batch> batch_;  // the open transaction, if any
};

}  // namespace kavel::common

#endif
