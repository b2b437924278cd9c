// The intent journal's side inside the provider utility library: what unfinished calls left on a
// storage system is undone before a method call may change it (kavelJournalBeginCall).
#ifndef KAVEL_PROVUTIL_INTENT_JOURNAL_H
#define KAVEL_PROVUTIL_INTENT_JOURNAL_H

#include <optional>
#include <string>

#include "cmpift.h"
#include "support/storageapi/connection_values.h"
#include "support/storageapi/element.h"

namespace kavel::provutil {

// Undoes the changes of calls on storageSystem that ended without finishing: their process is gone,
// or their storage system stopped answering before it could be told to undo them. Cheap when there
// is nothing to do; waits while another thread does it for the same storage system. What was undone,
// and what could not be, is logged through the broker.
void recoverUnfinishedCalls(const CMPIBroker *broker, const std::string &storageSystem,
                            const kavel::storageapi::ConnectionValues &connection);

// The connection values of a storage system of the registry (registry.cpp), or nothing.
std::optional<kavel::storageapi::ConnectionValues> registeredConnection(const std::string &storageSystem);

// Tells the calling thread's call what its next change request replaces: the settings a *-set changes, as
// they are, the group a view-set-group replaces (e.g. {"lun-group", its name}), or the LUN id a
// lungroup-remove takes a LUN away from in the group's view ({"lun-id", id}), so that an undo of the
// request, also a late one after an interruption, gives them back.
void noteReplacedSettings(const kavel::storageapi::NamedValues &settings);

// Closes the journal and forgets which storage systems were looked at (tests that fork need this).
void closeJournalForTesting();

}  // namespace kavel::provutil

#endif
