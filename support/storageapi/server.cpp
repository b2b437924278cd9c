// Connections over HTTP(S) with libcurl. The easy handles of one storage system (one set of connection
// values) are pooled for the life of the process: a request borrows one, so that calls one after the
// other reuse its kept-alive connection and concurrent calls each have their own.
#include "server.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <vector>

#include "allocation.h"
#include "common/environment_settings.h"
#include "contact_state.h"
#include "filer_cache.h"
#include "list_stream.h"
#include "request_journal.h"
#include "storageapi_testing.h"

namespace kavel::storageapi {

namespace {

constexpr long kDefaultConnectTimeoutMs = 10'000;
constexpr unsigned kMaxPort = 65535;
// Idle handles kept per storage system; more are made while more requests are in flight at once.
constexpr size_t kIdleHandlesKept = 8;
constexpr size_t kPoolsKept = 16;

// Host names and IP addresses only: anything else could change the URL the request goes to.
bool isPlainHostOrAddress(const std::string &address) {
    if (address.empty() || address.size() > 253) return false;
    for (char c : address) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                           c == '-' || c == ':' || c == '_';
        if (!plain) return false;
    }
    return true;
}

std::string buildUrl(const std::string &transport, const std::string &address, unsigned port) {
    const bool ipv6 = address.find(':') != std::string::npos;
    const std::string host = ipv6 ? "[" + address + "]" : address;
    return transport + "://" + host + ":" + std::to_string(port) + "/api";
}

// The body of one answer as it arrives, up to a limit. A whole list in its line form goes to the
// list's sink line by line instead of being kept.
struct AnswerBody {
    std::string text;
    size_t limit = 0;
    size_t received = 0;
    bool tooLarge = false;
    ListSink *sink = nullptr;
    std::optional<LineListReader> lines;  // once the answer shows the line form
};

size_t appendToAnswer(char *data, size_t size, size_t count, void *target) {
    auto *body = static_cast<AnswerBody *>(target);
    const size_t bytes = size * count;
    if (body->received + bytes > body->limit) {
        body->tooLarge = true;
        return 0;  // libcurl stops the transfer
    }
    body->received += bytes;
    if (body->lines) {
        body->lines->feed(std::string_view(data, bytes));
        return bytes;
    }
    body->text.append(data, bytes);
    if (body->sink && body->text.size() >= LineListReader::kFormTagBytes && LineListReader::beginsLineForm(body->text)) {
        body->lines.emplace(*body->sink);
        body->lines->feed(body->text);
        std::string().swap(body->text);
    }
    return bytes;
}

// The body of one request as libcurl reads it. libcurl sends a request again by itself when a reused
// kept-alive connection closes before any answer; for a change, the storage system may have acted on
// the first one, so a change's body is handed out once: the rewind a second sending needs is refused,
// and the request ends as a broken connection whose outcome is unknown. Reads may go out again.
struct RequestBody {
    std::string_view text;
    size_t handedOut = 0;
    bool mayResend = false;
};

size_t readRequestBody(char *buffer, size_t size, size_t count, void *source) {
    auto *body = static_cast<RequestBody *>(source);
    const size_t bytes = std::min(size * count, body->text.size() - body->handedOut);
    std::memcpy(buffer, body->text.data() + body->handedOut, bytes);
    body->handedOut += bytes;
    return bytes;
}

int rewindRequestBody(void *source, curl_off_t offset, int origin) {
    auto *body = static_cast<RequestBody *>(source);
    if (origin != SEEK_SET || offset != 0) return CURL_SEEKFUNC_CANTSEEK;
    if (body->handedOut != 0 && !body->mayResend) return CURL_SEEKFUNC_FAIL;
    body->handedOut = 0;
    return CURL_SEEKFUNC_OK;
}

// One libcurl handle with what it needs beside it.
struct PooledHandle {
    CURL *curl = nullptr;
    curl_slist *headers = nullptr;
    char errorBuffer[CURL_ERROR_SIZE] = {};

    PooledHandle() = default;
    PooledHandle(const PooledHandle &) = delete;
    PooledHandle &operator=(const PooledHandle &) = delete;
    ~PooledHandle() {
        if (curl) curl_easy_cleanup(curl);
        curl_slist_free_all(headers);
    }
};

}  // namespace

class ConnectionPool {
public:
    ConnectionPool(ConnectionValues values, std::string caFile) : values_(std::move(values)), caFile_(std::move(caFile)) {}
    ~ConnectionPool() { values_.password.assign(values_.password.size(), '\0'); }
    bool serves(const ConnectionValues &values, const std::string &caFile) const {
        return values_ == values && caFile_ == caFile;
    }

