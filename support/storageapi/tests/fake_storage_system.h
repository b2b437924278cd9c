// A programmable HTTP peer on 127.0.0.1 for transport tests: each request is answered by a handler,
// so a test can send back anything a broken or hostile storage system might.
#ifndef KAVEL_STORAGEAPI_TESTS_FAKE_STORAGE_SYSTEM_H
#define KAVEL_STORAGEAPI_TESTS_FAKE_STORAGE_SYSTEM_H

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kavel::storageapi::testing {

struct ReceivedRequest {
    std::string path;
    std::string user;
    std::string password;
    std::string body;
};

struct Reply {
    unsigned httpStatus = 200;
    std::string body;
    bool closeWithoutAnswer = false;
    unsigned delayMs = 0;  // kept short by the tests: the server waits for it when stopping
};

class FakeStorageSystem {
public:
    using Handler = std::function<Reply(const ReceivedRequest &)>;

    explicit FakeStorageSystem(Handler handler) : handler_(std::move(handler)) {
        daemon_ = MHD_start_daemon(MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_THREAD_PER_CONNECTION, 0, nullptr,
                                   nullptr, &FakeStorageSystem::answer, this, MHD_OPTION_SOCK_ADDR, loopback(),
                                   MHD_OPTION_NOTIFY_CONNECTION, &FakeStorageSystem::notify, this,
                                   MHD_OPTION_CONNECTION_TIMEOUT, 10u, MHD_OPTION_END);
        if (!daemon_) throw std::runtime_error("cannot start the fake storage system");
        port_ = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT)->port;
    }
    ~FakeStorageSystem() { MHD_stop_daemon(daemon_); }

    unsigned port() const { return port_; }
    unsigned connectionsOpened() const { return connections_.load(); }
    std::vector<ReceivedRequest> received() const {
        std::lock_guard lock(mutex_);
        return received_;
    }

private:
    struct PendingRequest {
        std::string body;
    };

    static const sockaddr *loopback() {
        static sockaddr_in address = [] {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = 0;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            return a;
        }();
        return reinterpret_cast<const sockaddr *>(&address);
    }

    static void notify(void *self, MHD_Connection *, void **, MHD_ConnectionNotificationCode code) {
        if (code == MHD_CONNECTION_NOTIFY_STARTED) static_cast<FakeStorageSystem *>(self)->connections_++;
    }

    static MHD_Result answer(void *self, MHD_Connection *connection, const char *url, const char *, const char *,
                             const char *data, size_t *size, void **state) {
        auto *pending = static_cast<PendingRequest *>(*state);
        if (!pending) {
            *state = new PendingRequest;
            return MHD_YES;
        }
        if (*size) {
            pending->body.append(data, *size);
            *size = 0;
            return MHD_YES;
        }
        ReceivedRequest request{url, "", "", std::move(pending->body)};
        delete pending;
        *state = nullptr;
        char *password = nullptr;
        if (char *user = MHD_basic_auth_get_username_password(connection, &password)) {
            request.user = user;
            MHD_free(user);
        }
        if (password) {
            request.password = password;
            MHD_free(password);
        }
        auto *fake = static_cast<FakeStorageSystem *>(self);
        {
            std::lock_guard lock(fake->mutex_);
            fake->received_.push_back(request);
        }
        Reply reply = fake->handler_(request);
        if (reply.delayMs) std::this_thread::sleep_for(std::chrono::milliseconds(reply.delayMs));
        if (reply.closeWithoutAnswer) return MHD_NO;
        MHD_Response *response =
            MHD_create_response_from_buffer(reply.body.size(), reply.body.data(), MHD_RESPMEM_MUST_COPY);
        MHD_add_response_header(response, "Content-Type", "text/xml; charset=utf-8");
        MHD_Result queued = MHD_queue_response(connection, reply.httpStatus, response);
        MHD_destroy_response(response);
        return queued;
    }

    Handler handler_;
    MHD_Daemon *daemon_ = nullptr;
    unsigned port_ = 0;
    std::atomic<unsigned> connections_{0};
    mutable std::mutex mutex_;
    std::vector<ReceivedRequest> received_;
};

inline std::string passedAnswer(const std::string &inner = "", unsigned long long generation = 7) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><kavel-response status=\"passed\" errno=\"0\" generation=\"" +
           std::to_string(generation) + "\"><reason></reason>" + inner + "</kavel-response>";
}

inline std::string failedAnswer(unsigned errorNumber, const std::string &reason) {
    return "<?xml version=\"1.0\"?><kavel-response status=\"failed\" errno=\"" + std::to_string(errorNumber) +
           "\" generation=\"7\"><reason>" + reason + "</reason></kavel-response>";
}

}  // namespace kavel::storageapi::testing

#endif
