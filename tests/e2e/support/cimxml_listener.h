// A CIM-XML listener for the tests: an HTTP(S) server on loopback that takes DSP0200 export requests, checks
// each one (headers, the shape of the message, one NewIndication instance, SequenceNumber in order per
// SequenceContext) and answers as the test asks: accepting, refusing, slowly or not at all.
#ifndef KAVEL_E2E_CIMXML_LISTENER_H
#define KAVEL_E2E_CIMXML_LISTENER_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct MHD_Daemon;
struct MHD_Connection;

namespace kavel::e2e {

// An instance as the listener read it: its class and each property's text ("" for null), and for
// properties with EmbeddedObject="instance" the instance their value holds.
struct ReceivedInstance {
    std::string className;
    std::map<std::string, std::string> properties;
    std::map<std::string, std::string> embeddedObject;  // the attribute, by property name
    std::map<std::string, ReceivedInstance> embedded;

    const std::string *find(const std::string &name) const;
};

struct ReceivedIndication {
    ReceivedInstance indication;
    std::string sequenceContext;
    int64_t sequenceNumber = -1;
    std::string path;  // the request's path
    std::chrono::steady_clock::time_point arrived;  // when the request had been read
};

class CimXmlListener {
public:
    enum class Answer {
        Accept,     // 200 with an EXPMETHODRESPONSE
        CimError,   // 200 with an EXPMETHODRESPONSE holding ERROR CODE=1
        HttpError,  // 500
        Hang,       // no answer until the listener stops
    };

    struct Tls {
        std::string certificateFile;
        std::string keyFile;
    };

    // Listens at once, on the port given (0: one the system picks).
    explicit CimXmlListener(uint16_t port = 0, std::optional<Tls> tls = std::nullopt);
    ~CimXmlListener();
    CimXmlListener(const CimXmlListener &) = delete;
    CimXmlListener &operator=(const CimXmlListener &) = delete;

    // Goes down (connections refused) and comes back on the same port.
    void stop();
    void start();

    uint16_t port() const { return port_; }
    // http(s)://127.0.0.1:port/path
    std::string url(const std::string &path = "/") const;

    void answerWith(Answer answer);
    // Every answer waits this long first.
    void delayAnswers(std::chrono::milliseconds delay);

    // Waits until count indications have been accepted in all.
    bool waitFor(size_t count, std::chrono::milliseconds limit);
    std::vector<ReceivedIndication> received() const;
    // Requests of any answer, accepted or not.
    size_t requests() const;
    // What an export request got wrong against DSP0200, one line each; empty when all was right.
    std::vector<std::string> problems() const;
    // SequenceNumbers skipped (a context's next number more than one above the last).
    size_t skippedNumbers() const;

private:
    uint16_t port_;
    std::optional<Tls> tls_;
    std::string certificate_, key_;
    MHD_Daemon *daemon_ = nullptr;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    Answer answer_ = Answer::Accept;
    std::chrono::milliseconds delay_{0};
    bool stopping_ = false;
    std::vector<ReceivedIndication> received_;
    std::vector<std::string> problems_;
    std::map<std::string, int64_t> lastNumbers_;
    size_t skipped_ = 0;
    size_t requests_ = 0;

    friend struct ListenerCallbacks;
    // Checks one export request, noting what is wrong; its message ID and indication, when they read.
    void check(MHD_Connection *connection, const std::string &method, const std::string &body,
               std::string &messageId, std::optional<ReceivedIndication> &indication);
    // How to answer, after the delay; nullopt: not at all (stopping).
    std::optional<Answer> awaitAnswer();
    void accepted(ReceivedIndication indication);
};

}  // namespace kavel::e2e

#endif