    // An idle handle, or a new one; NULL when none can be made.
    std::unique_ptr<PooledHandle> borrow(const std::string &url) {
        {
            std::lock_guard lock(mutex_);
            if (!idle_.empty()) {
                std::unique_ptr<PooledHandle> handle = std::move(idle_.back());
                idle_.pop_back();
                return handle;
            }
        }
        return makeHandle(url);
    }
    void giveBack(std::unique_ptr<PooledHandle> handle) {
        std::lock_guard lock(mutex_);
        if (idle_.size() < kIdleHandlesKept) idle_.push_back(std::move(handle));
    }
    void dropIdle() {
        std::lock_guard lock(mutex_);
        idle_.clear();
    }

private:
    std::unique_ptr<PooledHandle> makeHandle(const std::string &url) {
        static std::once_flag curlInitialised;
        std::call_once(curlInitialised, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
        auto handle = std::make_unique<PooledHandle>();
        handle->curl = curl_easy_init();
        if (!handle->curl) return nullptr;
        handle->headers = curl_slist_append(nullptr, "Content-Type: text/xml; charset=utf-8");
        if (!handle->headers) return nullptr;
        // On failure curl_slist_append returns NULL and leaves the list as it was, still ours to free.
        curl_slist *headers = curl_slist_append(handle->headers, "Expect:");  // no 100-continue round trip
        if (!headers) return nullptr;
        handle->headers = headers;
        CURL *curl = handle->curl;
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
        curl_easy_setopt(curl, CURLOPT_USERNAME, values_.user.c_str());
        curl_easy_setopt(curl, CURLOPT_PASSWORD, values_.password.c_str());
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, handle->headers);
        curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, values_.verifyCertificate ? 1L : 0L);
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, values_.verifyCertificate ? 2L : 0L);
        if (!caFile_.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, caFile_.c_str());
        curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, handle->errorBuffer);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, appendToAnswer);
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        curl_easy_setopt(curl, CURLOPT_READFUNCTION, readRequestBody);
        curl_easy_setopt(curl, CURLOPT_SEEKFUNCTION, rewindRequestBody);
        return handle;
    }

    ConnectionValues values_;
    std::string caFile_;  // KAVEL_STORAGE_CA_FILE when the pool was made: an extra CA bundle
    std::mutex mutex_;
    std::vector<std::unique_ptr<PooledHandle>> idle_;
};

namespace {

// Pools live for the process: one per set of connection values (and CA bundle) that was ever used.
std::mutex poolsMutex;
std::vector<std::shared_ptr<ConnectionPool>> pools;

std::shared_ptr<ConnectionPool> poolFor(const ConnectionValues &values) {
    const char *setting = std::getenv("KAVEL_STORAGE_CA_FILE");
    const std::string caFile = setting ? setting : "";
    std::lock_guard lock(poolsMutex);
    for (const std::shared_ptr<ConnectionPool> &pool : pools)
        if (pool->serves(values, caFile)) return pool;
    // Beyond a handful of storage systems, pools no request is using give their connections up.
    if (pools.size() >= kPoolsKept)
        std::erase_if(pools, [](const std::shared_ptr<ConnectionPool> &pool) { return pool.use_count() == 1; });
    pools.push_back(std::make_shared<ConnectionPool>(values, caFile));
    return pools.back();
}

// Settings a request reads from the environment when it is made, so they may change between requests.
void applyRequestSettings(const KAVELServer &server, PooledHandle &handle) {
    CURL *curl = handle.curl;
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, server.connectTimeoutMs);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, server.totalTimeoutMs);
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(server.answerLimitBytes));
    handle.errorBuffer[0] = '\0';
}

std::string describeTransportFailure(const KAVELServer &server, const PooledHandle &handle, CURLcode code) {
    const std::string detail = handle.errorBuffer[0] ? handle.errorBuffer : curl_easy_strerror(code);
    switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
        return "could not connect to the storage system on port " + std::to_string(server.values.port) + ": " + detail;
    case CURLE_OPERATION_TIMEDOUT:
        return "the storage system did not answer in time (" + detail + ")";
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
        return "the connection to the storage system broke off before a complete answer (" + detail + ")";
    case CURLE_SEND_FAIL_REWIND:
        return "the connection to the storage system broke off before a complete answer (a kept-alive "
               "connection closed after the request went out; a change is not sent twice)";
    case CURLE_WRITE_ERROR:
    case CURLE_FILESIZE_EXCEEDED:
        return "the storage system's answer is larger than the limit of " + std::to_string(server.answerLimitBytes) +
               " bytes (KAVEL_STORAGE_MAX_ANSWER_BYTES)";
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CONNECT_ERROR:
        return "the TLS connection to the storage system failed or its certificate is not trusted (" + detail + ")";
    default:
        return "the request to the storage system failed (" + detail + ")";
    }
}

