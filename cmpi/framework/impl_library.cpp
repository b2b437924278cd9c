#include "impl_library.h"

#include <dlfcn.h>

#include <cstdlib>
#include <mutex>

namespace kavel::framework {
namespace {

constexpr const char *implPathVariable = "KAVEL_CCS_IMPL";
constexpr const char *implFileName = "libcontrollerconfigserviceimpl.so";

struct LoadedLibrary {
    std::mutex mutex;
    void *handle = nullptr;
    unsigned holders = 0;
    ImplEntryPoints entryPoints{};
};

LoadedLibrary &loadedLibrary() {
    static LoadedLibrary library;
    return library;
}

template <typename Function>
bool resolve(void *handle, const char *name, Function &target, std::string &error) {
    dlerror();
    void *symbol = dlsym(handle, name);
    if (symbol == nullptr) {
        error = std::string("the provider library has no entry point ") + name;
        return false;
    }
    target = reinterpret_cast<Function>(symbol);
    return true;
}

bool resolveAll(void *handle, ImplEntryPoints &points, std::string &error) {
    return resolve(handle, "getInstanceImpl", points.getInstance, error) &&
           resolve(handle, "existsImpl", points.exists, error) &&
           resolve(handle, "enumInstNamesImpl", points.enumInstNames, error) &&
           resolve(handle, "enumInstancesImpl", points.enumInstances, error) &&
           resolve(handle, "getAssociatorPathImpl", points.getAssociatorPath, error) &&
           resolve(handle, "getAssociatorInstanceImpl", points.getAssociatorInstance, error) &&
           resolve(handle, "invokeMethodImpl", points.invokeMethod, error);
}

} // namespace

std::string implLibraryPath() {
    const char *configured = std::getenv(implPathVariable);
    if (configured != nullptr && *configured != '\0') return configured;
    Dl_info info{};
    if (dladdr(reinterpret_cast<void *>(&implLibraryPath), &info) != 0 && info.dli_fname != nullptr) {
        std::string self = info.dli_fname;
        size_t slash = self.rfind('/');
        if (slash != std::string::npos) return self.substr(0, slash + 1) + implFileName;
    }
    return implFileName;
}

const ImplEntryPoints *acquireImplLibrary(std::string &error) {
    LoadedLibrary &library = loadedLibrary();
    std::lock_guard lock(library.mutex);
    if (library.holders == 0) {
        std::string path = implLibraryPath();
        void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            const char *reason = dlerror();
            error = "cannot load " + path + ": " + (reason != nullptr ? reason : "unknown reason");
            return nullptr;
        }
        ImplEntryPoints points{};
        if (!resolveAll(handle, points, error)) {
            error = path + ": " + error;
            dlclose(handle);
            return nullptr;
        }
        library.handle = handle;
        library.entryPoints = points;
    }
    ++library.holders;
    return &library.entryPoints;
}

void releaseImplLibrary() {
    LoadedLibrary &library = loadedLibrary();
    std::lock_guard lock(library.mutex);
    if (library.holders == 0) return;
    if (--library.holders == 0) {
        dlclose(library.handle);
        library.handle = nullptr;
        library.entryPoints = ImplEntryPoints{};
    }
}

} // namespace kavel::framework
