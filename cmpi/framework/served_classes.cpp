#include "served_classes.h"

#include <array>

#include "common/ascii.h"

namespace kavel::framework {
namespace {

struct ClassLine {
    ServedClass served;
    std::array<const char *, 7> lineage; // the class first, then its superclasses; NULL-padded
};

// Mirrors the inheritance declared in schema/.
constexpr std::array<ClassLine, 3> classLines{{
    {ServedClass::StorageSystem,
     {storageSystemClassName, "CIM_ComputerSystem", "CIM_System", "CIM_EnabledLogicalElement",
      "CIM_LogicalElement", "CIM_ManagedSystemElement", "CIM_ManagedElement"}},
    {ServedClass::Service,
     {serviceClassName, "CIM_ControllerConfigurationService", "CIM_Service", "CIM_EnabledLogicalElement",
      "CIM_LogicalElement", "CIM_ManagedSystemElement", "CIM_ManagedElement"}},
    {ServedClass::Hosting, {hostingClassName, "CIM_HostedService", "CIM_HostedDependency", "CIM_Dependency"}},
}};

const ClassLine &lineOf(ServedClass served) {
    for (const ClassLine &line : classLines)
        if (line.served == served) return line;
    return classLines[0];
}

} // namespace

const char *classNameOf(ServedClass served) { return lineOf(served).lineage[0]; }

bool sameCimName(const char *a, const char *b) {
    return a != nullptr && b != nullptr && storageapi::equalIgnoringAsciiCase(a, b);
}

bool servedClassIsA(ServedClass served, const char *className) {
    for (const char *ancestor : lineOf(served).lineage)
        if (sameCimName(ancestor, className)) return true;
    return false;
}

bool passesClassFilter(ServedClass served, const char *filter) {
    return filter == nullptr || *filter == '\0' || servedClassIsA(served, filter);
}

bool passesRoleFilter(const char *role, const char *filter) {
    return filter == nullptr || *filter == '\0' || sameCimName(role, filter);
}

std::vector<ServedClass> servedClassesAnswering(const char *className) {
    for (const ClassLine &line : classLines)
        if (sameCimName(line.lineage[0], className)) return {line.served};
    std::vector<ServedClass> answering;
    for (const ClassLine &line : classLines)
        if (servedClassIsA(line.served, className)) answering.push_back(line.served);
    return answering;
}

std::optional<ServedClass> servedClassNamedBy(const char *className) {
    std::vector<ServedClass> candidates = servedClassesAnswering(className);
    if (candidates.size() != 1) return std::nullopt;
    return candidates.front();
}

} // namespace kavel::framework
