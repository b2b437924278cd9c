// A connection to one storage system: its connection values and one reusable HTTP client handle.
#ifndef KAVEL_STORAGEAPI_SERVER_H
#define KAVEL_STORAGEAPI_SERVER_H

#include <curl/curl.h>

#include <string>

#include "element.h"
#include "storageapi.h"

namespace kavel::storageapi {

// The six values that say how to reach a storage system.
struct ConnectionValues {
    std::string address;
    unsigned port = 0;
    std::string transport;
    std::string user;
    std::string password;
    bool verifyCertificate = true;
    bool operator==(const ConnectionValues &) const = default;
};

}  // namespace kavel::storageapi

struct KAVELServer {
    kavel::storageapi::ConnectionValues values;
    std::string url;  // of the management API
    long connectTimeoutMs = 0;
    long totalTimeoutMs = 0;
    CURL *curl = nullptr;
    curl_slist *headers = nullptr;
    char errorBuffer[CURL_ERROR_SIZE] = {};
};

namespace kavel::storageapi {

// Sends the request and returns its response without telling the caches about it (the caches use
// this for their own requests). Never NULL except when out of memory.
KAVELElement *exchange(KAVELServer &server, const KAVELElement &request);

// "host:port/transport": which storage system a connection talks to.
std::string endpointOf(const std::string &address, unsigned port, const std::string &transport);

}  // namespace kavel::storageapi

#endif
