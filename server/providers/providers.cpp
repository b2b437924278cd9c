#include "server/providers/providers.h"

#include <dlfcn.h>

#include <algorithm>
#include <cctype>

#include "broker.h"
#include "common/settings_file.h"
#include "server/schema/cim_model.h"
#include "server/schema/repository.h"

namespace kavel::cimom {

namespace {

using InstanceFactory = CMPIInstanceMI *(*)(const CMPIBroker *, const CMPIContext *, CMPIStatus *);
using MethodFactory = CMPIMethodMI *(*)(const CMPIBroker *, const CMPIContext *, CMPIStatus *);
using AssociationFactory = CMPIAssociationMI *(*)(const CMPIBroker *, const CMPIContext *, CMPIStatus *);

// A library name is a plain file name part: it must not lead out of the provider directory.
void checkLibraryName(const std::string &library, const std::string &where) {
    bool plain = std::all_of(library.begin(), library.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
    });
    if (!plain || library.find("..") != std::string::npos)
        throw ConfigError(where + ": library \"" + library + "\" is not a plain library name");
}

std::string statusMessage(const CMPIStatus &status) {
    if (!status.msg) return "rc " + std::to_string(status.rc);
    const char *text = status.msg->ft->getCharPtr(status.msg, nullptr);
    return "rc " + std::to_string(status.rc) + ": " + (text ? text : "");
}

}  // namespace

namespace {

ProfileDeclaration readProfile(const settings::SettingsFile &file, const toml::node &node, const std::string &where) {
    if (!node.is_table()) file.fail(node, where + " is not a table");
    settings::Section entry(file, *node.as_table(), where);
    entry.allowOnly({"name", "organization", "version", "central-class", "references"});
    ProfileDeclaration profile;
    auto required = [&](const char *key) {
        std::optional<std::string> value = entry.string(key);
        if (!value || value->empty()) throw ConfigError(file.where(node) + ": " + where + ": " + key + " is missing");
        return *value;
    };
    profile.name = required("name");
    profile.version = required("version");
    settings::assignIfSet(entry.integer("organization", 1, 65535), profile.organization);
    settings::assignIfSet(entry.string("central-class"), profile.centralClass);
    profile.references = entry.strings("references").value_or(std::vector<std::string>{});
    return profile;
}

std::vector<ProfileDeclaration> readProfiles(const settings::SettingsFile &file, const settings::Section &entry,
                                             const std::string &where) {
    std::vector<ProfileDeclaration> profiles;
    const toml::node *node = entry.get("profile");
    if (!node) return profiles;
    const toml::array *tables = node->as_array();
    if (!tables) file.fail(*node, where + ": profile must be a list of [[provider.profile]] tables");
    int index = 0;
    for (const auto &table : *tables)
        profiles.push_back(readProfile(file, table, where + " profile " + std::to_string(++index)));
    return profiles;
}

// Each profile once, each referenced profile declared, each central class one its provider serves.
void checkProfiles(const std::vector<ProviderRegistration> &registrations, const std::string &file) {
    auto declared = [&](int organization, const std::string &name) {
        int count = 0;
        for (const auto &registration : registrations)
            for (const auto &profile : registration.profiles)
                if (profile.organization == organization && iequals(profile.name, name)) ++count;
        return count;
    };
    for (const auto &registration : registrations)
        for (const auto &profile : registration.profiles) {
            std::string where = file + ": provider " + registration.name + ": profile " + profile.name;
            if (declared(profile.organization, profile.name) > 1) throw ConfigError(where + " is declared twice");
            for (const auto &referenced : profile.references)
                if (declared(profile.organization, referenced) == 0)
                    throw ConfigError(where + " references " + referenced + ", which no provider declares");
            bool served = std::any_of(registration.classes.begin(), registration.classes.end(),
                                      [&](const std::string &cls) { return iequals(cls, profile.centralClass); });
            if (!profile.centralClass.empty() && !served)
                throw ConfigError(where + ": central-class " + profile.centralClass + " is not one of its classes");
        }
}

ProviderRegistration readRegistration(const settings::SettingsFile &file, const toml::table &table, int index) {
    settings::Section entry(file, table, "provider " + std::to_string(index));
    entry.allowOnly({"name", "library", "classes", "namespaces", "types", "profile"});
    std::string where = file.where(table) + ": provider " + std::to_string(index);
    auto required = [&](const char *key) {
        std::optional<std::string> value = entry.string(key);
        if (!value || value->empty()) throw ConfigError(where + ": " + key + " is missing");
        return *value;
    };
    ProviderRegistration registration;
    registration.name = required("name");
    registration.library = required("library");
    checkLibraryName(registration.library, where);
    registration.classes = entry.strings("classes").value_or(std::vector<std::string>{});
    registration.namespaces = entry.strings("namespaces").value_or(std::vector<std::string>{});
    if (registration.classes.empty()) throw ConfigError(where + ": classes is empty");
    if (registration.namespaces.empty()) registration.namespaces.push_back("root/kavel");
    for (const auto &type : entry.strings("types").value_or(std::vector<std::string>{})) {
        if (iequals(type, "instance")) registration.instance = true;
        else if (iequals(type, "method")) registration.method = true;
        else if (iequals(type, "association")) registration.association = true;
        else throw ConfigError(where + ": unknown provider type \"" + type + "\"");
    }
    if (!registration.instance && !registration.method && !registration.association)
        throw ConfigError(where + ": types is empty");
    registration.profiles = readProfiles(file, entry, "provider " + std::to_string(index));
    for (auto &profile : registration.profiles) profile.namespaces = registration.namespaces;
    return registration;
}

}  // namespace

