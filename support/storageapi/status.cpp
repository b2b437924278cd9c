// KAVELStatus: the caller's record of a failure, with the storage system's error number and a message.
#include "allocation.h"
#include "storageapi.h"

namespace {

void replaceMessage(KAVELStatus *status, const char *message) {
    wsifree(status->message);
    status->message = message ? kavel::storageapi::internalStrdup(message) : nullptr;
}

}  // namespace

extern "C" {

int checkStatus(const KAVELStatus *status) { return status && !status->succeeded; }

void setKAVELStatus(KAVELStatus *status, int succeeded, const char *message) {
    if (!status) return;
    status->succeeded = succeeded ? 1 : 0;
    status->errorNumber = 0;
    replaceMessage(status, message);
}

void setKAVELStatusError(KAVELStatus *status, uint32_t errorNumber, const char *message) {
    if (!status) return;
    status->succeeded = 0;
    status->errorNumber = errorNumber;
    replaceMessage(status, message);
}

void clearKAVELStatus(KAVELStatus *status) {
    if (!status) return;
    wsifree(status->message);
    status->message = nullptr;
    status->succeeded = 1;
    status->errorNumber = 0;
}

}  // extern "C"
