// Request and response elements: building, reading, and their XML form on the wire.
#include "element.h"

#include <charconv>
#include <cstring>
#include <new>
#include <pugixml.hpp>
#include <sstream>

#include "allocation.h"
#include "common/xml_text.h"

namespace kavel::storageapi {

namespace {


template <typename Number>
bool parseNumber(const char *text, Number &number) {
    const char *end = text + std::strlen(text);
    auto [stop, error] = std::from_chars(text, end, number);
    return error == std::errc() && stop == end && stop != text;
}

KAVELElement *newResponseFor(const KAVELElement &request) {
    auto *response = new (std::nothrow) KAVELElement;
    if (!response) return nullptr;
    response->isResponse = true;
    response->name = request.name;
    return response;
}

void readValuesAndRecords(const pugi::xml_node &root, KAVELElement &response) {
    for (pugi::xml_node value : root.children("value"))
        response.values.emplace_back(value.attribute("name").value(), value.text().get());
    for (pugi::xml_node record : root.children("record")) {
        ResponseRecord parsed{record.attribute("kind").value(), {}};
        for (pugi::xml_node field : record.children("field"))
            parsed.fields.emplace_back(field.attribute("name").value(), field.text().get());
        response.records.push_back(std::move(parsed));
    }
}

}  // namespace

const std::string *findValue(const NamedValues &values, std::string_view name) {
    for (const auto &[valueName, value] : values)
        if (valueName == name) return &value;
    return nullptr;
}

std::vector<std::string> allValues(const NamedValues &values, std::string_view name) {
    std::vector<std::string> found;
    for (const auto &[valueName, value] : values)
        if (valueName == name) found.push_back(value);
    return found;
}

std::string requestOrigin(const KAVELElement &request) { return " [request " + request.name + "]"; }

bool isChangeRequest(std::string_view requestName) {
    return requestName != "system-info" && !requestName.ends_with("-list");
}

std::string serializeRequest(const KAVELElement &request) {
    pugi::xml_document document;
    pugi::xml_node declaration = document.append_child(pugi::node_declaration);
    declaration.append_attribute("version") = "1.0";
    declaration.append_attribute("encoding") = "UTF-8";
    pugi::xml_node root = document.append_child("kavel-request");
    root.append_attribute("name") = request.name.c_str();
    for (const auto &[name, value] : request.params) {
        pugi::xml_node param = root.append_child("param");
        param.append_attribute("name") = name.c_str();
        param.text() = value.c_str();
    }
    std::ostringstream out;
    document.save(out, "", pugi::format_raw);
    // A raw carriage return would be folded into a newline by the reader: send it as a reference.
    std::string text = out.str();
    std::string escaped;
    escaped.reserve(text.size());
    for (char c : text) {
        if (c == '\r')
            escaped += "&#13;";
        else
            escaped += c;
    }
    return escaped;
}

KAVELElement *passedResponse(const KAVELElement &request, uint64_t generation, std::string history) {
    KAVELElement *response = newResponseFor(request);
    if (!response) return nullptr;
    response->passed = true;
    response->generation = generation;
    response->history = std::move(history);
    return response;
}

KAVELElement *failedResponse(const KAVELElement &request, uint32_t errorNumber, std::string reason) {
    KAVELElement *response = newResponseFor(request);
    if (!response) return nullptr;
    response->errorNumber = errorNumber;
    response->reason = std::move(reason);
    return response;
}

KAVELElement *parseResponse(const std::string &body, const KAVELElement &request) {
    pugi::xml_document document;
    pugi::xml_parse_result parsed = document.load_buffer(body.data(), body.size());
    if (!parsed)
        return failedResponse(request, 0,
                              std::string("malformed answer from the storage system: ") + parsed.description() +
                                  " at byte " + std::to_string(parsed.offset) + requestOrigin(request));
    pugi::xml_node root = document.child("kavel-response");
    const std::string status = root.attribute("status").value();
    uint32_t errorNumber = 0;
    uint64_t generation = 0;
    if (!root || (status != "passed" && status != "failed") ||
        !parseNumber(root.attribute("errno").as_string("0"), errorNumber) ||
        !parseNumber(root.attribute("generation").as_string("0"), generation))
        return failedResponse(request, 0,
                              "the storage system's answer is not a valid response" + requestOrigin(request));
    KAVELElement *response = newResponseFor(request);
    if (!response) return nullptr;
    response->passed = status == "passed";
    response->errorNumber = errorNumber;
    response->generation = generation;
    response->history = root.attribute("history").value();
    response->reason = root.child("reason").text().get();
    readValuesAndRecords(root, *response);
    if (!response->passed && response->reason.empty())
        response->reason = "the storage system refused " + request.name + " without a reason (error " +
                           std::to_string(errorNumber) + ")";
    return response;
}

KAVELElement *newRequestElement(const char *name, const char *file, int line) {
    if (!name || !*name || !common::isXmlText(name)) return nullptr;
    auto *element = new (std::nothrow) KAVELElement;
    if (!element) return nullptr;
    element->name = name;
    element->sourceFile = file ? file : "";
    element->sourceLine = line;
    return element;
}

bool addRequestParameter(KAVELElement *element, const char *name, const char *value) {
    if (!element || element->isResponse || !name || !*name || !value) return false;
    // Sent, such text would make the request ill-formed, and stored, every answer that carries it.
    if (!common::isXmlText(name) || !common::isXmlText(value)) {
        element->refusal = std::string("parameter '") + (common::isXmlText(name) ? name : "?") +
                           "' holds a character that XML 1.0 cannot carry";
        return false;
    }
    if (findValue(element->params, name)) {
        element->refusal = std::string("parameter '") + name + "' given twice";
        return false;
    }
    element->params.emplace_back(name, value);
    return true;
}

}  // namespace kavel::storageapi

using namespace kavel::storageapi;

extern "C" {

KAVELElement *_createElement(const char *name, const char *file, int line) {
    if (callerAllocationFails()) return nullptr;
    return newRequestElement(name, file, line);
}

int addStringElement(KAVELElement *element, const char *name, const char *value) {
    if (callerAllocationFails()) return 0;
    return addRequestParameter(element, name, value) ? 1 : 0;
}

int checkResultStatus(const KAVELElement *response, const KAVELServer *, const KAVELElement *, const char *, int) {
    return response && response->isResponse && response->passed ? 1 : 0;
}

int getResultErrorNum(const KAVELElement *response) {
    if (!response || !response->isResponse || response->passed) return 0;
    return static_cast<int>(response->errorNumber);
}

void freeElement(KAVELElement *element) { delete element; }

const char *getResponseValue(const KAVELElement *response, const char *name) {
    if (!response || !name) return nullptr;
    const std::string *value = findValue(response->values, name);
    return value ? value->c_str() : nullptr;
}

size_t getResponseRecordCount(const KAVELElement *response) { return response ? response->records.size() : 0; }

const char *getResponseRecordField(const KAVELElement *response, size_t index, const char *field) {
    if (!response || !field || index >= response->records.size()) return nullptr;
    const std::string *value = findValue(response->records[index].fields, field);
    return value ? value->c_str() : nullptr;
}

const char *getResponseRecordFieldAt(const KAVELElement *response, size_t index, const char *field,
                                     size_t occurrence) {
    if (!response || !field || index >= response->records.size()) return nullptr;
    for (const auto &[name, value] : response->records[index].fields)
        if (name == field && occurrence-- == 0) return value.c_str();
    return nullptr;
}

uint64_t getResponseGeneration(const KAVELElement *response) { return response ? response->generation : 0; }

}  // extern "C"
