// Library-internal allocation: blocks the library hands out to be released with wsifree, made
// without the test switch's counting or failure injection (those act on callers' allocations only).
#ifndef KAVEL_STORAGEAPI_ALLOCATION_H
#define KAVEL_STORAGEAPI_ALLOCATION_H

#include <cstddef>
#include <string_view>

namespace kavel::storageapi {

void *internalCalloc(std::size_t count, std::size_t size);
// Copy of text as a NUL-terminated block for wsifree, or NULL when out of memory.
char *internalStrdup(std::string_view text);

// Counts one allocation that a caller asked for through another entry point (a list, a node, a request
// element or parameter); true when the test switch makes this one fail.
bool callerAllocationFails();

}  // namespace kavel::storageapi

#endif
