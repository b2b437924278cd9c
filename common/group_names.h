// The one spelling of the names of the initiator groups the provider generates: the stem (a prefix and a time
// stamp), a hyphen and a number. The provider makes the names; the cache passes over the ones taken.
#ifndef KAVEL_COMMON_GROUP_NAMES_H
#define KAVEL_COMMON_GROUP_NAMES_H

#include <cstdint>
#include <string>

namespace kavel::common {

inline std::string generatedGroupName(const std::string &stem, std::uint32_t number) {
    return stem + "-" + std::to_string(number);
}

}  // namespace kavel::common

#endif
