// The target ports of the storage system: its iSCSI portal (an iSCSI protocol endpoint bound to the TCP port
// and IP address it is reached at, on the Ethernet port carrying that address) and its FC ports (each with the
// SCSI protocol endpoint it implements), and which views they serve.
#ifndef KAVEL_PORTS_PORTS_H
#define KAVEL_PORTS_PORTS_H

#include "cmpi/smis/model.h"

namespace kavel::ports {

extern const smis::ProviderDef provider;

// The portal group tag of the one iSCSI portal.
constexpr const char *portalGroupTag = "0x0001";

// The iSCSI node name of the storage system's portal; nothing when it has none or the storage system failed
// (then in scope.status()). Each iSCSI view is served as a target of that node (common/iscsi_names.h).
std::optional<std::string> iscsiNodeName(smis::SystemScope &scope);

// The protocol endpoint of a target port: the portal's iSCSI endpoint, or an FC port's SCSI endpoint.
smis::ObjectName targetEndpointName(smis::SystemScope &scope, const provutil::TargetPort &port);

}  // namespace kavel::ports

#endif
