/*
 * Builds CIM-XML requests as text, posts them over one reused curl handle and reads answers with
 * pugixml. A request is built from the inside out: values and instance names, then parameters,
 * then intrinsicRequest or methodRequest, which add the namespace and the message envelope. Plain
 * values are escaped where they are first written, while ready XML fragments are passed through as
 * they are. CimXmlClient::call returns the HTTP status, body and transport error without looking
 * at the XML, so the caller hands the body to one of the parsers. parsePullAnswer throws on an
 * answer it cannot read; the two reference extractors return empty text instead.
 */
#include "cimxml_client.h"

#include <curl/curl.h>
#include <pugixml.hpp>

#include <mutex>
#include <sstream>
#include <stdexcept>

namespace kavel::e2e {
namespace {

// Clients may be constructed from several threads: call_once makes the others wait until the
// global set-up is finished before they ask for a handle.
void initialiseCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// curl may deliver one body in several pieces, none of them null-terminated, so the length
// decides. Returning anything but the full byte count would make curl abort the transfer.
size_t collectBody(char *data, size_t size, size_t count, void *target) {
    static_cast<std::string *>(target)->append(data, size * count);
    return size * count;
}

std::string localNamespacePath(const std::string &nameSpace) {
    std::string xml = "<LOCALNAMESPACEPATH>";
    size_t start = 0;
    // The last segment sets slash to the size, so start passes it and the loop ends. For
    // "root/cimv2", slash is 4 and start 5, then slash is 10 and start 11. With <=, an empty name
    // still gives one NAMESPACE element.
    while (start <= nameSpace.size()) {
        size_t slash = nameSpace.find('/', start);
        if (slash == std::string::npos) slash = nameSpace.size();
        xml += "<NAMESPACE NAME=\"" + escapeXml(nameSpace.substr(start, slash - start)) + "\"/>";
        start = slash + 1;
    }
    return xml + "</LOCALNAMESPACEPATH>";
}

// The message ID is the same in each request, so it cannot match answers to requests; call does
// that by returning the answer to its own request.
std::string envelope(const std::string &request) {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
           "<CIM CIMVERSION=\"2.0\" DTDVERSION=\"2.0\"><MESSAGE ID=\"1\" PROTOCOLVERSION=\"1.0\"><SIMPLEREQ>" +
           request + "</SIMPLEREQ></MESSAGE></CIM>\n";
}

} // namespace

// Both kinds of quote are replaced because the result is used in attributes as well as in element
// text. Apply it exactly once: a second pass would escape the ampersands that the first one wrote.
std::string escapeXml(const std::string &text) {
    std::string escaped;
    for (char c : text) {
        switch (c) {
        case '<': escaped += "&lt;"; break;
        case '>': escaped += "&gt;"; break;
        case '&': escaped += "&amp;"; break;
        case '"': escaped += "&quot;"; break;
        case '\'': escaped += "&apos;"; break;
        default: escaped += c;
        }
    }
    return escaped;
}

// Keys are written in the order given, each as a string, so a key that is itself a reference
// cannot be expressed here.
std::string instanceNameXml(const std::string &className, const KeyBindings &keys) {
    std::string xml = "<INSTANCENAME CLASSNAME=\"" + escapeXml(className) + "\">";
    for (const auto &[name, value] : keys)
        xml += "<KEYBINDING NAME=\"" + escapeXml(name) + "\"><KEYVALUE VALUETYPE=\"string\">" + escapeXml(value) +
               "</KEYVALUE></KEYBINDING>";
    return xml + "</INSTANCENAME>";
}

// valueXml is inserted unescaped so that it can hold elements such as the result of
// instanceNameXml; plain text belongs in intrinsicValue.
std::string intrinsicParameter(const std::string &name, const std::string &valueXml) {
    return "<IPARAMVALUE NAME=\"" + escapeXml(name) + "\">" + valueXml + "</IPARAMVALUE>";
}

std::string intrinsicValue(const std::string &name, const std::string &value) {
    return intrinsicParameter(name, "<VALUE>" + escapeXml(value) + "</VALUE>");
}

namespace {

// "namespace:Class.Key=value,..." of an INSTANCEPATH, LOCALINSTANCEPATH or INSTANCENAME, or of the one an
// element holds; a reference key's value is its path in parentheses.
std::string pathText(const pugi::xml_node &item) {
    std::string kind = item.name();
    if (kind != "INSTANCEPATH" && kind != "LOCALINSTANCEPATH" && kind != "INSTANCENAME") {
        // A wrapping element is searched one level deep, and the fullest kind of path is tried
        // first.
        for (const char *inner : {"INSTANCEPATH", "LOCALINSTANCEPATH", "INSTANCENAME"})
            if (item.child(inner)) return pathText(item.child(inner));
        return "";
    }
    // A bare INSTANCENAME is its own name node and has no namespace child, so its text starts at
    // the class. Absent pugixml nodes read as empty, which is why no step here tests for them.
    pugi::xml_node name = kind == "INSTANCENAME" ? item : item.child("INSTANCENAME");
    pugi::xml_node local = kind == "INSTANCEPATH" ? item.child("NAMESPACEPATH").child("LOCALNAMESPACEPATH")
                                                  : item.child("LOCALNAMESPACEPATH");
    std::string nameSpace;
    for (const auto &part : local.children("NAMESPACE"))
        nameSpace += (nameSpace.empty() ? "" : "/") + std::string(part.attribute("NAME").value());
    std::string text = (nameSpace.empty() ? "" : nameSpace + ":") + std::string(name.attribute("CLASSNAME").value());
    // The first key follows a dot and the later ones a comma: class C with keys A and B gives
    // "C.A=1,B=2".
    const char *separator = ".";
    for (const auto &key : name.children("KEYBINDING")) {
        pugi::xml_node reference = key.child("VALUE.REFERENCE");
        std::string value = reference ? "(" + pathText(reference) + ")" : key.child("KEYVALUE").text().get();
        text += separator + std::string(key.attribute("NAME").value()) + "=" + value;
        separator = ",";
    }
    return text;
}

} // namespace

PullAnswer parsePullAnswer(const std::string &body) {
    PullAnswer answer;
    pugi::xml_document document;
    if (!document.load_string(body.c_str())) throw std::runtime_error("answer is not XML: " + body);
    pugi::xml_node response = document.select_node("//IMETHODRESPONSE").node();
    if (!response) throw std::runtime_error("no IMETHODRESPONSE in " + body);
    // An error ends the reading, with items empty and the optional fields unset. A missing CODE
    // reads as 0, so test whether errorCode is set, not whether it is nonzero.
    if (pugi::xml_node error = response.child("ERROR")) {
        answer.errorCode = error.attribute("CODE").as_int();
        answer.errorDescription = error.attribute("DESCRIPTION").value();
        return answer;
    }
    // Each element other than VALUE adds one item, even when its path text is empty, so the number
    // of items matches the answer.
    for (const auto &item : response.child("IRETURNVALUE").children()) {
        if (std::string(item.name()) == "VALUE") answer.returnedValue = item.text().get();
        else answer.items.push_back(pathText(item));
    }
    // A parameter that is absent or has no VALUE leaves its field unset, which differs from an
    // empty context or a false end.
    for (const auto &parameter : response.children("PARAMVALUE")) {
        std::string name = parameter.attribute("NAME").value();
        pugi::xml_node value = parameter.child("VALUE");
        if (name == "EnumerationContext" && value) answer.enumerationContext = value.text().get();
        if (name == "EndOfSequence" && value) answer.endOfSequence = std::string(value.text().get()) == "TRUE";
    }
    return answer;
}

// An empty vector still sends the parameter, with an empty array, rather than leaving it out.
std::string stringArrayParameter(const std::string &name, const std::vector<std::string> &values) {
    std::string xml = "<PARAMVALUE NAME=\"" + escapeXml(name) + "\" PARAMTYPE=\"string\"><VALUE.ARRAY>";
    for (const std::string &value : values) xml += "<VALUE>" + escapeXml(value) + "</VALUE>";
    return xml + "</VALUE.ARRAY></PARAMVALUE>";
}

std::string uint16ArrayParameter(const std::string &name, const std::vector<unsigned> &values) {
    std::string xml = "<PARAMVALUE NAME=\"" + escapeXml(name) + "\" PARAMTYPE=\"uint16\"><VALUE.ARRAY>";
    for (unsigned value : values) xml += "<VALUE>" + std::to_string(value) + "</VALUE>";
    return xml + "</VALUE.ARRAY></PARAMVALUE>";
}

// type goes into the attribute unescaped, so it has to be a plain CIM type name such as uint32.
std::string valueParameter(const std::string &name, const std::string &type, const std::string &value) {
    return "<PARAMVALUE NAME=\"" + escapeXml(name) + "\" PARAMTYPE=\"" + type + "\"><VALUE>" + escapeXml(value) +
           "</VALUE></PARAMVALUE>";
}

std::string referenceParameter(const std::string &name, const std::string &instanceName) {
    return "<PARAMVALUE NAME=\"" + escapeXml(name) + "\" PARAMTYPE=\"reference\"><VALUE.REFERENCE>" + instanceName +
           "</VALUE.REFERENCE></PARAMVALUE>";
}

// Takes bare instance names and wraps each one. The result of protocolControllerReferences is
// already wrapped and would be wrapped twice here.
std::string referencesParameter(const std::string &name, const std::vector<std::string> &instanceNames) {
    std::string xml = "<PARAMVALUE NAME=\"" + escapeXml(name) + "\" PARAMTYPE=\"reference\"><VALUE.REFARRAY>";
    for (const std::string &instanceName : instanceNames) xml += "<VALUE.REFERENCE>" + instanceName + "</VALUE.REFERENCE>";
    return xml + "</VALUE.REFARRAY></PARAMVALUE>";
}

std::string intrinsicRequest(const std::string &method, const std::string &nameSpace, const std::string &parameters) {
    return envelope("<IMETHODCALL NAME=\"" + escapeXml(method) + "\">" + localNamespacePath(nameSpace) + parameters +
                    "</IMETHODCALL>");
}

std::string methodRequest(const std::string &method, const std::string &nameSpace, const std::string &instanceName,
                          const std::string &parameters) {
    return envelope("<METHODCALL NAME=\"" + escapeXml(method) + "\"><LOCALINSTANCEPATH>" +
                    localNamespacePath(nameSpace) + instanceName + "</LOCALINSTANCEPATH>" + parameters +
                    "</METHODCALL>");
}

CimXmlClient::CimXmlClient(std::string url, std::string user, std::string password)
    : curl_(nullptr), url_(std::move(url)), user_(std::move(user)), password_(std::move(password)) {
    // The global set-up has to come before the handle. If no handle is made, the throw leaves
    // nothing to release, as the destructor does not run.
    initialiseCurlOnce();
    curl_ = curl_easy_init();
    if (curl_ == nullptr) throw std::runtime_error("cannot make a curl handle");
}

CimXmlClient::~CimXmlClient() { curl_easy_cleanup(static_cast<CURL *>(curl_)); }

// The handle keeps its connection between calls, but its options point at this call's locals, so
// they are set anew each time. Two threads must not call the same client at once.
HttpAnswer CimXmlClient::call(const std::string &cimMethod, const std::string &cimObject, const std::string &body) {
    CURL *curl = static_cast<CURL *>(curl_);
    HttpAnswer answer;
    curl_slist *headers = nullptr;
    headers = curl_slist_append(headers, "Content-Type: application/xml; charset=\"utf-8\"");
    headers = curl_slist_append(headers, "CIMOperation: MethodCall");
    headers = curl_slist_append(headers, ("CIMMethod: " + cimMethod).c_str());
    headers = curl_slist_append(headers, ("CIMObject: " + cimObject).c_str());
    // An empty Expect header stops curl from adding its own, which could make it wait for a 100
    // Continue before sending a larger body.
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(curl, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // curl does not copy the body; that works because the transfer finishes before this method
    // returns.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(curl, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(curl, CURLOPT_USERNAME, user_.c_str());
    curl_easy_setopt(curl, CURLOPT_PASSWORD, password_.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collectBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    CURLcode code = curl_easy_perform(curl);
    // An HTTP error such as 401 is still a completed transfer and shows in status. Only a failed
    // transfer leaves status at 0, and body may then hold the part that had arrived.
    if (code == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
    else answer.error = curl_easy_strerror(code);
    curl_slist_free_all(headers);
    return answer;
}

std::string protocolControllerReferences(const std::string &body) {
    pugi::xml_document document;
    if (!document.load_string(body.c_str())) return {};
    pugi::xpath_node parameter = document.select_node("//PARAMVALUE[@NAME='ProtocolControllers']/VALUE.REFARRAY");
    std::ostringstream references;
    // The VALUE.REFERENCE wrappers are kept, and raw format adds no line breaks or indentation.
    for (pugi::xml_node reference : parameter.node().children("VALUE.REFERENCE"))
        reference.print(references, "", pugi::format_raw);
    return references.str();
}

std::string outputReference(const std::string &body, const std::string &parameter) {
    pugi::xml_document document;
    if (!document.load_string(body.c_str())) return {};
    pugi::xpath_variable_set variables;
    // Binding the name as an XPath variable keeps quotes in it from changing the expression.
    variables.set("name", parameter.c_str());
    pugi::xpath_node reference = document.select_node("//PARAMVALUE[@NAME=$name]/VALUE.REFERENCE", &variables);
    std::ostringstream referred;
    // Only the content is printed, without its wrapper, because referenceParameter adds that
    // again.
    for (pugi::xml_node element : reference.node().children()) element.print(referred, "", pugi::format_raw);
    return referred.str();
}

} // namespace kavel::e2e
