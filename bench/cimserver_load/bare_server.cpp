/*
 * Serves one stored body over HTTP on a loopback port the system picks, so that clients can time
 * the HTTP layer by itself. The constructor starts the daemon with answer as its request callback
 * and forget as its completion callback, and libmicrohttpd's own threads then call both. answer
 * reads the body through a pointer to answer_, without a copy, so the destructor must stop the
 * daemon before the members go.
 */
#include "bare_server.h"

#include <microhttpd.h>
#include <netinet/in.h>

#include <stdexcept>

namespace kavel::bench {
namespace {

MHD_Result answer(void *context, MHD_Connection *connection, const char *, const char *, const char *, const char *,
                  size_t *uploadSize, void **requestState) {
    if (*requestState == nullptr) {  // the headers: the body comes with the next calls
        *requestState = connection;
        return MHD_YES;
    }
    // Setting the size to 0 reports this piece of the body as consumed; the later call that comes
    // with size 0 sends the answer.
    if (*uploadSize > 0) {
        *uploadSize = 0;
        return MHD_YES;
    }
    const auto &body = *static_cast<const std::string *>(context);
    MHD_Response *response =
        MHD_create_response_from_buffer(body.size(), const_cast<char *>(body.data()), MHD_RESPMEM_PERSISTENT);
    if (response == nullptr) return MHD_NO;
    MHD_add_response_header(response, "Content-Type", "application/xml; charset=\"utf-8\"");
    MHD_add_response_header(response, "CIMOperation", "MethodResponse");
    MHD_Result result = MHD_queue_response(connection, 200, response);
    // The queued response holds its own reference; this drops the one from its creation.
    MHD_destroy_response(response);
    return result;
}

void forget(void *, MHD_Connection *, void **requestState, MHD_RequestTerminationCode) { *requestState = nullptr; }

}  // namespace

BareServer::BareServer(std::string answerBody, unsigned threads) : answer_(std::move(answerBody)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    daemon_ = MHD_start_daemon(MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL, 0, nullptr, nullptr, &answer,
                               &answer_, MHD_OPTION_SOCK_ADDR, &address, MHD_OPTION_THREAD_POOL_SIZE, threads,
                               MHD_OPTION_NOTIFY_COMPLETED, &forget, nullptr, MHD_OPTION_END);
    if (daemon_ == nullptr) throw std::runtime_error("the bare HTTP server cannot listen on 127.0.0.1");
    const MHD_DaemonInfo *info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT);
    port_ = info ? info->port : 0;
}

BareServer::~BareServer() { MHD_stop_daemon(daemon_); }

std::string BareServer::url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/cimom"; }

}  // namespace kavel::bench
