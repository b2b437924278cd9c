#include "http_server.h"

#include "common/logging.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <spdlog/spdlog.h>

#include <cstdarg>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace kavel::array {

namespace {

constexpr const char *kRealm = "KAVEL storage system";

// The body of one request, gathered across libmicrohttpd's calls.
struct Upload {
    std::string body;
    bool tooLarge = false;
};

// Compares without stopping at the first difference, so timing tells nothing about the secret.
bool sameSecret(const char *given, const std::string &expected) {
    size_t length = std::strlen(given);
    unsigned char difference = length == expected.size() ? 0 : 1;
    for (size_t i = 0; i < length; ++i)
        difference |= static_cast<unsigned char>(given[i] ^ (i < expected.size() ? expected[i] : 0));
    return difference == 0;
}

MHD_Response *newResponse(const std::string &body, const std::string &contentType) {
    MHD_Response *response =
        MHD_create_response_from_buffer(body.size(), const_cast<char *>(body.data()), MHD_RESPMEM_MUST_COPY);
    if (response) MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, contentType.c_str());
    return response;
}

MHD_Result queue(MHD_Connection *connection, const HttpReply &reply) {
    MHD_Response *response = newResponse(reply.body, reply.contentType);
    if (!response) return MHD_NO;
    MHD_Result result = MHD_queue_response(connection, reply.status, response);
    MHD_destroy_response(response);
    return result;
}

// A 401 that asks for Basic credentials, with the API's refusal as its body.
MHD_Result queueAuthenticationRequest(MHD_Connection *connection, const std::string &body) {
    MHD_Response *response = newResponse(body, HttpReply{}.contentType);
    if (!response) return MHD_NO;
    MHD_Result result = MHD_queue_basic_auth_fail_response(connection, kRealm, response);
    MHD_destroy_response(response);
    return result;
}

void logFromLibrary(void *, const char *format, va_list arguments) {
    char line[512];
    std::vsnprintf(line, sizeof line, format, arguments);
    size_t length = std::strlen(line);
    while (length > 0 && (line[length - 1] == '\n' || line[length - 1] == '\r')) line[--length] = '\0';
    spdlog::warn("http: {}", line);
}

void uploadCompleted(void *, MHD_Connection *, void **state, MHD_RequestTerminationCode) {
    delete static_cast<Upload *>(*state);
    *state = nullptr;
}

bool authenticated(MHD_Connection *connection, const HttpSettings &settings) {
    char *password = nullptr;
    char *user = MHD_basic_auth_get_username_password(connection, &password);
    bool ok = user && password && sameSecret(user, settings.user) && sameSecret(password, settings.password);
    // The name is the client's: shown escaped, so it cannot forge a log line of its own.
    if (!ok && user) spdlog::info("authentication failed for user '{}'", logging::escaped(user));
    if (!ok && !user) spdlog::info("a request without credentials was refused");
    MHD_free(user);
    MHD_free(password);
    return ok;
}

}  // namespace

struct HttpServer::Access {
    static MHD_Result handle(void *self, MHD_Connection *connection, const char *url, const char *method, const char *,
                             const char *data, size_t *dataSize, void **state) {
        return static_cast<MHD_Result>(
            static_cast<HttpServer *>(self)->serve(connection, url, method, data, dataSize, state));
    }
};

HttpServer::HttpServer(HttpSettings settings, HttpHandlers handlers)
    : settings_(std::move(settings)), handlers_(std::move(handlers)) {}

HttpServer::~HttpServer() { stop(); }

int HttpServer::serve(MHD_Connection *connection, const char *url, const char *method, const char *data,
                      size_t *dataSize, void **state) {
    if (!*state) {
        *state = new Upload;
        return MHD_YES;
    }
    Upload &upload = *static_cast<Upload *>(*state);
    if (*dataSize > 0) {
        if (upload.body.size() + *dataSize > settings_.maxBodyBytes)
            upload.tooLarge = true;
        else
            upload.body.append(data, *dataSize);
        *dataSize = 0;
        return MHD_YES;
    }
    if (!authenticated(connection, settings_)) return queueAuthenticationRequest(connection, handlers_.unauthorized());
    if (std::strcmp(method, MHD_HTTP_METHOD_POST) != 0)
        return queue(connection, HttpReply{405, "only POST is served\n", "text/plain", false});
    if (upload.tooLarge) return queue(connection, HttpReply{200, handlers_.tooLarge()});
    HttpReply reply = handlers_.post(url, upload.body);
    if (reply.closeWithoutAnswer) return MHD_NO;
    return queue(connection, reply);
}

void HttpServer::start() {
    if (daemon_) return;
    sockaddr_storage address{};
    unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_THREAD_PER_CONNECTION | MHD_USE_ERROR_LOG;
    auto *v4 = reinterpret_cast<sockaddr_in *>(&address);
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(&address);
    if (inet_pton(AF_INET, settings_.listenAddress.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(settings_.port);
    } else if (inet_pton(AF_INET6, settings_.listenAddress.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(settings_.port);
        flags |= MHD_USE_IPv6;
    } else {
        throw std::runtime_error("listen address '" + settings_.listenAddress + "' is not an IPv4 or IPv6 address");
    }
    bool tls = !settings_.certificatePem.empty() && !settings_.keyPem.empty();
    if (tls) flags |= MHD_USE_TLS;
    std::vector<MHD_OptionItem> options = {
        {MHD_OPTION_CONNECTION_LIMIT, static_cast<intptr_t>(settings_.connectionLimit), nullptr},
        {MHD_OPTION_CONNECTION_TIMEOUT, static_cast<intptr_t>(settings_.connectionTimeoutSeconds), nullptr},
    };
    if (tls) {
        options.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char *>(settings_.certificatePem.c_str())});
        options.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char *>(settings_.keyPem.c_str())});
    }
    options.push_back({MHD_OPTION_END, 0, nullptr});
    daemon_ = MHD_start_daemon(flags, settings_.port, nullptr, nullptr, &Access::handle, this,
                               MHD_OPTION_EXTERNAL_LOGGER, &logFromLibrary, nullptr, MHD_OPTION_SOCK_ADDR, &address,
                               MHD_OPTION_NOTIFY_COMPLETED, &uploadCompleted, nullptr, MHD_OPTION_ARRAY, options.data(),
                               MHD_OPTION_END);
    if (!daemon_)
        throw std::runtime_error("cannot listen on " + settings_.listenAddress + " port " + std::to_string(settings_.port) +
                                 (tls ? " with TLS (check the certificate and key)" : ""));
    const MHD_DaemonInfo *info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT);
    port_ = info ? info->port : settings_.port;
}

void HttpServer::stop() {
    if (!daemon_) return;
    MHD_stop_daemon(daemon_);
    daemon_ = nullptr;
}

}  // namespace kavel::array
