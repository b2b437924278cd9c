// The framing this server takes a request in: one reading of where its body ends, and header lines as they
// were sent. The HTTP library reads a request's head before the access handler is first called and answers
// some faults in it by itself; where that reading goes wrong, it is corrected here (see http_framing.cpp),
// for the daemons that are watched only.
#pragma once

#include <microhttpd.h>

#include <optional>

namespace kavel::cimom::framing {

struct Fault {
    unsigned status;  // 400, 413 or 501
    const char *what;  // for the log: "request with <what> refused"
};

// Marks the daemon of a connection (the event-loop thread's own daemon, which serves it) as one whose
// access handler refuses every request that framingFault finds a fault in, from its first call on the
// request; called as a connection opens, before its first request is read. The library reads the requests
// of every other daemon on its own. forget unmarks the daemons marked for an owner, once they are stopped.
void watch(const void *owner, MHD_Connection *connection);
void forget(const void *owner);

// The fault in the framing of a request whose head is in (the access handler's first call), or nullopt.
// method and version are the access handler's arguments.
std::optional<Fault> framingFault(MHD_Connection *connection, const char *method, const char *version);

// Queues an answer of this server's own; the library's corrected answers go through MHD_queue_response.
MHD_Result queueResponse(MHD_Connection *connection, unsigned status, MHD_Response *response);

}  // namespace kavel::cimom::framing
