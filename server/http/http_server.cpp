#include "server/http/http_server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <optional>
#include <thread>

#include <gnutls/gnutls.h>
#include <strings.h>

#include "common/logging.h"
#include "server/cimxml/cimxml.h"
#include "server/http/call_pool.h"
#include "server/http/connection_guard.h"
#include "server/http/http_framing.h"
#include "server/http/streamed_answer.h"
#include "server/logins/credential_cache.h"
#include "server/logins/login_brake.h"
#include "server/logins/users.h"
#include "server/operations/operations.h"

namespace kavel::cimom {

namespace {

constexpr const char *kRealm = "kavel-cimserver";

std::string percentDecoded(std::string_view text) {
    std::string decoded;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            decoded += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            decoded += text[i];
        }
    }
    return decoded;
}

// The daemon's last message on this thread: why MHD_start_daemon failed, when it did.
thread_local std::string lastDaemonMessage;

void logFromDaemon(void *, const char *format, va_list arguments) {
    char line[512];
    std::vsnprintf(line, sizeof line, format, arguments);
    size_t length = std::strlen(line);
    while (length > 0 && (line[length - 1] == '\n' || line[length - 1] == '\r')) line[--length] = '\0';
    spdlog::warn("http: {}", line);
    lastDaemonMessage = line;
}

// An answer to one request, made wherever its work ran and queued on the connection's event-loop thread.
struct Reply {
    unsigned status = 500;
    std::string body;
    std::vector<std::pair<const char *, std::string>> headers;
    bool challenge = false;  // a 401 asking for Basic credentials
};

Reply closingReply(unsigned status) { return Reply{status, "", {{"Connection", "close"}}, false}; }

Reply transportError(const RequestError &error) {
    spdlog::info("request refused: {} {} ({})", error.httpStatus, error.cimError, error.detail);
    Reply reply{static_cast<unsigned>(error.httpStatus), "", {}, false};
    if (!error.cimError.empty()) reply.headers.emplace_back("CIMError", error.cimError);
    return reply;
}

// Queues the reply; its body is handed to the response without a copy.
MHD_Result queueReply(MHD_Connection *connection, Reply reply) {
    auto *owned = new std::string(std::move(reply.body));
    MHD_Response *response = MHD_create_response_from_buffer_with_free_callback_cls(
        owned->size(), owned->data(), [](void *text) { delete static_cast<std::string *>(text); }, owned);
    if (!response) {
        delete owned;
        return MHD_NO;
    }
    for (const auto &[name, value] : reply.headers) MHD_add_response_header(response, name, value.c_str());
    MHD_Result result = reply.challenge ? MHD_queue_basic_auth_fail_response(connection, kRealm, response)
                                        : framing::queueResponse(connection, reply.status, response);
    MHD_destroy_response(response);
    return result;
}

// The user and password of a Basic Authorization header; nullopt when there is none, it is not Basic, or
// it does not decode to user:password without a NUL byte (which would cut the password short for a C
// string check, so that "secret\0anything" passed as "secret").
struct BasicCredentials {
    std::string user;
    std::string password;
    ~BasicCredentials() { gnutls_memset(password.data(), 0, password.size()); }
};

}  // namespace

// The state of one request, from its headers to its answer.
struct CimHttpServer::Connection {
    enum class Stage {
        Checking,        // its headers are in: framing, method, path
        Admitting,       // its credentials are next, after the login brake's turn
        Braked,          // set aside until its turn comes
        Authenticating,  // its credentials are checked
        Verifying,       // set aside while the password is checked on the call pool
        Verified,        // taken back with the outcome of the check
        Reading,         // gathering the body
        Calling,         // set aside while its call runs on the call pool
        Answered,        // an answer is queued; any further body is dropped
    };
    Stage stage = Stage::Checking;
    bool lastOnConnection = false;  // the request or its answer closes the connection
    std::string body;
    bool tooLarge = false;
    std::string user;
    std::string clientAddress;
    std::optional<BasicCredentials> credentials;  // while they are checked
    bool passed = false;  // the outcome of a check on the call pool
    Reply reply;  // of work done on the call pool
    std::shared_ptr<StreamedAnswer> stream;  // the answer of a call that sends it while it runs
};

