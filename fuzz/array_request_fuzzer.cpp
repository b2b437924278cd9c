// The storage system simulator's request reader, and the answer writer with what it read.
#include <cstddef>
#include <cstdint>
#include <string>

#include "protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string body(reinterpret_cast<const char *>(data), size);
    try {
        kavel::array::Request request = kavel::array::parseRequest(body);
        kavel::array::Answer answer;
        answer.values = request.params;
        answer.records.push_back({request.name, request.params});
        (void)kavel::array::renderAnswer(answer);
    } catch (const kavel::array::RequestError &) {
    }
    return 0;
}
