// Requests and answers of the management API and their XML form.
#ifndef KAVEL_ARRAY_PROTOCOL_H
#define KAVEL_ARRAY_PROTOCOL_H

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace kavel::array {

using Fields = std::vector<std::pair<std::string, std::string>>;

struct Request {
    std::string name;
    Fields params;  // in the order received
    const std::string *find(const std::string &paramName) const;
};

struct Record {
    std::string kind;
    Fields fields;
};

struct Answer {
    bool passed = true;
    unsigned errorNumber = 0;
    std::string reason;
    std::uint64_t generation = 0;
    std::string history;  // which run of the configuration the generation counts in; empty: none
    Fields values;
    std::vector<Record> records;
};

// Refuses a request: the handler's way out, carrying the error number of the answer.
class RequestError : public std::runtime_error {
public:
    RequestError(unsigned errorNumber, const std::string &reason)
        : std::runtime_error(reason), errorNumber(errorNumber) {}
    unsigned errorNumber;
};

// Parses a request body; throws RequestError 9001 for anything that is not a well-formed request
// (a parameter given twice included).
Request parseRequest(const std::string &body);
std::string renderAnswer(const Answer &answer);
// A passed list answer in its compact form (docs/storage-api.md, "Compact lists").
std::string renderListLines(const Answer &answer);
Answer failedAnswer(unsigned errorNumber, const std::string &reason);

}  // namespace kavel::array

#endif
