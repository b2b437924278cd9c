// Where a long answer goes while it is written. Enumerations and association operations hand on what
// they have written each time it passes a part's size, so that an answer of any length takes a bounded
// amount of memory: the sink sends the parts on and makes the writer wait while too many are waiting.
#pragma once

#include <cstddef>
#include <string>

#include "server/schema/cim_model.h"

namespace kavel::cimom {

// The size past which an answer's writer hands on what it holds.
constexpr size_t kAnswerPartBytes = 64 * 1024;

class AnswerSink {
public:
    virtual ~AnswerSink() = default;
    // Takes the next part of the answer, waiting for room when the parts not yet sent fill the window.
    // False when the client has gone: the rest of the answer is not wanted.
    virtual bool send(std::string part) = 0;
    // An error found after a part was sent: the answer ends with it in place of its rest.
    virtual void fail(const CimError &error) = 0;
};

// An answer's sink, none when the answer is one buffer, and whether a part of it went out: after that an
// error can no longer take the answer's place.
struct AnswerParts {
    AnswerSink *sink = nullptr;
    bool sent = false;
};

// Thrown by the writer of an answer whose client has gone: the call stops, its providers with it.
struct AnswerAbandoned {};

}  // namespace kavel::cimom
