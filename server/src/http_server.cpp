#include "http_server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <spdlog/spdlog.h>

#include <cctype>
#include <chrono>
#include <cstdarg>
#include <cstring>

#include <gnutls/gnutls.h>
#include <strings.h>

#include "cimxml.h"
#include "connection_guard.h"
#include "login_brake.h"
#include "common/logging.h"
#include "credential_cache.h"
#include "operations.h"
#include "users.h"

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

// Sends a response made for this answer with its headers, and lets go of it.
MHD_Result queueResponse(MHD_Connection *connection, unsigned status, MHD_Response *response,
                         const std::vector<std::pair<const char *, std::string>> &headers) {
    if (!response) return MHD_NO;
    for (const auto &[name, value] : headers) MHD_add_response_header(response, name, value.c_str());
    MHD_Result result = MHD_queue_response(connection, status, response);
    MHD_destroy_response(response);
    return result;
}

MHD_Result queue(MHD_Connection *connection, unsigned status, const std::string &body,
                 const std::vector<std::pair<const char *, std::string>> &headers) {
    return queueResponse(connection, status,
                         MHD_create_response_from_buffer(body.size(), const_cast<char *>(body.data()),
                                                         MHD_RESPMEM_MUST_COPY),
                         headers);
}

// The same for a large body, which the response takes over instead of copying.
MHD_Result queueOwned(MHD_Connection *connection, unsigned status, std::string body,
                      const std::vector<std::pair<const char *, std::string>> &headers) {
    auto *owned = new std::string(std::move(body));
    MHD_Response *response = MHD_create_response_from_buffer_with_free_callback_cls(
        owned->size(), owned->data(), [](void *text) { delete static_cast<std::string *>(text); }, owned);
    if (!response) delete owned;
    return queueResponse(connection, status, response, headers);
}

MHD_Result queueTransportError(MHD_Connection *connection, const RequestError &error) {
    spdlog::info("request refused: {} {} ({})", error.httpStatus, error.cimError, error.detail);
    std::vector<std::pair<const char *, std::string>> headers;
    if (!error.cimError.empty()) headers.emplace_back("CIMError", error.cimError);
    return queue(connection, error.httpStatus, "", headers);
}

}  // namespace

