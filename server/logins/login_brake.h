// Slows down password guessing: after a few failed logins in a row from one address, each further attempt
// from it is delayed, the delay growing with every failure (up to a bound), so an address gets a handful
// of guesses a minute however many connections it opens. A braked address has at most one attempt
// waiting for its turn: an attempt that comes while another waits is refused at once, unchecked, so
// attempts their clients gave up on never pile up turns ahead of a later one. Unknown users and wrong
// passwords count alike, so the brake tells nothing about which names exist. A success lifts the brake.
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

    // What an attempt is told before its credentials are checked.
    struct Admission {
        bool refused = false;               // another attempt of its address waits for the next turn
        std::chrono::milliseconds wait{0};  // admitted: how long it waits first; refused: when to try again
    };

    LoginBrake() : LoginBrake(Settings{}) {}
    explicit LoginBrake(Settings settings) : settings_(settings) {}

    Admission admit(const std::string &address, Clock::time_point now = Clock::now());
    void failed(const std::string &address, Clock::time_point now = Clock::now());
    void succeeded(const std::string &address);

private:
    struct Failures {
        unsigned count = 0;
        Clock::time_point last;  // of the latest failure
        Clock::time_point turn;  // when the latest admitted attempt is (or was) checked
    };
    std::chrono::milliseconds delayAfter(unsigned failures) const;
    void forgetOld(Clock::time_point now);

    const Settings settings_;
    std::mutex mutex_;
    std::unordered_map<std::string, Failures> addresses_;
};

}  // namespace kavel::cimom
