// An answer sent while its call still runs: the call hands on parts (answer_sink.h), the connection's
// event-loop thread sends them as HTTP chunks. At most a window of bytes waits between them: the call
// waits for room, and the connection is set aside while there is nothing to send. An error found midway
// ends the answer with the CIM status in trailer fields. When the client goes away, or stops reading
// until the daemon's time-out ends the connection, the call's next part is refused, which stops it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "server/operations/answer_sink.h"

struct MHD_Connection;
struct MHD_Response;

namespace kavel::cimom {

class CimHttpServer;

class StreamedAnswer : public AnswerSink {
public:
    // Bytes that may wait to be sent; the call waits while they are more.
    static constexpr size_t kWindowBytes = 4 * kAnswerPartBytes;

    // The connection is set aside while its call runs; the first part takes it back.
    StreamedAnswer(CimHttpServer &server, MHD_Connection *connection) : server_(server), connection_(connection) {}

    bool send(std::string part) override;
    void fail(const CimError &error) override;
    // The call is over: rest is the end of the answer. Only after a part was sent.
    void finish(std::string rest);
    // True once a part was sent: the answer is this one, not a reply made when the call is over.
    bool started() const;

    // A chunked response reading the answer; it keeps the answer alive until the daemon frees it.
    static MHD_Response *response(const std::shared_ptr<StreamedAnswer> &answer);

private:
    // The daemon's callbacks, on the connection's event-loop thread.
    long read(char *buffer, size_t room);
    void abandon();
    void wakeReader();  // with mutex_ held

    CimHttpServer &server_;
    MHD_Connection *connection_;
    MHD_Response *response_ = nullptr;
    mutable std::mutex mutex_;
    std::condition_variable roomFreed_;
    std::deque<std::string> parts_;
    size_t sentOfFront_ = 0;  // bytes of the first part already handed to the daemon
    size_t waiting_ = 0;      // bytes of the parts not yet wholly handed to the daemon
    bool started_ = false;
    bool finished_ = false;
    bool readerAside_ = false;  // the connection is set aside until a part comes
    bool abandoned_ = false;    // the response is gone: the client went away or the answer is out
    std::optional<CimError> failure_;
};

}  // namespace kavel::cimom
