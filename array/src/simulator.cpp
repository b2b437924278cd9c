#include "simulator.h"

#include <spdlog/spdlog.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "engine.h"
#include "http_server.h"
#include "protocol.h"
#include "store.h"
#include "tgt.h"

namespace kavel::array {

std::optional<std::string> LoggedRequest::param(const std::string &paramName) const {
    for (const auto &[name, value] : params)
        if (name == paramName) return value;
    return std::nullopt;
}

std::optional<FaultMode> parseFaultMode(const std::string &name) {
    if (name == "fail") return FaultMode::Fail;
    if (name == "latency") return FaultMode::Latency;
    if (name == "close") return FaultMode::Close;
    if (name == "malformed") return FaultMode::Malformed;
    if (name == "http500") return FaultMode::Http500;
    if (name == "lost-answer") return FaultMode::LostAnswer;
    return std::nullopt;
}

namespace {

// 128 random bits as hexadecimal digits.
std::string randomText() {
    std::random_device source;
    std::ostringstream text;
    for (int i = 0; i < 4; ++i) text << std::hex << source();
    return text.str();
}

std::string readFile(const std::string &path, const char *what) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error(std::string("cannot read the ") + what + " " + path);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// A fault armed for the nth matching request from now.
struct ArmedFault {
    Fault fault;
    unsigned seen = 0;
};

}  // namespace

struct Simulator::Impl : AdminHooks {
    Options options;
    std::filesystem::path temporaryDirectory;
    std::unique_ptr<sql::Pool> pool;
    std::unique_ptr<Engine> engine;
    std::unique_ptr<TgtRealiser> tgt;
    std::unique_ptr<HttpServer> http;

    mutable std::mutex mutex;  // the request log and the faults
    std::deque<LoggedRequest> requests;  // the newest Options::requestLogCapacity requests
    std::vector<ArmedFault> faults;
    std::atomic<unsigned> answerLatencyMs{0};  // every /api request waits this long (setAnswerLatency)

    // The task runner: ends tasks when they are due (docs/storage-api.md, "Tasks").
    std::mutex taskMutex;
    std::condition_variable tasksMoved;
    bool tasksChangedFlag = false;
    bool stoppingTasks = false;
    std::thread taskRunner;

    explicit Impl(Options given) : options(std::move(given)) {
        if (options.password.empty()) options.password = randomText();
        if (options.databasePath.empty()) {
            std::string pattern = (std::filesystem::temp_directory_path() / "kavel-array-XXXXXX").string();
            if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot create a temporary directory");
            temporaryDirectory = pattern;
            options.databasePath = (temporaryDirectory / "state.db").string();
        }
        if (options.lunFolder.empty())
            options.lunFolder = (std::filesystem::absolute(options.databasePath).parent_path() / "luns").string();
        pool = std::make_unique<sql::Pool>(options.databasePath, options.durableCommits);
        {
            auto db = pool->acquire();
            store::createSchema(*db);
        }
        engine = std::make_unique<Engine>(options, *pool, *this, randomText());
    }

    ~Impl() override {
        stopTasks();
        http.reset();
        engine.reset();
        pool.reset();
        if (!temporaryDirectory.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(temporaryDirectory, ignored);
        }
    }

    void resetVolatile() override {
        std::lock_guard lock(mutex);
        requests.clear();
        faults.clear();
    }
    std::vector<LoggedRequest> log() const override {
        std::lock_guard lock(mutex);
        return {requests.begin(), requests.end()};
    }
    void clearLog() override {
        std::lock_guard lock(mutex);
        requests.clear();
    }
    void armFault(const Fault &fault) override {
        std::lock_guard lock(mutex);
        faults.push_back(ArmedFault{fault, 0});
    }
    void clearFaults() override {
        std::lock_guard lock(mutex);
        faults.clear();
    }
    std::optional<Fault> taskFault() override {
        std::lock_guard lock(mutex);
        for (auto it = faults.begin(); it != faults.end(); ++it) {
            if (it->fault.request != "task" || ++it->seen != it->fault.nth) continue;
            Fault fault = it->fault;
            faults.erase(it);
            return fault;
        }
        return std::nullopt;
    }
    void tasksChanged() override {
        {
            std::lock_guard lock(taskMutex);
            tasksChangedFlag = true;
        }
        tasksMoved.notify_all();
    }

    static std::int64_t nowMs() {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    }

