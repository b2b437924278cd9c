// Keeps the connections of one server within their limits and times. A limit (per client address and in
// all) refuses a new connection, which is answered 503 when it sends a request in time, and never ends a
// connection in use: one kept alive between requests may have a request on its way. When the limit in all
// is reached, a connection still reading its request line and headers (as one trickling them in is) is
// ended to make room, taken from the address that holds the most connections,
// so long as that address holds more than the newcomer's: many addresses each holding a few connections
// cannot lock another address out. Each phase of a connection has its time: its first request line and
// headers, and each later request's headers, within the header time; a body within the body time; a
// connection waiting for its next request within the idle time. A connection is ended by shutting its
// socket down; the HTTP library then closes it. A request whose connection was ended before its headers
// were taken in is not served (see enter), so that no call runs whose answer cannot be written.
#pragma once

#include <array>
#include <chrono>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>

namespace kavel::cimom {

class ConnectionGuard {
public:
    using Clock = std::chrono::steady_clock;

    struct Limits {
        unsigned maxConnections = 4096;
        unsigned maxPerAddress = 0;  // 0: none of its own
        std::chrono::milliseconds headerTime{10000};
        std::chrono::milliseconds bodyTime{60000};
        std::chrono::milliseconds idleTime{30000};
        std::chrono::milliseconds refusedTime{1000};  // for a refused connection to send the request its 503 answers
    };

    enum class Phase {
        New,       // opened, its first request line not yet in
        Headers,   // a request line is in, its headers are coming
        Body,      // a request's headers are in, its body is coming
        Busy,      // a request is read: its call runs or its answer is being written
        Idle,      // kept alive, waiting for its next request
        Refused,   // opened past a limit: answered 503 and closed
    };
    // One connection; owned by the guard.
    struct Record {
        int socket = -1;
        std::string address;
        Phase phase = Phase::New;
        Clock::time_point since;
        bool ended = false;
        std::list<Record>::iterator self;
    };

    explicit ConnectionGuard(Limits limits) : limits_(limits) {}
    ConnectionGuard(const ConnectionGuard &) = delete;
    ConnectionGuard &operator=(const ConnectionGuard &) = delete;

    // A new connection; past a limit it is Refused (see above).
    Record *opened(int socket, const std::string &address, Clock::time_point now = Clock::now());
    // The record goes; called before the socket is closed.
    void closed(Record *record);
    // The phases a connection goes through; a Refused one stays Refused. False when the connection has been
    // ended: its request must not be served.
    bool enter(Record *record, Phase phase, Clock::time_point now = Clock::now());
    // Its last answer is out and it closes: its place is free already.
    void finished(Record *record);
    static bool refused(const Record *record) { return record != nullptr && record->phase == Phase::Refused; }
    // Ends the connections past the time of their phase; returns how many.
    unsigned sweep(Clock::time_point now = Clock::now());

private:
    static constexpr size_t kPhases = 6;
    std::list<Record> &listOf(Phase phase) { return phases_[static_cast<size_t>(phase)]; }
    std::chrono::milliseconds timeOf(Phase phase) const;
    Record *roomFor(const std::string &address);
    void end(Record &record, const char *why);
    bool counted(const Record &record) const { return !record.ended && record.phase != Phase::Refused; }
    void uncount(const Record &record);
    unsigned countFrom(const std::string &address) const;

    const Limits limits_;
    std::mutex mutex_;
    // Each phase's records in the order they entered it, so the longest there come first.
    std::array<std::list<Record>, kPhases> phases_;
    unsigned open_ = 0;  // records neither ended nor refused
    std::unordered_map<std::string, unsigned> perAddress_;  // the same, by client address
};

}  // namespace kavel::cimom
