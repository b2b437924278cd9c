#include "tgt.h"

#include <stdexcept>

namespace kavel::array {

TgtRealiser::TgtRealiser(const Options &options) : options_(options) {
    throw std::runtime_error("the tgt mode is not available in this build yet");
}

std::function<void()> TgtRealiser::apply(sql::Connection &, const Changes &) { return {}; }

void TgtRealiser::synchronise(sql::Connection &) {}

}  // namespace kavel::array
