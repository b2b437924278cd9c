// The providers this library holds, each with its own factory functions and registration.
#include "cmpi/array/array.h"
#include "cmpi/array/jobs.h"
#include "cmpi/groupmasking/groupmasking.h"
#include "cmpi/masking/masking.h"
#include "cmpi/ports/ports.h"
#include "cmpi/smis/mi.h"

namespace kavel::smis {

const std::vector<const ProviderDef *> &libraryProviders() {
    static const std::vector<const ProviderDef *> providers{&arrayprofile::provider, &arrayprofile::blockServicesProvider,
                                                            &arrayprofile::jobsProvider, &arrayprofile::diskDriveLiteProvider,
                                                            &masking::provider, &ports::provider, &groupmasking::provider};
    return providers;
}

}  // namespace kavel::smis
