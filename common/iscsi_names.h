// The iSCSI target under which a storage system serves an iSCSI initiator group: its node name, ':' and the
// group name with every byte outside a-z, 0-9 and '-' written as '.' and two lower-case hex digits
// ("Linux Hosts_1" -> ".4cinux.20.48osts.5f1"). The simulator names its tgtd targets so and the providers
// name the views so (docs/storage-api.md).
#ifndef KAVEL_COMMON_ISCSI_NAMES_H
#define KAVEL_COMMON_ISCSI_NAMES_H

#include <optional>
#include <string>
#include <string_view>

namespace kavel::iscsi {

namespace detail {

inline bool isLiteralTargetByte(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

inline int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace detail

inline std::string targetNameOfGroup(std::string_view nodeName, std::string_view group) {
    static const char *hex = "0123456789abcdef";
    std::string target(nodeName);
    target += ':';
    for (unsigned char c : group) {
        if (detail::isLiteralTargetByte(c)) {
            target += static_cast<char>(c);
        } else {
            target += '.';
            target += hex[c >> 4];
            target += hex[c & 15];
        }
    }
    return target;
}

// The group a target name of this node names; nullopt for a name that is not written so.
inline std::optional<std::string> groupOfTargetName(std::string_view nodeName, std::string_view target) {
    if (target.size() <= nodeName.size() + 1 || target.substr(0, nodeName.size()) != nodeName ||
        target[nodeName.size()] != ':')
        return std::nullopt;
    std::string group;
    for (size_t i = nodeName.size() + 1; i < target.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(target[i]);
        if (detail::isLiteralTargetByte(c)) {
            group += static_cast<char>(c);
            continue;
        }
        if (c != '.' || i + 2 >= target.size() || detail::hexValue(target[i + 1]) < 0 ||
            detail::hexValue(target[i + 2]) < 0)
            return std::nullopt;
        group += static_cast<char>(detail::hexValue(target[i + 1]) * 16 + detail::hexValue(target[i + 2]));
        i += 2;
    }
    // Only the one spelling we write counts.
    if (targetNameOfGroup(nodeName, group) != target) return std::nullopt;
    return group;
}

}  // namespace kavel::iscsi

#endif
