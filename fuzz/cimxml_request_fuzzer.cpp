// The object manager's request path behind HTTP: a body is read as a CIM-XML request and, when it is
// one, carried out by the operations against the test schema and the test provider, through the CMPI
// bridge and the broker, as the HTTP layer would.
#include <spdlog/spdlog.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "server/cimxml/cimxml.h"
#include "server/main/cim_server.h"
#include "server/operations/audit.h"
#include "server/operations/operations.h"

namespace {

const kavel::cimom::Operations &operations() {
    // Made once and kept for the whole run, as a server is.
    static kavel::cimom::CimServer *server = [] {
        kavel::cimom::ServerConfig config;
        config.allowUnauthenticated = true;
        config.schemaDirectory = KAVEL_FUZZ_MOF_DIR;
        config.registrationFile = std::string(KAVEL_FUZZ_MOF_DIR) + "/providers.toml";
        config.providerDirectory = KAVEL_FUZZ_PROVIDER_DIR;
        config.namespaces = {"root/test", "interop"};
        config.hostName = "fuzzhost";
        auto *made = new kavel::cimom::CimServer(config);
        spdlog::set_level(spdlog::level::off);
        return made;
    }();
    return server->operations();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string_view body(reinterpret_cast<const char *>(data), size);
    try {
        kavel::cimom::CimRequest request = kavel::cimom::parseRequest(body);
        operations().execute(request, kavel::cimom::Caller{"fuzzer", "127.0.0.1"});
    } catch (const kavel::cimom::RequestError &) {
        // Refused by the transport, as it should be for a malformed body.
    }
    return 0;
}
