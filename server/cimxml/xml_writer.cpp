/*
 * Builds XML in one growing string, next to a stack of open element names that supplies the
 * closing tags. Element and attribute names are written as given, while attribute values and text
 * pass through a shared escaping step. Calls must balance, as nothing here closes an element by
 * itself.
 */
#include "server/cimxml/xml_writer.h"

#include <cstdio>

#include "common/xml_text.h"

namespace kavel::cimom {

namespace {

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

}  // namespace

XmlWriter::XmlWriter() { out_ = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"; }

// Drops the declaration the constructor wrote, because XML allows one only at the very start of a
// document and not inside another.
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
            size_t length = common::xmlCharacterLength(content, at);
            // Length 0 means no valid character starts here: one replacement is written and the
            // loop moves on by a single byte. Otherwise length - 1 is added, as the loop adds the
            // last step itself.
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
                    // Parsers turn raw tabs and line breaks in attribute values into spaces, but
                    // keep them when written as numeric references, such as 10 for a line feed.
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

// Ends the element opened last, so at least one must be open.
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
