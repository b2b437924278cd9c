// Case-blind handling of names on ASCII letters only, so that CIM names and FCP port names compare
// the same whatever the process's locale.
#ifndef KAVEL_COMMON_ASCII_H
#define KAVEL_COMMON_ASCII_H

#include <string>
#include <string_view>

namespace kavel::storageapi {

inline char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string asciiLowered(std::string_view text) {
    std::string lowered(text);
    for (char &c : lowered) c = asciiLower(c);
    return lowered;
}

inline bool equalIgnoringAsciiCase(std::string_view left, std::string_view right) {
    if (left.size() != right.size()) return false;
    for (size_t i = 0; i < left.size(); ++i)
        if (asciiLower(left[i]) != asciiLower(right[i])) return false;
    return true;
}

}  // namespace kavel::storageapi

#endif
