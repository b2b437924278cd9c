#include "login_brake.h"

#include <algorithm>

namespace kavel::cimom {

std::chrono::milliseconds LoginBrake::delayAfter(unsigned failures) const {
    if (failures < settings_.freeFailures) return std::chrono::milliseconds(0);
    unsigned doublings = std::min(failures - settings_.freeFailures, 20u);
    return std::min(settings_.maxDelay, std::chrono::milliseconds(settings_.firstDelay.count() << doublings));
}

std::chrono::milliseconds LoginBrake::admit(const std::string &address, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    auto found = addresses_.find(address);
    if (found == addresses_.end()) return std::chrono::milliseconds(0);
    Failures &failures = found->second;
    if (now - failures.last > settings_.forgetAfter) {
        addresses_.erase(found);
        return std::chrono::milliseconds(0);
    }
    std::chrono::milliseconds delay = delayAfter(failures.count);
    if (delay.count() == 0) return delay;
    // Attempts take turns: each waits for the one before it, then for the delay.
    Clock::time_point turn = std::max(now, failures.nextTurn) + delay;
    failures.nextTurn = turn;
    return std::chrono::ceil<std::chrono::milliseconds>(turn - now);
}

void LoginBrake::failed(const std::string &address, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    if (addresses_.size() >= settings_.maxAddresses && !addresses_.count(address)) forgetOld(now);
    if (addresses_.size() >= settings_.maxAddresses) addresses_.clear();  // under a flood: start over
    Failures &failures = addresses_[address];
    failures.count += 1;
    failures.last = now;
}

void LoginBrake::succeeded(const std::string &address) {
    std::lock_guard lock(mutex_);
    addresses_.erase(address);
}

void LoginBrake::forgetOld(Clock::time_point now) {
    for (auto it = addresses_.begin(); it != addresses_.end();)
        it = now - it->second.last > settings_.forgetAfter ? addresses_.erase(it) : std::next(it);
}

}  // namespace kavel::cimom
