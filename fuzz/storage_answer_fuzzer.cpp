// The storage API library's reader of storage-system answers, and the readers and error text of what
// it made of them.
#include <cstddef>
#include <cstdint>
#include <string>

#include "interfaces/storageapi.h"
#include "support/storageapi/element.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string body(reinterpret_cast<const char *>(data), size);
    KAVELElement *request = createElement("lun-list");
    if (!request) return 0;
    KAVELElement *response = kavel::storageapi::parseResponse(body, *request);
    if (response) {
        (void)getResponseValue(response, "lun-id");
        (void)getResponseGeneration(response);
        (void)getResultErrorNum(response);
        (void)checkResultStatus(response, nullptr, request, __FILE__, __LINE__);
        for (size_t i = 0, count = getResponseRecordCount(response); i < count; ++i)
            (void)getResponseRecordField(response, i, "path");
        wsifree(getErrorWithIP(response, nullptr));
    }
    freeElement(response);
    freeElement(request);
    return 0;
}