std::vector<ProviderRegistration> readRegistrations(const std::filesystem::path &file) {
    try {
        settings::SettingsFile settings = settings::SettingsFile::read(file.string());
        settings.top().allowOnly({"provider"});
        const toml::array *providers = settings.root()["provider"].as_array();
        if (!providers) throw ConfigError(file.string() + ": no [[provider]] table");
        std::vector<ProviderRegistration> registrations;
        int index = 0;
        for (const auto &node : *providers) {
            ++index;
            if (!node.is_table()) settings.fail(node, "provider " + std::to_string(index) + " is not a table");
            registrations.push_back(readRegistration(settings, *node.as_table(), index));
        }
        checkProfiles(registrations, file.string());
        return registrations;
    } catch (const settings::SettingsError &error) {
        throw ConfigError(error.what());
    }
}

bool LoadedProvider::serves(std::string_view nameSpace, std::string_view className) const {
    bool inNamespace = std::any_of(registration.namespaces.begin(), registration.namespaces.end(),
                                   [&](const std::string &ns) { return iequals(ns, nameSpace); });
    return inNamespace && std::any_of(registration.classes.begin(), registration.classes.end(),
                                      [&](const std::string &cls) { return iequals(cls, className); });
}

ProviderManager::~ProviderManager() {
    auto scope = broker_.beginCall();
    const CMPIContext *context = broker_.newContext("");
    for (auto &provider : providers_) {
        if (provider->instanceMI) provider->instanceMI->ft->cleanup(provider->instanceMI, context, 1);
        if (provider->methodMI) provider->methodMI->ft->cleanup(provider->methodMI, context, 1);
        if (provider->associationMI) provider->associationMI->ft->cleanup(provider->associationMI, context, 1);
    }
    scope.end();
    for (auto &provider : providers_)
        if (provider->handle) dlclose(provider->handle);
}