    void runTasks() {
        std::unique_lock lock(taskMutex);
        while (!stoppingTasks) {
            tasksChangedFlag = false;
            lock.unlock();
            std::optional<std::int64_t> next;
            try {
                next = engine->advanceTasks(nowMs());
            } catch (const std::exception &error) {
                spdlog::error("the tasks could not be advanced: {}", error.what());
                next = nowMs() + 1000;
            }
            lock.lock();
            // The wall clock, as the tasks' times are; looked at again at least once a minute.
            const std::int64_t wait = std::clamp<std::int64_t>(next ? *next - nowMs() : 60000, 0, 60000);
            tasksMoved.wait_for(lock, std::chrono::milliseconds(wait), [this] { return stoppingTasks || tasksChangedFlag; });
        }
    }

    void startTasks() {
        std::lock_guard lock(taskMutex);
        if (taskRunner.joinable()) return;
        stoppingTasks = false;
        taskRunner = std::thread([this] { runTasks(); });
    }

    void stopTasks() {
        {
            std::lock_guard lock(taskMutex);
            stoppingTasks = true;
        }
        tasksMoved.notify_all();
        if (taskRunner.joinable()) taskRunner.join();
    }

    // Logs an /api request and advances the faults it matches; returns those that fire, spent.
    std::vector<Fault> receive(const Request &request) {
        std::lock_guard lock(mutex);
        if (options.requestLogCapacity > 0) {
            if (requests.size() >= options.requestLogCapacity) requests.pop_front();
            requests.push_back(LoggedRequest{request.name, request.params});
        }
        std::vector<Fault> firing;
        for (auto it = faults.begin(); it != faults.end();) {
            if (it->fault.request == "*" || it->fault.request == request.name) {
                if (++it->seen == it->fault.nth) {
                    firing.push_back(it->fault);
                    it = faults.erase(it);
                    continue;
                }
            }
            ++it;
        }
        return firing;
    }

    HttpReply xml(const Answer &answer) { return HttpReply{200, renderAnswer(answer)}; }

    HttpReply post(const std::string &path, const std::string &body) {
        bool api = path == "/api";
        if (!api && path != "/admin") return HttpReply{404, "no such resource\n", "text/plain"};
        Request request;
        try {
            request = parseRequest(body);
        } catch (const RequestError &error) {
            spdlog::info("refused a malformed request: {}", error.what());
            return xml(engine->refuse(error.errorNumber, error.what()));
        }
        if (!api) return xml(engine->serve(Endpoint::Admin, request));

        std::vector<Fault> firing = receive(request);
        if (unsigned latency = answerLatencyMs.load(std::memory_order_relaxed))
            std::this_thread::sleep_for(std::chrono::milliseconds(latency));
        for (const Fault &fault : firing) {
            if (fault.mode != FaultMode::Latency) continue;
            std::this_thread::sleep_for(std::chrono::milliseconds(fault.latencyMs));
        }
        for (const Fault &fault : firing) {
            switch (fault.mode) {
                case FaultMode::Latency:
                    continue;
                case FaultMode::Fail:
                    spdlog::info("fault: request {} fails with {}", request.name, fault.errorNumber);
                    return xml(engine->refuse(fault.errorNumber, fault.reason));
                case FaultMode::Close:
                    spdlog::info("fault: closing the connection of request {}", request.name);
                    return HttpReply{200, "", "", true};
                case FaultMode::Malformed:
                    spdlog::info("fault: malformed answer to request {}", request.name);
                    return HttpReply{200, "<?xml version=\"1.0\"?><kavel-response status=\"passed\" errno=\"0\"><reason>"};
                case FaultMode::Http500:
                    spdlog::info("fault: HTTP 500 for request {}", request.name);
                    return HttpReply{500, "internal server error\n", "text/plain"};
                case FaultMode::LostAnswer: {
                    Answer answer = engine->serve(Endpoint::Api, request);
                    spdlog::info("fault: request {} {}, its connection closed without the answer", request.name,
                                 answer.passed ? "passed" : "failed");
                    return HttpReply{200, "", "", true};
                }
            }
        }
        Answer answer = engine->serve(Endpoint::Api, request);
        if (answer.passed)
            spdlog::debug("request {} passed", request.name);
        else
            spdlog::info("request {} failed with {}: {}", request.name, answer.errorNumber, answer.reason);
        const std::string *format = request.find("format");
        if (answer.passed && format && *format == "lines")
            return HttpReply{200, renderListLines(answer), "text/plain; charset=utf-8"};
        return xml(answer);
    }

