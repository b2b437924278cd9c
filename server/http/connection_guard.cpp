/*
 * Holds one record per connection in a list for its phase, under one mutex that the public methods
 * take and the private helpers expect to be held. A record is added by opened, moved to the back
 * of another list by enter, ended by sweep if it overstays, and erased by closed. Ending a
 * connection shuts its socket down and frees its place in the counts at once, but the record
 * stays, marked ended, so the caller's pointer is valid until closed.
 */
#include "server/http/connection_guard.h"

#include <spdlog/spdlog.h>
#include <sys/socket.h>

namespace kavel::cimom {

std::chrono::milliseconds ConnectionGuard::timeOf(Phase phase) const {
    switch (phase) {
        case Phase::New:
        case Phase::Headers: return limits_.headerTime;
        case Phase::Body: return limits_.bodyTime;
        case Phase::Idle: return limits_.idleTime;
        case Phase::Refused: return limits_.refusedTime;
        case Phase::Busy: break;
    }
    // A running call has no time limit; sweep leaves the Busy list out as well.
    return std::chrono::milliseconds::max();
}

void ConnectionGuard::end(Record &record, const char *why) {
    // Idle and refused connections end as a matter of course; the others are worth an operator's look.
    bool usual = record.phase == Phase::Idle || record.phase == Phase::Refused;
    spdlog::log(usual ? spdlog::level::debug : spdlog::level::info, "connection from {} closed: {}", record.address,
                why);
    // Must come before ended is set: uncount skips an ended record, and the place would stay
    // taken.
    uncount(record);
    record.ended = true;
    ::shutdown(record.socket, SHUT_RDWR);
}

void ConnectionGuard::uncount(const Record &record) {
    // Makes a second call harmless, as when closed follows end or finished.
    if (!counted(record)) return;
    --open_;
    auto entry = perAddress_.find(record.address);
    if (entry != perAddress_.end() && --entry->second == 0) perAddress_.erase(entry);
}

unsigned ConnectionGuard::countFrom(const std::string &address) const {
    auto entry = perAddress_.find(address);
    return entry == perAddress_.end() ? 0 : entry->second;
}

// Picks the longest-waiting unread connection of the address that holds the most. With a newcomer
// holding 2, and others holding 5 and 3, the one holding 5 loses a connection; if nobody holds
// more than 2, the result is null and the newcomer is refused.
ConnectionGuard::Record *ConnectionGuard::roomFor(const std::string &address) {
    const unsigned mine = countFrom(address);
    Record *victim = nullptr;
    unsigned most = 0;
    for (Phase phase : {Phase::New, Phase::Headers}) {
        for (Record &record : listOf(phase)) {
            if (record.ended) continue;
            unsigned theirs = countFrom(record.address);
            if (theirs <= mine) continue;  // an address holding no more than the newcomer's keeps its places
            if (victim == nullptr || theirs > most || (theirs == most && record.since < victim->since)) {
                victim = &record;
                most = theirs;
            }
        }
    }
    return victim;
}

ConnectionGuard::Record *ConnectionGuard::opened(int socket, const std::string &address, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    const char *refusal = nullptr;
    // Checked first, so an address at its own limit cannot push out another's connection.
    if (limits_.maxPerAddress != 0 && countFrom(address) >= limits_.maxPerAddress) {
        refusal = "too many connections from this address";
    } else if (open_ >= limits_.maxConnections) {
        if (Record *reading = roomFor(address))
            end(*reading, "still reading its request, making room for a connection from another address");
        else
            refusal = "too many connections";
    }
    std::list<Record> &list = listOf(refusal != nullptr ? Phase::Refused : Phase::New);
    list.emplace_back();
    Record *record = &list.back();
    record->socket = socket;
    record->address = address;
    record->phase = refusal != nullptr ? Phase::Refused : Phase::New;
    record->since = now;
    record->self = std::prev(list.end());
    if (refusal != nullptr) {
        spdlog::info("connection from {} refused: {}", address, refusal);
    } else {
        ++open_;
        ++perAddress_[address];
    }
    return record;
}

void ConnectionGuard::closed(Record *record) {
    if (record == nullptr) return;
    std::lock_guard lock(mutex_);
    uncount(*record);
    listOf(record->phase).erase(record->self);
}

// Unlike end, leaves the socket alone; the record stays in its list until closed.
void ConnectionGuard::finished(Record *record) {
    if (record == nullptr) return;
    std::lock_guard lock(mutex_);
    uncount(*record);
    record->ended = true;
}

bool ConnectionGuard::enter(Record *record, Phase phase, Clock::time_point now) {
    if (record == nullptr) return true;
    std::lock_guard lock(mutex_);
    if (record->ended) return false;
    // Entering the same phase again does not restart its clock.
    if (record->phase == phase || record->phase == Phase::Refused) return true;
    // Splicing moves the node itself, so the record's address and its self iterator stay valid;
    // adding at the back keeps the list ordered by entry, which sweep relies on.
    listOf(phase).splice(listOf(phase).end(), listOf(record->phase), record->self);
    record->phase = phase;
    record->since = now;
    return true;
}

unsigned ConnectionGuard::sweep(Clock::time_point now) {
    std::lock_guard lock(mutex_);
    unsigned ended = 0;
    for (Phase phase : {Phase::New, Phase::Headers, Phase::Body, Phase::Idle, Phase::Refused}) {
        const auto time = timeOf(phase);
        for (Record &record : listOf(phase)) {
            // With a header time of 10000 ms, a connection at exactly 10000 ms stays.
            if (now - record.since <= time) break;  // and so are all after it
            if (record.ended) continue;
            switch (phase) {
                case Phase::New: end(record, "its first request took too long to arrive"); break;
                case Phase::Headers: end(record, "its request line and headers took too long"); break;
                case Phase::Body: end(record, "its request body took too long"); break;
                case Phase::Idle: end(record, "idle too long"); break;
                default: end(record, "refused, and sent no request"); break;
            }
            ++ended;
        }
    }
    return ended;
}

}  // namespace kavel::cimom
