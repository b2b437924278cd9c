#include "server/http/streamed_answer.h"

#include <microhttpd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "server/http/http_server.h"

namespace kavel::cimom {

namespace {

// A header value holds printable ASCII alone: other bytes, and '%', are percent-encoded.
std::string percentEncoded(const std::string &text) {
    std::string encoded;
    for (char c : text) {
        auto u = static_cast<unsigned char>(c);
        if (u >= 0x20 && u < 0x7f && c != '%') {
            encoded += c;
        } else {
            char code[4];
            std::snprintf(code, sizeof code, "%%%02X", u);
            encoded += code;
        }
    }
    return encoded;
}

}  // namespace

bool StreamedAnswer::send(std::string part) {
    std::unique_lock lock(mutex_);
    roomFreed_.wait(lock, [this] { return abandoned_ || waiting_ < kWindowBytes; });
    if (abandoned_) return false;
    waiting_ += part.size();
    parts_.push_back(std::move(part));
    wakeReader();
    return true;
}

void StreamedAnswer::fail(const CimError &error) {
    std::lock_guard lock(mutex_);
    failure_ = error;
}

void StreamedAnswer::finish(std::string rest) {
    std::lock_guard lock(mutex_);
    if (!rest.empty() && !abandoned_) {
        waiting_ += rest.size();
        parts_.push_back(std::move(rest));
    }
    finished_ = true;
    wakeReader();
}

bool StreamedAnswer::started() const {
    std::lock_guard lock(mutex_);
    return started_;
}

// Suspending and resuming happen with the mutex held, so that a resume never comes before its suspension.
void StreamedAnswer::wakeReader() {
    if (!started_) {
        started_ = true;
        server_.takeBack(connection_);  // from its call: the answer is sent from here on
    } else if (readerAside_) {
        readerAside_ = false;
        server_.takeBack(connection_);
    }
}

long StreamedAnswer::read(char *buffer, size_t room) {
    std::lock_guard lock(mutex_);
    if (!parts_.empty()) {
        const std::string &front = parts_.front();
        size_t length = std::min(room, front.size() - sentOfFront_);
        std::memcpy(buffer, front.data() + sentOfFront_, length);
        sentOfFront_ += length;
        if (sentOfFront_ == front.size()) {
            waiting_ -= front.size();
            sentOfFront_ = 0;
            parts_.pop_front();
            roomFreed_.notify_all();
        }
        return static_cast<long>(length);
    }
    if (finished_) {
        if (failure_) {
            MHD_add_response_footer(response_, "CIMStatusCode", std::to_string(failure_->code).c_str());
            MHD_add_response_footer(response_, "CIMStatusCodeDescription",
                                    percentEncoded(failure_->description).c_str());
        }
        return MHD_CONTENT_READER_END_OF_STREAM;
    }
    // Nothing to send yet: set aside until the call hands on a part. A server that stops sets nothing
    // aside: the connection ends, and with it the call.
    if (!server_.setAside(connection_)) return MHD_CONTENT_READER_END_WITH_ERROR;
    readerAside_ = true;
    return 0;
}

void StreamedAnswer::abandon() {
    std::lock_guard lock(mutex_);
    abandoned_ = true;
    parts_.clear();
    waiting_ = 0;
    roomFreed_.notify_all();
}

MHD_Response *StreamedAnswer::response(const std::shared_ptr<StreamedAnswer> &answer) {
    auto *held = new std::shared_ptr<StreamedAnswer>(answer);
    MHD_Response *response = MHD_create_response_from_callback(
        MHD_SIZE_UNKNOWN, kAnswerPartBytes,
        [](void *context, uint64_t, char *buffer, size_t room) -> ssize_t {
            return (*static_cast<std::shared_ptr<StreamedAnswer> *>(context))->read(buffer, room);
        },
        held,
        [](void *context) {
            auto *owner = static_cast<std::shared_ptr<StreamedAnswer> *>(context);
            (*owner)->abandon();
            delete owner;
        });
    if (!response) {
        answer->abandon();
        delete held;
        return nullptr;
    }
    answer->response_ = response;
    return response;
}

}  // namespace kavel::cimom
