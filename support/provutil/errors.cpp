// Raising errors into a call's CMPIStatus. Messages are copied into strings made by the broker, which
// reclaims them when the provider call ends.
#include "cmpi_status.h"

#include <cstdarg>
#include <cstdio>
#include <string>

namespace kavel::provutil {

namespace {

CMPIString *newBrokerString(const CMPIBroker *broker, const char *text) {
    if (broker == nullptr || broker->eft == nullptr || broker->eft->newString == nullptr || text == nullptr)
        return nullptr;
    return broker->eft->newString(broker, text, nullptr);
}

std::string formatArguments(const char *format, va_list arguments) {
    if (format == nullptr) return {};
    va_list measuring;
    va_copy(measuring, arguments);
    int length = std::vsnprintf(nullptr, 0, format, measuring);
    va_end(measuring);
    if (length < 0) return format;
    std::string text(static_cast<size_t>(length) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, arguments);
    text.resize(static_cast<size_t>(length));
    return text;
}

} // namespace

void raise(const CMPIBroker *broker, CMPIStatus *status, CMPIrc rc, const std::string &message) {
    raiseCMPIError(broker, status, rc, message.c_str());
}

void adoptBrokerFailure(const CMPIBroker *broker, CMPIStatus *status, const CMPIStatus &failure,
                        const std::string &what) {
    if (status == nullptr) return;
    CMPIrc rc = failure.rc != CMPI_RC_OK ? failure.rc : CMPI_RC_ERR_FAILED;
    const char *brokerMessage = charsOf(failure.msg);
    if (brokerMessage != nullptr && *brokerMessage != '\0') {
        status->rc = rc;
        status->msg = failure.msg;
    } else {
        raise(broker, status, rc, what);
    }
}

const char *charsOf(const CMPIString *string) {
    if (string == nullptr || string->ft == nullptr || string->ft->getCharPtr == nullptr) return nullptr;
    return string->ft->getCharPtr(string, nullptr);
}

} // namespace kavel::provutil

using namespace kavel::provutil;

extern "C" {

void raiseCMPIError(const CMPIBroker *broker, CMPIStatus *status, CMPIrc rc, const char *message) {
    if (status == nullptr) return;
    status->rc = rc;
    status->msg = newBrokerString(broker, message);
}

void raiseFormattedError(const CMPIBroker *broker, CMPIStatus *status, CMPIrc rc, const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    std::string message = formatArguments(format, arguments);
    va_end(arguments);
    raiseCMPIError(broker, status, rc, message.c_str());
}

void raiseCMPIErrorKAVEL(const CMPIBroker *broker, CMPIStatus *status, const KAVELStatus *kstatus) {
    const char *recorded = kstatus != nullptr ? kstatus->message : nullptr;
    if (recorded != nullptr && *recorded != '\0') {
        raiseCMPIError(broker, status, CMPI_RC_ERR_FAILED, recorded);
        return;
    }
    if (kstatus != nullptr && kstatus->errorNumber != 0) {
        raiseFormattedError(broker, status, CMPI_RC_ERR_FAILED,
                            "The storage system request failed with error %u and gave no reason",
                            static_cast<unsigned>(kstatus->errorNumber));
        return;
    }
    raiseCMPIError(broker, status, CMPI_RC_ERR_FAILED, "The storage system request failed and gave no reason");
}

} // extern "C"
