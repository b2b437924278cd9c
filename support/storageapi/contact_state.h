// The last contact with each storage system this process talks to: whether it answered, and if not, why.
// Read by the providers that show a storage system's status.
#ifndef KAVEL_STORAGEAPI_CONTACT_STATE_H
#define KAVEL_STORAGEAPI_CONTACT_STATE_H

#include <string>

#include "storageapi.h"

namespace kavel::storageapi {

struct ConnectionValues;

void recordContact(const ConnectionValues &values, KAVELContactState state, const std::string &reason);

}  // namespace kavel::storageapi

#endif
