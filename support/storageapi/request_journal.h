// The one place every request passes on its way to a storage system, for a journal of the changes
// in flight: the journal is told before a request leaves and how it ended, so that a change whose
// caller died or lost the connection can be found and undone later.
#ifndef KAVEL_STORAGEAPI_REQUEST_JOURNAL_H
#define KAVEL_STORAGEAPI_REQUEST_JOURNAL_H

#include <cstdint>

#include "element.h"
#include "server.h"

namespace kavel::storageapi {

// What became of a request, as far as the sender can tell.
enum class RequestOutcome {
    Passed,   // the storage system answered that it was carried out
    Refused,  // the storage system answered that it was not carried out
    NotSent,  // it never reached the storage system (no connection, refused login)
    Unknown,  // it may or may not have been carried out (time-out, broken connection, no valid answer)
};

struct RequestJournal {
    // Before the request leaves: a token for afterAnswer, or 0 when the request is not journaled.
    uint64_t (*beforeSend)(const KAVELServer &server, const KAVELElement &request);
    void (*afterAnswer)(uint64_t token, RequestOutcome outcome, const KAVELElement &response);
};

// Installs the journal (NULL removes it); it must stay valid while installed.
void setRequestJournal(const RequestJournal *journal);

}  // namespace kavel::storageapi

#endif
