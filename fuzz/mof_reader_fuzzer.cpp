// The MOF reader: any text ends with content or a MofError, in bounded time.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "server/schema/cim_model.h"
#include "server/schema/mof_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string_view text(reinterpret_cast<const char *>(data), size);
    // #pragma include reads files; the harness reads none (a named pipe or a device would stall it).
    if (kavel::cimom::toLower(text).find("include") != std::string::npos) return 0;
    try {
        kavel::cimom::MofReader reader;
        reader.readText(text, "fuzz.mof", "/nonexistent");
    } catch (const kavel::cimom::MofError &) {
    }
    return 0;
}
