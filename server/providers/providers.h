// Provider registration (a TOML file) and the CMPI providers loaded from it.
#pragma once

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "cmpidt.h"
#include "cmpift.h"

namespace kavel::broker {
class Broker;
}

namespace kavel::cimom {

class Repository;

// A management profile a provider implements, as its registration declares it. The object manager
// registers it in the interop namespace.
struct ProfileDeclaration {
    std::string name;              // RegisteredName
    int organization = 11;         // RegisteredOrganization: 11 SNIA, 2 DMTF, ...
    std::string version;           // RegisteredVersion
    std::string centralClass;      // its instances conform to the profile; empty for a profile another scopes
    std::vector<std::string> references;  // names of the profiles (of the same organization) it references
    std::vector<std::string> namespaces;  // where centralClass is served: the provider's namespaces
};

struct ProviderRegistration {
    std::string name;     // CMPI provider name: the factories are <name>_Create_InstanceMI etc.
    std::string library;  // lib<library>.so in the provider directory
    std::vector<std::string> classes;
    std::vector<std::string> namespaces;
    bool instance = false;
    bool method = false;
    bool association = false;
    std::vector<ProfileDeclaration> profiles;
};

class ConfigError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Reads the [[provider]] tables of a registration file; throws ConfigError naming what is wrong (also a
// profile declared twice, or one that references a profile no provider declares).
std::vector<ProviderRegistration> readRegistrations(const std::filesystem::path &file);

struct LoadedProvider {
    ProviderRegistration registration;
    void *handle = nullptr;
    CMPIInstanceMI *instanceMI = nullptr;
    CMPIMethodMI *methodMI = nullptr;
    CMPIAssociationMI *associationMI = nullptr;

    bool serves(std::string_view nameSpace, std::string_view className) const;
};

class ProviderManager {
public:
    explicit ProviderManager(broker::Broker &broker) : broker_(broker) {}
    ~ProviderManager();
    ProviderManager(const ProviderManager &) = delete;
    ProviderManager &operator=(const ProviderManager &) = delete;

    // Loads every registered library and creates the MIs its types name. Throws ConfigError when a
    // library, factory or class is missing, or a factory fails.
    void load(const std::vector<ProviderRegistration> &registrations, const std::filesystem::path &directory,
              const Repository &repository);
    // Adds a provider the object manager implements itself (no library); it is cleaned up like the others.
    void addBuiltIn(std::unique_ptr<LoadedProvider> provider);

    // The provider of the given kind for the class in the namespace, or nullptr.
    const LoadedProvider *instanceProvider(std::string_view nameSpace, std::string_view className) const;
    const LoadedProvider *methodProvider(std::string_view nameSpace, std::string_view className) const;
    // The provider of the class or of its nearest superclass that has one, or nullptr.
    const LoadedProvider *nearestInstanceProvider(const Repository &repository, std::string_view nameSpace,
                                                  std::string_view className) const;
    const LoadedProvider *nearestMethodProvider(const Repository &repository, std::string_view nameSpace,
                                                std::string_view className) const;
    // The association providers registered for any of the classes, each once.
    std::vector<const LoadedProvider *> associationProviders(std::string_view nameSpace,
                                                             const std::vector<std::string> &classes) const;

private:
    broker::Broker &broker_;
    std::vector<std::unique_ptr<LoadedProvider>> providers_;

    void createMIs(LoadedProvider &provider);
};

}  // namespace kavel::cimom
