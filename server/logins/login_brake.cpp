/*
 * Keeps a failure count and a turn for each address under one mutex. admit reads the count and
 * reserves the turn, failed raises the count and succeeded drops the record, so the brake depends
 * on callers reporting how each check ended.
 */
#include "server/logins/login_brake.h"

#include <algorithm>

namespace kavel::cimom {

std::chrono::milliseconds LoginBrake::delayAfter(unsigned failures) const {
    if (failures < settings_.freeFailures) return std::chrono::milliseconds(0);
    // With the default settings 5 failures give 250 ms, 6 give 500 and 10 give 250 << 5 = 8000;
    // from 11 on maxDelay cuts the result. The limit of 20 keeps a long run of failures from
    // overflowing the shift.
    unsigned doublings = std::min(failures - settings_.freeFailures, 20u);
    return std::min(settings_.maxDelay, std::chrono::milliseconds(settings_.firstDelay.count() << doublings));
}

LoginBrake::Admission LoginBrake::admit(const std::string &address, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    auto found = addresses_.find(address);
    if (found == addresses_.end()) return {};
    Failures &failures = found->second;
    if (now - failures.last > settings_.forgetAfter) {
        addresses_.erase(found);
        return {};
    }
    const std::chrono::milliseconds delay = delayAfter(failures.count);
    if (delay.count() == 0) return {};
    // With 100 ms left to the turn and a delay of 500, the answer is 600. The turn itself stays
    // put, so refusals push nothing back.
    if (failures.turn > now)
        return {true, std::chrono::ceil<std::chrono::milliseconds>(failures.turn - now) + delay};
    // The delay runs from the latest failure, and from the latest turn, whose attempt may not have
    // ended yet or may have been given up on without a check.
    failures.turn = std::max({now, failures.last + delay, failures.turn + delay});
    // Rounded up, so that the wait does not end before the turn.
    return {false, std::chrono::ceil<std::chrono::milliseconds>(failures.turn - now)};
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

// The caller must hold mutex_.
void LoginBrake::forgetOld(Clock::time_point now) {
    for (auto it = addresses_.begin(); it != addresses_.end();)
        it = now - it->second.last > settings_.forgetAfter ? addresses_.erase(it) : std::next(it);
}

}  // namespace kavel::cimom
