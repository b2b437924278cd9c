// A connection to one storage system: its connection values, and the storage system's pool of
// kept-alive HTTP client handles that its requests borrow one at a time.
#ifndef KAVEL_STORAGEAPI_SERVER_H
#define KAVEL_STORAGEAPI_SERVER_H

#include <curl/curl.h>

#include <memory>
#include <string>

#include "connection_values.h"
#include "element.h"
#include "storageapi.h"

namespace kavel::storageapi {
class ConnectionPool;
}

struct KAVELServer {
    kavel::storageapi::ConnectionValues values;
    std::string url;  // of the management API
    long connectTimeoutMs = 0;
    long totalTimeoutMs = 0;
    size_t answerLimitBytes = 0;
    std::shared_ptr<kavel::storageapi::ConnectionPool> pool;  // of every handle with these connection values
};

namespace kavel::storageapi {

// KAVEL_STORAGE_MAX_ANSWER_BYTES, when set to a positive number, else this: the largest answer body
// taken from a storage system. Whole lists of 100,000 groups with a few members each stay well below.
constexpr size_t kDefaultAnswerLimitBytes = 256u << 20;

// Sends the request and returns its response without telling the caches about it (the caches use
// this for their own requests). Never NULL except when out of memory.
KAVELElement *exchange(KAVELServer &server, const KAVELElement &request);

// "host:port/transport": which storage system a connection talks to.
std::string endpointOf(const ConnectionValues &values);

}  // namespace kavel::storageapi

#endif
