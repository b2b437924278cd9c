// Runs jobs on threads started as they are needed, up to a bound (jobs past it wait their turn). The
// thread that went idle last is the one woken for the next job, warm from its last one; a thread beyond
// the spare ones that has had nothing to do for a while ends, so that threads are held while calls run and
// not for connections that wait.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace kavel::cimom {

class CallPool {
public:
    CallPool(unsigned maxThreads, unsigned spareThreads,
             std::chrono::milliseconds idleTime = std::chrono::seconds(10));
    // Runs every job submitted, then ends the threads.
    ~CallPool();
    CallPool(const CallPool &) = delete;
    CallPool &operator=(const CallPool &) = delete;

    void submit(std::function<void()> job);
    unsigned threads();  // running now

private:
    struct Worker {
        std::thread thread;
        std::condition_variable wake;
        bool woken = false;  // taken off the idle stack for a job
        std::list<Worker>::iterator self;
    };
    void work(Worker &worker);
    void joinFinished(std::unique_lock<std::mutex> &lock);

    const unsigned maxThreads_;
    const unsigned spareThreads_;
    const std::chrono::milliseconds idleTime_;
    std::mutex mutex_;
    std::deque<std::function<void()>> jobs_;
    std::list<Worker> workers_;
    std::vector<Worker *> idle_;  // a stack: the last to go idle on top
    std::vector<std::thread> finished_;  // threads that ended for want of work, to be joined
    bool stopping_ = false;
};

}  // namespace kavel::cimom
