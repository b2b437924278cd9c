#include "call_pool.h"

namespace kavel::cimom {

CallPool::CallPool(unsigned maxThreads, unsigned spareThreads, std::chrono::milliseconds idleTime)
    : maxThreads_(maxThreads == 0 ? 1 : maxThreads), spareThreads_(spareThreads), idleTime_(idleTime) {}

CallPool::~CallPool() {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
    while (!threads_.empty()) {
        std::thread thread = std::move(threads_.front());
        threads_.pop_front();
        lock.unlock();
        thread.join();
        lock.lock();
    }
    joinFinished(lock);
}

void CallPool::joinFinished(std::unique_lock<std::mutex> &lock) {
    // A finished thread has let go of the lock for good once it is on this list: joining it is brief.
    std::vector<std::thread> finished = std::move(finished_);
    finished_.clear();
    lock.unlock();
    for (std::thread &thread : finished) thread.join();
    lock.lock();
}

void CallPool::submit(std::function<void()> job) {
    std::unique_lock lock(mutex_);
    if (!finished_.empty()) joinFinished(lock);
    jobs_.push_back(std::move(job));
    // Each queued job is owed a waiting thread; start one when there is none to spare.
    if (waiting_ < jobs_.size() && threads_.size() < maxThreads_) {
        threads_.emplace_back();
        auto self = std::prev(threads_.end());
        *self = std::thread([this, self] { work(self); });
    } else if (waiting_ > 0) {
        lock.unlock();
        wake_.notify_one();
    }
}

unsigned CallPool::threads() {
    std::lock_guard lock(mutex_);
    return static_cast<unsigned>(threads_.size());
}

void CallPool::work(std::list<std::thread>::iterator self) {
    std::unique_lock lock(mutex_);
    for (;;) {
        ++waiting_;
        bool woken = wake_.wait_for(lock, idleTime_, [this] { return stopping_ || !jobs_.empty(); });
        --waiting_;
        if (jobs_.empty()) {
            if (stopping_) return;  // the destructor joins this thread
            if (!woken && threads_.size() > spareThreads_) {
                finished_.push_back(std::move(*self));
                threads_.erase(self);
                return;
            }
            continue;
        }
        std::function<void()> job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        job();
        job = nullptr;
        lock.lock();
    }
}

}  // namespace kavel::cimom
