// Requests and responses of the management API as the library keeps them, and their XML form.
#ifndef KAVEL_STORAGEAPI_ELEMENT_H
#define KAVEL_STORAGEAPI_ELEMENT_H

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "storageapi.h"

namespace kavel::storageapi {

using NamedValues = std::vector<std::pair<std::string, std::string>>;

struct ResponseRecord {
    std::string kind;
    NamedValues fields;  // in the order answered; a name may repeat (group members)
};

}  // namespace kavel::storageapi

struct KAVELElement {
    bool isResponse = false;
    std::string name;  // the request's name; for a response, the name of the request it answers
    // Request side.
    kavel::storageapi::NamedValues params;
    std::string refusal;  // why the request cannot be sent (a refused parameter); empty when sendable
    std::string sourceFile;
    int sourceLine = 0;
    // Response side.
    bool passed = false;
    uint32_t errorNumber = 0;
    uint64_t generation = 0;
    std::string history;  // the history the generation counts in (docs/storage-api.md); empty when not told
    std::string reason;
    kavel::storageapi::NamedValues values;
    std::vector<kavel::storageapi::ResponseRecord> records;
};

namespace kavel::storageapi {

const std::string *findValue(const NamedValues &values, std::string_view name);
struct ElementDeleter {
    void operator()(KAVELElement *element) const { freeElement(element); }
};
using ElementPtr = std::unique_ptr<KAVELElement, ElementDeleter>;

// Every value of a field that may repeat, in order.
std::vector<std::string> allValues(const NamedValues &values, std::string_view name);

// The request as the wire carries it.
std::string serializeRequest(const KAVELElement &request);
// A response parsed from an answer body; a body that is not a well-formed answer gives a failed
// response saying so.
KAVELElement *parseResponse(const std::string &body, const KAVELElement &request);
// A passed response with no values or records (a list whose records were taken as they arrived).
KAVELElement *passedResponse(const KAVELElement &request, uint64_t generation, std::string history);
// A failed response that carries no answer of the storage system (transport failures).
KAVELElement *failedResponse(const KAVELElement &request, uint32_t errorNumber, std::string reason);
// The library's own requests are built uncounted: the allocation test switch acts on callers' allocations only.
KAVELElement *newRequestElement(const char *name, const char *file, int line);
bool addRequestParameter(KAVELElement *element, const char *name, const char *value);

// Whether the request changes the storage system: every request but the lists and system-info.
bool isChangeRequest(std::string_view requestName);

// Which request failed, for the texts clients see: " [request igroup-add]". Where in the source it was
// made stays with the request (sourceFile, sourceLine) for the caller's log.
std::string requestOrigin(const KAVELElement &request);

}  // namespace kavel::storageapi

#endif
