/*
 * Runs an HTTP or HTTPS server on the loopback address that receives exported CIM-XML indications,
 * checks their form and answers as the test has set. The HTTP library calls
 * ListenerCallbacks::handle, which gathers the body over several calls, has check parse it and
 * note problems, waits in awaitAnswer and passes the indication to accepted only when the answer
 * is a success. The connection threads and the test share the records and settings under mutex_.
 * changed_ wakes waitFor when an indication is accepted, and wakes threads holding back an answer
 * when stop is called. The records survive a stop and a later start.
 */
#include "cimxml_listener.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include <pugixml.hpp>

namespace kavel::e2e {

namespace {

std::string fileText(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Changes ASCII letters only, so the result does not depend on the locale.
std::string lowered(std::string text) {
    for (char &c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return text;
}

// A missing header and an empty one both read as empty text.
std::string header(MHD_Connection *connection, const char *name) {
    const char *value = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
    return value ? value : "";
}

// The text of a PROPERTY's VALUE (or the VALUE elements of a PROPERTY.ARRAY, joined with ',').
std::string valueText(const pugi::xml_node &property) {
    if (pugi::xml_node value = property.child("VALUE")) return value.text().get();
    std::string joined;
    for (pugi::xml_node value : property.child("VALUE.ARRAY").children("VALUE")) {
        if (!joined.empty()) joined += ',';
        joined += value.text().get();
    }
    return joined;
}

// Reads an INSTANCE element; a wrong embedded instance is noted as a problem.
ReceivedInstance readInstance(const pugi::xml_node &node, std::vector<std::string> &problems) {
    ReceivedInstance instance;
    instance.className = node.attribute("CLASSNAME").value();
    for (pugi::xml_node property : node.children()) {
        std::string name = property.attribute("NAME").value();
        // The parser has already undone one level of escaping, so the text of an embedded instance
        // is itself XML. It stays in properties as text even when it is also parsed below.
        instance.properties[name] = valueText(property);
        std::string embedded = property.attribute("EmbeddedObject").value();
        if (embedded.empty()) continue;
        instance.embeddedObject[name] = embedded;
        const std::string &text = instance.properties[name];
        // An embedded property without a value is allowed and gets no entry in embedded.
        if (text.empty()) continue;
        pugi::xml_document inner;
        if (!inner.load_buffer(text.data(), text.size()) || !inner.child("INSTANCE")) {
            problems.push_back("property " + name + " is EmbeddedObject=\"" + embedded +
                               "\" but holds no INSTANCE: " + text);
            continue;
        }
        // Embedded instances may nest; the problems of each level go to the same list.
        instance.embedded[name] = readInstance(inner.child("INSTANCE"), problems);
    }
    return instance;
}

// A refusal is also sent with HTTP status 200: the ERROR element alone tells it from a success.
// The sender's message ID is returned so that it can match the answer.
std::string responseBody(const std::string &messageId, bool error) {
    std::string body = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<CIM CIMVERSION=\"2.0\" DTDVERSION=\"2.0\">"
                       "<MESSAGE ID=\"" + messageId + "\" PROTOCOLVERSION=\"1.0\"><SIMPLEEXPRSP>"
                       "<EXPMETHODRESPONSE NAME=\"ExportIndication\">";
    body += error ? "<ERROR CODE=\"1\" DESCRIPTION=\"refused by the test\"/>" : "<IRETURNVALUE/>";
    return body + "</EXPMETHODRESPONSE></SIMPLEEXPRSP></MESSAGE></CIM>\n";
}

MHD_Result queue(MHD_Connection *connection, unsigned status, const std::string &body) {
    // The library may send the bytes after this function has returned and the caller's string is
    // gone, so it has to copy them.
    MHD_Response *response =
        MHD_create_response_from_buffer(body.size(), const_cast<char *>(body.data()), MHD_RESPMEM_MUST_COPY);
    if (!response) return MHD_NO;
    if (!body.empty()) {
        MHD_add_response_header(response, "Content-Type", "application/xml; charset=\"utf-8\"");
        MHD_add_response_header(response, "CIMExport", "MethodResponse");
    }
    MHD_Result result = MHD_queue_response(connection, status, response);
    // Gives up only this function's reference; a queued response is kept by the library until it
    // has been sent.
    MHD_destroy_response(response);
    return result;
}

}  // namespace

// CIM names ignore case while properties keeps the sender's spelling, hence the scan instead of a
// lookup. The pointer leads into this instance, so it must not outlive it.
const std::string *ReceivedInstance::find(const std::string &name) const {
    for (const auto &[key, value] : properties)
        if (lowered(key) == lowered(name)) return &value;
    return nullptr;
}

// The library takes plain function pointers, so these are static and get the listener through
// self. Each request's body lives in a string owned by its state pointer, from the first handle
// call until completed.
struct ListenerCallbacks {
    static MHD_Result handle(void *self, MHD_Connection *connection, const char *url, const char *method,
                             const char *, const char *upload, size_t *uploadSize, void **state) {
        auto &listener = *static_cast<CimXmlListener *>(self);
        // The first call for a request brings the headers only; answering waits until the body has
        // been read.
        if (!*state) {
            *state = new std::string();
            return MHD_YES;
        }
        auto &body = *static_cast<std::string *>(*state);
        // Setting the size to zero reports the piece as consumed; otherwise the library would
        // offer it again. A later call with size zero marks the end of the body.
        if (*uploadSize) {
            body.append(upload, *uploadSize);
            *uploadSize = 0;
            return MHD_YES;
        }
        std::string messageId;
        std::optional<ReceivedIndication> indication;
        listener.check(connection, method, body, messageId, indication);
        // Stamped before awaitAnswer, so a delay set by the test does not count into the arrival
        // time.
        if (indication) indication->arrived = std::chrono::steady_clock::now();
        {
            // Counted before the answer is chosen, so refused and hanging requests count too. The
            // lock ends with this block because awaitAnswer takes the same mutex, which is not
            // recursive.
            std::lock_guard<std::mutex> lock(listener.mutex_);
            ++listener.requests_;
        }
        std::optional<CimXmlListener::Answer> answer = listener.awaitAnswer();
        // Without an answer, because the listener is stopping, the connection is closed.
        if (!answer) return MHD_NO;
        if (*answer == CimXmlListener::Answer::HttpError) return queue(connection, 500, "");
        bool error = *answer == CimXmlListener::Answer::CimError;
        // A refused indication is not recorded, so a retry with the same SequenceNumber is not
        // reported as a repeat. Recording comes before queueing, so once the sender has its
        // success, received already holds the indication.
        if (!error && indication) {
            indication->path = url;
            listener.accepted(std::move(*indication));
        }
        return queue(connection, 200, responseBody(messageId, error));
    }

    // Also runs for requests that were broken off, so a partly read body is released as well.
    static void completed(void *, MHD_Connection *, void **state, MHD_RequestTerminationCode) {
        delete static_cast<std::string *>(*state);
        *state = nullptr;
    }
};

CimXmlListener::CimXmlListener(uint16_t port, std::optional<Tls> tls) : port_(port), tls_(std::move(tls)) {
    // The texts are read once into members and used again at each start; an unreadable file throws
    // before any server runs.
    if (tls_) {
        certificate_ = fileText(tls_->certificateFile);
        key_ = fileText(tls_->keyFile);
    }
    start();
}

CimXmlListener::~CimXmlListener() { stop(); }

void CimXmlListener::start() {
    if (daemon_) return;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // awaitAnswer blocks its thread, so each connection needs its own; on a shared one, a held
    // back answer would stall the others.
    unsigned flags = MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD;
    if (tls_) flags |= MHD_USE_TLS;
    if (tls_)
        daemon_ = MHD_start_daemon(flags, 0, nullptr, nullptr, &ListenerCallbacks::handle, this, MHD_OPTION_SOCK_ADDR,
                                   &address, MHD_OPTION_NOTIFY_COMPLETED, &ListenerCallbacks::completed, nullptr,
                                   MHD_OPTION_HTTPS_MEM_CERT, certificate_.c_str(), MHD_OPTION_HTTPS_MEM_KEY,
                                   key_.c_str(), MHD_OPTION_END);
    else
        daemon_ = MHD_start_daemon(flags, 0, nullptr, nullptr, &ListenerCallbacks::handle, this, MHD_OPTION_SOCK_ADDR,
                                   &address, MHD_OPTION_NOTIFY_COMPLETED, &ListenerCallbacks::completed, nullptr,
                                   MHD_OPTION_END);
    if (!daemon_) throw std::runtime_error("the test listener cannot listen on port " + std::to_string(port_));
    // With port 0 the system picks a free port. Storing it makes url correct and lets a start
    // after a stop use the same port again.
    const MHD_DaemonInfo *info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT);
    port_ = info->port;
}

void CimXmlListener::stop() {
    if (!daemon_) return;
    {
        // Waiting threads have to be released first: MHD_stop_daemon waits for the connection
        // threads, and one that hangs would never end. The lock is dropped before that call
        // because those threads need it to wake up.
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    MHD_stop_daemon(daemon_);
    daemon_ = nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    // Cleared only after the threads have ended; if it stayed set, requests after the next start
    // would get no answer.
    stopping_ = false;
}

std::string CimXmlListener::url(const std::string &path) const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}

// Also applies to requests still in their delay, as the answer is read after it. A request that
// already hangs is released only by stop.
void CimXmlListener::answerWith(Answer answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    answer_ = answer;
}

void CimXmlListener::delayAnswers(std::chrono::milliseconds delay) {
    std::lock_guard<std::mutex> lock(mutex_);
    delay_ = delay;
}

std::optional<CimXmlListener::Answer> CimXmlListener::awaitAnswer() {
    std::unique_lock<std::mutex> lock(mutex_);
    // True means that the listener is stopping, false that the delay has passed. A wake-up from
    // accepted leaves the condition false, so the wait goes on.
    if (changed_.wait_for(lock, delay_, [&] { return stopping_; })) return std::nullopt;
    if (answer_ == Answer::Hang) {
        changed_.wait(lock, [&] { return stopping_; });
        return std::nullopt;
    }
    return answer_;
}

void CimXmlListener::accepted(ReceivedIndication indication) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Numbers are compared within one context, whose first number only sets the base. After 4, a 7
    // adds two skipped numbers (5 and 6), while another 4 is a problem and adds none.
    auto last = lastNumbers_.find(indication.sequenceContext);
    if (last != lastNumbers_.end()) {
        if (indication.sequenceNumber <= last->second)
            problems_.push_back("SequenceNumber " + std::to_string(indication.sequenceNumber) + " after " +
                                std::to_string(last->second) + " in context " + indication.sequenceContext);
        else
            skipped_ += static_cast<size_t>(indication.sequenceNumber - last->second - 1);
    }
    // Stored even when the number went backwards: after 7 and then 3, a 4 is in order again.
    lastNumbers_[indication.sequenceContext] = indication.sequenceNumber;
    received_.push_back(std::move(indication));
    changed_.notify_all();
}

void CimXmlListener::check(MHD_Connection *connection, const std::string &method, const std::string &body,
                           std::string &messageId, std::optional<ReceivedIndication> &indication) {
    // Problems are gathered locally and added under one lock at the end, so parsing does not block
    // other threads and one request's problems stay together.
    std::vector<std::string> found;
    if (method != "POST") found.push_back("method " + method + " (POST expected)");
    std::string contentType = lowered(header(connection, "Content-Type"));
    // Finding the type at position 0 is a prefix test, so a charset after it is accepted.
    if (contentType.rfind("application/xml", 0) != 0 && contentType.rfind("text/xml", 0) != 0)
        found.push_back("Content-Type " + contentType);
    if (header(connection, "CIMExport") != "MethodRequest")
        found.push_back("CIMExport header \"" + header(connection, "CIMExport") + "\"");
    if (header(connection, "CIMExportMethod") != "ExportIndication")
        found.push_back("CIMExportMethod header \"" + header(connection, "CIMExportMethod") + "\"");
    pugi::xml_document document;
    if (!document.load_buffer(body.data(), body.size())) {
        found.push_back("a body that is not XML");
    } else {
        pugi::xml_node cim = document.child("CIM");
        pugi::xml_node message = cim.child("MESSAGE");
        messageId = message.attribute("ID").value();
        if (std::string(cim.attribute("CIMVERSION").value()) != "2.0" ||
            std::string(cim.attribute("DTDVERSION").value()).rfind("2.", 0) != 0)
            found.push_back("CIM without CIMVERSION 2.0 and DTDVERSION 2.x");
        if (messageId.empty() || std::string(message.attribute("PROTOCOLVERSION").value()) != "1.0")
            found.push_back("MESSAGE without ID or PROTOCOLVERSION 1.0");
        pugi::xml_node call = message.child("SIMPLEEXPREQ").child("EXPMETHODCALL");
        if (std::string(call.attribute("NAME").value()) != "ExportIndication")
            found.push_back("no SIMPLEEXPREQ/EXPMETHODCALL NAME=\"ExportIndication\"");
        // parameters counts every child of the call, whatever its name, while instances counts
        // only what NewIndication holds. A second parameter is thus a problem even beside a
        // correct one.
        size_t parameters = 0, instances = 0;
        pugi::xml_node instance;
        for (pugi::xml_node parameter : call.children()) {
            ++parameters;
            if (std::string(parameter.name()) != "EXPPARAMVALUE" ||
                std::string(parameter.attribute("NAME").value()) != "NewIndication")
                continue;
            for (pugi::xml_node child : parameter.children()) ++instances, instance = child;
        }
        if (parameters != 1 || instances != 1 || std::string(instance.name()) != "INSTANCE") {
            found.push_back("not exactly one EXPPARAMVALUE NewIndication holding one INSTANCE");
        } else {
            ReceivedIndication received;
            received.indication = readInstance(instance, found);
            const std::string *context = received.indication.find("SequenceContext");
            const std::string *number = received.indication.find("SequenceNumber");
            // The indication is still handed over after this problem, so it can be recorded and
            // answered like others.
            if (!context || context->empty() || !number || number->empty()) {
                found.push_back("an indication without SequenceContext and SequenceNumber");
            } else {
                received.sequenceContext = *context;
                // Text without leading digits and a number out of range both throw; sequenceNumber
                // then keeps its initial value.
                try {
                    received.sequenceNumber = std::stoll(*number);
                } catch (const std::exception &) {
                    found.push_back("SequenceNumber " + *number + " is not a number");
                }
            }
            indication = std::move(received);
        }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    problems_.insert(problems_.end(), found.begin(), found.end());
}

bool CimXmlListener::waitFor(size_t count, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Counts everything accepted since construction, not since this call: with 3 already received,
    // waiting for 2 more takes a count of 5.
    return changed_.wait_for(lock, limit, [&] { return received_.size() >= count; });
}

// Returns a copy, so the test can walk through it while more indications arrive.
std::vector<ReceivedIndication> CimXmlListener::received() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

size_t CimXmlListener::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

std::vector<std::string> CimXmlListener::problems() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return problems_;
}

size_t CimXmlListener::skippedNumbers() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return skipped_;
}

}  // namespace kavel::e2e
