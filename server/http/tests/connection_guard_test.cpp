// The connection guard on its own, with socket pairs for connections and times given by the test: who is
// refused, who makes room, and what the sweep ends.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "server/http/connection_guard.h"

namespace kavel::cimom::testing {
namespace {

using namespace std::chrono_literals;
using Phase = ConnectionGuard::Phase;

// One end for the guard, the other to see whether the guard shut it down.
struct Connection {
    int ours = -1;
    int peer = -1;
    ConnectionGuard::Record *record = nullptr;
    Connection() {
        int ends[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, ends) == 0) {
            ours = ends[0];
            peer = ends[1];
        }
    }
    ~Connection() {
        close(ours);
        close(peer);
    }
    bool shutDown() const {
        pollfd waiting{peer, POLLIN, 0};
        char byte;
        return poll(&waiting, 1, 0) == 1 && read(peer, &byte, 1) == 0;
    }
};

class Guard {
public:
    explicit Guard(ConnectionGuard::Limits limits) : guard_(limits) {}
    ~Guard() {
        for (auto &connection : connections_) guard_.closed(connection->record);
    }
    Connection &open(const std::string &address, Phase phase = Phase::New) {
        connections_.push_back(std::make_unique<Connection>());
        Connection &connection = *connections_.back();
        connection.record = guard_.opened(connection.ours, address, now_);
        if (phase != Phase::New) guard_.enter(connection.record, phase, now_);
        now_ += 1ms;  // each later than the one before
        return connection;
    }
    ConnectionGuard &guard() { return guard_; }
    ConnectionGuard::Clock::time_point now() const { return now_; }

private:
    ConnectionGuard guard_;
    std::vector<std::unique_ptr<Connection>> connections_;
    ConnectionGuard::Clock::time_point now_ = ConnectionGuard::Clock::now();
};

TEST(ConnectionGuard, AtTheLimitANewcomerTakesTheLongestReaderOfTheAddressHoldingMoreOrIsRefused) {
    ConnectionGuard::Limits limits;
    limits.maxConnections = 3;
    struct Case {
        const char *what;
        std::vector<std::pair<const char *, Phase>> open;
        const char *newcomer;
        int ended;  // index into open, or -1: the newcomer is refused
    };
    const std::vector<Case> cases = {
        {"from the address holding the most, its longest reader",
         {{"a", Phase::Headers}, {"b", Phase::New}, {"a", Phase::New}}, "c", 0},
        {"an address holding no more than the newcomer's keeps its places",
         {{"a", Phase::New}, {"b", Phase::New}, {"c", Phase::New}}, "a", -1},
        {"connections in use are never ended",
         {{"a", Phase::Idle}, {"a", Phase::Busy}, {"a", Phase::Body}}, "b", -1},
    };
    for (const Case &c : cases) {
        Guard guard(limits);
        std::vector<Connection *> open;
        for (const auto &[address, phase] : c.open) open.push_back(&guard.open(address, phase));
        Connection &newcomer = guard.open(c.newcomer);
        EXPECT_EQ(ConnectionGuard::refused(newcomer.record), c.ended < 0) << c.what;
        for (size_t i = 0; i < open.size(); ++i) {
            bool ended = static_cast<int>(i) == c.ended;
            EXPECT_EQ(open[i]->shutDown(), ended) << c.what << ": connection " << i;
            // A request on a connection ended before its headers were taken in is not served.
            EXPECT_EQ(guard.guard().enter(open[i]->record, Phase::Body), !ended) << c.what << ": connection " << i;
        }
    }
}

TEST(ConnectionGuard, PerAddressLimitRefusesAndAFinishedConnectionFreesItsPlaceAtOnce) {
    ConnectionGuard::Limits limits;
    limits.maxPerAddress = 2;
    Guard guard(limits);
    Connection &first = guard.open("a", Phase::Busy);
    guard.open("a", Phase::Idle);
    EXPECT_TRUE(ConnectionGuard::refused(guard.open("a").record));
    EXPECT_FALSE(ConnectionGuard::refused(guard.open("b").record));
    guard.guard().finished(first.record);  // its answer said Connection: close
    EXPECT_FALSE(ConnectionGuard::refused(guard.open("a").record));
}

TEST(ConnectionGuard, TheSweepEndsEachPhasePastItsTimeAndNeverACall) {
    ConnectionGuard::Limits limits;
    limits.headerTime = 100ms;
    limits.bodyTime = 200ms;
    limits.idleTime = 300ms;
    limits.refusedTime = 50ms;
    limits.maxPerAddress = 5;
    Guard guard(limits);
    std::vector<std::pair<Phase, Connection *>> open;
    for (Phase phase : {Phase::New, Phase::Headers, Phase::Body, Phase::Busy, Phase::Idle})
        open.emplace_back(phase, &guard.open("a", phase));
    open.emplace_back(Phase::Refused, &guard.open("a"));
    struct Step {
        std::chrono::milliseconds after;
        std::vector<Phase> ended;  // by then, in all
    };
    const std::vector<Step> steps = {
        {40ms, {}},
        {90ms, {Phase::Refused}},
        {150ms, {Phase::Refused, Phase::New, Phase::Headers}},
        {250ms, {Phase::Refused, Phase::New, Phase::Headers, Phase::Body}},
        {10000ms, {Phase::Refused, Phase::New, Phase::Headers, Phase::Body, Phase::Idle}},
    };
    for (const Step &step : steps) {
        guard.guard().sweep(guard.now() + step.after);
        for (const auto &[phase, connection] : open) {
            bool expected = std::find(step.ended.begin(), step.ended.end(), phase) != step.ended.end();
            EXPECT_EQ(connection->shutDown(), expected)
                << "phase " << static_cast<int>(phase) << " after " << step.after.count() << " ms";
        }
    }
}

}  // namespace
}  // namespace kavel::cimom::testing
