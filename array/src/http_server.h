// The HTTP(S) front of the simulator: libmicrohttpd, one thread per connection, HTTP Basic authentication.
#ifndef KAVEL_ARRAY_HTTP_SERVER_H
#define KAVEL_ARRAY_HTTP_SERVER_H

#include <cstdint>
#include <functional>
#include <string>

struct MHD_Daemon;
struct MHD_Connection;

namespace kavel::array {

struct HttpReply {
    unsigned status = 200;
    std::string body;
    std::string contentType = "text/xml; charset=utf-8";
    bool closeWithoutAnswer = false;
};

struct HttpSettings {
    std::string listenAddress;
    std::uint16_t port = 0;
    std::string user;
    std::string password;
    std::string certificatePem;  // both set: HTTPS
    std::string keyPem;
    unsigned connectionLimit = 256;
    unsigned connectionTimeoutSeconds = 60;
    size_t maxBodyBytes = 4 * 1024 * 1024;
};

struct HttpHandlers {
    // An authenticated POST: the path and the body.
    std::function<HttpReply(const std::string &path, const std::string &body)> post;
    // The body of a 401 answer.
    std::function<std::string()> unauthorized;
    // The body of an answer to a request whose body is larger than allowed.
    std::function<std::string()> tooLarge;
};

class HttpServer {
public:
    HttpServer(HttpSettings settings, HttpHandlers handlers);
    ~HttpServer();
    HttpServer(const HttpServer &) = delete;
    HttpServer &operator=(const HttpServer &) = delete;

    // Throws std::runtime_error when it cannot listen.
    void start();
    void stop();
    std::uint16_t port() const { return port_; }

    struct Access;  // libmicrohttpd's entry into serve()

private:
    // Returns an MHD_Result.
    int serve(MHD_Connection *connection, const char *url, const char *method, const char *data, size_t *dataSize,
              void **state);

    HttpSettings settings_;
    HttpHandlers handlers_;
    MHD_Daemon *daemon_ = nullptr;
    std::uint16_t port_ = 0;
};

}  // namespace kavel::array

#endif
