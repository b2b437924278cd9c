// Every way the fault sweeps make a storage request go wrong: refused, answered with a body that is not XML,
// answered HTTP 500, answered only after the client's time-out (the storage system carries it out all the
// same), cut off, or carried out with its connection closed before the answer.
#ifndef KAVEL_E2E_STORAGE_FAULTS_H
#define KAVEL_E2E_STORAGE_FAULTS_H

#include "simulator.h"

#include <vector>

namespace kavel::e2e {

struct StorageFault {
    const char *name;
    kavel::array::FaultMode mode;
    unsigned latencyMs;
};

// lateAnswerMs: how long the late answer takes (beyond the time-out the test sets).
inline std::vector<StorageFault> everyStorageFault(unsigned lateAnswerMs) {
    using kavel::array::FaultMode;
    return {{"refused", FaultMode::Fail, 0},
            {"malformed answer", FaultMode::Malformed, 0},
            {"HTTP 500", FaultMode::Http500, 0},
            {"answer after the time-out", FaultMode::Latency, lateAnswerMs},
            {"connection closed", FaultMode::Close, 0},
            {"carried out, its answer lost", FaultMode::LostAnswer, 0}};
}

}  // namespace kavel::e2e

#endif
