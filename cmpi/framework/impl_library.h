// Loading of the provider library and its seven entry points.
#ifndef KAVEL_FRAMEWORK_IMPL_LIBRARY_H
#define KAVEL_FRAMEWORK_IMPL_LIBRARY_H

#include "controllerconfigserviceimpl.h"

#include <string>

namespace kavel::framework {

struct ImplEntryPoints {
    decltype(&::getInstanceImpl) getInstance;
    decltype(&::existsImpl) exists;
    decltype(&::enumInstNamesImpl) enumInstNames;
    decltype(&::enumInstancesImpl) enumInstances;
    decltype(&::getAssociatorPathImpl) getAssociatorPath;
    decltype(&::getAssociatorInstanceImpl) getAssociatorInstance;
    decltype(&::invokeMethodImpl) invokeMethod;
};

// Where the provider library is looked for: $KAVEL_CCS_IMPL, or the directory this library was loaded from.
std::string implLibraryPath();

// Loads the provider library on first use; every successful acquire is paired with one release, and the
// library is unloaded when the last holder lets go. Returns NULL with the reason in error on failure.
const ImplEntryPoints *acquireImplLibrary(std::string &error);
void releaseImplLibrary();

} // namespace kavel::framework

#endif
