// The intent journal's side inside the provider utility library: the registry asks it to undo what
// unfinished calls left on a storage system before the storage system is used.
#ifndef KAVEL_PROVUTIL_INTENT_JOURNAL_H
#define KAVEL_PROVUTIL_INTENT_JOURNAL_H

#include <string>

#include "cmpift.h"
#include "support/storageapi/connection_values.h"

namespace kavel::provutil {

// Undoes the changes of calls on storageSystem that ended without finishing: their process is gone,
// or their storage system stopped answering before it could be told to undo them. Cheap when there
// is nothing to do. What was undone, and what could not be, is logged through the broker.
void recoverUnfinishedCalls(const CMPIBroker *broker, const std::string &storageSystem,
                            const kavel::storageapi::ConnectionValues &connection);

// Closes the journal and forgets which storage systems were looked at (tests that fork need this).
void closeJournalForTesting();

}  // namespace kavel::provutil

#endif
