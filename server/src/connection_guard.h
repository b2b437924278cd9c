// Keeps the connections of one server within their limits: a number per client address and in all, with
// idle keep-alive connections closed first to make room; a time limit on a request's line and headers
// (a client that trickles them a byte at a time never goes idle), and on a connection waiting for its
// next request. A connection is ended by shutting its socket down; the HTTP library then closes it.
#pragma once

#include <chrono>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>

namespace kavel::cimom {

class ConnectionGuard {
public:
    using Clock = std::chrono::steady_clock;

    struct Limits {
        unsigned maxConnections = 64;
        unsigned maxPerAddress = 0;  // 0: none of its own
        std::chrono::milliseconds headerTime{10000};
        std::chrono::milliseconds idleTime{30000};
    };

    enum class Phase { Idle, Headers, Busy };
    // One connection; owned by the guard.
    struct Record {
        int socket = -1;
        std::string address;
        Phase phase = Phase::Idle;
        Clock::time_point since = Clock::now();
        bool ended = false;
        std::list<Record>::iterator self;
    };

    explicit ConnectionGuard(Limits limits) : limits_(limits) {}
    ConnectionGuard(const ConnectionGuard &) = delete;
    ConnectionGuard &operator=(const ConnectionGuard &) = delete;

    // A new connection. When a limit is reached the longest idle connection within it is ended for it,
    // or, when none is idle, the new one itself.
    Record *opened(int socket, const std::string &address);
    // The record goes; called before the socket is closed.
    void closed(Record *record);
    void requestLineReceived(Record *record);  // its headers are coming
    void headersReceived(Record *record);       // a request is being read or served
    void requestCompleted(Record *record);      // idle until the next request line
    // Ends the connections past their header or idle time; returns how many.
    unsigned sweep(Clock::time_point now = Clock::now());

private:
    void endIdleOrNew(Record *newcomer, const std::string *address);
    static void end(Record &record, const char *why);

    const Limits limits_;
    std::mutex mutex_;
    std::list<Record> records_;
    unsigned open_ = 0;  // records not yet ended
};

}  // namespace kavel::cimom
