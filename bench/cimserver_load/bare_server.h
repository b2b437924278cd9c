// A bare HTTP server on loopback, with the same HTTP library as the object manager and nothing of it: it
// answers every POST at once, on its event-loop threads, with one fixed body and the headers of a CIM-XML
// answer. The load benchmark measures it with the same clients and requests as the object manager, to
// tell what the object manager adds to what HTTP itself costs on this machine.
#pragma once

#include <cstdint>
#include <string>

struct MHD_Daemon;

namespace kavel::bench {

class BareServer {
public:
    // Throws std::runtime_error when it cannot listen.
    BareServer(std::string answer, unsigned threads);
    ~BareServer();
    BareServer(const BareServer &) = delete;
    BareServer &operator=(const BareServer &) = delete;

    std::string url() const;  // http://127.0.0.1:PORT/cimom

private:
    std::string answer_;
    MHD_Daemon *daemon_ = nullptr;
    uint16_t port_ = 0;
};

}  // namespace kavel::bench
