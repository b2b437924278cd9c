// Checkpoints of a SQLite database in WAL mode, taken off its commits. SQLite's automatic checkpoint
// runs inside the commit that fills the log and syncs the database file, so every writer queued
// behind that commit waits for the disk. Here the writer connection's automatic checkpoints are
// replaced: once a commit leaves pagesBetween pages in the log, a thread of this object copies the log
// back on a connection of its own, passively, while readers and writers go on.
#ifndef KAVEL_COMMON_WAL_CHECKPOINTS_H
#define KAVEL_COMMON_WAL_CHECKPOINTS_H

#include <sqlite3.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace kavel::common {

class WalCheckpoints {
public:
    using FailureSink = std::function<void(const std::string &reason)>;

    WalCheckpoints(sqlite3 *writer, std::string path, FailureSink failed = {}, int pagesBetween = 1000)
        : writer_(writer), path_(std::move(path)), failed_(std::move(failed)), pagesBetween_(pagesBetween) {
        thread_ = std::thread([this] { run(); });
        sqlite3_wal_hook(writer_, &WalCheckpoints::committed, this);
    }
    // Ends the thread; the log's rest is copied back when the last connection closes.
    ~WalCheckpoints() {
        sqlite3_wal_hook(writer_, nullptr, nullptr);
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_one();
        thread_.join();
        sqlite3_close(own_);
    }
    WalCheckpoints(const WalCheckpoints &) = delete;
    WalCheckpoints &operator=(const WalCheckpoints &) = delete;

private:
    static int committed(void *self, sqlite3 *, const char *, int pagesInLog) {
        auto *checkpoints = static_cast<WalCheckpoints *>(self);
        if (pagesInLog < checkpoints->pagesBetween_) return SQLITE_OK;
        {
            std::lock_guard lock(checkpoints->mutex_);
            checkpoints->due_ = true;
        }
        checkpoints->wake_.notify_one();
        return SQLITE_OK;
    }

    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return due_ || stopping_; });
            if (stopping_) return;
            due_ = false;
            lock.unlock();
            checkpoint();
            lock.lock();
        }
    }

    void checkpoint() {
        if (!own_ && !open()) return;
        int result = sqlite3_wal_checkpoint_v2(own_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        // Busy: another connection holds the log's checkpoint or recovery lock for a moment; the next
        // commit past the mark asks again, so this is no failure to report.
        if (result != SQLITE_OK && result != SQLITE_BUSY && failed_)
            failed_(std::string("a checkpoint of ") + path_ + " failed: " + sqlite3_errmsg(own_));
    }

    // A connection sees the log only once it has read the file: until then a checkpoint does nothing.
    bool open() {
        if (sqlite3_open_v2(path_.c_str(), &own_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) == SQLITE_OK &&
            sqlite3_exec(own_, "PRAGMA journal_mode", nullptr, nullptr, nullptr) == SQLITE_OK)
            return true;
        if (failed_) failed_(std::string("cannot open ") + path_ + " for checkpoints: " + sqlite3_errmsg(own_));
        sqlite3_close(own_);
        own_ = nullptr;
        return false;
    }

    sqlite3 *writer_;
    const std::string path_;
    const FailureSink failed_;
    const int pagesBetween_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool due_ = false;
    bool stopping_ = false;
    sqlite3 *own_ = nullptr;  // the thread's
    std::thread thread_;
};

}  // namespace kavel::common

#endif
