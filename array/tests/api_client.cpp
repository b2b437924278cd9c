#include "api_client.h"

#include <curl/curl.h>

#include <pugixml.hpp>
#include <sstream>

namespace kavel::array::testing {

std::string Reply::field(size_t index, const std::string &name) const {
    for (const auto &[key, value] : records.at(index).second)
        if (key == name) return value;
    return "<absent>";
}

std::vector<std::string> Reply::fields(size_t index, const std::string &name) const {
    std::vector<std::string> result;
    for (const auto &[key, value] : records.at(index).second)
        if (key == name) result.push_back(value);
    return result;
}

std::string requestXml(const std::string &name, const Params &params) {
    pugi::xml_document doc;
    pugi::xml_node declaration = doc.append_child(pugi::node_declaration);
    declaration.append_attribute("version") = "1.0";
    declaration.append_attribute("encoding") = "UTF-8";
    pugi::xml_node root = doc.append_child("kavel-request");
    root.append_attribute("name") = name.c_str();
    for (const auto &[key, value] : params) {
        pugi::xml_node param = root.append_child("param");
        param.append_attribute("name") = key.c_str();
        param.text() = value.c_str();
    }
    std::ostringstream out;
    doc.save(out, "", pugi::format_raw);
    return out.str();
}

Reply parseReply(long httpStatus, const std::string &body) {
    Reply reply;
    reply.httpStatus = httpStatus;
    reply.body = body;
    pugi::xml_document doc;
    if (!doc.load_buffer(body.data(), body.size(), pugi::parse_default | pugi::parse_ws_pcdata_single)) return reply;
    pugi::xml_node root = doc.child("kavel-response");
    if (!root) return reply;
    reply.wellFormed = true;
    reply.passed = std::string(root.attribute("status").value()) == "passed";
    reply.errorNumber = root.attribute("errno").as_uint();
    reply.generation = root.attribute("generation").as_ullong();
    reply.history = root.attribute("history").value();
    reply.reason = root.child("reason").text().get();
    for (pugi::xml_node value : root.children("value")) reply.values[value.attribute("name").value()] = value.text().get();
    for (pugi::xml_node record : root.children("record")) {
        std::vector<std::pair<std::string, std::string>> fields;
        for (pugi::xml_node field : record.children("field"))
            fields.emplace_back(field.attribute("name").value(), field.text().get());
        reply.records.emplace_back(record.attribute("kind").value(), std::move(fields));
    }
    return reply;
}

namespace {

size_t collect(char *data, size_t size, size_t count, void *target) {
    static_cast<std::string *>(target)->append(data, size * count);
    return size * count;
}

}  // namespace

ApiClient::ApiClient(std::string baseUrl, std::string user, std::string password)
    : baseUrl_(std::move(baseUrl)), user_(std::move(user)), password_(std::move(password)), curl_(curl_easy_init()) {}

ApiClient::ApiClient(const Simulator &simulator) : ApiClient(simulator.baseUrl(), simulator.user(), simulator.password()) {}

ApiClient::~ApiClient() { curl_easy_cleanup(static_cast<CURL *>(curl_)); }

void ApiClient::setCredentials(std::string user, std::string password) {
    user_ = std::move(user);
    password_ = std::move(password);
}

Reply ApiClient::post(const std::string &path, const std::string &body) {
    CURL *curl = static_cast<CURL *>(curl_);
    std::string url = baseUrl_ + path;
    std::string answer;
    curl_slist *headers = curl_slist_append(nullptr, "Content-Type: text/xml; charset=utf-8");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(curl, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(curl, CURLOPT_USERNAME, user_.c_str());
    curl_easy_setopt(curl, CURLOPT_PASSWORD, password_.c_str());
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeoutMs_);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
    if (!caFile_.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, caFile_.c_str());
    CURLcode rc = curl_easy_perform(curl);
    curl_slist_free_all(headers);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    Reply reply = parseReply(status, answer);
    if (rc != CURLE_OK) {
        reply.transportFailed = true;
        reply.reason = curl_easy_strerror(rc);
    }
    return reply;
}

}  // namespace kavel::array::testing
