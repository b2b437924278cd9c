#include "connection_guard.h"

#include <spdlog/spdlog.h>
#include <sys/socket.h>

namespace kavel::cimom {


void ConnectionGuard::end(Record &record, const char *why) {
    // Idle connections end as a matter of course; the others are worth an operator's look.
    spdlog::log(record.phase == Phase::Idle ? spdlog::level::debug : spdlog::level::info,
                "connection from {} closed: {}", record.address, why);
    record.ended = true;
    ::shutdown(record.socket, SHUT_RDWR);
}

ConnectionGuard::Record *ConnectionGuard::opened(int socket, const std::string &address) {
    std::lock_guard lock(mutex_);
    records_.emplace_back();
    Record *record = &records_.back();
    record->socket = socket;
    record->address = address;
    record->self = std::prev(records_.end());
    ++open_;
    if (limits_.maxPerAddress != 0) {
        unsigned fromAddress = 0;
        for (const Record &other : records_) fromAddress += !other.ended && other.address == address;
        if (fromAddress > limits_.maxPerAddress) endIdleOrNew(record, &address);
    }
    if (!record->ended && open_ > limits_.maxConnections) endIdleOrNew(record, nullptr);
    return record;
}

void ConnectionGuard::endIdleOrNew(Record *newcomer, const std::string *address) {
    Record *oldest = nullptr;
    for (Record &other : records_)
        if (&other != newcomer && !other.ended && other.phase == Phase::Idle &&
            (address == nullptr || other.address == *address) && (oldest == nullptr || other.since < oldest->since))
            oldest = &other;
    Record &victim = oldest != nullptr ? *oldest : *newcomer;
    end(victim, oldest != nullptr ? "idle, making room for a new connection"
                                  : (address != nullptr ? "too many connections from this address"
                                                        : "too many connections"));
    --open_;
}

void ConnectionGuard::closed(Record *record) {
    if (record == nullptr) return;
    std::lock_guard lock(mutex_);
    if (!record->ended) --open_;
    records_.erase(record->self);
}

void ConnectionGuard::requestLineReceived(Record *record) {
    if (record == nullptr) return;
    std::lock_guard lock(mutex_);
    record->phase = Phase::Headers;
    record->since = Clock::now();
}

void ConnectionGuard::headersReceived(Record *record) {
    if (record == nullptr) return;
    std::lock_guard lock(mutex_);
    record->phase = Phase::Busy;
    record->since = Clock::now();
}

void ConnectionGuard::requestCompleted(Record *record) {
    if (record == nullptr) return;
    std::lock_guard lock(mutex_);
    record->phase = Phase::Idle;
    record->since = Clock::now();
}

unsigned ConnectionGuard::sweep(Clock::time_point now) {
    std::lock_guard lock(mutex_);
    unsigned ended = 0;
    for (Record &record : records_) {
        if (record.ended) continue;
        if (record.phase == Phase::Headers && now - record.since > limits_.headerTime) {
            end(record, "its request line and headers took too long");
        } else if (record.phase == Phase::Idle && now - record.since > limits_.idleTime) {
            end(record, "idle too long");
        } else {
            continue;
        }
        --open_;
        ++ended;
    }
    return ended;
}

}  // namespace kavel::cimom