namespace {

// The CIM header of a request: plain for POST, with the prefix the Man header declares for M-POST.
std::optional<std::string> cimHeader(MHD_Connection *connection, bool extended, const char *name) {
    std::string key = name;
    if (extended) {
        const char *man = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Man");
        if (!man) return std::nullopt;
        const char *ns = std::strstr(man, "ns=");
        if (!ns) return std::nullopt;
        std::string prefix;
        for (const char *p = ns + 3; std::isdigit(static_cast<unsigned char>(*p)); ++p) prefix += *p;
        key = prefix + "-" + name;
    }
    const char *value = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, key.c_str());
    if (!value) return std::nullopt;
    return std::string(value);
}

// The CIM headers of a request, read on its event-loop thread for the call pool.
struct CimHeaders {
    std::optional<std::string> operation;
    std::optional<std::string> method;
    std::optional<std::string> object;
};

CimHeaders cimHeaders(MHD_Connection *connection, bool extended) {
    return {cimHeader(connection, extended, "CIMOperation"), cimHeader(connection, extended, "CIMMethod"),
            cimHeader(connection, extended, "CIMObject")};
}

// Checks the CIMMethod and CIMObject headers against the request they travel with.
void checkHeaders(const CimHeaders &headers, const CimRequest &request) {
    if (!headers.method || !iequals(percentDecoded(*headers.method), request.methodName))
        throw RequestError{400, "header-mismatch", "CIMMethod does not name " + request.methodName};
    if (!headers.object) throw RequestError{400, "header-mismatch", "CIMObject is missing"};
    std::string decoded = percentDecoded(*headers.object);
    std::string nameSpace = decoded.substr(0, decoded.find(':'));
    while (!nameSpace.empty() && nameSpace.front() == '/') nameSpace.erase(0, 1);
    if (!iequals(nameSpace, request.nameSpace))
        throw RequestError{400, "header-mismatch", "CIMObject does not name namespace " + request.nameSpace};
    if (!request.intrinsic && decoded.find(':') != std::string::npos) {
        std::string rest = decoded.substr(decoded.find(':') + 1);
        std::string className = rest.substr(0, rest.find('.'));
        if (!iequals(className, request.target.className))
            throw RequestError{400, "header-mismatch", "CIMObject does not name class " + request.target.className};
    }
}

// The client's address as text, for the log.
std::string clientAddress(MHD_Connection *connection) {
    const MHD_ConnectionInfo *info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    char text[INET6_ADDRSTRLEN] = "?";
    if (info && info->client_addr) {
        const sockaddr *address = info->client_addr;
        if (address->sa_family == AF_INET)
            inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(address)->sin_addr, text, sizeof text);
        else if (address->sa_family == AF_INET6)
            inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(address)->sin6_addr, text, sizeof text);
    }
    return text;
}

std::optional<BasicCredentials> basicCredentials(MHD_Connection *connection) {
    const char *header = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_AUTHORIZATION);
    if (!header || strncasecmp(header, "Basic ", 6) != 0) return std::nullopt;
    std::string_view encoded(header + 6);
    while (!encoded.empty() && encoded.front() == ' ') encoded.remove_prefix(1);
    while (!encoded.empty() && encoded.back() == ' ') encoded.remove_suffix(1);
    gnutls_datum_t input{reinterpret_cast<unsigned char *>(const_cast<char *>(encoded.data())),
                         static_cast<unsigned>(encoded.size())};
    gnutls_datum_t decoded{nullptr, 0};
    if (encoded.empty() || gnutls_base64_decode2(&input, &decoded) != GNUTLS_E_SUCCESS) return std::nullopt;
    std::string_view text(reinterpret_cast<const char *>(decoded.data), decoded.size);
    std::optional<BasicCredentials> credentials;
    size_t colon = text.find(':');
    if (colon != std::string_view::npos && text.find('\0') == std::string_view::npos) {
        credentials.emplace();
        credentials->user = std::string(text.substr(0, colon));
        credentials->password = std::string(text.substr(colon + 1));
    }
    gnutls_memset(decoded.data, 0, decoded.size);
    gnutls_free(decoded.data);
    return credentials;
}

