// The daemon's configuration file (TOML). It holds the API password, so it must be readable by its owner only.
#ifndef KAVEL_ARRAY_CONFIG_H
#define KAVEL_ARRAY_CONFIG_H

#include <string>

#include "common/logging.h"
#include "simulator.h"

namespace kavel::array {

struct DaemonConfig {
    Options options;
    logging::LogSettings log;
};

// Reads path into the defaults of options; throws std::runtime_error saying what is wrong.
DaemonConfig loadConfig(const std::string &path);

// Refuses a file that its group or others may read or write.
void checkOwnerOnly(const std::string &path);

}  // namespace kavel::array

#endif