// The state of one request, from its headers to its answer.
struct CimHttpServer::Connection {
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    std::string body;
    bool tooLarge = false;
    bool answered = false;  // a response was queued before the body arrived
    std::string user;
    std::string clientAddress;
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

// Checks the CIMMethod and CIMObject headers against the request they travel with.
void checkHeaders(MHD_Connection *connection, bool extended, const CimRequest &request) {
    auto method = cimHeader(connection, extended, "CIMMethod");
    if (!method || !iequals(percentDecoded(*method), request.methodName))
        throw RequestError{400, "header-mismatch", "CIMMethod does not name " + request.methodName};
    auto object = cimHeader(connection, extended, "CIMObject");
    if (!object) throw RequestError{400, "header-mismatch", "CIMObject is missing"};
    std::string decoded = percentDecoded(*object);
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

// The user and password of a Basic Authorization header; nullopt when there is none, it is not Basic, or
// it does not decode to user:password without a NUL byte (which would cut the password short for a C
// string check, so that "secret\0anything" passed as "secret").
struct BasicCredentials {
    std::string user;
    std::string password;
    ~BasicCredentials() { gnutls_memset(password.data(), 0, password.size()); }
};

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

// The authenticated user, or nullopt; offered is the user name the request gave.
std::optional<std::string> authenticate(MHD_Connection *connection, const UserStore &users, CredentialCache &cache,
                                        std::string &offered) {
    std::optional<BasicCredentials> credentials = basicCredentials(connection);
    if (!credentials) return std::nullopt;
    offered = credentials->user;
    if (!cache.contains(credentials->user, credentials->password) &&
        !users.verify(credentials->user, credentials->password))
        return std::nullopt;
    cache.remember(credentials->user, credentials->password);
    return credentials->user;
}

MHD_Result answerUnauthorized(MHD_Connection *connection) {
    MHD_Response *response = MHD_create_response_from_buffer(0, const_cast<char *>(""), MHD_RESPMEM_PERSISTENT);
    if (!response) return MHD_NO;
    MHD_Result result = MHD_queue_basic_auth_fail_response(connection, kRealm, response);
    MHD_destroy_response(response);
    return result;
}

MHD_Result serveCim(CimHttpServer &server, MHD_Connection *connection, bool extended,
                    CimHttpServer::Connection &state) {
    auto operation = cimHeader(connection, extended, "CIMOperation");
    if (!operation || !iequals(*operation, "MethodCall"))
        return queueTransportError(connection, {400, "unsupported-operation", "CIMOperation is not MethodCall"});
    try {
        CimRequest request = parseRequest(state.body);
        checkHeaders(connection, extended, request);
        spdlog::debug("{} {} {} by {}", request.intrinsic ? "operation" : "method", request.methodName,
                      request.intrinsic ? request.nameSpace : request.target.toString(),
                      state.user.empty() ? "(no authentication)" : state.user);
        std::string answer = server.operations().execute(request, {state.user, state.clientAddress});
        return queueOwned(connection, 200, std::move(answer),
                     {{"Content-Type", "application/xml; charset=\"utf-8\""}, {"CIMOperation", "MethodResponse"}});
    } catch (const RequestError &error) {
        return queueTransportError(connection, error);
    } catch (const std::exception &error) {
        spdlog::error("request failed: {}", error.what());
        return queue(connection, 500, "", {});
    } catch (...) {  // operations answer their own failures; nothing else may end the server
        spdlog::error("request failed with an exception of unknown type");
        return queue(connection, 500, "", {});
    }
}

// The first call of a request, once its headers are in: framing, method, path, credentials, size.
MHD_Result startRequest(CimHttpServer &server, MHD_Connection *connection, const char *url, const char *method,
                        CimHttpServer::Connection &state) {
    state.answered = true;
    // Two ways of telling where the body ends: a request smuggled past one reader must not reach another.
    if (MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_TRANSFER_ENCODING) &&
        MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH)) {
        spdlog::info("request with both Content-Length and Transfer-Encoding refused: address={}",
                     state.clientAddress);
        return queue(connection, 400, "", {{"Connection", "close"}});
    }
    if (std::strcmp(method, "POST") != 0 && std::strcmp(method, "M-POST") != 0)
        return queue(connection, 405, "", {{"Allow", "POST, M-POST"}});
    if (std::strcmp(url, "/cimom") != 0) return queue(connection, 404, "", {});
    if (server.users()) {
        // A braked address waits its turn on this connection's own thread.
        const LoginBrake::Admission admission = server.loginBrake().admit(state.clientAddress);
        if (admission.refused) {
            spdlog::debug("login attempt refused while another from its address waits: address={}", state.clientAddress);
            const auto seconds = std::chrono::ceil<std::chrono::seconds>(admission.wait).count();
            return queue(connection, 503, "", {{"Connection", "close"}, {"Retry-After", std::to_string(seconds)}});
        }
        if (!server.waitUnlessStopping(admission.wait)) return queue(connection, 503, "", {{"Connection", "close"}});
        std::string offered;
        auto user = authenticate(connection, *server.users(), server.credentialCache(), offered);
        if (!user) {
            server.loginBrake().failed(state.clientAddress);
            if (offered.empty()) spdlog::info("request without credentials refused: address={}", state.clientAddress);
            else spdlog::warn("login refused: address={} user=\"{}\"", state.clientAddress, logging::escaped(offered));
            return answerUnauthorized(connection);
        }
        server.loginBrake().succeeded(state.clientAddress);
        state.user = *user;
    }
    const char *length = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Content-Length");
    if (length && std::strtoull(length, nullptr, 10) > server.limits().maxBodyBytes)
        return queue(connection, 413, "", {{"Connection", "close"}});
    state.answered = false;
    return MHD_YES;
}

ConnectionGuard::Record *guardRecord(MHD_Connection *connection) {
    const MHD_ConnectionInfo *info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return info && info->socket_context ? static_cast<ConnectionGuard::Record *>(info->socket_context) : nullptr;
}

MHD_Result onRequest(void *context, MHD_Connection *connection, const char *url, const char *method,
                     const char *, const char *uploadData, size_t *uploadSize, void **connectionState) {
    auto &server = *static_cast<CimHttpServer *>(context);
    auto *state = static_cast<CimHttpServer::Connection *>(*connectionState);
    if (!state) {
        state = new CimHttpServer::Connection;
        *connectionState = state;
        state->clientAddress = clientAddress(connection);
        server.connectionGuard().headersReceived(guardRecord(connection));
        return startRequest(server, connection, url, method, *state);
    }
    if (state->answered) {  // the answer is out; drop whatever body still comes
        *uploadSize = 0;
        return MHD_YES;
    }
    if (*uploadSize > 0) {
        // A body that trickles in keeps the connection from going idle: bound its whole time as well.
        if (std::chrono::steady_clock::now() - state->started > std::chrono::seconds(server.limits().maxRequestSeconds)) {
            spdlog::info("request body too slow: connection closed");
            return MHD_NO;
        }
        if (state->body.size() + *uploadSize > server.limits().maxBodyBytes) {
            state->tooLarge = true;
            state->body.clear();
        } else if (!state->tooLarge) {
            state->body.append(uploadData, *uploadSize);
        }
        *uploadSize = 0;
        return MHD_YES;
    }
    state->answered = true;
    if (state->tooLarge) return queue(connection, 413, "", {{"Connection", "close"}});
    return serveCim(server, connection, std::strcmp(method, "M-POST") == 0, *state);
}