std::vector<std::pair<const char *, std::string>> answerHeaders() {
    return {{"Content-Type", "application/xml; charset=\"utf-8\""}, {"CIMOperation", "MethodResponse"}};
}

// Queues an answer that is sent as its call hands it on, in chunks; an error found midway comes in the
// trailer.
MHD_Result queueStreamedAnswer(MHD_Connection *connection, const std::shared_ptr<StreamedAnswer> &answer) {
    MHD_Response *response = StreamedAnswer::response(answer);
    if (!response) return MHD_NO;
    for (const auto &[name, value] : answerHeaders()) MHD_add_response_header(response, name, value.c_str());
    MHD_add_response_header(response, "Trailer", "CIMError, CIMStatusCode, CIMStatusCodeDescription");
    MHD_Result result = framing::queueResponse(connection, 200, response);
    MHD_destroy_response(response);
    return result;
}

// The answer to a request whose body is in; runs on the call pool.
// With a sink, the answer may go out in parts (see streamed_answer.h): once it does, the connection's
// state may be gone, and only what was read from it before the operation ran is used.
Reply answerCim(const Operations &operations, const CimHeaders &headers, const CimHttpServer::Connection &state,
                AnswerSink *sink) {
    if (!headers.operation || !iequals(*headers.operation, "MethodCall"))
        return transportError({400, "unsupported-operation", "CIMOperation is not MethodCall"});
    try {
        CimRequest request = parseRequest(state.body);
        checkHeaders(headers, request);
        spdlog::debug("{} {} {} by {}", request.intrinsic ? "operation" : "method", request.methodName,
                      request.intrinsic ? request.nameSpace : request.target.toString(),
                      state.user.empty() ? "(no authentication)" : state.user);
        return Reply{200, operations.execute(request, {state.user, state.clientAddress}, sink), answerHeaders(), false};
    } catch (const RequestError &error) {
        return transportError(error);
    } catch (const std::exception &error) {
        spdlog::error("request failed: {}", error.what());
        return Reply{500, "", {}, false};
    } catch (...) {  // operations answer their own failures; nothing else may end the server
        spdlog::error("request failed with an exception of unknown type");
        return Reply{500, "", {}, false};
    }
}

ConnectionGuard::Record *guardRecord(MHD_Connection *connection) {
    const MHD_ConnectionInfo *info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return info && info->socket_context ? static_cast<ConnectionGuard::Record *>(info->socket_context) : nullptr;
}

// The framing and target of a request whose headers are in; nullopt when they are fine.
std::optional<Reply> framingRefusal(MHD_Connection *connection, const char *url, const char *method,
                                    const char *version, const CimHttpServer::Connection &state) {
    if (auto fault = framing::framingFault(connection, method, version)) {
        spdlog::info("request with {} refused: address={}", fault->what, state.clientAddress);
        return closingReply(fault->status);
    }
    if (std::strcmp(method, "POST") != 0 && std::strcmp(method, "M-POST") != 0)
        return Reply{405, "", {{"Allow", "POST, M-POST"}}, false};
    if (std::strcmp(url, "/cimom") != 0) return Reply{404, "", {}, false};
    return std::nullopt;
}

// True when the request's Connection header holds the token "close".
bool asksToClose(MHD_Connection *connection) {
    const char *value = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONNECTION);
    if (!value) return false;
    std::string_view tokens(value);
    for (size_t start = 0; start <= tokens.size();) {
        size_t comma = std::min(tokens.find(',', start), tokens.size());
        std::string_view token = tokens.substr(start, comma - start);
        while (!token.empty() && token.front() == ' ') token.remove_prefix(1);
        while (!token.empty() && token.back() == ' ') token.remove_suffix(1);
        if (iequals(token, "close")) return true;
        start = comma + 1;
    }
    return false;
}

