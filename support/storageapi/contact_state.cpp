#include "contact_state.h"

#include <map>
#include <mutex>

#include "connection_values.h"
#include "server.h"

namespace kavel::storageapi {

namespace {

struct Contact {
    KAVELContactState state = KAVEL_CONTACT_NONE;
    std::string reason;
};

struct Contacts {
    std::mutex mutex;
    std::map<std::string, Contact> byEndpoint;
};

Contacts &contacts() {
    static Contacts instance;
    return instance;
}

std::string endpoint(const char *address, unsigned port, const char *transport) {
    ConnectionValues values;
    values.address = address;
    values.port = port;
    values.transport = transport;
    return endpointOf(values);
}

}  // namespace

void recordContact(const ConnectionValues &values, KAVELContactState state, const std::string &reason) {
    Contacts &all = contacts();
    std::lock_guard lock(all.mutex);
    all.byEndpoint[endpointOf(values)] = Contact{state, state == KAVEL_CONTACT_ANSWERED ? std::string() : reason};
}

}  // namespace kavel::storageapi

using namespace kavel::storageapi;

extern "C" KAVELContactState kavelLastContact(const char *address, unsigned port, const char *transport,
                                              char **reason) {
    if (reason != nullptr) *reason = nullptr;
    if (address == nullptr || transport == nullptr) return KAVEL_CONTACT_NONE;
    Contact contact;
    try {
        std::string key = endpoint(address, port, transport);
        Contacts &all = contacts();
        std::lock_guard lock(all.mutex);
        auto found = all.byEndpoint.find(key);
        if (found == all.byEndpoint.end()) return KAVEL_CONTACT_NONE;
        contact = found->second;
    } catch (const std::bad_alloc &) {
        return KAVEL_CONTACT_NONE;
    }
    if (reason != nullptr && !contact.reason.empty()) *reason = wsistrdup(contact.reason.c_str());
    return contact.state;
}