void ProviderManager::createMIs(LoadedProvider &provider) {
    const auto &registration = provider.registration;
    auto scope = broker_.beginCall();
    const CMPIContext *context = broker_.newContext(registration.namespaces.front());
    auto factory = [&](const char *kind) {
        std::string symbol = registration.name + "_Create_" + kind + "MI";
        void *function = dlsym(provider.handle, symbol.c_str());
        if (!function) throw ConfigError("provider " + registration.name + ": " + symbol + " not found in lib" +
                                         registration.library + ".so");
        return function;
    };
    auto check = [&](const void *mi, const CMPIStatus &status, const char *kind) {
        if (!mi || status.rc != CMPI_RC_OK)
            throw ConfigError("provider " + registration.name + ": " + kind + " MI factory failed (" +
                              statusMessage(status) + ")");
    };
    CMPIStatus status{CMPI_RC_OK, nullptr};
    if (registration.instance) {
        provider.instanceMI = reinterpret_cast<InstanceFactory>(factory("Instance"))(broker_.cmpi(), context, &status);
        check(provider.instanceMI, status, "instance");
    }
    if (registration.method) {
        provider.methodMI = reinterpret_cast<MethodFactory>(factory("Method"))(broker_.cmpi(), context, &status);
        check(provider.methodMI, status, "method");
    }
    if (registration.association) {
        provider.associationMI =
            reinterpret_cast<AssociationFactory>(factory("Association"))(broker_.cmpi(), context, &status);
        check(provider.associationMI, status, "association");
    }
}

void ProviderManager::load(const std::vector<ProviderRegistration> &registrations,
                           const std::filesystem::path &directory, const Repository &repository) {
    for (const auto &registration : registrations) {
        for (const auto &cls : registration.classes)
            if (!repository.findClass(cls))
                throw ConfigError("provider " + registration.name + ": class " + cls + " is not in the schema");
        for (const auto &ns : registration.namespaces)
            if (!repository.hasNamespace(ns))
                throw ConfigError("provider " + registration.name + ": namespace " + ns + " is not served");
        auto provider = std::make_unique<LoadedProvider>();
        provider->registration = registration;
        std::filesystem::path library = directory / ("lib" + registration.library + ".so");
        provider->handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!provider->handle) {
            const char *why = dlerror();
            throw ConfigError("provider " + registration.name + ": cannot load " + library.string() + ": " +
                              (why ? why : "unknown error"));
        }
        LoadedProvider &loaded = *provider;
        providers_.push_back(std::move(provider));
        createMIs(loaded);
    }
}

void ProviderManager::addBuiltIn(std::unique_ptr<LoadedProvider> provider) { providers_.push_back(std::move(provider)); }

const LoadedProvider *ProviderManager::instanceProvider(std::string_view nameSpace, std::string_view className) const {
    for (const auto &provider : providers_)
        if (provider->instanceMI && provider->serves(nameSpace, className)) return provider.get();
    return nullptr;
}

const LoadedProvider *ProviderManager::methodProvider(std::string_view nameSpace, std::string_view className) const {
    for (const auto &provider : providers_)
        if (provider->methodMI && provider->serves(nameSpace, className)) return provider.get();
    return nullptr;
}

const LoadedProvider *ProviderManager::nearestInstanceProvider(const Repository &repository,
                                                               std::string_view nameSpace,
                                                               std::string_view className) const {
    for (const auto &name : repository.superclassChain(className))
        if (const LoadedProvider *provider = instanceProvider(nameSpace, name)) return provider;
    return nullptr;
}

const LoadedProvider *ProviderManager::nearestMethodProvider(const Repository &repository, std::string_view nameSpace,
                                                             std::string_view className) const {
    for (const auto &name : repository.superclassChain(className))
        if (const LoadedProvider *provider = methodProvider(nameSpace, name)) return provider;
    return nullptr;
}

std::vector<const LoadedProvider *> ProviderManager::associationProviders(
    std::string_view nameSpace, const std::vector<std::string> &classes) const {
    std::vector<const LoadedProvider *> found;
    for (const auto &provider : providers_) {
        if (!provider->associationMI) continue;
        bool registered = std::any_of(classes.begin(), classes.end(),
                                      [&](const std::string &cls) { return provider->serves(nameSpace, cls); });
        if (registered) found.push_back(provider.get());
    }
    return found;
}

}  // namespace kavel::cimom
