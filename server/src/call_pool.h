// The threads that run calls to providers. A call that waits (on a storage system, say) holds its own
// thread and nothing else: the pool starts another thread whenever every thread is busy, up to its
// limit, so other calls never queue behind it until that many calls are in flight at once.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kavel::cimom {

class CallPool {
public:
    explicit CallPool(unsigned maxThreads);
    ~CallPool();  // runs what is queued, then joins every thread
    CallPool(const CallPool &) = delete;
    CallPool &operator=(const CallPool &) = delete;

    void submit(std::function<void()> job);
    // Waits until nothing is queued or running.
    void drain();

private:
    void work();

    const unsigned maxThreads_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<std::function<void()>> jobs_;
    std::vector<std::thread> threads_;
    unsigned waiting_ = 0;  // threads waiting for a job
    unsigned running_ = 0;  // jobs being run
    bool stopping_ = false;
};

}  // namespace kavel::cimom
