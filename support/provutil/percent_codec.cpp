#include "percent_codec.h"

namespace kavel::provutil {
namespace {

bool isUnreserved(unsigned char byte) {
    return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
           byte == '.' || byte == '_' || byte == '-';
}

int hexValue(char digit) {
    if (digit >= '0' && digit <= '9') return digit - '0';
    if (digit >= 'A' && digit <= 'F') return digit - 'A' + 10;
    if (digit >= 'a' && digit <= 'f') return digit - 'a' + 10;
    return -1;
}

std::string describeByte(unsigned char byte) {
    static const char digits[] = "0123456789ABCDEF";
    if (byte >= 0x21 && byte < 0x7f) return std::string("'") + static_cast<char>(byte) + "'";
    return std::string("byte 0x") + digits[byte >> 4] + digits[byte & 0xf];
}

} // namespace

std::string percentEncode(std::string_view text) {
    static const char digits[] = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(text.size());
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (isUnreserved(byte)) {
            encoded += c;
        } else {
            encoded += '%';
            encoded += digits[byte >> 4];
            encoded += digits[byte & 0xf];
        }
    }
    return encoded;
}

bool percentDecode(std::string_view text, std::string &decoded, std::string &why) {
    decoded.clear();
    for (size_t i = 0; i < text.size(); ++i) {
        auto byte = static_cast<unsigned char>(text[i]);
        if (byte != '%') {
            if (!isUnreserved(byte)) {
                why = describeByte(byte) + " at position " + std::to_string(i) + " must be percent-encoded";
                return false;
            }
            decoded += text[i];
            continue;
        }
        int high = i + 1 < text.size() ? hexValue(text[i + 1]) : -1;
        int low = i + 2 < text.size() ? hexValue(text[i + 2]) : -1;
        if (high < 0 || low < 0) {
            why = "'%' at position " + std::to_string(i) + " is not followed by two hexadecimal digits";
            return false;
        }
        if (high == 0 && low == 0) {
            why = "\"%00\" at position " + std::to_string(i) + " encodes a NUL byte";
            return false;
        }
        decoded += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return true;
}

} // namespace kavel::provutil