// Moves a request on from its stage as far as it can go on its event-loop thread: it ends answered, set
// aside (its work goes on elsewhere and takes it back), or reading its body.
MHD_Result advance(CimHttpServer &server, MHD_Connection *connection, const char *url, const char *method,
                   const char *version, const char *uploadData, size_t *uploadSize, CimHttpServer::Connection &state) {
    using Stage = CimHttpServer::Connection::Stage;
    auto answer = [&](Reply reply) {
        state.stage = Stage::Answered;
        for (const auto &[name, value] : reply.headers)
            if (std::strcmp(name, "Connection") == 0 && value == "close") state.lastOnConnection = true;
        return queueReply(connection, std::move(reply));
    };
    // Sets the connection aside at a stage, or answers 503 when the server is stopping.
    auto setAside = [&](Stage stage) {
        if (!server.setAside(connection)) return answer(closingReply(503));
        state.stage = stage;
        return MHD_YES;
    };
    for (;;) {
        switch (state.stage) {
            case Stage::Checking:
                state.lastOnConnection = asksToClose(connection);
                if (ConnectionGuard::refused(guardRecord(connection)))
                    return answer(Reply{503, "", {{"Connection", "close"}, {"Retry-After", "1"}}, false});
                if (auto refusal = framingRefusal(connection, url, method, version, state)) return answer(std::move(*refusal));
                if (server.users()) {
                    state.stage = Stage::Admitting;
                    break;
                }
                state.stage = Stage::Reading;
                return MHD_YES;  // the body comes with the next calls
            case Stage::Admitting: {
                const LoginBrake::Admission admission = server.loginBrake().admit(state.clientAddress);
                if (admission.refused) {
                    spdlog::debug("login attempt refused while another from its address waits: address={}",
                                  state.clientAddress);
                    const auto seconds = std::chrono::ceil<std::chrono::seconds>(admission.wait).count();
                    return answer(Reply{503, "", {{"Connection", "close"}, {"Retry-After", std::to_string(seconds)}},
                                        false});
                }
                if (admission.wait.count() == 0) {
                    state.stage = Stage::Authenticating;
                    break;
                }
                // A braked address waits its turn set aside; the ticker takes it back.
                MHD_Result result = setAside(Stage::Braked);
                if (state.stage == Stage::Braked)
                    server.takeBackAt(std::chrono::steady_clock::now() + admission.wait, connection);
                return result;
            }
            case Stage::Braked:  // its turn has come
                state.stage = Stage::Authenticating;
                break;
            case Stage::Authenticating:
                state.credentials = basicCredentials(connection);
                if (!state.credentials) {
                    state.passed = false;
                    state.stage = Stage::Verified;
                    break;
                }
                if (server.credentialCache().contains(state.credentials->user, state.credentials->password)) {
                    state.passed = true;
                    state.stage = Stage::Verified;
                    break;
                }
                {
                    // The password hash is slow on purpose: it runs on the call pool.
                    MHD_Result result = setAside(Stage::Verifying);
                    if (state.stage == Stage::Verifying)
                        server.calls().submit([&server, connection, &state] {
                            state.passed = server.users()->verify(state.credentials->user, state.credentials->password);
                            server.takeBack(connection);
                        });
                    return result;
                }
            case Stage::Verified: {
                std::string offered = state.credentials ? state.credentials->user : std::string();
                if (!state.passed) {
                    state.credentials.reset();
                    server.loginBrake().failed(state.clientAddress);
                    if (offered.empty())
                        spdlog::info("request without credentials refused: address={}", state.clientAddress);
                    else
                        spdlog::warn("login refused: address={} user=\"{}\"", state.clientAddress,
                                     logging::escaped(offered));
                    return answer(Reply{401, "", {}, true});
                }
                server.credentialCache().remember(state.credentials->user, state.credentials->password);
                state.credentials.reset();
                server.loginBrake().succeeded(state.clientAddress);
                state.user = offered;
                state.stage = Stage::Reading;
                const char *length = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Content-Length");
                if (length && std::strtoull(length, nullptr, 10) > server.limits().maxBodyBytes)
                    return answer(closingReply(413));
                if (*uploadSize > 0) break;  // taken back with body bytes already in
                return MHD_YES;  // the body comes with the next calls
            }
            case Stage::Reading: {
                if (*uploadSize > 0) {
                    if (state.body.size() + *uploadSize > server.limits().maxBodyBytes) {
                        state.tooLarge = true;
                        state.body.clear();
                    } else if (!state.tooLarge) {
                        state.body.append(uploadData, *uploadSize);
                    }
                    *uploadSize = 0;
                    return MHD_YES;
                }
                if (state.tooLarge) return answer(closingReply(413));
                if (!server.connectionGuard().enter(guardRecord(connection), ConnectionGuard::Phase::Busy))
                    return MHD_NO;  // its body took too long: ended, and its call is not run
                CimHeaders headers = cimHeaders(connection, std::strcmp(method, "M-POST") == 0);
                MHD_Result result = setAside(Stage::Calling);
                // Chunks need HTTP/1.1; an HTTP/1.0 client gets its answer in one piece.
                if (std::strcmp(version, MHD_HTTP_VERSION_1_1) == 0)
                    state.stream = std::make_shared<StreamedAnswer>(server, connection);
                if (state.stage == Stage::Calling)
                    server.calls().submit([&server, connection, &state, headers = std::move(headers),
                                           stream = state.stream] {
                        Reply reply = answerCim(server.operations(), headers, state, stream.get());
                        if (stream && stream->started()) return stream->finish(std::move(reply.body));
                        state.reply = std::move(reply);
                        state.body.clear();
                        server.takeBack(connection);
                    });
                return result;
            }
            case Stage::Calling:  // taken back: the call has run, or has started sending its answer
                if (state.stream && state.stream->started()) {
                    state.stage = Stage::Answered;
                    return queueStreamedAnswer(connection, state.stream);
                }
                return answer(std::move(state.reply));
            case Stage::Verifying:  // taken back: the check has run
                state.stage = Stage::Verified;
                break;
            case Stage::Answered:  // the answer is out; drop whatever body still comes
                *uploadSize = 0;
                return MHD_YES;
        }
    }
}

