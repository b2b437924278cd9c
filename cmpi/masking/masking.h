// The Masking and Mapping side: views (initiator groups), hardware IDs (initiators), their privileges,
// the masking capabilities and the hardware ID management service.
#ifndef KAVEL_MASKING_MASKING_H
#define KAVEL_MASKING_MASKING_H

#include "cmpi/smis/model.h"

namespace kavel::masking {

extern const smis::ProviderDef provider;

// The StorageID and IDType of an initiator as CIM clients name it: FCP port names as 16 upper-case
// hexadecimal digits (port WWN, 2), iSCSI names as they are (iSCSI name, 5).
std::string storageIDOf(const std::string &initiator, const std::string &type);
std::uint16_t idTypeOf(const std::string &type);

// The hardware ID of an initiator, by its name as the storage system spells it.
smis::ObjectName hardwareIDName(smis::SystemScope &scope, const std::string &initiator);
// The initiator a hardware ID of the scope's system names; nothing for any other name.
std::optional<std::string> initiatorOf(smis::SystemScope &scope, const smis::ObjectName &name);

}  // namespace kavel::masking

#endif
