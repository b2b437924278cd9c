// The classes this provider serves and the CIM classes they derive from.
#ifndef KAVEL_FRAMEWORK_SERVED_CLASSES_H
#define KAVEL_FRAMEWORK_SERVED_CLASSES_H

#include <optional>
#include <vector>

namespace kavel::framework {

enum class ServedClass { StorageSystem, Service, Hosting };

constexpr const char *storageSystemClassName = "KAVEL_StorageSystem";
constexpr const char *serviceClassName = "KAVEL_ControllerConfigurationService";
constexpr const char *hostingClassName = "KAVEL_HostedControllerConfigurationService";
constexpr const char *antecedentRole = "Antecedent";
constexpr const char *dependentRole = "Dependent";

const char *classNameOf(ServedClass served);

// CIM names compare without regard to ASCII case.
bool sameCimName(const char *a, const char *b);

// True when the served class is className or derives from it.
bool servedClassIsA(ServedClass served, const char *className);

// A filter of an association call: NULL or empty lets every class through.
bool passesClassFilter(ServedClass served, const char *filter);
bool passesRoleFilter(const char *role, const char *filter);

// The served classes an enumeration of className answers: the class itself when it is served,
// otherwise every served class derived from it.
std::vector<ServedClass> servedClassesAnswering(const char *className);

// The served class an object path of className names: the class itself, or the only served class
// derived from it.
std::optional<ServedClass> servedClassNamedBy(const char *className);

} // namespace kavel::framework

#endif
