/*
 * Delivers indications to one listener over HTTP, from a bounded queue that is emptied by a thread
 * of its own. Callers only append under the mutex; the thread takes the front entry, renders it
 * once as a CIM-XML export message and posts it until the listener accepts it, the retries run out
 * or a stop comes. Outcomes go back through callbacks and shared counters, and a listener that
 * fails for long enough is reported as unreachable and its queue emptied. A stop ends waits and a
 * running transfer early, and what is still queued then is dropped, not sent.
 */
#include "server/indications/destination_sender.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>

#include <pugixml.hpp>
#include <spdlog/spdlog.h>

#include "server/cimxml/cimxml.h"

namespace kavel::indications {

using cimom::CimType;
using cimom::Instance;
using cimom::ObjectPath;
using cimom::Value;

namespace {

// What is kept of a listener's answer; an export response is small.
constexpr size_t kMaxAnswerBytes = 64 * 1024;

// Filled by the two curl callbacks below while a transfer runs. Each attempt has a fresh one, so a
// retry never judges what an earlier attempt received.
struct Answer {
    std::string body;
    std::string cimExport;  // the CIMExport header's value
};

size_t keepBody(char *data, size_t size, size_t count, void *user) {
    auto *answer = static_cast<Answer *>(user);
    size_t bytes = size * count;
    // Past the limit the rest is discarded: with 60000 bytes kept, a chunk of 10000 adds only
    // 5536.
    if (answer->body.size() < kMaxAnswerBytes)
        answer->body.append(data, std::min(bytes, kMaxAnswerBytes - answer->body.size()));
    // The full count goes back even when bytes were discarded, since curl takes a smaller number
    // as a write error and aborts the transfer.
    return bytes;
}

// Curl calls this once for each header line, which is not null-terminated and still carries its
// line end.
size_t keepHeader(char *data, size_t size, size_t count, void *user) {
    auto *answer = static_cast<Answer *>(user);
    size_t bytes = size * count;
    std::string_view line(data, bytes);
    // The colon belongs to the name, so a CIMExportMethod header does not match.
    constexpr std::string_view name = "cimexport:";
    if (line.size() > name.size() && cimom::iequals(line.substr(0, name.size()), name)) {
        std::string_view value = line.substr(name.size());
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.remove_suffix(1);
        answer->cimExport = value;
    }
    return bytes;
}

// Why the listener's answer is not an accepted export, or "" when it is.
std::string refusalOf(long status, const Answer &answer) {
    if (status != 200) return "HTTP status " + std::to_string(status);
    if (!cimom::iequals(answer.cimExport, "MethodResponse")) return "no CIMExport: MethodResponse header";
    pugi::xml_document document;
    if (!document.load_buffer(answer.body.data(), answer.body.size())) return "an answer that is not XML";
    // A missing element gives pugixml's null node, whose children are null too, so the chain needs
    // no check between its steps.
    pugi::xml_node response =
        document.child("CIM").child("MESSAGE").child("SIMPLEEXPRSP").child("EXPMETHODRESPONSE");
    if (!response) return "an answer without EXPMETHODRESPONSE";
    if (pugi::xml_node error = response.child("ERROR"))
        return std::string("CIM error ") + error.attribute("CODE").value() + " " + error.attribute("DESCRIPTION").value();
    return "";
}

// The address curl connects to, checked: HOST:PORT:ADDRESS:PORT with any host and port.
std::string connectTo(const ListenerUrl &url, const std::string &address) {
    // Only an IPv6 address contains a colon, and it needs brackets to be told from the port: IPv6
    // address A with port 5989 gives ::[A]:5989, an IPv4 one ::A:5989.
    bool v6 = address.find(':') != std::string::npos;
    return "::" + (v6 ? "[" + address + "]" : address) + ":" + std::to_string(url.port);
}

struct HeaderList {
    curl_slist *list = nullptr;
    ~HeaderList() { curl_slist_free_all(list); }
    void add(const std::string &line) {
        // On failure curl_slist_append returns null and leaves the old list as it was, so list is
        // replaced only after the check and the destructor can still free it.
        curl_slist *longer = curl_slist_append(list, line.c_str());
        if (!longer) throw std::bad_alloc();
        list = longer;
    }
};

}  // namespace

DestinationSender::DestinationSender(std::string url, std::string sequenceContext, SenderSettings settings,
                                     DeliveryOutcomes outcomes, std::shared_ptr<SharedCounts> counts)
    : url_(std::move(url)),
      sequenceContext_(std::move(sequenceContext)),
      settings_(std::move(settings)),
      outcomes_(std::move(outcomes)),
      counts_(std::move(counts)) {
    multi_ = curl_multi_init();
    if (!multi_) throw std::bad_alloc();
    // Started last, because run uses the multi handle and the members at once.
    thread_ = std::thread([this] { run(); });
}

DestinationSender::~DestinationSender() {
    stop();
    if (thread_.joinable()) thread_.join();
    // The thread has ended, so the queue is read without the mutex; the multi handle too may be
    // freed only after the join, as post uses it.
    size_t left = queue_.size();
    if (left) {
        counts_->dropped += left;
        spdlog::info("indications: {} indications queued for {} are dropped", left, url_);
    }
    curl_multi_cleanup(static_cast<CURLM *>(multi_));
}

bool DestinationSender::enqueue(Instance indication, ObjectPath subscription) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The number is used up even if the indication is then dropped, so a listener can see the loss
    // as a gap: if 9 meets a full queue, 10 follows 8.
    int64_t number = nextSequenceNumber_++;
    if (stopping_) return false;
    // The indication being sent stays at the front until its last attempt ends and counts here:
    // with a limit of 100, 99 can wait behind it.
    if (queue_.size() >= settings_.maxQueued) {
        ++counts_->dropped;
        // Only the first drop of a streak is logged; the total follows when an indication next
        // finds room.
        if (++overflowStreak_ == 1)
            spdlog::warn("indications: the queue of {} is full ({} indications): indications are dropped", url_,
                         queue_.size());
        counts_->overflowed++;
        return false;
    }
    if (overflowStreak_) {
        spdlog::warn("indications: {} indications for {} were dropped while its queue was full", overflowStreak_, url_);
        overflowStreak_ = 0;
    }
    indication.set("SequenceContext", Value::scalar(CimType::String, sequenceContext_));
    indication.set("SequenceNumber", Value::scalar(CimType::Sint64, std::to_string(number)));
    queue_.push_back(Pending{std::move(indication), std::move(subscription)});
    ++counts_->queued;
    wake_.notify_one();
    return true;
}

