#include "common/signal_watch.h"

#include <pthread.h>
#include <signal.h>

#include <csignal>

#include "common/logging.h"

namespace kavel::logging {

namespace {

// SIGUSR2 only wakes the watching thread when its owner leaves.
sigset_t watchedSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGUSR2}) sigaddset(&signals, signal);
    return signals;
}

// Ends the process by the signal, as its default action does.
[[noreturn]] void dieBy(int signal) {
    spdlog::default_logger()->flush();
    std::signal(signal, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    raise(signal);
    std::_Exit(128 + signal);
}

}  // namespace

SignalWatch::SignalWatch() {
    sigset_t signals = watchedSignals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    thread_ = std::thread([this] { watch(); });
}

SignalWatch::~SignalWatch() {
    leaving_ = true;
    pthread_kill(thread_.native_handle(), SIGUSR2);
    thread_.join();
}

void SignalWatch::watch() {
    sigset_t signals = watchedSignals();
    for (;;) {
        int received = 0;
        if (sigwait(&signals, &received) != 0) continue;
        if (received == SIGUSR2) {
            if (leaving_) return;
            continue;
        }
        if (received == SIGHUP) {
            spdlog::info("signal {} (SIGHUP): opening the log again", received);
            reopen();
            continue;
        }
        std::unique_lock lock(mutex_);
        if (!serving_) {
            spdlog::info("signal {} while starting: stopping", received);
            dieBy(received);
        }
        if (stopSignal_ == 0) {
            stopSignal_ = received;
            stopped_.notify_all();
        }
    }
}

void SignalWatch::serving() {
    std::lock_guard lock(mutex_);
    serving_ = true;
}

int SignalWatch::waitForStop() {
    std::unique_lock lock(mutex_);
    stopped_.wait(lock, [this] { return stopSignal_ != 0; });
    return stopSignal_;
}

}  // namespace kavel::logging
