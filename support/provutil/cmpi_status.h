// Helpers shared by the CMPI side of the library for filling a call's CMPIStatus.
#ifndef KAVEL_PROVUTIL_CMPI_STATUS_H
#define KAVEL_PROVUTIL_CMPI_STATUS_H

#include "provutil.h"

#include <string>

namespace kavel::provutil {

void raise(const CMPIBroker *broker, CMPIStatus *status, CMPIrc rc, const std::string &message);

// Passes a broker call's failure on to the call's status. The broker's own message stands when it gave
// one; otherwise `what` explains which step failed.
void adoptBrokerFailure(const CMPIBroker *broker, CMPIStatus *status, const CMPIStatus &failure,
                        const std::string &what);

// The characters of a CMPIString, or NULL for a NULL string or one that cannot be read.
const char *charsOf(const CMPIString *string);

} // namespace kavel::provutil

#endif