void DestinationSender::stop() {
    stopping_ = true;
    // Taking the mutex after setting the flag means a waiter has either seen the flag or is
    // already asleep and gets the notification; without it, the wakeup could fall between its
    // check and its sleep.
    std::lock_guard<std::mutex> lock(mutex_);
    curl_multi_wakeup(static_cast<CURLM *>(multi_));
    wake_.notify_all();
}

bool DestinationSender::waitForWork() {
    std::unique_lock<std::mutex> lock(mutex_);
    // A stop wins over queued work. A true result means the queue is not empty, which run relies
    // on when it reads the front.
    wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    return !stopping_;
}

bool DestinationSender::waitBeforeRetry() {
    std::unique_lock<std::mutex> lock(mutex_);
    // The notification of enqueue does not shorten this wait, since the predicate looks at the
    // stop flag alone.
    wake_.wait_for(lock, std::chrono::milliseconds(settings_.retryIntervalMilliseconds), [&] { return stopping_.load(); });
    return !stopping_;
}

void DestinationSender::dropSubscription(const ObjectPath &subscription) {
    std::string key = subscription.canonical();
    std::lock_guard<std::mutex> lock(mutex_);
    auto kept = std::remove_if(queue_.begin(), queue_.end(),
                               [&](const Pending &pending) { return pending.subscription.canonical() == key; });
    // The count has to be taken before the erase, while the removed tail still exists.
    counts_->dropped += static_cast<uint64_t>(queue_.end() - kept);
    queue_.erase(kept, queue_.end());
}

void DestinationSender::dropAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    counts_->dropped += queue_.size();
    queue_.clear();
}

