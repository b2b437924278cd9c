// The brake on password guessing, on a clock the tests move by hand.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "server/logins/login_brake.h"
#include "server/testing/test_support.h"

namespace kavel::cimom {
namespace {

using namespace std::chrono_literals;
using Clock = LoginBrake::Clock;

LoginBrake::Settings settings() {
    LoginBrake::Settings braking;
    braking.freeFailures = 2;
    braking.firstDelay = 250ms;
    braking.maxDelay = 8000ms;
    return braking;
}

TEST(LoginBrake, EachFailureAfterTheFreeOnesDelaysTheNextAttemptMore) {
    LoginBrake brake(settings());
    Clock::time_point now = Clock::now();
    std::vector<long> waits;
    for (int attempt = 0; attempt < 9; ++attempt) {
        LoginBrake::Admission admission = brake.admit("10.0.0.1", now);
        ASSERT_FALSE(admission.refused);
        waits.push_back(admission.wait.count());
        now += admission.wait + 5ms;  // the check of the credentials takes a moment
        brake.failed("10.0.0.1", now);
    }
    EXPECT_EQ(waits, (std::vector<long>{0, 0, 250, 500, 1000, 2000, 4000, 8000, 8000}));
    // The delay runs from the latest failure: an attempt that comes later waits only for what is left.
    EXPECT_EQ(brake.admit("10.0.0.1", now + 3000ms).wait, 5000ms);
    EXPECT_EQ(brake.admit("10.0.0.2", now).wait, 0ms);  // another address is not braked
    brake.succeeded("10.0.0.1");
    EXPECT_EQ(brake.admit("10.0.0.1", now).wait, 0ms);
}

// A flood of wrong passwords from many connections, most of them given up on by their clients before
// their turn (never checked, never reported): a later attempt with the right password waits at most
// two delays, however long the flood, and the flood gets one guess checked per delay.
TEST(LoginBrake, AttemptsGivenUpOnKeepNoTurnsAndAFloodGetsOneGuessPerDelay) {
    LoginBrake brake(settings());
    const Clock::time_point start = Clock::now();
    Clock::time_point now = start;
    for (int failure = 0; failure < 12; ++failure) brake.failed("10.0.0.1", now);  // braked at the longest delay

    struct Waiting {
        Clock::time_point turn;
        bool stillThere;
    };
    std::vector<Waiting> waiting;
    unsigned refused = 0, guessesChecked = 0, admitted = 0;
    const Clock::time_point floodEnd = start + 10s;
    for (; now < floodEnd; now += 10ms) {
        // Every third admitted attempt is still there at its turn: its wrong password is checked.
        for (Waiting &attempt : waiting) {
            if (attempt.stillThere && attempt.turn <= now) {
                brake.failed("10.0.0.1", now);
                ++guessesChecked;
                attempt.stillThere = false;
            }
        }
        LoginBrake::Admission admission = brake.admit("10.0.0.1", now);
        if (admission.refused) {
            ++refused;
            EXPECT_GT(admission.wait, 0ms);
            continue;
        }
        EXPECT_LE(admission.wait, 8000ms);
        waiting.push_back({now + admission.wait, admitted++ % 3 == 0});
    }
    EXPECT_LE(guessesChecked, 3u);
    EXPECT_LE(admitted, 3u);
    EXPECT_GT(refused, 990u);

    const LoginBrake::Admission correct = brake.admit("10.0.0.1", now);
    Clock::time_point answered = now + correct.wait;
    if (correct.refused) {  // told to come back when the turn is free; it does, and is admitted then
        const Clock::time_point again = now + correct.wait;
        const LoginBrake::Admission retried = brake.admit("10.0.0.1", again);
        ASSERT_FALSE(retried.refused);
        answered = again + retried.wait;
    }
    EXPECT_LE(answered - floodEnd, 16s);
}

TEST(LoginBrake, FailuresAreForgottenAfterAQuietTime) {
    LoginBrake brake(settings());
    const Clock::time_point now = Clock::now();
    for (int failure = 0; failure < 6; ++failure) brake.failed("10.0.0.1", now);
    EXPECT_GT(brake.admit("10.0.0.1", now).wait, 0ms);
    EXPECT_EQ(brake.admit("10.0.0.1", now + 16min).wait, 0ms);
    EXPECT_FALSE(brake.admit("10.0.0.1", now + 16min).refused);
}

testing::HttpAnswer classNamesAs(uint16_t port, const std::string &password) {
    testing::HttpRequest request;
    request.body = testing::intrinsicBody("EnumerateClassNames", "");
    request.headers = {"Content-Type: application/xml; charset=\"utf-8\"", "CIMOperation: MethodCall",
                       "CIMMethod: EnumerateClassNames", "CIMObject: root/test"};
    request.credentials = std::string(testing::kUser) + ":" + password;
    return testing::httpCall(port, request);
}

// Two attempts at once from a braked address: one waits for its turn and is checked, the other is
// answered at once with 503 and when to come back, without a check of its credentials.
TEST(LoginBrake, TheServerRefusesAnAttemptWhileAnotherOfItsAddressWaits) {
    testing::TempDir dir;
    ServerConfig config = testing::testConfig(dir);
    config.loginBrake.freeFailures = 1;
    // Long enough that the second attempt arrives while the first waits, also on a busy machine.
    config.loginBrake.firstDelayMilliseconds = 3000;
    testing::TestServer server(config);
    EXPECT_EQ(classNamesAs(server.port(), "wrong").status, 401);

    auto guess = std::async(std::launch::async, [&] { return classNamesAs(server.port(), "wronger"); });
    auto login = std::async(std::launch::async, [&] { return classNamesAs(server.port(), testing::kPassword); });
    const testing::HttpAnswer answers[] = {guess.get(), login.get()};
    const bool guessWaited = answers[0].status == 401;
    EXPECT_EQ(answers[guessWaited ? 1 : 0].status, 503);
    EXPECT_EQ(answers[guessWaited ? 0 : 1].status, guessWaited ? 401 : 200);
    const auto &refused = answers[guessWaited ? 1 : 0].headers;
    ASSERT_TRUE(refused.count("retry-after"));
    EXPECT_GT(std::stoi(refused.at("retry-after")), 0);
    // Come back later: the right password gets in.
    EXPECT_EQ(classNamesAs(server.port(), testing::kPassword).status, 200);
}

}  // namespace
}  // namespace kavel::cimom