KAVELElement *responseToHttpAnswer(long httpCode, const std::string &body, const KAVELElement &request) {
    if (httpCode == 200) return parseResponse(body, request);
    if (httpCode == 401) {
        // Whatever the body says, a refused login is a failure; the credentials are never repeated.
        return failedResponse(request, 9401,
                              "authentication failed: the storage system refused the configured user and "
                              "password" + requestOrigin(request));
    }
    KAVELElement *answer = parseResponse(body, request);
    std::string reason = "the storage system answered HTTP " + std::to_string(httpCode);
    uint32_t errorNumber = 0;
    if (answer && !answer->passed && answer->generation != 0) {
        reason += ": " + answer->reason;
        errorNumber = answer->errorNumber;
    }
    freeElement(answer);
    return failedResponse(request, errorNumber, reason + requestOrigin(request));
}

KAVELElement *lineListResponse(LineListReader &lines, const KAVELElement &request) {
    const std::string wrong = lines.finish();
    if (!wrong.empty())
        return failedResponse(request, 0, "malformed answer from the storage system: " + wrong + requestOrigin(request));
    return passedResponse(request, lines.generation(), lines.history());
}

// An answer in XML hands its records on too, so that a list's sink takes every list one way.
void handRecordsOn(KAVELElement &response, ListSink &sink) {
    if (!response.passed) return;
    sink.expect(response.records.size());
    for (const ResponseRecord &record : response.records) sink.take(record.kind, fieldViewsOf(record.fields));
    std::vector<ResponseRecord>().swap(response.records);
}

std::atomic<const RequestJournal *> installedJournal{nullptr};

KAVELContactState contactOfTransportFailure(CURLcode code) {
    switch (code) {
    case CURLE_WRITE_ERROR:
    case CURLE_FILESIZE_EXCEEDED: return KAVEL_CONTACT_ANSWERED;  // it answered, at too great a length
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CONNECT_ERROR: return KAVEL_CONTACT_TLS_FAILED;
    default: return KAVEL_CONTACT_UNREACHABLE;
    }
}

RequestOutcome outcomeOfTransportFailure(CURLcode code) {
    const bool neverConnected = code == CURLE_COULDNT_CONNECT || code == CURLE_COULDNT_RESOLVE_HOST;
    return neverConnected ? RequestOutcome::NotSent : RequestOutcome::Unknown;
}

// Only an answer of the storage system's own (it carries a generation) tells whether it acted.
RequestOutcome outcomeOfAnswer(long httpCode, const KAVELElement &response) {
    if (httpCode == 401) return RequestOutcome::NotSent;
    if (httpCode != 200) return RequestOutcome::Unknown;
    if (response.passed) return RequestOutcome::Passed;
    return response.generation != 0 ? RequestOutcome::Refused : RequestOutcome::Unknown;
}

KAVELElement *perform(KAVELServer &server, const KAVELElement &request, ListSink *sink, RequestOutcome &outcome) {
    const std::string body = serializeRequest(request);
    std::unique_ptr<PooledHandle> handle = server.pool ? server.pool->borrow(server.url) : nullptr;
    if (!handle) {
        outcome = RequestOutcome::NotSent;
        return failedResponse(request, 0, "cannot make a connection handle" + requestOrigin(request));
    }
    applyRequestSettings(server, *handle);
    AnswerBody answer;
    answer.limit = server.answerLimitBytes;
    answer.sink = sink;
    RequestBody requestBody{body, 0, !isChangeRequest(request.name)};
    curl_easy_setopt(handle->curl, CURLOPT_READDATA, &requestBody);
    curl_easy_setopt(handle->curl, CURLOPT_SEEKDATA, &requestBody);
    curl_easy_setopt(handle->curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(handle->curl, CURLOPT_WRITEDATA, &answer);
    const CURLcode code = curl_easy_perform(handle->curl);
    if (code != CURLE_OK) {
        // A handle whose transfer broke off may hold a half-read connection: it is not lent again.
        outcome = outcomeOfTransportFailure(code);
        std::string reason = describeTransportFailure(server, *handle, code);
        recordContact(server.values, contactOfTransportFailure(code), reason);
        return failedResponse(request, 0, reason + requestOrigin(request));
    }
    long httpCode = 0;
    curl_easy_getinfo(handle->curl, CURLINFO_RESPONSE_CODE, &httpCode);
    server.pool->giveBack(std::move(handle));
    KAVELElement *response = answer.lines && httpCode == 200 ? lineListResponse(*answer.lines, request)
                                                             : responseToHttpAnswer(httpCode, answer.text, request);
    if (response && sink && !answer.lines) handRecordsOn(*response, *sink);
    outcome = response ? outcomeOfAnswer(httpCode, *response) : RequestOutcome::Unknown;
    if (httpCode == 401) recordContact(server.values, KAVEL_CONTACT_LOGIN_REFUSED, "it refused the configured user and password");
    else recordContact(server.values, KAVEL_CONTACT_ANSWERED, "");
    return response;
}

}  // namespace

