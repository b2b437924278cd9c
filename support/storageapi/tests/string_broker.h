// The smallest CMPI broker the provider utility library's storage side needs: strings for error
// messages. The strings live as long as the broker.
#ifndef KAVEL_STORAGEAPI_TESTS_STRING_BROKER_H
#define KAVEL_STORAGEAPI_TESTS_STRING_BROKER_H

#include <deque>
#include <mutex>
#include <string>

#include "cmpift.h"

namespace kavel::storageapi::testing {

class StringBroker {
public:
    StringBroker() {
        stringFunctions_.getCharPtr = [](const CMPIString *string, CMPIStatus *) {
            return static_cast<const std::string *>(string->hdl)->c_str();
        };
        encodingFunctions_.newString = [](const CMPIBroker *broker, const char *text, CMPIStatus *) {
            return static_cast<StringBroker *>(const_cast<void *>(broker->hdl))->keep(text);
        };
        broker_.hdl = this;
        broker_.eft = &encodingFunctions_;
    }
    StringBroker(const StringBroker &) = delete;
    StringBroker &operator=(const StringBroker &) = delete;

    const CMPIBroker *broker() const { return &broker_; }

    static std::string message(const CMPIStatus &status) {
        return status.msg ? static_cast<const std::string *>(status.msg->hdl)->c_str() : "";
    }

private:
    CMPIString *keep(const char *text) {
        std::lock_guard lock(mutex_);
        texts_.emplace_back(text ? text : "");
        strings_.push_back(CMPIString{&texts_.back(), &stringFunctions_});
        return &strings_.back();
    }

    std::mutex mutex_;
    std::deque<std::string> texts_;
    std::deque<CMPIString> strings_;
    CMPIStringFT stringFunctions_{};
    CMPIBrokerEncFT encodingFunctions_{};
    CMPIBroker broker_{};
};

}  // namespace kavel::storageapi::testing

#endif
