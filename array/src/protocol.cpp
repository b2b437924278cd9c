#include "protocol.h"

#include <pugixml.hpp>

#include <set>

#include "common/xml_text.h"
#include "simulator.h"

namespace kavel::array {

const std::string *Request::find(const std::string &paramName) const {
    for (const auto &[name, value] : params)
        if (name == paramName) return &value;
    return nullptr;
}

namespace {

RequestError badRequest(const std::string &why) { return RequestError(kBadRequest, why); }

// The text of a parameter: every text and CDATA child, so that no part of a value is lost.
std::string textOf(const pugi::xml_node &node) {
    std::string text;
    for (pugi::xml_node child : node.children()) {
        if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata)
            text += child.value();
        else
            throw badRequest(std::string("parameter '") + node.attribute("name").value() +
                             "' holds markup instead of text");
    }
    return text;
}

// A character reference parses into any code point (&#xFFFF;, a lone surrogate's &#xD800;, &#1;) and raw
// bytes need not be UTF-8: such text is refused before anything of the request is used, since once stored
// it would make every answer that carries it ill-formed.
class CharacterCheck : public pugi::xml_tree_walker {
public:
    bool for_each(pugi::xml_node &node) override {
        bool carried = common::isXmlText(node.name()) && common::isXmlText(node.value());
        for (pugi::xml_attribute attribute : node.attributes())
            carried = carried && common::isXmlText(attribute.name()) && common::isXmlText(attribute.value());
        if (carried) return true;
        pugi::xml_node param = node.type() == pugi::node_element ? node : node.parent();
        const char *paramName = param.attribute("name").value();
        reason_ = std::string(param.name()) == "param" && *paramName != '\0' && common::isXmlText(paramName)
                      ? std::string("parameter '") + paramName + "' holds a character that XML 1.0 cannot carry"
                      : "the request holds a character that XML 1.0 cannot carry";
        return false;
    }
    const std::string &reason() const { return reason_; }

private:
    std::string reason_;
};

}  // namespace

Request parseRequest(const std::string &body) {
    pugi::xml_document doc;
    // Whitespace-only values are values too. Document type declarations are refused: nothing of a request
    // may come from entity definitions.
    unsigned flags = pugi::parse_default | pugi::parse_ws_pcdata_single | pugi::parse_doctype;
    pugi::xml_parse_result parsed = doc.load_buffer(body.data(), body.size(), flags, pugi::encoding_utf8);
    if (!parsed) throw badRequest(std::string("malformed XML: ") + parsed.description());
    CharacterCheck check;
    if (!doc.traverse(check)) throw badRequest(check.reason());
    for (pugi::xml_node node : doc.children())
        if (node.type() == pugi::node_doctype) throw badRequest("document type declarations are not accepted");
    pugi::xml_node root = doc.document_element();
    if (std::string(root.name()) != "kavel-request") throw badRequest("the root element is not kavel-request");
    pugi::xml_attribute nameAttribute = root.attribute("name");
    if (!nameAttribute || std::string(nameAttribute.value()).empty())
        throw badRequest("the request has no name");

    Request request;
    request.name = nameAttribute.value();
    std::set<std::string> seen;
    for (pugi::xml_node child : root.children()) {
        if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
            if (std::string(child.value()).find_first_not_of(" \t\r\n") != std::string::npos)
                throw badRequest("text outside a parameter");
            continue;
        }
        if (child.type() != pugi::node_element) continue;
        if (std::string(child.name()) != "param")
            throw badRequest(std::string("unexpected element '") + child.name() + "'");
        pugi::xml_attribute paramName = child.attribute("name");
        if (!paramName || std::string(paramName.value()).empty()) throw badRequest("a parameter has no name");
        if (!seen.insert(paramName.value()).second)
            throw badRequest(std::string("parameter '") + paramName.value() + "' is given twice");
        request.params.emplace_back(paramName.value(), textOf(child));
    }
    return request;
}

namespace {

// Written by hand rather than through the XML library, which leaves a carriage return in text as it is:
// a reader would turn it into a newline, and the value would not come back as stored.
void appendEscaped(std::string &out, const std::string &text, bool attribute) {
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '\r': out += "&#13;"; break;
            case '"': out += attribute ? "&quot;" : "\""; break;
            case '\n': out += attribute ? "&#10;" : "\n"; break;
            case '\t': out += attribute ? "&#9;" : "\t"; break;
            default: out += c;
        }
    }
}

void appendNamed(std::string &out, const char *element, const std::string &name, const std::string &value) {
    out += '<';
    out += element;
    out += " name=\"";
    appendEscaped(out, name, true);
    out += "\">";
    appendEscaped(out, value, false);
    out += "</";
    out += element;
    out += '>';
}

}  // namespace

std::string renderAnswer(const Answer &answer) {
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
    out += std::string("<kavel-response status=\"") + (answer.passed ? "passed" : "failed") + "\" errno=\"" +
           std::to_string(answer.errorNumber) + "\" generation=\"" + std::to_string(answer.generation) + "\"";
    if (!answer.history.empty()) {
        out += " history=\"";
        appendEscaped(out, answer.history, true);
        out += '"';
    }
    out += '>';
    out += "<reason>";
    appendEscaped(out, answer.reason, false);
    out += "</reason>";
    for (const auto &[name, value] : answer.values) appendNamed(out, "value", name, value);
    for (const Record &record : answer.records) {
        out += "<record kind=\"";
        appendEscaped(out, record.kind, true);
        out += "\">";
        for (const auto &[name, value] : record.fields) appendNamed(out, "field", name, value);
        out += "</record>";
    }
    out += "</kavel-response>";
    return out;
}

namespace {

// A tab, line end or per cent sign in a value is written as '%' and two hex digits.
void appendLineEscaped(std::string &out, const std::string &text) {
    for (char c : text) {
        switch (c) {
            case '%': out += "%25"; break;
            case '\t': out += "%09"; break;
            case '\n': out += "%0A"; break;
            case '\r': out += "%0D"; break;
            default: out += c;
        }
    }
}

}  // namespace

std::string renderListLines(const Answer &answer) {
    std::string out = "kavel-list 1 generation=" + std::to_string(answer.generation) + " records=" +
                      std::to_string(answer.records.size()) + " history=";
    appendLineEscaped(out, answer.history);
    out += '\n';
    for (const Record &record : answer.records) {
        out += record.kind;
        for (const auto &[name, value] : record.fields) {
            out += '\t';
            out += name;
            out += '=';
            appendLineEscaped(out, value);
        }
        out += '\n';
    }
    out += "end\n";
    return out;
}

Answer failedAnswer(unsigned errorNumber, const std::string &reason) {
    Answer answer;
    answer.passed = false;
    answer.errorNumber = errorNumber;
    answer.reason = reason;
    return answer;
}

}  // namespace kavel::array