MHD_Result onRequest(void *context, MHD_Connection *connection, const char *url, const char *method,
                     const char *version, const char *uploadData, size_t *uploadSize, void **connectionState) {
    auto &server = *static_cast<CimHttpServer *>(context);
    auto *state = static_cast<CimHttpServer::Connection *>(*connectionState);
    if (!state) {
        state = new CimHttpServer::Connection;
        *connectionState = state;
        ConnectionGuard::Record *record = guardRecord(connection);
        state->clientAddress = record ? record->address : clientAddress(connection);
        // Ended by the guard before it got here: serving it could run a call whose answer is lost.
        if (!server.connectionGuard().enter(record, ConnectionGuard::Phase::Body)) return MHD_NO;
    }
    return advance(server, connection, url, method, version, uploadData, uploadSize, *state);
}

void onCompleted(void *context, MHD_Connection *connection, void **connectionState, MHD_RequestTerminationCode) {
    auto *state = static_cast<CimHttpServer::Connection *>(*connectionState);
    ConnectionGuard &guard = static_cast<CimHttpServer *>(context)->connectionGuard();
    if (state != nullptr && state->lastOnConnection)
        guard.finished(guardRecord(connection));
    else
        guard.enter(guardRecord(connection), ConnectionGuard::Phase::Idle);
    delete state;
    *connectionState = nullptr;
}

void *onRequestLine(void *context, const char *, MHD_Connection *connection) {
    static_cast<CimHttpServer *>(context)->connectionGuard().enter(guardRecord(connection),
                                                                     ConnectionGuard::Phase::Headers);
    return nullptr;
}

void onConnection(void *context, MHD_Connection *connection, void **socketContext,
                  MHD_ConnectionNotificationCode code) {
    ConnectionGuard &guard = static_cast<CimHttpServer *>(context)->connectionGuard();
    if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
        guard.closed(static_cast<ConnectionGuard::Record *>(*socketContext));
        *socketContext = nullptr;
        return;
    }
    framing::watch(context, connection);
    const MHD_ConnectionInfo *info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (info) *socketContext = guard.opened(info->connect_fd, clientAddress(connection));
}

}  // namespace

bool isLoopbackAddress(const std::string &address) {
    if (address == "localhost" || address == "::1") return true;
    in_addr ipv4{};
    return inet_pton(AF_INET, address.c_str(), &ipv4) == 1 && (ntohl(ipv4.s_addr) >> 24) == 127;
}

std::string urlHost(const std::string &address) {
    return address.find(':') == std::string::npos ? address : "[" + address + "]";
}

