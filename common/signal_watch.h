// The signals of a server, handled from the first line of main: SIGHUP opens the log file again,
// SIGINT and SIGTERM stop the server, also while it is still starting.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace kavel::logging {

class SignalWatch {
public:
    // Blocks the signals in the calling thread, so construct it before any other thread starts (every
    // thread inherits the mask), then waits for them in a thread of its own.
    SignalWatch();
    ~SignalWatch();
    SignalWatch(const SignalWatch &) = delete;
    SignalWatch &operator=(const SignalWatch &) = delete;

    // Until this is called a stop signal ends the process at once, as it would without handling: nothing
    // is served yet that needs an orderly stop. Afterwards it wakes waitForStop.
    void serving();
    // The stop signal received.
    int waitForStop();

private:
    void watch();

    std::mutex mutex_;
    std::condition_variable stopped_;
    bool serving_ = false;
    int stopSignal_ = 0;
    std::atomic<bool> leaving_{false};
    std::thread thread_;
};

}  // namespace kavel::logging
