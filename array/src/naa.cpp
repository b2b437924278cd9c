/*
 * Derives the identifier from the two arguments alone and stores nothing, so the same pair gives
 * the same text after every restart.
 */
#include "naa.h"

#include <gnutls/crypto.h>

#include <array>
#include <stdexcept>

namespace kavel::array {

namespace {

constexpr const char *kNaaType = "6";
constexpr const char *kCompanyId = "5A4B56";  // IEEE company id of the simulated storage system
constexpr size_t kHashDigits = 25;            // 36 bits of vendor id and 64 of extension

}  // namespace

std::string lunNaa(const std::string &systemId, const std::string &uuid) {
    const std::string identity = systemId + "/" + uuid;
    std::array<unsigned char, 32> digest{};
    if (gnutls_hash_fast(GNUTLS_DIG_SHA256, identity.data(), identity.size(), digest.data()) != 0)
        throw std::runtime_error("cannot hash the identity of LUN '" + uuid + "'");
    static const char *hex = "0123456789ABCDEF";
    std::string naa = std::string(kNaaType) + kCompanyId;
    for (size_t digit = 0; digit < kHashDigits; ++digit) {
        // One byte gives two digits, high half first: 0xA7 gives A, then 7. The 25th digit is the
        // high half of digest[12], whose low half goes unused.
        const unsigned char byte = digest[digit / 2];
        naa += hex[digit % 2 == 0 ? byte >> 4 : byte & 15];
    }
    return naa;
}

}  // namespace kavel::array
