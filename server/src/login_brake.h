// Slows down password guessing: after a few failed logins in a row from one address, each further attempt
// from it waits its turn, the turns growing apart with every failure (up to a bound), so an address gets
// a handful of guesses a minute however many connections it opens. Unknown users and wrong passwords
// count alike, so the brake tells nothing about which names exist. A success lifts the brake.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <unordered_map>

namespace kavel::cimom {

class LoginBrake {
public:
    using Clock = std::chrono::steady_clock;

    struct Settings {
        unsigned freeFailures = 5;                      // failures in a row before the brake
        std::chrono::milliseconds firstDelay{250};      // the first wait; doubled per failure after it
        std::chrono::milliseconds maxDelay{8000};
        std::chrono::minutes forgetAfter{15};           // an address's failures are forgotten after this quiet
        size_t maxAddresses = 10000;                     // addresses remembered at once
    };

    LoginBrake() : LoginBrake(Settings{}) {}
    explicit LoginBrake(Settings settings) : settings_(settings) {}

    // How long an attempt from the address must wait before its credentials are checked (zero: none).
    std::chrono::milliseconds admit(const std::string &address, Clock::time_point now = Clock::now());
    void failed(const std::string &address, Clock::time_point now = Clock::now());
    void succeeded(const std::string &address);

private:
    struct Failures {
        unsigned count = 0;
        Clock::time_point last;
        Clock::time_point nextTurn;
    };
    std::chrono::milliseconds delayAfter(unsigned failures) const;
    void forgetOld(Clock::time_point now);

    const Settings settings_;
    std::mutex mutex_;
    std::unordered_map<std::string, Failures> addresses_;
};

}  // namespace kavel::cimom