namespace {

// Connections past the limit in all that are still accepted, to be answered 503; beyond them the daemon
// closes new connections at once.
unsigned refusalRoom(unsigned maxConnections) { return std::max(64u, maxConnections / 8); }

// Every connection holds a descriptor: raise the soft limit on them as far as needed and allowed.
void raiseOpenFileLimit(unsigned connections) {
    const rlim_t needed = static_cast<rlim_t>(connections) + 1024;  // listeners, storage systems, files
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= needed) return;
    limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? needed : std::min(needed, limit.rlim_max);
    setrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < needed)
        spdlog::warn("the limit on open files ({}) is below what {} connections need ({}): raise it (ulimit -n, "
                     "LimitNOFILE) or lower server.max-connections",
                     limit.rlim_cur, connections, needed);
}

}  // namespace

CimHttpServer::CimHttpServer(const Operations &operations, const UserStore *users, HttpLimits limits,
                             LoginBrakeSettings brake)
    : operations_(operations), users_(users), limits_(limits), credentialCache_(std::make_unique<CredentialCache>()) {
    ConnectionGuard::Limits guarded;
    guarded.maxConnections = limits_.maxConnections;
    guarded.maxPerAddress = limits_.maxConnectionsPerAddress;
    guarded.headerTime = std::chrono::seconds(limits_.headerTimeoutSeconds);
    guarded.bodyTime = std::chrono::seconds(limits_.maxRequestSeconds);
    guarded.idleTime = std::chrono::seconds(limits_.connectionTimeoutSeconds);
    guard_ = std::make_unique<ConnectionGuard>(guarded);
    LoginBrake::Settings braking;
    braking.freeFailures = brake.freeFailures;
    braking.firstDelay = std::chrono::milliseconds(brake.firstDelayMilliseconds);
    braking.maxDelay = std::chrono::milliseconds(brake.maxDelayMilliseconds);
    brake_ = std::make_unique<LoginBrake>(braking);
    calls_ = std::make_unique<CallPool>(limits_.maxCalls, std::max(4u, std::thread::hardware_concurrency()));
    raiseOpenFileLimit(limits_.maxConnections + refusalRoom(limits_.maxConnections));
    ticker_ = std::thread([this] { tick(); });
}

CimHttpServer::~CimHttpServer() {
    stop();
    {
        std::lock_guard lock(asideMutex_);
        finished_ = true;
    }
    asideChanged_.notify_all();
    if (ticker_.joinable()) ticker_.join();
}

void CimHttpServer::stop() {
    // Every connection set aside comes back before the daemons stop: calls finish, braked logins go on.
    {
        std::unique_lock lock(asideMutex_);
        stopping_ = true;
        asideChanged_.notify_all();
        asideChanged_.wait(lock, [this] { return aside_ == 0; });
    }
    for (MHD_Daemon *daemon : daemons_) MHD_stop_daemon(daemon);
    framing::forget(this);
    daemons_.clear();
}

bool CimHttpServer::setAside(MHD_Connection *connection) {
    std::lock_guard lock(asideMutex_);
    if (stopping_) return false;
    ++aside_;
    MHD_suspend_connection(connection);
    return true;
}

void CimHttpServer::takeBack(MHD_Connection *connection) {
    MHD_resume_connection(connection);
    std::lock_guard lock(asideMutex_);
    if (--aside_ == 0 && stopping_) asideChanged_.notify_all();  // stop() waits for the last one
}

void CimHttpServer::takeBackAt(std::chrono::steady_clock::time_point when, MHD_Connection *connection) {
    std::lock_guard lock(asideMutex_);
    due_.emplace(when, connection);
    asideChanged_.notify_all();
}

// Sweeps the connections a few times a second, and takes back braked logins when their turn comes (all
// of them at once when the server stops).
void CimHttpServer::tick() {
    std::unique_lock lock(asideMutex_);
    auto nextSweep = std::chrono::steady_clock::now();
    while (!finished_) {
        auto now = std::chrono::steady_clock::now();
        std::vector<MHD_Connection *> ready;
        while (!due_.empty() && (stopping_ || due_.begin()->first <= now)) {
            ready.push_back(due_.begin()->second);
            due_.erase(due_.begin());
        }
        bool sweep = now >= nextSweep;
        lock.unlock();
        for (MHD_Connection *connection : ready) takeBack(connection);
        if (sweep) guard_->sweep(now);
        lock.lock();
        if (sweep) nextSweep = now + std::chrono::milliseconds(250);
        auto wakeAt = due_.empty() ? nextSweep : std::min(nextSweep, due_.begin()->first);
        asideChanged_.wait_until(lock, wakeAt, [&] {
            return finished_ || (!due_.empty() && (stopping_ || due_.begin()->first < wakeAt));
        });
    }
}

