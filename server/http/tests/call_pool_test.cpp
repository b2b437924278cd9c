// The call pool: a bound on threads that run at once, every job run, and idle threads beyond the spare
// ones ending.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "server/http/call_pool.h"

namespace kavel::cimom::testing {
namespace {

using namespace std::chrono_literals;

// Jobs wait here until it opens.
class Gate {
public:
    void pass() {
        std::unique_lock lock(mutex_);
        opened_.wait(lock, [this] { return open_; });
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        opened_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = false;
};

template <typename Predicate>
bool within(std::chrono::milliseconds limit, Predicate predicate) {
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(5ms))
        if (predicate()) return true;
    return predicate();
}

TEST(CallPool, RunsEveryJobWithNoMoreThreadsThanItsBoundAndEndsTheIdleOnesBeyondItsSpares) {
    Gate gate;
    std::atomic<int> running{0}, most{0}, done{0};
    {
        CallPool pool(4, 1, 100ms);
        for (int i = 0; i < 10; ++i)
            pool.submit([&] {
                int now = ++running;
                for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
                }
                gate.pass();
                --running;
                ++done;
            });
        EXPECT_TRUE(within(2000ms, [&] { return running.load() == 4; }));
        EXPECT_EQ(pool.threads(), 4u);
        gate.open();
        EXPECT_TRUE(within(2000ms, [&] { return done.load() == 10; }));
        EXPECT_EQ(most.load(), 4);
        // Idle past their time, the threads beyond the one spare end; a new job still runs.
        EXPECT_TRUE(within(2000ms, [&] { return pool.threads() == 1; })) << pool.threads();
        pool.submit([&] { ++done; });
        EXPECT_TRUE(within(2000ms, [&] { return done.load() == 11; }));
        for (int i = 0; i < 5; ++i) pool.submit([&] { ++done; });
    }  // the destructor runs what was submitted
    EXPECT_EQ(done.load(), 16);
}

}  // namespace
}  // namespace kavel::cimom::testing
