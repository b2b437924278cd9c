// The Group Masking and Mapping side: initiator, target and device masking groups, the service that
// manages them and its capabilities. One model serves every view, whichever way it was made: a view made of
// the storage system's host, port and LUN groups shows those groups; any other view (an initiator group with
// its LUN maps) shows groups derived from it: its hosts, the ports of its type and its LUNs.
#ifndef KAVEL_GROUPMASKING_GROUPMASKING_H
#define KAVEL_GROUPMASKING_GROUPMASKING_H

#include "cmpi/smis/model.h"

namespace kavel::groupmasking {

extern const smis::ProviderDef provider;

}  // namespace kavel::groupmasking

#endif
