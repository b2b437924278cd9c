#include "xml_writer.h"

#include <cstdio>

namespace kavel::cimom {

namespace {

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// The length of the well-formed UTF-8 sequence of an XML character starting at text[at], or 0 when
// the bytes there are not one (a stray or truncated byte, an overlong form, a surrogate, U+FFFE/U+FFFF,
// beyond U+10FFFF).
size_t xmlCharacterLength(std::string_view text, size_t at) {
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

}  // namespace

XmlWriter::XmlWriter() { out_ = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"; }

XmlWriter XmlWriter::fragment() {
    XmlWriter writer;
    writer.out_.clear();
    return writer;
}

void XmlWriter::escape(std::string_view content, bool attribute) {
    for (size_t at = 0; at < content.size(); ++at) {
        char c = content[at];
        if (static_cast<unsigned char>(c) >= 0x80) {
            // Text from requests and providers may be any bytes: what is not UTF-8 is replaced, so that
            // the answer stays well-formed XML.
            size_t length = xmlCharacterLength(content, at);
            if (length == 0) {
                out_ += kReplacementCharacter;
            } else {
                out_ += content.substr(at, length);
                at += length - 1;
            }
            continue;
        }
        switch (c) {
            case '<': out_ += "&lt;"; break;
            case '>': out_ += "&gt;"; break;
            case '&': out_ += "&amp;"; break;
            case '"': out_ += attribute ? "&quot;" : "\""; break;
            case '\'': out_ += attribute ? "&apos;" : "'"; break;
            default: {
                unsigned char u = static_cast<unsigned char>(c);
                if (u < 0x20 && c != '\t' && c != '\n' && c != '\r') {
                    // Control characters are not XML characters: keep them visible instead of failing.
                    char code[8];
                    std::snprintf(code, sizeof code, "\\x%02x", u);
                    out_ += code;
                } else if (attribute && (c == '\n' || c == '\r' || c == '\t')) {
                    char code[8];
                    std::snprintf(code, sizeof code, "&#%d;", u);
                    out_ += code;
                } else {
                    out_ += c;
                }
            }
        }
    }
}

void XmlWriter::open(std::string_view name, const Attributes &attributes) {
    out_ += '<';
    out_ += name;
    for (const auto &[key, value] : attributes) {
        out_ += ' ';
        out_ += key;
        out_ += "=\"";
        escape(value, true);
        out_ += '"';
    }
    out_ += '>';
    open_.emplace_back(name);
}

void XmlWriter::text(std::string_view content) { escape(content, false); }

void XmlWriter::close() {
    out_ += "</";
    out_ += open_.back();
    out_ += '>';
    open_.pop_back();
}

void XmlWriter::element(std::string_view name, std::string_view content, const Attributes &attributes) {
    open(name, attributes);
    text(content);
    close();
}

}  // namespace kavel::cimom
