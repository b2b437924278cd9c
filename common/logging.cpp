#include "common/logging.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/sinks/syslog_sink.h>
#include <spdlog/sinks/systemd_sink.h>
#include <syslog.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>

namespace kavel::logging {

namespace {

// Local time with its offset, so that lines of machines in different zones compare.
constexpr const char *linePattern = "%Y-%m-%dT%H:%M:%S.%e%z %l [%t] %v";

// A file that can be opened again under the same name, for log rotation.
class ReopenableFileSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit ReopenableFileSink(std::string path) : path_(std::move(path)), file_(open(path_)) {
        if (!file_) throw std::runtime_error("cannot open the log file " + path_ + ": " + std::strerror(errno));
    }
    ~ReopenableFileSink() override { std::fclose(file_); }

    // Returns the reason when the file cannot be opened again; the old one then stays in use.
    std::string reopen() {
        std::lock_guard lock(mutex_);
        std::FILE *fresh = open(path_);
        if (!fresh) return std::strerror(errno);
        std::fclose(file_);
        file_ = fresh;
        return {};
    }
    const std::string &path() const { return path_; }

protected:
    void sink_it_(const spdlog::details::log_msg &message) override {
        spdlog::memory_buf_t line;
        formatter_->format(message, line);
        std::fwrite(line.data(), 1, line.size(), file_);
    }
    void flush_() override { std::fflush(file_); }

private:
    static std::FILE *open(const std::string &path) { return std::fopen(path.c_str(), "ae"); }

    std::string path_;
    std::FILE *file_;
};

struct LogState {
    std::mutex mutex;
    std::shared_ptr<ReopenableFileSink> file;
    std::shared_ptr<spdlog::logger> audit;
};

LogState &state() {
    static LogState instance;
    return instance;
}

spdlog::sink_ptr makeSink(const std::string &program, const LogSettings &settings, Destination destination) {
    switch (destination) {
        case Destination::file: return std::make_shared<ReopenableFileSink>(settings.file);
        case Destination::syslog:
            return std::make_shared<spdlog::sinks::syslog_sink_mt>(program, LOG_PID, LOG_DAEMON, false);
        case Destination::journal: return std::make_shared<spdlog::sinks::systemd_sink_mt>(program);
        case Destination::standardError: break;
    }
    return std::make_shared<spdlog::sinks::stderr_sink_mt>();
}

}  // namespace

Destination chooseDestination(const LogSettings &settings, const char *journalStream, const char *invocationId) {
    if (!settings.file.empty() && settings.syslog)
        throw std::runtime_error("the log goes either to a file or to syslog, not both");
    if (!settings.file.empty()) return Destination::file;
    if (settings.syslog) return Destination::syslog;
    bool underSystemd = (journalStream && *journalStream) || (invocationId && *invocationId);
    return underSystemd ? Destination::journal : Destination::standardError;
}

spdlog::level::level_enum parseLevel(const std::string &level) {
    spdlog::level::level_enum parsed = spdlog::level::from_str(level);
    if (parsed == spdlog::level::off && level != "off")
        throw std::runtime_error("unknown log level \"" + level + "\" (trace, debug, info, warn, error, critical, off)");
    return parsed;
}

void setUp(const std::string &program, const LogSettings &settings) {
    spdlog::level::level_enum level = parseLevel(settings.level);
    Destination destination =
        chooseDestination(settings, std::getenv("JOURNAL_STREAM"), std::getenv("INVOCATION_ID"));
    spdlog::sink_ptr sink = makeSink(program, settings, destination);
    // The journal and syslog stamp time, priority and process themselves.
    bool ownStamp = destination == Destination::file || destination == Destination::standardError;
    sink->set_formatter(std::make_unique<spdlog::pattern_formatter>(ownStamp ? linePattern : "[%t] %v"));

    auto logger = std::make_shared<spdlog::logger>(program, sink);
    logger->set_level(level);
    logger->flush_on(spdlog::level::info);
    auto auditLogger = std::make_shared<spdlog::logger>("audit", sink);
    auditLogger->set_level(spdlog::level::info);
    auditLogger->flush_on(spdlog::level::info);

    LogState &log = state();
    std::lock_guard lock(log.mutex);
    spdlog::set_default_logger(logger);
    log.file = destination == Destination::file ? std::static_pointer_cast<ReopenableFileSink>(sink) : nullptr;
    log.audit = auditLogger;
}

void reopen() {
    std::shared_ptr<ReopenableFileSink> file;
    {
        LogState &log = state();
        std::lock_guard lock(log.mutex);
        file = log.file;
    }
    if (!file) return;
    std::string problem = file->reopen();
    if (problem.empty()) spdlog::info("log file {} opened again", file->path());
    else spdlog::error("log file {} cannot be opened again ({}); still writing to the file opened before",
                       file->path(), problem);
}

std::shared_ptr<spdlog::logger> audit() {
    LogState &log = state();
    std::lock_guard lock(log.mutex);
    if (!log.audit) {
        log.audit = spdlog::default_logger()->clone("audit");
        log.audit->set_level(spdlog::level::info);
    }
    return log.audit;
}

std::string escaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (c == '\\' || c == '"') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c > 0x7e) {
            char code[5];
            std::snprintf(code, sizeof code, "\\x%02x", c);
            out += code;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

}  // namespace kavel::logging