void onCompleted(void *context, MHD_Connection *connection, void **connectionState, MHD_RequestTerminationCode) {
    delete static_cast<CimHttpServer::Connection *>(*connectionState);
    *connectionState = nullptr;
    static_cast<CimHttpServer *>(context)->connectionGuard().requestCompleted(guardRecord(connection));
}

void *onRequestLine(void *context, const char *, MHD_Connection *connection) {
    static_cast<CimHttpServer *>(context)->connectionGuard().requestLineReceived(guardRecord(connection));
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

CimHttpServer::CimHttpServer(const Operations &operations, const UserStore *users, HttpLimits limits,
                             LoginBrakeSettings brake)
    : operations_(operations), users_(users), limits_(limits), credentialCache_(std::make_unique<CredentialCache>()) {
    ConnectionGuard::Limits guarded;
    guarded.maxConnections = limits_.maxConnections;
    guarded.maxPerAddress = limits_.maxConnectionsPerAddress;
    guarded.headerTime = std::chrono::seconds(limits_.headerTimeoutSeconds);
    guarded.idleTime = std::chrono::seconds(limits_.connectionTimeoutSeconds);
    guard_ = std::make_unique<ConnectionGuard>(guarded);
    LoginBrake::Settings braking;
    braking.freeFailures = brake.freeFailures;
    braking.firstDelay = std::chrono::milliseconds(brake.firstDelayMilliseconds);
    braking.maxDelay = std::chrono::milliseconds(brake.maxDelayMilliseconds);
    brake_ = std::make_unique<LoginBrake>(braking);
    sweeper_ = std::thread([this] { sweepConnections(); });
}

CimHttpServer::~CimHttpServer() {
    stop();
    {
        std::lock_guard lock(stopMutex_);
        finished_ = true;
    }
    stopChanged_.notify_all();
    if (sweeper_.joinable()) sweeper_.join();
}

void CimHttpServer::stop() {
    {
        std::lock_guard lock(stopMutex_);
        stopping_ = true;  // braked logins stop waiting, so that their threads end
    }
    stopChanged_.notify_all();
    for (MHD_Daemon *daemon : daemons_) MHD_stop_daemon(daemon);
    daemons_.clear();
}

bool CimHttpServer::waitUnlessStopping(std::chrono::milliseconds wait) {
    std::unique_lock lock(stopMutex_);
    if (wait.count() > 0) stopChanged_.wait_for(lock, wait, [this] { return stopping_; });
    return !stopping_;
}

// Ends the connections past their header or idle time, a few times a second.
void CimHttpServer::sweepConnections() {
    std::unique_lock lock(stopMutex_);
    while (!finished_) {
        lock.unlock();
        guard_->sweep();
        lock.lock();
        stopChanged_.wait_for(lock, std::chrono::milliseconds(250), [this] { return finished_; });
    }
}

uint16_t CimHttpServer::listen(const Listener &requested) {
    if (!users_ && !isLoopbackAddress(requested.address))
        throw HttpError("refusing to listen on " + requested.address +
                        " without authentication: give a users file, or listen on a loopback address");
    auto listener = std::make_unique<Listener>(requested);
    std::string address = listener->address == "localhost" ? "127.0.0.1" : listener->address;
    sockaddr_storage storage{};
    // A thread per connection: a provider call that waits (on a storage system) holds up nothing else.
    unsigned flags = MHD_USE_AUTO_INTERNAL_THREAD | MHD_USE_THREAD_PER_CONNECTION | MHD_USE_ERROR_LOG;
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
        // The guard keeps the limits (closing idle connections first); the daemon's own limit is only a
        // backstop above it.
        {MHD_OPTION_CONNECTION_LIMIT, static_cast<intptr_t>(2 * limits_.maxConnections), nullptr},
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
