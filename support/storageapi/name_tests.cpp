// Property-list and string-filter tests used when building and filtering instances.
#include <cstring>

#include "common/ascii.h"
#include "storageapi.h"

using kavel::storageapi::equalIgnoringAsciiCase;

extern "C" {

int isPropertyPresent(const char *name, const char **propertyList) {
    if (!propertyList) return 1;
    if (!name) return 0;
    for (const char **entry = propertyList; *entry; ++entry)
        if (equalIgnoringAsciiCase(*entry, name)) return 1;
    return 0;
}

// A NULL filter lets everything pass. Any other filter passes only an exactly equal value
// (case-sensitive: storage object names are), so a NULL value passes only a NULL filter.
int passesStringFilter(const char *value, const char *filter) {
    if (!filter) return 1;
    if (!value) return 0;
    return std::strcmp(value, filter) == 0;
}

}  // extern "C"
