// The six values that say how to reach a storage system, kept in one shape by the connections, the
// filer caches and the storage-system registry.
#ifndef KAVEL_STORAGEAPI_CONNECTION_VALUES_H
#define KAVEL_STORAGEAPI_CONNECTION_VALUES_H

#include <string>

namespace kavel::storageapi {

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

#endif
