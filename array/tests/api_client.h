// A small client of the management API for the simulator's tests: libcurl, one keep-alive connection.
#ifndef KAVEL_ARRAY_TESTS_API_CLIENT_H
#define KAVEL_ARRAY_TESTS_API_CLIENT_H

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "simulator.h"

namespace kavel::array::testing {

using Params = std::vector<std::pair<std::string, std::string>>;

struct Reply {
    long httpStatus = 0;
    std::string body;
    bool transportFailed = false;  // no answer at all (connection closed, refused)
    // Parsed from the body when it is a well-formed answer.
    bool wellFormed = false;
    bool passed = false;
    unsigned errorNumber = 0;
    std::string reason;
    std::uint64_t generation = 0;
    std::string history;
    std::map<std::string, std::string> values;
    std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> records;  // kind, fields

    // The first field of that name in record index.
    std::string field(size_t index, const std::string &name) const;
    std::vector<std::string> fields(size_t index, const std::string &name) const;
};

std::string requestXml(const std::string &name, const Params &params);
Reply parseReply(long httpStatus, const std::string &body);

class ApiClient {
public:
    ApiClient(std::string baseUrl, std::string user, std::string password);
    explicit ApiClient(const Simulator &simulator);
    ~ApiClient();
    ApiClient(const ApiClient &) = delete;
    ApiClient &operator=(const ApiClient &) = delete;

    Reply call(const std::string &name, const Params &params = {}) { return post("/api", requestXml(name, params)); }
    Reply admin(const std::string &name, const Params &params = {}) { return post("/admin", requestXml(name, params)); }
    Reply post(const std::string &path, const std::string &body);
    void setCredentials(std::string user, std::string password);
    void setTimeoutMs(long timeoutMs) { timeoutMs_ = timeoutMs; }
    void setCaFile(std::string path) { caFile_ = std::move(path); }

private:
    std::string baseUrl_, user_, password_, caFile_;
    long timeoutMs_ = 20000;
    void *curl_;
};

}  // namespace kavel::array::testing

#endif
