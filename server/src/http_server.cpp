#include "http_server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <spdlog/spdlog.h>

#include <cctype>
#include <chrono>
#include <cstdarg>
#include <cstring>

#include "cimxml.h"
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

void logFromDaemon(void *, const char *format, va_list arguments) {
    char line[512];
    std::vsnprintf(line, sizeof line, format, arguments);
    size_t length = std::strlen(line);
    while (length > 0 && (line[length - 1] == '\n' || line[length - 1] == '\r')) line[--length] = '\0';
    spdlog::warn("http: {}", line);
}

MHD_Result queue(MHD_Connection *connection, unsigned status, const std::string &body,
                 const std::vector<std::pair<const char *, std::string>> &headers) {
    MHD_Response *response =
        MHD_create_response_from_buffer(body.size(), const_cast<char *>(body.data()), MHD_RESPMEM_MUST_COPY);
    if (!response) return MHD_NO;
    for (const auto &[name, value] : headers) MHD_add_response_header(response, name, value.c_str());
    MHD_Result result = MHD_queue_response(connection, status, response);
    MHD_destroy_response(response);
    return result;
}

MHD_Result queueTransportError(MHD_Connection *connection, const RequestError &error) {
    spdlog::info("request refused: {} {} ({})", error.httpStatus, error.cimError, error.detail);
    std::vector<std::pair<const char *, std::string>> headers;
    if (!error.cimError.empty()) headers.emplace_back("CIMError", error.cimError);
    return queue(connection, error.httpStatus, "", headers);
}

}  // namespace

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

// The authenticated user, or nullopt; offered is the user name the request gave. The password is wiped
// once checked.
std::optional<std::string> authenticate(MHD_Connection *connection, const UserStore &users, CredentialCache &cache,
                                        std::string &offered) {
    char *password = nullptr;
    char *user = MHD_basic_auth_get_username_password(connection, &password);
    if (user) offered = user;
    std::optional<std::string> result;
    if (user && password) {
        std::string_view secret(password);
        if (cache.contains(user, secret) || users.verify(user, secret)) {
            cache.remember(user, secret);
            result = user;
        }
    }
    if (password) {
        std::memset(password, 0, std::strlen(password));
        MHD_free(password);
    }
    if (user) MHD_free(user);
    return result;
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
        return queue(connection, 200, answer,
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

MHD_Result onRequest(void *context, MHD_Connection *connection, const char *url, const char *method,
                     const char *, const char *uploadData, size_t *uploadSize, void **connectionState) {
    auto &server = *static_cast<CimHttpServer *>(context);
    auto *state = static_cast<CimHttpServer::Connection *>(*connectionState);
    if (!state) {
        state = new CimHttpServer::Connection;
        *connectionState = state;
        state->answered = true;
        if (std::strcmp(method, "POST") != 0 && std::strcmp(method, "M-POST") != 0)
            return queue(connection, 405, "", {{"Allow", "POST, M-POST"}});
        if (std::strcmp(url, "/cimom") != 0) return queue(connection, 404, "", {});
        state->clientAddress = clientAddress(connection);
        if (server.users()) {
            std::string offered;
            auto user = authenticate(connection, *server.users(), server.credentialCache(), offered);
            if (!user) {
                if (offered.empty()) spdlog::info("request without credentials refused: address={}", state->clientAddress);
                else spdlog::warn("login refused: address={} user=\"{}\"", state->clientAddress, logging::escaped(offered));
                return answerUnauthorized(connection);
            }
            state->user = *user;
        }
        const char *length = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Content-Length");
        if (length && std::strtoull(length, nullptr, 10) > server.limits().maxBodyBytes)
            return queue(connection, 413, "", {{"Connection", "close"}});
        state->answered = false;
        return MHD_YES;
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

void onCompleted(void *, MHD_Connection *, void **connectionState, MHD_RequestTerminationCode) {
    delete static_cast<CimHttpServer::Connection *>(*connectionState);
    *connectionState = nullptr;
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

CimHttpServer::CimHttpServer(const Operations &operations, const UserStore *users, HttpLimits limits)
    : operations_(operations), users_(users), limits_(limits), credentialCache_(std::make_unique<CredentialCache>()) {}

CimHttpServer::~CimHttpServer() { stop(); }

void CimHttpServer::stop() {
    for (MHD_Daemon *daemon : daemons_) MHD_stop_daemon(daemon);
    daemons_.clear();
}

uint16_t CimHttpServer::listen(const Listener &requested) {
    if (!users_ && !isLoopbackAddress(requested.address))
        throw HttpError("refusing to listen on " + requested.address +
                        " without authentication: give a users file, or listen on a loopback address");
    auto listener = std::make_unique<Listener>(requested);
    std::string address = listener->address == "localhost" ? "127.0.0.1" : listener->address;
    sockaddr_storage storage{};
    unsigned flags = MHD_USE_AUTO_INTERNAL_THREAD | MHD_USE_ERROR_LOG;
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
        {MHD_OPTION_CONNECTION_LIMIT, static_cast<intptr_t>(limits_.maxConnections), nullptr},
        {MHD_OPTION_CONNECTION_TIMEOUT, static_cast<intptr_t>(limits_.connectionTimeoutSeconds), nullptr},
        {MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<intptr_t>(limits_.maxHeaderBytes), nullptr},
        {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&onCompleted), nullptr},
    };
    if (limits_.maxConnectionsPerAddress)
        options.push_back({MHD_OPTION_PER_IP_CONNECTION_LIMIT,
                           static_cast<intptr_t>(limits_.maxConnectionsPerAddress), nullptr});
    if (listener->tls) {
        options.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, listener->certificatePem.data()});
        options.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, listener->privateKeyPem.data()});
        if (!listener->tlsPriorities.empty())
            options.push_back({MHD_OPTION_HTTPS_PRIORITIES, 0, listener->tlsPriorities.data()});
    }
    options.push_back({MHD_OPTION_END, 0, nullptr});

    MHD_Daemon *daemon = MHD_start_daemon(flags, 0, nullptr, nullptr, &onRequest, this, MHD_OPTION_ARRAY,
                                          options.data(), MHD_OPTION_END);
    if (!daemon)
        throw HttpError("cannot listen on " + listener->address + ":" + std::to_string(listener->port) +
                        (listener->tls ? " (HTTPS: check the certificate and key)" : ""));
    const MHD_DaemonInfo *info = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_BIND_PORT);
    uint16_t port = info ? info->port : listener->port;
    daemons_.push_back(daemon);
    listeners_.push_back(std::move(listener));
    return port;
}

}  // namespace kavel::cimom
