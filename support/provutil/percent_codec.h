// Percent-encoding of names inside CIM key values: every byte outside [A-Za-z0-9._-] becomes %XX
// (upper-case hex), so any storage-system or group name, separators and non-ASCII included, survives
// the round trip through an object path unchanged.
#ifndef KAVEL_PROVUTIL_PERCENT_CODEC_H
#define KAVEL_PROVUTIL_PERCENT_CODEC_H

#include <string>
#include <string_view>

namespace kavel::provutil {

std::string percentEncode(std::string_view text);

// Decodes text into decoded. Refuses (returns false and says why) a literal byte the encoder never
// emits, a '%' not followed by two hexadecimal digits, and an escaped NUL byte.
bool percentDecode(std::string_view text, std::string &decoded, std::string &why);

} // namespace kavel::provutil

#endif
