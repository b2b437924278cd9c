// The filter query parser: any text ends with a query or a QueryError, in bounded time and stack.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "server/indications/query.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string_view text(reinterpret_cast<const char *>(data), size);
    try {
        kavel::indications::parseQuery(text);
    } catch (const kavel::indications::QueryError &) {
    }
    return 0;
}