    Answer admin(Request request) {
        Answer answer = engine->serve(Endpoint::Admin, request);
        if (!answer.passed) throw SimulatorError(answer.errorNumber, answer.reason);
        return answer;
    }
};

Simulator::Simulator(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Simulator::~Simulator() { stop(); }

void Simulator::start() {
    if (impl_->http) return;
    const Options &options = impl_->options;
    if (options.tgt.enabled && !impl_->tgt) {
        auto tgt = std::make_unique<TgtRealiser>(options);
        // Before anyone is served: port-list reports the portals tgtd really serves.
        impl_->options.tgt.servedPortals = tgt->servedPortals();
        {
            auto db = impl_->pool->acquire();
            try {
                moveLunsOffTheControllerId(*db);
            } catch (const RequestError &error) {
                throw std::runtime_error(std::string("cannot realise the iSCSI groups on tgtd: ") + error.what());
            }
            tgt->synchronise(*db);
        }
        impl_->tgt = std::move(tgt);
        impl_->engine->setChangeSink(impl_->tgt.get());
    }
    HttpSettings settings;
    settings.listenAddress = options.listenAddress;
    settings.port = options.port;
    settings.user = options.user;
    settings.password = options.password;
    if (!options.certificateFile.empty() || !options.keyFile.empty()) {
        if (options.certificateFile.empty() || options.keyFile.empty())
            throw std::runtime_error("HTTPS needs both a certificate and a key");
        settings.certificatePem = readFile(options.certificateFile, "certificate");
        settings.keyPem = readFile(options.keyFile, "key");
    }
    settings.connectionLimit = options.connectionLimit;
    settings.connectionTimeoutSeconds = options.connectionTimeoutSeconds;
    Impl *impl = impl_.get();
    HttpHandlers handlers;
    handlers.post = [impl](const std::string &path, const std::string &body) { return impl->post(path, body); };
    handlers.unauthorized = [impl] {
        return renderAnswer(impl->engine->refuse(kAuthenticationFailed, "authentication failed"));
    };
    handlers.tooLarge = [impl] { return renderAnswer(impl->engine->refuse(kBadRequest, "the request body is too large")); };
    auto server = std::make_unique<HttpServer>(std::move(settings), std::move(handlers));
    server->start();
    impl_->http = std::move(server);
    impl_->startTasks();
    spdlog::info("serving the management API on {}:{} ({})", options.listenAddress, impl_->http->port(),
                 tls() ? "https" : "http");
}

void Simulator::stop() {
    if (impl_) impl_->stopTasks();
    if (impl_ && impl_->http) {
        impl_->http->stop();
        impl_->http.reset();
    }
}

bool Simulator::running() const { return impl_->http != nullptr; }
std::uint16_t Simulator::port() const { return impl_->http ? impl_->http->port() : 0; }
const std::string &Simulator::address() const { return impl_->options.listenAddress; }
bool Simulator::tls() const { return !impl_->options.certificateFile.empty(); }

std::string Simulator::baseUrl() const {
    const std::string &host = address();
    std::string hostPart = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    return std::string(tls() ? "https" : "http") + "://" + hostPart + ":" + std::to_string(port());
}

const std::string &Simulator::user() const { return impl_->options.user; }
const std::string &Simulator::password() const { return impl_->options.password; }
const std::string &Simulator::databasePath() const { return impl_->options.databasePath; }
const Options &Simulator::options() const { return impl_->options; }

void Simulator::reset() { impl_->admin(Request{"admin-reset", {}}); }

void Simulator::seedLun(const Lun &lun) {
    Request request{"admin-seed-lun", {{"path", lun.path}, {"uuid", lun.uuid}, {"size", std::to_string(lun.size)}}};
    if (!lun.backingFile.empty()) request.params.emplace_back("backing-file", lun.backingFile);
    if (lun.thin) {
        request.params.emplace_back("provisioning", "thin");
        request.params.emplace_back("used", std::to_string(lun.used));
    }
    impl_->admin(std::move(request));
}

void Simulator::seed(const State &state) {
    Answer answer = impl_->engine->seed(state);
    if (!answer.passed) throw SimulatorError(answer.errorNumber, answer.reason);
}

State Simulator::dump() const {
    auto db = impl_->pool->acquire();
    sql::Transaction tx(*db, false);
    return store::dump(*db);
}

std::vector<LoggedRequest> Simulator::requestLog() const { return impl_->log(); }
void Simulator::clearLog() { impl_->clearLog(); }
void Simulator::armFault(const Fault &fault) {
    if (fault.nth == 0) throw SimulatorError(kBadRequest, "a fault's nth counts from 1");
    impl_->armFault(fault);
}
void Simulator::clearFaults() { impl_->clearFaults(); }
void Simulator::setAnswerLatency(unsigned milliseconds) { impl_->answerLatencyMs = milliseconds; }
std::uint64_t Simulator::generation() const { return impl_->engine->generation(); }

std::string Simulator::targetName(const std::string &group) const {
    return targetIqn(impl_->options.tgt.iqnPrefix, impl_->options.systemId, group);
}

}  // namespace kavel::array
