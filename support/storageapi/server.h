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
class ListSink;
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

// Sends the request and returns its response without telling the caches about it (the caches use
// this for their own requests). Never NULL except when out of memory. With a sink, the records of a
// passed answer go to the sink as they are read and the response keeps none.
KAVELElement *exchange(KAVELServer &server, const KAVELElement &request, ListSink *sink = nullptr);

// "host:port/transport": which storage system a connection talks to.
std::string endpointOf(const ConnectionValues &values);

}  // namespace kavel::storageapi

#endif
