// The log of both servers: one format, one choice of destination, a file that can be reopened after it
// was rotated, and an audit log that keeps its lines whatever the log level.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <spdlog/spdlog.h>

namespace kavel::logging {

struct LogSettings {
    std::string level = "info";  // trace, debug, info, warn, error, critical, off
    std::string file;            // empty: see chooseDestination
    bool syslog = false;
};

enum class Destination { standardError, file, syslog, journal };

// A named file first, then syslog when asked for; otherwise the journal when systemd started the process
// (it sets JOURNAL_STREAM or INVOCATION_ID), else standard error. Refuses a file together with syslog.
Destination chooseDestination(const LogSettings &settings, const char *journalStream, const char *invocationId);

// The spdlog level of a name; throws std::runtime_error naming the levels.
spdlog::level::level_enum parseLevel(const std::string &level);

// Makes the default logger and the audit logger of program; throws std::runtime_error when the level is
// unknown or the file cannot be opened. Reads the environment for chooseDestination.
void setUp(const std::string &program, const LogSettings &settings);

// Opens the log file again under its name (after it was moved away) and says so in the new file; logs the
// reason and keeps writing to the old one when it cannot. Nothing to do for the other destinations.
void reopen();

// Audit lines: at info level whatever the log's level, to the same destination.
std::shared_ptr<spdlog::logger> audit();

// Text from outside (user names, argument values) made safe for one log line and a quoted field: control
// characters and bytes above 0x7e are written as \xNN, backslashes and quotes with a backslash before them.
std::string escaped(std::string_view text);

}  // namespace kavel::logging
