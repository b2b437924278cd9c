#include "server/http/call_pool.h"

#include <algorithm>

namespace kavel::cimom {

CallPool::CallPool(unsigned maxThreads, unsigned spareThreads, std::chrono::milliseconds idleTime)
    : maxThreads_(maxThreads == 0 ? 1 : maxThreads), spareThreads_(spareThreads), idleTime_(idleTime) {}

CallPool::~CallPool() {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    for (Worker *worker : idle_) worker->wake.notify_one();
    while (!workers_.empty()) {
        std::thread thread = std::move(workers_.front().thread);
        lock.unlock();
        thread.join();  // a worker ends, when stopping, without touching its record: it goes here
        lock.lock();
        workers_.pop_front();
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
    if (!idle_.empty()) {
        Worker *worker = idle_.back();
        idle_.pop_back();
        worker->woken = true;
        lock.unlock();
        worker->wake.notify_one();
    } else if (workers_.size() < maxThreads_) {
        workers_.emplace_back();
        Worker &worker = workers_.back();
        worker.self = std::prev(workers_.end());
        worker.thread = std::thread([this, &worker] { work(worker); });
    }  // else every thread is busy, and the first one free takes the job
}

unsigned CallPool::threads() {
    std::lock_guard lock(mutex_);
    return static_cast<unsigned>(workers_.size());
}

void CallPool::work(Worker &worker) {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (!jobs_.empty()) {
            std::function<void()> job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            job();
            job = nullptr;
            lock.lock();
            continue;
        }
        if (stopping_) return;
        worker.woken = false;
        idle_.push_back(&worker);
        bool woken = worker.wake.wait_for(lock, idleTime_, [&] { return worker.woken || stopping_; });
        if (worker.woken) continue;
        idle_.erase(std::find(idle_.begin(), idle_.end(), &worker));
        if (stopping_) return;
        if (!woken && workers_.size() > spareThreads_) {
            finished_.push_back(std::move(worker.thread));
            workers_.erase(worker.self);  // worker is gone from here on
            return;
        }
    }
}

}  // namespace kavel::cimom
