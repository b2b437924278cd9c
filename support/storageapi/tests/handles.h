// Owning handles for the library's connections and elements in tests, and the message of a response.
#ifndef KAVEL_STORAGEAPI_TESTS_HANDLES_H
#define KAVEL_STORAGEAPI_TESTS_HANDLES_H

#include <memory>
#include <string>

#include "storageapi.h"

namespace kavel::storageapi::testing {

struct ServerDeleter {
    void operator()(KAVELServer *server) const { destroyServerInfo(server); }
};
struct ElementDeleter {
    void operator()(KAVELElement *element) const { freeElement(element); }
};
using ServerPtr = std::unique_ptr<KAVELServer, ServerDeleter>;
using ElementPtr = std::unique_ptr<KAVELElement, ElementDeleter>;

inline std::string errorText(const KAVELElement *response, const KAVELServer *server) {
    char *message = getErrorWithIP(response, server);
    std::string text = message ? message : "";
    wsifree(message);
    return text;
}

}  // namespace kavel::storageapi::testing

#endif
