// A connection to one storage system: its connection values and one reusable HTTP client handle.
#ifndef KAVEL_STORAGEAPI_SERVER_H
#define KAVEL_STORAGEAPI_SERVER_H

#include <curl/curl.h>

#include <string>

#include "connection_values.h"
#include "element.h"
#include "storageapi.h"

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
std::string endpointOf(const ConnectionValues &values);

}  // namespace kavel::storageapi

#endif