uint16_t CimHttpServer::listen(const Listener &requested) {
    if (!users_ && !isLoopbackAddress(requested.address))
        throw HttpError("refusing to listen on " + requested.address +
                        " without authentication: give a users file, or listen on a loopback address");
    auto listener = std::make_unique<Listener>(requested);
    std::string address = listener->address == "localhost" ? "127.0.0.1" : listener->address;
    sockaddr_storage storage{};
    // A few event-loop threads for every connection; calls run on the call pool (see the header).
    unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG;
    auto *ipv4 = reinterpret_cast<sockaddr_in *>(&storage);
    auto *ipv6 = reinterpret_cast<sockaddr_in6 *>(&storage);
    if (inet_pton(AF_INET, address.c_str(), &ipv4->sin_addr) == 1) {
        ipv4->sin_family = AF_INET;
        ipv4->sin_port = htons(listener->port);
    } else if (inet_pton(AF_INET6, address.c_str(), &ipv6->sin6_addr) == 1) {
        ipv6->sin6_family = AF_INET6;
        ipv6->sin6_port = htons(listener->port);
        flags |= MHD_USE_IPv6;
    } else {
        throw HttpError("listen address " + listener->address + " is not a numeric IPv4 or IPv6 address");
    }
    if (listener->tls) flags |= MHD_USE_TLS;

    std::vector<MHD_OptionItem> options{
        {MHD_OPTION_EXTERNAL_LOGGER, reinterpret_cast<intptr_t>(&logFromDaemon), nullptr},
        {MHD_OPTION_SOCK_ADDR, 0, &storage},
        {MHD_OPTION_THREAD_POOL_SIZE, static_cast<intptr_t>(limits_.threads), nullptr},
        // The guard keeps the limits, refusing connections past them with a 503; the daemon's own limit
        // is only a backstop above it.
        {MHD_OPTION_CONNECTION_LIMIT,
         static_cast<intptr_t>(limits_.maxConnections + refusalRoom(limits_.maxConnections)), nullptr},
        {MHD_OPTION_CONNECTION_TIMEOUT, static_cast<intptr_t>(limits_.connectionTimeoutSeconds), nullptr},
        {MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<intptr_t>(limits_.maxHeaderBytes), nullptr},
        {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&onCompleted), this},
        {MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(&onConnection), this},
        {MHD_OPTION_URI_LOG_CALLBACK, reinterpret_cast<intptr_t>(&onRequestLine), this},
    };
    if (listener->tls) {
        options.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, listener->certificatePem.data()});
        options.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, listener->privateKeyPem.data()});
        if (!listener->tlsPriorities.empty())
            options.push_back({MHD_OPTION_HTTPS_PRIORITIES, 0, listener->tlsPriorities.data()});
    }
    options.push_back({MHD_OPTION_END, 0, nullptr});

    // The port is also given apart from the address, so that the daemon's messages name it.
    lastDaemonMessage.clear();
    MHD_Daemon *daemon = MHD_start_daemon(flags, listener->port, nullptr, nullptr, &onRequest, this, MHD_OPTION_ARRAY,
                                          options.data(), MHD_OPTION_END);
    if (!daemon)
        throw HttpError("cannot listen on " + listener->address + ":" + std::to_string(listener->port) +
                        (lastDaemonMessage.empty() ? "" : ": " + lastDaemonMessage) +
                        (listener->tls ? " (HTTPS: check the certificate and key)" : ""));
    const MHD_DaemonInfo *info = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_BIND_PORT);
    uint16_t port = info ? info->port : listener->port;
    daemons_.push_back(daemon);
    listeners_.push_back(std::move(listener));
    return port;
}

}  // namespace kavel::cimom
