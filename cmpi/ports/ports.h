// The target ports of the storage system: its iSCSI portal (an iSCSI protocol endpoint) and its FC ports
// (each with the SCSI protocol endpoint it implements), and which views they serve.
#ifndef KAVEL_PORTS_PORTS_H
#define KAVEL_PORTS_PORTS_H

#include "cmpi/smis/model.h"

namespace kavel::ports {

extern const smis::ProviderDef provider;

// The portal group tag of the one iSCSI portal.
constexpr const char *portalGroupTag = "0x0001";

}  // namespace kavel::ports

#endif
