// The characters XML 1.0 can carry (its Char production): tab, newline, carriage return, and every code
// point from U+0020 on except the surrogates and U+FFFE/U+FFFF, in well-formed UTF-8. Whatever crosses an
// XML boundary of ours is held to it, so that no answer built from stored text stops being well-formed.
#ifndef KAVEL_COMMON_XML_TEXT_H
#define KAVEL_COMMON_XML_TEXT_H

#include <cstddef>
#include <string_view>

namespace kavel::common {

// The length of the well-formed UTF-8 sequence of an XML character of two or more bytes starting at
// text[at], or 0 when the bytes there are not one (a stray or truncated byte, an overlong form, a
// surrogate, U+FFFE/U+FFFF, beyond U+10FFFF).
inline size_t xmlCharacterLength(std::string_view text, size_t at) {
    unsigned char lead = static_cast<unsigned char>(text[at]);
    size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    if (lead < 0xC2 || lead > 0xF4 || at + length > text.size()) return 0;
    char32_t code = lead & (0x7F >> length);
    for (size_t i = 1; i < length; ++i) {
        unsigned char next = static_cast<unsigned char>(text[at + i]);
        if ((next & 0xC0) != 0x80) return 0;
        code = (code << 6) | (next & 0x3F);
    }
    static constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < kSmallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF) || code == 0xFFFE ||
        code == 0xFFFF)
        return 0;
    return length;
}

// Whether a one-byte character is one XML can carry: not a control character other than tab, newline
// and carriage return.
inline bool isXmlAsciiCharacter(char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return u < 0x80 && (u >= 0x20 || c == '\t' || c == '\n' || c == '\r');
}

// Whether every character of text is one XML 1.0 can carry.
inline bool isXmlText(std::string_view text) {
    for (size_t at = 0; at < text.size(); ++at) {
        if (isXmlAsciiCharacter(text[at])) continue;
        size_t length = static_cast<unsigned char>(text[at]) >= 0x80 ? xmlCharacterLength(text, at) : 0;
        if (length == 0) return false;
        at += length - 1;
    }
    return true;
}

}  // namespace kavel::common

#endif