void DestinationSender::run() {
    CURL *easy = curl_easy_init();
    if (!easy) {
        spdlog::error("indications: no HTTP client for {}: nothing is delivered there", url_);
        return;
    }
    bool failing = false;
    std::chrono::steady_clock::time_point failingSince;  // the first attempt of the failing run
    while (waitForWork()) {
        std::string body;
        ObjectPath subscription;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Rendered once for all attempts, so a retry repeats the same message id and sequence
            // number.
            body = cimom::exportIndicationRequest(std::to_string(nextMessageId_++), queue_.front().indication);
            subscription = queue_.front().subscription;
        }
        auto attempted = std::chrono::steady_clock::now();
        bool delivered = post(easy, body, !failing);
        // With retryAttempts 3 there are up to four posts, with a wait before each but the first.
        // A stop during the wait ends the loop.
        for (unsigned retry = 0; !delivered && retry < settings_.retryAttempts && waitBeforeRetry(); ++retry)
            delivered = post(easy, body, false);
        // Leaves the entry queued, so the destructor counts it among the dropped.
        if (stopping_) break;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            queue_.pop_front();
        }
        if (delivered) {
            ++counts_->delivered;
            if (failing) spdlog::info("indications: {} takes indications again", url_);
            failing = false;
            continue;
        }
        // The failing period starts before the first attempt of the first lost indication, so its
        // retries and waits count towards unreachableAfter. One delivery ends the period.
        if (!failing) failingSince = attempted;
        failing = true;
        ++counts_->dropped;
        // Called on this thread without the mutex, so the callback may enqueue here, but it must
        // not destroy this sender, whose destructor joins this thread.
        FatalErrorPolicy policy = outcomes_.failed(subscription);
        spdlog::warn("indications: an indication for {} is dropped after {} attempts", url_,
                     settings_.retryAttempts + 1);
        if (policy != FatalErrorPolicy::Ignore) dropSubscription(subscription);
        if (std::chrono::steady_clock::now() - failingSince >= settings_.unreachableAfter) {
            outcomes_.unreachable();  // every subscription to it disabled: what waits is for none
            dropAll();
            failing = false;
        }
    }
    curl_easy_cleanup(easy);
}

bool DestinationSender::post(void *handle, const std::string &body, bool logFailure) {
    CURL *easy = static_cast<CURL *>(handle);
    CURLM *multi = static_cast<CURLM *>(multi_);
    std::string failure;
    try {
        ListenerUrl url = parseListenerUrl(url_);
        // Parsed and checked anew for each attempt. A std::invalid_argument from either step
        // counts as a failed attempt and is retried like the others.
        std::vector<std::string> addresses = settings_.allowed.check(url);
        HeaderList headers, target;
        headers.add("Content-Type: application/xml; charset=\"utf-8\"");
        headers.add("CIMExport: MethodRequest");
        headers.add("CIMExportMethod: ExportIndication");
        headers.add("CIMProtocolVersion: 1.0");
        // An empty value removes the Expect: 100-continue header that curl may add to larger
        // posts, which would delay the body.
        headers.add("Expect:");
        target.add(connectTo(url, addresses.front()));
        Answer answer;
        // Clears the options of the previous attempt, which point to lists and an answer that no
        // longer exist.
        curl_easy_reset(easy);
        curl_easy_setopt(easy, CURLOPT_URL, url_.c_str());
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(easy, CURLOPT_PROXY, "");  // never through a proxy the environment names
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        // Curl connects to the address that was checked instead of resolving the name again, while
        // the Host header and the certificate check still use the host of the URL.
        curl_easy_setopt(easy, CURLOPT_CONNECT_TO, target.list);
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.list);
        // Curl does not copy the body, so it must outlive the transfer.
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, settings_.connectTimeoutMilliseconds);
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, settings_.requestTimeoutMilliseconds);
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, settings_.verifyCertificates ? 1L : 0L);
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, settings_.verifyCertificates ? 2L : 0L);
        if (!settings_.caFile.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, settings_.caFile.c_str());
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, keepBody);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &answer);
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, keepHeader);
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, &answer);

        curl_multi_add_handle(multi, easy);
        int running = 1;
        while (running && !stopping_) {
            if (curl_multi_perform(multi, &running) != CURLM_OK) break;
            // Sleeps for at most a second; curl_multi_wakeup in stop ends it at once, even if it
            // came just before the call.
            if (running) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
        }
        // Stands as the result if the loop ended without a completion message, so such a transfer
        // is not taken for a success.
        CURLcode result = CURLE_ABORTED_BY_CALLBACK;
        int left = 0;
        while (CURLMsg *message = curl_multi_info_read(multi, &left))
            if (message->msg == CURLMSG_DONE) result = message->data.result;
        curl_multi_remove_handle(multi, easy);
        // An attempt cut short by a stop is neither counted nor logged as a failure of the
        // listener.
        if (stopping_) return false;
        if (result != CURLE_OK) {
            failure = curl_easy_strerror(result);
        } else {
            long status = 0;
            curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
            failure = refusalOf(status, answer);
        }
    } catch (const std::invalid_argument &refused) {
        failure = std::string("refused: ") + refused.what();
    }
    if (failure.empty()) return true;
    ++counts_->failedAttempts;
    if (logFailure) spdlog::warn("indications: listener {} does not take an indication: {}", url_, failure);
    else spdlog::debug("indications: listener {} does not take an indication: {}", url_, failure);
    return false;
}

}  // namespace kavel::indications