void setRequestJournal(const RequestJournal *journal) { installedJournal.store(journal); }

std::string endpointOf(const ConnectionValues &values) {
    return values.address + ":" + std::to_string(values.port) + "/" + values.transport;
}

KAVELElement *exchange(KAVELServer &server, const KAVELElement &request, ListSink *sink) {
    if (request.isResponse) return failedResponse(request, 0, "a response cannot be sent as a request");
    if (!request.refusal.empty())
        return failedResponse(request, 0, "request not sent: " + request.refusal + requestOrigin(request));
    const RequestJournal *journal = installedJournal.load();
    const uint64_t token = journal ? journal->beforeSend(server, request) : 0;
    RequestOutcome outcome = RequestOutcome::Unknown;
    KAVELElement *response = perform(server, request, sink, outcome);
    if (token != 0 && response) journal->afterAnswer(token, outcome, *response);
    return response;
}

}  // namespace kavel::storageapi

using namespace kavel::storageapi;

extern "C" {

KAVELServer *_createServerInfo(const char *address, unsigned port, const char *transport, const char *user,
                               const char *password, int verifyCertificate, const char *, int) {
    if (!address || !transport || !user || !password) return nullptr;
    const std::string transportName = transport;
    if (transportName != KAVEL_TRANSPORT_HTTP && transportName != KAVEL_TRANSPORT_HTTPS) return nullptr;
    if (!isPlainHostOrAddress(address) || port == 0 || port > kMaxPort) return nullptr;
    // Basic authentication cannot carry a colon in the user name.
    if (std::string_view(user).find(':') != std::string_view::npos) return nullptr;
    auto *server = new (std::nothrow) KAVELServer;
    if (!server) return nullptr;
    server->values = ConnectionValues{address, port, transportName, user, password, verifyCertificate != 0};
    server->url = buildUrl(transportName, address, port);
    // Refused settings keep their defaults; the provider logs them (common/environment_settings.h).
    server->totalTimeoutMs = static_cast<long>(kavel::settings::readSetting(kavel::settings::kStorageTimeoutMs).value);
    server->connectTimeoutMs = std::min(kDefaultConnectTimeoutMs, server->totalTimeoutMs);
    server->answerLimitBytes = static_cast<size_t>(kavel::settings::readSetting(kavel::settings::kStorageMaxAnswerBytes).value);
    try {
        server->pool = poolFor(server->values);
    } catch (const std::bad_alloc &) {
        destroyServerInfo(server);
        return nullptr;
    }
    return server;
}

void kavelDropIdleConnections(void) {
    std::lock_guard lock(poolsMutex);
    for (const std::shared_ptr<ConnectionPool> &pool : pools) pool->dropIdle();
}

void destroyServerInfo(KAVELServer *server) {
    if (!server) return;
    server->values.password.assign(server->values.password.size(), '\0');
    delete server;
}

KAVELElement *_invokeServerElement(KAVELServer *server, KAVELElement *request, const char *file, int line) {
    if (!request) return nullptr;
    if (file) {
        request->sourceFile = file;
        request->sourceLine = line;
    }
    if (!server) return failedResponse(*request, 0, "no connection to a storage system" + requestOrigin(*request));
    KAVELElement *response = exchange(*server, *request);
    if (response) observeResponse(*server, *request, *response);
    return response;
}

char *getErrorWithIP(const KAVELElement *response, const KAVELServer *server) {
    std::string reason;
    if (!response)
        reason = "no answer from the storage system";
    else if (response->passed)
        reason = "the request passed";
    else
        reason = response->reason.empty() ? "the request failed" : response->reason;
    // A refusal of the storage system's own says which request it refused; failures made here for
    // transport faults name it already.
    if (response && !response->passed && response->generation != 0) reason += requestOrigin(*response);
    return internalStrdup(reason + " (storage system " + (server ? storageSystemName(server->values) : "unknown") + ")");
}

}  // extern "C"
