// The names of the interop namespace: the one other namespaces' references point to, and the names clients
// also probe for it. Below every part that serves or names it (interop, indications).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kavel::cimom {

// The first is the one other namespaces' references point to.
const std::vector<std::string> &interopNamespaces();
bool isInteropNamespace(std::string_view nameSpace);

}  // namespace kavel::cimom
