#include "server/providers/interop_namespaces.h"

#include <algorithm>

#include "server/schema/cim_model.h"

namespace kavel::cimom {

const std::vector<std::string> &interopNamespaces() {
    static const std::vector<std::string> names{"interop", "root/interop", "root/PG_Interop"};
    return names;
}

bool isInteropNamespace(std::string_view nameSpace) {
    const auto &names = interopNamespaces();
    return std::any_of(names.begin(), names.end(), [&](const std::string &name) { return iequals(name, nameSpace); });
}

}  // namespace kavel::cimom
